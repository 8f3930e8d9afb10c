/*
 * Checks the Student t quantile and the two functions beside it, the normal quantile and the
 * regularized incomplete beta function. Reference values cover a wide range of degrees of freedom,
 * while tabulated numbers and closed forms check single points without the fixture file. The rest
 * settles what comes back at the limits of the domain and beyond them.
 */
#include "tavric/numerics/student_t_internal.h"

#include <gtest/gtest.h>

#include <cmath>

#include "numerics/fixture_reader.h"

namespace {

using tavric::numerics::normalQuantile;
using tavric::numerics::regularizedIncompleteBeta;
using tavric::numerics::studentTQuantile;

TEST(StudentT, AgreesWithScipyFromHalfToMillionDegrees) {
  for (const auto &c : tavric_test::readFixture("t_quantile.txt")) {
    SCOPED_TRACE(c.name);
    // A case has one probability p; nu, t and t_polished are parallel lists, matched by index.
    const double p = c.at("p")[0];
    const auto &nus = c.at("nu");
    const auto &ts = c.at("t");
    const auto &polished = c.at("t_polished");
    ASSERT_EQ(nus.size(), ts.size());
    ASSERT_EQ(nus.size(), polished.size());
    for (size_t k = 0; k < nus.size(); ++k) {
      const double got = studentTQuantile(p, nus[k]);
      EXPECT_NEAR(got, ts[k], 1e-8 * std::fabs(ts[k])) << "nu " << nus[k];
      // scipy's ppf itself strays by up to 3e-9; against its Newton-polished
      // value the quantile holds to about 1e-12.
      EXPECT_NEAR(got, polished[k], 1e-11 * std::fabs(polished[k])) << "nu " << nus[k];
    }
  }
}

TEST(StudentT, PublishedQuantiles) {
  struct Case {
    double p, nu, t;
  } cases[] = {{0.95, 10, 1.812461123}, {0.9, 5, 1.475884049}, {0.975, 1, 12.70620474}, {0.975, 2, 4.30265273}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "p " << c.p << " nu " << c.nu);
    // The table has ten significant digits, so the tolerance sits at its last one.
    EXPECT_NEAR(studentTQuantile(c.p, c.nu), c.t, 1e-9 * c.t);
  }
  // With one degree of freedom the distribution is the Cauchy distribution, whose quantile is
  // tan(pi * (p - 0.5)), here tan(0.475 * pi), about 12.706.
  EXPECT_DOUBLE_EQ(studentTQuantile(0.975, 1.0), std::tan(0.475 * M_PI));
  EXPECT_NEAR(normalQuantile(0.975), 1.959963984540054, 1e-15);
}

// nu must be positive and p must lie in [0, 1]; anything else gives NaN. The ends of that range
// are valid and give the infinities, and the median is exactly 0 by symmetry, hence EXPECT_EQ.
TEST(StudentT, OutsideTheDomain) {
  for (double nu : {0.0, -1.0, std::nan("")}) EXPECT_TRUE(std::isnan(studentTQuantile(0.975, nu))) << nu;
  EXPECT_TRUE(std::isnan(studentTQuantile(NAN, 5)));
  EXPECT_TRUE(std::isnan(studentTQuantile(1.5, 5)));
  EXPECT_EQ(studentTQuantile(1.0, 5), INFINITY);
  EXPECT_EQ(studentTQuantile(0.0, 5), -INFINITY);
  EXPECT_EQ(studentTQuantile(0.5, 3.3), 0.0);
  EXPECT_TRUE(std::isnan(regularizedIncompleteBeta(-1, 1, 0.5)));
}

TEST(StudentT, IncompleteBetaClosedForms) {
  // I_x(1, 1) = x; I_x(a, 1) = x^a; I_x(1, b) = 1 - (1 - x)^b.
  EXPECT_NEAR(regularizedIncompleteBeta(1, 1, 0.3), 0.3, 1e-15);
  EXPECT_NEAR(regularizedIncompleteBeta(2.5, 1, 0.7), std::pow(0.7, 2.5), 1e-15);
  EXPECT_NEAR(regularizedIncompleteBeta(1, 3.5, 0.2), 1 - std::pow(0.8, 3.5), 1e-15);
  // At both ends of the range the result is exact, so no tolerance is allowed.
  EXPECT_EQ(regularizedIncompleteBeta(2, 3, 0.0), 0.0);
  EXPECT_EQ(regularizedIncompleteBeta(2, 3, 1.0), 1.0);
}

}  // namespace
