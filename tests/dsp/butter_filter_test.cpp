/*
 * Exercises a low-order Butterworth filter through its C interface: the coefficients two setters
 * compute, the sample-by-sample online calls, and the array passes run forward or backward. Tests
 * own their filters through a scope holder, set them up, then compare the result with worked
 * values, a reference file or another route through the same filter. Online and backward runs
 * carry history inside the filter object, so comparisons between them use separate filters.
 * Forward array passes build their starting state from their own input, which lets several of them
 * share one.
 */
#include "tavric/dsp/butter_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/alloc_counter.h"

namespace {

// Ties one filter to a scope, so a failed ASSERT that leaves the test early still releases it.
// Keep it uncopied: a copy would hold the same pointer and both destructors would release it.
struct FilterHolder {
  // Has to start as null, because init releases a filter it already finds behind the pointer.
  ButterFilter *filter = nullptr;
  FilterHolder() { ButterFilter_init(&filter); }
  ~FilterHolder() { ButterFilter_dealloc(filter); }
};

// Steady-state amplitude of y at angular frequency w (rad/sample) by projection
// onto sin and cos over the last `span` samples.
double amplitude(const std::vector<double> &y, double w, size_t span) {
  double s = 0.0;
  double c = 0.0;
  // Skipping the start leaves the transient out. y must hold at least span samples, or the
  // unsigned subtraction wraps to a huge index.
  for (size_t t = y.size() - span; t < y.size(); ++t) {
    s += y[t] * std::sin(w * t);
    c += y[t] * std::cos(w * t);
  }
  // Over many periods sin squared averages one half, hence the factor 2: y = 3 sin(wt) gives s
  // near 1.5 span and c near 0, so the result is 3. Using hypot makes it independent of phase.
  return 2.0 * std::hypot(s, c) / span;
}

// With a unit sine as input the output amplitude is the gain itself. The first 10000 of 40000
// outputs are dropped; the narrow band-pass tested below has poles at radius sqrt(0.980555), about
// 0.990, so its transient decays with a time constant near 100 samples.
double online_gain(ButterFilter *filter, double w) {
  std::vector<double> y;
  for (int t = 0; t < 40000; ++t) y.push_back(ButterFilter_filtOnlineDouble(filter, std::sin(w * t)));
  return amplitude(y, w, 30000);
}

TEST(ButterFilter, FreshFilterHasZeroCoefficientsAndOutputsZero) {
  FilterHolder h;
  ASSERT_NE(h.filter, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h.filter->denominator[i], 0.0);
    EXPECT_EQ(h.filter->numerator[i], 0.0);
  }
  // a0 = 0 makes the quotient non-finite but nothing reads past the arrays.
  EXPECT_TRUE(std::isnan(ButterFilter_filtOnline(h.filter, 1.0f)));
  ButterFilter_init(&h.filter);  // re-init releases the previous filter
  ASSERT_NE(h.filter, nullptr);
}

TEST(ButterFilter, LowPassWorkedValues) {
  struct Case {
    float cutoff;
    double a1;
    double b;
  };
  // Cutoffs are fractions of Nyquist. For 0.625 the angle is 112.5 degrees, so a1 = 0.382683 /
  // 1.923880 = 0.198912 and b = (1 + a1) / 2 = 0.599456. Past half of Nyquist the cosine turns
  // negative, which is why a1 is positive in this case alone.
  const Case cases[] = {{0.625f, 0.198912, 0.599456}, {0.2f, -0.509525, 0.245237}, {0.225f, -0.461006, 0.269497}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cutoff);
    FilterHolder h;
    ButterFilter_setLowPassNormalizedFrequency(h.filter, 0, c.cutoff);
    EXPECT_EQ(h.filter->isBandPass, 0);
    EXPECT_EQ(h.filter->denominator[0], 1.0);
    // The expected values carry six decimals, so the tolerance is half a unit of the last one.
    EXPECT_NEAR(h.filter->denominator[1], c.a1, 5e-7);
    EXPECT_NEAR(h.filter->numerator[0], c.b, 5e-7);
    EXPECT_NEAR(h.filter->numerator[1], c.b, 5e-7);
    // Unit gain at zero frequency.
    EXPECT_NEAR((h.filter->numerator[0] + h.filter->numerator[1]) / (1.0 + h.filter->denominator[1]), 1.0, 1e-15);
  }
}

TEST(ButterFilter, BandPassFromHeartRateWorkedValues) {
  FilterHolder h;
  ButterFilter_setBandPassFromHr(h.filter, 1.0f, 64.0f);
  EXPECT_EQ(h.filter->isBandPass, 1);
  const double want_a[] = {1.0, -1.971113, 0.980555};
  // Outer taps of opposite sign around a zero cancel both a constant input and one alternating at
  // Nyquist, so the gain is zero at either end of the spectrum.
  const double want_b[] = {0.009722, 0.0, -0.009722};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(h.filter->denominator[i], want_a[i], 5e-7) << i;
    EXPECT_NEAR(h.filter->numerator[i], want_b[i], 5e-7) << i;
  }
}

TEST(ButterFilter, OnlineGainIsHalfPowerAtTheBandEdges) {
  const double r = std::sqrt(0.5);
  {
    FilterHolder h;
    ButterFilter_setLowPassNormalizedFrequency(h.filter, 0, 0.2f);
    // The probe uses the float 0.2f widened to double, the same cutoff the setter received, rather
    // than the double 0.2.
    EXPECT_NEAR(online_gain(h.filter, M_PI * static_cast<double>(0.2f)), r, 1e-3);
  }
  // 0.9 and 1.1 times 1 Hz at 64 Hz: edges 0.028125 and 0.034375 of Nyquist.
  for (double edge : {0.028125, 0.034375}) {
    SCOPED_TRACE(edge);
    FilterHolder h;
    ButterFilter_setBandPassFromHr(h.filter, 1.0f, 64.0f);
    EXPECT_NEAR(online_gain(h.filter, M_PI * edge), r, 2e-3);
  }
  FilterHolder h;
  ButterFilter_setBandPassFromHr(h.filter, 1.0f, 64.0f);
  // The peak lies where tan(w / 2) is the geometric mean of its values at the two edges. At such
  // small angles the tangent is almost linear, so the geometric mean of the edges, about 0.0311 of
  // Nyquist, is close enough for the tolerance.
  EXPECT_NEAR(online_gain(h.filter, M_PI * std::sqrt(0.028125 * 0.034375)), 1.0, 2e-3);
}

TEST(ButterFilter, FloatAndDoubleOnlineAgree) {
  FilterHolder single;
  FilterHolder dbl;
  ButterFilter_setBandPassFromHr(single.filter, 1.0f, 64.0f);
  ButterFilter_setBandPassFromHr(dbl.filter, 1.0f, 64.0f);
  for (int t = 0; t < 2000; ++t) {
    // The 0.1 rad term falls inside the pass band (about 0.088 to 0.108) and the 1.3 rad term far
    // outside. The output therefore approaches 1000, and the allowed 1e-2 is about one part in
    // 100000 of it.
    const float x = static_cast<float>(1000.0 * std::sin(0.1 * t) + 30.0 * std::cos(1.3 * t));
    const float ys = ButterFilter_filtOnline(single.filter, x);
    const float yd = ButterFilter_filtOnlineDouble(dbl.filter, x);
    ASSERT_NEAR(ys, yd, 1e-2) << t;
  }
}

TEST(ButterFilter, MovingAverageRampsUpOverItsLength) {
  FilterHolder h;
  ButterFilter_setLowPassNormalizedFrequency(h.filter, 10, 0.2f);
  float y = 0.0f;
  // The averaging ring starts out as zeros and the divisor is the full length from the first
  // sample: after 3 ones the sum is 3 and the average 0.3, not 1.
  for (int t = 1; t <= 10; ++t) {
    y = ButterFilter_filtOnline(h.filter, 1.0f);
    EXPECT_NEAR(h.filter->averageSum / 10.0f, 0.1f * t, 1e-6f) << t;
  }
  // Once the ring is full of ones the average stays at 1, and the low-pass, with unit gain at zero
  // frequency, has to settle there too.
  for (int t = 0; t < 200; ++t) y = ButterFilter_filtOnline(h.filter, 1.0f);
  EXPECT_NEAR(y, 1.0f, 1e-6f);

  FilterHolder d;
  ButterFilter_setLowPassNormalizedFrequency(d.filter, 10, 0.2f);
  // The double entry point must drive the same averaging state as the float one.
  for (int t = 1; t <= 10; ++t) {
    (void)ButterFilter_filtOnlineDouble(d.filter, 1.0);
    EXPECT_NEAR(d.filter->averageSum / 10.0f, 0.1f * t, 1e-6f) << t;
  }
}

TEST(ButterFilter, ShorterMovingAverageOnASecondSetterStaysInsideItsRing) {
  FilterHolder h;
  ButterFilter_setLowPassNormalizedFrequency(h.filter, 10, 0.2f);
  // Seven samples into a ring of ten, a write position carried over would lie outside a ring of
  // three, and a carried sum would still hold 35. The second setter has to clear both.
  for (int t = 0; t < 7; ++t) (void)ButterFilter_filtOnline(h.filter, 5.0f);
  ButterFilter_setLowPassNormalizedFrequency(h.filter, 3, 0.2f);
  EXPECT_EQ(h.filter->averageIndex, 0);
  EXPECT_EQ(h.filter->averageSum, 0.0f);
  for (int t = 1; t <= 3; ++t) {
    (void)ButterFilter_filtOnline(h.filter, 3.0f);
    EXPECT_FLOAT_EQ(h.filter->averageSum, 3.0f * t);
  }
}

// Reads one row of numbers per line, passing over blank lines and those starting with '#'. A file
// that can't be opened yields no rows, which the caller's row count turns into a failure.
std::vector<std::vector<double>> load_forward_reference() {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/dsp/forward_lowpass_reference.txt");
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<double> row;
    for (double v; fields >> v;) row.push_back(v);
    rows.push_back(row);
  }
  return rows;
}

TEST(ButterFilter, ForwardPassMatchesLfilterAfterWarmUp) {
  const auto rows = load_forward_reference();
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<double> &x = rows[0];
  const std::vector<double> &want = rows[1];
  FilterHolder h;
  ButterFilter_setLowPassNormalizedFrequency(h.filter, 0, 0.2f);
  // The reference was designed at exactly 0.2; the setter takes a float.
  h.filter->denominator[1] = -0.50952544949442879;
  // The pair keeps b = (1 + a1) / 2, so the gain at zero frequency stays 1. Coefficients from the
  // rounded float cutoff would differ by several 1e-9, far more than the 1e-13 allowed below.
  h.filter->numerator[0] = h.filter->numerator[1] = 0.24523727525278557;
  std::vector<double> out(x.size());
  // The last argument picks the direction: 0 runs forward, 1 backward.
  ButterFilter_filtDouble(h.filter, x.data(), static_cast<int>(x.size()), out.data(), 0);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(out[i], want[i], 1e-13) << i;

  std::vector<float> xf(x.begin(), x.end());
  std::vector<float> outf(x.size());
  ButterFilter_filt(h.filter, xf.data(), static_cast<int>(xf.size()), outf.data(), 0);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(outf[i], want[i], 1e-5) << i;
}

TEST(ButterFilter, ForwardPassReadsAndWritesOnlyTheGivenSamples) {
  FilterHolder h;
  ButterFilter_setBandPassFromHr(h.filter, 1.0f, 64.0f);
  const double sentinel = -12345.0;
  // Exactly sized heap arrays, so the sanitizer build sees any overrun.
  std::vector<double> in2 = {1.0, 2.0};
  std::vector<double> out2(2, sentinel);
  // Two samples are too few for the forward warm-up, so the output must keep its sentinels.
  ButterFilter_filtDouble(h.filter, in2.data(), 2, out2.data(), 0);
  EXPECT_EQ(out2, std::vector<double>(2, sentinel));

  std::vector<double> in4 = {1.0, 2.0, -3.0, 4.0};
  std::vector<double> out4(4, sentinel);
  ButterFilter_filtDouble(h.filter, in4.data(), 4, out4.data(), 0);
  for (double v : out4) EXPECT_NE(v, sentinel);

  // Three samples: the missing in[3] of the warm-up is taken as in[2].
  std::vector<double> in3 = {1.0, 2.0, -3.0};
  std::vector<double> out3(3, sentinel);
  ButterFilter_filtDouble(h.filter, in3.data(), 3, out3.data(), 0);
  std::vector<double> held = {1.0, 2.0, -3.0, -3.0};
  std::vector<double> out_held(4);
  ButterFilter_filtDouble(h.filter, held.data(), 4, out_held.data(), 0);
  // Exact equality holds because both runs do the same arithmetic: the repeated last sample
  // affects the warm-up alone.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out3[i], out_held[i]) << i;

  std::vector<float> in3f = {1.0f, 2.0f, -3.0f};
  std::vector<float> out3f(3, -1.0f);
  ButterFilter_filt(h.filter, in3f.data(), 3, out3f.data(), 0);
  std::vector<float> heldf = {1.0f, 2.0f, -3.0f, -3.0f};
  std::vector<float> out_heldf(4);
  ButterFilter_filt(h.filter, heldf.data(), 4, out_heldf.data(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out3f[i], out_heldf[i]) << i;
}

TEST(ButterFilter, FiltFiltIsOnePassUnlessInPlace) {
  FilterHolder h;
  ButterFilter_setLowPassNormalizedFrequency(h.filter, 0, 0.15f);
  std::vector<double> x;
  for (int t = 0; t < 64; ++t) x.push_back(0.8 + 0.05 * std::sin(0.7 * t) + 0.01 * (t % 5));
  std::vector<double> once(x.size());
  ButterFilter_filtDouble(h.filter, x.data(), 64, once.data(), 0);
  std::vector<double> twice_out(x.size());
  // With a separate output the result equals one forward pass over x.
  ButterFilter_filtFiltDouble(h.filter, x.data(), 64, twice_out.data());
  EXPECT_EQ(twice_out, once);

  std::vector<double> again(x.size());
  ButterFilter_filtDouble(h.filter, once.data(), 64, again.data(), 0);
  std::vector<double> in_place = x;
  // In place, the second pass reads what the first one wrote, so the expected result is two
  // forward passes in a row. The exact comparison also shows that earlier passes on this filter
  // leave no trace.
  ButterFilter_filtFiltDouble(h.filter, in_place.data(), 64, in_place.data());
  EXPECT_EQ(in_place, again);

  std::vector<float> xf(x.begin(), x.end());
  std::vector<float> oncef(x.size());
  std::vector<float> filtfiltf(x.size());
  ButterFilter_filt(h.filter, xf.data(), 64, oncef.data(), 0);
  ButterFilter_filtFilt(h.filter, xf.data(), 64, filtfiltf.data());
  EXPECT_EQ(filtfiltf, oncef);
}

TEST(ButterFilter, BackwardPassWritesEverySampleAndContinuesItsHistory) {
  std::vector<double> x;
  for (int t = 0; t < 20; ++t) x.push_back(std::sin(0.4 * t) + 0.1 * t);
  FilterHolder whole;
  FilterHolder split;
  FilterHolder online;
  // Three filters with equal coefficients but separate histories, since a backward pass leaves its
  // state behind for the next call.
  for (ButterFilter *filter : {whole.filter, split.filter, online.filter})
    ButterFilter_setLowPassNormalizedFrequency(filter, 0, 0.3f);

  std::vector<double> out_whole(20, 1e9);
  ButterFilter_filtDouble(whole.filter, x.data(), 20, out_whole.data(), 1);
  std::vector<double> out_split(20, 1e9);
  // The tail goes first: a backward pass runs from high index to low, so samples 19 to 12 must be
  // filtered before 11 to 0 for the history to join up. Swapping the two calls would break the
  // match.
  ButterFilter_filtDouble(split.filter, x.data() + 12, 8, out_split.data() + 12, 1);
  ButterFilter_filtDouble(split.filter, x.data(), 12, out_split.data(), 1);
  EXPECT_EQ(out_split, out_whole);
  // Backward from rest is the online filter run over the reversed samples.
  for (int k = 19; k >= 0; --k)
    EXPECT_EQ(static_cast<float>(out_whole[k]), ButterFilter_filtOnlineDouble(online.filter, x[k])) << k;
}

TEST(ButterFilter, OnlineAndArrayStepsAllocateNothing) {
  FilterHolder h;
  ButterFilter_setBandPassFromHr(h.filter, 1.0f, 64.0f);
  FilterHolder lp;
  ButterFilter_setLowPassNormalizedFrequency(lp.filter, 8, 0.2f);
  std::vector<double> x(256, 1.0);
  std::vector<double> y(256);
  // Counting starts here, after the filters and vectors have made their own allocations. The
  // averaging length of 8 brings the ring into the measured calls.
  tavric_test::AllocationScope scope;
  for (int t = 0; t < 256; ++t) {
    (void)ButterFilter_filtOnline(h.filter, static_cast<float>(t));
    (void)ButterFilter_filtOnlineDouble(h.filter, t);
    (void)ButterFilter_filtOnline(lp.filter, static_cast<float>(t));
    (void)ButterFilter_filtOnlineDouble(lp.filter, t);
  }
  ButterFilter_filtFiltDouble(h.filter, x.data(), 256, y.data());
  EXPECT_EQ(scope.count(), 0);
}

TEST(ButterFilter, NullArgumentsAreIgnored) {
  ButterFilter_init(nullptr);
  ButterFilter_dealloc(nullptr);
  ButterFilter_setLowPassNormalizedFrequency(nullptr, 4, 0.2f);
  ButterFilter_setBandPassFromHr(nullptr, 1.0f, 64.0f);
  EXPECT_EQ(ButterFilter_filtOnline(nullptr, 1.0f), 0.0f);
  EXPECT_EQ(ButterFilter_filtOnlineDouble(nullptr, 1.0), 0.0f);
  FilterHolder h;
  double out[4] = {7, 7, 7, 7};
  ButterFilter_filtDouble(h.filter, nullptr, 4, out, 0);
  ButterFilter_filtDouble(h.filter, nullptr, 4, out, 1);
  // A backward pass begins at the end of the array, so a negative count has to be refused before
  // it becomes an index.
  ButterFilter_filtDouble(h.filter, out, -5, out, 1);
  EXPECT_EQ(out[0], 7.0);
}

}  // namespace
