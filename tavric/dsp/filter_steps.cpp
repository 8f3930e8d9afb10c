#include "tavric/dsp/filter_steps_internal.h"

#include <math.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace tavric::dsp {

float transposedDirectFormStep(const float *a, const float *b, float *state, int order, float x) {
  if (b == nullptr || state == nullptr || order < 1 || (order > 1 && a == nullptr)) return 0.0f;
  const float y = b[0] * x + state[0];
  // Each new state entry needs only the old one above it, so four are made
  // at a time (loaded before any of them is stored); every lane multiplies,
  // adds and subtracts as the scalar line below does.
  typedef float float4 __attribute__((vector_size(16)));
  int k = 1;
  for (; k + 4 <= order; k += 4) {
    float4 bk, ak, sk;
    std::memcpy(&bk, b + k, sizeof bk);
    std::memcpy(&ak, a + k, sizeof ak);
    std::memcpy(&sk, state + k, sizeof sk);
    const float4 next = (bk * x + sk) - ak * y;
    std::memcpy(state + k - 1, &next, sizeof next);
  }
  for (; k < order; ++k) state[k - 1] = (b[k] * x + state[k]) - a[k] * y;
  return y;
}

float runningZScore(float *mean, float *variance, float x, float gain, float meanWeight, float varianceWeight,
                    float n) {
  if (mean == nullptr || variance == nullptr) return 0.0f;
  const float p = 1.0f / n;
  *mean = powf(1.0f - meanWeight, p) * *mean * (n - 1.0f) / n + powf(meanWeight, p) * gain * x / n;
  const float deviation = x - *mean;
  *variance = (n - 1.0f) * powf(1.0f - varianceWeight, p) * *variance / n +
              powf(varianceWeight, p) * gain * (deviation * deviation) / (n - 1.0f);
  return (x - *mean) / sqrtf(*variance);
}

float hannWindowAt(float i, float length) {
  const float numerator = i + 1.0f;
  const float denominator = length + 1.0f;
  return static_cast<float>(
      0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(numerator) / static_cast<double>(denominator))));
}

}  // namespace tavric::dsp
