#include "tavric/dsp/fir_filter.h"

#include "tavric/dsp/fir_filter_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tavric/platform/record_layout_internal.h"

// Native callers read the fields through the header.
static_assert(std::is_standard_layout_v<FirFilter>);

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(FirFilter, samples) == 0);
static_assert(laid_out(offsetof(FirFilter, secondSamples), 8, 4));
static_assert(laid_out(offsetof(FirFilter, taps), 16, 8));
static_assert(laid_out(offsetof(FirFilter, stride), 24, 12));
static_assert(laid_out(offsetof(FirFilter, length), 28, 16));
static_assert(laid_out(offsetof(FirFilter, position), 32, 20));
static_assert(laid_out_at_least(sizeof(FirFilter), 36, 24));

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

// acc |= the bits of the lanes at from.
template <typename V>
TAVRIC_KERNEL void orBits(V &acc, const float *from) {
  V v;
  std::memcpy(&v, from, sizeof v);
  acc |= v;
}

// All ones in each lane of acc whose entry at from is an infinity or a NaN.
template <typename V>
TAVRIC_KERNEL void orSpecial(V &acc, const float *from) {
  constexpr uint32_t kExponent = 0x7f800000u;
  V v;
  std::memcpy(&v, from, sizeof v);
  acc |= (V)((v & kExponent) == kExponent);
}

typedef uint32_t uint4 __attribute__((vector_size(16)));
typedef uint32_t uint8 __attribute__((vector_size(32)));

// True when the taps between the strided ones are all zero, as
// FirFilter_init leaves them, and every sample in the ring is finite: the
// kernel then holds no more nonzero entries than its strided taps do. This
// runs for every sample, so it reads a vector at a time: the taps of each gap
// between two strided ones, then the ring, each entry once. Every test is an
// OR over entries, so a last load that reaches back over entries already seen
// changes nothing, and the order of the entries does not matter.
template <typename Lanes>
TAVRIC_KERNEL bool sparseAndFiniteLanes(const float *taps, const float *ring, int length, int stride) {
  constexpr int W = sizeof(Lanes) / sizeof(uint32_t);
  constexpr uint32_t kExponent = 0x7f800000u;
  // Bits of the taps off the stride, OR-ed; either zero counts as zero, so the
  // sign bit is dropped at the end.
  Lanes gapBits = {};
  uint32_t bits = 0;
  int j = 0;
  const int gap = stride - 1;
  if (gap == W) {
    // One vector a gap, as for the device's 13 taps at stride 9 in eight lanes.
#pragma GCC unroll 4
    for (; length - j >= stride; j += stride) orBits(gapBits, taps + j + 1);
  } else if (gap > W) {
    for (; length - j >= stride; j += stride) {
      const float *first = taps + j + 1;
      for (int i = 0; i + W <= gap; i += W) orBits(gapBits, first + i);
      if (gap % W != 0) orBits(gapBits, first + gap - W);
    }
  }
  // Gaps narrower than a vector, and a last gap the kernel's end cuts short.
  for (; j < length; j += stride) {
    const int end = length - j > stride ? j + stride : length;
    for (int i = j + 1; i < end; ++i) {
      uint32_t t;
      std::memcpy(&t, taps + i, sizeof t);
      bits |= t;
    }
    if (stride >= length - j) break;
  }
  // All ones in a lane that saw an infinity or a NaN.
  Lanes special = {};
  int k = 0;
#pragma GCC unroll 4
  for (; k + W <= length; k += W) orSpecial(special, ring + k);
  if (k < length) {
    if (length >= W) {
      orSpecial(special, ring + length - W);
    } else {
      for (; k < length; ++k) {
        uint32_t r;
        std::memcpy(&r, ring + k, sizeof r);
        bits |= (r & kExponent) == kExponent ? 0x7fffffffu : 0u;
      }
    }
  }
  const Lanes either = (gapBits & 0x7fffffffu) | special;
  for (int i = 0; i < W; ++i) bits |= either[i];
  return (bits & 0x7fffffffu) == 0;
}

}  // namespace

// Outside the anonymous namespace, so that the tests can run each build.
namespace tavric::dsp {

bool sparseAndFiniteNarrow(const float *taps, const float *ring, int length, int stride) {
  return sparseAndFiniteLanes<uint4>(taps, ring, length, stride);
}

#if defined(TAVRIC_AVX2_BUILDS)
// Eight lanes with AVX2 (no FMA: nothing here multiplies).
__attribute__((target("avx2"))) bool sparseAndFiniteWide(const float *taps, const float *ring, int length, int stride) {
  return sparseAndFiniteLanes<uint8>(taps, ring, length, stride);
}
#endif

}  // namespace tavric::dsp

namespace {

bool sparseAndFinite(const float *taps, const float *ring, int length, int stride) {
#if defined(TAVRIC_AVX2_BUILDS)
  if (tavric::dsp::hasAvx2()) return tavric::dsp::sparseAndFiniteWide(taps, ring, length, stride);
#endif
  return tavric::dsp::sparseAndFiniteNarrow(taps, ring, length, stride);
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
  // Two runs again, before and after the ring's end, one chain.
  float sum = 0.0f;
  const int head = length - start;
  int k = 0;
  for (; k < head; k += stride) sum += taps[k] * ring[start + k];
  for (; k < length; k += stride) sum += taps[k] * ring[k - head];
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
  // ring, which is the only history such a ring holds. From a p inside the
  // ring one subtraction wraps it; only what is left takes a division.
  std::int64_t delayed = static_cast<std::int64_t>(p) + length / 2 - 3;
  if (delayed >= length) delayed -= length;
  if (delayed < 0 || delayed >= length) {
    delayed %= length;
    if (delayed < 0) delayed += length;
  }
  total += filter->secondSamples[delayed];
  filter->position = p + 1 == length ? 0 : p + 1;
  return total;
}

}  // extern "C"
