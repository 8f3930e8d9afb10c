/*
 * Adapts n weights so that a weighted sum of reference block means follows the mean of the newest
 * signal block, and returns the difference. Init builds the record with its arrays; addSignal
 * advances two rings and updates the means incrementally; evaluate calls addSignal first, then
 * derives gain, error, weights and covariance from the refreshed means. All state lives in the
 * record, so each result depends on every pair pushed before it. A weightCount of 0 marks a record
 * without arrays, which addSignal and evaluate leave untouched.
 */
#include "tavric/dsp/kalman_filter_v1.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tavric/dsp/kalman_fast_internal.h"

// Native callers read the fields through the header.
static_assert(std::is_standard_layout_v<KalmanFilter_v1>);

namespace {

using tavric::dsp::zeroed_array;

void release_arrays(KalmanFilter_v1 *filter) {
  std::free(filter->signalRing);
  std::free(filter->referenceRing);
  std::free(filter->regressor);
  std::free(filter->weights);
  std::free(filter->gainVector);
  std::free(filter->covariance);
  std::free(filter->covarianceNext);
  std::free(filter->identity);
  std::free(filter->processNoiseMatrix);
  std::free(filter->rowWork);
}

bool usable(const KalmanFilter_v1 *filter) { return filter != nullptr && filter->weightCount > 0; }

// The sample `age` pushes before the newest in a ring of `size`.
float aged(const float *ring, std::int64_t size, std::int64_t newest, std::int64_t age) {
  // The remainder takes the sign of the dividend, so a wrapped index comes out negative: newest 1,
  // age 4, size 5 gives -3, and adding 5 gives slot 2.
  std::int64_t slot = (newest - age) % size;
  if (slot < 0) slot += size;
  return ring[slot];
}

}  // namespace

extern "C" {

void KalmanFilter_v1_dealloc(KalmanFilter_v1 *filter) {
  if (filter == nullptr) return;
  release_arrays(filter);
  std::free(filter);
}

void KalmanFilter_v1_init(KalmanFilter_v1 **slot, int n, int M, float noise) {
  if (slot == nullptr) return;
  // The old value of the slot is freed here, so it must be NULL or a live filter, not
  // uninitialised memory.
  KalmanFilter_v1_dealloc(*slot);
  auto *filter = zeroed_array<KalmanFilter_v1>(1);
  *slot = filter;
  if (filter == nullptr || n <= 0 || M <= 0) return;
  // Computed in 64 bits because the product can exceed int, while referencePosition is an int: n =
  // 65536 with M = 32768 is rejected and the record stays empty.
  const std::int64_t referenceSize = static_cast<std::int64_t>(n) * M + 1;
  if (referenceSize > std::numeric_limits<int>::max()) return;
  const auto size = static_cast<std::size_t>(n);
  filter->signalRing = zeroed_array<float>(static_cast<std::size_t>(M) + 1);
  filter->referenceRing = zeroed_array<float>(static_cast<std::size_t>(referenceSize));
  filter->regressor = zeroed_array<float>(size);
  filter->weights = zeroed_array<float>(size);
  filter->gainVector = zeroed_array<float>(size);
  filter->rowWork = zeroed_array<float>(size);
  filter->covariance = zeroed_array<float>(size * size);
  filter->covarianceNext = zeroed_array<float>(size * size);
  filter->identity = zeroed_array<float>(size * size);
  filter->processNoiseMatrix = zeroed_array<float>(size * size);
  if (filter->signalRing == nullptr || filter->referenceRing == nullptr || filter->regressor == nullptr ||
      filter->weights == nullptr || filter->gainVector == nullptr || filter->rowWork == nullptr ||
      filter->covariance == nullptr || filter->covarianceNext == nullptr || filter->identity == nullptr ||
      filter->processNoiseMatrix == nullptr) {
    // Arrays that were not obtained are still NULL, which free accepts. Clearing the record
    // afterwards keeps a later dealloc from freeing the others twice.
    release_arrays(filter);
    std::memset(static_cast<void *>(filter), 0, sizeof(*filter));
    return;
  }
  // Set only once every array exists, since usable() tests nothing but this count.
  filter->weightCount = n;
  filter->blockLength = M;
  filter->processNoise = noise;
  for (std::size_t i = 0; i < size; ++i) {
    filter->identity[i * size + i] = 1.0f;
    filter->processNoiseMatrix[i * size + i] = noise;
  }
}

void KalmanFilter_v1_addSignal(KalmanFilter_v1 *filter, float signal, float reference) {
  if (!usable(filter)) return;
  const std::int64_t n = filter->weightCount;
  const std::int64_t M = filter->blockLength;
  const float blockLength = static_cast<float>(M);

  // The extra slot keeps the sample of age M readable after the newest is written. Unfilled slots
  // read as 0, so with M = 4 a first sample of 8 gives a mean of 2.
  const std::int64_t signalSize = M + 1;
  filter->signalPosition = static_cast<int>((filter->signalPosition + 1) % signalSize);
  filter->signalRing[filter->signalPosition] = signal;
  const float leaving = aged(filter->signalRing, signalSize, filter->signalPosition, M);
  filter->signalMean += (signal - leaving) / blockLength;

  const std::int64_t referenceSize = n * M + 1;
  filter->referencePosition = static_cast<int>((filter->referencePosition + 1) % referenceSize);
  filter->referenceRing[filter->referencePosition] = reference;
  // Each block mean gains the sample entering its block and loses the one leaving. With n = 3 and
  // M = 4, i = 2 uses ages 0 and 4, i = 0 uses ages 8 and 12, the oldest of 13 slots.
  for (std::int64_t i = 0; i < n; ++i) {
    const float entering = aged(filter->referenceRing, referenceSize, filter->referencePosition, (n - 1 - i) * M);
    const float left = aged(filter->referenceRing, referenceSize, filter->referencePosition, (n - i) * M);
    filter->regressor[i] += (entering - left) / blockLength;
  }
}

float KalmanFilter_v1_evaluate(KalmanFilter_v1 *filter, float signal, float reference) {
  if (!usable(filter)) return 0.0f;
  KalmanFilter_v1_addSignal(filter, signal, reference);
  const auto n = static_cast<std::size_t>(filter->weightCount);
  const float *r = filter->regressor;
  float *k = filter->gainVector;
  float *w = filter->weights;

  tavric::dsp::multiply_matrix_vector(filter->covariance, r, k, n);
  // k holds P r until the whole denominator is summed; only then is it divided in place into the
  // gain.
  double denominator = 1.0;
  for (std::size_t i = 0; i < n; ++i) denominator += static_cast<double>(k[i]) * r[i];

  double error = filter->signalMean;
  for (std::size_t i = 0; i < n; ++i) {
    k[i] = static_cast<float>(k[i] / denominator);
    error = error - static_cast<double>(r[i]) * w[i];
  }
  // Needs the finished error, taken with the old weights. On the first call the covariance is
  // zero, so the gain is zero and the weights stay put.
  for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<float>(w[i] + k[i] * error);

  tavric::dsp::update_covariance(filter->covariance, filter->covarianceNext, filter->identity,
                                 filter->processNoiseMatrix, k, r, filter->rowWork, 1.0f, false, n);
  return static_cast<float>(-error);
}

}  // extern "C"
