// Pieces the live and offline skin conductance paths share: the sample
// conditioning rules, the Bateman model, the response detector on the phasic
// driver and the reporter that dates responses, events and minutes. Plain
// records without allocation, so a live analyzer holds them inline.
#ifndef TAVRIC_EDA_EDA_CORE_INTERNAL_H
#define TAVRIC_EDA_EDA_CORE_INTERNAL_H

#include <array>
#include <cstdint>

#include "tavric/eda/eda_analyzer.h"

namespace tavric::eda {

// The model's time constants when they are not fitted: Alexander et al.
// 2005 (J Neurosci Methods 146:116-123), tau1 0.75 s, tau2 2 s.
inline constexpr float kDefaultTau1S = 0.75f;
inline constexpr float kDefaultTau2S = 2.0f;

// Both time constants 0 asks the offline variant to fit them; a caller's
// settings record keeps its size, so older callers stay right.
inline bool fitsTimeConstants(const EdaSettings &s) { return s.tau1S == 0.0f && s.tau2S == 0.0f; }
inline bool timeConstantsValid(const EdaSettings &s) {
  return fitsTimeConstants(s) || (s.tau1S > 0.05f && s.tau2S > s.tau1S && s.tau2S < 100.0f);
}
inline void fixDefaultTimeConstants(EdaSettings &s) {
  s.tau1S = kDefaultTau1S;
  s.tau2S = kDefaultTau2S;
}

// Range of skin conductance a wrist electrode can read from skin: below
// 0.05 uS there is no contact, above 60 uS the reading is not skin (Kleckner
// et al. 2018, IEEE Trans Biomed Eng 65:1460-1467, rule 1).
inline constexpr double kMinUs = 0.05;
inline constexpr double kMaxUs = 60.0;
// Changes over kSpanS faster than skin can make them. Kleckner et al. bound
// any change at 10 uS/s; responses rise faster than they recover, and in the
// two development recordings (100 Hz) the fastest rise over 0.25 s is
// 3.7 uS/s and the fastest fall 0.84 uS/s, so rises beyond 5 uS/s and falls
// beyond 2 uS/s are taken as the band moving. A band shifting on the skin
// changes the contact area, and with it the reading, in proportion: a
// relative change of more than 25 % up or 10 % down within 0.25 s is one too
// (a recovering response loses at most about 0.25 s / tau2 ~ 12 % of its own
// height in that time, and less of the level it rides on).
inline constexpr double kSpanS = 0.25;
inline constexpr double kRiseUsPerS = 5.0;
inline constexpr double kFallUsPerS = 2.0;
inline constexpr double kRiseRelative = 0.25;
// How long after the last good sample a relative jump still counts.
inline constexpr double kNearS = 2.0;
inline constexpr double kFallRelative = 0.10;
// A rise of more than this share within the span is too small to flag but
// suspect: when a fall that is flagged brings the level back to where it
// was before it within the bridge length, the two were a band shift.
inline constexpr double kSuspectRelative = 0.10;
// A rise flagged only for its share of the level is looked at again on the
// next sample: a contact step is over within a sample and the level then
// holds, while a response is still rising at a good part of its first rate
// (a Bateman rise of tau1 0.5-1 s at least half of it a quarter of a second
// later). Without that, a response of 0.4 uS on a level of 1 uS, or 0.8 uS
// on 2 uS, was taken for the band moving. While such a rise goes on, its
// share of the level flags nothing; the fall rules and the return to the
// level before it still do. All this holds only on a level read cleanly for
// kSettleS: an electrode settling on the skin after the band is put on
// climbs sample after sample as a response does, and is no skin response.
inline constexpr double kSettleS = 4.0;
inline constexpr double kStillRisingShare = 0.25;
// Share of a relative rise its last sample brings at least for a step.
inline constexpr double kStepShare = 0.6;
inline constexpr double kRiseAtMostS = 4.0;
// After a flagged stretch, responses within this long are flagged: the
// bridge's end still moves the driver.
inline constexpr double kGuardS = 2.0;
inline constexpr uint32_t kArtefactBits = EDA_Q_FILLED | EDA_Q_OFF_WRIST | EDA_Q_INVALID | EDA_Q_RANGE | EDA_Q_STEP;
inline constexpr int kMaxSpan = 252;  // 0.25 s at 1000 Hz, plus one

// Per-sample artefact rules. Holds the last good samples of the span and the
// state of a step that has not yet come back.
struct Conditioner {
  double rate = 0, bridgeS = 0;
  int span = 1;  // samples in kSpanS, >= 1
  std::array<double, kMaxSpan> values{}, times{};
  int count = 0, head = 0;  // ring of the last span + 1 good samples
  bool shifted = false;
  double preLevel = 0, jump = 0, shiftStart = 0;
  bool suspect = false;
  double suspectTime = 0, suspectPre = 0, suspectSize = 0;
  // A rise flagged for its share of the level alone, on probation: its rate
  // and last sample; and a rise found to be skin, still rising since then.
  bool tentative = false;
  double jumpRate = 0, jumpValue = 0, jumpTime = 0;
  bool rising = false;
  double risingValue = 0, risingSince = 0;
  double goodSince = 0;  // first sample of the run of clean ones (NaN: none)
  // Set by classify when this sample shows that the samples since this time
  // belonged to a band shift (NaN otherwise).
  double retroFrom = 0;
  // Set by classify when this sample shows that the flagged samples since
  // this time were skin after all (NaN otherwise).
  double clearedFrom = 0;

  void init(double rate, double bridgeS);
  void clear();
  // Quality bits of the sample (kArtefactBits); restart is set when a shift
  // outlasted the bridge and the new level is taken as the skin's.
  uint32_t classify(float value, uint32_t inputFlags, double time, bool &restart);

 private:
  // classify's stages, in the order it runs them.
  static uint32_t valueFlags(double v, uint32_t inputFlags);
  bool stillShifted(double v, double time, bool &restart);
  bool keptRising(double v, double time);
  bool jumped(double v, double time);
  void keep(double v, double time);
};

// Two cascaded first-order stages, time constants tau1 < tau2, unit gain:
// their impulse response is the Bateman function of the decomposition.
struct Model {
  double tau1 = 0.75, tau2 = 2.0, dt = 0.25, a1 = 0, a2 = 0;
  void init(double tau1, double tau2, double dt);
  // The response alone after a burst ended with stage states z1, z2: peak
  // height and its delay (>= 0) from then, and the half-recovery delay from
  // the peak (NaN beyond 60 s).
  void continuation(double z1, double z2, double &peak, double &peakDelay, double &halfDelay) const;
  // Delay from then until the response alone falls to level (0 when it is
  // already below, NaN beyond 60 s).
  double fallDelay(double z1, double z2, double level) const;
};

struct Candidate {
  double onset = 0, peak = 0, halfAt = 0;  // halfAt: absolute time of half recovery (NaN: none)
  double amplitude = 0;
};

// A burst's driver run through the model from rest: stage states, their
// highest output and its time, the time the burst started (its last quiet
// sample) and of its last sample in.
struct Acc {
  double z1 = 0, z2 = 0, zMax = 0, tMax = 0, start = 0, last = 0;
  void add(const Model &m, double time, double p);
};

// The response a burst makes, from its run through the model, when no
// driver follows from endTime: peak time, amplitude and half recovery.
void responseOf(const Model &m, const Acc &a, double endTime, Candidate &c);

// Reports responses in onset order once their half recovery (or a later
// onset cutting it short) is known, matches events and sums minutes.
struct Reporter {
  EdaCallbacks callbacks{};
  double minAmplitude = 0.01;
  static constexpr int kPending = 16, kEvents = 64, kArtefacts = 32, kMinutes = 4;
  std::array<Candidate, kPending> pending{};
  int pendingCount = 0;
  std::array<double, kEvents> events{};  // sorted, unresolved
  int eventCount = 0;
  std::array<double, kArtefacts> artStart{}, artEnd{};
  int artCount = 0, artHead = 0;
  bool inArtefact = false;
  struct Minute {
    int64_t index = 0;
    double sclSum = 0;
    int64_t sclCount = 0;
    int32_t scrs = 0;
    double ampSum = 0;
    bool used = false;
  };
  std::array<Minute, kMinutes> minutes{};
  int64_t lastEmittedMinute = INT64_MIN;

  void clear();
  void artefactSample(double time, bool artefact);
  // The artefact stretches begun since from were none.
  void unmarkFrom(double from);
  // A stretch found to be an artefact after the fact.
  void markArtefact(double from, double to);
  bool overlapsArtefact(double from, double to) const;
  bool insideArtefact(double time) const;
  void addEvent(double time);
  void addCandidate(const Candidate &c);
  // A response has begun by time: the pending ones it cuts short lose their
  // half recovery before they are reported.
  void onsetSeen(double time);
  void addTonic(double time, double tonic);
  // Emits what the data up to time settles.
  void advance(double time);
  void finish();

 private:
  Minute *minute(double time);
  void emit(const Candidate &c);
  void closeMinutes(double upTo);
};

// Burst detector on the phasic driver (uS): a burst starts where the driver
// leaves its quiet band and ends where it returns or dips to a valley under
// 60 % of the burst's peak before rising again (overlapping responses are
// separated there). Each burst is run through the model for its response.
struct Detector {
  Model model;
  double thOn = 0.02, thLow = 0.008;
  Acc cur, sinceValley, atValley;
  bool inBurst = false, descending = false;
  double peakP = 0, valleyP = 0, valleyTime = 0, lastTime = 0;
  double lastEnd = -1e300;  // time the last burst ended
  bool announced = false;   // the burst in progress was told to the reporter
  // Added to the driver's half-height crossing for the onset: the smoothing
  // window's half-width at half height (an impulse's smoothed driver reaches
  // half its height that long before the impulse).
  double onsetShift = 0;
  // The driver samples of the burst in progress (from its quiet start), for
  // the onset; a burst is closed at kMaxBurstS, which these hold at 16 Hz.
  static constexpr int kBurstSamples = 160;
  std::array<double, kBurstSamples> bt{}, bp{};
  int bn = 0, valleyIndex = 0;
  // With defer set, finished bursts are held here in order instead of going
  // to the reporter, for their owner to score again once the driver after
  // them is known (live); a full hold passes its oldest on as it is.
  struct Held {
    Candidate c;  // onset only
    Acc a;
    double end = 0;
    int after = 0;  // quiet driver samples seen since the burst ended
  };
  static constexpr int kHeld = 16;
  std::array<Held, kHeld> held{};
  int heldCount = 0;
  bool defer = false;

  // Starts afresh at time; what is held stays for its owner.
  void clear(double time);
  // One driver sample; finished bursts go to the reporter.
  void step(double time, double p, Reporter &out);
  // Ends a burst in progress (the data stops or restarts).
  void flush(Reporter &out);
  // The response of a burst with onset c.onset (from its driver's run a
  // through the model, no driver after endTime) to the reporter.
  void release(Candidate c, const Acc &a, double endTime, Reporter &out) const;

 private:
  void finalize(const Acc &a, double endTime, int from, int to, Reporter &out);
  void record(double time, double p);
};

// Smoothing window: a Hann window of about 1 s at the internal rate, odd
// length >= 3, weights summing to 1.
int hannLength(double internalRate);
void hannWeights(int length, double *weights);

}  // namespace tavric::eda

#endif
