/*
 * Feeds an AccManager raw samples at 32 per second, from a synthetic walking signal or from fixed
 * holds, and checks which step events reach the owner's callback. A sample updates the smoothed
 * axes, these choose an orientation, and the orientation decides which of the four counters'
 * events pass. Some tests take that whole path; others set the orientation or call a counter's
 * callback by hand to test the routing alone. Orientation and counter streaks persist between
 * samples, so a test's result depends on what the same manager was fed before.
 */
#include "tavric/activity/acc_manager.h"

#include <gtest/gtest.h>

#include <vector>

#define TAVRIC_ALLOC_COUNTER_DEFINE
#include "support/alloc_counter.h"
#include "walking.h"

namespace {

using activity_test::Walk;
using activity_test::WalkingSignal;

using activity_test::Event;
using activity_test::recordEvent;

// The manager keeps the address of events as its user data, so an object of this type must stay
// where it was built: a copy would share m and free it twice.
struct Manager {
  AccManager *m = nullptr;
  std::vector<Event> events;
  Manager() {
    AccManager_init(&m);
    m->stepUserData = &events;
    m->stepCallback = recordEvent;
  }
  ~Manager() { AccManager_dealloc(m); }
  void walk(WalkingSignal &signal, int samples) {
    for (int i = 0; i < samples; ++i) {
      const activity_test::Sample s = signal.next();
      AccManager_addAcc(m, s.x, s.y, s.z, s.time);
    }
  }
};

// A realistic clock value, held as a double. A float steps by 128 s at this size and would lose
// the 1/32 s between samples.
constexpr double kStart = 1700000000.0;

TEST(AccManagerTest, InitCreatesFourCountersReportingToManager) {
  AccManager *m = nullptr;
  AccManager_init(&m);
  ASSERT_NE(m, nullptr);
  for (int k = 0; k < 4; ++k) {
    ASSERT_NE(m->counters[k], nullptr);
    EXPECT_EQ(m->counters[k]->type, k);
    EXPECT_EQ(m->counters[k]->userData, m);
    ASSERT_NE(m->counters[k]->callback, nullptr);
  }
  EXPECT_EQ(m->orientation, 0);
  EXPECT_EQ(m->stepCallback, nullptr);
  // A counter's event reaches the owner through the manager's routing.
  std::vector<Event> events;
  m->stepUserData = &events;
  m->stepCallback = recordEvent;
  // Called the way a counter would call it. Type 1 passes because a new manager has orientation 0.
  m->counters[1]->callback(m->counters[1]->userData, 1, 90.0f, 5.0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].cadence, 90.0f);
  AccManager_init(&m);  // releases the previous manager and its counters
  AccManager_dealloc(m);
  AccManager_dealloc(nullptr);
}

// The arm swings once per two steps; the counters see swings, so an event's
// cadence is the swing rate in peaks per minute.
TEST(AccManagerTest, SyntheticWalkingYieldsStepEventsAtSwingRate) {
  for (double hz : {0.85, 0.95, 1.05}) {
    SCOPED_TRACE(testing::Message() << hz << " Hz");
    Manager manager;
    // Wrist held with −x ≈ 40 and −y ≈ 5: orientation 0, counter type 1 (2·x).
    WalkingSignal signal(Walk{{-40, 25}, {-5, 0}, {10, 0}, hz, 2.0}, kStart, 42);
    // The signal is passed by reference, so the next walk continues this one in phase and time,
    // and the counters see no break between warm-up and measurement.
    manager.walk(signal, 32 * 20);  // the streak builds up
    EXPECT_EQ(manager.m->orientation, 0);
    const size_t before = manager.events.size();
    EXPECT_GT(before, 0u);
    manager.walk(signal, 32 * 60);  // one minute
    const size_t inMinute = manager.events.size() - before;
    const double swings = 60.0 * hz;
    // At 0.95 Hz this expects 57 swings within 1.71, so 56 to 58 events pass.
    EXPECT_NEAR(static_cast<double>(inMinute), swings, 0.03 * swings);
    double sum = 0.0;
    for (size_t i = before; i < manager.events.size(); ++i) {
      const Event &e = manager.events[i];
      EXPECT_EQ(e.type, 1);
      // At 1.05 Hz a swing lasts about 30.5 samples, so a peak found one sample off shifts its
      // cadence by about 3 %.
      EXPECT_NEAR(e.cadence, swings, 0.06 * swings);  // one sample of jitter
      EXPECT_GE(e.time, kStart + 20.0);
      sum += e.cadence;
    }
    // Early and late peaks largely cancel over a minute, so the mean is held to a tighter bound
    // than a single event.
    EXPECT_NEAR(sum / static_cast<double>(inMinute), swings, 0.02 * swings);
  }
}

TEST(AccManagerTest, StandingStillYieldsNoSteps) {
  Manager manager;
  // The same hold as in the walking test, but with no swing on either x, y or z.
  WalkingSignal signal(Walk{{-40, 0}, {-5, 0}, {10, 0}, 1.0, 2.0}, kStart, 3);
  manager.walk(signal, 32 * 120);
  EXPECT_TRUE(manager.events.empty());
}

// How the wrist is held decides which counter's events pass.
TEST(AccManagerTest, OrientationRoutesEvents) {
  struct Case {
    const char *name;
    Walk walk;
    int orientation;
    std::vector<int> firing;  // counters whose own streak shows steps
    int passedType;           // -1: no event passes
  };
  const Case cases[] = {
      {"0, swing on x", {{-40, 25}, {-5, 0}, {0, 0}, 0.95, 1.0}, 0, {1}, 1},
      {"0, swing on y and z", {{-40, 0}, {-5, -25}, {0, 25}, 0.95, 1.0}, 0, {0, 2, 3}, -1},
      {"1, swing on y and z", {{30, 0}, {0, -25}, {0, 25}, 0.95, 1.0}, 1, {0, 2, 3}, 0},
      {"1, swing on x", {{30, 25}, {0, 0}, {0, 0}, 0.95, 1.0}, 1, {1}, -1},
      {"2, swing on x", {{0, 25}, {0, 0}, {-30, 0}, 0.95, 1.0}, 2, {1}, 1},
      {"3, swing everywhere", {{0, 25}, {0, -25}, {50, 25}, 0.95, 1.0}, 3, {0, 1, 2, 3}, -1},
      {"4, swing on x", {{0, 25}, {-50, 0}, {0, 0}, 0.95, 1.0}, 4, {1}, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Manager manager;
    WalkingSignal signal(k.walk, kStart, 9);
    manager.walk(signal, 32 * 60);
    EXPECT_EQ(manager.m->orientation, k.orientation);
    for (int type : k.firing) {
      // The streak shows that the counter itself found steps. Where no event is expected, as for a
      // y and z swing in orientation 0, the empty list then comes from the routing and not from
      // silent counters.
      EXPECT_GE(manager.m->counters[type]->streak, 11) << "counter " << type;
    }
    if (k.passedType < 0) {
      EXPECT_TRUE(manager.events.empty());
    } else {
      ASSERT_FALSE(manager.events.empty());
      for (const Event &e : manager.events) EXPECT_EQ(e.type, k.passedType);
    }
  }
}

TEST(AccManagerTest, OrientationRulesFirstMatchWinsAndNoMatchKeeps) {
  struct Hold {
    int x, y, z;   // raw sample held until the smoothing settles
    int expected;  // orientation afterwards
  };
  // Smoothed axes are (−x, −y, z).
  const Hold sequence[] = {
      {-35, -10, -30, 0},  // smoothedX 35, smoothedY 10: rule 0 before rule 2
      {25, 0, 50, 1},      // smoothedX −25 before smoothedZ 50
      {0, 0, -25, 2},
      {0, 0, 50, 3},       // smoothedZ 50, nothing earlier matches
      {0, 0, 0, 3},        // no rule: stays
      {-35, -20, 0, 3},    // smoothedY 20 fails rule 0; no rule: stays
      {0, -50, 0, 4},
      {-35, -10, 0, 0},
  };
  // One manager serves the whole sequence, so the rows depend on their order: a hold that matches
  // no rule must keep the orientation left by the row before it.
  AccManager *m = nullptr;
  AccManager_init(&m);
  double t = kStart;
  for (const Hold &h : sequence) {
    SCOPED_TRACE(testing::Message() << h.x << ", " << h.y << ", " << h.z);
    // Each sample keeps 0.95 of the old value, so after 600 of them about 4e-14 of the previous
    // hold is left, far below the 1e-3 allowed.
    for (int i = 0; i < 600; ++i) AccManager_addAcc(m, h.x, h.y, h.z, t += 1.0 / 32.0);
    EXPECT_NEAR(m->smoothedX, static_cast<float>(-h.x), 1e-3);
    EXPECT_NEAR(m->smoothedY, static_cast<float>(-h.y), 1e-3);
    EXPECT_NEAR(m->smoothedZ, static_cast<float>(h.z), 1e-3);
    EXPECT_EQ(m->orientation, h.expected);
  }
  AccManager_dealloc(m);
}

TEST(AccManagerTest, SmoothingStepInSinglePrecision) {
  AccManager *m = nullptr;
  AccManager_init(&m);
  AccManager_addAcc(m, -20, 7, 3, kStart);
  AccManager_addAcc(m, -21, 5, -3, kStart + 1.0 / 32);
  // The expected values repeat the filter in float arithmetic, starting from zero, so they can be
  // compared exactly; doubles would round differently. The x axis goes from 0 to about 1 and then
  // to about 2.
  const float x1 = 0.05f * 20.0f + 0.95f * 0.0f;
  const float y1 = 0.05f * -7.0f + 0.95f * 0.0f;
  const float z1 = 0.05f * 3.0f + 0.95f * 0.0f;
  EXPECT_EQ(m->smoothedX, 0.05f * 21.0f + 0.95f * x1);
  EXPECT_EQ(m->smoothedY, 0.05f * -5.0f + 0.95f * y1);
  EXPECT_EQ(m->smoothedZ, 0.05f * -3.0f + 0.95f * z1);
  AccManager_dealloc(m);
}

TEST(AccManagerTest, SelectionTableAndNotifyGoodStep) {
  struct Case {
    int orientation;
    int type;
    bool passes;
  };
  const Case cases[] = {
      {0, 1, true},  {0, 0, false}, {0, 2, false}, {0, 3, false}, {1, 0, true},  {1, 1, false},
      {2, 1, true},  {2, 0, false}, {3, 0, false}, {3, 1, false}, {4, 1, true},  {4, 3, false},
  };
  Manager manager;
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "orientation " << k.orientation << " type " << k.type);
    manager.events.clear();
    // Set directly, since no sample follows that could choose another orientation.
    manager.m->orientation = k.orientation;
    AccManager_didReceiveStep(manager.m, k.type, 100.0f, 7.0);
    ASSERT_EQ(manager.events.size(), k.passes ? 1u : 0u);
    if (k.passes) {
      EXPECT_EQ(manager.events[0].type, k.type);
    }
  }
  manager.events.clear();
  manager.m->orientation = 3;
  // This call skips the selection: the event arrives although orientation 3 let nothing through in
  // the walking test.
  AccManager_notifyGoodStep(manager.m, 2, 50.0f, 8.0);
  ASSERT_EQ(manager.events.size(), 1u);
  EXPECT_EQ(manager.events[0].type, 2);

  manager.m->stepCallback = nullptr;  // no owner callback: nothing to call
  manager.m->orientation = 0;
  AccManager_didReceiveStep(manager.m, 1, 100.0f, 9.0);
  AccManager_notifyGoodStep(manager.m, 1, 100.0f, 9.0);
  AccManager_addAcc(nullptr, 1, 2, 3, 1.0);
  AccManager_didReceiveStep(nullptr, 1, 1.0f, 1.0);
}

TEST(AccManagerTest, SampleAllocatesNothing) {
  Manager manager;
  // Space reserved up front, or growth of the test's own vector would be counted as an allocation
  // by the manager.
  manager.events.reserve(4096);
  WalkingSignal signal(Walk{{-40, 25}, {-5, 0}, {10, 0}, 0.95, 2.0}, kStart, 5);
  std::vector<activity_test::Sample> samples;
  // The signal is generated before the scope opens, so only the manager's work is measured.
  for (int i = 0; i < 32 * 60; ++i) samples.push_back(signal.next());
  tavric_test::AllocationScope scope;
  for (const auto &s : samples) AccManager_addAcc(manager.m, s.x, s.y, s.z, s.time);
  EXPECT_EQ(scope.count(), 0);
  // Without an event the zero count would say nothing about the callback path.
  EXPECT_FALSE(manager.events.empty());
}

}  // namespace
