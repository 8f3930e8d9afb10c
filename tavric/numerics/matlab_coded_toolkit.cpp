/*
 * Initialisation forwards to rt_InitInfAndNaN on each call; termination has an empty body.
 */
#include "tavric/numerics/matlab_coded_toolkit.h"

#include "tavric/numerics/rt_nonfinite.h"

extern "C" {

void matlabCodedToolkit_initialize(void) { rt_InitInfAndNaN(); }

void matlabCodedToolkit_terminate(void) {}

}  // extern "C"
