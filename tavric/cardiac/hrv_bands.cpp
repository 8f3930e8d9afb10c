#include "tavric/cardiac/hrv_bands_internal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "tavric/numerics/detrend.h"
#include "tavric/numerics/emx_array.h"
#include "tavric/numerics/lomb_scargle.h"
#include "tavric/numerics/rt_nonfinite.h"
#include "tavric/numerics/trapz.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kLfLow = 0.04;
constexpr double kLfHigh = 0.15;
constexpr double kHfHigh = 0.4;

// Every buffer of one analysis in one block, released on every path.
class Workspace {
 public:
  // Nine units cover five single slices and two double ones. The minimum count of 1 avoids a
  // zero-size calloc, whose null result would look like failure.
  explicit Workspace(size_t count)
      : block_(static_cast<double *>(std::calloc(9 * (count > 0 ? count : 1), sizeof(double)))),
        count_(count > 0 ? count : 1) {}
  ~Workspace() { std::free(block_); }
  Workspace(const Workspace &) = delete;
  Workspace &operator=(const Workspace &) = delete;
  bool ok() const { return block_ != nullptr; }
  double *times() { return block_; }
  double *window() { return block_ + count_; }
  double *detrended() { return block_ + 2 * count_; }
  double *windowed() { return block_ + 3 * count_; }
  double *lombInput() { return block_ + 4 * count_; }
  double *power() { return block_ + 5 * count_; }      // 2 * count entries
  double *frequency() { return block_ + 7 * count_; }  // 2 * count entries

 private:
  double *block_;
  size_t count_;
};

// A one-column array over a buffer, released on scope exit. When a routine
// grows it, the array takes its own storage, so reads go through values.
class Column {
 public:
  Column(double *data, int rows) : a_(emxCreateWrapper_real_T(data, rows, 1)) {}
  ~Column() { emxDestroyArray_real_T(a_); }
  Column(const Column &) = delete;
  Column &operator=(const Column &) = delete;
  bool ok() const { return a_ != nullptr; }
  emxArray_real_T *get() { return a_; }

 private:
  emxArray_real_T *a_;
};

double integrate(double *f, double *p, int count) {
  Column x(f, count);
  Column y(p, count);
  if (!x.ok() || !y.ok()) return rtNaN;
  return trapzC(x.get(), y.get());
}

void store(double *target, double value) {
  if (target != nullptr) *target = value;
}

}  // namespace

namespace tavric::cardiac {

// Fills both ends from one cosine, so the window is exactly symmetric; n = 5 gives 0.08, 0.54,
// 1.0, 0.54, 0.08. Below two points w is left untouched, which also avoids dividing by n - 1 = 0.
void hammingWindow(int n, double *w) {
  if (n < 2 || w == nullptr) return;
  const int half = n / 2;
  for (int i = 0; i < half; ++i) {
    w[i] = 0.54 - std::cos(static_cast<double>(i) / static_cast<double>(n - 1) * kTwoPi) * 0.46;
    w[n - 1 - i] = w[i];
  }
  if (n % 2 == 1) w[half] = 0.54 - std::cos(static_cast<double>(half) / static_cast<double>(n - 1) * kTwoPi) * 0.46;
}

// Not the periodogram's variance (numerics/lomb_scargle.cpp), which divides
// by n - 1 after centring twice as the coded toolkit does: this one is the
// population figure the band scaling asks for.
double populationStd(const double *v, int n) {
  if (v == nullptr || n < 1) return rtNaN;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += v[i];
  const double mean = sum / n;
  double squares = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = v[i] - mean;
    squares += d * d;
  }
  return std::sqrt(squares / n);
}

// An empty series gives 0/0, hence NaN.
double inverseOfMean(const double *values, int n) {
  if (values == nullptr && n > 0) return rtNaN;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += values[i];
  return 1.0 / (sum / n);
}

namespace {

// Moves the positive intervals to the front of ibis, in ms, with their beat
// times (s from the first) in times and their sum (s) in *retainedSeconds;
// returns how many. Artefacts are dropped but still advance the clock, so
// the retained intervals keep their true beat times.
int retainIntervals(double *ibis, int n, double *times, double *retainedSeconds) {
  int count = 0;
  double running = 0.0;
  bool started = false;
  for (int k = 0; k < n; ++k) {
    const double v = ibis[k];
    if (started) running += std::fabs(v);
    if (v > 0.0) {
      started = true;
      times[count] = running;
      *retainedSeconds += v;
      ibis[count] = v * 1000.0;
      ++count;
    }
  }
  return count;
}

}  // namespace

void hrvFrequencyBands(double *ibis, int n, double *lf, double *hf, double *lfPlusHf, double *stressIndex) {
  if (ibis == nullptr || n < 0) n = 0;
  Workspace ws(static_cast<size_t>(n));
  if (!ws.ok()) {
    store(lf, rtNaN);
    store(hf, rtNaN);
    store(lfPlusHf, rtNaN);
    store(stressIndex, rtNaN);
    return;
  }

  double retainedSeconds = 0.0;
  double *times = ws.times();
  int count = retainIntervals(ibis, n, times, &retainedSeconds);

  double *w = ws.window();
  if (count >= 2) hammingWindow(count, w);

  double *d = ws.detrended();
  double *y = ws.windowed();
  {
    Column ms(ibis, count);
    Column detrended(d, count);
    Column windowed(y, count);
    if (!ms.ok() || !detrended.ok() || !windowed.ok()) count = 0;
    if (count > 0) {
      detrendC(ms.get(), 1, detrended.get());
      for (int i = 0; i < count; ++i) y[i] = d[i] * w[i];
      detrendC(windowed.get(), 0, windowed.get());
    }
  }

  double *pBuf = ws.power();
  double *fBuf = ws.frequency();
  std::memcpy(ws.lombInput(), y, static_cast<size_t>(count) * sizeof(double));
  Column x(ws.lombInput(), count);
  Column t(times, count);
  Column P(pBuf, 2 * count);
  Column f(fBuf, 2 * count);
  int usable = 0;
  double *freq = fBuf;
  double *power = pBuf;
  if (x.ok() && t.ok() && P.ok() && f.ok()) {
    lombC(x.get(), t.get(), P.get(), f.get());
    freq = f.get()->values;
    power = P.get()->values;
    const int limit = std::min(f.get()->shape[0], std::min(P.get()->shape[0], 2 * count));
    while (usable < limit && freq[usable] > 0.0) ++usable;
    f.get()->shape[0] = usable;
    P.get()->shape[0] = usable;
  }

  // Scaled so the periodogram integrates to the variance of y, in ms^2.
  const float s = static_cast<float>(populationStd(y, count));
  const double variance = static_cast<double>(s) * static_cast<double>(s);
  const double area = usable >= 2 ? trapzC(f.get(), P.get()) : 0.0;
  for (int k = 0; k < usable; ++k) power[k] = (power[k] / area) * variance;

  int k0 = 0;
  while (k0 < usable && freq[k0] > 0.0 && freq[k0] < kLfLow) ++k0;
  int lfEnd = k0;
  while (lfEnd < usable && freq[lfEnd] > 0.0 && freq[lfEnd] < kLfHigh) ++lfEnd;
  int hfEnd = lfEnd;
  while (hfEnd < usable && freq[hfEnd] > 0.0 && freq[hfEnd] < kHfHigh) ++hfEnd;
  const double lfPower = integrate(freq + k0, power + k0, lfEnd - k0);
  const double hfPower = integrate(freq + lfEnd, power + lfEnd, hfEnd - lfEnd);
  const double total = lfPower + hfPower;

  const float rate = static_cast<float>(1.0 / (retainedSeconds / count)) * 60.0f;
  const float excess = rate - 114.0f;
  const double term = excess > 0.0f ? static_cast<double>(excess / 10.0f) : 0.0;
  store(lf, lfPower);
  store(hf, hfPower);
  store(lfPlusHf, total);
  store(stressIndex, std::log10(total) + 10.0 * std::log(hfPower / lfPower + 1.0) + term);
}

}  // namespace tavric::cardiac
