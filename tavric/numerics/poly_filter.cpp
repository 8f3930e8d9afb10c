#include "tavric/numerics/poly_filter.h"

#include <algorithm>

#include "tavric/numerics/emx_array_internal.h"
#include "tavric/numerics/householder_qr_internal.h"

namespace {

using tavric::numerics::inputLength;
using tavric::numerics::pivotedQrFactor;
using tavric::numerics::pivotedQrSolve;
using tavric::numerics::resizeFirstDimension;
using tavric::numerics::Scratch;

constexpr int kTerms = 4;

}  // namespace

extern "C" void polyFilter(const emxArray_real32_T *input, emxArray_real32_T *output) {
  const int32_t n = inputLength(input);
  // Read the input before the output may grow: the two may share storage.
  const size_t rows = static_cast<size_t>(n);
  Scratch<double> v(rows * kTerms);
  Scratch<float> rates(rows);
  if (!v.ok() || !rates.ok()) {
    resizeFirstDimension(output, 0);
    return;
  }
  for (size_t k = 0; k < rows; ++k) {
    const double x = static_cast<double>(k + 1);
    rates[k] = 60.0f / input->values[k];
    v[3 * rows + k] = 1.0;
    v[2 * rows + k] = x;
    v[rows + k] = x * x;
    v[k] = x * v[rows + k];
  }
  if (!resizeFirstDimension(output, n) || n == 0) return;

  double tau[kTerms];
  int32_t pivots[kTerms];
  double work[2 * kTerms];
  pivotedQrFactor(v.data(), n, kTerms, tau, pivots, work);
  // Every solved diagonal is divided by, without a rank test: a degenerate
  // input shows as non-finite output rather than a silently dropped term.
  const int solved = static_cast<int>(std::min<int32_t>(n, kTerms));
  float p[kTerms];
  pivotedQrSolve(v.data(), n, kTerms, tau, pivots, solved, solved, rates.data(), p);

  float *out = output->values;
  for (size_t k = 0; k < rows; ++k) {
    const float x = static_cast<float>(k + 1);
    float r = p[0];
    r = r * x + p[1];
    r = r * x + p[2];
    r = r * x + p[3];
    out[k] = r;
  }
}
