/*
 * Runs detrendC against stored reference results and small hand-worked inputs, then looks at how
 * it treats its arrays: an empty input, storage owned by the caller, and input and output sharing
 * memory. The flag passed to detrendC chooses between removing a fitted line (1) and removing the
 * mean (0). Results go through expectNear with a tolerance scaled to the input, or are compared
 * directly where storage or exact values matter.
 */
#include "tavric/numerics/detrend.h"

#include <gtest/gtest.h>

#include <cmath>

#include "numerics/fixture_reader.h"
#include "numerics/test_arrays.h"

namespace {

using tavric_test::column;
using tavric_test::Real;

// Relative to the signal's scale: detrended values are near zero by design.
void expectNear(const std::vector<double> &got, const std::vector<double> &want, double scale, double tol) {
  // A failed size check returns from this helper only, which keeps the loop inside both vectors;
  // the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], tol * scale) << "index " << k;
}

double scaleOf(const std::vector<double> &x) {
  // Starting at 1 keeps the tolerance from shrinking towards zero for small signals.
  double s = 1.0;
  for (double v : x) s = std::max(s, std::fabs(v));
  return s;
}

TEST(Detrend, AgreesWithScipy) {
  for (const auto &c : tavric_test::readFixture("detrend.txt")) {
    SCOPED_TRACE(c.name);
    Real x = column(c.at("x"));
    for (int linear : {1, 0}) {
      Real y(emxCreate_real_T(0, 1));
      detrendC(x.get(), linear, y.get());
      expectNear(tavric_test::valuesOf(y.get()), c.at(linear ? "linear" : "constant"), scaleOf(c.at("x")), 1e-12);
    }
  }
}

TEST(Detrend, WorkedCases) {
  struct Case {
    const char *name;
    std::vector<double> x;
    int linear;
    std::vector<double> expected;
  } cases[] = {
      {"mean", {1, 2, 3, 6}, 0, {-2, -1, 0, 3}},
      {"two points", {3.5, -8.25}, 1, {0, 0}},
      {"one point", {42}, 1, {0}},
      {"exact line", {5, 5.5, 6, 6.5, 7, 7.5, 8, 8.5, 9}, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"falling line", {1e3, 1e3 - 3, 1e3 - 6, 1e3 - 9, 1e3 - 12}, 1, {0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Real x = column(c.x);
    Real y(emxCreate_real_T(0, 1));
    detrendC(x.get(), c.linear, y.get());
    // The tolerance follows the input: the falling line peaks at 1000, so its residuals may differ
    // from zero by 1e-11.
    expectNear(tavric_test::valuesOf(y.get()), c.expected, scaleOf(c.x), 1e-14);
  }
}

TEST(Detrend, EmptyInputGivesEmptyOutput) {
  Real x(emxCreate_real_T(0, 1));
  // The output starts with three values, so stale contents or an old shape would show.
  Real y = column({1, 2, 3});
  detrendC(x.get(), 1, y.get());
  EXPECT_EQ(y->shape[0], 0);
  EXPECT_EQ(y->shape[1], 1);
}

TEST(Detrend, WritesInPlaceIntoWrappedStorage) {
  double buffer[5] = {2, 4, 3, 9, 1};
  emxArray_real_T *w = emxCreateWrapper_real_T(buffer, 5, 1);
  // Input and output are the same record, so the mean, 19 / 5 = 3.8, must be complete before the
  // first value is overwritten.
  detrendC(w, 0, w);
  EXPECT_EQ(w->values, buffer);
  EXPECT_FALSE(w->ownsValues);
  EXPECT_DOUBLE_EQ(buffer[0], 2 - 3.8);
  EXPECT_DOUBLE_EQ(buffer[3], 9 - 3.8);
  emxDestroyArray_real_T(w);

  // A larger wrapper than needed is filled in its first n slots only.
  double out[8] = {0, 0, 0, 0, 0, 0, 0, -7};
  Real x = column({1, 2, 4, 8, 16});
  emxArray_real_T *y = emxCreateWrapper_real_T(out, 8, 1);
  detrendC(x.get(), 1, y);
  EXPECT_EQ(y->values, out);
  EXPECT_EQ(y->shape[0], 5);
  EXPECT_EQ(out[7], -7);
  double sum = 0;
  for (int k = 0; k < 5; ++k) sum += out[k];
  // Residuals of a least-squares line with an intercept sum to zero, which checks the fit without
  // listing the values.
  EXPECT_NEAR(sum, 0.0, 1e-12);
  emxDestroyArray_real_T(y);
}

TEST(Detrend, ReadsOnlyTheFirstDimension) {
  // A 3 x 2 input: only the first column's three values are detrended.
  Real x(emxCreate_real_T(3, 2));
  const double v[6] = {1, 2, 6, 100, 200, 300};
  for (int k = 0; k < 6; ++k) x->values[k] = v[k];
  Real y(emxCreate_real_T(0, 1));
  detrendC(x.get(), 0, y.get());
  // The mean is (1 + 2 + 6) / 3 = 3; including the second column would shift every result.
  expectNear(tavric_test::valuesOf(y.get()), {-2, -1, 3}, 1, 1e-15);
}

// A second record over the output's storage (here y is one row, which
// becomes n rows and must grow, releasing the storage x reads).
TEST(Detrend, InputOverTheOutputsStorageIsReadBeforeTheOutputGrows) {
  for (int linear : {0, 1}) {
    SCOPED_TRACE(linear);
    const std::vector<double> v = {3, 1, 4, 1, 5};
    Real reference = column(v);
    Real expected(emxCreate_real_T(0, 1));
    detrendC(reference.get(), linear, expected.get());

    Real y(emxCreate_real_T(1, 5));
    for (int k = 0; k < 5; ++k) y->values[k] = v[static_cast<size_t>(k)];
    Real x(emxCreateWrapper_real_T(y->values, 5, 1));
    detrendC(x.get(), linear, y.get());
    ASSERT_EQ(y->shape[0], 5);
    // Exact equality is intended: the same values must give the same result whether or not the
    // storage is shared.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(y->values[k], expected->values[k]) << k;
  }
}

}  // namespace
