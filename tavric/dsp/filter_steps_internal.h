// One-sample filter steps on caller-owned state, behind the names dtevireo.h
// exports and used by the heart-rate estimator; internal, the umbrella header
// leaves it out.
#ifndef TAVRIC_DSP_FILTER_STEPS_INTERNAL_H
#define TAVRIC_DSP_FILTER_STEPS_INTERNAL_H

#include <math.h>

#include "tavric/dsp/avx2_builds_internal.h"

namespace tavric::dsp {

// One step of y = b/a in transposed direct form II with `order` coefficients
// each; a[0] is taken as 1 and not read. state: order floats, zero at the
// start, kept by the caller (its last entry stays 0). Returns 0 and touches
// nothing for order < 1 or a missing array.
float transposedDirectFormStep(const float *a, const float *b, float *state, int order, float x);
// The builds it chooses from, to the same bits: four lanes for every
// processor, and on x86-64 eight for one with AVX2 (only call it there).
float transposedDirectFormStepNarrow(const float *a, const float *b, float *state, int order, float x);
#if defined(TAVRIC_AVX2_BUILDS)
float transposedDirectFormStepWide(const float *a, const float *b, float *state, int order, float x);
#endif

// Updates *mean and *variance with x (weights meanWeight, varianceWeight in
// 0..1, raised to the power 1/n) and returns the z-score of x against them.
// n is the number of samples seen plus one, n > 1.
float runningZScore(float *mean, float *variance, float x, float gain, float meanWeight, float varianceWeight,
                    float n);

// The weights of runningZScore raised to the power p = 1/n: four powers
// that depend on the weights and n alone, for callers that update more than
// once with the same n.
struct ZScoreWeights {
  float p;
  float keepMean;      // (1 - meanWeight)^p
  float newMean;       // meanWeight^p
  float keepVariance;  // (1 - varianceWeight)^p
  float newVariance;   // varianceWeight^p
};
ZScoreWeights zScoreWeights(float meanWeight, float varianceWeight, float n);

// runningZScore with its powers taken from w = zScoreWeights(..., n); the
// same operations in the same order, so the same result to the bit.
inline float runningZScore(float *mean, float *variance, float x, float gain, const ZScoreWeights &w, float n) {
  *mean = w.keepMean * *mean * (n - 1.0f) / n + w.newMean * gain * x / n;
  const float deviation = x - *mean;
  *variance = (n - 1.0f) * w.keepVariance * *variance / n + w.newVariance * gain * (deviation * deviation) / (n - 1.0f);
  return (x - *mean) / sqrtf(*variance);
}

// Hann window value 0.5*(1 - cos(2*pi*(i+1)/(length+1))), i = 0..length-1:
// the window without its two zero end points.
float hannWindowAt(float i, float length);

}  // namespace tavric::dsp

#endif
