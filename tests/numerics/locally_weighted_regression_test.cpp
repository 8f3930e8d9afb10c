/*
 * Checks locallyWeightedRegression on float columns, first against reference results and then
 * against properties that can be worked out by hand. The tests call smooth, which builds the C
 * arrays, runs the routine and copies the output back into a vector. Most of them compare two runs
 * over the same noisy series, so exact equality or inequality shows whether an argument had an
 * effect. Between them they cover the two ends of the series, arguments larger than the series,
 * the choice between candidate windows, and window lengths that make no sense.
 */
#include "tavric/numerics/locally_weighted_regression.h"

#include <gtest/gtest.h>

#include <cmath>

#include "numerics/fixture_reader.h"
#include "numerics/test_arrays.h"

namespace {

using tavric_test::column32;
using tavric_test::columnInt;
using tavric_test::Real32;

// The output starts with no elements, so the routine has to size it; the length of the returned
// vector is the length the routine chose.
std::vector<float> smooth(const std::vector<float> &data, const std::vector<int32_t> &lengths, int endIndex,
                          float headCount) {
  Real32 in = column32(data);
  auto windows = columnInt(lengths);
  Real32 out(emxCreate_real32_T(0, 1));
  locallyWeightedRegression(in.get(), windows.get(), endIndex, headCount, out.get());
  return tavric_test::valuesOf(out.get());
}

// Repeatable noise, so that two calls give identical data. 7919 leaves 2 when divided by 13, so
// the last term steps through 0, 2, 4 ... 12, 1, 3 ... times 0.3 and adds at most 3.6 to the sine
// around 70.
std::vector<float> noisy(int n) {
  std::vector<float> v;
  for (int k = 0; k < n; ++k) v.push_back(static_cast<float>(70 + 4 * std::sin(k / 3.0) + ((k * 7919) % 13) * 0.3));
  return v;
}

TEST(LocallyWeightedRegression, AgreesWithNumpyReference) {
  for (const auto &c : tavric_test::readFixture("lwr.txt")) {
    SCOPED_TRACE(c.name);
    std::vector<float> data(c.at("data").begin(), c.at("data").end());
    std::vector<int32_t> lengths(c.at("lengths").begin(), c.at("lengths").end());
    // The end_head row holds endIndex first and headCount second.
    const auto &eh = c.at("end_head");
    const auto &want = c.at("output");
    const std::vector<float> got = smooth(data, lengths, static_cast<int>(eh[0]), static_cast<float>(eh[1]));
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-4 * std::fabs(want[k])) << k;
  }
}

// A local quadratic fit reproduces a line or a parabola whichever window wins, so what is left is
// float rounding. The parabola ends at 10 + 8 - 16 = 2 for k = 40 and never comes near zero, where
// a relative tolerance would shrink to nothing.
TEST(LocallyWeightedRegression, PolynomialSeriesComeBackUnchanged) {
  std::vector<float> line, parabola;
  for (int k = 1; k <= 40; ++k) {
    line.push_back(3.0f + 0.5f * k);
    parabola.push_back(static_cast<float>(10 + 0.2 * k - 0.01 * k * k));
  }
  for (const auto &series : {line, parabola}) {
    const std::vector<float> out = smooth(series, {5, 9, 15}, 40, 0.0f);
    for (int k = 0; k < 40; ++k) EXPECT_NEAR(out[k], series[k], 1e-4 * std::fabs(series[k])) << k;
  }
}

TEST(LocallyWeightedRegression, PositionRulesAtTheEnds) {
  const std::vector<float> data = noisy(10);
  {
    SCOPED_TRACE("endIndex 0 copies the input");
    EXPECT_EQ(smooth(data, {5}, 0, 0.0f), data);
  }
  {
    SCOPED_TRACE("headCount 3, endIndex N - 1");
    // endIndex 9 of 10 leaves the last value unsmoothed, and headCount 3 overwrites outputs 0 to 2
    // with output 3. The final check shows that output 3 is a smoothed value and not the raw
    // sample.
    const std::vector<float> out = smooth(data, {5, 7}, 9, 3.0f);
    EXPECT_EQ(out[9], data[9]);
    EXPECT_EQ(out[0], out[3]);
    EXPECT_EQ(out[1], out[3]);
    EXPECT_EQ(out[2], out[3]);
    EXPECT_NE(out[3], data[3]);
  }
  {
    SCOPED_TRACE("headCount >= endIndex < N");
    // With headCount equal to endIndex, the value copied over the head is the one at index 6. That
    // is the first position not smoothed, so the raw data[6] fills outputs 0 to 5.
    const std::vector<float> out = smooth(data, {5}, 6, 6.0f);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(out[k], data[6]) << k;
    for (int k = 6; k < 10; ++k) EXPECT_EQ(out[k], data[k]) << k;
  }
  {
    SCOPED_TRACE("headCount NaN or below 1 copies nothing");
    const std::vector<float> a = smooth(data, {5, 7}, 10, NAN);
    const std::vector<float> b = smooth(data, {5, 7}, 10, 0.5f);
    EXPECT_EQ(a, b);
    // If a head had been copied, the first outputs would be equal.
    EXPECT_NE(a[0], a[1]);
  }
  {
    SCOPED_TRACE("no candidates: every processed position is 0");
    const std::vector<float> out = smooth(data, {}, 7, 0.0f);
    for (int k = 0; k < 7; ++k) EXPECT_EQ(out[k], 0.0f);
    EXPECT_EQ(out[7], data[7]);
  }
  {
    SCOPED_TRACE("clipped windows are measured against the first length");
    // First length 9: the 13 candidate (h 6) clipped at positions 1 and 2
    // holds 7 and 8 points, too few; at 3 it holds 9 and fits. Likewise at
    // the far end (positions 9, 10 fail, 8 fits).
    const std::vector<float> out = smooth(data, {9, 13}, 10, 0.0f);
    // The 9 candidate (h 4) is too short here as well: clipped at position 1 it holds 5 points, at
    // position 2 it holds 6. With no candidate left, the output is 0.
    for (int k : {0, 1, 8, 9}) EXPECT_EQ(out[k], 0.0f) << k;
    for (int k : {2, 7}) EXPECT_NE(out[k], 0.0f) << k;
  }
}

// Positions past the series must never be read or written.
TEST(LocallyWeightedRegression, CallsReachingPastTheSeriesAreClipped) {
  const std::vector<float> data = noisy(12);
  const std::vector<float> reference = smooth(data, {5, 9}, 12, 0.0f);
  EXPECT_EQ(smooth(data, {5, 9}, 1000, 0.0f), reference);
  // The value to copy over the head would be at index 12, one past the end. The last raw sample,
  // data[11], takes its place at every position.
  const std::vector<float> head = smooth(data, {5, 9}, 12, 12.0f);
  for (float v : head) EXPECT_EQ(v, data[11]);
  const std::vector<float> beyond = smooth(data, {5, 9}, 40, 50.0f);
  EXPECT_EQ(beyond, head);
}

TEST(LocallyWeightedRegression, NaNWidthLosesToAFiniteOne) {
  // A 3-point window has no degrees of freedom (NaN width); the 7-point
  // candidate must win wherever it fits.
  const std::vector<float> data = noisy(20);
  const std::vector<float> both = smooth(data, {3, 7}, 20, 0.0f);
  // Both lists start with 3, the length that clipped windows are measured against, and the second
  // 7 merely offers the same fit again.
  const std::vector<float> onlyWide = smooth(data, {3, 7, 7}, 20, 0.0f);
  const std::vector<float> onlyNarrow = smooth(data, {3}, 20, 0.0f);
  // Indices 3 to 16 are those where a 7-point window (h 3) lies wholly inside the 20 samples.
  for (int k = 3; k < 17; ++k) {
    EXPECT_EQ(both[k], onlyWide[k]) << k;
    EXPECT_NE(both[k], onlyNarrow[k]) << k;
  }
  // With every width NaN the first fit is taken: the 3-point quadratic
  // interpolates, so the value comes back.
  for (int k = 1; k < 19; ++k) EXPECT_NEAR(onlyNarrow[k], data[k], 1e-3) << k;
}

TEST(LocallyWeightedRegression, HostileWindowLengthsAreSkipped) {
  const std::vector<float> data = noisy(15);
  const std::vector<float> ok = smooth(data, {5}, 15, 0.0f);
  EXPECT_EQ(smooth(data, {5, -7, INT32_MIN, 0}, 15, 0.0f), ok);
  // A window longer than the series is clipped and may still be chosen over the 5-point one, so
  // the values may differ from ok and the test asks just for finite numbers.
  const std::vector<float> huge = smooth(data, {5, INT32_MAX}, 15, 0.0f);
  for (float v : huge) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
