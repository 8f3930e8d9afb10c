/* Set-up and tear-down of the numerical routines. Neither is required: the
 * non-finite constants are valid from load and nothing else has state. */
#ifndef TAVRIC_NUMERICS_MATLAB_CODED_TOOLKIT_H
#define TAVRIC_NUMERICS_MATLAB_CODED_TOOLKIT_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

/* Stores the IEEE non-finite values in rtNaN ... rtMinusInfF again. */
TAVRIC_API void matlabCodedToolkit_initialize(void);
/* Does nothing: nothing in the numerical routines needs releasing. */
TAVRIC_API void matlabCodedToolkit_terminate(void);

TAVRIC_END_DECLS

#endif
