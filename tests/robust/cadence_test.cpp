#include "tavric/robust/cadence.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/exe_dir.h"
#include "support/simulated.h"
#include "tools/simulator/simulator.h"

namespace {

namespace sim = tavric::sim;

constexpr double kRate = 32.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kStart = 1700000000.0;

struct Report {
  double time;
  int32_t steps;
  float cadence;
};

void record(void *userData, double time, int32_t steps, float cadenceSpm) {
  static_cast<std::vector<Report> *>(userData)->push_back({time, steps, cadenceSpm});
}

struct Counter {
  RobustCadence *c = nullptr;
  std::vector<Report> reports;
  explicit Counter(double rate = kRate) {
    RobustCadence_init(&c, rate);
    RobustCadence_setCallback(c, record, &reports);
  }
  ~Counter() { RobustCadence_dealloc(c); }
  Counter(const Counter &) = delete;
  Counter &operator=(const Counter &) = delete;
  int64_t reportedSteps() const {
    int64_t n = 0;
    for (const Report &r : reports) n += r.steps;
    return n;
  }
};

// One acceleration sample as the caller hands it over, after any tampering.
struct Sample {
  float x, y, z;
  int filled;
};
using Tamper = std::function<void(size_t index, Sample &)>;

// Feeds a simulated recording's acceleration (counts of 64 per g, clipped to
// int8 like the wristband's) with the on-wrist state of its truth.
void feedRecording(Counter &counter, const sim::Recording &r, const Tamper &tamper = {}) {
  int wrist = -1;
  for (size_t j = 0; j < r.raw.acc.size(); ++j) {
    const double t = (j + 1) / kRate;
    const int on = r.truth.onWristAt(t) ? 1 : 0;
    if (on != wrist) {
      RobustCadence_setOnWrist(counter.c, on);
      wrist = on;
    }
    const auto &a = r.raw.acc[j];
    Sample s{static_cast<float>(a.x / 64.0), static_cast<float>(a.y / 64.0), static_cast<float>(a.z / 64.0), 0};
    if (tamper) tamper(j, s);
    RobustCadence_addAcc(counter.c, s.x, s.y, s.z, kStart + t, s.filled);
  }
  RobustCadence_finish(counter.c);
}

struct Figures {
  double truthSteps = 0, countedSteps = 0;
  double stepError = 0;            // relative, signed
  double meanCadenceError = 0;     // relative, over reports in steady gait
  double worstCadenceError = 0;
  double shareWithin3 = 0;         // of those reports within 3 %
  int steadyReports = 0;
  int64_t stepsAtRest = 0;         // counted in reports whose interval is all rest or off the wrist
  int cadenceAtRest = 0;           // such reports with a nonzero cadence
};

// Steady gait: the same walking or running activity for the last 12 s (the
// tracker's window and the simulated cadence's own lag) and the next second
// (the truth's rate of a stop's last second is diluted by the stop), on the
// wrist.
bool steadyGait(const sim::Truth &truth, double end) {
  if (end < 12) return false;
  const sim::Activity a = truth.activityAt(end - 0.5);
  if (a == sim::Activity::Rest) return false;
  for (double t = end - 12; t < end + 1; t += 0.5) {
    if (truth.activityAt(t) != a || !truth.onWristAt(t)) return false;
  }
  return true;
}

bool allRest(const sim::Truth &truth, double from, double to) {
  for (double t = std::max(0.0, from); t < to; t += 0.25) {
    if (truth.onWristAt(t) && truth.activityAt(t) != sim::Activity::Rest) return false;
  }
  return true;
}

// Reports ending in skipFrom..skipTo (s since the start) are not scored for
// cadence: a stretch without signal, where 0 is the right answer.
Figures measure(const sim::Recording &r, const Counter &counter, double skipFrom = 0, double skipTo = 0) {
  Figures f;
  for (double s : r.truth.stepTimes) {
    if (r.truth.onWristAt(s)) f.truthSteps += 1;
  }
  f.countedSteps = static_cast<double>(counter.reportedSteps());
  f.stepError = f.truthSteps > 0 ? (f.countedSteps - f.truthSteps) / f.truthSteps : 0;
  int within = 0;
  double sum = 0;
  for (const Report &rep : counter.reports) {
    const double end = rep.time - kStart;
    // A quiet stretch must be quiet for the whole window the counter looks back on.
    if (allRest(r.truth, end - 10, end)) {
      f.stepsAtRest += rep.steps;
      if (rep.cadence != 0) ++f.cadenceAtRest;
    }
    if (!steadyGait(r.truth, end) || (end >= skipFrom && end <= skipTo)) continue;
    double swing = 0;
    int n = 0;
    for (const sim::TimedValue &v : r.truth.swingRate) {
      if (v.time >= end - 2 && v.time < end) {
        swing += v.value;
        ++n;
      }
    }
    if (n == 0) continue;
    const double truthCadence = 2 * swing / n;
    const double e = std::fabs(rep.cadence - truthCadence) / truthCadence;
    sum += e;
    f.worstCadenceError = std::max(f.worstCadenceError, e);
    if (e <= 0.03) ++within;
    ++f.steadyReports;
  }
  if (f.steadyReports > 0) {
    f.meanCadenceError = sum / f.steadyReports;
    f.shareWithin3 = static_cast<double>(within) / f.steadyReports;
  }
  return f;
}

sim::Recording simulate(sim::Scenario scenario, double seconds, uint64_t seed) {
  return tavric_test::simulatedScenario(scenario, seconds, seed, kStart);
}

void print(const char *label, uint64_t seed, const Figures &f) {
  std::printf("  %-14s seed %2llu: steps %5.0f truth %5.0f (%+.2f %%), cadence mean %.2f %% worst %.2f %% within 3 %% %.0f %% of %d, rest steps %lld\n",
              label, static_cast<unsigned long long>(seed), f.countedSteps, f.truthSteps, 100 * f.stepError,
              100 * f.meanCadenceError, 100 * f.worstCadenceError, 100 * f.shareWithin3, f.steadyReports,
              static_cast<long long>(f.stepsAtRest));
}

constexpr uint64_t kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(RobustCadenceTest, SimulatedGaitAcrossSeeds) {
  struct Case {
    const char *label;
    sim::Scenario scenario;
    double seconds;
  };
  for (const Case &k : {Case{"walk", sim::Scenario::Walk, 180}, Case{"run", sim::Scenario::Run, 180},
                        Case{"mixed", sim::Scenario::Mixed, 600}}) {
    for (uint64_t seed : kSeeds) {
      SCOPED_TRACE(testing::Message() << k.label << " seed " << seed);
      const sim::Recording r = simulate(k.scenario, k.seconds, seed);
      Counter counter;
      feedRecording(counter, r);
      const Figures f = measure(r, counter);
      print(k.label, seed, f);
      // The aim is 3 %; the bounds sit a little beyond the figures measured
      // when they were set (steps within 0.9 %, mean cadence error under
      // 0.7 %, at least 99 % of steady reports within 3 %).
      EXPECT_LT(std::fabs(f.stepError), 0.015);
      ASSERT_GT(f.steadyReports, 20);
      EXPECT_LT(f.meanCadenceError, 0.01);
      EXPECT_GE(f.shareWithin3, 0.97);
      EXPECT_EQ(f.stepsAtRest, 0);
      EXPECT_EQ(f.cadenceAtRest, 0);
    }
  }
}

// Each loss pattern on a walk and a run: the decoder's filled samples, NaN
// and infinite readings, and lost stretches long enough to drop the track.
TEST(RobustCadenceTest, CountsThroughMissingSamples) {
  struct Case {
    const char *label;
    Tamper tamper;
    double packetLoss = 0;  // share of 6-sample packets in `lost`
    double quietFrom = 0, quietTo = 0;  // no cadence expected here
  };
  std::mt19937_64 rng(99);
  std::vector<uint8_t> lost(180 * 32 / 6 + 1);
  auto lose = [&](double share) {
    std::bernoulli_distribution b(share);
    for (auto &l : lost) l = b(rng) ? 1 : 0;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  Sample last{};
  const Case cases[] = {
      {"5 % packets filled", [&](size_t j, Sample &s) { s.filled = lost[j / 6]; }, 0.05},
      {"20 % packets filled", [&](size_t j, Sample &s) { s.filled = lost[j / 6]; }, 0.2},
      {"NaN, inf, 1e30", [&](size_t j, Sample &s) {
         if (j % 37 == 0) s.x = nan;
         if (j % 53 == 0) s.z = -inf;
         if (j % 71 == 0) s.y = 1e30f;
       }},
      // 1.5 s of every 30 s missing (filled with the last value, as a host may do).
      {"1.5 s gaps", [&](size_t j, Sample &s) {
         if (j % 960 >= 912) {
           s = last;
           s.filled = 1;
         } else {
           last = s;
         }
       }},
      // 10 s filled once, at 60 s: the track is lost and comes back within
      // 8 s of signal; the steps it missed are credited at the cadence found
      // again.
      {"10 s filled", [&](size_t j, Sample &s) { s.filled = j >= 60 * 32 && j < 70 * 32; }, 0, 62, 78},
  };
  for (sim::Scenario scenario : {sim::Scenario::Walk, sim::Scenario::Run}) {
    for (uint64_t seed : {3u, 8u}) {
      const sim::Recording r = simulate(scenario, 180, seed);
      for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << sim::scenarioName(scenario) << " seed " << seed << ": " << cases[i].label);
        lose(cases[i].packetLoss);
        Counter counter;
        feedRecording(counter, r, cases[i].tamper);
        const Figures f = measure(r, counter, cases[i].quietFrom, cases[i].quietTo);
        print(cases[i].label, seed, f);
        // Measured: steps within 0.9 %, mean cadence error under 0.6 %.
        EXPECT_LT(std::fabs(f.stepError), 0.015);
        EXPECT_LT(f.meanCadenceError, 0.01);
      }
    }
  }
}

// Closed-form gait: gravity swings through the device axes with the arm at
// the stride rate while the magnitude carries chosen lines at the stride
// rate, the step rate and its harmonic. Each case puts the strongest
// magnitude line somewhere other than the step rate, or removes the swing.
struct Gait {
  double strideHz;
  double swingRad;   // arm swing half-range
  double magStride;  // g, magnitude line at the stride rate (asymmetric gait)
  double magStep;    // g, at twice the stride rate
  double magStep2;   // g, at four times the stride rate (heel-strike harmonic)
};

struct Bout {
  Gait gait;  // all zero: no gait
  double seconds;
  // g: aperiodic arm movement on top, the orientation and the magnitude
  // wandering at 0.5 .. 5 Hz, as in gesturing or handling things.
  double fidgetG = 0;
};

// Feeds the bouts one after the other (the gait's phase runs on across them)
// and returns the number of steps taken: the step phase (twice the stride's)
// passing a whole cycle during gait.
int64_t feedBouts(Counter &counter, const std::vector<Bout> &bouts, double rate, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.01), white(0.0, 1.0);
  // Band-passed white noise for fidgeting: the difference of two one-pole
  // low-passes (0.5 and 5 Hz), scaled to about unit deviation.
  const double slow = std::exp(-2 * kPi * 0.5 / rate), fast = std::exp(-2 * kPi * 5.0 / rate);
  double u[4] = {}, v[4] = {};
  double phase = 0, t = 0;  // stride cycles
  int64_t steps = 0;
  for (const Bout &b : bouts) {
    const Gait &g = b.gait;
    for (int k = 0; k < static_cast<int>(b.seconds * rate); ++k) {
      const double before = phase;
      phase += g.strideHz / rate;
      if (g.magStep > 0 && std::floor(2 * phase) > std::floor(2 * before)) ++steps;
      double f[4];
      for (int i = 0; i < 4; ++i) {
        const double e = white(rng);
        u[i] = slow * u[i] + (1 - slow) * e * 6;
        v[i] = fast * v[i] + (1 - fast) * e * 6;
        f[i] = b.fidgetG * (v[i] - u[i]);
      }
      const double w = 2 * kPi * phase;
      const double theta = 0.3 + g.swingRad * std::sin(w) + f[0];
      const double m = 1 + g.magStride * std::cos(w + 0.7) + g.magStep * std::cos(2 * w) +
                       g.magStep2 * std::cos(4 * w + 0.4) + f[3];
      const double d[3] = {std::sin(theta) * 0.98 + f[1], 0.2 + f[2], std::cos(theta) * 0.98};
      float a[3];
      for (int i = 0; i < 3; ++i)
        a[i] = static_cast<float>(std::clamp(m * d[i] + noise(rng), -2.0, 127.0 / 64.0));
      RobustCadence_addAcc(counter.c, a[0], a[1], a[2], kStart + t, 0);
      t += 1 / rate;
    }
  }
  RobustCadence_finish(counter.c);
  return steps;
}

TEST(RobustCadenceTest, ResolvesArmSwingAgainstStepRate) {
  struct Case {
    const char *label;
    Gait gait;
    double rate;
    double stepsPerMinute;
  };
  const Case cases[] = {
      {"walk", {0.9, 0.3, 0.02, 0.15, 0.05}, 32, 108},
      {"run, magnitude peaks at the stride", {1.4, 0.5, 0.15, 0.08, 0.03}, 32, 168},
      {"walk, heel-strike harmonic strongest", {0.8, 0.3, 0.02, 0.08, 0.16}, 32, 96},
      {"slow walk, arm still", {0.7, 0.0, 0.0, 0.15, 0.08}, 32, 84},
      {"run at 64 Hz, clipping", {1.45, 0.5, 0.05, 0.6, 0.3}, 64, 174},
      {"walk at 25 Hz", {0.95, 0.3, 0.02, 0.15, 0.05}, 25, 114},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.label);
    Counter counter(k.rate);
    ASSERT_NE(counter.c, nullptr);
    const int64_t steps = feedBouts(counter, {{k.gait, 120}}, k.rate, 5);
    int checked = 0;
    double worst = 0;
    for (const Report &r : counter.reports) {
      if (r.time - kStart < 12) continue;
      EXPECT_NEAR(r.cadence, k.stepsPerMinute, 0.01 * k.stepsPerMinute) << "at " << r.time - kStart;
      worst = std::max(worst, std::fabs(r.cadence - k.stepsPerMinute) / k.stepsPerMinute);
      ++checked;
    }
    std::printf("  %-38s worst cadence error %.2f %%, steps %lld of %lld\n", k.label, 100 * worst,
                static_cast<long long>(counter.reportedSteps()), static_cast<long long>(steps));
    EXPECT_GT(checked, 50);
    EXPECT_NEAR(static_cast<double>(counter.reportedSteps()), static_cast<double>(steps), 0.02 * steps);
  }
}

// Bouts of running, walking and standing in the orders a day has them: the
// counter follows the changes of pace and stops, and its total stays close.
TEST(RobustCadenceTest, FollowsChangesOfPaceAndStops) {
  const Gait run{1.4, 0.5, 0.05, 0.4, 0.15}, walk{0.9, 0.3, 0.02, 0.12, 0.04}, still{};
  struct Case {
    const char *label;
    std::vector<Bout> bouts;
  };
  const Case cases[] = {
      {"run, walk", {{run, 60}, {walk, 60}}},
      {"walk, stand, walk", {{walk, 40}, {still, 20}, {walk, 40}}},
      {"stand, run, stand, run", {{still, 20}, {run, 30}, {still, 10}, {run, 30}}},
      {"short bouts", {{walk, 15}, {still, 10}, {walk, 15}, {still, 10}, {walk, 15}, {still, 10}}},
      // The bout's credit at its start must not reach back into the fidgeting.
      {"fidget, walk", {{still, 30, 0.1}, {walk, 40}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.label);
    Counter counter;
    const int64_t steps = feedBouts(counter, k.bouts, kRate, 2);
    std::printf("  %-24s steps %lld truth %lld\n", k.label, static_cast<long long>(counter.reportedSteps()),
                static_cast<long long>(steps));
    EXPECT_NEAR(static_cast<double>(counter.reportedSteps()), static_cast<double>(steps), 0.03 * steps);
    // Inside each bout, once the window has seen 10 s of it, every report
    // has the bout's cadence (0 when standing).
    double start = 0;
    for (const Bout &b : k.bouts) {
      const double expected = b.gait.magStep > 0 ? 120 * b.gait.strideHz : 0;
      for (const Report &r : counter.reports) {
        const double end = r.time - kStart;
        if (end > start + 10 && end <= start + b.seconds) {
          EXPECT_NEAR(r.cadence, expected, 0.02 * expected) << "at " << end;
        }
      }
      start += b.seconds;
    }
  }
}

// Still, fidgeting and off-the-wrist signals count nothing.
TEST(RobustCadenceTest, CountsNothingWithoutGait) {
  for (uint64_t seed : {1u, 4u, 9u}) {
    SCOPED_TRACE(seed);
    const sim::Recording r = simulate(sim::Scenario::Rest, 120, seed);
    Counter counter;
    feedRecording(counter, r);
    EXPECT_EQ(counter.reportedSteps(), 0);
    for (const Report &rep : counter.reports) EXPECT_EQ(rep.cadence, 0.0f);
  }
  // Aperiodic arm movement of 0.15 g.
  {
    Counter counter;
    feedBouts(counter, {{Gait{}, 120, 0.15}}, kRate, 3);
    std::printf("  aperiodic movement: %lld steps in 120 s\n", static_cast<long long>(counter.reportedSteps()));
    EXPECT_LE(counter.reportedSteps(), 4);
  }
  // Running with the band off the wrist for 60 s of 180: no steps in there.
  {
    const sim::Recording r = simulate(sim::Scenario::Run, 180, 2);
    Counter counter;
    for (size_t j = 0; j < r.raw.acc.size(); ++j) {
      const double t = (j + 1) / kRate;
      RobustCadence_setOnWrist(counter.c, t >= 60 && t < 120 ? 0 : 1);
      const auto &s = r.raw.acc[j];
      RobustCadence_addAcc(counter.c, s.x / 64.0f, s.y / 64.0f, s.z / 64.0f, kStart + t, 0);
    }
    RobustCadence_finish(counter.c);
    double truth = 0;
    for (double s : r.truth.stepTimes) truth += s < 60 || s >= 120 ? 1 : 0;
    int64_t during = 0;
    for (const Report &rep : counter.reports) {
      const double end = rep.time - kStart;
      if (end > 62 && end <= 120) {
        during += rep.steps;
        EXPECT_EQ(rep.cadence, 0.0f);
      }
    }
    EXPECT_EQ(during, 0);
    EXPECT_NEAR(static_cast<double>(counter.reportedSteps()), truth, 0.03 * truth);
  }
}

TEST(RobustCadenceTest, ReportsEveryTwoSecondsOfInputTime) {
  Counter counter;
  // 10 s, a 9-s jump, 3 s, then a jump of an hour, 1 s, finish.
  auto feed = [&](double from, double seconds) {
    for (int k = 0; k < static_cast<int>(seconds * kRate); ++k)
      RobustCadence_addAcc(counter.c, 0.0f, 0.0f, 1.0f, kStart + from + k / kRate, 0);
  };
  feed(0, 10);
  feed(19, 3);
  feed(3600, 1);
  RobustCadence_finish(counter.c);
  std::vector<double> times;
  for (const Report &r : counter.reports) {
    times.push_back(r.time - kStart);
    EXPECT_EQ(r.steps, 0);
    EXPECT_EQ(r.cadence, 0.0f);
  }
  // Due at 2, 4, ..., 20 (the jump closes the skipped ones), then the hour
  // restarts the grid after closing the one due at 22; finish closes the last.
  std::vector<double> expected;
  for (int k = 1; k <= 11; ++k) expected.push_back(2.0 * k);
  expected.push_back(3600 + 31.0 / 32);
  ASSERT_EQ(times.size(), expected.size());
  for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], expected[i], 1e-6) << i;
  // Time running backwards, and NaN times, are ignored.
  const size_t before = counter.reports.size();
  RobustCadence_addAcc(counter.c, 0.0f, 0.0f, 1.0f, kStart + 100, 0);
  RobustCadence_addAcc(counter.c, 0.0f, 0.0f, 1.0f, std::numeric_limits<double>::quiet_NaN(), 0);
  RobustCadence_finish(counter.c);
  EXPECT_EQ(counter.reports.size(), before);
}

TEST(RobustCadenceTest, LifecycleAndNullSafety) {
  RobustCadence *c = nullptr;
  for (double rate : {0.0, 7.9, 257.0, std::numeric_limits<double>::quiet_NaN()}) {
    RobustCadence_init(&c, rate);
    EXPECT_EQ(c, nullptr) << rate;
  }
  RobustCadence_init(&c, 32);
  ASSERT_NE(c, nullptr);
  RobustCadence_init(&c, 64);  // releases the first (the sanitizer build flags a leak)
  ASSERT_NE(c, nullptr);
  RobustCadence_dealloc(c);
  RobustCadence_dealloc(nullptr);
  RobustCadence_setCallback(nullptr, record, nullptr);
  RobustCadence_addAcc(nullptr, 0, 0, 1, kStart, 0);
  RobustCadence_setOnWrist(nullptr, 1);
  RobustCadence_finish(nullptr);
  EXPECT_EQ(RobustCadence_totalSteps(nullptr), 0);
  EXPECT_EQ(RobustCadence_currentCadence(nullptr), 0.0f);
}

// Two counters fed different gaits at once keep apart, and the hot path
// allocates nothing once the counters exist.
TEST(RobustCadenceTest, PerInstanceStateWithoutAllocation) {
  const sim::Recording walk = simulate(sim::Scenario::Walk, 120, 4);
  const sim::Recording run = simulate(sim::Scenario::Run, 120, 4);
  Counter a, b, alone;
  // The test's own report vectors must not allocate inside the scope.
  for (Counter *c : {&a, &b}) c->reports.reserve(100);
  long allocations = 0;
  {
    tavric_test::AllocationScope scope;
    const size_t n = std::min(walk.raw.acc.size(), run.raw.acc.size());
    for (size_t j = 0; j < n; ++j) {
      const double t = kStart + (j + 1) / kRate;
      const auto &w = walk.raw.acc[j], &r = run.raw.acc[j];
      RobustCadence_addAcc(a.c, w.x / 64.0f, w.y / 64.0f, w.z / 64.0f, t, 0);
      RobustCadence_addAcc(b.c, r.x / 64.0f, r.y / 64.0f, r.z / 64.0f, t, 0);
    }
    allocations = scope.count();
  }
  EXPECT_EQ(allocations, 0);
  for (size_t j = 0; j < walk.raw.acc.size(); ++j) {
    const auto &w = walk.raw.acc[j];
    RobustCadence_addAcc(alone.c, w.x / 64.0f, w.y / 64.0f, w.z / 64.0f, kStart + (j + 1) / kRate, 0);
  }
  EXPECT_EQ(RobustCadence_totalSteps(a.c), RobustCadence_totalSteps(alone.c));
  EXPECT_GT(RobustCadence_currentCadence(b.c), 140.0f);
  EXPECT_LT(RobustCadence_currentCadence(a.c), 130.0f);
}

// ---- Real wrist acceleration: the TROIKA development recordings (treadmill
// running), encoded as the wristband sends them by the heart-rate tracker's
// fixture script. They have no step truth; tests/data/robust/troika_steps.txt
// holds an independent offline count (make_troika_steps.py).

// The acceleration of one fixture (see encode_troika.py for the layout).
bool readTroikaAcc(const std::string &path, std::vector<float> *acc) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char magic[8];
  int32_t h[4];
  bool ok = std::fread(magic, 1, 8, f) == 8 && std::memcmp(magic, "TVTROIKA", 8) == 0 &&
            std::fread(h, sizeof(int32_t), 4, f) == 4 && h[0] > 0 && h[1] > 0;
  if (ok) {
    acc->resize(static_cast<size_t>(h[1]) * 3);
    ok = std::fseek(f, 4L * h[0], SEEK_CUR) == 0 && std::fread(acc->data(), 4, acc->size(), f) == acc->size();
  }
  std::fclose(f);
  return ok;
}

TEST(RobustCadenceTest, TroikaRunningAgainstOfflineCount) {
  const char *env = std::getenv("TAVRIC_TROIKA_DIR");
  const std::string data = env && *env ? env : "/work/shared/data/troika";
  if (access((data + "/DATA_12_TYPE02.mat").c_str(), R_OK) != 0)
    GTEST_SKIP() << "TROIKA recordings not found in " << data << " (set TAVRIC_TROIKA_DIR)";
  const std::string fixtures = tavric_test::exeDir() + "/troika_fixtures";
  if (access((fixtures + "/12_TYPE02.bin").c_str(), R_OK) != 0) {
    if (std::system("/usr/bin/python3 -c 'import scipy.io, scipy.signal' 2>/dev/null") != 0)
      GTEST_SKIP() << "/usr/bin/python3 with scipy (python3-scipy) is needed to encode the recordings";
    const std::string cmd = "/usr/bin/python3 " TAVRIC_SOURCE_DIR "/tests/data/robust/encode_troika.py '" + data +
                            "' '" + fixtures + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::ifstream in(TAVRIC_TEST_DATA_DIR "/robust/troika_steps.txt");
  ASSERT_TRUE(in);
  std::string line;
  int recordings = 0, lowCadence = 0, gaitReports = 0;
  double sumError = 0, worst = 0, irregular = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    char name[32];
    int from = 0, to = 0, reference = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%31s %d %d %d", name, &from, &to, &reference), 4) << line;
    // 04_TYPE01's running is broken off into irregular movement, where both
    // the offline count and gait detection are rough: it is held to a loose
    // bound of its own.
    const bool broken = std::strcmp(name, "04_TYPE01") == 0;
    std::vector<float> acc;
    ASSERT_TRUE(readTroikaAcc(fixtures + "/" + name + ".bin", &acc)) << name;
    Counter counter;
    for (size_t j = 0; j < acc.size() / 3; ++j)
      RobustCadence_addAcc(counter.c, acc[3 * j], acc[3 * j + 1], acc[3 * j + 2], kStart + j / kRate, 0);
    RobustCadence_finish(counter.c);
    int64_t steps = 0;
    for (const Report &r : counter.reports) {
      const double end = r.time - kStart;
      if (end <= from || end > to) continue;
      steps += r.steps;
      // Running cadence is 140 .. 190 steps/min; the arm swings at half that.
      // A report of gait under 110 is the arm swing counted.
      if (r.cadence > 0 && !broken) {
        ++gaitReports;
        if (r.cadence < 110) ++lowCadence;
      }
    }
    const double e = std::fabs(static_cast<double>(steps - reference)) / reference;
    std::printf("[ troika ] %s: %lld steps in %d..%d s, offline count %d (%+.1f %%)\n", name,
                static_cast<long long>(steps), from, to, reference, 100.0 * (steps - reference) / reference);
    if (broken) {
      irregular = e;
      continue;
    }
    sumError += e;
    worst = std::max(worst, e);
    ++recordings;
  }
  ASSERT_EQ(recordings, 11);
  std::printf("[ troika ] running recordings: mean |difference| %.2f %%, worst %.2f %%\n", 100 * sumError / 11,
              100 * worst);
  // Regression bounds a little beyond the figures measured when they were set
  // (mean 0.34 %, worst 1.3 %, no gait report under 110 steps/min; 04_TYPE01
  // 13 % under the offline count).
  EXPECT_LT(sumError / 11, 0.006);
  EXPECT_LT(worst, 0.018);
  EXPECT_EQ(lowCadence, 0) << "of " << gaitReports;
  EXPECT_LT(irregular, 0.2);
}

}  // namespace
