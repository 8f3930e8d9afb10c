#include "tavric/dsp/kalman_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "tavric/dsp/avx2_builds_internal.h"
#include "tavric/dsp/kalman_internal.h"
#include "tavric/platform/record_layout_internal.h"

// Native callers read the fields through the header.
static_assert(std::is_standard_layout_v<KalmanFilter>);

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(KalmanFilter, weightCount) == 0);
static_assert(offsetof(KalmanFilter, processNoise) == 8);
static_assert(offsetof(KalmanFilter, processNoiseMin) == 16);
static_assert(offsetof(KalmanFilter, processNoiseMax) == 24);
static_assert(offsetof(KalmanFilter, processNoiseStep) == 32);
static_assert(offsetof(KalmanFilter, covarianceScale) == 40);
static_assert(laid_out(offsetof(KalmanFilter, signalWindow), 48, 44));
static_assert(laid_out(offsetof(KalmanFilter, referenceWindow), 56, 48));
static_assert(laid_out(offsetof(KalmanFilter, warmupCount), 64, 52));
static_assert(laid_out(offsetof(KalmanFilter, weights), 72, 56));
static_assert(laid_out(offsetof(KalmanFilter, gainVector), 80, 60));
static_assert(laid_out(offsetof(KalmanFilter, covarianceNext), 88, 64));
static_assert(laid_out(offsetof(KalmanFilter, covariance), 96, 68));
static_assert(laid_out(offsetof(KalmanFilter, identity), 104, 72));
static_assert(laid_out(offsetof(KalmanFilter, processNoiseMatrix), 112, 76));
static_assert(laid_out(offsetof(KalmanFilter, motionScore), 120, 80));
static_assert(laid_out_at_least(sizeof(KalmanFilter), 124, 84));

namespace {

using tavric::dsp::zeroed_array;

// Motion thresholds on the reference change over two samples and the signal
// range over the window: above the first pair the noise rises, above the
// second the motion score is refreshed.
constexpr float kNoiseReference = 80.0f;
constexpr float kNoiseSignal = 540.0f;
constexpr float kMotionReference = 20.0f;
constexpr float kMotionSignal = 400.0f;
constexpr double kMotionDecay = 0.005;
constexpr double kNoiseRange = 50000.0;

void release_arrays(KalmanFilter *filter) {
  std::free(filter->signalWindow);
  std::free(filter->referenceWindow);
  std::free(filter->weights);
  std::free(filter->gainVector);
  std::free(filter->covarianceNext);
  std::free(filter->covariance);
  std::free(filter->identity);
  std::free(filter->processNoiseMatrix);
  std::free(filter->rowWork);
}

}  // namespace

namespace {

bool usable(const KalmanFilter *filter) { return filter != nullptr && filter->weightCount > 0; }

// The nine-weight step, chosen once when the library loads (after the
// processor query of avx2_builds_internal.h, which this file includes
// first, so that the choice sees its answer).
const tavric::dsp::NineKernels *const kNineStep = tavric::dsp::nine_kernels(tavric::dsp::nine_path());

void shift_in(float *window, std::size_t n, float value) {
  // The device's nine weights move by a copy of known size, a few register
  // moves instead of a call.
  if (n == 9) {
    std::memmove(window, window + 1, 8 * sizeof(float));
  } else {
    std::memmove(window, window + 1, (n - 1) * sizeof(float));
  }
  window[n - 1] = value;
}

void refresh_noise_diagonal(double *noise, double value, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    double &q = noise[i * n + i];
    if (std::memcmp(&q, &value, sizeof q) != 0) q = value;
  }
}

// The same for a size known when compiling, unrolled.
template <std::size_t N>
void refresh_noise_diagonal(double *noise, double value) {
#pragma GCC unroll 16
  for (std::size_t i = 0; i < N; ++i) {
    double &q = noise[i * N + i];
    if (std::memcmp(&q, &value, sizeof q) != 0) q = value;
  }
}

}  // namespace

extern "C" {

void KalmanFilter_dealloc(KalmanFilter *filter) {
  if (filter == nullptr) return;
  release_arrays(filter);
  std::free(filter);
}

void KalmanFilter_init(KalmanFilter **slot, int steps, int n, double minimumNoise) {
  if (slot == nullptr) return;
  KalmanFilter_dealloc(*slot);
  auto *filter = zeroed_array<KalmanFilter>(1);
  *slot = filter;
  if (filter == nullptr || n <= 0) return;
  const auto size = static_cast<std::size_t>(n);
  filter->signalWindow = zeroed_array<float>(size);
  filter->referenceWindow = zeroed_array<float>(size);
  filter->weights = zeroed_array<float>(size);
  filter->gainVector = zeroed_array<float>(size);
  filter->rowWork = zeroed_array<float>(size);
  filter->covarianceNext = zeroed_array<float>(size * size);
  filter->covariance = zeroed_array<float>(size * size);
  filter->identity = zeroed_array<float>(size * size);
  filter->processNoiseMatrix = zeroed_array<double>(size * size);
  if (filter->signalWindow == nullptr || filter->referenceWindow == nullptr || filter->weights == nullptr ||
      filter->gainVector == nullptr || filter->rowWork == nullptr || filter->covarianceNext == nullptr ||
      filter->covariance == nullptr || filter->identity == nullptr || filter->processNoiseMatrix == nullptr) {
    release_arrays(filter);
    std::memset(static_cast<void *>(filter), 0, sizeof(*filter));
    return;
  }
  filter->weightCount = n;
  filter->processNoise = minimumNoise;
  filter->processNoiseMin = minimumNoise;
  filter->processNoiseMax = kNoiseRange * minimumNoise;
  // Without a step count the noise jumps across its whole range at once.
  const double range = kNoiseRange * minimumNoise - minimumNoise;
  filter->processNoiseStep = steps > 0 ? range / steps : range;
  filter->covarianceScale = 0.992f;
  for (std::size_t i = 0; i < size; ++i) {
    filter->processNoiseMatrix[i * size + i] = minimumNoise;
    filter->identity[i * size + i] = 1.0f;
  }
  filter->warmupCount = n;
}

void KalmanFilter_addInput(KalmanFilter *filter, float signal, float reference) {
  if (!usable(filter)) return;
  const auto n = static_cast<std::size_t>(filter->weightCount);
  shift_in(filter->signalWindow, n, signal);
  shift_in(filter->referenceWindow, n, reference);
}

float KalmanFilter_evaluate(KalmanFilter *filter, float signal, float reference) {
  if (!usable(filter)) return 0.0f;
  const auto n = static_cast<std::size_t>(filter->weightCount);
  const float *u = filter->referenceWindow;
  const float *d = filter->signalWindow;
  KalmanFilter_addInput(filter, signal, reference);

  // The count stops at 0 instead of running on towards overflow.
  if (filter->warmupCount > 0) {
    --filter->warmupCount;
    return 0.0f;
  }

  // With fewer than three weights the two-sample reference change shrinks to
  // the span the window has.
  const std::size_t back = n >= 3 ? n - 3 : 0;
  const float referenceChange = std::fabs(u[n - 1] - u[back]);
  const float signalRange = std::fabs(d[n - 1] - d[0]);

  if (referenceChange > kNoiseReference || signalRange > kNoiseSignal) {
    filter->processNoise = std::min(filter->processNoise + filter->processNoiseStep, filter->processNoiseMax);
  } else {
    filter->processNoise = std::max(filter->processNoise - filter->processNoiseStep, filter->processNoiseMin);
  }
  // Stored only where it changes (bit for bit), which is seldom: the update
  // reads the matrix in wide blocks, and a block still waiting on small
  // stores just made to it has to wait for them to reach the cache.
  if (n == 9) {
    refresh_noise_diagonal<9>(filter->processNoiseMatrix, filter->processNoise);
  } else {
    refresh_noise_diagonal(filter->processNoiseMatrix, filter->processNoise, n);
  }

  if (referenceChange > kMotionReference || signalRange > kMotionSignal) {
    filter->motionScore = 1.0f;
  } else if (filter->processNoise == filter->processNoiseMin) {
    filter->motionScore = static_cast<float>(static_cast<double>(filter->motionScore) - kMotionDecay);
    if (filter->motionScore < 0.0f) filter->motionScore = 0.0f;
  }

  float *k = filter->gainVector;
  float *w = filter->weights;
  if (n == 9) {
    // Null only before this file's initialisers ran (a call from another
    // library's start-up): the baseline build, of the same bits, stands in.
    const tavric::dsp::NineKernels *step =
        kNineStep != nullptr ? kNineStep : tavric::dsp::nine_kernels(tavric::dsp::NinePath::kBaseline);
    const float error = step->adapt(filter->covariance, filter->covarianceNext, filter->identity,
                                    filter->processNoiseMatrix, u, d, k, w, filter->covarianceScale);
    std::swap(filter->covariance, filter->covarianceNext);
    return -error;
  }
  const float error =
      tavric::dsp::adapt_readable(filter->covariance, filter->covarianceNext, filter->identity,
                                  filter->processNoiseMatrix, u, d, k, w, filter->rowWork, filter->covarianceScale, n);
  std::swap(filter->covariance, filter->covarianceNext);
  return -error;
}

}  // extern "C"
