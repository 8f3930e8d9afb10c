#include "tavric/robust/beat_detector.h"
#include "tavric/robust/beat_detector_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "tavric/robust/biquad_internal.h"
#include "tavric/robust/ibi_corrector.h"
#include "tavric/robust/ibi_corrector_internal.h"
#include "tavric/robust/math_internal.h"
#include "tavric/robust/time_internal.h"

namespace {

using tavric::robust::Biquad;

constexpr double kMinRate = ROBUST_BEAT_DETECTOR_MIN_RATE, kMaxRate = ROBUST_BEAT_DETECTOR_MAX_RATE;  // Hz
constexpr double kHighPass = 0.5, kLowPass = 8.0;  // Hz, the pulse's band
// Slope-sum window (Zong et al. 2003): about the length of the upstroke.
constexpr double kSlopeWindow = 0.125;  // s
// The threshold is a share of the last pulse's slope sum (as in Zong et al.),
// clipped to a few times the median of the last pulses so that a jolt does
// not lift it over the next real ones. For most of the expected interval
// after a pulse it is high: the diastolic upstroke, which comes a third to
// two thirds of an interval after the systolic one, reaches about half of
// the systolic slope sum, so only a full-size upstroke (a premature beat, or
// a beat the expected rate misjudged) passes. After that it is low, which
// lets through pulses much weaker than the last (the amplitude swings with
// breathing by tens of percent).
constexpr double kHighShare = 0.75;
constexpr double kLowShare = 0.4;
// A slope sum this many times the last pulse's is a new upstroke, even
// before the sum fell back below the low threshold.
constexpr double kOutgrowShare = 2.0;
constexpr double kRefractoryShare = 0.8;                      // of the expected interval
constexpr double kMinRefractory = 0.2, kMaxRefractory = 1.4;  // s
constexpr double kDefaultInterval = 0.75;                     // s, until the rate is known
constexpr int kPeakHistory = 6;
constexpr double kPeakClip = 2.5;
constexpr double kLearnSeconds = 2;  // slope sums seen before the first threshold
// Without a pulse for this long (or two expected intervals) the threshold
// was too high for the current amplitude: lower it, down to a share of the
// learnt pulse size so that a pulse-less signal does not turn its noise
// into beats.
constexpr double kLostSeconds = 1.6;
constexpr double kLostDecay = 0.6;
constexpr double kMinPeakShare = 0.05;
// The floor above comes from what was learnt; a transient in the learning
// seconds (the optical level settling at the start, a knock) can put it
// over every pulse that follows. With no pulse for this long the threshold
// is learnt afresh from the signal as it is now.
constexpr double kRelearnSeconds = 8.0;
// The expected rate from the caller is followed unless the corrected
// intervals disagree by more than this share: a tracker locked on a harmonic
// would otherwise set the refractory period to hide every other beat, or to
// let the diastolic upstroke in.
constexpr double kRateDisagreement = 0.35;
constexpr double kMinBpm = 30, kMaxBpm = 240;
constexpr int kOwnIntervals = 7;
// Own intervals about twice the caller's are either the caller locked on
// the pulse's second harmonic or the detector skipping every other beat (a
// fast heart seen first through the default interval, whose refractory
// period then hides each second pulse; the corrector learns that rhythm as
// normal and merges the beats it still finds as extra, so neither recovers
// alone). The middle of a skipped beat's interval holds a full-size
// upstroke, that of a true one the diastolic wave, which the threshold's
// comment above puts at about half of the systolic slope sum: a median
// upstroke in the middle of the last intervals this large against the
// pulses themselves says the caller is right. While the wrist moves the
// raw pulse cannot tell (the artefact swells some upstrokes and not others:
// simulated running showed mid-interval shares of 0.25-0.5 around skipped
// beats), and the caller's rate, which the tracker takes after cancelling
// the motion, is followed on the ratio alone; those intervals carry
// ROBUST_IBI_MOTION in any case.
constexpr double kHarmonicLow = 1.6, kHarmonicHigh = 2.4;  // own / caller's interval
constexpr double kMidShare = 0.7;
constexpr double kMidFrom = 0.3, kMidTo = 0.7;  // of the interval
constexpr int kMidHistory = 5;
// Where the systolic peak is looked for, around the band-passed peak (the
// filters delay it by some tens of ms), and how long an upstroke may take.
// A smooth pulse at a slow rate rises for nearly half its period (0.42 s at
// 72 bpm for a sinusoid); a drift goes on for longer.
constexpr double kPeakBefore = 0.15, kPeakAfter = 0.05, kRiseLimit = 0.6;  // s
// How far before the peak the foot of its upstroke is looked for (longer
// than any systolic rise, shorter than the fastest interval), and over how
// many pulses the delay from the upstroke to the peak is averaged.
constexpr double kFootBefore = 0.25;  // s
constexpr int kDelayAveraging = 16;
// After missing or filled samples the filters ring for about this long.
constexpr double kSettleSeconds = 1.0;
constexpr double kResetGap = 0.5;  // s: a longer hole restarts the filters
// Beyond any optical count: such values are corrupt, and would overflow the
// filters' state.
constexpr float kMaxMagnitude = 1.0e9f;
constexpr int kRingLength = 2048;  // samples: > 0.5 s at the highest rate
// While the wrist moves, the pulse is read after a normalised LMS canceller
// (Haykin, "Adaptive Filter Theory", 4th ed., 2002, ch. 6) that removes
// what the three acceleration axes explain: each axis band-passed like the
// pulse, at the pulse's samples, over taps a 32 Hz step apart from kLead
// after to the rest of the span before. The arm's artefact leads or lags
// the pulse channel by some samples, so the filter looks both ways, and the
// pulse waits in a queue until acceleration that far ahead has arrived (or
// none came for kAccWait: then it goes on without).
constexpr int kTaps = 16;
constexpr double kTapStep = 1.0 / 32;  // s
constexpr int kLeadTaps = 4;           // taps after the pulse sample
// NLMS step. Chosen from 0.002-0.2 on the share of beats closed by a
// checked interval within 20 ms (TROIKA, PPG channel 1, and simulated
// running, seeds 1-4): larger steps follow the stride faster but eat the
// pulse with the artefact. Picking the step without each recording in turn
// picked 0.005 every time; on the one left out, TROIKA 32.1 % and running
// 97.5 % (0.05: 28.0 %, 94.8 %).
constexpr double kStepSize = 0.005;
constexpr double kAccWait = 2.0;  // s
// Floor of the reference power per tap (g^2), about a 1/64-g count's
// quantisation noise band-passed.
constexpr double kPowerFloor = 1.0e-5;
constexpr int kQueueLength = 4096;  // samples: > kAccWait at the highest rate
constexpr int kAccLength = 256;     // acceleration samples kept (> kAccWait at 100 Hz)
static_assert((kQueueLength & (kQueueLength - 1)) == 0 && (kAccLength & (kAccLength - 1)) == 0, "rings by mask");
// An interval measured while moving agrees with the tracked rate when it is
// within this share of the tracked interval, as a neighbour (the interval
// before or after it) does too: one alone agrees by chance often enough.
constexpr double kPriorTolerance = 0.1;
// An interval this close to the tracked one needs no agreeing neighbour.
// While moving, a beat the artefact moved makes a short interval and a long
// one that together span two tracked intervals; and a beat the detector
// missed makes one interval of two. Where the cleaned pulse has a peak that
// splits such a span into two intervals each within kSearchTolerance of the
// tracked one, the beat is moved (or the missed one put) there: a search
// window set by the tracked rate, as in the search-back of Pan and
// Tompkins ("A real-time QRS detection algorithm", IEEE Trans. Biomed. Eng.
// 32(3), 1985), checked against the pair of neighbours. This costs the
// intervals one more beat of delay while moving.
// Both chosen, with the neighbour rule above, from searches 0.06-0.10,
// alone 0.04-0.09 and agreeing 0.08-0.12 (with and without the neighbour
// after), as the largest share of beats covered whose checked intervals
// are, pooled, within 20 ms of the truth no less often than before (TROIKA
// channel 1, 36.2 % covered, 72.3 % within; and simulated running, seeds
// 1-4): 0.09 and 0.07, agreeing 0.1 and the neighbour after counted, cover
// 42.8 % of TROIKA's beats, 73.8 % within (mean 70.6 %), and 97.1 % of the
// runs', 99.3 % within (0.08-0.09 alone add 0.1 %). Chosen without each
// recording in turn: 42.9 % covered, 69.7 % within (pooled 72.8 %) on the
// one left out.
constexpr double kCloseTolerance = 0.07;
constexpr double kSearchTolerance = 0.09;
// A beat whose intervals both lie this close to the tracked one is left
// where it was timed: moving it to the nearest peak of the cleaned pulse
// then loses more often than it gains (0.04, the share within which an
// interval alone was checked before: 77 % within 20 ms).
constexpr double kSteadyTolerance = 0.04;
static_assert((kRingLength & (kRingLength - 1)) == 0, "ring index by mask");

enum class Phase { Learning, Searching, Rising };

// A beat on its way to the corrector: its time and band-passed peak
// sample, the GAP and MOTION flags of the interval it closes, whether that
// interval was read cleaned throughout, and whether the beat may still be
// moved or a missed one found before it.
struct KeptBeat {
  double time;
  int64_t sample;
  int flags;
  bool clean;
  bool movable;
};

// A pulse found, waiting for the samples after its peak before its systolic
// peak is timed. The search goes on meanwhile: after a diastolic wave taken
// for a pulse, the next systolic upstroke may begin before then.
struct PendingPeak {
  int64_t filteredPeak;  // sample of the band-passed peak
  int64_t locateAt;      // sample at which the raw peak is searched
};
constexpr int kPendingPeaks = 4;

}  // namespace

struct RobustBeatDetector {
  RobustBeatCallback beatCallback;
  void *beatUserData;
  RobustIbiCorrector *corrector;

  double rate;
  int slopeLength;
  Biquad highPass, lowPass;

  // Sample history, indexed by the running sample count.
  std::array<double, kRingLength> raw;  // negated input
  std::array<double, kRingLength> times;
  std::array<double, kRingLength> slopes;  // positive increments of the filtered pulse
  std::array<double, kRingLength> sums;    // slope sums
  int64_t count;

  bool onWrist;
  bool moving;
  bool movedSinceBeat;
  bool started;      // filters running since the last restart
  bool restartNext;  // restart them at the next measured sample
  double offset;     // first input after a restart, taken off before filtering
  double held;       // last measured input, stands in for missing ones
  bool haveHeld;
  double lastTime;
  bool inHole;         // the last sample was missing or filled
  bool relearnNext;    // learn the threshold afresh at the restart
  double holeStart;    // first missing sample of the current hole
  double settleUntil;  // intervals that open before this span a gap
  double filtered;     // previous band-passed value
  double slopeSum;

  Phase phase;
  double phaseStart;  // learning: start time; rising: crossing time
  double learnMax;
  bool armed;           // the slope sum fell below the low threshold since the last pulse
  bool refractoryRise;  // and has risen above it since, inside the refractory period
  std::array<double, kPeakHistory> peaks;
  int peakNext;
  double lastPeak;       // slope sum of the last pulse, clipped
  double lastPulseTime;  // last threshold crossing that made a beat, or the last decay
  double lastAccepted;   // the last pulse accepted, or the end of learning
  double candidateSlopeMax;
  double candidateFiltered;
  std::array<PendingPeak, kPendingPeaks> pending;
  int pendingCount;
  bool havePulse;  // lastCrossing and lastPeak belong to a pulse

  float expectedBpm;
  std::array<double, kOwnIntervals> own;  // recent corrected intervals, s
  int ownNext, ownCount;
  double ownMedian;  // of own, kept with it: every sample asks for it
  RobustIbiCallback intervalCallback;
  void *intervalUserData;
  tavric::robust::ReadCallback readCallback;
  void *readUserData;
  bool haveBeat;
  double lastBeat;      // s, sub-sample
  double lastCrossing;  // s, the threshold crossing of the last pulse
  double upstrokeDelay;                       // s, average from the upstroke's half height to the peak
  int64_t risingSample;                       // the threshold crossing of the rising pulse
  int64_t crossingSample;                     // that of the last pulse accepted
  std::array<double, kMidHistory> midShares;  // mid-interval upstroke / pulse, last intervals
  int midNext, midCount;
  bool followCaller;       // the detector was found skipping beats: the caller's rate rules
  int upstrokeDelayBeats;  // pulses in it (since learning began)

  // Motion canceller (kTaps): acceleration in, by time; band-passed at the
  // pulse's samples (indexed like raw); weights per axis and tap.
  std::array<std::array<double, 4>, kAccLength> acc;  // time, x, y, z
  int64_t accCount;
  int64_t accCursor;  // newest acc sample at or before the last query
  std::array<Biquad, 3> accHighPass, accLowPass;
  std::array<std::array<double, 3>, kRingLength> accBand;
  std::array<double, 3 * kTaps> weights;
  int tapSpacing;                           // samples per kTapStep
  std::array<double, kRingLength> cleaned;  // band-passed pulse less the canceller's estimate
  bool cleanSinceBeat;                      // every sample of the open interval was read cleaned
  bool accStarted;                          // acceleration filters running since the restart
  std::array<double, 3> accOffset;          // first acceleration after a restart
  bool agreedLast;                          // the last interval agreed with the tracked rate
  // The intervals' own series, behind the beats as found by one beat while
  // moving (see queueInterval).
  double cleanedDelay;    // s, average from the cleaned upstroke's steepest point to its peak
  int cleanedDelayBeats;  // pulses in it (since learning began)
  bool haveKept;
  double keptTime;
  int64_t keptSample;
  int keptFlags;
  bool keptAgreed;
  bool waiting;
  KeptBeat waitBeat;
  // Pulse samples waiting for acceleration.
  std::array<float, kQueueLength> queueValue;
  std::array<double, kQueueLength> queueTime;
  std::array<int, kQueueLength> queueFilled;
  // The caller's rate and motion as they stood when each sample came: a
  // sample read late is read as it would have been at once, however the
  // acceleration's packets interleave with the pulse's.
  std::array<float, kQueueLength> queueBpm;
  std::array<bool, kQueueLength> queueMoving;
  float callerBpm;
  bool callerMoving;
  // The two streams are lined up by their first samples, not by their
  // dates: the band starts both sensors together, but hosts date the
  // streams' starts tens of ms apart (the live host 47 ms against the
  // decoder), and what a recording gives must not depend on the host.
  // Acceleration times are kept from accOrigin; pulse times are read from
  // ppgOrigin. The canceller starts kAccWait in: samples before then may
  // have been read before any acceleration came, and must be read alike
  // whichever came first.
  double accOrigin, ppgOrigin;
  bool havePpgOrigin;
  int64_t queueHead, queueTail;
};

namespace {

double peakMedian(const RobustBeatDetector &d) {
  std::array<double, kPeakHistory> v = d.peaks;
  std::sort(v.begin(), v.end());
  return 0.5 * (v[kPeakHistory / 2 - 1] + v[kPeakHistory / 2]);
}

size_t slot(int64_t k) { return static_cast<size_t>(k & (kRingLength - 1)); }

// The interval the refractory period follows: the caller's rate, unless the
// corrected intervals disagree. Before there are any, a rate faster than
// the default is not taken: a refractory period too short from the start
// would let diastolic waves in, and the corrector would learn the doubled
// rhythm as the normal one.
double expectedInterval(const RobustBeatDetector &d) {
  const bool given = std::isfinite(d.expectedBpm) && d.expectedBpm >= kMinBpm && d.expectedBpm <= kMaxBpm;
  const double tracked = given ? 60.0 / d.expectedBpm : NAN;
  if (given && d.followCaller) return tracked;
  if (d.ownCount < 3) return given ? std::max(tracked, kDefaultInterval) : kDefaultInterval;
  const double own = d.ownMedian;
  if (given && std::fabs(tracked / own - 1.0) <= kRateDisagreement) return tracked;
  return own;
}

double refractory(const RobustBeatDetector &d) {
  return std::clamp(kRefractoryShare * expectedInterval(d), kMinRefractory, kMaxRefractory);
}

// Corrected intervals on their way to the caller: they set the detector's
// own idea of the rate, which the corrector keeps free of extra and missed
// beats, so one diastolic wave taken for a beat does not shorten the
// refractory period and let the next ones in.
void onCorrected(void *userData, double time, float ibiSeconds, int flags) {
  auto &d = *static_cast<RobustBeatDetector *>(userData);
  if ((flags & (ROBUST_IBI_GAP | ROBUST_IBI_LONG_SHORT)) == 0 && std::isfinite(ibiSeconds)) {
    d.own[static_cast<size_t>(d.ownNext)] = ibiSeconds;
    d.ownNext = (d.ownNext + 1) % kOwnIntervals;
    d.ownCount = std::min(d.ownCount + 1, kOwnIntervals);
    std::array<double, kOwnIntervals> scratch = d.own;
    d.ownMedian = tavric::robust::median(scratch.data(), d.ownCount);
  }
  if (d.intervalCallback != nullptr) d.intervalCallback(d.intervalUserData, time, ibiSeconds, flags);
}

void restartLearning(RobustBeatDetector &d, double time) {
  d.phase = Phase::Learning;
  d.upstrokeDelayBeats = 0;
  d.cleanedDelayBeats = 0;
  d.midCount = 0;
  d.followCaller = false;
  d.havePulse = false;
  d.phaseStart = time;
  d.learnMax = 0;
  d.armed = false;
}

void restartFilters(RobustBeatDetector &d) {
  d.pendingCount = 0;
  d.highPass.reset();
  d.lowPass.reset();
  d.started = false;
  d.filtered = 0;
  d.slopeSum = 0;
  for (double &s : d.slopes) s = 0;
  for (Biquad &b : d.accHighPass) b.reset();
  for (Biquad &b : d.accLowPass) b.reset();
  for (auto &a : d.accBand) a = {0, 0, 0};
  d.accStarted = false;
}

// Time of the top of the parabola through sample k of y and its neighbours
// (within half a sample); k's own time when they do not bend down.
double parabolaTop(const RobustBeatDetector &d, const std::array<double, kRingLength> &y, int64_t k) {
  const double t = d.times[slot(k)];
  const double ym = y[slot(k - 1)], y0 = y[slot(k)], yp = y[slot(k + 1)];
  const double curvature = ym - 2.0 * y0 + yp;
  if (!(curvature < 0)) return t;
  const double delta = std::clamp(0.5 * (ym - yp) / curvature, -0.5, 0.5);
  const double spacing = delta > 0 ? d.times[slot(k + 1)] - t : t - d.times[slot(k - 1)];
  return t + delta * spacing;
}

// Time of the systolic peak: the largest negated raw sample near the
// band-passed peak (the middle of a plateau of equal ones), refined by a
// parabola through it and its neighbours. On whole counts this answers
// little more than whole and half samples; the beat's time (locateBeat)
// takes it only in a slow average.
double locatePeak(const RobustBeatDetector &d, int64_t filteredPeak, int64_t *peakSample) {
  const int64_t before = static_cast<int64_t>(std::ceil(kPeakBefore * d.rate));
  const int64_t after = static_cast<int64_t>(std::ceil(kPeakAfter * d.rate));
  const int64_t first = std::max<int64_t>(filteredPeak - before, d.count - kRingLength + 1);
  const int64_t last = std::min<int64_t>(filteredPeak + after, d.count - 2);
  int64_t best = first;
  for (int64_t k = first; k <= last; ++k) {
    if (d.raw[slot(k)] > d.raw[slot(best)]) best = k;
  }
  int64_t end = best;
  while (end + 1 <= last && d.raw[slot(end + 1)] == d.raw[slot(best)]) ++end;
  best += (end - best) / 2;
  *peakSample = best;
  if (best == first || best == last) return d.times[slot(best)];  // at the edge: no peak to refine
  return parabolaTop(d, d.raw, best);
}

// While moving, the beats as found (for breathing and the optics' quality,
// tuned on them) are timed by the peak of the cleaned, band-passed pulse,
// refined by a parabola; the intervals by the steepest point of its upstroke (the
// largest sample-to-sample rise within kFootBefore of the band-passed peak
// the detector found, refined by a parabola), plus the usual delay from it
// to that peak, a slow average like the resting one. The residual of the
// arm's artefact rides on the slow top of the pulse and moves its peak by
// tens of ms; the upstroke is the pulse's fastest part and keeps its place
// (TROIKA, channel 1, seeds 1-4: checked intervals within 20 ms of the
// ECG's 70.0 % timed by the peak, 76.8 % so; simulated running 99.4 % both
// ways). The maximum of the first derivative is one of the steadiest
// fiducial points (Peralta et al. 2019, cited below). The filters make the
// pulse smooth, so whole counts do not flatten it; the beat comes later
// than the raw peak by the filters' delay, which the intervals do not see.
double locateCleanedPeak(const RobustBeatDetector &d, int64_t peak) {
  if (peak <= d.count - kRingLength + 1 || peak + 1 > d.count - 1) return d.times[slot(peak)];
  return parabolaTop(d, d.cleaned, peak);
}

double locateCleanedBeat(RobustBeatDetector &d, int64_t peak) {
  const double top = locateCleanedPeak(d, peak);
  if (peak <= d.count - kRingLength + 1 || peak + 1 > d.count - 1) return top;
  const int64_t from =
      std::max<int64_t>(peak - static_cast<int64_t>(std::ceil(kFootBefore * d.rate)), d.count - kRingLength + 2);
  int64_t steepest = peak;
  for (int64_t k = peak; k >= from; --k)
    if (d.slopes[slot(k)] > d.slopes[slot(steepest)]) steepest = k;
  if (steepest == peak || steepest <= from) return top;
  const double steep = parabolaTop(d, d.slopes, steepest);
  const double delay = top - steep;
  if (d.cleanedDelayBeats == 0) d.cleanedDelay = delay;
  d.cleanedDelay += (delay - d.cleanedDelay) / std::min(d.cleanedDelayBeats + 1, kDelayAveraging);
  ++d.cleanedDelayBeats;
  return steep + d.cleanedDelay;
}

// Sub-sample time at which the upstroke before the peak sample crosses half
// the pulse's height (the foot: the lowest sample within kFootBefore), by
// linear interpolation; NaN when there is no rise. On the upstroke the pulse
// moves by several counts a sample, so whole counts cost it little: the
// half-height point of the systolic upstroke is among the steadiest points
// to time a pulse by (Peralta et al., "Optimal fiducial points for pulse
// rate variability analysis from forehead and finger photoplethysmographic
// signals", Physiol. Meas. 40(2), 2019).
double locateUpstroke(const RobustBeatDetector &d, int64_t peak) {
  const int64_t lowest = std::max<int64_t>(d.count - kRingLength + 1, 0);
  const int64_t from = std::max<int64_t>(peak - static_cast<int64_t>(std::ceil(kFootBefore * d.rate)), lowest);
  int64_t foot = peak;
  for (int64_t k = peak; k >= from; --k) {
    if (d.raw[slot(k)] < d.raw[slot(foot)]) foot = k;
  }
  if (foot == peak) return NAN;
  const double level = 0.5 * (d.raw[slot(foot)] + d.raw[slot(peak)]);
  for (int64_t k = peak; k > foot; --k) {
    const double y0 = d.raw[slot(k - 1)], y1 = d.raw[slot(k)];
    if (y0 < level && y1 >= level) {
      const double t0 = d.times[slot(k - 1)];
      return t0 + (level - y0) / (y1 - y0) * (d.times[slot(k)] - t0);
    }
  }
  return NAN;
}

// The beat is dated at the systolic peak, which is what the intervals and
// the beats' own times are read against, but timed by the upstroke: the
// half-height crossing plus the usual delay from it to the peak, a slow
// average over the last pulses. A single peak time moves by a fraction of
// a sample with quantisation; the average hardly does.
bool timedCleaned(const RobustBeatDetector &d, int64_t filteredPeak) {
  return d.moving && d.accCount > 0 && d.times[slot(filteredPeak)] - d.ppgOrigin >= kAccWait;
}

double locateBeat(RobustBeatDetector &d, int64_t filteredPeak) {
  if (timedCleaned(d, filteredPeak)) return locateCleanedPeak(d, filteredPeak);
  int64_t peakSample = 0;
  const double peak = locatePeak(d, filteredPeak, &peakSample);
  const double upstroke = locateUpstroke(d, peakSample);
  const double delay = peak - upstroke;
  // While the wrist moves, the lowest sample before the peak is as often
  // the artefact's as the foot's (simulated walking: 98.4 % of beats with a
  // clean interval within 20 ms timed so, 99.5 % timed by the peak).
  if (d.moving || !std::isfinite(upstroke) || !(delay >= 0 && delay <= kFootBefore)) return peak;
  if (d.upstrokeDelayBeats == 0) d.upstrokeDelay = delay;
  d.upstrokeDelay += (delay - d.upstrokeDelay) / std::min(d.upstrokeDelayBeats + 1, kDelayAveraging);
  ++d.upstrokeDelayBeats;
  return upstroke + d.upstrokeDelay;
}

// The largest slope sum in the middle of the interval the rising pulse
// closes, against the pulse's own; and with it whether the detector has been
// skipping every other beat (see kMidShare).
void weighHarmonic(RobustBeatDetector &d) {
  const int64_t n = d.risingSample - d.crossingSample;
  if (!d.havePulse || n <= 0 || n >= kRingLength - 1 || !(d.candidateSlopeMax > 0)) return;
  const int64_t from = d.crossingSample + static_cast<int64_t>(std::ceil(kMidFrom * static_cast<double>(n)));
  const int64_t to = d.crossingSample + static_cast<int64_t>(std::floor(kMidTo * static_cast<double>(n)));
  double mid = 0;
  for (int64_t k = from; k <= to; ++k) mid = std::max(mid, d.sums[slot(k)]);
  d.midShares[static_cast<size_t>(d.midNext)] = mid / d.candidateSlopeMax;
  d.midNext = (d.midNext + 1) % kMidHistory;
  d.midCount = std::min(d.midCount + 1, kMidHistory);

  const bool given = std::isfinite(d.expectedBpm) && d.expectedBpm >= kMinBpm && d.expectedBpm <= kMaxBpm;
  if (!given) {
    d.followCaller = false;
    return;
  }
  const double ratio = d.ownMedian * d.expectedBpm / 60.0;  // own / caller's interval
  if (d.followCaller) {
    // Once the own intervals are back, they check the caller again.
    if (d.ownCount >= 3 && std::fabs(1.0 / ratio - 1.0) > kRateDisagreement) d.followCaller = false;
    return;
  }
  if (d.ownCount < 3 || ratio < kHarmonicLow || ratio > kHarmonicHigh || d.midCount < kMidHistory) return;
  std::array<double, kMidHistory> v = d.midShares;
  std::sort(v.begin(), v.end());
  if (v[kMidHistory / 2] < kMidShare && !d.moving) return;
  // The doubled rhythm is forgotten, in the corrector and here (in that
  // order: the intervals the corrector still holds come out through
  // onCorrected).
  tavric::robust::forgetRhythm(d.corrector);
  d.followCaller = true;
  d.ownCount = 0;
  d.ownNext = 0;
  d.midCount = 0;
}

// A pulse's upstroke is over: it sets the threshold and the refractory
// period at once, and its beat is timed a few samples later.
void acceptPulse(RobustBeatDetector &d, double crossing) {
  weighHarmonic(d);
  d.lastPeak = std::min(d.candidateSlopeMax, kPeakClip * peakMedian(d));
  d.peaks[static_cast<size_t>(d.peakNext)] = d.lastPeak;
  d.peakNext = (d.peakNext + 1) % kPeakHistory;
  d.lastCrossing = crossing;
  d.crossingSample = d.risingSample;
  d.havePulse = true;
  const int64_t peak = d.count - 2;
  const PendingPeak next{peak, peak + static_cast<int64_t>(std::ceil(kPeakAfter * d.rate)) + 2};
  if (d.pendingCount == kPendingPeaks) {
    // Pulses closer than the wait (only noise makes them): drop the oldest.
    std::copy(d.pending.begin() + 1, d.pending.end(), d.pending.begin());
    --d.pendingCount;
  }
  d.pending[static_cast<size_t>(d.pendingCount++)] = next;
}

// Off the tracked interval by this share (NaN without a usable rate).
double offTracked(const RobustBeatDetector &d, double interval) {
  const bool given = std::isfinite(d.expectedBpm) && d.expectedBpm >= kMinBpm && d.expectedBpm <= kMaxBpm;
  return given ? std::fabs(interval * d.expectedBpm / 60.0 - 1.0) : NAN;
}

// The peak of the cleaned pulse between beats a and b (times and samples)
// that splits them into two intervals each within kSearchTolerance of the
// tracked one, the one nearest the middle (its sample in *found); NaN when
// there is none.
double searchBetween(const RobustBeatDetector &d, double ta, int64_t ka, double tb, int64_t kb, int64_t *found) {
  const double tracked = 60.0 / d.expectedBpm;
  const double middle = 0.5 * (ta + tb);
  const int64_t spread = static_cast<int64_t>(std::ceil(kSearchTolerance * tracked * d.rate)) + 1;
  const int64_t centre = ka + std::llround((middle - ta) / (tb - ta) * static_cast<double>(kb - ka));
  const int64_t first = std::max(centre - spread, std::max(ka + 1, d.count - kRingLength + 2));
  const int64_t last = std::min(centre + spread, std::min(kb - 1, d.count - 2));
  double best = NAN;
  for (int64_t k = first; k <= last; ++k) {
    const double y = d.cleaned[slot(k)];
    if (!(y > d.cleaned[slot(k - 1)] && y >= d.cleaned[slot(k + 1)])) continue;
    const double t = parabolaTop(d, d.cleaned, k);
    if (!(offTracked(d, t - ta) <= kSearchTolerance && offTracked(d, tb - t) <= kSearchTolerance)) continue;
    if (std::isnan(best) || std::fabs(t - middle) < std::fabs(best - middle)) {
      best = t;
      *found = k;
    }
  }
  return best;
}

// The interval closed by b, on its way to the corrector, checked against
// the tracked rate (nextAgrees: the interval after it agrees); first the
// beat missed in it, if the cleaned pulse shows one (kSearchTolerance).
void commitInterval(RobustBeatDetector &d, const KeptBeat &b, bool nextAgrees) {
  if (d.haveKept && b.movable && (d.keptFlags & ROBUST_IBI_GAP) == 0) {
    int64_t k = 0;
    const double t = offTracked(d, 0.5 * (b.time - d.keptTime)) <= kSearchTolerance
                         ? searchBetween(d, d.keptTime, d.keptSample, b.time, b.sample, &k)
                         : NAN;
    if (!std::isnan(t))
      commitInterval(d, KeptBeat{t, k, b.flags, b.clean, false}, offTracked(d, b.time - t) <= kPriorTolerance);
  }
  int flags = b.flags;
  const double off = offTracked(d, b.time - d.keptTime);
  const bool agrees = d.haveKept && b.clean && off <= kPriorTolerance;
  if ((flags & ROBUST_IBI_MOTION) != 0 && agrees && (d.keptAgreed || nextAgrees || off <= kCloseTolerance))
    flags = (flags & ~ROBUST_IBI_MOTION) | ROBUST_IBI_MOTION_CHECKED;
  d.keptAgreed = agrees;
  if (d.haveKept) RobustIbiCorrector_addInterval(d.corrector, b.time, static_cast<float>(b.time - d.keptTime), flags);
  d.haveKept = true;
  d.keptTime = b.time;
  d.keptSample = b.sample;
  d.keptFlags = b.flags;
}

// Beat n as found, for the intervals. While moving, the beat before it
// waits for it: with both neighbours known, a waiting beat whose intervals
// are off the tracked one though their sum is not is moved to the cleaned
// pulse's peak that mends both, if there is one (kSearchTolerance).
void queueInterval(RobustBeatDetector &d, KeptBeat n) {
  // Timed otherwise than as found, two beats very close may swap: the
  // second is not a beat of the series.
  if ((d.waiting && !(n.time > d.waitBeat.time)) || (d.haveKept && !(n.time > d.keptTime))) return;
  if (d.waiting) {
    KeptBeat &h = d.waitBeat;
    d.waiting = false;
    if (d.haveKept && n.movable && (d.keptFlags & ROBUST_IBI_GAP) == 0) {
      const bool steady =
          offTracked(d, h.time - d.keptTime) <= kSteadyTolerance && offTracked(d, n.time - h.time) <= kSteadyTolerance;
      int64_t k = 0;
      if (!steady && offTracked(d, 0.5 * (n.time - d.keptTime)) <= kSearchTolerance) {
        const double t = searchBetween(d, d.keptTime, d.keptSample, n.time, n.sample, &k);
        if (!std::isnan(t)) {
          h.time = t;
          h.sample = k;
        }
      }
    }
    commitInterval(d, h, n.clean && offTracked(d, n.time - h.time) <= kPriorTolerance);
  }
  if (n.movable) {
    d.waitBeat = n;
    d.waiting = true;
  } else {
    commitInterval(d, n, false);
  }
}

void flushWaiting(RobustBeatDetector &d) {
  if (!d.waiting) return;
  d.waiting = false;
  commitInterval(d, d.waitBeat, false);
}

// beat: as found; timed: the same beat as the intervals time it.
void reportBeat(RobustBeatDetector &d, double beat, double timed, int64_t sample, bool cleanedPeak) {
  if (d.haveBeat && !(beat > d.lastBeat)) return;  // the same peak found twice
  int flags = 0;
  if (!d.haveBeat || d.lastBeat < d.settleUntil) flags |= ROBUST_IBI_GAP;
  if (d.movedSinceBeat) flags |= ROBUST_IBI_MOTION;
  const int measured = flags;
  // Read after the canceller and as long as the tracked rate says, like the
  // interval before it (or very nearly, alone): the motion flag gives way
  // to the lesser one. The beats as found keep the check breathing was
  // tuned with; the intervals have their own (commitInterval).
  const bool given = std::isfinite(d.expectedBpm) && d.expectedBpm >= kMinBpm && d.expectedBpm <= kMaxBpm;
  const double off = std::fabs((beat - d.lastBeat) * d.expectedBpm / 60.0 - 1.0);
  const bool agrees = d.haveBeat && given && d.cleanSinceBeat && off <= kPriorTolerance;
  if ((flags & ROBUST_IBI_MOTION) != 0 && agrees && (d.agreedLast || off <= kSteadyTolerance))
    flags = (flags & ~ROBUST_IBI_MOTION) | ROBUST_IBI_MOTION_CHECKED;
  d.agreedLast = agrees;
  if (d.beatCallback != nullptr) d.beatCallback(d.beatUserData, beat, flags);
  const bool movable = (flags & ROBUST_IBI_GAP) == 0 && d.movedSinceBeat && d.cleanSinceBeat && cleanedPeak;
  queueInterval(d, KeptBeat{timed, sample, measured, d.cleanSinceBeat, movable});
  d.haveBeat = true;
  d.lastBeat = beat;
  d.movedSinceBeat = d.moving;
  d.cleanSinceBeat = true;
}

void locateDue(RobustBeatDetector &d) {
  while (d.pendingCount > 0 && d.count - 1 >= d.pending[0].locateAt) {
    const int64_t sample = d.pending[0].filteredPeak;
    const bool cleanedPeak = timedCleaned(d, sample);
    const double beat = locateBeat(d, sample);
    const double timed = cleanedPeak ? locateCleanedBeat(d, sample) : beat;
    std::copy(d.pending.begin() + 1, d.pending.begin() + d.pendingCount, d.pending.begin());
    --d.pendingCount;
    reportBeat(d, beat, timed, sample, cleanedPeak);
  }
}

void detect(RobustBeatDetector &d, double time) {
  locateDue(d);
  const double ssf = d.slopeSum;
  switch (d.phase) {
    case Phase::Learning:
      d.learnMax = std::max(d.learnMax, ssf);
      if (time - d.phaseStart >= kLearnSeconds && d.learnMax > 0) {
        for (double &p : d.peaks) p = d.learnMax;
        d.lastPeak = d.learnMax;
        d.lastPulseTime = time;
        d.lastAccepted = time;
        d.phase = Phase::Searching;
      }
      return;
    case Phase::Searching: {
      const bool clear = !d.havePulse || time - d.lastCrossing >= refractory(d);
      if (ssf < kLowShare * d.lastPeak) {
        d.armed = true;
        d.refractoryRise = false;
      } else if (!d.armed && ssf > kOutgrowShare * d.lastPeak && ssf > kLowShare * peakMedian(d)) {
        // An upstroke far bigger than the last pulse, before the slope sum
        // fell back: the last one was a diastolic wave (or noise) with the
        // systolic upstroke right behind it in the same slope-sum window.
        d.armed = true;
      } else if (!clear) {
        // An upstroke that starts inside the refractory period (a diastolic
        // one) keeps the high threshold to its end: its tail would otherwise
        // pass the low one as soon as the period is over.
        d.refractoryRise = true;
      }
      const double share = clear && !d.refractoryRise ? kLowShare : kHighShare;
      if (d.armed && ssf > share * d.lastPeak) {
        d.phase = Phase::Rising;
        d.phaseStart = time;
        d.risingSample = d.count - 1;
        d.candidateSlopeMax = ssf;
        d.candidateFiltered = d.filtered;
        d.armed = false;
        return;
      }
      if (time - d.lastAccepted > kRelearnSeconds) {
        restartLearning(d, time);
        return;
      }
      const double lost = std::max(kLostSeconds, 2.0 * expectedInterval(d));
      if (time - d.lastPulseTime > lost) {
        for (double &p : d.peaks) p = std::max(p * kLostDecay, kMinPeakShare * d.learnMax);
        d.lastPeak = std::max(d.lastPeak * kLostDecay, kMinPeakShare * d.learnMax);
        d.lastPulseTime = time;
      }
      return;
    }
    case Phase::Rising:
      d.candidateSlopeMax = std::max(d.candidateSlopeMax, ssf);
      if (d.filtered < d.candidateFiltered) {
        // The band-passed pulse turned: its peak was the previous sample.
        acceptPulse(d, d.phaseStart);
        d.lastPulseTime = time;
        d.lastAccepted = time;
        d.phase = Phase::Searching;
      } else if (time - d.phaseStart > kRiseLimit) {
        d.phase = Phase::Searching;  // a drift, not a pulse
      } else {
        d.candidateFiltered = d.filtered;
      }
      return;
  }
}

// Acceleration (x, y, z) at time tau: linear between the samples around
// it, the nearest one's outside them.
std::array<double, 3> accAt(RobustBeatDetector &d, double tau) {
  d.accCursor = std::max(d.accCursor, d.accCount - kAccLength);
  while (d.accCursor + 1 < d.accCount && d.acc[static_cast<size_t>((d.accCursor + 1) & (kAccLength - 1))][0] <= tau)
    ++d.accCursor;
  const auto &a = d.acc[static_cast<size_t>(d.accCursor & (kAccLength - 1))];
  if (d.accCursor + 1 >= d.accCount || a[0] > tau) return {a[1], a[2], a[3]};
  const auto &b = d.acc[static_cast<size_t>((d.accCursor + 1) & (kAccLength - 1))];
  const double w = (tau - a[0]) / (b[0] - a[0]);
  return {a[1] + w * (b[1] - a[1]), a[2] + w * (b[2] - a[2]), a[3] + w * (b[3] - a[3])};
}

// The band-passed pulse y of sample k less what the acceleration explains
// (the canceller's output); the weights adapt on every sample, moving or
// not, so that they are ready when the wrist starts.
double cancel(RobustBeatDetector &d, int64_t k, double time, double y) {
  std::array<double, 3> a = accAt(d, time - d.ppgOrigin + kLeadTaps * kTapStep);
  if (!d.accStarted) {
    d.accOffset = a;
    d.accStarted = true;
  }
  auto &band = d.accBand[slot(k)];
  for (size_t i = 0; i < 3; ++i) band[i] = d.accLowPass[i].step(d.accHighPass[i].step(a[i] - d.accOffset[i]));
  double estimate = 0, power = 0;
  for (int j = 0; j < kTaps; ++j) {
    const auto &x = d.accBand[slot(k - static_cast<int64_t>(j) * d.tapSpacing)];
    for (size_t i = 0; i < 3; ++i) {
      estimate += d.weights[static_cast<size_t>(j) * 3 + i] * x[i];
      power += x[i] * x[i];
    }
  }
  const double e = y - estimate;
  if (!std::isfinite(e)) {
    d.weights.fill(0);
    return y;
  }
  // Normalised step; the floor keeps a still wrist's quantisation noise
  // from driving the weights (1/64 g counts band-passed).
  const double gain = kStepSize * e / (power + kPowerFloor * kTaps);
  for (int j = 0; j < kTaps; ++j) {
    const auto &x = d.accBand[slot(k - static_cast<int64_t>(j) * d.tapSpacing)];
    for (size_t i = 0; i < 3; ++i) d.weights[static_cast<size_t>(j) * 3 + i] += gain * x[i];
  }
  return e;
}

void processPpg(RobustBeatDetector &d, float value, double time, int filled, float bpm, bool moving) {
  d.expectedBpm = bpm;
  d.moving = moving;
  if (moving) d.movedSinceBeat = true;
  const bool measured = std::isfinite(value) && std::fabs(value) <= kMaxMagnitude && filled == 0;
  double input = 0;
  if (!measured) {
    if (!d.inHole) {
      d.inHole = true;
      d.holeStart = time;
    }
    d.settleUntil = time + kSettleSeconds;
    if (!d.haveHeld) {
      if (d.readCallback != nullptr) d.readCallback(d.readUserData, value, 0.0f, time, filled);
      return;
    }
    input = d.held;  // hold the level so that the filters see no step
  } else {
    input = -static_cast<double>(value);
    if (d.inHole) {
      d.inHole = false;
      if (time - d.holeStart > kResetGap) d.restartNext = true;  // the level may have moved meanwhile
    }
    d.held = input;
    d.haveHeld = true;
  }
  if (d.restartNext) {
    restartFilters(d);
    d.offset = input;
    d.restartNext = false;
    d.settleUntil = std::max(d.settleUntil, time + kSettleSeconds);
    if (d.relearnNext || d.phase == Phase::Learning) {
      restartLearning(d, time);
      d.relearnNext = false;
      d.ownCount = 0;  // the rate may have changed while off the wrist
      d.ownNext = 0;   // (the median reads the first ownCount entries)
    } else {
      d.phase = Phase::Searching;
      d.armed = false;
    }
  }

  const int64_t k = d.count++;
  d.raw[slot(k)] = input;
  d.times[slot(k)] = time;
  double y = d.lowPass.step(d.highPass.step(input - d.offset));
  if (!std::isfinite(y)) {
    restartFilters(d);
    y = 0;
  }
  const bool cancelling = d.accCount > 0 && time - d.ppgOrigin >= kAccWait;
  d.cleaned[slot(k)] = cancelling ? cancel(d, k, time, y) : y;
  if (d.moving && !cancelling) d.cleanSinceBeat = false;
  const double used = d.moving ? d.cleaned[slot(k)] : y;
  d.slopes[slot(k)] = d.started ? std::max(0.0, used - d.filtered) : 0.0;
  d.started = true;
  d.filtered = used;
  double sum = 0;
  for (int j = 0; j < d.slopeLength; ++j) sum += d.slopes[slot(k - j)];
  d.slopeSum = sum;
  d.sums[slot(k)] = sum;
  detect(d, time);
  if (d.readCallback != nullptr) d.readCallback(d.readUserData, value, static_cast<float>(used), time, filled);
}

// Reads the queued pulse samples whose acceleration has arrived (all of
// them with drainAll, or when none arrived for kAccWait).
void drainQueue(RobustBeatDetector &d, bool drainAll) {
  const double newestAcc = d.acc[static_cast<size_t>((d.accCount - 1) & (kAccLength - 1))][0];
  while (d.queueHead < d.queueTail) {
    const size_t q = static_cast<size_t>(d.queueHead & (kQueueLength - 1));
    const double newestPpg = d.queueTime[static_cast<size_t>((d.queueTail - 1) & (kQueueLength - 1))];
    const bool ready = drainAll || newestAcc >= d.queueTime[q] - d.ppgOrigin + kLeadTaps * kTapStep ||
                       newestPpg - d.ppgOrigin - newestAcc > kAccWait || d.queueTail - d.queueHead >= kQueueLength;
    if (!ready) return;
    ++d.queueHead;
    processPpg(d, d.queueValue[q], d.queueTime[q], d.queueFilled[q], d.queueBpm[q], d.queueMoving[q]);
  }
}

}  // namespace

extern "C" {

void RobustBeatDetector_init(RobustBeatDetector **p, double ppgRate) {
  if (p == nullptr) return;
  RobustBeatDetector_dealloc(*p);
  *p = nullptr;
  if (!(ppgRate >= kMinRate && ppgRate <= kMaxRate)) return;
  auto *d = static_cast<RobustBeatDetector *>(std::calloc(1, sizeof(RobustBeatDetector)));
  if (d == nullptr) return;
  RobustIbiCorrector_init(&d->corrector);
  if (d->corrector == nullptr) {
    std::free(d);
    return;
  }
  RobustIbiCorrector_setCallback(d->corrector, onCorrected, d);
  d->rate = ppgRate;
  d->slopeLength = std::max(2, static_cast<int>(std::lround(kSlopeWindow * ppgRate)));
  d->highPass = Biquad::butterworth(true, kHighPass, ppgRate);
  d->lowPass = Biquad::butterworth(false, kLowPass, ppgRate);
  for (size_t i = 0; i < 3; ++i) {
    d->accHighPass[i] = d->highPass;
    d->accLowPass[i] = d->lowPass;
  }
  d->tapSpacing = std::max(1, static_cast<int>(std::lround(kTapStep * ppgRate)));
  d->onWrist = true;
  d->expectedBpm = NAN;
  d->callerBpm = NAN;
  d->lastTime = -INFINITY;
  d->settleUntil = -INFINITY;
  d->restartNext = true;
  *p = d;
}

void RobustBeatDetector_dealloc(RobustBeatDetector *p) {
  if (p == nullptr) return;
  RobustIbiCorrector_dealloc(p->corrector);
  std::free(p);
}

void RobustBeatDetector_setCallback(RobustBeatDetector *p, RobustIbiCallback cb, void *userData) {
  if (p == nullptr) return;
  p->intervalCallback = cb;
  p->intervalUserData = userData;
}

void RobustBeatDetector_setBeatCallback(RobustBeatDetector *p, RobustBeatCallback cb, void *userData) {
  if (p == nullptr) return;
  p->beatCallback = cb;
  p->beatUserData = userData;
}

void RobustBeatDetector_addPpg(RobustBeatDetector *p, float value, double time, int filled) {
  if (p == nullptr || !p->onWrist || !tavric::robust::usableTime(time) || time <= p->lastTime) return;
  RobustBeatDetector &d = *p;
  d.lastTime = time;
  if (!d.havePpgOrigin) {
    d.ppgOrigin = time;
    d.havePpgOrigin = true;
  }
  if (d.accCount == 0) {
    processPpg(d, value, time, filled, d.callerBpm, d.callerMoving);
    return;
  }
  const size_t q = static_cast<size_t>(d.queueTail & (kQueueLength - 1));
  d.queueValue[q] = value;
  d.queueTime[q] = time;
  d.queueFilled[q] = filled;
  d.queueBpm[q] = d.callerBpm;
  d.queueMoving[q] = d.callerMoving;
  ++d.queueTail;
  drainQueue(d, false);
}

void RobustBeatDetector_addAcc(RobustBeatDetector *p, float xG, float yG, float zG, double time, int filled) {
  if (p == nullptr || filled != 0 || !tavric::robust::usableTime(time)) return;
  if (!(std::fabs(xG) <= kMaxMagnitude && std::fabs(yG) <= kMaxMagnitude && std::fabs(zG) <= kMaxMagnitude)) return;
  RobustBeatDetector &d = *p;
  if (d.accCount > 0 && !(time - d.accOrigin > d.acc[static_cast<size_t>((d.accCount - 1) & (kAccLength - 1))][0]))
    return;
  if (d.accCount == 0) d.accOrigin = time;
  d.acc[static_cast<size_t>(d.accCount & (kAccLength - 1))] = {time - d.accOrigin, xG, yG, zG};
  ++d.accCount;
  drainQueue(d, false);
}

void RobustBeatDetector_setExpectedRate(RobustBeatDetector *p, float hrBpm) {
  if (p == nullptr) return;
  p->callerBpm = hrBpm;
}

void RobustBeatDetector_setMotion(RobustBeatDetector *p, int moving) {
  if (p == nullptr) return;
  p->callerMoving = moving != 0;
}

void RobustBeatDetector_setOnWrist(RobustBeatDetector *p, int onWrist) {
  if (p == nullptr) return;
  const bool on = onWrist != 0;
  if (on == p->onWrist) return;
  if (!on) drainQueue(*p, true);  // what was measured on the wrist is read first
  p->onWrist = on;
  if (on) {
    // The interval that spans the stretch opens before the restart, which
    // marks it as a gap.
    p->restartNext = true;
    p->relearnNext = true;
    p->inHole = false;
    p->haveHeld = false;
    p->settleUntil = -INFINITY;
  }
}

void RobustBeatDetector_finish(RobustBeatDetector *p) {
  if (p == nullptr) return;
  if (p->accCount > 0) drainQueue(*p, true);
  flushWaiting(*p);
  RobustIbiCorrector_finish(p->corrector);
}

}  // extern "C"

namespace tavric::robust {

void setReadCallback(RobustBeatDetector *p, ReadCallback cb, void *userData) {
  if (p == nullptr) return;
  p->readCallback = cb;
  p->readUserData = userData;
}

}  // namespace tavric::robust
