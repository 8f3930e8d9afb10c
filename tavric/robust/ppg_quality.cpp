#include "tavric/robust/ppg_quality.h"
#include "tavric/robust/ppg_quality_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tavric/robust/biquad_internal.h"
#include "tavric/robust/time_internal.h"
#include "tavric/robust/timed_ring_internal.h"
#include "tavric/robust/window_grid_internal.h"

using tavric::robust::Biquad;

namespace {

constexpr double kWindow = TAVRIC_PPG_QUALITY_WINDOW_SECONDS;
constexpr double kStep = TAVRIC_PPG_QUALITY_STEP_SECONDS;
constexpr double kReportDelay = 1.0;               // s after a window's end, for its last beats
constexpr double kHighPass = 0.5, kLowPass = 8.0;  // Hz
constexpr double kSettleSeconds = 1.0;
constexpr int kBeatCapacity = 64;  // 8 s at 240 bpm twice over
constexpr int kMaxSkippedWindows = 1000;
// Orphanidou et al.'s feasibility rules and template threshold.
constexpr double kMinBpm = 40.0, kMaxBpm = 180.0, kMaxInterval = 3.0, kMaxIntervalRatio = 2.2;
constexpr double kGoodCorrelation = 0.86, kFairCorrelation = 0.5;
// Beats taken from the pulse are its highest points, so the segments of
// pure noise centred on them share a peak and correlate with their mean
// too: band-passed noise at 60-180 bpm gave a median of 0.53, a 99th
// percentile of 0.64 and at most 0.67 over 2400 windows. Such a window is
// fair only above what noise reaches.
constexpr double kPulseBeatsFairCorrelation = 0.7;
constexpr double kMaxMissingShare = 0.2;
constexpr int kMinBeats = 3;
// A beat segment narrower than this (samples) has too few points for its
// correlation with the template to mean anything.
constexpr int kMinTemplateWidth = 5;
// An infeasible rhythm, or beats from the pulse no better than noise, keeps
// its index below the fair class's threshold by this much, so that no
// reader of the index alone takes it for fair.
constexpr float kInfeasibleMargin = 0.01f;
// Fewer of the detector's beats than this share of the tracked rate's: held back.
constexpr double kHeldBack = 0.75;
// How near a whole number of median intervals a long one is for a missed
// beat, and two short ones together for an extra one (share of the median).
constexpr double kMendTolerance = 0.2;
constexpr int kMaxMissedInRow = 2;  // beats; a longer stretch is a dropout, not a slip

}  // namespace

struct Sums {
  double n, s1, s2, s3;
};

struct RobustPpgQuality {
  double rate;
  RobustPpgQualityCallback callback;
  void *userData;
  tavric::robust::TimedRing ring;
  float *pulse;  // band-passed, systole up
  // Running sums up to and including each sample (present samples only):
  // count, pulse, its square and cube, so a window's moments are two reads.
  Sums *sums;
  Sums total;
  double *templ;  // the window's mean beat
  int templCapacity;
  double beats[kBeatCapacity];
  int64_t beatCount;
  Biquad highPass, lowPass;
  double level;  // the raw level the filters started from
  bool filterLive;
  int settle;  // samples still to mark missing while the filters settle
  tavric::robust::OpticalInput input;
  int onWrist;
  double expectedBpm;  // NaN: none
};

namespace {

struct Window {
  int64_t first, last;  // sample numbers, inclusive; first > last when empty
};

int slot(const RobustPpgQuality &q, int64_t n) { return q.ring.slot(n); }

// Samples with times in (end - kWindow, end] still in the ring: back from
// the newest to the window's end, then a window's worth of samples by the
// rate at once, corrected by their times (gaps make it fewer).
Window samplesOf(const RobustPpgQuality &q, double end) {
  const int64_t oldest = q.ring.oldest();
  int64_t last = q.ring.written - 1;
  while (last >= oldest && q.ring.time(last) > end) --last;
  if (last < oldest) return Window{q.ring.written, q.ring.written - 1};
  int64_t first = std::max<int64_t>(oldest, last - static_cast<int64_t>(std::ceil(kWindow * q.rate)) - 1);
  while (first <= last && q.ring.time(first) <= end - kWindow) ++first;
  while (first > oldest && q.ring.time(first - 1) > end - kWindow) --first;
  return Window{first, last};
}

// Two doubles side by side (GCC and Clang vector extensions; SSE2 on x86-64,
// NEON on ARM64, plain pairs elsewhere): two beats' correlations at once.
// Each lane does the IEEE operations of the scalar path in the same order,
// so the results match it.
using Pair = double __attribute__((vector_size(16)));

// Pearson correlation from raw sums over n samples; NaN when one side is
// flat. One pass over raw sums: both are a few dozen samples of a signal
// without a DC level.
double pearson(double sa, double sb, double sab, double saa, double sbb, int n) {
  const double cab = sab - sa * sb / n, caa = saa - sa * sa / n, cbb = sbb - sb * sb / n;
  if (caa <= 0 || cbb <= 0) return NAN;
  return cab / std::sqrt(caa * cbb);
}

// Correlation of a with the pulse from sample start on.
double correlation(const double *a, int n, const RobustPpgQuality &q, int64_t start) {
  double sa = 0, sb = 0, sab = 0, saa = 0, sbb = 0;
  for (int i = 0; i < n; ++i) {
    const double x = a[i], y = q.pulse[slot(q, start + i)];
    sa += x;
    sb += y;
    sab += x * y;
    saa += x * x;
    sbb += y * y;
  }
  return pearson(sa, sb, sab, saa, sbb, n);
}

// The same for the pulse from kLanes starts at once, two in each Pair: the
// sums are chains of additions, and chains side by side take the time of
// one.
constexpr int kLanes = 4;
void correlations(const double *a, int n, const RobustPpgQuality &q, const int64_t *starts, double *out) {
  Pair sa[kLanes / 2]{}, sb[kLanes / 2]{}, sab[kLanes / 2]{}, saa[kLanes / 2]{}, sbb[kLanes / 2]{};
  for (int i = 0; i < n; ++i) {
    const Pair x = Pair{a[i], a[i]};
    for (int p = 0; p < kLanes / 2; ++p) {
      const Pair y = Pair{q.pulse[slot(q, starts[2 * p] + i)], q.pulse[slot(q, starts[2 * p + 1] + i)]};
      sa[p] += x;
      sb[p] += y;
      sab[p] += x * y;
      saa[p] += x * x;
      sbb[p] += y * y;
    }
  }
  for (int lane = 0; lane < kLanes; ++lane) {
    const int p = lane / 2, l = lane % 2;
    out[lane] = pearson(sa[p][l], sb[p][l], sab[p][l], saa[p][l], sbb[p][l], n);
  }
}

// Every sample of [from, from + n) present, from the running count.
bool segmentPresent(const RobustPpgQuality &q, int64_t from, int n) {
  if (from > 0 && from - 1 < q.ring.oldest()) return false;  // the count before it is gone
  const double before = from > 0 ? q.sums[slot(q, from - 1)].n : 0.0;
  return q.sums[slot(q, from + n - 1)].n - before == n;
}

// The window's share of missing samples and the skewness of its pulse.
void shapeOf(const RobustPpgQuality &q, const Window &w, RobustPpgQualityResult &r) {
  const int64_t expected = std::max<int64_t>(1, std::llround(kWindow * q.rate));
  // Raw moments from the running sums: the band-passed pulse has no DC
  // level to cancel, so double precision keeps them exact enough.
  Sums sum{};
  if (w.first <= w.last) {
    const Sums &hi = q.sums[slot(q, w.last)];
    const Sums lo = w.first > 0 ? q.sums[slot(q, w.first - 1)] : Sums{};
    sum = Sums{hi.n - lo.n, hi.s1 - lo.s1, hi.s2 - lo.s2, hi.s3 - lo.s3};
  }
  const auto present = static_cast<int64_t>(std::llround(sum.n));
  const double s1 = sum.s1, s2 = sum.s2, s3 = sum.s3;
  r.missingShare = static_cast<float>(1.0 - std::min<double>(1.0, static_cast<double>(present) / expected));
  if (present > 2) {
    const double mean = s1 / present;
    const double m2 = s2 / present - mean * mean;
    const double m3 = s3 / present - 3.0 * mean * s2 / present + 2.0 * mean * mean * mean;
    if (m2 > 0) r.skewness = static_cast<float>(m3 / std::pow(m2, 1.5));
  }
}

// The beats in (end - kWindow, end] into inWindow; returns their count.
int beatsOf(const RobustPpgQuality &q, double end, double (&inWindow)[kBeatCapacity]) {
  int nb = 0;
  for (int64_t b = std::max<int64_t>(0, q.beatCount - kBeatCapacity); b < q.beatCount; ++b) {
    const double t = q.beats[b % kBeatCapacity];
    if (t > end - kWindow && t <= end) inWindow[nb++] = t;
  }
  return nb;
}

// Orphanidou et al.'s feasibility of the beats' rhythm; *median receives
// the median interval (0 when too few beats).
bool feasibleRhythm(const double *inWindow, int nb, double *median) {
  *median = 0;
  if (nb < kMinBeats) return false;
  double intervals[kBeatCapacity];
  for (int i = 1; i < nb; ++i) intervals[i - 1] = inWindow[i] - inWindow[i - 1];
  std::sort(intervals, intervals + nb - 1);
  const double shortest = intervals[0], longest = intervals[nb - 2];
  *median = intervals[(nb - 1) / 2];
  const double bpm = 60.0 * (nb - 1) / (inWindow[nb - 1] - inWindow[0]);
  return bpm >= kMinBpm && bpm <= kMaxBpm && longest <= kMaxInterval && shortest > 0 &&
         longest / shortest < kMaxIntervalRatio;
}

// The detector's beats mended as its corrector would mend their intervals:
// a beat between two intervals that together make about one median
// interval dropped (a diastolic wave taken for a beat), and an interval
// about two or three medians long split evenly (beats missed). Returns the
// count stored in out (*changed: the beats added and left out), 0 when more
// than a third of the intervals would change: such a rhythm is the heart's
// (bigeminy), not the detector's slip.
int mendedBeats(const double *inWindow, int nb, double (&out)[kBeatCapacity], int *changed) {
  *changed = 0;
  if (nb < kMinBeats) return 0;
  double intervals[kBeatCapacity];
  for (int i = 1; i < nb; ++i) intervals[i - 1] = inWindow[i] - inWindow[i - 1];
  std::nth_element(intervals, intervals + (nb - 1) / 2, intervals + nb - 1);
  const double median = intervals[(nb - 1) / 2];
  double kept[kBeatCapacity];
  int nk = 0;
  for (int i = 0; i < nb; ++i) {
    if (nk > 0 && i + 1 < nb) {
      const double before = inWindow[i] - kept[nk - 1], after = inWindow[i + 1] - inWindow[i];
      const bool extra = before < (1.0 - kMendTolerance) * median && after < (1.0 - kMendTolerance) * median &&
                         std::fabs(before + after - median) <= kMendTolerance * median;
      if (extra) continue;
    }
    kept[nk++] = inWindow[i];
  }
  int n = 0;
  for (int i = 0; i < nk && n < kBeatCapacity; ++i) {
    if (i > 0) {
      const double gap = kept[i] - kept[i - 1];
      const auto parts = static_cast<int>(std::lround(gap / median));
      if (parts >= 2 && parts <= kMaxMissedInRow + 1 && std::fabs(gap / parts - median) <= kMendTolerance * median) {
        for (int k = 1; k < parts && n < kBeatCapacity; ++k) out[n++] = kept[i - 1] + k * gap / parts;
      }
    }
    if (n < kBeatCapacity) out[n++] = kept[i];
  }
  *changed = (nb - nk) + (n - nk);
  return 3 * *changed <= nb - 1 ? n : 0;
}

// Mean correlation of each whole beat segment (width samples centred on a
// beat) with the window's mean beat; NaN when fewer than kMinBeats count.
float templateCorrelation(RobustPpgQuality &q, const Window &w, const double *inWindow, int nb, int half) {
  const int width = 2 * half + 1;
  // Segment starts (sample numbers) of the beats whose whole segment is present.
  int64_t starts[kBeatCapacity];
  int ns = 0;
  int64_t n = w.first;
  for (int i = 0; i < nb; ++i) {
    // Where the rate puts the beat, then a step or two to the first sample not before it.
    n = std::clamp(w.first + static_cast<int64_t>((inWindow[i] - q.ring.time(w.first)) * q.rate), n, w.last + 1);
    while (n > w.first && q.ring.time(n - 1) >= inWindow[i]) --n;
    while (n <= w.last && q.ring.time(n) < inWindow[i]) ++n;
    int64_t centre = n;
    if (n > w.first && (n > w.last || inWindow[i] - q.ring.time(n - 1) < q.ring.time(n) - inWindow[i])) {
      centre = n - 1;
    }
    const int64_t from = centre - half;
    if (from >= w.first && from + width - 1 <= w.last && segmentPresent(q, from, width)) starts[ns++] = from;
  }
  if (ns < kMinBeats) return NAN;
  // Each point of the mean summed over the beats in their order, in a
  // register rather than through memory.
  for (int k = 0; k < width; ++k) {
    double sum = 0.0;
    for (int i = 0; i < ns; ++i) sum += q.pulse[slot(q, starts[i] + k)];
    q.templ[k] = sum / ns;
  }
  double sum = 0;
  int counted = 0;
  double c[kBeatCapacity];
  int i = 0;
  for (; i + kLanes <= ns; i += kLanes) correlations(q.templ, width, q, starts + i, c + i);
  for (; i < ns; ++i) c[i] = correlation(q.templ, width, q, starts[i]);
  for (i = 0; i < ns; ++i) {
    if (std::isfinite(c[i])) {
      sum += c[i];
      ++counted;
    }
  }
  return counted >= kMinBeats ? static_cast<float>(sum / counted) : NAN;
}

// The index and class from the correlation, the rhythm and the share
// present; fair from fairCorrelation on.
void classify(RobustPpgQualityResult &r, bool feasible, double fairCorrelation) {
  const bool present80 = r.missingShare <= kMaxMissingShare;
  const double c = r.correlation;
  r.sqi = std::isfinite(c) ? static_cast<float>(std::max(0.0, c) * (1.0 - r.missingShare)) : 0.0f;
  if (!present80 || !feasible || !std::isfinite(c) || c < fairCorrelation) {
    r.qualityClass = ROBUST_PPG_UNUSABLE;
    if (!feasible || c < fairCorrelation)
      r.sqi = std::min(r.sqi, static_cast<float>(kFairCorrelation) - kInfeasibleMargin);
  } else if (c >= kGoodCorrelation && r.skewness > 0) {
    r.qualityClass = ROBUST_PPG_GOOD;
  } else {
    r.qualityClass = ROBUST_PPG_FAIR;
  }
}

// The window's beats from the pulse and an expected rate: the highest
// present sample in the first interval, then in each stretch of 0.7..1.3
// intervals after the last one found (one interval on when a stretch has no
// present sample). Returns how many were stored in out.
int pulseBeats(const RobustPpgQuality &q, const Window &w, double (&out)[kBeatCapacity]) {
  const double perBeat = 60.0 / q.expectedBpm * q.rate;  // samples
  const auto lo = static_cast<int64_t>(std::floor(0.7 * perBeat)), hi = static_cast<int64_t>(std::ceil(1.3 * perBeat));
  int n = 0;
  int64_t from = w.first, to = w.first + static_cast<int64_t>(std::ceil(perBeat)) - 1;
  while (from <= w.last && n < kBeatCapacity) {
    int64_t best = -1;
    for (int64_t k = from; k <= std::min(to, w.last); ++k) {
      if (q.ring.missing[slot(q, k)] == 0 && (best < 0 || q.pulse[slot(q, k)] > q.pulse[slot(q, best)])) best = k;
    }
    const int64_t anchor = best >= 0 ? best : from + static_cast<int64_t>(std::llround(perBeat)) - lo;
    if (best >= 0) out[n++] = q.ring.time(best);
    from = anchor + lo;
    to = anchor + hi;
  }
  return n;
}

void assess(RobustPpgQuality &q, double end) {
  RobustPpgQualityResult r{};
  r.time = end;
  r.correlation = NAN;
  r.skewness = NAN;
  const Window w = samplesOf(q, end);
  shapeOf(q, w, r);
  double inWindow[kBeatCapacity] = {};
  int nb = beatsOf(q, end, inWindow);
  double median = 0;
  bool feasible = feasibleRhythm(inWindow, nb, &median);
  // At rest a beat missed or one too many breaks the rules though the
  // optics hold a pulse on every beat (BIDMC: of the windows the detector's
  // beats made unusable, two thirds had a regular ECG, and over half of
  // them pulses that correlate 0.86 or more at the ECG's beats); the
  // corrector flags those intervals, the optics are judged at the mended
  // beats. While moving the tracked rate judges them instead (below).
  if (!feasible && !std::isfinite(q.expectedBpm)) {
    double mended[kBeatCapacity] = {};
    int changed = 0;
    const int nm = mendedBeats(inWindow, nb, mended, &changed);
    if (feasibleRhythm(mended, nm, &median)) {
      std::copy(mended, mended + nm, inWindow);
      nb = nm;
      feasible = true;
      r.mendedBeats = changed;
    }
  }
  // A detector's beats while moving are few (held back) or irregular
  // (artefacts taken for beats); with a tracked rate the window is then
  // judged by whether the optics hold a pulse at that rate.
  double fairCorrelation = kFairCorrelation;
  if (std::isfinite(q.expectedBpm) && w.first <= w.last &&
      (!feasible || nb < kHeldBack * kWindow * q.expectedBpm / 60.0)) {
    nb = pulseBeats(q, w, inWindow);
    feasible = feasibleRhythm(inWindow, nb, &median);
    fairCorrelation = kPulseBeatsFairCorrelation;
  }
  r.beats = nb;
  const int half = static_cast<int>(std::lround(0.5 * median * q.rate));
  const int width = 2 * half + 1;
  if (feasible && width >= kMinTemplateWidth && width <= q.templCapacity)
    r.correlation = templateCorrelation(q, w, inWindow, nb, half);
  classify(r, feasible, fairCorrelation);
  if (q.callback != nullptr) q.callback(q.userData, &r);
}

void reportUpTo(RobustPpgQuality &q, double upTo) {
  q.input.grid.reportUpTo(upTo, kStep, kMaxSkippedWindows, [&q](double end) { assess(q, end); });
}

void startFilters(RobustPpgQuality &q, float value) {
  q.highPass.reset();
  q.lowPass.reset();
  q.level = value;
  q.filterLive = true;
  q.settle = static_cast<int>(std::lround(kSettleSeconds * q.rate));
}

void store(RobustPpgQuality &q, float pulse, bool missing, double time) {
  const int s = q.ring.push(time, missing);
  q.pulse[s] = pulse;
  // Summed in registers and stored whole: reading back the record's sums
  // just written one by one stalls the store buffer on every sample.
  Sums t = q.total;
  if (!missing) {
    const double x = pulse;
    t.n += 1;
    t.s1 += x;
    t.s2 += x * x;
    t.s3 += x * x * x;
  }
  q.total = t;
  q.sums[s] = t;
}

// One sample: its pulse is the band-pass of value, or the one given.
void addSample(RobustPpgQuality *p, float value, const float *given, double time, int filled) {
  if (p == nullptr || !p->input.accept(time, kWindow)) return;
  RobustPpgQuality &q = *p;
  bool missing = q.input.missing(value, filled, q.onWrist != 0, q.rate);
  float pulse = 0.0f;
  if (missing) {
    q.filterLive = false;
  } else {
    if (!q.filterLive) startFilters(q, value);
    pulse = given != nullptr ? *given : static_cast<float>(q.lowPass.step(q.highPass.step(q.level - value)));
    if (q.settle > 0) {
      --q.settle;
      missing = true;
    }
  }
  store(q, pulse, missing, time);
  if (q.input.grid.due(time - kReportDelay)) reportUpTo(q, time - kReportDelay);
}

}  // namespace

void RobustPpgQuality_init(RobustPpgQuality **p, double ppgRate) {
  if (p == nullptr) return;
  RobustPpgQuality_dealloc(*p);
  *p = nullptr;
  if (!(ppgRate >= 16.0 && ppgRate <= 1024.0)) return;
  auto *q = static_cast<RobustPpgQuality *>(std::calloc(1, sizeof(RobustPpgQuality)));
  if (q == nullptr) return;
  q->rate = ppgRate;
  const bool ring = q->ring.allocate((kWindow + kReportDelay + kStep + 1.0) * ppgRate);
  const int capacity = q->ring.capacity;
  q->templCapacity = 2 * static_cast<int>(std::ceil(0.5 * kMaxInterval * ppgRate)) + 1;
  q->pulse = static_cast<float *>(std::calloc(capacity, sizeof(float)));
  q->sums = static_cast<Sums *>(std::calloc(capacity, sizeof(Sums)));
  q->templ = static_cast<double *>(std::calloc(q->templCapacity, sizeof(double)));
  if (!ring || q->pulse == nullptr || q->sums == nullptr || q->templ == nullptr) {
    RobustPpgQuality_dealloc(q);
    return;
  }
  q->highPass = Biquad::butterworth(true, kHighPass, ppgRate);
  q->lowPass = Biquad::butterworth(false, std::min(kLowPass, 0.45 * ppgRate), ppgRate);
  q->onWrist = 1;
  q->expectedBpm = NAN;
  *p = q;
}

void RobustPpgQuality_dealloc(RobustPpgQuality *p) {
  if (p == nullptr) return;
  std::free(p->pulse);
  std::free(p->sums);
  p->ring.release();
  std::free(p->templ);
  std::free(p);
}

void RobustPpgQuality_setCallback(RobustPpgQuality *p, RobustPpgQualityCallback cb, void *userData) {
  if (p == nullptr) return;
  p->callback = cb;
  p->userData = userData;
}

void RobustPpgQuality_addPpg(RobustPpgQuality *p, float value, double time, int filled) {
  addSample(p, value, nullptr, time, filled);
}

namespace tavric::robust {

void addReadPulse(RobustPpgQuality *p, float value, float pulse, double time, int filled) {
  addSample(p, value, &pulse, time, filled);
}

}  // namespace tavric::robust

void RobustPpgQuality_addBeat(RobustPpgQuality *p, double time) {
  if (p == nullptr || !tavric::robust::usableTime(time)) return;
  if (p->beatCount > 0 && time <= p->beats[(p->beatCount - 1) % kBeatCapacity]) return;
  p->beats[p->beatCount % kBeatCapacity] = time;
  ++p->beatCount;
}

void RobustPpgQuality_setExpectedRate(RobustPpgQuality *p, float hrBpm) {
  if (p == nullptr) return;
  p->expectedBpm = hrBpm >= 30.0f && hrBpm <= 240.0f ? hrBpm : NAN;
}

void RobustPpgQuality_setOnWrist(RobustPpgQuality *p, int onWrist) {
  if (p == nullptr) return;
  p->onWrist = onWrist != 0 ? 1 : 0;
}

void RobustPpgQuality_finish(RobustPpgQuality *p) {
  if (p == nullptr) return;
  reportUpTo(*p, p->input.lastTime);
}

const char *RobustPpgQuality_className(int qualityClass) {
  switch (qualityClass) {
    case ROBUST_PPG_GOOD: return "good";
    case ROBUST_PPG_FAIR: return "fair";
    case ROBUST_PPG_UNUSABLE: return "unusable";
    default: return "unknown";
  }
}
