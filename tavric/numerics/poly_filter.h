/* Cubic least-squares trend of a per-minute rate. */
#ifndef TAVRIC_NUMERICS_POLY_FILTER_H
#define TAVRIC_NUMERICS_POLY_FILTER_H

#include "tavric/export.h"
#include "tavric/numerics/emx_array.h"

TAVRIC_BEGIN_DECLS

/* input : N = first dimension length values v_k (for example intervals in s); only read
 * output : shape[0] becomes N (storage grows when needed; other dimensions
 *     expected to be 1); output_k = p(k) where p is the cubic in k = 1..N that
 *     fits 60 / v_k in the least-squares sense (fewer terms when N < 4).
 * Single-precision results; a zero or NaN input makes every output non-finite. */
TAVRIC_API void polyFilter(const emxArray_real32_T *input, emxArray_real32_T *output);

TAVRIC_END_DECLS

#endif
