/* Names kept for native callers that link them: three stateless one-sample
 * steps on caller-owned state. */
#ifndef TAVRIC_DSP_DTEVIREO_H
#define TAVRIC_DSP_DTEVIREO_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

/* One IIR/FIR step y = b/a in transposed direct form II, order coefficients
 * each; a[0] is taken as 1 and not read. state: order floats, zero at the
 * start, kept by the caller (its last entry stays 0). Returns 0 for order < 1. */
TAVRIC_API float DTEvireo_filter(const float *a, const float *b, float *state, int order, float x);

/* Running z-score: updates *mean and *variance with x (weights meanWeight,
 * varianceWeight in 0..1, applied to the power 1/n) and returns the z-score
 * of x against them. n is the number of samples seen plus one, n > 1. */
TAVRIC_API float DTEvireo_recursiveNormalization(float *mean, float *variance, float x, float gain,
                                                 float meanWeight, float varianceWeight, float n);

/* Hann window value 0.5*(1 - cos(2*pi*(i+1)/(length+1))) for i = 0..length-1. */
TAVRIC_API float DTEvireo_hanning(float i, float length);

TAVRIC_END_DECLS

#endif
