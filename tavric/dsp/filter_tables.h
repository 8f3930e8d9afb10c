/* Fixed IIR coefficient tables, (denominator, numerator) pairs in the
 * convention a0*y[n] = sum b_k x[n-k] - sum_{k>0} a_k y[n-k], a0 = 1.
 * a0/b0 .. a2/b2 and aACC/bACC, aPPG/bPPG are second-order Butterworth
 * band-passes (4 poles); aMATCH/bMATCH is a 50-tap matched FIR. */
#ifndef TAVRIC_DSP_FILTER_TABLES_H
#define TAVRIC_DSP_FILTER_TABLES_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

TAVRIC_API extern const double a0[5];
TAVRIC_API extern const double b0[5];
TAVRIC_API extern const double a1[5];
TAVRIC_API extern const double b1[5];
TAVRIC_API extern const double a2[5];
TAVRIC_API extern const double b2[5];
TAVRIC_API extern const float aACC[5];
TAVRIC_API extern const float bACC[5];
TAVRIC_API extern const float aPPG[5];
TAVRIC_API extern const float bPPG[5];
TAVRIC_API extern const float aMATCH[50];
TAVRIC_API extern const float bMATCH[50];

/* Set by the step counter to the table pair of its type; nothing reads them.
 * NULL until then. f is never set. */
TAVRIC_API extern const double *a;
TAVRIC_API extern const double *b;
TAVRIC_API extern const double *f;

TAVRIC_END_DECLS

#endif
