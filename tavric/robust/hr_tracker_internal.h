// Tuning of the heart-rate tracker, shared by its implementation, its tests
// (which switch one part off to show what it buys) and the benchmark. Not
// part of the public surface.
//
// The defaults were chosen on the twelve TROIKA development recordings from
// ranges where the mean error is flat (lags/leads 2..6, ridge 0.02..0.1,
// sigma 4..7 bpm, harmonic share 0..0.5 all give 1.7..1.9 bpm), not at a
// sharp optimum; picking from that grid leaving each recording out in turn
// scored 2.03 bpm on the recording left out.
//
// The motion-line settings (motionPenalty, supportedFill, motionMaskBpm,
// swingMaskBpm, combMaskBpm) come from a 48-point grid scored on TROIKA
// (PPG channel 1) and the wrist-exercise recordings together. Picking from
// the grid without each of the 15 subjects in turn scores, on the subject
// left out, 1.70 bpm on TROIKA and 8.5 bpm on wrist-exercise (mean over
// subjects; the defaults, picked in 13 of the 15 folds, score 1.69 and 8.5
// on all; with the settings before the motion lines: 1.75 and 24.7). The
// structural choices (a comb of six harmonics, every line from the swing's
// third harmonic up treated as comb, the swing recognised by its step line
// or found at half the lowest line and distrusted, no harmonic evidence
// from a line, the step line as a standing hypothesis, lines looked for on
// the axes' level) were made looking at the same recordings: development, not held out. A higher
// supportedFill (0.7-0.8) scores lower on wrist-exercise (6.4-6.9 bpm) but
// seats more estimates on the step line while the heart is 10 bpm beside it
// (2.4-3.6 % of them, against 1.4 %), so it stays at 0.5. pairWeight acts
// on a still wrist only, which none of those recordings is: it was set on a
// simulated pulse with a second harmonic above its fundamental.
#ifndef TAVRIC_ROBUST_HR_TRACKER_INTERNAL_H
#define TAVRIC_ROBUST_HR_TRACKER_INTERNAL_H

#include "tavric/robust/hr_tracker.h"

namespace tavric::robust {

struct HrTrackerParams {
  // Band-pass applied to the PPG and to each acceleration axis alike, so that
  // the canceller sees both through the same phase response.
  double highPassHz = 0.5;
  double lowPassHz = 5.0;
  // Canceller: acceleration from leads samples after to lags samples before
  // each PPG sample, at the 32 Hz analysis rate (the step waits for the
  // leads to arrive); ridge as a share of the Gram matrix's mean diagonal.
  // cancel 0 turns it off.
  int lags = 4;
  int leads = 4;
  double ridge = 0.05;
  int cancel = 1;
  // Emission: residual power plus this share of the power at twice the
  // frequency, normalised to the band's maximum, floored before the log.
  double harmonicWeight = 0.25;
  // And, while the wrist is still (below motionMinG), this share of the
  // lesser of the two powers (f and 2f).
  double pairWeight = 0.5;
  double emissionFloor = 0.01;
  // Transition per 2-s step while tracking: Gaussian in bpm with a hard
  // bound, and a jump from anywhere at a fixed cost (recovery from a wrong
  // lock).
  double sigmaBpm = 5.0;
  double maxJumpBpm = 12.0;
  double teleportCost = 8.0;
  // Acquisition: the first steps after a reset allow wide jumps.
  int acquisitionSteps = 3;
  double acquisitionJumpBpm = 30.0;
  // Motion frequencies: bins within maskBpm of a dominant acceleration
  // frequency (or its second harmonic) get their emission multiplied by
  // motionPenalty, unless the track lies within supportBpm of them.
  double motionMinG = 0.03;
  double motionMaskBpm = 3.0;
  double motionSupportBpm = 6.0;
  double motionPenalty = 0.5;
  // Harmonics of the lowest dominant acceleration frequency (the arm swing
  // or the pedal stroke) treated so too, beyond the first two of every
  // dominant one (2 or less: none more), over combMaskBpm each side and
  // down-weighted by combPenalty: the canceller leaves the swing's third
  // and fourth harmonics behind as often as not.
  int motionCombHarmonics = 6;
  double combPenalty = 0.1;
  double combMaskBpm = 5.0;
  // The lowest dominant frequency is the swing (or pedal stroke) when the
  // acceleration holds at least swingDoubleShare of its peak power at the
  // double (the step line); the emission within swingMaskBpm of the swing
  // is then multiplied by swingPenalty (1: a line like any other).
  double swingPenalty = 0.01;
  double swingMaskBpm = 15.0;
  double swingDoubleShare = 0.1;
  // A bin whose double lies on a motion line keeps only its own power.
  bool combHarmonicsOnly = true;
  // The step line (the swing's double) gets its evidence from before the
  // canceller, capped at supportedFill, whether the track is there or not.
  bool stepHypothesis = true;
  // A local peak of at least swingDoubleShare at half the lowest dominant
  // frequency is taken as the swing.
  bool swingBelow = true;
  // Motion lines are looked for once the axes' band-passed level (rather
  // than the magnitude's) reaches motionMinG: pedalling turns the wrist.
  bool linesOnAxes = true;
  // Cap of the evidence restored from the uncancelled PPG at a motion
  // frequency the track is on (0: none restored).
  double supportedFill = 0.5;
  // The step line's cap while the wrist moves as in a run (magnitude at
  // least gaitMinG) and no heart stands beside the motion lines (the
  // residual's verification spectrum, averaged with weight offStepMemory on
  // the newest window, peaks below offStepRidge times its mean): stepFill,
  // and stepHoldFill while the track is on the line, each raised from
  // supportedFill as the step line's averaged PPG-over-acceleration share
  // goes from stepTransferFloor to stepTransferFull (neither cap above
  // supportedFill: the weighing as it was). Chosen with the running
  // stage's search (stepFill 0.5-0.9, stepHoldFill 0.5 or 0.95, the ridge
  // 2.5-3.0, the floor 0.2 or 0.35) leaving each of the 15 subjects of
  // TROIKA (PPG channel 1) and wrist-exercise out in turn;
  // tools/evaluate/tavric-select-hr reruns that kind of search from the
  // tree and says how the defaults fare held out (docs there). Only s4's
  // run, with the heart at the cadence, asks for the stage: scoring MAE
  // alone, the fold without s4 drops it. gaitMinG was not searched:
  // on these recordings any value from 0 to 0.18 g gives the same figures
  // (the ridge and the ratio already keep walks and bikes as they were);
  // it keeps the hypothesis to the gait it was seen in.
  double stepFill = 0.7;
  double stepHoldFill = 0.95;
  double gaitMinG = 0.15;
  double offStepMemory = 0.125;
  double offStepRidge = 2.5;
  double stepTransferFloor = 0.35;
  double stepTransferFull = 0.6;
  // Below this average of the recent confidences the report is withheld
  // (LOW_QUALITY) while the recursion runs on.
  double lowQuality = 0.12;
  // After a reset under motion the first lock is not reported until it is
  // confirmed: acquireSteps estimates in a row of confidence at least
  // acquireQuality, each within acquireMoveBpm of the one before, or
  // acquireMaxSteps estimates since the reset, whichever comes first
  // (acquireSteps 0: the first estimate is reported). Picked from a small
  // grid leaving each wrist-exercise subject out in turn: the same setting
  // in every fold.
  double acquireQuality = 0.25;
  int acquireSteps = 3;
  double acquireMoveBpm = 6.0;
  int acquireMaxSteps = 10;
  // Reported confidence of an estimate on a motion line (within
  // motionMaskBpm of one) is scaled by this. Pooled over TROIKA channel 1
  // and wrist-exercise, 0.6 moves the estimates >= 0.75 from 98.0 % to
  // 98.3 % within 5 bpm (0.8: 98.0 %, 0.4: 98.3 %); it changes no estimate.
  double onLineConfidence = 0.6;
  // Pedalling (a wrist on the handlebar): the axes move (axesMotion at
  // least motionMinG) while the magnitude stays below pedalMaxG (a walk
  // gives 0.09 g and more) and the lowest line has its double at a pedal
  // cadence (pedalMinBpm and up), for pedalSteps windows in a row. It lasts
  // while the magnitude stays below pedalStayG and the window shows such a
  // stroke or the recent share of windows that did (an average weighing
  // the newest by pedalDoubledWeight) is one half, a window whose lowest
  // line is a slower sway beside the stroke's own counting as one; the
  // stroke's line moves only to a line seen twice in a row. The pulse shows weakly there, so an
  // estimate on the stroke's comb is not reported (the recursion runs on):
  // at or below the stroke (pedalBelowStroke), within combMaskBpm of an odd
  // half-multiple of it (1.5, 2.5, ... times it, which the PPG shows while
  // the acceleration hardly does), or within h x motionMaskBpm of h times
  // the stroke (h >= 2; a harmonic spreads h times as wide as the stroke
  // wanders) where the residual holds less than pedalVerifyShare of the
  // window's strongest evidence.
  //
  // A slow treadmill walk (TROIKA's first 30 s) shows a line with its
  // double under a small magnitude too, but at 30-40 bpm and wandering
  // between windows; with no lowest cadence, and the comb built on each
  // window's lowest line (which under a 30-bpm sway covers most of the
  // band), the stage took it for pedalling and withheld 38 mostly right
  // windows there (coverage 0.978 -> 0.954). Picked from a 16-point grid
  // (pedalMinBpm 0/36/40/45, pedalSteps 2-3, pedalBelowStroke off/on;
  // pedalVerifyShare 0.9 and pedalDoubledWeight 0.15 as picked before)
  // leaving each of the 15 subjects (TROIKA channel 1, wrist-exercise) out
  // in turn, scoring MAE + 50 x locked share + 2 x (1 - coverage) on the
  // others: this setting in 14 of 15 folds; held out, 4.64 bpm on
  // wrist-exercise (5.09 without the stage) and a locked share of 1.6 %
  // (2.9 %). tools/evaluate/tavric-select-hr rescores pedalSteps and
  // pedalVerifyShare from the tree (docs there). Keeping the stroke
  // through a slower sway beside it costs one window of a TROIKA walk
  // (08) and nothing elsewhere; it holds a pedalling wrist that sways now
  // and then (tests). Magnitude level and kurtosis, the
  // magnitude's share of the axes, the vertical share of the axes' motion
  // and the step detector's cadence do not tell the two apart on these
  // recordings. pedalSteps 0 turns the stage off.
  int pedalSteps = 2;
  double pedalMaxG = 0.08;
  double pedalStayG = 0.10;
  double pedalDoubledWeight = 0.15;
  double pedalMinBpm = 36.0;
  bool pedalBelowStroke = true;
  double pedalVerifyShare = 0.9;
};

// What the last estimate step saw, for tests and development.
struct HrTrackerDiagnostics {
  double validShare = 0;         // PPG grid points with a measured sample
  double residualShare = 1;      // residual energy over PPG energy after the canceller
  double concentration = 0;      // power within 7.5 bpm of the estimate over the band's power
  double strongestBpm = 0;       // largest evidence before the motion down-weighting
  int motionPeaks = 0;           // dominant acceleration frequencies found
  double motionPeakBpm[3] = {};  // strongest first is not implied
  double stepCap = 0;            // cap of the step line's evidence (0: no step line weighed)
  double offStepRidge = 0;       // ridge of the averaged verification spectrum (stepLineCap)
};

const HrTrackerDiagnostics &hrTrackerDiagnostics(const RobustHrTracker *p);

// Runs one estimate step over the window that ends at windowEnd (s) on what
// the rings hold, as the step clock would, callback included (benchmarks).
void runHrTrackerEstimate(RobustHrTracker *p, double windowEnd);

// Replaces the tracker's tuning (tests and development only) and restarts
// its tracking state; returns false when a value is out of range.
bool setHrTrackerParams(RobustHrTracker *p, const HrTrackerParams &params);

}  // namespace tavric::robust

#endif
