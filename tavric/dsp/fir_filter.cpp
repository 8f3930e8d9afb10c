#include "tavric/dsp/fir_filter.h"

#include "tavric/dsp/fir_filter_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

// Native callers read the fields through the header.
static_assert(std::is_standard_layout_v<FirFilter>);

namespace {

// sum_k taps[k] * ring[(start + k) % length], from k = 0 upward; split in two
// runs so the hot loop has no modulo.
float convolve(const float *taps, const float *ring, int length, int start) {
  float sum = 0.0f;
  const int head = length - start;
  // Unrolled for the loop's own bookkeeping only: the sum is one chain.
#pragma GCC unroll 4
  for (int k = 0; k < head; ++k) sum += taps[k] * ring[start + k];
#pragma GCC unroll 4
  for (int k = head; k < length; ++k) sum += taps[k] * ring[k - head];
  return sum;
}

// True when the taps between the strided ones are all zero, as
// FirFilter_init leaves them, and every sample in the ring is finite: the
// kernel then holds no more nonzero entries than its strided taps do. Both
// are looked at four entries at a time in one pass over the kernel and the
// ring, since this runs for every sample; the order does not matter here.
bool sparseAndFinite(const float *taps, const float *ring, int length, int stride) {
  typedef uint32_t uint4 __attribute__((vector_size(16)));
  typedef int32_t int4 __attribute__((vector_size(16)));
  constexpr uint32_t kExponent = 0x7f800000u;
  int4 lanes = {};
  uint4 infinite = {};
  int k = 0;
  for (; k + 4 <= length; k += 4) {
    uint4 t;
    uint4 r;
    std::memcpy(&t, taps + k, sizeof t);
    std::memcpy(&r, ring + k, sizeof r);
    lanes -= (t << 1) != 0;  // -1 where nonzero; either zero counts as zero
    infinite |= (r & kExponent) == kExponent;
  }
  int nonzero = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  uint32_t notFinite = infinite[0] | infinite[1] | infinite[2] | infinite[3];
  for (; k < length; ++k) {
    uint32_t t;
    uint32_t r;
    std::memcpy(&t, taps + k, sizeof t);
    std::memcpy(&r, ring + k, sizeof r);
    nonzero += (t << 1) != 0;
    notFinite |= (r & kExponent) == kExponent;
  }
  for (int j = 0; j < length; j += stride) {
    uint32_t t;
    std::memcpy(&t, taps + j, sizeof t);
    nonzero -= (t << 1) != 0;
  }
  return nonzero == 0 && notFinite == 0;
}

// The same sum for a spread kernel, over the strided taps only. A zero tap
// times a finite sample adds a signed zero, which leaves the sum as it was:
// the sum starts at +0, and a sum of floats is -0 only when both terms are,
// so it is never -0 and x + (+-0) == x. A zero tap on an infinite or NaN
// sample makes a NaN, so then every tap is taken.
float convolveFilter(const FirFilter *filter, int start) {
  const int length = filter->length;
  const int stride = filter->stride;
  const float *taps = filter->taps;
  const float *ring = filter->samples;
  if (stride <= 1 || !sparseAndFinite(taps, ring, length, stride)) {
    return convolve(taps, ring, length, start);
  }
  float sum = 0.0f;
  int slot = start;
  for (int k = 0; k < length; k += stride) {
    sum += taps[k] * ring[slot];
    slot += stride;
    if (slot >= length) slot -= length;
  }
  return sum;
}

bool usable(const FirFilter *filter) { return filter != nullptr && filter->length > 0; }

// convolve() for two rings of one length read from one start.
void convolveTwo(const float *tapsA, const float *ringA, const float *tapsB, const float *ringB, int length, int start,
                 float *outA, float *outB) {
  float a = 0.0f;
  float b = 0.0f;
  const int head = length - start;
  for (int k = 0; k < head; ++k) {
    a += tapsA[k] * ringA[start + k];
    b += tapsB[k] * ringB[start + k];
  }
  for (int k = head; k < length; ++k) {
    a += tapsA[k] * ringA[k - head];
    b += tapsB[k] * ringB[k - head];
  }
  *outA = a;
  *outB = b;
}

}  // namespace

namespace tavric::dsp {

void filterPair(FirFilter *a, float xa, FirFilter *b, float xb, float *ya, float *yb) {
  const bool together = usable(a) && usable(b) && a != b && a->stride <= 1 && b->stride <= 1 &&
                        a->length == b->length && a->position == b->position;
  if (!together) {
    *ya = FirFilter_filter(a, xa);
    *yb = FirFilter_filter(b, xb);
    return;
  }
  const int length = a->length;
  const int p = a->position;
  a->samples[p] = xa;
  b->samples[p] = xb;
  const int next = p + 1 == length ? 0 : p + 1;
  a->position = next;
  b->position = next;
  convolveTwo(a->taps, a->samples, b->taps, b->samples, length, next, ya, yb);
}

}  // namespace tavric::dsp

extern "C" {

void FirFilter_dealloc(FirFilter *filter) {
  if (filter == nullptr) return;
  std::free(filter->samples);
  std::free(filter->secondSamples);
  std::free(filter->taps);
  std::free(filter);
}

void FirFilter_init(FirFilter **slot, int tapCount, const float *taps, int stride) {
  if (slot == nullptr) return;
  FirFilter_dealloc(*slot);
  auto *filter = static_cast<FirFilter *>(std::calloc(1, sizeof(FirFilter)));
  *slot = filter;
  if (filter == nullptr || taps == nullptr || tapCount <= 0 || stride <= 0) return;
  const std::int64_t length = static_cast<std::int64_t>(tapCount) * stride;
  if (length > std::numeric_limits<int>::max()) return;
  const auto size = static_cast<std::size_t>(length);
  filter->samples = static_cast<float *>(std::calloc(size, sizeof(float)));
  filter->secondSamples = static_cast<float *>(std::calloc(size, sizeof(float)));
  filter->taps = static_cast<float *>(std::calloc(size, sizeof(float)));
  if (filter->samples == nullptr || filter->secondSamples == nullptr || filter->taps == nullptr) {
    std::free(filter->samples);
    std::free(filter->secondSamples);
    std::free(filter->taps);
    filter->samples = filter->secondSamples = filter->taps = nullptr;
    return;
  }
  for (int i = 0; i < tapCount; ++i) filter->taps[static_cast<std::size_t>(i) * static_cast<std::size_t>(stride)] = taps[i];
  filter->stride = stride;
  filter->length = static_cast<int>(length);
}

float FirFilter_filter(FirFilter *filter, float x) {
  if (!usable(filter)) return 0.0f;
  filter->samples[filter->position] = x;
  filter->position = filter->position + 1 == filter->length ? 0 : filter->position + 1;
  return convolveFilter(filter, filter->position);
}

float FirFilter_filterAndSum(FirFilter *filter, float x, float second) {
  if (!usable(filter)) return 0.0f;
  const int length = filter->length;
  const int p = filter->position;
  filter->samples[p] = x;
  filter->secondSamples[p] = second;
  float total = convolveFilter(filter, p);
  // The delayed slot p + length/2 - 3 is negative on rings shorter than 6;
  // wrapping it keeps the delay of length - length/2 + 3 pushes modulo the
  // ring, which is the only history such a ring holds.
  std::int64_t delayed = (static_cast<std::int64_t>(p) + length / 2 - 3) % length;
  if (delayed < 0) delayed += length;
  total += filter->secondSamples[delayed];
  filter->position = p + 1 == length ? 0 : p + 1;
  return total;
}

}  // extern "C"
