/* Adaptive-window local quadratic smoothing: at each position the candidate
 * window whose 95 % prediction interval is narrowest supplies the value. */
#ifndef TAVRIC_NUMERICS_LOCALLY_WEIGHTED_REGRESSION_H
#define TAVRIC_NUMERICS_LOCALLY_WEIGHTED_REGRESSION_H

#include "tavric/export.h"
#include "tavric/numerics/emx_array.h"

TAVRIC_BEGIN_DECLS

/* data : N = first dimension length single-precision values; only read
 * windowLengths : candidate window lengths in points, first dimension length K;
 *     the first also is the fewest points a (clipped) window must hold
 * endIndex : last 1-based position fitted; later positions keep their input;
 *     values above N are taken as N
 * headCount : positions i <= headCount take the value of position i + 1
 *     (position N, having no successor, keeps its input value)
 * output : shape[0] becomes N (storage grows when needed; other dimensions
 *     expected to be 1). A position with no usable window gets 0. */
TAVRIC_API void locallyWeightedRegression(const emxArray_real32_T *data,
                                          const emxArray_int32_T *windowLengths, int endIndex,
                                          float headCount, emxArray_real32_T *output);

TAVRIC_END_DECLS

#endif
