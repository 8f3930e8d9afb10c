#include "tavric/robust/beat_detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "tavric/robust/ibi_corrector.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMinRate = 16, kMaxRate = 1024;  // Hz
constexpr double kHighPass = 0.5, kLowPass = 8.0;  // Hz, the pulse's band
// Slope-sum window (Zong et al. 2003): about the length of the upstroke.
constexpr double kSlopeWindow = 0.125;  // s
// The threshold is a share of the median of the last few pulses' slope sums.
// A diastolic wave half the systolic height gives about 0.45 of the
// systolic slope sum; a threshold above that keeps it out even before the
// rate is known, and leaves room for the beat-to-beat swing of amplitude.
constexpr double kThresholdShare = 0.55;
constexpr int kPeakHistory = 6;
constexpr double kPeakClip = 2.5;    // a pulse counts at most this times the median (movement)
constexpr double kLearnSeconds = 2;  // slope sums seen before the first threshold
// Without a pulse for this long (or two expected intervals) the threshold
// was too high for the current amplitude: lower it.
constexpr double kLostSeconds = 1.6;
constexpr double kLostDecay = 0.6;
// Refractory period: the dicrotic upstroke follows the systolic one by a
// third to a half of the interval.
constexpr double kRefractoryShare = 0.55;
constexpr double kMinRefractory = 0.25, kMaxRefractory = 1.2;  // s
constexpr double kMinBpm = 30, kMaxBpm = 240;
constexpr int kOwnIntervals = 7;
// Where the systolic peak is looked for, around the band-passed peak (the
// filters delay it by some tens of ms), and how long an upstroke may take.
constexpr double kPeakBefore = 0.15, kPeakAfter = 0.05, kRiseLimit = 0.35;  // s
// After missing or filled samples the filters ring for about this long.
constexpr double kSettleSeconds = 1.0;
constexpr double kResetGap = 0.5;  // s: a longer hole restarts the filters
// Beyond any optical count: such values are corrupt, and would overflow the
// filters' state.
constexpr float kMaxMagnitude = 1.0e9f;
constexpr int kRingLength = 2048;  // samples: > 0.5 s at the highest rate
static_assert((kRingLength & (kRingLength - 1)) == 0, "ring index by mask");

// Second-order Butterworth section by the bilinear transform (prewarped),
// direct form II transposed.
struct Biquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
  void design(double cutoff, double rate, bool highPass) {
    const double k = std::tan(kPi * cutoff / rate);
    const double norm = 1.0 / (1.0 + std::sqrt(2.0) * k + k * k);
    if (highPass) {
      b0 = norm;
      b1 = -2.0 * norm;
    } else {
      b0 = k * k * norm;
      b1 = 2.0 * b0;
    }
    b2 = b0;
    a1 = 2.0 * (k * k - 1.0) * norm;
    a2 = (1.0 - std::sqrt(2.0) * k + k * k) * norm;
  }
  double step(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
  void reset() { z1 = z2 = 0; }
};

enum class Phase { Learning, Searching, Rising, Locating };

}  // namespace

struct RobustBeatDetector {
  RobustIbiCallback intervalCallback;
  void *intervalUserData;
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
  int64_t count;

  bool onWrist;
  bool moving;
  bool movedSinceBeat;
  bool started;       // filters running since the last restart
  bool restartNext;   // restart them at the next measured sample
  double offset;      // first input after a restart, taken off before filtering
  double held;        // last measured input, stands in for missing ones
  bool haveHeld;
  double lastTime;
  bool inHole;             // the last sample was missing or filled
  bool relearnNext;        // learn the threshold afresh at the restart
  double holeStart;        // first missing sample of the current hole
  double settleUntil;      // intervals that open before this span a gap
  double filtered;         // previous band-passed value
  double slopeSum;

  Phase phase;
  double phaseStart;  // learning: start time; rising: crossing time
  double learnMax;
  bool armed;  // the slope sum fell below the threshold since the last pulse
  std::array<double, kPeakHistory> peaks;
  int peakNext;
  double threshold;
  double lastPulseTime;  // last threshold crossing that made a beat, or the last decay
  double candidateSlopeMax;
  double candidateFiltered;
  int64_t candidatePeak;  // sample of the band-passed peak
  int64_t locateAt;       // sample at which the raw peak is searched

  float expectedBpm;
  std::array<double, kOwnIntervals> own;
  int ownNext, ownCount;
  bool haveBeat;
  double lastBeat;       // s, sub-sample
  double lastCrossing;   // s, the crossing that made the last beat
};

namespace {

double median(std::array<double, kOwnIntervals> v, int n) {
  // Insertion sort: a handful of values.
  for (int i = 1; i < n; ++i) {
    for (int j = i; j > 0 && v[static_cast<size_t>(j - 1)] > v[static_cast<size_t>(j)]; --j)
      std::swap(v[static_cast<size_t>(j - 1)], v[static_cast<size_t>(j)]);
  }
  return n % 2 != 0 ? v[static_cast<size_t>(n / 2)] : 0.5 * (v[static_cast<size_t>(n / 2 - 1)] + v[static_cast<size_t>(n / 2)]);
}

double peakMedian(const RobustBeatDetector &d) {
  std::array<double, kPeakHistory> v = d.peaks;
  std::sort(v.begin(), v.end());
  return 0.5 * (v[kPeakHistory / 2 - 1] + v[kPeakHistory / 2]);
}

size_t slot(int64_t k) { return static_cast<size_t>(k & (kRingLength - 1)); }

double expectedInterval(const RobustBeatDetector &d) {
  if (std::isfinite(d.expectedBpm) && d.expectedBpm >= kMinBpm && d.expectedBpm <= kMaxBpm) return 60.0 / d.expectedBpm;
  if (d.ownCount >= 3) return median(d.own, d.ownCount);
  return NAN;
}

double refractory(const RobustBeatDetector &d) {
  const double ibi = expectedInterval(d);
  if (!std::isfinite(ibi)) return kMinRefractory;
  return std::clamp(kRefractoryShare * ibi, kMinRefractory, kMaxRefractory);
}

void restartLearning(RobustBeatDetector &d, double time) {
  d.phase = Phase::Learning;
  d.phaseStart = time;
  d.learnMax = 0;
  d.armed = false;
}

void restartFilters(RobustBeatDetector &d) {
  d.highPass.reset();
  d.lowPass.reset();
  d.started = false;
  d.filtered = 0;
  d.slopeSum = 0;
  for (double &s : d.slopes) s = 0;
}

// Sub-sample time of the systolic peak: the largest negated raw sample near
// the band-passed peak, refined by a parabola through it and its neighbours.
double locatePeak(const RobustBeatDetector &d) {
  const int64_t before = static_cast<int64_t>(std::ceil(kPeakBefore * d.rate));
  const int64_t after = static_cast<int64_t>(std::ceil(kPeakAfter * d.rate));
  const int64_t first = std::max<int64_t>(d.candidatePeak - before, d.count - kRingLength + 1);
  const int64_t last = std::min<int64_t>(d.candidatePeak + after, d.count - 2);
  int64_t best = first;
  for (int64_t k = first; k <= last; ++k) {
    if (d.raw[slot(k)] > d.raw[slot(best)]) best = k;
  }
  const double t = d.times[slot(best)];
  if (best == first || best == last) return t;  // at the edge: no peak to refine
  const double ym = d.raw[slot(best - 1)], y0 = d.raw[slot(best)], yp = d.raw[slot(best + 1)];
  const double curvature = ym - 2.0 * y0 + yp;
  if (!(curvature < 0)) return t;
  const double delta = std::clamp(0.5 * (ym - yp) / curvature, -0.5, 0.5);
  const double spacing = delta > 0 ? d.times[slot(best + 1)] - t : t - d.times[slot(best - 1)];
  return t + delta * spacing;
}

void acceptBeat(RobustBeatDetector &d, double beat, double crossing) {
  // The pulse's slope sum joins the threshold's history, clipped so that a
  // jolt does not lift the threshold over the next real pulses.
  const double med = peakMedian(d);
  d.peaks[static_cast<size_t>(d.peakNext)] = std::min(d.candidateSlopeMax, kPeakClip * med);
  d.peakNext = (d.peakNext + 1) % kPeakHistory;
  d.threshold = kThresholdShare * peakMedian(d);

  int flags = 0;
  if (!d.haveBeat || d.lastBeat < d.settleUntil) flags |= ROBUST_IBI_GAP;
  if (d.movedSinceBeat) flags |= ROBUST_IBI_MOTION;
  if (d.beatCallback != nullptr) d.beatCallback(d.beatUserData, beat, flags);
  if (d.haveBeat) {
    const double ibi = beat - d.lastBeat;
    if ((flags & ROBUST_IBI_GAP) == 0 && ibi > 0) {
      d.own[static_cast<size_t>(d.ownNext)] = ibi;
      d.ownNext = (d.ownNext + 1) % kOwnIntervals;
      d.ownCount = std::min(d.ownCount + 1, kOwnIntervals);
    }
    RobustIbiCorrector_addInterval(d.corrector, beat, static_cast<float>(ibi), flags);
  }
  d.haveBeat = true;
  d.lastBeat = beat;
  d.lastCrossing = crossing;
  d.movedSinceBeat = d.moving;
}

void detect(RobustBeatDetector &d, double time) {
  const double ssf = d.slopeSum;
  switch (d.phase) {
    case Phase::Learning:
      d.learnMax = std::max(d.learnMax, ssf);
      if (time - d.phaseStart >= kLearnSeconds && d.learnMax > 0) {
        for (double &p : d.peaks) p = d.learnMax;
        d.threshold = kThresholdShare * d.learnMax;
        d.lastPulseTime = time;
        d.phase = Phase::Searching;
      }
      return;
    case Phase::Searching: {
      if (ssf < d.threshold) d.armed = true;
      const bool clear = !d.haveBeat || time - d.lastCrossing >= refractory(d);
      if (d.armed && ssf > d.threshold && clear) {
        d.phase = Phase::Rising;
        d.phaseStart = time;
        d.candidateSlopeMax = ssf;
        d.candidateFiltered = d.filtered;
        d.armed = false;
        return;
      }
      const double ibi = expectedInterval(d);
      const double lost = std::isfinite(ibi) ? std::max(kLostSeconds, 2.0 * ibi) : kLostSeconds;
      if (time - d.lastPulseTime > lost) {
        for (double &p : d.peaks) p *= kLostDecay;
        d.threshold = kThresholdShare * peakMedian(d);
        d.lastPulseTime = time;
      }
      return;
    }
    case Phase::Rising:
      d.candidateSlopeMax = std::max(d.candidateSlopeMax, ssf);
      if (d.filtered < d.candidateFiltered) {
        // The band-passed pulse turned: its peak was the previous sample.
        d.candidatePeak = d.count - 2;
        d.locateAt = d.candidatePeak + static_cast<int64_t>(std::ceil(kPeakAfter * d.rate)) + 2;
        d.phase = Phase::Locating;
      } else if (time - d.phaseStart > kRiseLimit) {
        d.phase = Phase::Searching;  // a drift, not a pulse
      } else {
        d.candidateFiltered = d.filtered;
      }
      return;
    case Phase::Locating:
      if (d.count - 1 >= d.locateAt) {
        acceptBeat(d, locatePeak(d), d.phaseStart);
        d.lastPulseTime = time;
        d.phase = Phase::Searching;
      }
      return;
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
  d->rate = ppgRate;
  d->slopeLength = std::max(2, static_cast<int>(std::lround(kSlopeWindow * ppgRate)));
  d->highPass.design(kHighPass, ppgRate, true);
  d->lowPass.design(kLowPass, ppgRate, false);
  d->onWrist = true;
  d->expectedBpm = NAN;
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
  RobustIbiCorrector_setCallback(p->corrector, cb, userData);
}

void RobustBeatDetector_setBeatCallback(RobustBeatDetector *p, RobustBeatCallback cb, void *userData) {
  if (p == nullptr) return;
  p->beatCallback = cb;
  p->beatUserData = userData;
}

void RobustBeatDetector_addPpg(RobustBeatDetector *p, float value, double time, int filled) {
  if (p == nullptr || !p->onWrist || !std::isfinite(time) || time <= p->lastTime) return;
  RobustBeatDetector &d = *p;
  d.lastTime = time;
  const bool measured = std::isfinite(value) && std::fabs(value) <= kMaxMagnitude && filled == 0;
  double input = 0;
  if (!measured) {
    if (!d.inHole) {
      d.inHole = true;
      d.holeStart = time;
    }
    d.settleUntil = time + kSettleSeconds;
    if (!d.haveHeld) return;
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
  d.slopes[slot(k)] = d.started ? std::max(0.0, y - d.filtered) : 0.0;
  d.started = true;
  d.filtered = y;
  double sum = 0;
  for (int j = 0; j < d.slopeLength; ++j) sum += d.slopes[slot(k - j)];
  d.slopeSum = sum;
  detect(d, time);
}

void RobustBeatDetector_setExpectedRate(RobustBeatDetector *p, float hrBpm) {
  if (p == nullptr) return;
  p->expectedBpm = hrBpm;
}

void RobustBeatDetector_setMotion(RobustBeatDetector *p, int moving) {
  if (p == nullptr) return;
  p->moving = moving != 0;
  if (p->moving) p->movedSinceBeat = true;
}

void RobustBeatDetector_setOnWrist(RobustBeatDetector *p, int onWrist) {
  if (p == nullptr) return;
  const bool on = onWrist != 0;
  if (on == p->onWrist) return;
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
  RobustIbiCorrector_finish(p->corrector);
}

}  // extern "C"
