#include "tavric/dsp/dtevireo.h"

#include <math.h>

#include <cmath>
#include <numbers>

extern "C" {

float DTEvireo_filter(const float *a, const float *b, float *state, int order, float x) {
  if (b == nullptr || state == nullptr || order < 1 || (order > 1 && a == nullptr)) return 0.0f;
  const float y = b[0] * x + state[0];
  for (int k = 1; k < order; ++k) state[k - 1] = (b[k] * x + state[k]) - a[k] * y;
  return y;
}

float DTEvireo_recursiveNormalization(float *mean, float *variance, float x, float gain, float meanWeight,
                                      float varianceWeight, float n) {
  if (mean == nullptr || variance == nullptr) return 0.0f;
  const float p = 1.0f / n;
  *mean = powf(1.0f - meanWeight, p) * *mean * (n - 1.0f) / n + powf(meanWeight, p) * gain * x / n;
  const float deviation = x - *mean;
  *variance = (n - 1.0f) * powf(1.0f - varianceWeight, p) * *variance / n +
              powf(varianceWeight, p) * gain * (deviation * deviation) / (n - 1.0f);
  return (x - *mean) / sqrtf(*variance);
}

float DTEvireo_hanning(float i, float length) {
  const float numerator = i + 1.0f;
  const float denominator = length + 1.0f;
  return static_cast<float>(
      0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(numerator) / static_cast<double>(denominator))));
}

}  // extern "C"
