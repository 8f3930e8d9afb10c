// The internal pieces several robust analyses share, against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "tavric/robust/math_internal.h"
#include "tavric/robust/periodogram_internal.h"
#include "tavric/robust/timed_ring_internal.h"
#include "tavric/robust/window_grid_internal.h"

namespace {

using tavric::robust::kPi;

TEST(SharedPieces, MedianOfOddEvenAndEmptySets) {
  struct Case {
    std::vector<double> values;
    double median;
  };
  const Case cases[] = {
      {{3.0}, 3.0},
      {{5.0, 1.0, 4.0}, 4.0},
      {{0.8, 1.2, 0.9, 1.1}, 1.0},  // mean of the two middle values
      {{2.0, 2.0, 7.0, 2.0}, 2.0},
      {{9.0, -1.0, 3.0, 3.0, 8.0, 0.0}, 3.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.values.size());
    std::vector<double> v = c.values;
    EXPECT_DOUBLE_EQ(tavric::robust::median(v.data(), static_cast<int>(v.size())), c.median);
  }
  EXPECT_TRUE(std::isnan(tavric::robust::median(nullptr, 0)));
}

TEST(SharedPieces, HannWindowAtSlotCentresSumsToHalfItsLength) {
  for (int n : {2, 7, 64, 256}) {
    SCOPED_TRACE(n);
    std::vector<double> w(static_cast<size_t>(n));
    tavric::robust::hannWindow(w.data(), n);
    double sum = 0;
    for (int k = 0; k < n; ++k) {
      sum += w[static_cast<size_t>(k)];
      EXPECT_NEAR(w[static_cast<size_t>(k)], w[static_cast<size_t>(n - 1 - k)], 1e-15);
    }
    EXPECT_NEAR(sum, 0.5 * n, 1e-12);
  }
}

TEST(SharedPieces, PowerSpectrumOfACosineWithStaleFrameTail) {
  constexpr int kSize = 64, kFilled = 32, kBin = 3;
  tavric::robust::PowerSpectrum s{};
  ASSERT_TRUE(s.allocate(kSize));
  ASSERT_EQ(s.bins, kSize / 2 + 1);
  // A previous frame's values past the filled part must not reach the
  // transform: the frame is zero-padded from kFilled on.
  for (int k = 0; k < kSize; ++k) s.frame[k] = 100.0f;
  // kBin cycles over the kSize-point transform: an exact bin.
  for (int k = 0; k < kFilled; ++k) s.frame[k] = static_cast<float>(std::cos(2.0 * kPi * kBin * k / kSize));
  s.transform(kFilled);
  // Over 32 samples of a 64-point transform the cosine is a bin-centred
  // rectangle-windowed tone: |X| = kFilled / 2 at its bin.
  EXPECT_NEAR(s.power(kBin), 0.25 * kFilled * kFilled, 1e-3);
  for (int k = kFilled; k < kSize; ++k) ASSERT_EQ(s.frame[k], 0.0f);
  s.release();
  s.release();  // safe twice, as a _dealloc after a failed _init needs
}

TEST(SharedPieces, TimedRingKeepsTheNewestCapacitySamples) {
  tavric::robust::TimedRing ring{};
  ASSERT_TRUE(ring.allocate(5.5));
  EXPECT_EQ(ring.capacity, 8);
  for (int n = 0; n < 20; ++n) {
    const int s = ring.push(0.25 * n, n % 3 == 0);
    EXPECT_EQ(s, n % 8);
  }
  EXPECT_EQ(ring.written, 20);
  EXPECT_EQ(ring.oldest(), 12);
  for (int64_t n = ring.oldest(); n < ring.written; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ring.time(n), 0.25 * static_cast<double>(n));
    EXPECT_EQ(ring.missing[ring.slot(n)], n % 3 == 0 ? 1 : 0);
  }
  ring.release();
}

TEST(SharedPieces, OpticalInputDropsLateSamplesAndMarksStuckOnes) {
  constexpr double kRate = 8.0;  // a stuck run counts after 4 equal samples
  tavric::robust::OpticalInput in{};
  EXPECT_FALSE(in.accept(NAN, 10.0));
  ASSERT_TRUE(in.accept(100.0, 10.0));
  EXPECT_EQ(in.firstTime, 100.0);
  EXPECT_EQ(in.grid.next, 110.0);
  EXPECT_FALSE(in.accept(100.0, 10.0));  // not after the last
  EXPECT_FALSE(in.accept(99.0, 10.0));
  EXPECT_TRUE(in.accept(100.125, 10.0));
  EXPECT_EQ(in.firstTime, 100.0);

  // Filled and off-wrist values are missing without counting towards a
  // stuck run; equal worn values become missing from the fourth repeat.
  struct Step {
    float value;
    int filled;
    bool onWrist;
    bool missing;
  };
  const Step steps[] = {
      {5.0f, 0, true, false}, {5.0f, 1, true, true},  {5.0f, 0, false, true},
      {5.0f, 0, true, false}, {5.0f, 0, true, false}, {5.0f, 0, true, false},
      {5.0f, 0, true, true},  {6.0f, 0, true, false}, {NAN, 0, true, true},
  };
  int i = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(in.missing(s.value, s.filled, s.onWrist, kRate), s.missing);
  }
}

}  // namespace
