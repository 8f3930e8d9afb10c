/*
 * Checks lombC, which turns unevenly timed samples into a power spectrum and the frequencies that
 * belong to it. The frequency grid follows from the time span alone: its step is 1 / (4 * span)
 * and its size is 1.6 * span, rounded. Most tests go through run, which copies the times but hands
 * over the caller's value array, because lombC subtracts the mean from it in place. A value array
 * that has been through a call is therefore no longer the original series, and the tests build a
 * new column for each run. The remaining tests call lombC directly to let inputs and outputs share
 * storage.
 */
#include "tavric/numerics/lomb_scargle.h"

#include <gtest/gtest.h>

#include <cmath>

#include "numerics/fixture_reader.h"
#include "numerics/test_arrays.h"

namespace {

using tavric_test::column;
using tavric_test::Real;

// Both outputs start empty and are owned here; lombC grows them to the size of the grid.
struct Periodogram {
  Real P{emxCreate_real_T(0, 1)};
  Real f{emxCreate_real_T(0, 1)};
};

// x is a raw pointer so that the test keeps the array and can look at what the call did to its
// values.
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
    // The frequencies are checked relative to themselves, to within a few rounding steps, but the
    // powers relative to the largest one.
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
  // The step is 1 / (4 * 300) = 1/1200 and the top frequency 0.4, which makes 0.4 * 1200 = 480
  // points. The first point is one step above zero, not zero itself.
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
  // The six values add up to 70, so the mean is 70 / 6 and the first value becomes about -1.67.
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
    // Centring leaves five zeros, and the power of such a series must come out as non-finite, not
    // as 0.
    for (int k = 0; k < out.P->shape[0]; ++k) EXPECT_FALSE(std::isfinite(out.P->values[k]));
  }
  {
    SCOPED_TRACE("NaN time");
    Real x = column({1, 2, 3});
    Periodogram out = run(x.get(), {0, 1, NAN});
    // The span is NaN, so no grid size can be computed; the result is a single NaN frequency,
    // unlike the empty result of a span that is too short.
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
    // The two extra values are large on purpose. The first four have mean 4, all six would have
    // mean 36, so counting them would change the centring and with it every power.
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
  // The span is about 59.5 s, so neighbouring grid points are about 0.0042 apart, and the peak may
  // miss 0.25 by at most one such step.
  EXPECT_NEAR(out.f->values[best], 0.25, 1.0 / (4 * (t.back() - t[0])));
}

// An output may be an input, or a record over an input's storage: growing it
// must not free what the routine still reads, and the result is the one of
// distinct arrays.
TEST(LombScargle, OutputsThatAreInputsGiveTheResultOfDistinctArrays) {
  std::vector<double> t, x;
  for (int k = 0; k < 21; ++k) {  // 32 frequencies: every output grows past 21
    t.push_back(k + 0.2 * std::sin(3.0 * k));
    x.push_back(std::cos(0.9 * t.back()) + 0.1 * k);
  }
  // column copies x, so centring the reference leaves the vector x as it was for the blocks below.
  Real reference = column(x);
  Periodogram expected = run(reference.get(), t);
  ASSERT_EQ(expected.P->shape[0], 32);

  // Compares bit for bit, since shared storage must not change even the rounding. A failing
  // ASSERT_EQ leaves just this lambda, not the whole test.
  const auto same = [&](const emxArray_real_T *got, const emxArray_real_T *want) {
    ASSERT_EQ(got->shape[0], want->shape[0]);
    for (int k = 0; k < want->shape[0]; ++k) EXPECT_EQ(got->values[k], want->values[k]) << k;
  };
  {
    SCOPED_TRACE("frequencies into the time array");
    Real xs = column(x), ts = column(t), P(emxCreate_real_T(0, 1));
    // ts is read as the times and receives the frequencies, growing from 21 to 32 values on the
    // way.
    lombC(xs.get(), ts.get(), P.get(), ts.get());
    same(P.get(), expected.P.get());
    same(ts.get(), expected.f.get());
  }
  {
    SCOPED_TRACE("power into the value array");
    Real xs = column(x), ts = column(t), f(emxCreate_real_T(0, 1));
    lombC(xs.get(), ts.get(), xs.get(), f.get());
    same(xs.get(), expected.P.get());
    same(f.get(), expected.f.get());
  }
  {
    SCOPED_TRACE("values viewed through a second record over the power's storage");
    Real P = column(x), ts = column(t), f(emxCreate_real_T(0, 1));
    // view is a second record pointing at the 21 values of P. Once P has grown, view may still
    // point at the former storage, so from then on the test reads P and leaves view alone.
    Real view(emxCreateWrapper_real_T(P->values, 21, 1));
    lombC(view.get(), ts.get(), P.get(), f.get());
    same(P.get(), expected.P.get());
  }
  {
    SCOPED_TRACE("power and frequencies into one array");
    Real xs = column(x), ts = column(t), both(emxCreate_real_T(0, 1));
    // One array cannot hold both results; the power is the one that must remain, so the
    // frequencies are not compared.
    lombC(xs.get(), ts.get(), both.get(), both.get());
    same(both.get(), expected.P.get());
  }
}

// The grid grows with the span alone; past TAVRIC_LOMB_GRID_BASE +
// TAVRIC_LOMB_GRID_PER_SAMPLE per sample it is refused, so two samples far
// apart cannot make it allocate gigabytes and run for minutes.
TEST(LombScargle, GridsBeyondTheBoundSetBySampleCountAreRefused) {
  const int limit = TAVRIC_LOMB_GRID_BASE + 2 * TAVRIC_LOMB_GRID_PER_SAMPLE;
  {
    SCOPED_TRACE("largest grid two samples may have");
    Real x = column({1, 2});
    // The grid size is 1.6 * span, so a span of limit / 1.6 asks for exactly limit points.
    Periodogram out = run(x.get(), {0, limit / 1.6});
    EXPECT_EQ(out.P->shape[0], limit);
    EXPECT_EQ(out.f->shape[0], limit);
  }
  {
    SCOPED_TRACE("one grid point more");
    Real x = column({1, 2});
    Periodogram out = run(x.get(), {0, (limit + 1) / 1.6});
    ASSERT_EQ(out.P->shape[0], 0);
    EXPECT_EQ(out.f->shape[0], 0);
    // The refusal has to come before the centring, which would have turned 1 into 1 - 1.5 = -0.5.
    EXPECT_EQ(x->values[0], 1.0) << "a refused call leaves the series as it was";
  }
  {
    SCOPED_TRACE("1e8 s apart");
    Real x = column({1, 2});
    Periodogram out = run(x.get(), {0, 1e8});
    EXPECT_EQ(out.P->shape[0], 0);
    // This span would need 160 million points, more than a gigabyte of doubles per output. The
    // small capacity shows that the size was refused before anything was allocated for it.
    EXPECT_LT(out.P->allocated, 1 << 20);
  }
  {
    SCOPED_TRACE("more samples allow a longer span");
    std::vector<double> t, v;
    for (int k = 0; k < 200; ++k) {
      t.push_back(20.0 * k);
      v.push_back(std::sin(0.01 * t.back()));
    }
    Real x = column(v);
    Periodogram out = run(x.get(), t);
    EXPECT_EQ(out.P->shape[0], 6368);  // round(1.6 * 3980)
  }
}

}  // namespace
