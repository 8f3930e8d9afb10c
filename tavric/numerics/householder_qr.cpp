/*
 * Factors a column-major matrix in place as QR, taking at each step the column with the largest
 * norm left. That column is swapped into place and turned into a reflector, which is applied to
 * the columns on its right before their norms are updated for the next choice. The norms live in
 * the caller's work array: the first n are current, the next n are the values last measured in
 * full.
 */
#include <algorithm>
#include <cmath>

#include "tavric/numerics/householder_qr_internal.h"

namespace tavric::numerics {

namespace {

constexpr double kSafeMin = 2.2250738585072014e-308;
constexpr double kRescaleBelow = 1.0020841800044864e-292;
constexpr double kRescaleBy = 9.9792015476736e+291;
constexpr double kDowndateLimit = 1.4901161193847656e-08;

void scale(ptrdiff_t count, double factor, double *x) {
  for (ptrdiff_t k = 0; k < count; ++k) x[k] *= factor;
}

// DLARFG: turns (alpha, x[0..count-2]) into (beta, v) with H = I - tau v v^T,
// v = (1, x); returns tau and leaves beta in *alpha.
double householderReflector(ptrdiff_t count, double *alpha, double *x) {
  if (count <= 0) return 0.0;
  double xnorm = scaledNorm2(count - 1, x);
  if (xnorm == 0.0) return 0.0;
  double beta = std::hypot(*alpha, xnorm);
  // Beta takes the sign opposite to alpha, so alpha - beta below adds magnitudes and cannot
  // cancel. For alpha 3 and x = (4), beta is -5, tau 1.6 and the stored tail 0.5.
  if (*alpha >= 0.0) beta = -beta;
  int rescaled = 0;
  if (std::fabs(beta) < kRescaleBelow) {
    // Tiny columns are scaled up so the reflector keeps its accuracy.
    do {
      ++rescaled;
      scale(count - 1, kRescaleBy, x);
      beta *= kRescaleBy;
      *alpha *= kRescaleBy;
    } while (std::fabs(beta) < kRescaleBelow && rescaled < 20);
    xnorm = scaledNorm2(count - 1, x);
    beta = std::hypot(*alpha, xnorm);
    if (*alpha >= 0.0) beta = -beta;
  }
  const double tau = (beta - *alpha) / beta;
  scale(count - 1, 1.0 / (*alpha - beta), x);
  // The tail and tau are ratios, unaffected by the scaling; only beta must be scaled back.
  for (int k = 0; k < rescaled; ++k) beta *= kRescaleBelow;
  *alpha = beta;
  return tau;
}

}  // namespace

double scaledNorm2(ptrdiff_t count, const double *x) {
  if (count < 1) return 0.0;
  if (count == 1) return std::fabs(x[0]);
  double scaleValue = kSafeMin;
  double sum = 0.0;
  for (ptrdiff_t k = 0; k < count; ++k) {
    const double absx = std::fabs(x[k]);
    if (absx > scaleValue) {
      // A new largest entry rescales the sum gathered so far. For (3, 4) the sum goes from 1 to
      // 1.5625, and 4 * 1.25 gives 5.
      const double t = scaleValue / absx;
      sum = 1.0 + sum * t * t;
      scaleValue = absx;
    } else {
      const double t = absx / scaleValue;
      sum += t * t;
    }
  }
  return scaleValue * std::sqrt(sum);
}

void pivotedQrFactor(double *a, ptrdiff_t m, int n, double *tau, int32_t *pivots, double *work) {
  double *vn1 = work;
  double *vn2 = work + n;
  const ptrdiff_t steps = std::min<ptrdiff_t>(m, n);
  for (int j = 0; j < n; ++j) {
    pivots[j] = j;
    vn1[j] = scaledNorm2(m, a + static_cast<ptrdiff_t>(j) * m);
    vn2[j] = vn1[j];
  }
  for (ptrdiff_t i = 0; i < steps; ++i) {
    // The remaining column of largest partial norm, the earliest on a tie.
    int pivot = static_cast<int>(i);
    double largest = std::fabs(vn1[i]);
    for (int j = static_cast<int>(i) + 1; j < n; ++j) {
      if (std::fabs(vn1[j]) > largest) {
        largest = std::fabs(vn1[j]);
        pivot = j;
      }
    }
    double *ci = a + i * m;
    if (pivot != i) {
      double *cp = a + static_cast<ptrdiff_t>(pivot) * m;
      for (ptrdiff_t r = 0; r < m; ++r) std::swap(ci[r], cp[r]);
      std::swap(pivots[pivot], pivots[i]);
      // Column i leaves the search after this step, so its own norms need not be kept.
      vn1[pivot] = vn1[i];
      vn2[pivot] = vn2[i];
    }
    tau[i] = i < m - 1 ? householderReflector(m - i, ci + i, ci + i + 1) : 0.0;
    if (tau[i] != 0.0) {
      for (int j = static_cast<int>(i) + 1; j < n; ++j) {
        double *cj = a + static_cast<ptrdiff_t>(j) * m;
        // The reflector's leading 1 is implied, since ci[i] already holds the diagonal of R.
        double w = cj[i];
        for (ptrdiff_t r = i + 1; r < m; ++r) w += ci[r] * cj[r];
        const double f = -tau[i] * w;
        cj[i] += f;
        for (ptrdiff_t r = i + 1; r < m; ++r) cj[r] += ci[r] * f;
      }
    }
    for (int j = static_cast<int>(i) + 1; j < n; ++j) {
      if (vn1[j] == 0.0) continue;
      const double *cj = a + static_cast<ptrdiff_t>(j) * m;
      // Taking row i out of the norm avoids a full pass: norm 5 with entry 3 gives temp 0.64 and a
      // new norm of 4.
      const double ratio = std::fabs(cj[i]) / vn1[j];
      const double temp = std::max(0.0, 1.0 - ratio * ratio);
      const double growth = vn1[j] / vn2[j];
      if (temp * (growth * growth) <= kDowndateLimit) {
        // The downdated norm has lost its digits: measure the rest again.
        if (i < m - 1) {
          vn1[j] = scaledNorm2(m - i - 1, cj + i + 1);
          vn2[j] = vn1[j];
        } else {
          vn1[j] = 0.0;
          vn2[j] = 0.0;
        }
      } else {
        vn1[j] *= std::sqrt(temp);
      }
    }
  }
}

}  // namespace tavric::numerics
