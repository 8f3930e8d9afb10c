/*
 * Turns beat-to-beat intervals into variability figures: time-domain statistics, Poincare spreads
 * and spectral band powers. One routine does the arithmetic for two entry points: a one-shot call
 * that sizes its scratch storage for the series it gets, and a windowed stream that allocates once
 * at init and reuses that storage for each report. The stream collects intervals in consecutive
 * half-open windows, and the interval that passes a window's end triggers its report before being
 * stored in a later one. A final finish call reports the window still open. Intervals are in
 * seconds throughout and become ms or ms^2 only in the result.
 */
#include "tavric/robust/hrv.h"
#include "tavric/robust/time_internal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "tavric/numerics/emx_array.h"
#include "tavric/numerics/lomb_scargle.h"

namespace {

constexpr int kCorrectionFlags = ROBUST_IBI_MISSED | ROBUST_IBI_EXTRA | ROBUST_IBI_ECTOPIC;
constexpr double kLfLow = 0.04, kLfHigh = 0.15, kHfHigh = 0.4;  // Hz
constexpr double kMinWindow = 30, kMaxWindow = 3600;            // s
constexpr double kSlotsPerSecond = 4;
constexpr double kMaxEmptyReports = 1000;  // window capacity: one interval per 0.25 s (240 per minute)

// What RobustHrv_compute writes: the record as it was before windowSeconds
// was appended, so that a caller's older, smaller record is not overrun.
constexpr size_t kComputedBytes = offsetof(RobustHrvResult, windowSeconds);
static_assert(kComputedBytes == 64 && sizeof(RobustHrvResult) == 72, "the record's fields keep their places");
static_assert(std::is_standard_layout_v<RobustHrvResult>);

// Correction bits alone do not disqualify an interval; any other bit does.
bool usable(int flags) { return (flags & ~kCorrectionFlags) == 0; }
bool usableInterval(double time, float ibi, int flags) {
  return usable(flags) && std::isfinite(time) && std::isfinite(ibi) && ibi > 0;
}

void setNan(RobustHrvResult &r) {
  r.correctedShare = r.meanNnMs = r.sdnnMs = r.rmssdMs = r.pnn50 = NAN;
  r.lfMs2 = r.hfMs2 = r.lfHf = r.sd1Ms = r.sd2Ms = NAN;
}

// Storage for one computation: the usable intervals (times relative to the
// first, values in s) and the periodogram's outputs, sized once.
struct Workspace {
  double *times = nullptr;
  double *values = nullptr;
  int32_t capacity = 0;
  emxArray_real_T *power = nullptr;
  emxArray_real_T *freq = nullptr;
  emxArray_real_T *x = nullptr;  // views of values and times for lombC
  emxArray_real_T *t = nullptr;

  // Sizes everything for n intervals; at least one slot is kept so that n = 0 still gets valid
  // storage. A span of 300 s gives 496 bins. On false some members may already be allocated, so
  // the caller must still call release.
  bool allocate(int32_t n, double maxSpan) {
    capacity = std::max<int32_t>(n, 1);
    times = static_cast<double *>(std::calloc(static_cast<size_t>(capacity), sizeof(double)));
    values = static_cast<double *>(std::calloc(static_cast<size_t>(capacity), sizeof(double)));
    // lombC's grid has round(1.6 span) points; a longer series grows them.
    const int bins = static_cast<int>(std::min(1.6 * maxSpan + 16.0, 65536.0));
    power = emxCreate_real_T(bins, 1);
    freq = emxCreate_real_T(bins, 1);
    if (times == nullptr || values == nullptr) return false;
    x = emxCreateWrapper_real_T(values, capacity, 1);
    t = emxCreateWrapper_real_T(times, capacity, 1);
    return power != nullptr && freq != nullptr && x != nullptr && t != nullptr && x->shape != nullptr &&
           t->shape != nullptr;
  }
  // The views go before the arrays they point into, which are freed here separately. The reset to
  // null pointers keeps a released workspace from holding stale addresses.
  void release() {
    emxDestroyArray_real_T(x);
    emxDestroyArray_real_T(t);
    std::free(times);
    std::free(values);
    emxDestroyArray_real_T(power);
    emxDestroyArray_real_T(freq);
    *this = Workspace{};
  }
};

// Band powers in s^2. lombC normalises by twice the variance; undone, the
// periodogram of N samples over a span T integrates to the variance when
// scaled by T / N (one-sided), and the grid spacing is 1 / (4 T), so each
// bin carries P * 2 var / (4 N).
void bandPowers(Workspace &w, int32_t n, double *lf, double *hf) {
  *lf = *hf = NAN;
  double sum = 0;
  for (int32_t k = 0; k < n; ++k) sum += w.values[k];
  const double mean = sum / n;
  double squares = 0;
  for (int32_t k = 0; k < n; ++k) squares += (w.values[k] - mean) * (w.values[k] - mean);
  const double variance = squares / (n - 1);
  // Written as a negation so that a NaN variance lands here too. A constant series has zero power
  // in both bands, which later leaves lfHf NaN.
  if (!(variance > 0)) {
    *lf = *hf = 0;
    return;
  }
  // The views were created at full capacity; lombC must see only the n entries filled this time,
  // not leftovers of an earlier, longer window.
  w.x->shape[0] = n;
  w.t->shape[0] = n;
  lombC(w.x, w.t, w.power, w.freq);
  const int32_t m = w.power->dimCount >= 1 && w.power->shape != nullptr ? w.power->shape[0] : 0;
  if (m == 0) return;
  // For example, 300 intervals with a variance of 0.0025 s^2 give 0.005 / 1200, about 4.2e-6 s^2
  // per unit of P.
  const double scale = 2.0 * variance / (4.0 * n);
  double lfSum = 0, hfSum = 0;
  for (int32_t k = 0; k < m; ++k) {
    const double f = w.freq->values[k];
    const double p = w.power->values[k];
    if (!std::isfinite(p)) continue;
    // A bin at exactly 0.15 Hz counts as high frequency, so none is counted twice; bins below 0.04
    // Hz go to neither band.
    if (f >= kLfLow && f < kLfHigh)
      lfSum += p;
    else if (f >= kLfHigh && f <= kHfHigh)
      hfSum += p;
  }
  *lf = lfSum * scale;
  *hf = hfSum * scale;
}

// Returns 1 when too few intervals are usable: their count is then set while the statistics stay
// NaN. A return of 0 does not promise band powers, which also need a long enough span.
int compute(Workspace &w, const double *times, const float *ibi, const int *flags, int32_t n, RobustHrvResult *out) {
  RobustHrvResult &r = *out;
  r = RobustHrvResult{};
  setNan(r);
  r.windowStart = n > 0 ? times[0] : NAN;
  r.windowEnd = n > 0 ? times[n - 1] : NAN;

  // Time domain and Poincare plot in one pass; successive differences only
  // between neighbours that are both usable.
  int32_t count = 0, corrected = 0, pairs = 0, over50 = 0;
  double sum = 0;
  double diffSum = 0, diffSquares = 0, sumPairSum = 0, sumPairSquares = 0;
  double origin = NAN;
  for (int32_t k = 0; k < n; ++k) {
    if (!usableInterval(times[k], ibi[k], flags[k])) continue;
    const double v = ibi[k];
    if (count == 0) origin = times[k];
    // Both callers size the workspace for at least n intervals, so all usable ones fit; the loops
    // over count entries further down rely on that.
    if (count < w.capacity) {
      w.times[count] = times[k] - origin;
      w.values[count] = v;
    }
    ++count;
    if ((flags[k] & kCorrectionFlags) != 0) ++corrected;
    sum += v;
    // Looks at the neighbour in the input, not at the last usable interval: usable, unusable,
    // usable gives a count of 2 but no pair, so no difference bridges a gap.
    if (k > 0 && usableInterval(times[k - 1], ibi[k - 1], flags[k - 1])) {
      const double prev = ibi[k - 1];
      const double d = v - prev;
      const double s = v + prev;
      ++pairs;
      if (std::fabs(d) > 0.05) ++over50;
      diffSum += d;
      diffSquares += d * d;
      sumPairSum += s;
      sumPairSquares += s * s;
    }
  }
  r.intervals = count;
  if (count < ROBUST_HRV_MIN_INTERVALS) return 1;

  const double mean = sum / count;
  // Two-pass variance: the one-pass sums lose digits on intervals near 1 s.
  double centred = 0;
  for (int32_t k = 0; k < count; ++k) centred += (w.values[k] - mean) * (w.values[k] - mean);
  const double sdnn = std::sqrt(centred / (count - 1));
  r.correctedShare = static_cast<float>(static_cast<double>(corrected) / count);
  r.meanNnMs = static_cast<float>(1000.0 * mean);
  r.sdnnMs = static_cast<float>(1000.0 * sdnn);
  // The variances below divide by pairs - 1, hence at least two. RMSSD keeps the mean difference
  // while SD1 removes it: intervals of 0.80, 0.81 and 0.82 s give an RMSSD of 10 ms and an SD1 of
  // 0.
  if (pairs >= 2) {
    r.rmssdMs = static_cast<float>(1000.0 * std::sqrt(diffSquares / pairs));
    r.pnn50 = static_cast<float>(100.0 * over50 / pairs);
    // SD1 and SD2: spread across and along the identity line of the
    // Poincare plot, (RR[n+1] -+ RR[n]) / sqrt 2.
    const double varDiff = std::max(0.0, (diffSquares - diffSum * diffSum / pairs) / (pairs - 1));
    // Clamped because rounding can push the difference of two nearly equal sums below zero, and
    // the square root would then be NaN.
    const double varSum = std::max(0.0, (sumPairSquares - sumPairSum * sumPairSum / pairs) / (pairs - 1));
    r.sd1Ms = static_cast<float>(1000.0 * std::sqrt(0.5 * varDiff));
    r.sd2Ms = static_cast<float>(1000.0 * std::sqrt(0.5 * varSum));
  }

  // The span runs from the first to the last usable interval, so unusable ones at the ends do not
  // lengthen it.
  if (w.times[count - 1] - w.times[0] >= static_cast<double>(ROBUST_HRV_MIN_SPECTRUM_SECONDS)) {
    double lf = NAN, hf = NAN;
    bandPowers(w, count, &lf, &hf);
    r.lfMs2 = static_cast<float>(1e6 * lf);
    r.hfMs2 = static_cast<float>(1e6 * hf);
    r.lfHf = hf > 0 ? static_cast<float>(lf / hf) : NAN;
  }
  return 0;
}

}  // namespace

struct RobustHrvWindow {
  RobustHrvCallback callback;
  void *userData;
  double windowSeconds;
  int32_t capacity;
  double *times;
  float *ibi;
  int *flags;
  int32_t count;
  bool started;
  double windowStart;
  Workspace work;
};

namespace {

// Replaces the first and last interval times that compute put in the record with the window's own
// bounds. A complete window is reported even when it holds too few intervals; a partial one only
// when compute succeeded. The record lives on this stack frame, so the callback must copy what it
// keeps.
void report(RobustHrvWindow &w, double start, double end, bool complete) {
  RobustHrvResult r{};
  const int status = compute(w.work, w.times, w.ibi, w.flags, w.count, &r);
  r.windowStart = start;
  r.windowEnd = end;
  r.windowSeconds = end - start;
  if ((complete || status == 0) && w.callback != nullptr) w.callback(w.userData, &r);
}

}  // namespace

extern "C" {

int RobustHrv_compute(const double *times, const float *ibiSeconds, const int *flags, int32_t n, RobustHrvResult *out) {
  if (out == nullptr) return 1;
  // Bad input is treated as an empty series, so the caller still gets a NaN-filled record and
  // status 1.
  if (times == nullptr || ibiSeconds == nullptr || flags == nullptr || n < 0) n = 0;
  double span = 0;
  if (n > 0 && std::isfinite(times[n - 1] - times[0])) span = std::max(0.0, times[n - 1] - times[0]);
  Workspace w;
  if (!w.allocate(n, span)) {
    w.release();
    RobustHrvResult r{};
    setNan(r);
    std::memcpy(out, &r, kComputedBytes);
    return 1;
  }
  RobustHrvResult r{};
  const int status = compute(w, times, ibiSeconds, flags, n, &r);
  w.release();
  std::memcpy(out, &r, kComputedBytes);
  return status;
}

void RobustHrvWindow_init(RobustHrvWindow **p, double windowSeconds) {
  if (p == nullptr) return;
  // Whatever *p points to is released first, so it must be NULL or a live window on entry.
  RobustHrvWindow_dealloc(*p);
  *p = nullptr;
  if (!(windowSeconds >= kMinWindow && windowSeconds <= kMaxWindow)) return;
  // Zeroed memory lets the failure path below hand a half-built window to dealloc, and starts it
  // with no callback and no open window.
  auto *w = static_cast<RobustHrvWindow *>(std::calloc(1, sizeof(RobustHrvWindow)));
  if (w == nullptr) return;
  w->windowSeconds = windowSeconds;
  w->capacity = static_cast<int32_t>(std::ceil(windowSeconds * kSlotsPerSecond));
  w->times = static_cast<double *>(std::calloc(static_cast<size_t>(w->capacity), sizeof(double)));
  w->ibi = static_cast<float *>(std::calloc(static_cast<size_t>(w->capacity), sizeof(float)));
  w->flags = static_cast<int *>(std::calloc(static_cast<size_t>(w->capacity), sizeof(int)));
  if (w->times == nullptr || w->ibi == nullptr || w->flags == nullptr ||
      !w->work.allocate(w->capacity, windowSeconds)) {
    RobustHrvWindow_dealloc(w);
    return;
  }
  *p = w;
}

void RobustHrvWindow_dealloc(RobustHrvWindow *p) {
  if (p == nullptr) return;
  std::free(p->times);
  std::free(p->ibi);
  std::free(p->flags);
  p->work.release();
  std::free(p);
}

void RobustHrvWindow_setCallback(RobustHrvWindow *p, RobustHrvCallback cb, void *userData) {
  if (p == nullptr) return;
  p->callback = cb;
  p->userData = userData;
}

void RobustHrvWindow_addInterval(RobustHrvWindow *p, double time, float ibiSeconds, int flags) {
  if (p == nullptr || !tavric::robust::usableTime(time)) return;
  // The first accepted interval anchors the window grid, at init and again after finish.
  if (!p->started) {
    p->started = true;
    p->windowStart = time;
  }
  if (time < p->windowStart) return;  // out of order: its window is gone
  if (time >= p->windowStart + p->windowSeconds) {
    report(*p, p->windowStart, p->windowStart + p->windowSeconds, true);
    p->count = 0;
    // With 60-s windows from 100, an interval at 290 reports 100-160, skips floor(190 / 60) = 3,
    // reports 160-220 and 220-280 as empty and opens a window at 280. The count was cleared just
    // before so that those reports hold no intervals.
    const double skipped = std::floor((time - p->windowStart) / p->windowSeconds);
    // Empty windows are reported too, unless the stream jumped so far ahead
    // (a clock fault) that they would only flood the caller.
    if (skipped <= kMaxEmptyReports + 1) {
      for (int k = 1; k < static_cast<int>(skipped); ++k) {
        const double start = p->windowStart + k * p->windowSeconds;
        report(*p, start, start + p->windowSeconds, true);
      }
    }
    p->windowStart += skipped * p->windowSeconds;
    // These two lines absorb rounding in the division and product above, so that the new interval
    // lies inside the window it is stored in.
    if (time >= p->windowStart + p->windowSeconds) p->windowStart += p->windowSeconds;
    if (time < p->windowStart) p->windowStart = time;
  }
  // Unusable intervals are stored as well, since compute needs them to see where neighbours are
  // broken. Once the window is full (240 entries for 60 s), further intervals are dropped until
  // the next one opens.
  if (p->count < p->capacity) {
    p->times[p->count] = time;
    p->ibi[p->count] = ibiSeconds;
    p->flags[p->count] = flags;
    ++p->count;
  }
}

void RobustHrvWindow_finish(RobustHrvWindow *p) {
  if (p == nullptr || !p->started) return;
  // The partial window ends at its last stored interval rather than at its nominal end, so
  // windowSeconds tells the length actually covered.
  if (p->count > 0) report(*p, p->windowStart, p->times[p->count - 1], false);
  p->count = 0;
  p->started = false;
}

}  // extern "C"
