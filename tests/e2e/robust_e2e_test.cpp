// The motion-robust analytics through the whole library, beside the default
// analytics, against the simulator's truth: heart rate, intervals and steps
// per generation and activity, and the default path's outputs unchanged by
// switching them on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/e2e_host.h"
#include "tools/simulator/simulator.h"

namespace {

using namespace tavric::sim;
using e2e::Analytics;
using e2e::Coded;
using e2e::Host;

constexpr double kWindow = 8.0;  // s the tracker's estimate sees, ending at its time

Config config(int generation, Scenario s, double seconds, uint64_t seed) {
  Config c;
  c.generation = generation;
  c.scenario = s;
  c.durationSeconds = seconds;
  c.seed = seed;
  return c;
}

void print(const char *what, int generation, const char *scenario, double value, int n) {
  std::printf("[measured] robust gen%d %-6s %-30s %8.4f (n=%d)\n", generation, scenario, what, value, n);
}

bool windowIsClean(const Recording &r, double end, double length, Activity activity) {
  for (double s = end - length; s <= end; s += 0.5) {
    if (r.truth.activityAt(s) != activity || !r.truth.onWristAt(s)) return false;
  }
  return true;
}

double truthRate(const Recording &r, double end) {
  double sum = 0;
  int n = 0;
  for (const auto &h : r.truth.heartRate) {
    if (h.time > end - kWindow && h.time <= end) sum += h.value, ++n;
  }
  return n ? sum / n : NAN;
}

struct RateError {
  double mae = NAN;
  double coverage = NAN;  // clean windows with an estimate
  int estimates = 0;
};

// Every report whose window lies in one activity on the wrist, after the
// first 20 s (the tracker's acquisition).
RateError rateError(const Recording &r, const e2e::Outputs &o, Activity activity) {
  RateError e;
  double sum = 0;
  int windows = 0;
  for (const Coded &h : o.robustHr) {
    if (h.time < 20 || !windowIsClean(r, h.time, kWindow, activity)) continue;
    ++windows;
    if (h.code != ROBUST_HR_OK) continue;
    sum += std::abs(h.value - truthRate(r, h.time));
    ++e.estimates;
  }
  if (e.estimates) e.mae = sum / e.estimates;
  if (windows) e.coverage = static_cast<double>(e.estimates) / windows;
  return e;
}

// Clean intervals (flags 0, or only the motion flag while moving) against
// the true interval whose closing beat is nearest, after the one lag that
// lines the most of them up (the detector may time a beat at its upslope
// rather than at the systolic peak).
struct IntervalMatch {
  double within20ms = NAN;
  int clean = 0;
  int beats = 0;  // true beats in the same span
};

IntervalMatch intervalMatch(const Recording &r, const e2e::Outputs &o, double from, double to, bool moving) {
  IntervalMatch m;
  std::vector<Coded> clean;
  const int allowed = moving ? ROBUST_IBI_MOTION | ROBUST_IBI_MOTION_CHECKED : 0;
  for (const Coded &i : o.robustIbi) {
    if ((i.code & ~allowed) == 0 && i.time >= from && i.time <= to) clean.push_back(i);
  }
  const auto &b = r.truth.beatTimes;
  for (double t : b) m.beats += t >= from && t <= to;
  m.clean = static_cast<int>(clean.size());
  if (clean.empty()) return m;
  int best = -1;
  for (double lag = -0.4; lag <= 0.4; lag += 0.002) {
    int count = 0;
    for (const Coded &i : clean) {
      const double t = i.time - lag;
      const auto it = std::lower_bound(b.begin() + 1, b.end(), t);
      std::size_t j = static_cast<std::size_t>(it - b.begin());
      if (j >= b.size() || (j > 1 && t - b[j - 1] < b[j] - t)) --j;
      if (j < 1 || std::abs(t - b[j]) > 0.1) continue;
      count += std::abs(i.value - (b[j] - b[j - 1])) <= 0.020;
    }
    best = std::max(best, count);
  }
  m.within20ms = static_cast<double>(best) / m.beats;
  return m;
}

struct CadenceError {
  double relative = NAN;  // mean reported cadence against the true step rate
  double totalRelative = NAN;  // steps counted against the true foot strikes
  int reports = 0;
};

CadenceError cadenceError(const Recording &r, const e2e::Outputs &o, Activity activity) {
  CadenceError c;
  double cadence = 0, truth = 0, counted = 0, from = 1e300, to = 0;
  for (const Coded &s : o.robustSteps) {
    if (s.time < 15 || !windowIsClean(r, s.time, 6.0, activity)) continue;
    cadence += s.value;
    counted += s.code;
    from = std::min(from, s.time - 2.0);
    to = std::max(to, s.time);
    ++c.reports;
    const auto sec = static_cast<std::size_t>(s.time);
    if (sec < r.truth.swingRate.size()) truth += 2.0 * r.truth.swingRate[sec].value;  // two steps per swing
  }
  if (c.reports == 0) return c;
  c.relative = std::abs(cadence - truth) / truth;
  double strikes = 0;
  for (double t : r.truth.stepTimes) strikes += t > from && t <= to;
  c.totalRelative = std::abs(counted - strikes) / strikes;
  return c;
}

// Bounds: the targets where the path meets them, else the figure measured
// here with seed 31 and a little room (a regression bound). While moving,
// intervals flagged for motion count, and so do those checked against the
// tracked rate after the detector's acceleration canceller: running, where
// the arm's artefact is as large as the pulse, measured 0.998 (gens 4
// and 2), against 0.25 before the canceller.
struct Case {
  int generation;
  Scenario scenario;
  double hrMaeMax;        // bpm
  double coverageMin;     // share of clean windows with an estimate
  double intervalsMin;    // share of true beats with a clean interval within 20 ms
  double cadenceErrMax;   // relative (walk and run only)
};

const Case kCases[] = {
    {4, Scenario::Rest, 1.5, 0.95, 0.97, 0},    {4, Scenario::Walk, 3.0, 0.95, 0.95, 0.03},
    {4, Scenario::Run, 3.0, 0.95, 0.95, 0.03},  {3, Scenario::Rest, 1.5, 0.95, 0.97, 0},
    {3, Scenario::Walk, 3.0, 0.95, 0.95, 0.03}, {2, Scenario::Rest, 1.5, 0.95, 0.97, 0},
    {2, Scenario::Run, 3.0, 0.95, 0.95, 0.03},
};

TEST(RobustEndToEnd, HeartRateIntervalsAndCadencePerGenerationAndActivity) {
  for (const Case &k : kCases) {
    const char *scenario = scenarioName(k.scenario);
    SCOPED_TRACE(std::string("gen") + std::to_string(k.generation) + " " + scenario);
    const Recording r = simulate(config(k.generation, k.scenario, 240, 31));
    Host host(r, std::string("robust") + std::to_string(k.generation) + scenario, Analytics::WithRobust);
    const Activity activity =
        k.scenario == Scenario::Rest ? Activity::Rest : k.scenario == Scenario::Walk ? Activity::Walk : Activity::Run;

    const RateError hr = rateError(r, host.out, activity);
    print("heart rate MAE (bpm)", k.generation, scenario, hr.mae, hr.estimates);
    print("coverage", k.generation, scenario, hr.coverage, hr.estimates);
    ASSERT_GT(hr.estimates, 50);
    EXPECT_LE(hr.mae, k.hrMaeMax);
    EXPECT_GE(hr.coverage, k.coverageMin);

    const IntervalMatch ibi = intervalMatch(r, host.out, 20, 240, activity != Activity::Rest);
    print("beats with interval in 20 ms", k.generation, scenario, ibi.within20ms, ibi.clean);
    EXPECT_GE(ibi.within20ms, k.intervalsMin);

    const CadenceError steps = cadenceError(r, host.out, activity);
    print("cadence error", k.generation, scenario, steps.relative, steps.reports);
    print("step count error", k.generation, scenario, steps.totalRelative, steps.reports);
    if (activity == Activity::Rest) {
      long long counted = 0;
      for (const Coded &s : host.out.robustSteps) counted += s.code;
      EXPECT_LE(counted, 5);
    } else {
      ASSERT_GT(steps.reports, 50);
      EXPECT_LE(steps.relative, k.cadenceErrMax);
      EXPECT_LE(steps.totalRelative, k.cadenceErrMax);
    }
  }
}

// Switching the robust analytics on must not change a single value of what
// the default analytics report, nor the samples.
TEST(RobustEndToEnd, DefaultAnalyticsAreUnchangedWhenTheRobustOnesRun) {
  const Recording r = simulate(config(4, Scenario::Mixed, 400, 5));
  Host plain(r, "robust_off");
  Host both(r, "robust_on", Analytics::WithRobust);
  const auto same = [](const std::vector<Coded> &a, const std::vector<Coded> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].code != b[i].code || a[i].value != b[i].value || a[i].time != b[i].time) return false;
    }
    return true;
  };
  EXPECT_TRUE(same(plain.out.hr, both.out.hr));
  EXPECT_TRUE(same(plain.out.ibi, both.out.ibi));
  EXPECT_TRUE(same(plain.out.steps, both.out.steps));
  ASSERT_EQ(plain.out.bvp.size(), both.out.bvp.size());
  for (std::size_t i = 0; i < plain.out.bvp.size(); ++i) {
    ASSERT_EQ(plain.out.bvp[i].value, both.out.bvp[i].value) << i;
  }
  EXPECT_FALSE(plain.out.hr.empty());
  EXPECT_TRUE(plain.out.robustHr.empty());
  EXPECT_FALSE(both.out.robustHr.empty());
}

// Off the wrist the tracker reports no rate and says so; back on it finds
// the rate again.
TEST(RobustEndToEnd, OffTheWristThereIsNoRateAndBackOnItReturns) {
  Config c = config(4, Scenario::Rest, 240, 8);
  c.offWrist = {{80, 130}};
  const Recording r = simulate(c);
  Host host(r, "robust_offwrist", Analytics::WithRobust);
  int offReports = 0, staleRates = 0, afterRates = 0;
  for (const Coded &h : host.out.robustHr) {
    if (h.time - kWindow > 82 && h.time < 128) {
      ++offReports;
      staleRates += std::isfinite(h.value) ? 1 : 0;
      EXPECT_TRUE(h.code == ROBUST_HR_OFF_WRIST || h.code == ROBUST_HR_NO_SIGNAL) << h.code << " at " << h.time;
    }
    if (h.time > 160 && h.code == ROBUST_HR_OK && std::abs(h.value - truthRate(r, h.time)) < 5) ++afterRates;
  }
  EXPECT_GT(offReports, 10);
  EXPECT_EQ(staleRates, 0);
  EXPECT_GT(afterRates, 30);
}

}  // namespace

namespace {

// Samples made up for lost packets reach the robust analytics marked as
// such: the rate holds, and intervals across a fill are flagged, not clean.
TEST(RobustEndToEnd, LostPacketsAreTreatedAsMissingSignal) {
  Config c = config(4, Scenario::Walk, 240, 12);
  c.lossRate = 0.03;
  const Recording r = simulate(c);
  ASSERT_GT(r.truth.lostPackets.size(), 50u);
  Host host(r, "robust_losses", Analytics::WithRobust);
  const RateError hr = rateError(r, host.out, Activity::Walk);
  std::printf("[measured] robust gen4 walk, 3%% loss: heart rate MAE %.3f bpm, coverage %.3f\n", hr.mae, hr.coverage);
  EXPECT_LE(hr.mae, 3.0);
  EXPECT_GE(hr.coverage, 0.9);
  int gaps = 0;
  for (const Coded &i : host.out.robustIbi) gaps += (i.code & ROBUST_IBI_GAP) != 0;
  EXPECT_GT(gaps, 5);
}

}  // namespace
