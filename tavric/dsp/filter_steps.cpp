#include "tavric/dsp/filter_steps_internal.h"

#include <math.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace tavric::dsp {

namespace {

typedef float float4 __attribute__((vector_size(16)));
typedef float float8 __attribute__((vector_size(32)));

// Loads every lane before it stores any, so a vector may end where the next
// begins.
template <typename V>
TAVRIC_KERNEL void stepLanes(const float *a, const float *b, float *state, int k, float x,
                                                     float y) {
  V bk, ak, sk;
  std::memcpy(&bk, b + k, sizeof bk);
  std::memcpy(&ak, a + k, sizeof ak);
  std::memcpy(&sk, state + k, sizeof sk);
  const V next = (bk * x + sk) - ak * y;
  std::memcpy(state + k - 1, &next, sizeof next);
}

// Each new state entry needs only the old one above it, so a vector of them
// is made at a time, as wide as the build allows, then four, then one; every
// lane multiplies, adds and subtracts as the scalar line at the end does.
template <typename Wide>
TAVRIC_KERNEL float transposedStep(const float *a, const float *b, float *state, int order,
                                                           float x) {
  if (b == nullptr || state == nullptr || order < 1 || (order > 1 && a == nullptr)) return 0.0f;
  const float y = b[0] * x + state[0];
  constexpr int kWide = sizeof(Wide) / sizeof(float);
  int k = 1;
  for (; k + kWide <= order; k += kWide) stepLanes<Wide>(a, b, state, k, x, y);
  if (kWide > 4 && k + 4 <= order) {
    stepLanes<float4>(a, b, state, k, x, y);
    k += 4;
  }
  for (; k < order; ++k) state[k - 1] = (b[k] * x + state[k]) - a[k] * y;
  return y;
}

}  // namespace

float transposedDirectFormStepNarrow(const float *a, const float *b, float *state, int order, float x) {
  return transposedStep<float4>(a, b, state, order, x);
}

#if defined(TAVRIC_AVX2_BUILDS)
// AVX2 brings no FMA, and -ffp-contract=off keeps the products and sums apart.
__attribute__((target("avx2"))) float transposedDirectFormStepWide(const float *a, const float *b, float *state,
                                                                  int order, float x) {
  return transposedStep<float8>(a, b, state, order, x);
}
#endif

float transposedDirectFormStep(const float *a, const float *b, float *state, int order, float x) {
#if defined(TAVRIC_AVX2_BUILDS)
  if (hasAvx2()) return transposedDirectFormStepWide(a, b, state, order, x);
#endif
  return transposedDirectFormStepNarrow(a, b, state, order, x);
}

ZScoreWeights zScoreWeights(float meanWeight, float varianceWeight, float n) {
  ZScoreWeights w;
  w.p = 1.0f / n;
  w.keepMean = powf(1.0f - meanWeight, w.p);
  w.newMean = powf(meanWeight, w.p);
  // Weights that are each other's complement (0.9 and 0.1) raise the same
  // base twice; the same base and exponent give the same power.
  const float keepVarianceBase = 1.0f - varianceWeight;
  w.keepVariance = std::bit_cast<uint32_t>(keepVarianceBase) == std::bit_cast<uint32_t>(meanWeight)
                       ? w.newMean
                       : powf(keepVarianceBase, w.p);
  w.newVariance = std::bit_cast<uint32_t>(varianceWeight) == std::bit_cast<uint32_t>(1.0f - meanWeight)
                      ? w.keepMean
                      : powf(varianceWeight, w.p);
  return w;
}

float runningZScore(float *mean, float *variance, float x, float gain, float meanWeight, float varianceWeight,
                    float n) {
  if (mean == nullptr || variance == nullptr) return 0.0f;
  return runningZScore(mean, variance, x, gain, zScoreWeights(meanWeight, varianceWeight, n), n);
}

float hannWindowAt(float i, float length) {
  const float numerator = i + 1.0f;
  const float denominator = length + 1.0f;
  return static_cast<float>(
      0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(numerator) / static_cast<double>(denominator))));
}

}  // namespace tavric::dsp
