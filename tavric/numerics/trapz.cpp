#include "tavric/numerics/trapz.h"

#include <limits>

#include "tavric/numerics/emx_array_internal.h"

using tavric::numerics::inputLength;

extern "C" double trapzC(const emxArray_real_T *x, const emxArray_real_T *y) {
  const int32_t n = inputLength(y);
  const int32_t nx = inputLength(x);
  if (n < 2) return 0.0;
  const double *v = y->values;
  double sum = 0.0;
  if (nx == 0) {
    for (int32_t j = 0; j + 1 < n; ++j) sum += (v[j] + v[j + 1]) * 0.5;
    return sum;
  }
  // Pairing values with abscissae they do not have would give a plausible but
  // wrong number; NaN says the call was malformed.
  if (nx < n) return std::numeric_limits<double>::quiet_NaN();
  const double *a = x->values;
  for (int32_t j = 0; j + 1 < n; ++j) sum += ((v[j] + v[j + 1]) * 0.5) * (a[j + 1] - a[j]);
  return sum;
}
