#include "tavric/robust/hrv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "support/alloc_counter.h"
#include "tavric/robust/beat_detector.h"
#include "tools/simulator/simulator.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Series {
  std::vector<double> times;
  std::vector<float> ibi;
  std::vector<int> flags;
  void add(double ibiSeconds, int f = 0) {
    const double t = (times.empty() ? 100.0 : times.back()) + ibiSeconds;
    times.push_back(t);
    ibi.push_back(static_cast<float>(ibiSeconds));
    flags.push_back(f);
  }
  int compute(RobustHrvResult *r) const {
    return RobustHrv_compute(times.data(), ibi.data(), flags.data(), static_cast<int32_t>(times.size()), r);
  }
};

// Beats whose interval follows 0.8 s + amplitude * sin(2 pi f t) for 300 s.
Series modulated(double amplitude, double frequency) {
  Series s;
  double t = 0;
  while (t < 300) {
    const double ibi = 0.8 + amplitude * std::sin(2 * kPi * frequency * t);
    t += ibi;
    s.add(ibi);
  }
  return s;
}

TEST(RobustHrv, ConstantSeriesHasNoVariability) {
  Series s;
  for (int k = 0; k < 400; ++k) s.add(0.8);
  RobustHrvResult r{};
  ASSERT_EQ(s.compute(&r), 0);
  EXPECT_EQ(r.intervals, 400);
  EXPECT_NEAR(r.meanNnMs, 800.0f, 1e-3);
  EXPECT_NEAR(r.sdnnMs, 0.0f, 1e-3);
  EXPECT_NEAR(r.rmssdMs, 0.0f, 1e-3);
  EXPECT_EQ(r.pnn50, 0.0f);
  EXPECT_NEAR(r.sd1Ms, 0.0f, 1e-3);
  EXPECT_NEAR(r.sd2Ms, 0.0f, 1e-3);
  EXPECT_EQ(r.lfMs2, 0.0f);
  EXPECT_EQ(r.hfMs2, 0.0f);
  EXPECT_EQ(r.correctedShare, 0.0f);
}

// a, b, a, b ...: every successive difference is |b - a|, so RMSSD is |b - a|,
// pNN50 is 100 or 0, SDNN |b - a| / 2, SD1 |b - a| / sqrt 2 and SD2 0 (all
// points on one line across the identity), up to the n / (n - 1) of sample
// variances.
TEST(RobustHrv, AlternatingSeriesClosedForms) {
  struct Case {
    double a, b, pnn50;
  };
  const Case cases[] = {{0.80, 0.90, 100}, {0.80, 0.84, 0}, {0.80, 0.851, 100}, {1.00, 0.96, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << "/" << c.b);
    Series s;
    const int n = 401;
    for (int k = 0; k < n; ++k) s.add(k % 2 == 0 ? c.a : c.b);
    RobustHrvResult r{};
    ASSERT_EQ(s.compute(&r), 0);
    const double d = 1000 * std::fabs(c.b - c.a);
    EXPECT_NEAR(r.rmssdMs, d, 0.01);
    EXPECT_EQ(r.pnn50, c.pnn50);
    EXPECT_NEAR(r.sdnnMs, d / 2, 0.01 * d);
    EXPECT_NEAR(r.sd1Ms, d / std::sqrt(2.0), 0.01 * d);
    EXPECT_NEAR(r.sd2Ms, 0.0, 0.01 * d);
    EXPECT_NEAR(r.meanNnMs, 1000 * (c.a + c.b) / 2, 0.2);
    // All the power sits at 1 / (a + b) Hz, above the HF band: leakage only.
    EXPECT_LT(r.lfMs2 + r.hfMs2, 0.01 * r.sdnnMs * r.sdnnMs);
  }
}

// A sinusoidal modulation of amplitude A carries A^2 / 2 of power: at 0.1 Hz
// it lands in LF, at 0.25 Hz in HF.
TEST(RobustHrv, ModulationPowerLandsInItsBand) {
  struct Case {
    double frequency;
    bool low;
  };
  const double amplitude = 0.03, expected = 1e6 * amplitude * amplitude / 2;  // 450 ms^2
  for (const Case &c : {Case{0.1, true}, Case{0.25, false}, Case{0.07, true}, Case{0.3, false}}) {
    SCOPED_TRACE(testing::Message() << c.frequency << " Hz");
    const Series s = modulated(amplitude, c.frequency);
    RobustHrvResult r{};
    ASSERT_EQ(s.compute(&r), 0);
    const float inBand = c.low ? r.lfMs2 : r.hfMs2, outBand = c.low ? r.hfMs2 : r.lfMs2;
    std::printf("[ figures ] %.2f Hz, %.0f ms^2 expected: LF %.1f HF %.1f LF/HF %.3f ms^2\n", c.frequency, expected,
                r.lfMs2, r.hfMs2, r.lfHf);
    EXPECT_NEAR(inBand, expected, 0.1 * expected);
    EXPECT_LT(outBand, 0.05 * expected);
    EXPECT_EQ(r.lfHf > 1.0f, c.low);
    // SDNN of a sine: A / sqrt 2.
    EXPECT_NEAR(r.sdnnMs, 1000 * amplitude / std::sqrt(2.0), 1.0);
  }
}

// Gaps, long/short and motion intervals are left out, and no successive
// difference reaches across one; corrected intervals count and are counted.
TEST(RobustHrv, FlagsDecideWhatIsUsed) {
  Series clean, flagged;
  int corrected = 0;
  for (int k = 0; k < 300; ++k) {
    const double v = k % 2 == 0 ? 0.8 : 0.9;
    clean.add(v);
    if (k % 37 == 5) {
      flagged.add(2.5, ROBUST_IBI_GAP);
      flagged.add(0.3, ROBUST_IBI_LONG_SHORT);
      flagged.add(1.7, ROBUST_IBI_MOTION);
      flagged.add(0.6, ROBUST_IBI_MOTION | ROBUST_IBI_MISSED);  // corrected, but moving: out
    }
    const int f = k % 10 == 3 ? ROBUST_IBI_MISSED : (k % 10 == 7 ? ROBUST_IBI_EXTRA | ROBUST_IBI_ECTOPIC : 0);
    corrected += f != 0;
    flagged.add(v, f);
  }
  RobustHrvResult a{}, b{};
  ASSERT_EQ(clean.compute(&a), 0);
  ASSERT_EQ(flagged.compute(&b), 0);
  EXPECT_EQ(b.intervals, 300);
  EXPECT_NEAR(b.correctedShare, corrected / 300.0, 1e-6);
  EXPECT_NEAR(b.meanNnMs, a.meanNnMs, 0.01);
  EXPECT_NEAR(b.sdnnMs, a.sdnnMs, 0.01);
  EXPECT_NEAR(b.rmssdMs, 100.0, 0.01);  // a difference across a left-out interval would be 0
  EXPECT_EQ(b.pnn50, 100.0f);
  EXPECT_NEAR(b.sd2Ms, 0.0, 1.0);
}

TEST(RobustHrv, TooFewUsableIntervals) {
  Series s;
  for (int k = 0; k < ROBUST_HRV_MIN_INTERVALS - 1; ++k) s.add(0.8);
  for (int k = 0; k < 50; ++k) s.add(0.8, ROBUST_IBI_GAP);
  for (float bad : {NAN, INFINITY, -0.8f, 0.0f}) {
    s.add(0.8);
    s.ibi.back() = bad;
  }
  s.add(0.8);
  s.times.back() = NAN;
  RobustHrvResult r{};
  EXPECT_NE(s.compute(&r), 0);
  EXPECT_EQ(r.intervals, ROBUST_HRV_MIN_INTERVALS - 1);
  EXPECT_TRUE(std::isnan(r.sdnnMs) && std::isnan(r.rmssdMs) && std::isnan(r.lfMs2) && std::isnan(r.meanNnMs));
  s.times.back() = s.times[s.times.size() - 2] + 0.8;
  EXPECT_EQ(s.compute(&r), 0);
  EXPECT_TRUE(std::isnan(r.lfMs2));  // 50 s from the first usable interval to the last: too short for a spectrum
  EXPECT_FALSE(std::isnan(r.rmssdMs));
  EXPECT_NE(RobustHrv_compute(nullptr, nullptr, nullptr, 5, &r), 0);
  EXPECT_NE(RobustHrv_compute(s.times.data(), s.ibi.data(), s.flags.data(), 3, nullptr), 0);
  // A caller's record from before windowSeconds was appended ends where it
  // begins: computing writes nothing there, on success or failure.
  for (int32_t n : {static_cast<int32_t>(s.times.size()), 0}) {
    r.windowSeconds = -7.0;
    RobustHrv_compute(s.times.data(), s.ibi.data(), s.flags.data(), n, &r);
    EXPECT_EQ(r.windowSeconds, -7.0);
  }
}

void collectInterval(void *userData, double time, float ibi, int flags) {
  auto *s = static_cast<Series *>(userData);
  s->times.push_back(time);
  s->ibi.push_back(ibi);
  s->flags.push_back(flags);
}

// From the raw optical channel of simulated rest to HRV: the figures from the
// detected intervals against those from the simulator's true beats.
TEST(RobustHrv, DetectedIntervalsGiveTheTrueFigures) {
  for (uint64_t seed : {2u, 8u, 13u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    tavric::sim::Config c;
    c.durationSeconds = 330;
    c.seed = seed;
    const tavric::sim::Recording rec = tavric::sim::simulate(c);
    RobustBeatDetector *d = nullptr;
    RobustBeatDetector_init(&d, 64);
    Series detected;
    RobustBeatDetector_setCallback(d, collectInterval, &detected);
    for (size_t k = 0; k < rec.raw.bvp.size(); ++k)
      RobustBeatDetector_addPpg(d, static_cast<float>(rec.raw.bvp[k].second), (k + 1) / 64.0, 0);
    RobustBeatDetector_finish(d);
    RobustBeatDetector_dealloc(d);
    // The same stretch, 10 s to 310 s, from both.
    Series truth, measured;
    const std::vector<double> &beats = rec.truth.beatTimes;
    for (size_t k = 1; k < beats.size(); ++k) {
      if (beats[k] < 10 || beats[k] >= 310) continue;
      truth.times.push_back(beats[k]);
      truth.ibi.push_back(static_cast<float>(beats[k] - beats[k - 1]));
      truth.flags.push_back(0);
    }
    for (size_t k = 0; k < detected.times.size(); ++k) {
      if (detected.times[k] >= 10 && detected.times[k] < 310) {
        measured.times.push_back(detected.times[k]);
        measured.ibi.push_back(detected.ibi[k]);
        measured.flags.push_back(detected.flags[k]);
      }
    }
    RobustHrvResult t{}, m{};
    ASSERT_EQ(truth.compute(&t), 0);
    ASSERT_EQ(measured.compute(&m), 0);
    std::printf(
        "[ figures ] seed %2d true/detected: mean NN %.1f/%.1f SDNN %.2f/%.2f RMSSD %.2f/%.2f pNN50 %.1f/%.1f "
        "LF %.0f/%.0f HF %.0f/%.0f SD1 %.2f/%.2f SD2 %.2f/%.2f, %d/%d intervals, %.3f corrected\n",
        static_cast<int>(seed), t.meanNnMs, m.meanNnMs, t.sdnnMs, m.sdnnMs, t.rmssdMs, m.rmssdMs, t.pnn50, m.pnn50,
        t.lfMs2, m.lfMs2, t.hfMs2, m.hfMs2, t.sd1Ms, m.sd1Ms, t.sd2Ms, m.sd2Ms, t.intervals, m.intervals,
        m.correctedShare);
    EXPECT_GE(m.intervals, t.intervals - 5);
    EXPECT_NEAR(m.meanNnMs, t.meanNnMs, 1.0);
    EXPECT_NEAR(m.sdnnMs, t.sdnnMs, 0.05 * t.sdnnMs);
    EXPECT_NEAR(m.rmssdMs, t.rmssdMs, 0.1 * t.rmssdMs);
    EXPECT_NEAR(m.sd1Ms, t.sd1Ms, 0.1 * t.sd1Ms);
    EXPECT_NEAR(m.lfMs2, t.lfMs2, 0.1 * t.lfMs2);
    EXPECT_NEAR(m.hfMs2, t.hfMs2, 0.15 * t.hfMs2);
  }
}

struct Reports {
  std::vector<RobustHrvResult> results;
};
void onResult(void *userData, const RobustHrvResult *r) { static_cast<Reports *>(userData)->results.push_back(*r); }

// 16 minutes in 5-minute windows from the first interval: three complete
// windows as they complete (the same figures as computing each window
// directly), then the last minute at finish. A jump of the clock reports the
// empty windows it skips. Intervals that complete no window allocate nothing.
TEST(RobustHrv, WindowsReportAsTheyComplete) {
  RobustHrvWindow *w = nullptr;
  RobustHrvWindow_init(&w, 300);
  ASSERT_NE(w, nullptr);
  Reports reports;
  reports.results.reserve(64);
  RobustHrvWindow_setCallback(w, onResult, &reports);
  Series all = modulated(0.03, 0.1);
  while (all.times.back() - all.times.front() < 16 * 60)
    all.add(0.8 + 0.03 * std::sin(2 * kPi * 0.1 * all.times.back()));
  const double t0 = all.times.front();
  long quietAllocations = 0, reportAllocations = 0;
  for (size_t k = 0; k < all.times.size(); ++k) {
    const size_t before = reports.results.size();
    tavric_test::AllocationScope scope;
    RobustHrvWindow_addInterval(w, all.times[k], all.ibi[k], all.flags[k]);
    (reports.results.size() == before ? quietAllocations : reportAllocations) += scope.count();
  }
  EXPECT_EQ(quietAllocations, 0);
  EXPECT_LE(reportAllocations, 4 * 3);  // lombC's own scratch, four blocks a call
  ASSERT_EQ(reports.results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const RobustHrvResult &r = reports.results[i];
    EXPECT_DOUBLE_EQ(r.windowStart, t0 + 300.0 * i);
    EXPECT_DOUBLE_EQ(r.windowEnd, t0 + 300.0 * (i + 1));
    EXPECT_NEAR(r.windowSeconds, 300.0, 1e-6);
    Series part;
    for (size_t k = 0; k < all.times.size(); ++k) {
      if (all.times[k] >= r.windowStart && all.times[k] < r.windowEnd) {
        part.times.push_back(all.times[k]);
        part.ibi.push_back(all.ibi[k]);
        part.flags.push_back(0);
      }
    }
    RobustHrvResult direct{};
    ASSERT_EQ(part.compute(&direct), 0);
    EXPECT_EQ(r.intervals, direct.intervals);
    EXPECT_EQ(r.rmssdMs, direct.rmssdMs);
    EXPECT_EQ(r.lfMs2, direct.lfMs2);
    EXPECT_NEAR(r.lfMs2, 450, 60);
  }
  const double last = all.times.back();
  RobustHrvWindow_addInterval(w, last + 1200, 0.8f, 0);  // 20 minutes later
  ASSERT_EQ(reports.results.size(), 7u);
  EXPECT_GT(reports.results[3].intervals, 60);  // the fourth window's minute
  for (size_t i = 4; i < 7; ++i) {
    EXPECT_NEAR(reports.results[i].windowSeconds, 300.0, 1e-6);  // empty, but whole
    EXPECT_EQ(reports.results[i].intervals, 0);
    EXPECT_TRUE(std::isnan(reports.results[i].sdnnMs));
  }
  EXPECT_DOUBLE_EQ(reports.results[6].windowStart, t0 + 300.0 * 6);
  for (int k = 1; k <= 20; ++k) RobustHrvWindow_addInterval(w, last + 1200 + 0.8 * k, 0.8f, 0);
  RobustHrvWindow_finish(w);
  ASSERT_EQ(reports.results.size(), 8u);
  EXPECT_EQ(reports.results[7].intervals, 21);
  EXPECT_DOUBLE_EQ(reports.results[7].windowEnd, last + 1200 + 16.0);
  // The partial window says how little it covered: from its start on the
  // windows' grid to its last interval.
  EXPECT_DOUBLE_EQ(reports.results[7].windowStart, t0 + 300.0 * 7);
  EXPECT_NEAR(reports.results[7].windowSeconds, last + 1200 + 16.0 - (t0 + 300.0 * 7), 1e-6);
  EXPECT_LT(reports.results[7].windowSeconds, 300.0);
  RobustHrvWindow_dealloc(w);

  RobustHrvWindow *bad = nullptr;
  RobustHrvWindow_init(&bad, 5);
  EXPECT_EQ(bad, nullptr);
  RobustHrvWindow_init(&bad, NAN);
  EXPECT_EQ(bad, nullptr);
  RobustHrvWindow_addInterval(nullptr, 1, 1, 0);
  RobustHrvWindow_finish(nullptr);
  RobustHrvWindow_dealloc(nullptr);
}

}  // namespace
