/*
 * Checks trapzC, the integral of y over x by the trapezoidal rule, against NumPy and against small
 * cases worked by hand. An empty x stands for samples one unit apart, while an x that is shorter
 * than y but not empty gives NaN.
 */
#include "tavric/numerics/trapz.h"

#include <gtest/gtest.h>

#include <cmath>

#include "numerics/fixture_reader.h"
#include "numerics/test_arrays.h"

namespace {

using tavric_test::column;
using tavric_test::Real;

TEST(Trapz, AgreesWithNumpy) {
  for (const auto &c : tavric_test::readFixture("trapz.txt")) {
    SCOPED_TRACE(c.name);
    // A fixture case may leave out its x row; the empty column then asks for unit spacing.
    Real x = column(c.rows.count("x") ? c.at("x") : std::vector<double>{});
    Real y = column(c.at("y"));
    const double want = c.at("integral")[0];
    EXPECT_NEAR(trapzC(x.get(), y.get()), want, 1e-12 * std::fabs(want));
  }
}

TEST(Trapz, WorkedCases) {
  // The uneven case is 1 * (1 + 2) / 2 + 2 * (2 + 3) / 2 = 1.5 + 5 = 6.5. Running x backwards
  // makes the widths negative and flips the sign.
  struct Case {
    const char *name;
    std::vector<double> x, y;
    double expected;
  } cases[] = {
      {"uneven", {0, 1, 3}, {1, 2, 3}, 6.5},
      {"single sample", {2}, {5}, 0},
      {"empty", {}, {}, 0},
      {"unit spacing", {}, {1, 3}, 2},
      {"decreasing abscissa", {3, 1, 0}, {3, 2, 1}, -6.5},
      {"longer abscissa uses its first n", {0, 1, 3, 99}, {1, 2, 3}, 6.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Real x = column(c.x);
    Real y = column(c.y);
    EXPECT_DOUBLE_EQ(trapzC(x.get(), y.get()), c.expected);
  }
}

// Pairing values with abscissae that are not there would read past x.
TEST(Trapz, ShorterAbscissaIsRefusedWithNaN) {
  Real x = column({0, 1});
  Real y = column({1, 2, 3, 4});
  EXPECT_TRUE(std::isnan(trapzC(x.get(), y.get())));
}

}  // namespace
