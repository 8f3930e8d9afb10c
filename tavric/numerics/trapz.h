/* Trapezoidal integration of sampled values. */
#ifndef TAVRIC_NUMERICS_TRAPZ_H
#define TAVRIC_NUMERICS_TRAPZ_H

#include "tavric/export.h"
#include "tavric/numerics/emx_array.h"

TAVRIC_BEGIN_DECLS

/* x : abscissa, at least as long as y (first dimension), or empty for unit spacing
 * y : values, n = first dimension length
 * Returns the integral in double; 0 when n < 2. An abscissa that is neither
 * empty nor as long as y gives NaN. */
TAVRIC_API double trapzC(const emxArray_real_T *x, const emxArray_real_T *y);

TAVRIC_END_DECLS

#endif
