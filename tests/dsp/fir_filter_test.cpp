#include "tavric/dsp/fir_filter.h"

#include "tavric/dsp/fir_filter_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "support/alloc_counter.h"

namespace {

struct FirHolder {
  FirFilter *filter = nullptr;
  FirHolder(int count, const float *taps, int stride) { FirFilter_init(&filter, count, taps, stride); }
  ~FirHolder() { FirFilter_dealloc(filter); }
};

TEST(FirFilter, SpreadsTheKernelByItsStride) {
  const float taps[] = {1, 2, 3};
  FirHolder h(3, taps, 2);
  ASSERT_EQ(h.filter->length, 6);
  EXPECT_EQ(h.filter->stride, 2);
  EXPECT_EQ(std::vector<float>(h.filter->taps, h.filter->taps + 6), (std::vector<float>{1, 0, 2, 0, 3, 0}));
}

TEST(FirFilter, FirstTapWeightsTheOldestSample) {
  const float taps[] = {1, 0, 0};
  FirHolder h(3, taps, 1);
  EXPECT_EQ(FirFilter_filter(h.filter, 5), 0);
  EXPECT_EQ(FirFilter_filter(h.filter, 6), 0);
  EXPECT_EQ(FirFilter_filter(h.filter, 7), 5);
}

// The ring form against the plain convolution of the spread kernel:
// y[t] = sum_i tap_i * x[t - (length - 1) + i * stride].
TEST(FirFilter, MatchesDirectConvolutionAcrossCallsAndWraps) {
  const float taps[] = {3, -1, 4, 1, -5};
  const int stride = 3;
  const int length = 15;
  FirHolder h(5, taps, stride);
  std::vector<float> x;
  for (int t = 0; t < 100; ++t) x.push_back(static_cast<float>((t * 7) % 11 - 5));
  for (int t = 0; t < 100; ++t) {
    float want = 0;
    for (int i = 0; i < 5; ++i) {
      const int at = t - (length - 1) + i * stride;
      if (at >= 0) want += taps[i] * x[at];
    }
    ASSERT_EQ(FirFilter_filter(h.filter, x[t]), want) << t;
  }
}

TEST(FirFilter, FilterAndSumWorkedCases) {
  const float taps[] = {1, 0, 0, 0, 0, 0};
  {
    FirHolder h(6, taps, 1);
    EXPECT_EQ(FirFilter_filterAndSum(h.filter, 5, 0), 5);
    EXPECT_EQ(FirFilter_filterAndSum(h.filter, 6, 0), 6);
    EXPECT_EQ(FirFilter_filterAndSum(h.filter, 7, 0), 7);
  }
  FirHolder h(6, taps, 1);
  EXPECT_EQ(FirFilter_filterAndSum(h.filter, 5, 1), 6);
  EXPECT_EQ(FirFilter_filterAndSum(h.filter, 6, 2), 8);
  EXPECT_EQ(FirFilter_filterAndSum(h.filter, 7, 3), 10);
}

TEST(FirFilter, FilterAndSumKernelWeightsNewestFirst) {
  const float taps[] = {0, 1, 0, 0, 0, 0, 0};  // tap 1 pairs with the sample 6 pushes back
  FirHolder h(7, taps, 1);
  for (int t = 0; t < 20; ++t) {
    const float want = t >= 6 ? static_cast<float>(t - 6 + 1) : 0.0f;
    // second input 0: only the kernel contributes
    ASSERT_EQ(FirFilter_filterAndSum(h.filter, static_cast<float>(t + 1), 0), want) << t;
  }
}

// With an all-zero kernel the output is the delayed second input alone:
// (length - length/2 + 3) pushes late, wrapped into rings shorter than that.
TEST(FirFilter, FilterAndSumDelaysTheSecondInput) {
  struct Case {
    int length;
    int delay;
  };
  const Case cases[] = {{1, 0}, {2, 0}, {3, 2}, {4, 1}, {5, 1}, {6, 0}, {7, 0}, {8, 7}, {31, 19}, {117, 62}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<float> taps(static_cast<size_t>(c.length), 0.0f);
    FirHolder h(c.length, taps.data(), 1);
    for (int t = 0; t < 3 * c.length + 10; ++t) {
      const float want = t >= c.delay ? static_cast<float>(t - c.delay + 1) : 0.0f;
      ASSERT_EQ(FirFilter_filterAndSum(h.filter, 0, static_cast<float>(t + 1)), want) << t;
    }
  }
  // The device manager's 13 taps at stride 9.
  std::vector<float> taps(13, 0.0f);
  FirHolder h(13, taps.data(), 9);
  ASSERT_EQ(h.filter->length, 117);
  for (int t = 0; t < 300; ++t) {
    const float want = t >= 62 ? static_cast<float>(t - 62 + 1) : 0.0f;
    ASSERT_EQ(FirFilter_filterAndSum(h.filter, 0, static_cast<float>(t + 1)), want) << t;
  }
}

TEST(FirFilter, EmptyFiltersReturnZero) {
  const float taps[] = {1, 2};
  FirHolder none(3, nullptr, 1);
  FirHolder no_count(0, taps, 1);
  FirHolder no_stride(2, taps, 0);
  FirHolder too_long(0x7fffffff, taps, 2);
  for (FirFilter *filter : {none.filter, no_count.filter, no_stride.filter, too_long.filter}) {
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->length, 0);
    EXPECT_EQ(FirFilter_filter(filter, 3), 0.0f);
    EXPECT_EQ(FirFilter_filterAndSum(filter, 3, 4), 0.0f);
  }
  EXPECT_EQ(FirFilter_filter(nullptr, 1), 0.0f);
  EXPECT_EQ(FirFilter_filterAndSum(nullptr, 1, 1), 0.0f);
  FirFilter_dealloc(nullptr);
}

TEST(FirFilter, InitCopiesTheTapsAndReplacesTheOldFilter) {
  std::vector<float> taps = {2, 0, 0};
  FirHolder h(3, taps.data(), 1);
  taps[0] = 100;
  (void)FirFilter_filter(h.filter, 1);
  (void)FirFilter_filter(h.filter, 0);
  EXPECT_EQ(FirFilter_filter(h.filter, 0), 2);
  FirFilter_init(&h.filter, 3, taps.data(), 1);  // releases the first one (leak-checked under ASan)
  EXPECT_EQ(h.filter->taps[0], 100);
  EXPECT_EQ(h.filter->position, 0);
}

TEST(FirFilter, StepsAllocateNothing) {
  std::vector<float> taps(13, 0.25f);
  FirHolder h(13, taps.data(), 9);
  tavric_test::AllocationScope scope;
  for (int t = 0; t < 500; ++t) {
    (void)FirFilter_filter(h.filter, static_cast<float>(t));
    (void)FirFilter_filterAndSum(h.filter, static_cast<float>(t), -static_cast<float>(t));
  }
  EXPECT_EQ(scope.count(), 0);
}

// A spread kernel is summed over its strided taps only; the result must be
// the dense sum's to the bit: random taps and samples of both signs, a tap a
// caller set between the strided ones, and an infinite sample, which a zero
// tap turns into NaN (a strided one into an infinity) for as long as it is
// in the ring.
TEST(FirFilter, SpreadKernelSumsAsTheDenseLoopDoesBitForBit) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  float taps[13];
  for (float &t : taps) t = value(random) / 1000.0f;
  const int stride = 9;
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    FirHolder h(13, taps, stride);
    const int length = h.filter->length;
    if (variant == 1) h.filter->taps[4] = 0.25f;  // a tap between the strided ones
    std::vector<float> ring(static_cast<size_t>(length), 0.0f);
    int position = 0;
    for (int t = 0; t < 600; ++t) {
      float x = value(random);
      if (variant == 2 && t == 300) x = INFINITY;
      ring[static_cast<size_t>(position)] = x;
      position = (position + 1) % length;
      float want = 0.0f;
      for (int k = 0; k < length; ++k) want += h.filter->taps[k] * ring[static_cast<size_t>((position + k) % length)];
      const float got = FirFilter_filter(h.filter, x);
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(got)) << t;
      } else {
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << t << ": " << got << " vs " << want;
      }
      if (variant == 2 && t >= 300 && t < 300 + length) {
        ASSERT_FALSE(std::isfinite(got)) << t;
      }
    }
  }
}

// Stepped as a pair, each filter gives the bits it gives stepped alone, both
// where the two sums run side by side and where the pair falls back to one
// filter after the other (another length, another ring position, a spread
// kernel, an empty filter).
TEST(FirFilter, PairSumsAsEachFilterAloneBitForBit) {
  struct Case {
    const char *name;
    int countA, strideA, countB, strideB;
    int skewB;  // pushes b gets on its own first, which moves its ring position
  };
  const Case cases[] = {
      {"side by side", 31, 1, 31, 1, 0},   {"other position", 31, 1, 31, 1, 5}, {"other length", 31, 1, 17, 1, 0},
      {"spread kernel", 13, 9, 117, 1, 0}, {"empty filter", 31, 1, 0, 1, 0},
  };
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-3000.0f, 3000.0f);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> tapsA(static_cast<size_t>(c.countA)), tapsB(static_cast<size_t>(c.countB) + 1);
    for (float &t : tapsA) t = value(random) / 3000.0f;
    for (float &t : tapsB) t = value(random) / 3000.0f;
    FirHolder pairA(c.countA, tapsA.data(), c.strideA), pairB(c.countB, tapsB.data(), c.strideB);
    FirHolder aloneA(c.countA, tapsA.data(), c.strideA), aloneB(c.countB, tapsB.data(), c.strideB);
    for (int t = 0; t < c.skewB; ++t) {
      const float x = value(random);
      FirFilter_filter(pairB.filter, x);
      FirFilter_filter(aloneB.filter, x);
    }
    for (int t = 0; t < 500; ++t) {  // several turns of every ring
      const float xa = value(random);
      const float xb = value(random);
      float ya = 1.0f, yb = 1.0f;
      tavric::dsp::filterPair(pairA.filter, xa, pairB.filter, xb, &ya, &yb);
      const float wantA = FirFilter_filter(aloneA.filter, xa);
      const float wantB = FirFilter_filter(aloneB.filter, xb);
      ASSERT_EQ(std::memcmp(&ya, &wantA, sizeof ya), 0) << t << ": " << ya << " vs " << wantA;
      ASSERT_EQ(std::memcmp(&yb, &wantB, sizeof yb), 0) << t << ": " << yb << " vs " << wantB;
      ASSERT_EQ(pairA.filter->position, aloneA.filter->position) << t;
      ASSERT_EQ(pairB.filter->position, aloneB.filter->position) << t;
    }
  }
}

}  // namespace
