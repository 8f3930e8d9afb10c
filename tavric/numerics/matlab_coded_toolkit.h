/* Set-up and tear-down of the numerical routines. Neither is required: the
 * non-finite constants are valid from load and nothing else has state. */
#ifndef TAVRIC_NUMERICS_MATLAB_CODED_TOOLKIT_H
#define TAVRIC_NUMERICS_MATLAB_CODED_TOOLKIT_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

/* Calls rt_InitInfAndNaN. */
TAVRIC_API void matlabCodedToolkit_initialize(void);
/* Does nothing. */
TAVRIC_API void matlabCodedToolkit_terminate(void);

TAVRIC_END_DECLS

#endif
