// One-sample filter steps on caller-owned state, behind the names dtevireo.h
// exports and used by the heart-rate estimator; internal, the umbrella header
// leaves it out.
#pragma once

namespace tavric::dsp {

// One step of y = b/a in transposed direct form II with `order` coefficients
// each; a[0] is taken as 1 and not read. state: order floats, zero at the
// start, kept by the caller (its last entry stays 0). Returns 0 and touches
// nothing for order < 1 or a missing array.
float transposedDirectFormStep(const float *a, const float *b, float *state, int order, float x);

// Updates *mean and *variance with x (weights meanWeight, varianceWeight in
// 0..1, raised to the power 1/n) and returns the z-score of x against them.
// n is the number of samples seen plus one, n > 1.
float runningZScore(float *mean, float *variance, float x, float gain, float meanWeight, float varianceWeight,
                    float n);

// Hann window value 0.5*(1 - cos(2*pi*(i+1)/(length+1))), i = 0..length-1:
// the window without its two zero end points.
float hannWindowAt(float i, float length);

}  // namespace tavric::dsp
