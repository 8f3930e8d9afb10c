#include "tavric/numerics/locally_weighted_regression.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tavric/numerics/emx_array_internal.h"
#include "tavric/numerics/numerics_math_internal.h"
#include "tavric/numerics/rt_nonfinite.h"
#include "tavric/numerics/student_t_internal.h"

namespace {

using tavric::numerics::inputLength;
using tavric::numerics::resizeFirstDimension;
using tavric::numerics::roundHalfAway;
using tavric::numerics::Scratch;
using tavric::numerics::studentTQuantile;

constexpr double kConfidence = 0.975;  // two-sided 95 % interval

// Solves the 3 x 3 system m z = r by Gaussian elimination with partial
// pivoting (largest magnitude, the first on ties). Singular systems give
// non-finite values, which the selection treats as any other width.
void solve3(const double (&m)[3][3], const double (&r)[3], double (&z)[3]) {
  double a[3][3];
  double b[3];
  std::memcpy(a, m, sizeof a);
  std::memcpy(b, r, sizeof b);
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int row = col + 1; row < 3; ++row) {
      if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
    }
    if (pivot != col) {
      for (int k = 0; k < 3; ++k) std::swap(a[pivot][k], a[col][k]);
      std::swap(b[pivot], b[col]);
    }
    for (int row = col + 1; row < 3; ++row) {
      const double l = a[row][col] / a[col][col];
      for (int k = col; k < 3; ++k) a[row][k] -= l * a[col][k];
      b[row] -= l * b[col];
    }
  }
  for (int row = 2; row >= 0; --row) {
    double s = b[row];
    for (int k = row + 1; k < 3; ++k) s -= a[row][k] * z[k];
    z[row] = s / a[row][row];
  }
}

// The last quantile asked for by one candidate: full windows in the middle
// of a series all have the same degrees of freedom.
struct QuantileCache {
  double nu;
  double t;
};

double quantileFor(double nu, QuantileCache &cache) {
  if (nu != cache.nu) {
    cache.nu = nu;
    cache.t = studentTQuantile(kConfidence, nu);
  }
  return cache.t;
}

struct WindowResult {
  float fitted;
  float halfWidth;
};

// Weighted quadratic fit of the window of `length` points centred on the
// 1-based position i. False when the clipped window holds fewer than
// minPoints points (or none).
bool fitWindow(const float *y, int64_t n, int64_t i, int32_t length, int32_t minPoints, QuantileCache &cache,
               WindowResult &out) {
  const double h = roundHalfAway((static_cast<double>(length) - 1.0) / 2.0);
  if (h < 0.0) return false;
  // h can exceed any series length; clip in doubles before narrowing.
  const int64_t first = static_cast<int64_t>(std::max(1.0, static_cast<double>(i) - h));
  const int64_t last = static_cast<int64_t>(std::min(static_cast<double>(n), static_cast<double>(i) + h));
  const int64_t points = last - first + 1;
  if (points < 1 || points < minPoints) return false;
  const double spread = h + 1.0;

  double a[3][3] = {};
  double c[3] = {};
  double maxRoot = 0.0;
  for (int64_t p = first; p <= last; ++p) {
    const double x = static_cast<double>(p - first);
    const double w = 1.0 - std::fabs(static_cast<double>(p - i)) / spread;
    const double root = std::sqrt(w);
    maxRoot = std::max(maxRoot, root);
    const double row[3] = {x * x * root, x * root, root};
    const double yv = static_cast<double>(y[p - 1]) * root;
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) a[r][k] += row[r] * row[k];
      c[r] += row[r] * yv;
    }
  }
  double b[3];
  solve3(a, c, b);

  double sumSquares = 0.0;
  float residualSum = 0.0f;
  for (int64_t p = first; p <= last; ++p) {
    const double x = static_cast<double>(p - first);
    const double w = 1.0 - std::fabs(static_cast<double>(p - i)) / spread;
    const double d = std::sqrt(w) / maxRoot;
    const float fitted = static_cast<float>((x * x * b[0] + x * b[1]) + b[2]);
    const float r = fitted - y[p - 1];
    sumSquares += d * d;
    residualSum += static_cast<float>(d) * (r * r);
  }
  const double dn = static_cast<double>(points);
  const double nu = sumSquares - 3.0 * sumSquares / dn;
  const double t = quantileFor(nu, cache);

  const double x0 = static_cast<double>(i - first);
  const double e[3] = {x0 * x0, x0, 1.0};
  double z[3];
  solve3(a, e, z);
  const double leverage = e[0] * z[0] + e[1] * z[1] + e[2] * z[2];
  out.fitted = static_cast<float>((e[0] * b[0] + e[1] * b[1]) + b[2]);
  const float scale = std::sqrt(static_cast<float>(static_cast<double>(residualSum) / nu));
  out.halfWidth = (scale * static_cast<float>(std::sqrt(1.0 + leverage))) * static_cast<float>(t);
  return true;
}

}  // namespace

extern "C" void locallyWeightedRegression(const emxArray_real32_T *data, const emxArray_int32_T *windowLengths,
                                          int endIndex, float headCount, emxArray_real32_T *output) {
  const int32_t n = inputLength(data);
  const int32_t k = inputLength(windowLengths);
  // Copies first: the output may share storage with the input and may grow.
  Scratch<float> series(static_cast<size_t>(n));
  Scratch<int32_t> lengths(static_cast<size_t>(k));
  Scratch<WindowResult> results(static_cast<size_t>(k));
  Scratch<QuantileCache> caches(static_cast<size_t>(k));
  if (!series.ok() || !lengths.ok() || !results.ok() || !caches.ok()) {
    resizeFirstDimension(output, 0);
    return;
  }
  if (n > 0) std::memcpy(series.data(), data->values, static_cast<size_t>(n) * sizeof(float));
  if (k > 0) std::memcpy(lengths.data(), windowLengths->values, static_cast<size_t>(k) * sizeof(int32_t));
  for (int32_t c = 0; c < k; ++c) caches[static_cast<size_t>(c)] = {rtNaN, rtNaN};
  if (!resizeFirstDimension(output, n)) return;
  float *out = output->values;
  if (n > 0) std::memcpy(out, series.data(), static_cast<size_t>(n) * sizeof(float));

  // Positions past the series do not exist: a larger endIndex means N.
  const int32_t last = std::min(endIndex, n);
  const double head = headCount;
  for (int32_t i = last; i >= 1; --i) {
    if (head >= static_cast<double>(i)) {
      // The last position has no successor to copy and keeps its own value.
      if (i < n) out[i - 1] = out[i];
      continue;
    }
    int32_t count = 0;
    for (int32_t c = 0; c < k; ++c) {
      WindowResult r;
      if (fitWindow(series.data(), n, i, lengths[static_cast<size_t>(c)], lengths[0], caches[static_cast<size_t>(c)], r)) {
        results[static_cast<size_t>(count++)] = r;
      }
    }
    if (count == 0) {
      out[i - 1] = 0.0f;
      continue;
    }
    int32_t best = -1;
    for (int32_t c = 0; c < count; ++c) {
      const float w = results[static_cast<size_t>(c)].halfWidth;
      if (std::isnan(w)) continue;
      if (best < 0 || w < results[static_cast<size_t>(best)].halfWidth) best = c;
    }
    out[i - 1] = results[static_cast<size_t>(best < 0 ? 0 : best)].fitted;
  }
}
