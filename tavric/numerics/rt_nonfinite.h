/* IEEE non-finite values and tests shared by the numerical routines. The six
 * constants hold their values from the moment the library is loaded;
 * rt_InitInfAndNaN stores the same values again. */
#ifndef TAVRIC_NUMERICS_RT_NONFINITE_H
#define TAVRIC_NUMERICS_RT_NONFINITE_H

#include <stdbool.h>

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

TAVRIC_API extern double rtNaN;       /* quiet NaN, sign bit set */
TAVRIC_API extern float rtNaNF;       /* quiet NaN, sign bit set */
TAVRIC_API extern double rtInf;       /* +infinity */
TAVRIC_API extern float rtInfF;       /* +infinity */
TAVRIC_API extern double rtMinusInf;  /* -infinity */
TAVRIC_API extern float rtMinusInfF;  /* -infinity */

TAVRIC_API bool rtIsNaN(double value);
TAVRIC_API bool rtIsNaNF(float value);
/* True for +infinity or -infinity only (false for NaN). */
TAVRIC_API bool rtIsInf(double value);
TAVRIC_API bool rtIsInfF(float value);

TAVRIC_API double rtGetInf(void);
TAVRIC_API float rtGetInfF(void);
TAVRIC_API double rtGetMinusInf(void);
TAVRIC_API float rtGetMinusInfF(void);
/* A quiet NaN with the sign bit set. */
TAVRIC_API double rtGetNaN(void);
TAVRIC_API float rtGetNaNF(void);

/* Stores the six values above in rtNaN ... rtMinusInfF. */
TAVRIC_API void rt_InitInfAndNaN(void);

TAVRIC_END_DECLS

#endif
