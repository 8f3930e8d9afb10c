/*
 * Checks the beat-interval statistics and the frequency bands against stored NumPy results, closed
 * formulas and pairs of related series. Most tests go through bandsOf, which passes the vector's
 * own storage to the analysis. That call writes the retained intervals back into the same storage
 * in milliseconds, so a series is spent after one call and tests that need it again copy or
 * rebuild it. A negative interval marks an artefact, whose size still counts as time once a valid
 * interval has come before it.
 */
#include "tavric/cardiac/matlab_helper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numerics/fixture_reader.h"

namespace {

// The -1 defaults make an output that was never written distinguishable from a band that was
// computed as zero.
struct Bands {
  double lf = -1, hf = -1, total = -1, index = -1;
};

// The reference is not const because the call overwrites the intervals: 0.8 s comes back as 800.0.
Bands bandsOf(std::vector<double> &ibis) {
  Bands b;
  MatlabHelper_frequencyBands(ibis.data(), static_cast<int>(ibis.size()), &b.lf, &b.hf, &b.total, &b.index);
  return b;
}

// Intervals with a breathing (HF) and a slower (LF) modulation.
std::vector<double> modulatedSeries(double mean, int beats) {
  std::vector<double> v;
  for (int k = 0; k < beats; ++k) {
    // Uses the nominal beat time, not the running sum of intervals; at a mean of 0.8 s one 0.25 Hz
    // breath spans five beats.
    const double t = k * mean;
    v.push_back(mean + 0.03 * std::sin(2 * M_PI * 0.25 * t) + 0.02 * std::sin(2 * M_PI * 0.1 * t));
  }
  return v;
}

TEST(MatlabHelper, BandsAgreeWithNumpyReference) {
  for (const auto &c : tavric_test::readFixture("hrv_bands.txt")) {
    SCOPED_TRACE(c.name);
    std::vector<double> ibis = c.at("ibis");
    const Bands b = bandsOf(ibis);
    const auto &want = c.at("bands");
    EXPECT_NEAR(b.lf, want[0], 1e-6 * want[0]);
    EXPECT_NEAR(b.hf, want[1], 1e-6 * want[1]);
    EXPECT_NEAR(b.total, want[2], 1e-6 * want[2]);
    // The index contains a logarithm and can be negative, hence fabs in the tolerance.
    EXPECT_NEAR(b.index, want[3], 1e-6 * std::fabs(want[3]));
    const auto &retained = c.at("retained_ms");
    for (size_t k = 0; k < retained.size(); ++k) EXPECT_DOUBLE_EQ(ibis[k], retained[k]) << k;
  }
}

TEST(MatlabHelper, BreathingShowsInHighFrequencies) {
  std::vector<double> v;
  for (int k = 0; k < 360; ++k) v.push_back(0.8 + 0.04 * std::sin(2 * M_PI * 0.25 * k * 0.8));
  const Bands b = bandsOf(v);
  EXPECT_GT(b.hf, 10 * b.lf);
  EXPECT_DOUBLE_EQ(b.total, b.lf + b.hf);
  // At 0.8 s the rate is 75 bpm, so the index has no rate term here.
  EXPECT_DOUBLE_EQ(b.index, std::log10(b.total) + 10 * std::log(b.hf / b.lf + 1));
}

TEST(MatlabHelper, LeadingArtefactsDoNotAdvanceTime) {
  // Artefacts before the first retained interval are dropped without
  // shifting the beat times, so the bands equal those of the clean series.
  std::vector<double> clean = modulatedSeries(0.8, 300);
  std::vector<double> marked = clean;
  marked.insert(marked.begin(), {-0.4, -1.9, -0.7});
  const Bands a = bandsOf(clean);
  const Bands b = bandsOf(marked);
  EXPECT_DOUBLE_EQ(a.lf, b.lf);
  EXPECT_DOUBLE_EQ(a.hf, b.hf);
  // Rebuilt because the analysis has already turned clean into milliseconds.
  const std::vector<double> seconds = modulatedSeries(0.8, 300);
  for (size_t k = 0; k < seconds.size(); ++k) EXPECT_DOUBLE_EQ(marked[k], seconds[k] * 1000.0) << k;
}

TEST(MatlabHelper, InnerArtefactsStillAdvanceTime) {
  // Dropping an interval in the middle must leave the later beat times as
  // they were; removing it outright (time shifted) gives different bands.
  std::vector<double> base = modulatedSeries(0.8, 300);
  std::vector<double> marked = base;
  // Flipping the sign keeps the magnitude, so the time of the dropped interval is still known.
  marked[150] = -marked[150];
  std::vector<double> removed = base;
  removed.erase(removed.begin() + 150);
  const Bands m = bandsOf(marked);
  const Bands r = bandsOf(removed);
  EXPECT_NE(m.hf, r.hf);
  EXPECT_GT(m.hf, 0);
}

TEST(MatlabHelper, RateTermAboveOneHundredFourteen) {
  // 0.5 s intervals are 120 bpm: the index carries (120 - 114) / 10 = 0.6.
  struct Case {
    double mean, term;
  } cases[] = {{0.5, 0.6f}, {60.0 / 114.0, 0.0}, {0.8, 0.0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mean);
    std::vector<double> v = modulatedSeries(c.mean, 500);
    double sum = 0;
    for (double x : v) sum += x;
    for (double &x : v) x += c.mean - sum / 500;  // the mean rate exactly as stated
    const Bands b = bandsOf(v);
    // Subtracting the part that depends on the bands leaves the rate term alone.
    const double base = std::log10(b.total) + 10 * std::log(b.hf / b.lf + 1);
    EXPECT_NEAR(b.index - base, c.term, 1e-5);
  }
}

TEST(MatlabHelper, AllArtefactsGiveEmptyBands) {
  std::vector<double> v = {-0.8, -0.9, -0.85, -0.7};
  const Bands b = bandsOf(v);
  EXPECT_EQ(b.lf, 0.0);
  EXPECT_EQ(b.hf, 0.0);
  EXPECT_EQ(b.total, 0.0);
  // With both bands zero the formula takes log10(0) and 0/0, so no finite index exists.
  EXPECT_FALSE(std::isfinite(b.index));
  std::vector<double> none;
  const Bands e = bandsOf(none);
  EXPECT_EQ(e.total, 0.0);
  MatlabHelper_frequencyBands(nullptr, 5, nullptr, nullptr, nullptr, nullptr);  // nothing to read or write
}

TEST(MatlabHelper, Statistics) {
  const double v[4] = {0.5, 1.0, 1.5, 1.0};
  EXPECT_DOUBLE_EQ(MatlabHelper_meanFrequency(v, 4), 1.0);
  // The squared deviations sum to 0.5 and are divided by n = 4, not n - 1, giving 0.125.
  EXPECT_FLOAT_EQ(MatlabHelper_std(v, 4), static_cast<float>(std::sqrt(0.125)));
  EXPECT_TRUE(std::isnan(MatlabHelper_std(v, 0)));

  double w[7];
  MatlabHelper_hamming(7, w);
  for (int k = 0; k < 7; ++k) EXPECT_NEAR(w[k], 0.54 - 0.46 * std::cos(2 * M_PI * k / 6), 1e-15) << k;
  EXPECT_DOUBLE_EQ(w[3], 1.0);
  EXPECT_EQ(w[0], w[6]);
  double one[1] = {-3};
  MatlabHelper_hamming(1, one);
  // A window of length one would divide by n - 1 = 0; the element is left untouched instead.
  EXPECT_EQ(one[0], -3);
}

TEST(MatlabHelper, Lifecycle) {
  MatlabHelper *h = nullptr;
  MatlabHelper_init(&h);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->reserved, 0);
  MatlabHelper_init(&h);  // releases the first block
  ASSERT_NE(h, nullptr);
  MatlabHelper_dealloc(h);
  MatlabHelper_dealloc(nullptr);
}

}  // namespace
