// The robust analytics as one record: the parts fed together from a
// simulated wristband, what a new run and the end of a stream do, bad
// arguments, and the heap while samples flow.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/simulated.h"
#include "tavric/platform/log.h"
#include "tavric/robust/robust_analytics.h"
#include "tools/simulator/simulator.h"

namespace {

namespace sim = tavric::sim;

constexpr double kStart = 1700000000.0;

struct Results {
  std::vector<double> rateTimes;
  std::vector<float> rates;
  int intervals = 0, cleanIntervals = 0;
  long long steps = 0;
  int hrvWindows = 0;
};

RobustAnalyticsCallbacks callbacksFor(Results *r) {
  RobustAnalyticsCallbacks c{};
  c.userData = r;
  c.heartRate = [](void *u, double t, float hr, float, int) {
    auto &r = *static_cast<Results *>(u);
    r.rateTimes.push_back(t);
    r.rates.push_back(hr);
  };
  c.interval = [](void *u, double, float, int flags) {
    auto &r = *static_cast<Results *>(u);
    ++r.intervals;
    r.cleanIntervals += flags == 0;
  };
  c.steps = [](void *u, double, int32_t steps, float) { static_cast<Results *>(u)->steps += steps; };
  c.hrv = [](void *u, const RobustHrvResult *) { ++static_cast<Results *>(u)->hrvWindows; };
  return c;
}

// The raw green channel at 64 Hz and the acceleration at 32 Hz in g, in time
// order, as a device manager hands them on.
void feed(RobustAnalytics *a, const sim::Recording &r, double from, double to) {
  const auto &bvp = r.raw.bvp;
  const auto &acc = r.raw.acc;
  std::size_t j = static_cast<std::size_t>(from * 32);
  for (std::size_t k = static_cast<std::size_t>(from * 64); k < bvp.size() && k < to * 64; ++k) {
    const double t = kStart + (k + 1) / 64.0;
    for (; j < acc.size() && kStart + (j + 1) / 32.0 <= t; ++j) {
      RobustAnalytics_addAcc(a, acc[j].x / 64.0f, acc[j].y / 64.0f, acc[j].z / 64.0f, kStart + (j + 1) / 32.0, 0);
    }
    RobustAnalytics_addPpg(a, static_cast<float>(bvp[k].second), t, 0);
  }
}

sim::Recording recording(sim::Scenario s, double seconds) { return tavric_test::simulatedScenario(s, seconds, 4); }

TEST(RobustAnalytics, EveryPartReportsFromOneFeed) {
  const sim::Recording r = recording(sim::Scenario::Mixed, 660);
  Results out;
  const RobustAnalyticsCallbacks c = callbacksFor(&out);
  RobustAnalytics *a = nullptr;
  RobustAnalytics_init(&a, 64, 32, &c);
  ASSERT_NE(a, nullptr);
  feed(a, r, 0, 660);
  RobustAnalytics_finish(a);
  RobustAnalytics_dealloc(a);

  // One report every 2 s, the last one from finish.
  EXPECT_NEAR(out.rates.size(), 330, 2);
  int rated = 0;
  for (float hr : out.rates) rated += std::isfinite(hr);
  EXPECT_GT(rated, 250);
  EXPECT_GT(out.cleanIntervals, 150);
  double strikes = 0;
  for (double t : r.truth.stepTimes) strikes += t <= 660;
  EXPECT_NEAR(static_cast<double>(out.steps), strikes, 0.05 * strikes);
  // Two full 5-minute windows and the partial last one.
  EXPECT_EQ(out.hrvWindows, 3);
}

// A new run forgets the last one: the same samples give the same reports
// after a reset as from a fresh record, and the rates and callbacks stay.
TEST(RobustAnalytics, AResetStartsAfreshWithTheSameSettings) {
  const sim::Recording r = recording(sim::Scenario::Walk, 120);
  Results fresh, again;
  const RobustAnalyticsCallbacks c1 = callbacksFor(&fresh), c2 = callbacksFor(&again);
  RobustAnalytics *a = nullptr, *b = nullptr;
  RobustAnalytics_init(&a, 64, 32, &c1);
  RobustAnalytics_init(&b, 64, 32, &c2);
  feed(a, r, 0, 120);
  feed(b, r, 0, 60);
  RobustAnalytics_setOnWrist(b, 0);
  RobustAnalytics_reset(b);
  again = Results{};
  feed(b, r, 0, 120);
  RobustAnalytics_finish(a);
  RobustAnalytics_finish(b);
  EXPECT_EQ(fresh.rateTimes, again.rateTimes);
  ASSERT_EQ(fresh.rates.size(), again.rates.size());
  for (std::size_t i = 0; i < fresh.rates.size(); ++i) {
    EXPECT_TRUE(fresh.rates[i] == again.rates[i] || (std::isnan(fresh.rates[i]) && std::isnan(again.rates[i]))) << i;
  }
  EXPECT_EQ(fresh.intervals, again.intervals);
  EXPECT_EQ(fresh.steps, again.steps);
  RobustAnalytics_dealloc(a);
  RobustAnalytics_dealloc(b);
}

TEST(RobustAnalytics, RatesOutOfRangeAndNullsAreRefusedOrIgnored) {
  struct Rates {
    double ppg, acc;
  };
  for (const Rates &bad : {Rates{0, 32}, Rates{64, 0}, Rates{NAN, 32}, Rates{64, INFINITY}, Rates{8, 32},
                           Rates{64, 2000}, Rates{-64, 32}}) {
    SCOPED_TRACE(bad.ppg);
    RobustAnalytics *a = nullptr;
    RobustAnalytics_init(&a, bad.ppg, bad.acc, nullptr);
    EXPECT_EQ(a, nullptr);
  }
  RobustAnalytics_init(nullptr, 64, 32, nullptr);
  RobustAnalytics_addPpg(nullptr, 1, kStart, 0);
  RobustAnalytics_addAcc(nullptr, 0, 0, 1, kStart, 0);
  RobustAnalytics_setOnWrist(nullptr, 0);
  RobustAnalytics_reset(nullptr);
  RobustAnalytics_finish(nullptr);
  RobustAnalytics_dealloc(nullptr);
  // No callbacks at all is a valid, silent record.
  RobustAnalytics *a = nullptr;
  RobustAnalytics_init(&a, 64, 32, nullptr);
  ASSERT_NE(a, nullptr);
  feed(a, recording(sim::Scenario::Rest, 30), 0, 30);
  RobustAnalytics_finish(a);
  RobustAnalytics_dealloc(a);
}

// Once running, samples cost no allocation; an HRV window's spectrum may
// allocate its own scratch, a few blocks every five minutes.
TEST(RobustAnalytics, SamplesAllocateNothingOnlyHrvWindowsDo) {
  const sim::Recording r = recording(sim::Scenario::Mixed, 660);
  Results out;
  // The test's own record of the reports must not count.
  out.rateTimes.reserve(1000);
  out.rates.reserve(1000);
  const RobustAnalyticsCallbacks c = callbacksFor(&out);
  RobustAnalytics *a = nullptr;
  RobustAnalytics_init(&a, 64, 32, &c);
  feed(a, r, 0, 30);
  long allocations = 0;
  {
    tavric_test::AllocationScope scope;
    feed(a, r, 30, 290);  // before the first HRV window closes
    allocations = scope.count();
  }
  EXPECT_EQ(allocations, 0);
  {
    tavric_test::AllocationScope scope;
    feed(a, r, 290, 660);
    allocations = scope.count();
  }
  EXPECT_GE(out.hrvWindows, 2);
  EXPECT_LE(allocations, 8L * out.hrvWindows);
  RobustAnalytics_dealloc(a);
}

}  // namespace

namespace {

// A corrupt clock (or an absurd sample rate upstream) once sent the tracker
// stepping its 2-s grid toward a time 3e15 s away for ever. Such samples are
// dropped; the record goes on with the ordinary ones.
TEST(RobustAnalytics, AbsurdTimesAreDroppedNotSteppedTowards) {
  const sim::Recording r = recording(sim::Scenario::Rest, 60);
  Results out;
  const RobustAnalyticsCallbacks c = callbacksFor(&out);
  RobustAnalytics *a = nullptr;
  RobustAnalytics_init(&a, 64, 32, &c);
  feed(a, r, 0, 30);
  const std::size_t before = out.rates.size();
  for (double t : {3e15, 1e300, -1e300, 2e11}) {
    RobustAnalytics_addPpg(a, 20000.0f, t, 0);
    RobustAnalytics_addAcc(a, 0, 0, 1, t, 0);
  }
  EXPECT_EQ(out.rates.size(), before);
  feed(a, r, 30, 60);
  RobustAnalytics_finish(a);
  RobustAnalytics_dealloc(a);
  EXPECT_NEAR(out.rates.size(), 30, 2);
  EXPECT_TRUE(std::isfinite(out.rates.back()));
}

}  // namespace

namespace {

// What a callback does to the record that called it, on its first report.
enum class Meddle { Nothing, Reset, Replace, Feed, Finish };

struct Meddler {
  RobustAnalytics **record = nullptr;
  RobustAnalyticsCallbacks callbacks{};
  Meddle what = Meddle::Nothing;
  bool done = false;
  long long sample = 0;  // samples fed before the current one
  long long meddledAt = -1;
  std::vector<double> rateTimes;  // reports of whichever record holds *record
};

void meddle(void *u) {
  auto &m = *static_cast<Meddler *>(u);
  if (m.done) return;
  m.done = true;
  m.meddledAt = m.sample + 1;  // the sample being fed
  switch (m.what) {
    case Meddle::Nothing: break;
    case Meddle::Reset: RobustAnalytics_reset(*m.record); break;
    case Meddle::Replace: RobustAnalytics_init(m.record, 64, 32, &m.callbacks); break;
    case Meddle::Feed: RobustAnalytics_addPpg(*m.record, 1.0f, kStart + 1.0, 0); break;
    case Meddle::Finish: RobustAnalytics_finish(*m.record); break;
  }
}

RobustAnalyticsCallbacks meddlingCallbacks(Meddler *m) {
  RobustAnalyticsCallbacks c{};
  c.userData = m;
  c.heartRate = [](void *u, double t, float, float, int) {
    static_cast<Meddler *>(u)->rateTimes.push_back(t);
    meddle(u);
  };
  c.interval = [](void *u, double, float, int) { meddle(u); };
  c.steps = [](void *u, double, int32_t, float) { meddle(u); };
  return c;
}

// Samples one by one through whatever *record holds at each; resetAt: an
// explicit reset after that many samples (the reference of a deferred one).
void feedCounted(Meddler &m, const sim::Recording &r, long long resetAt = -1) {
  const auto &bvp = r.raw.bvp;
  const auto &acc = r.raw.acc;
  std::size_t j = 0;
  for (std::size_t k = 0; k < bvp.size(); ++k) {
    const double t = kStart + (k + 1) / 64.0;
    for (; j < acc.size() && kStart + (j + 1) / 32.0 <= t; ++j) {
      RobustAnalytics_addAcc(*m.record, acc[j].x / 64.0f, acc[j].y / 64.0f, acc[j].z / 64.0f, kStart + (j + 1) / 32.0,
                             0);
      if (++m.sample == resetAt) RobustAnalytics_reset(*m.record);
    }
    RobustAnalytics_addPpg(*m.record, static_cast<float>(bvp[k].second), t, 0);
    if (++m.sample == resetAt) RobustAnalytics_reset(*m.record);
  }
}

std::string g_said;
void keepMessage(void *, int, const char *, const char *message) { g_said += message; }

// A callback that resets or replaces its record gets that when the feed that
// called it returns (the parts are still in their step until then); a feed
// or finish from inside is refused and said. Under ASan any use of a part
// released under its own step shows.
TEST(RobustAnalytics, CallsFromInsideItsCallbacksAreDeferredOrRefused) {
  const sim::Recording r = recording(sim::Scenario::Walk, 40);
  Meddler plain;
  RobustAnalytics *plainRecord = nullptr;
  plain.record = &plainRecord;
  plain.callbacks = meddlingCallbacks(&plain);
  RobustAnalytics_init(&plainRecord, 64, 32, &plain.callbacks);
  feedCounted(plain, r);
  RobustAnalytics_finish(plainRecord);
  RobustAnalytics_dealloc(plainRecord);
  ASSERT_GT(plain.meddledAt, 0);

  const struct {
    Meddle what;
    bool sameAsPlain;  // the reports go on as if nothing had been called
    bool said;
  } cases[] = {{Meddle::Reset, false, false},
               {Meddle::Replace, false, false},
               {Meddle::Feed, true, true},
               {Meddle::Finish, true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.what));
    Meddler m;
    RobustAnalytics *record = nullptr;
    m.record = &record;
    m.what = c.what;
    m.callbacks = meddlingCallbacks(&m);
    RobustAnalytics_init(&record, 64, 32, &m.callbacks);
    g_said.clear();
    tavric_setLogHandler(keepMessage, nullptr);
    feedCounted(m, r);
    RobustAnalytics_finish(record);
    tavric_setLogHandler(nullptr, nullptr);
    RobustAnalytics_dealloc(record);
    EXPECT_EQ(m.meddledAt, plain.meddledAt);
    EXPECT_EQ(g_said.find("called from inside one of the record's own callbacks") != std::string::npos, c.said)
        << g_said;
    if (c.sameAsPlain) {
      EXPECT_EQ(m.rateTimes, plain.rateTimes);
      continue;
    }
    // Afresh from the end of the sample that made the callback, as an
    // explicit reset there would.
    Meddler reference;
    RobustAnalytics *referenceRecord = nullptr;
    reference.record = &referenceRecord;
    reference.done = true;
    reference.callbacks = meddlingCallbacks(&reference);
    RobustAnalytics_init(&referenceRecord, 64, 32, &reference.callbacks);
    feedCounted(reference, r, m.meddledAt);
    RobustAnalytics_finish(referenceRecord);
    RobustAnalytics_dealloc(referenceRecord);
    EXPECT_EQ(m.rateTimes, reference.rateTimes);
    EXPECT_NE(m.rateTimes, plain.rateTimes);
  }
}

}  // namespace
