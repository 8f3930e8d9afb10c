#include "tavric/numerics/lomb_scargle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tavric/numerics/emx_array_internal.h"
#include "tavric/numerics/numerics_math_internal.h"

namespace {

using tavric::numerics::atan2Checked;
using tavric::numerics::inputLength;
using tavric::numerics::kMaxElements;
using tavric::numerics::resizeFirstDimension;
using tavric::numerics::roundHalfAway;
using tavric::numerics::Scratch;

constexpr double kTwoPi = 6.283185307179586;
constexpr int64_t kLombGridBase = TAVRIC_LOMB_GRID_BASE;
constexpr int64_t kLombGridPerSample = TAVRIC_LOMB_GRID_PER_SAMPLE;

// Grid sizes above this are refused: the work grows with the grid times the
// samples, so it stays bounded by what the caller hands in.
int64_t lombMaxGridSize(int32_t n) {
  const int64_t limit = kLombGridBase + kLombGridPerSample * static_cast<int64_t>(std::max<int32_t>(n, 0));
  return std::min<int64_t>(limit, kMaxElements);
}

void setEmpty(emxArray_real_T *P, emxArray_real_T *f) {
  resizeFirstDimension(f, 0);
  resizeFirstDimension(P, 0);
}

}  // namespace

extern "C" void lombC(emxArray_real_T *x, const emxArray_real_T *t, emxArray_real_T *P, emxArray_real_T *f) {
  if (P == nullptr || f == nullptr) return;
  // Only samples that have a time can take part.
  const int32_t n = std::min(inputLength(x), inputLength(t));
  if (n < 1) {
    setEmpty(P, f);
    return;
  }
  const double span = t->values[n - 1] - t->values[0];
  const double dn = static_cast<double>(n);
  const double h = roundHalfAway(((span / dn) * 0.8) * 2.0 * dn);
  int32_t m = 0;
  bool undefinedGrid = false;
  // The order of the tests matters: a span of -infinity falls below one
  // before it is seen as infinite, and leaves the grid empty.
  if (std::isnan(h)) {
    m = 1;
    undefinedGrid = true;
  } else if (h < 1.0) {
    m = 0;
  } else if (std::isinf(h)) {
    m = 1;
    undefinedGrid = true;
  } else if (h > static_cast<double>(lombMaxGridSize(n))) {
    setEmpty(P, f);  // the span, not the caller's samples, would set the work
    return;
  } else {
    m = static_cast<int32_t>(h);
  }

  // Everything is read from the inputs before an output grows: P or f may be
  // x or t, or share their storage, and growing frees it.
  Scratch<double> time(static_cast<size_t>(n));
  Scratch<double> v(static_cast<size_t>(n));
  if (!time.ok() || !v.ok()) {
    setEmpty(P, f);
    return;
  }
  std::memcpy(time.data(), t->values, static_cast<size_t>(n) * sizeof(double));
  double sum = 0.0;
  for (int32_t j = 0; j < n; ++j) sum += x->values[j];
  const double mean = sum / dn;
  for (int32_t j = 0; j < n; ++j) {
    x->values[j] -= mean;
    v[static_cast<size_t>(j)] = x->values[j];
  }
  double centredSum = 0.0;
  for (int32_t j = 0; j < n; ++j) centredSum += v[static_cast<size_t>(j)];
  const double centredMean = centredSum / dn;
  double squares = 0.0;
  for (int32_t j = 0; j < n; ++j) {
    const double d = v[static_cast<size_t>(j)] - centredMean;
    squares += d * d;
  }
  const double variance = squares / (n > 1 ? dn - 1.0 : dn);

  if (!resizeFirstDimension(f, m) || !resizeFirstDimension(P, m)) {
    setEmpty(P, f);
    return;
  }
  double *freq = f->values;
  double *power = P->values;
  if (undefinedGrid) {
    freq[0] = std::numeric_limits<double>::quiet_NaN();
  } else {
    for (int32_t k = 1; k <= m; ++k) freq[k - 1] = static_cast<double>(k) / (4.0 * span);
  }

  if (m == 0) return;
  Scratch<double> sines(static_cast<size_t>(n));
  Scratch<double> cosines(static_cast<size_t>(n));
  if (!sines.ok() || !cosines.ok()) {
    setEmpty(P, f);
    return;
  }
  for (int32_t k = 0; k < m; ++k) {
    // P and f may be one array: the frequency is read before the power is stored.
    const double omega = freq[k] * kTwoPi;
    double s2 = 0.0;
    double c2 = 0.0;
    for (int32_t j = 0; j < n; ++j) {
      const double theta = time[static_cast<size_t>(j)] * omega;
      const double s = std::sin(theta);
      const double c = std::cos(theta);
      sines[static_cast<size_t>(j)] = s;
      cosines[static_cast<size_t>(j)] = c;
      s2 += (c + c) * s;
      c2 += (c - s) * (s + c);
    }
    const double phi = atan2Checked(s2, c2);
    const double a = std::sin(phi * 0.5);
    const double b = std::cos(phi * 0.5);
    double xc = 0.0;
    double cc = 0.0;
    double xs = 0.0;
    double ss = 0.0;
    for (int32_t j = 0; j < n; ++j) {
      const double s = sines[static_cast<size_t>(j)];
      const double c = cosines[static_cast<size_t>(j)];
      const double sr = s * b - c * a;
      const double cr = s * a + c * b;
      xc += v[static_cast<size_t>(j)] * cr;
      cc += cr * cr;
      xs += v[static_cast<size_t>(j)] * sr;
      ss += sr * sr;
    }
    power[k] = (xc * xc) / cc + (xs * xs) / ss;
  }
  for (int32_t k = 0; k < m; ++k) power[k] = power[k] / (variance + variance);
}
