#include "tavric/numerics/lomb_scargle.h"

#include <gtest/gtest.h>

#include <cmath>

#include "numerics/fixture_reader.h"
#include "numerics/test_arrays.h"

namespace {

using tavric_test::column;
using tavric_test::Real;

struct Periodogram {
  Real P{emxCreate_real_T(0, 1)};
  Real f{emxCreate_real_T(0, 1)};
};

Periodogram run(emxArray_real_T *x, const std::vector<double> &t) {
  Periodogram out;
  Real times = column(t);
  lombC(x, times.get(), out.P.get(), out.f.get());
  return out;
}

TEST(LombScargle, AgreesWithScipy) {
  for (const auto &c : tavric_test::readFixture("lomb.txt")) {
    SCOPED_TRACE(c.name);
    Real x = column(c.at("x"));
    Periodogram out = run(x.get(), c.at("t"));
    const auto &f = c.at("f");
    const auto &P = c.at("P");
    ASSERT_EQ(out.f->shape[0], static_cast<int>(f.size()));
    ASSERT_EQ(out.P->shape[0], static_cast<int>(P.size()));
    double peak = 0;
    for (double p : P) peak = std::max(peak, p);
    for (size_t k = 0; k < f.size(); ++k) {
      EXPECT_NEAR(out.f->values[k], f[k], 1e-15 * f[k]) << k;
      // Relative to the spectrum's peak: tiny bins carry only rounding.
      EXPECT_NEAR(out.P->values[k], P[k], 1e-9 * peak) << k;
    }
  }
}

TEST(LombScargle, ThreeHundredSecondsGiveFourHundredEightyFrequencies) {
  std::vector<double> t, x;
  for (int k = 0; k <= 300; ++k) {
    t.push_back(k);
    x.push_back(std::sin(0.3 * k));
  }
  Real xs = column(x);
  Periodogram out = run(xs.get(), t);
  ASSERT_EQ(out.f->shape[0], 480);
  EXPECT_DOUBLE_EQ(out.f->values[0], 1.0 / 1200.0);
  EXPECT_DOUBLE_EQ(out.f->values[479], 0.4);
  EXPECT_GE(out.P->allocated, 480);
}

TEST(LombScargle, CentresTheCallersSeries) {
  Real x = column({10, 12, 11, 15, 9, 13});
  run(x.get(), {0, 1, 2.5, 3, 4.5, 6});
  double sum = 0;
  for (int k = 0; k < 6; ++k) sum += x->values[k];
  EXPECT_NEAR(sum, 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(x->values[0], 10 - 70.0 / 6);
}

TEST(LombScargle, DegenerateInputs) {
  {
    SCOPED_TRACE("span too short for one frequency");
    Real x = column({1, 2, 3});
    Periodogram out = run(x.get(), {0, 0.1, 0.3});  // 1.6 * 0.3 < 0.5
    EXPECT_EQ(out.f->shape[0], 0);
    EXPECT_EQ(out.P->shape[0], 0);
  }
  {
    SCOPED_TRACE("constant series");
    Real x = column({4, 4, 4, 4, 4});
    Periodogram out = run(x.get(), {0, 1, 2, 3, 4});
    ASSERT_GT(out.P->shape[0], 0);
    for (int k = 0; k < out.P->shape[0]; ++k) EXPECT_FALSE(std::isfinite(out.P->values[k]));
  }
  {
    SCOPED_TRACE("NaN time");
    Real x = column({1, 2, 3});
    Periodogram out = run(x.get(), {0, 1, NAN});
    ASSERT_EQ(out.f->shape[0], 1);
    EXPECT_TRUE(std::isnan(out.f->values[0]));
  }
  {
    // The grid size is tested for NaN, then for falling below one, then for
    // infinity: a span of -infinity gives no frequencies, +infinity one NaN.
    SCOPED_TRACE("infinite spans");
    Real down = column({1, 2, 3});
    Periodogram none = run(down.get(), {0, 1, -INFINITY});
    EXPECT_EQ(none.f->shape[0], 0);
    EXPECT_EQ(none.P->shape[0], 0);
    Real up = column({1, 2, 3});
    Periodogram one = run(up.get(), {0, 1, INFINITY});
    ASSERT_EQ(one.f->shape[0], 1);
    EXPECT_TRUE(std::isnan(one.f->values[0]));
  }
  {
    SCOPED_TRACE("no samples");
    Real x(emxCreate_real_T(0, 1));
    Periodogram out = run(x.get(), {});
    EXPECT_EQ(out.f->shape[0], 0);
  }
  {
    SCOPED_TRACE("fewer times than samples: only samples with a time count");
    Real x = column({1, 5, 2, 8, 100, 100});
    Real full = column({1, 5, 2, 8});
    Periodogram shortT = run(x.get(), {0, 1.5, 2, 3.5});
    Periodogram ref = run(full.get(), {0, 1.5, 2, 3.5});
    ASSERT_EQ(shortT.P->shape[0], ref.P->shape[0]);
    for (int k = 0; k < ref.P->shape[0]; ++k) EXPECT_DOUBLE_EQ(shortT.P->values[k], ref.P->values[k]);
  }
}

TEST(LombScargle, ToneShowsAtItsFrequency) {
  std::vector<double> t, x;
  for (int k = 0; k < 120; ++k) {
    t.push_back(k * 0.5 + 0.05 * std::sin(k));  // uneven sampling
    x.push_back(std::cos(2 * M_PI * 0.25 * t.back()));
  }
  Real xs = column(x);
  Periodogram out = run(xs.get(), t);
  int best = 0;
  for (int k = 1; k < out.P->shape[0]; ++k)
    if (out.P->values[k] > out.P->values[best]) best = k;
  EXPECT_NEAR(out.f->values[best], 0.25, 1.0 / (4 * (t.back() - t[0])));
}

}  // namespace
