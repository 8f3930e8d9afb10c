// Householder QR with column pivoting (the unblocked step of LAPACK's DGEQP3
// with DLARFG reflectors) and the least-squares solve on its factors; shared
// by detrendC and polyFilter.
#ifndef TAVRIC_NUMERICS_HOUSEHOLDER_QR_INTERNAL_H
#define TAVRIC_NUMERICS_HOUSEHOLDER_QR_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace tavric::numerics {

// 2-norm of x[0..count-1] by a scaled sum of squares, free of overflow and
// underflow from squaring.
double scaledNorm2(ptrdiff_t count, const double *x);

// Factors the m x n column-major matrix a in place: R in the upper triangle,
// the reflector vectors below it, their factors in tau[0..min(m,n)-1] and the
// column order in pivots[0..n-1] (0-based original columns). work holds 2n
// doubles.
void pivotedQrFactor(double *a, ptrdiff_t m, int n, double *tau, int32_t *pivots, double *work);

// Least-squares solution on the factors for a right-hand side b of m values
// held in R (double, or float with the factors rounded to float as used):
// b <- Q^T b by the first `steps` reflectors, then back substitution on the
// leading rank x rank triangle into solution[0..n-1] (unpermuted; columns
// beyond the rank get 0). b is overwritten.
template <class R>
void pivotedQrSolve(const double *a, ptrdiff_t m, int n, const double *tau, const int32_t *pivots,
                    int steps, int rank, R *b, R *solution) {
  for (int j = 0; j < steps; ++j) {
    const R tauj = static_cast<R>(tau[j]);
    if (tauj == R(0)) continue;
    const double *column = a + static_cast<ptrdiff_t>(j) * m;
    R w = b[j];
    for (ptrdiff_t i = j + 1; i < m; ++i) w += static_cast<R>(column[i]) * b[i];
    w *= tauj;
    if (w == R(0)) continue;
    b[j] -= w;
    for (ptrdiff_t i = j + 1; i < m; ++i) b[i] -= static_cast<R>(column[i]) * w;
  }
  for (int k = 0; k < n; ++k) solution[k] = R(0);
  for (int k = 0; k < rank; ++k) solution[pivots[k]] = b[k];
  for (int j = rank - 1; j >= 0; --j) {
    const double *column = a + static_cast<ptrdiff_t>(j) * m;
    R &xj = solution[pivots[j]];
    xj /= static_cast<R>(column[j]);
    for (int i = 0; i < j; ++i) solution[pivots[i]] -= xj * static_cast<R>(column[i]);
  }
}

}  // namespace tavric::numerics

#endif
