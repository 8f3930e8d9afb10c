/*
 * Checks polyFilter, which turns each input value v into the rate 60 / v, fits one polynomial of
 * at most third degree to the rates by position, and returns the fitted values. With four points
 * or fewer the curve passes through all of them, so short inputs come back as their plain rates.
 * The filter helper handles the arrays for most tests; the last test uses wrapper records directly
 * to see how the output's storage is handled.
 */
#include "tavric/numerics/poly_filter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "numerics/fixture_reader.h"
#include "numerics/test_arrays.h"

namespace {

using tavric_test::column32;
using tavric_test::Real32;

std::vector<float> filter(const std::vector<float> &input) {
  Real32 in = column32(input);
  Real32 out(emxCreate_real32_T(0, 1));
  polyFilter(in.get(), out.get());
  return tavric_test::valuesOf(out.get());
}

TEST(PolyFilter, AgreesWithNumpyPolyfit) {
  for (const auto &c : tavric_test::readFixture("poly_filter.txt")) {
    SCOPED_TRACE(c.name);
    std::vector<float> input(c.at("input").begin(), c.at("input").end());
    const auto &want = c.at("output");
    const std::vector<float> got = filter(input);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-5 * std::fabs(want[k])) << k;
  }
}

TEST(PolyFilter, SmallAndExactCases) {
  EXPECT_TRUE(filter({}).empty());
  {
    const std::vector<float> one = filter({0.75f});
    ASSERT_EQ(one.size(), 1u);
    // 60 / 0.75 = 80; a single point leaves nothing to smooth.
    EXPECT_FLOAT_EQ(one[0], 80.0f);
  }
  {
    SCOPED_TRACE("two points: a line through both");
    const std::vector<float> two = filter({1.0f, 0.5f});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NEAR(two[0], 60.0f, 1e-4);
    EXPECT_NEAR(two[1], 120.0f, 1e-4);
  }
  {
    SCOPED_TRACE("three points: a curve through all three");
    const std::vector<float> three = filter({1.0f, 0.5f, 0.25f});
    ASSERT_EQ(three.size(), 3u);
    EXPECT_NEAR(three[0], 60.0f, 1e-3);
    EXPECT_NEAR(three[1], 120.0f, 1e-3);
    EXPECT_NEAR(three[2], 240.0f, 1e-3);
  }
  {
    SCOPED_TRACE("constant");
    for (float v : filter(std::vector<float>(50, 0.8f))) EXPECT_NEAR(v, 75.0f, 75.0f * 1e-5);
  }
  {
    SCOPED_TRACE("rate exactly cubic in position");
    std::vector<float> input;
    std::vector<double> rate;
    for (int k = 1; k <= 40; ++k) {
      // The rate is itself a cubic in the position counted from 1, so the fit has to return it.
      // The inputs are rounded to float, which is why the tolerance is 1e-5 and not that of a
      // double.
      const double r = 60.0 + 0.5 * k - 0.02 * k * k + 0.0004 * k * k * k;
      rate.push_back(r);
      input.push_back(static_cast<float>(60.0 / r));
    }
    const std::vector<float> out = filter(input);
    for (int k = 0; k < 40; ++k) EXPECT_NEAR(out[k], rate[k], 1e-5 * rate[k]) << k;
  }
}

TEST(PolyFilter, ZeroInputMakesEveryOutputNonFinite) {
  // 60 / 0 is infinite, and all positions share one fit, so a single zero spoils the whole output
  // and not just its own place.
  for (float v : filter({0.8f, 0.9f, 0.0f, 0.85f, 0.8f})) EXPECT_FALSE(std::isfinite(v));
}

TEST(PolyFilter, RowInputCountsAsOneValueAndOutputGrows) {
  // A 1 x 4 array has one row, and the rows are what is counted, so just 0.5 is used and gives 60
  // / 0.5 = 120.
  float row[4] = {0.5f, 1.0f, 2.0f, 3.0f};
  emxArray_real32_T *in = emxCreateWrapper_real32_T(row, 1, 4);
  float small[1] = {0};
  // The record starts on a buffer of one float that it does not own. The first result fits and is
  // written there; the second needs 30 places, so the record moves to storage of its own with room
  // for 32.
  emxArray_real32_T *out = emxCreateWrapper_real32_T(small, 1, 1);
  polyFilter(in, out);
  ASSERT_EQ(out->shape[0], 1);
  EXPECT_FLOAT_EQ(out->values[0], 120.0f);
  Real32 longer = column32(std::vector<float>(30, 1.0f));
  polyFilter(longer.get(), out);
  EXPECT_EQ(out->shape[0], 30);
  EXPECT_TRUE(out->ownsValues);
  EXPECT_EQ(out->allocated, 32);
  EXPECT_EQ(small[0], 120.0f);  // the caller's buffer was left behind, not written past
  emxDestroyArray_real32_T(in);
  // Frees the storage that out took when it grew; row and small live on the stack and stay with
  // the test.
  emxDestroyArray_real32_T(out);
}

}  // namespace
