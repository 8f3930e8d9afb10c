/* Removal of a least-squares line or of the mean from a signal. */
#ifndef TAVRIC_NUMERICS_DETREND_H
#define TAVRIC_NUMERICS_DETREND_H

#include "tavric/export.h"
#include "tavric/numerics/emx_array.h"

TAVRIC_BEGIN_DECLS

/* x : signal, n = its first dimension length; only x's first n elements are read
 * linear : non-zero removes the least-squares line (abscissa (i+1)/n), zero the mean
 * y : output, one column or one row; shape[0] becomes n and its storage grows
 *     when needed; y[0..n-1] receives the result. y may be x itself or
 *     share x's storage (x is read before y grows).
 * Double precision throughout. If storage cannot be grown, y is left empty. */
TAVRIC_API void detrendC(const emxArray_real_T *x, int linear, emxArray_real_T *y);

TAVRIC_END_DECLS

#endif
