/*
 * Checks a moving average's output against hand-worked means for a growing window, a prefilled one
 * and an empty one.
 */
#include "tavric/dsp/moving_average.h"

#include <gtest/gtest.h>

namespace {

TEST(MovingAverage, GrowingWindow) {
  MovingAverage *average = nullptr;
  MovingAverage_init(&average, 1, 3, 100.0f);
  ASSERT_NE(average, nullptr);
  const float x[] = {3, 6, 9, 12, 15};
  // The mean divides by the samples seen until three are held, then drops the oldest: 9 / 2 = 4.5,
  // later (6 + 9 + 12) / 3 = 9. The fill of 100 never enters.
  const float want[] = {3, 4.5f, 6, 9, 12};
  for (int t = 0; t < 5; ++t) EXPECT_EQ(MovingAverage_filt(average, x[t]), want[t]) << t;
  MovingAverage_dealloc(average);
}

TEST(MovingAverage, FixedWindowStartsFull) {
  MovingAverage *average = nullptr;
  MovingAverage_init(&average, 0, 4, 2.0f);
  ASSERT_NE(average, nullptr);
  EXPECT_EQ(average->count, 4);
  EXPECT_EQ(average->sum, 8.0f);
  // The 6 displaces one prefilled 2: (8 - 2 + 6) / 4 = 3.
  EXPECT_EQ(MovingAverage_filt(average, 6), 3.0f);
  EXPECT_EQ(MovingAverage_filt(average, 6), 4.0f);
  MovingAverage_init(&average, 7, 2, 1.0f);  // any value but 1 is fixed; re-init releases the old one
  EXPECT_EQ(MovingAverage_filt(average, 3), 2.0f);
  MovingAverage_dealloc(average);
}

TEST(MovingAverage, EmptyWindowReturnsZero) {
  MovingAverage *average = nullptr;
  for (int length : {0, -3}) {
    MovingAverage_init(&average, 1, length, 1.0f);
    ASSERT_NE(average, nullptr);
    EXPECT_EQ(MovingAverage_filt(average, 5), 0.0f);
  }
  // One release is enough, since the second init replaced the first average.
  MovingAverage_dealloc(average);
  MovingAverage_dealloc(nullptr);
  EXPECT_EQ(MovingAverage_filt(nullptr, 1), 0.0f);
}

}  // namespace
