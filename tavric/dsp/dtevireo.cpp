/*
 * Exposes the internal one-sample filter steps with C linkage, passing arguments straight through.
 */
#include "tavric/dsp/dtevireo.h"

#include "tavric/dsp/filter_steps_internal.h"

extern "C" {

float DTEvireo_filter(const float *a, const float *b, float *state, int order, float x) {
  // A null b or state returns 0 and leaves state untouched.
  return tavric::dsp::transposedDirectFormStep(a, b, state, order, x);
}

float DTEvireo_recursiveNormalization(float *mean, float *variance, float x, float gain, float meanWeight,
                                      float varianceWeight, float n) {
  // Recomputes the weight powers on every call; a null mean or variance gives 0.
  return tavric::dsp::runningZScore(mean, variance, x, gain, meanWeight, varianceWeight, n);
}

// For length 3, i = 0, 1, 2 give about 0.5, 1, 0.5.
float DTEvireo_hanning(float i, float length) { return tavric::dsp::hannWindowAt(i, length); }

}  // extern "C"
