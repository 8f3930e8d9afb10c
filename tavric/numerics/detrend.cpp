/*
 * Subtracts from a signal either its mean or its least-squares line. The input is first copied
 * aside, then the output is resized and filled, and the trend is removed in place. For a line, a
 * two-column design matrix goes to a direct solver when there are two samples and to a pivoted QR
 * otherwise. If scratch memory runs out, the output's first dimension is set to 0.
 */
#include "tavric/numerics/detrend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tavric/numerics/emx_array_internal.h"
#include "tavric/numerics/householder_qr_internal.h"

namespace {

using tavric::numerics::inputLength;
using tavric::numerics::pivotedQrFactor;
using tavric::numerics::pivotedQrSolve;
using tavric::numerics::resizeFirstDimension;
using tavric::numerics::Scratch;

constexpr double kEps = 2.220446049250313e-16;

// The square two-point system by LU with partial pivoting, skipping the
// operations whose factor is exactly zero.
void solveTwoPoints(const double *a, const double *y, double *c) {
  // The input is column-major, the local matrix is indexed by row. For the two-sample design and y
  // = (3, 5), the rows swap, l is 0.5, and the result is slope 4, intercept 1: 0.5 * 4 + 1 = 3 and
  // 1 * 4 + 1 = 5.
  double m[2][2] = {{a[0], a[2]}, {a[1], a[3]}};
  double b[2] = {y[0], y[1]};
  if (std::fabs(m[1][0]) > std::fabs(m[0][0])) {
    std::swap(m[0][0], m[1][0]);
    std::swap(m[0][1], m[1][1]);
    std::swap(b[0], b[1]);
  }
  const double l = m[1][0] / m[0][0];
  m[1][1] -= l * m[0][1];
  if (b[0] != 0.0) b[1] -= b[0] * l;
  if (b[1] != 0.0) {
    b[1] /= m[1][1];
    b[0] -= b[1] * m[0][1];
  }
  if (b[0] != 0.0) b[0] /= m[0][0];
  c[0] = b[0];
  c[1] = b[1];
}

// Least-squares line coefficients (slope on (i+1)/n, intercept) of y; false
// when scratch memory is unavailable.
bool fitLine(const double *design, ptrdiff_t n, const double *y, double *c) {
  c[0] = 0.0;
  c[1] = 0.0;
  if (n == 0) return true;
  if (n == 2) {
    solveTwoPoints(design, y, c);
    return true;
  }
  // The factorisation overwrites its matrix, while the caller still needs the design and y to
  // subtract the line, so both are copied.
  Scratch<double> a(static_cast<size_t>(2 * n));
  Scratch<double> b(static_cast<size_t>(n));
  if (!a.ok() || !b.ok()) return false;
  std::memcpy(a.data(), design, static_cast<size_t>(2 * n) * sizeof(double));
  std::memcpy(b.data(), y, static_cast<size_t>(n) * sizeof(double));
  double tau[2];
  int32_t pivots[2];
  double work[4];
  pivotedQrFactor(a.data(), n, 2, tau, pivots, work);
  const int steps = static_cast<int>(std::min<ptrdiff_t>(n, 2));
  // Diagonal entries of R at or below this bound count as zero. It scales with the first pivot, so
  // multiplying the whole design by a constant leaves the rank unchanged.
  const double tol = static_cast<double>(std::max<ptrdiff_t>(n, 2)) * kEps * std::fabs(a[0]);
  int rank = 0;
  while (rank < steps && std::fabs(a[static_cast<size_t>(rank) * static_cast<size_t>(n) + rank]) > tol) ++rank;
  pivotedQrSolve(a.data(), n, 2, tau, pivots, steps, rank, b.data(), c);
  return true;
}

}  // namespace

extern "C" void detrendC(const emxArray_real_T *x, int linear, emxArray_real_T *y) {
  const int32_t n = inputLength(x);
  // Copied before y may grow: y may be x itself, or another record over
  // storage that growing y releases.
  const size_t count = static_cast<size_t>(std::max<int32_t>(n, 0));
  Scratch<double> input(count);
  if (!input.ok()) {
    resizeFirstDimension(y, 0);
    return;
  }
  if (count > 0) std::memcpy(input.data(), x->values, count * sizeof(double));
  if (!resizeFirstDimension(y, n)) return;
  // Leaving here keeps the divisions by n below from meeting zero.
  if (n == 0) return;
  double *v = y->values;
  std::memcpy(v, input.data(), count * sizeof(double));
  if (linear == 0) {
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) sum += v[i];
    const double mean = sum / static_cast<double>(n);
    for (int32_t i = 0; i < n; ++i) v[i] -= mean;
    return;
  }
  Scratch<double> design(static_cast<size_t>(2) * static_cast<size_t>(n));
  if (!design.ok()) {
    y->shape[0] = 0;
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    // The first column is the abscissa, 0.25, 0.5, 0.75, 1 for n = 4; the second is all ones and
    // carries the intercept.
    design[static_cast<size_t>(i)] = static_cast<double>(i + 1) / static_cast<double>(n);
    design[static_cast<size_t>(n) + static_cast<size_t>(i)] = 1.0;
  }
  double c[2];
  if (!fitLine(design.data(), n, v, c)) {
    // y already holds the raw input at this point; a zero length keeps it from passing as a
    // detrended result.
    y->shape[0] = 0;
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    const double fitted = (0.0 + design[static_cast<size_t>(i)] * c[0]) +
                          design[static_cast<size_t>(n) + static_cast<size_t>(i)] * c[1];
    v[i] -= fitted;
  }
}
