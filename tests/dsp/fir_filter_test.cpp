#include "tavric/dsp/fir_filter.h"

#include "tavric/dsp/fir_filter_internal.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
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

// The check that lets a spread kernel skip its zero taps, in every build the
// processor can run, against the plain statement of it: every tap off the
// stride is +0 or -0, and every sample in the ring is finite. Each entry of
// the kernel and the ring is spoiled in turn (at strided and unstrided
// slots, first and last, and in the overlap of a vector reaching back), for
// gaps narrower than, equal to and wider than a vector, and for lengths a
// caller cut short of a whole number of strides.
TEST(FirFilter, SparseCheckOfEveryBuildMatchesThePlainCheck) {
  using Check = bool (*)(const float *, const float *, int, int);
  struct Build {
    const char *name;
    Check check;
  };
  std::vector<Build> builds = {{"narrow", tavric::dsp::sparseAndFiniteNarrow}};
#if defined(TAVRIC_AVX2_BUILDS)
  if (__builtin_cpu_supports("avx2")) builds.push_back({"wide", tavric::dsp::sparseAndFiniteWide});
#endif
  const auto plain = [](const float *taps, const float *ring, int length, int stride) {
    for (int k = 0; k < length; ++k) {
      if (k % stride != 0 && taps[k] != 0.0f) return false;
      if (!std::isfinite(ring[k])) return false;
    }
    return true;
  };
  struct Spoil {
    const char *name;
    bool inTaps;
    float value;
  };
  const Spoil spoils[] = {
      {"smallest subnormal tap", true, std::numeric_limits<float>::denorm_min()},
      {"negative zero tap", true, -0.0f},
      {"negative tap", true, -1.0f},
      {"NaN tap", true, std::numeric_limits<float>::quiet_NaN()},
      {"infinite sample", false, INFINITY},
      {"negative infinite sample", false, -INFINITY},
      {"NaN sample", false, std::numeric_limits<float>::quiet_NaN()},
      {"largest finite sample", false, FLT_MAX},
  };
  struct Shape {
    int tapCount, stride, cut;  // cut: entries a caller took off the length
  };
  const Shape shapes[] = {{13, 9, 0}, {13, 9, 1}, {13, 9, 5}, {1, 9, 0}, {2, 2, 0}, {7, 3, 0}, {5, 4, 2},
                          {4, 5, 0},  {3, 8, 0},  {6, 10, 0}, {3, 13, 4}, {4, 17, 0}, {2, 30, 7}, {40, 2, 1}};
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-2000.0f, 2000.0f);
  int checked = 0;
  for (const Shape &shape : shapes) {
    std::vector<float> kernel(static_cast<size_t>(shape.tapCount));
    for (float &t : kernel) t = value(random) / 2000.0f;
    FirHolder h(shape.tapCount, kernel.data(), shape.stride);
    ASSERT_GT(h.filter->length, shape.cut);
    const int length = h.filter->length - shape.cut;
    float *taps = h.filter->taps;
    float *ring = h.filter->samples;
    for (int k = 0; k < length; ++k) ring[k] = value(random);
    for (const Build &build : builds) {
      SCOPED_TRACE(testing::Message() << build.name << ", " << shape.tapCount << " taps at stride " << shape.stride
                                      << ", length " << length);
      ASSERT_TRUE(build.check(taps, ring, length, shape.stride));
      for (const Spoil &spoil : spoils) {
        SCOPED_TRACE(spoil.name);
        for (int k = 0; k < length; ++k) {
          float *entry = spoil.inTaps ? taps + k : ring + k;
          const float kept = *entry;
          *entry = spoil.value;
          const bool want = plain(taps, ring, length, shape.stride);
          ASSERT_EQ(build.check(taps, ring, length, shape.stride), want) << "entry " << k;
          *entry = kept;
          ++checked;
        }
      }
      // Entries past the length are not the check's business.
      if (shape.cut > 0) {
        const float past = ring[length];
        ring[length] = INFINITY;
        EXPECT_TRUE(build.check(taps, ring, length, shape.stride));
        ring[length] = past;
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

// The spread filters of a table of shapes, with and without their second
// input, give the dense loop's bits at every sample: zero taps are skipped
// only while that changes nothing, and are taken again while a non-finite
// sample (at a strided or an unstrided slot) or a tap a caller set between
// the strided ones is there.
TEST(FirFilter, SpreadFiltersOfEveryShapeSumAsTheDenseLoop) {
  struct Case {
    int tapCount, stride;
    int badAt;       // push that brings a non-finite sample, -1 for none
    float bad;       // that sample
    int tapSetAt;    // kernel entry a caller sets off the stride, -1 for none
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {13, 9, -1, 0, -1},        {13, 9, 300, INFINITY, -1}, {13, 9, 301, -INFINITY, -1}, {13, 9, 302, nan, -1},
      {13, 9, -1, 0, 4},         {13, 9, -1, 0, 116},        {3, 2, 100, INFINITY, -1},   {5, 4, -1, 0, 1},
      {4, 17, 200, nan, -1},     {6, 10, -1, 0, -1},         {1, 9, 50, INFINITY, -1},
  };
  std::mt19937 random(13);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.tapCount << " taps at stride " << c.stride << ", bad sample at " << c.badAt
                                    << ", tap set at " << c.tapSetAt);
    std::vector<float> kernel(static_cast<size_t>(c.tapCount));
    for (float &t : kernel) t = value(random) / 1000.0f;
    FirHolder plain(c.tapCount, kernel.data(), c.stride), summed(c.tapCount, kernel.data(), c.stride);
    const int length = plain.filter->length;
    if (c.tapSetAt >= 0) plain.filter->taps[c.tapSetAt] = summed.filter->taps[c.tapSetAt] = 0.375f;
    const float *taps = plain.filter->taps;
    std::vector<float> ring(static_cast<size_t>(length), 0.0f), second(static_cast<size_t>(length), 0.0f);
    int position = 0;
    const int delay = length - length / 2 + 3;
    for (int t = 0; t < 4 * length + 100; ++t) {
      const float x = t == c.badAt ? c.bad : value(random);
      const float y = value(random);
      // FirFilter_filter: the kernel's first tap on the oldest sample.
      ring[static_cast<size_t>(position)] = x;
      const int next = (position + 1) % length;
      float want = 0.0f;
      for (int k = 0; k < length; ++k) want += taps[k] * ring[static_cast<size_t>((next + k) % length)];
      // FirFilter_filterAndSum on the same inputs: first tap on x itself.
      second[static_cast<size_t>(position)] = y;
      float wantSum = 0.0f;
      for (int k = 0; k < length; ++k) wantSum += taps[k] * ring[static_cast<size_t>((position + k) % length)];
      wantSum += second[static_cast<size_t>(((position - delay) % length + length) % length)];
      position = next;
      const float got = FirFilter_filter(plain.filter, x);
      const float gotSum = FirFilter_filterAndSum(summed.filter, x, y);
      for (const auto &[g, w] : {std::pair{got, want}, std::pair{gotSum, wantSum}}) {
        if (std::isnan(w)) {
          ASSERT_TRUE(std::isnan(g)) << t;
        } else {
          ASSERT_EQ(std::memcmp(&g, &w, sizeof g), 0) << t << ": " << g << " vs " << w;
        }
      }
    }
  }
}

}  // namespace
