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

// The frequency grid of a span of sample times: its size, or undefined (one
// NaN frequency) or refused (too large for the samples).
struct Grid {
  int32_t size;
  bool undefined;
  bool refused;
};

Grid gridFor(double span, int32_t n) {
  const double dn = static_cast<double>(n);
  const double h = roundHalfAway(((span / dn) * 0.8) * 2.0 * dn);
  // The order of the tests matters: a span of -infinity falls below one
  // before it is seen as infinite, and leaves the grid empty.
  if (std::isnan(h)) return {1, true, false};
  if (h < 1.0) return {0, false, false};
  if (std::isinf(h)) return {1, true, false};
  if (h > static_cast<double>(lombMaxGridSize(n))) return {0, false, true};
  return {static_cast<int32_t>(h), false, false};
}

// Subtracts the mean from x (in place, as the routine's contract has it),
// copies the result to v and returns its sample variance (of n, not n - 1,
// for a single sample).
double centre(double *x, double *v, int32_t n) {
  const double dn = static_cast<double>(n);
  double sum = 0.0;
  for (int32_t j = 0; j < n; ++j) sum += x[j];
  const double mean = sum / dn;
  for (int32_t j = 0; j < n; ++j) {
    x[j] -= mean;
    v[j] = x[j];
  }
  double centredSum = 0.0;
  for (int32_t j = 0; j < n; ++j) centredSum += v[j];
  const double centredMean = centredSum / dn;
  double squares = 0.0;
  for (int32_t j = 0; j < n; ++j) {
    const double d = v[j] - centredMean;
    squares += d * d;
  }
  return squares / (n > 1 ? dn - 1.0 : dn);
}

// The unnormalised power at angular frequency omega, with the time offset
// that makes the sine and cosine terms orthogonal; sines and cosines are n
// entries of scratch.
double powerAt(double omega, const double *time, const double *v, double *sines, double *cosines, int32_t n) {
  double s2 = 0.0;
  double c2 = 0.0;
  for (int32_t j = 0; j < n; ++j) {
    const double theta = time[j] * omega;
    const double s = std::sin(theta);
    const double c = std::cos(theta);
    sines[j] = s;
    cosines[j] = c;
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
    const double s = sines[j];
    const double c = cosines[j];
    const double sr = s * b - c * a;
    const double cr = s * a + c * b;
    xc += v[j] * cr;
    cc += cr * cr;
    xs += v[j] * sr;
    ss += sr * sr;
  }
  return (xc * xc) / cc + (xs * xs) / ss;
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
  const Grid grid = gridFor(span, n);
  if (grid.refused) {
    setEmpty(P, f);  // the span, not the caller's samples, would set the work
    return;
  }
  const int32_t m = grid.size;
  const bool undefinedGrid = grid.undefined;

  // Everything is read from the inputs before an output grows: P or f may be
  // x or t, or share their storage, and growing frees it.
  Scratch<double> time(static_cast<size_t>(n));
  Scratch<double> v(static_cast<size_t>(n));
  if (!time.ok() || !v.ok()) {
    setEmpty(P, f);
    return;
  }
  std::memcpy(time.data(), t->values, static_cast<size_t>(n) * sizeof(double));
  const double variance = centre(x->values, v.data(), n);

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
    power[k] = powerAt(freq[k] * kTwoPi, time.data(), v.data(), sines.data(), cosines.data(), n);
  }
  for (int32_t k = 0; k < m; ++k) power[k] = power[k] / (variance + variance);
}
