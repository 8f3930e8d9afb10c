#include "tavric/activity/step_counter.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <functional>
#include <vector>

#include "tavric/dsp/filter_tables.h"
#include "walking.h"

namespace {

using activity_test::Event;
using activity_test::recordEvent;

struct Counter {
  StepCounter *c = nullptr;
  std::vector<Event> events;
  explicit Counter(int type) {
    StepCounter_init(&c, type);
    c->userData = &events;
    c->callback = recordEvent;
  }
  ~Counter() { StepCounter_dealloc(c); }
};

constexpr double kPi = 3.14159265358979323846;

// A sinusoid with a period of exactly 32 samples (1 Hz at 32 samples/s), so
// its filtered peaks settle on the same sample of every period.
int periodicInput(int n, double amplitude) {
  return static_cast<int>(std::lround(amplitude * std::sin(2.0 * kPi * n / 32.0 + 0.3)));
}

// Feeds samples [first, last) and returns how many peaks were accepted.
int feed(Counter &counter, int first, int last, double amplitude, const std::function<double(int)> &timeOf) {
  int peaks = 0;
  for (int n = first; n < last; ++n) {
    const double before = counter.c->lastPeakTime;
    StepCounter_type(counter.c, periodicInput(n, amplitude), timeOf(n));
    if (counter.c->lastPeakTime != before) ++peaks;
  }
  return peaks;
}

TEST(StepCounterTest, InitSetsTypeSentinelAndTablePointers) {
  struct Case {
    int type;
    const double *a;
    const double *b;
  };
  for (const Case &k : {Case{0, a0, b0}, Case{1, a1, b1}, Case{2, a2, b2}, Case{3, a2, b2}}) {
    SCOPED_TRACE(k.type);
    StepCounter *c = nullptr;
    StepCounter_init(&c, k.type);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, k.type);
    EXPECT_EQ(c->lastMinimum, FLT_MAX);
    EXPECT_EQ(c->streak, 0);
    EXPECT_EQ(c->lastPeakTime, 0.0);
    EXPECT_EQ(a, k.a);
    EXPECT_EQ(b, k.b);
    StepCounter_init(&c, k.type);  // re-init releases the old one (ASan would flag a leak)
    StepCounter_dealloc(c);
  }
  StepCounter_dealloc(nullptr);
}

// Reference from scipy.signal.lfilter (tests/data/activity/make_step_bandpass.py).
TEST(StepCounterTest, BandPassMatchesReferenceFilter) {
  std::ifstream in(TAVRIC_TEST_DATA_DIR "/activity/step_bandpass.txt");
  ASSERT_TRUE(in);
  StepCounter *typed = nullptr;
  StepCounter *plain = nullptr;
  StepCounter_init(&typed, 1);
  StepCounter_init(&plain, 1);
  int x;
  double expected;
  int lines = 0;
  while (in >> x >> expected) {
    StepCounter_type(typed, x, lines * (1.0 / 32.0));
    const float y = StepCounter_filter(plain, static_cast<float>(x));
    EXPECT_NEAR(typed->outputHistory[0], expected, 1e-9 * (1.0 + std::fabs(expected))) << "sample " << lines;
    EXPECT_EQ(y, static_cast<float>(typed->outputHistory[0]));
    EXPECT_EQ(typed->previous1, y);
    ++lines;
  }
  EXPECT_EQ(lines, 256);
  StepCounter_dealloc(typed);
  StepCounter_dealloc(plain);
}

// One arm swing is two steps; the filter must pass the swing rates of walking
// (about 0.8–1.1 Hz at 32 samples/s) and reject slower and faster motion.
TEST(StepCounterTest, BandPassPassesArmSwingRates) {
  struct Case {
    double hz;
    double gain;  // from scipy.signal.freqz of the same coefficients
  };
  for (const Case &k : {Case{0.3, 0.0131}, Case{0.8, 0.7073}, Case{0.95, 1.0002}, Case{1.1, 0.7072},
                        Case{1.5, 0.1064}, Case{3.0, 0.0117}}) {
    SCOPED_TRACE(k.hz);
    StepCounter *c = nullptr;
    StepCounter_init(&c, 0);
    float peak = 0.0f;
    for (int n = 0; n < 32 * 120; ++n) {
      const float y = StepCounter_filter(c, static_cast<float>(100.0 * std::sin(2.0 * kPi * k.hz * n / 32.0)));
      if (n >= 32 * 90) peak = std::fmax(peak, std::fabs(y));
    }
    EXPECT_NEAR(peak / 100.0, k.gain, 0.01);
    StepCounter_dealloc(c);
  }
}

TEST(StepCounterTest, ElevenCloseRegularPeaksRaiseEventWithCadence) {
  Counter counter(1);
  // Settle the filter with peaks far apart in time: each resets the streak.
  const int settle = 32 * 40;
  EXPECT_GT(feed(counter, 0, settle, 20.0, [](int n) { return 10.0 * n; }), 30);
  EXPECT_EQ(counter.c->streak, 0);
  EXPECT_TRUE(counter.events.empty());

  // Peaks 0.5 s apart: the first after the pause keeps the streak at 0, the
  // eleventh after it reaches 11.
  const double start = 10.0 * settle + 100.0;
  auto halfSecondPeaks = [&](int n) { return start + (n - settle) / 64.0; };
  int peaks = 0;
  int n = settle;
  while (peaks < 11) {
    const double before = counter.c->lastPeakTime;
    StepCounter_type(counter.c, periodicInput(n, 20.0), halfSecondPeaks(n));
    ++n;
    if (counter.c->lastPeakTime == before) continue;
    ++peaks;
    EXPECT_EQ(counter.events.size(), 0u) << "event before the 12th peak";
  }
  peaks += feed(counter, n, n + 32, 20.0, halfSecondPeaks);
  n += 32;
  ASSERT_EQ(peaks, 12);
  ASSERT_EQ(counter.events.size(), 1u);
  EXPECT_EQ(counter.events[0].type, 1);
  EXPECT_EQ(counter.events[0].cadence, 120.0f);
  EXPECT_EQ(counter.events[0].time, counter.c->lastPeakTime);
  EXPECT_EQ(counter.c->streak, 11);

  // One more close peak (streak 12), then a 3 s pause: 2·12/3 = 8, no event.
  feed(counter, n, n + 32, 20.0, halfSecondPeaks);
  n += 32;
  EXPECT_EQ(counter.c->streak, 12);
  ASSERT_EQ(counter.events.size(), 2u);
  auto afterPause = [&](int m) { return halfSecondPeaks(m) + 3.0; };
  EXPECT_EQ(feed(counter, n, n + 32, 20.0, afterPause), 1);
  n += 32;
  EXPECT_EQ(counter.c->streak, 8);
  EXPECT_EQ(counter.events.size(), 2u);
  // Three close peaks bring it back to 11.
  EXPECT_EQ(feed(counter, n, n + 64, 20.0, afterPause), 2);
  n += 64;
  EXPECT_EQ(counter.events.size(), 2u);
  EXPECT_EQ(feed(counter, n, n + 32, 20.0, afterPause), 1);
  EXPECT_EQ(counter.c->streak, 11);
  ASSERT_EQ(counter.events.size(), 3u);
  EXPECT_EQ(counter.events[2].cadence, 120.0f);
}

// A peak needs a recorded minimum first: against the initial sentinel its
// amplitude is hugely negative.
TEST(StepCounterTest, PeaksBeforeFirstMinimumDoNotCount) {
  Counter counter(3);  // threshold 0: any real peak would count
  StepCounter *shadow = nullptr;
  StepCounter_init(&shadow, 3);
  std::vector<float> out;
  bool sawMaxBeforeMin = false;
  // A positive pulse: the filter's response rises to a maximum before its
  // first minimum.
  for (int n = 0; n < 200; ++n) {
    const int x = n < 4 ? 100 : 0;
    out.push_back(StepCounter_filter(shadow, static_cast<float>(x)));
    StepCounter_type(counter.c, x, 1000.0 + n / 32.0);
    const size_t k = out.size();
    if (counter.c->lastMinimum == FLT_MAX) {
      if (k >= 3 && out[k - 2] > out[k - 3] && out[k - 2] > out[k - 1]) sawMaxBeforeMin = true;
      EXPECT_EQ(counter.c->lastPeakTime, 0.0);
    }
  }
  EXPECT_TRUE(sawMaxBeforeMin);
  EXPECT_NE(counter.c->lastMinimum, FLT_MAX);
  EXPECT_GT(counter.c->lastPeakTime, 1000.0);  // later peaks do count
  StepCounter_dealloc(shadow);
}

// Thresholds: 10 for types 0 and 1, 30 for type 2, 0 for type 3. At 1 Hz the
// filter's gain is 0.988, so a peak-to-trough amplitude is about 2·0.988·A.
TEST(StepCounterTest, PeakThresholdDependsOnType) {
  struct Case {
    int type;
    double amplitude;
    bool events;
  };
  const Case cases[] = {
      {0, 3.0, false}, {1, 3.0, false}, {2, 3.0, false}, {3, 3.0, true},
      {0, 8.0, true},  {1, 8.0, true},  {2, 8.0, false}, {3, 8.0, true},
      {2, 18.0, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "type " << k.type << " amplitude " << k.amplitude);
    Counter counter(k.type);
    feed(counter, 0, 32 * 30, k.amplitude, [](int n) { return 5000.0 + n / 32.0; });
    EXPECT_EQ(!counter.events.empty(), k.events);
    for (const Event &e : counter.events) {
      EXPECT_EQ(e.type, k.type);
      EXPECT_FLOAT_EQ(e.cadence, 60.0f);
    }
  }
}

TEST(StepCounterTest, AxisCombinationPerTypeAndUnknownTypeIgnored) {
  // A counter fed through addAcc must match one fed its combination directly.
  struct Case {
    int type;
    int (*combine)(int, int, int);
  };
  const Case cases[] = {
      {0, [](int, int y, int z) { return y + z; }},
      {1, [](int x, int, int) { return 2 * x; }},
      {2, [](int, int y, int) { return 2 * y; }},
      {3, [](int, int, int z) { return 2 * z; }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.type);
    StepCounter *viaAxes = nullptr;
    StepCounter *direct = nullptr;
    StepCounter_init(&viaAxes, k.type);
    StepCounter_init(&direct, k.type);
    for (int n = 0; n < 64; ++n) {
      const int x = (n * 7) % 23 - 11, y = (n * 5) % 19 - 9, z = (n * 3) % 17 - 8;
      StepCounter_addAcc(viaAxes, x, y, z, n / 32.0);
      StepCounter_type(direct, k.combine(x, y, z), n / 32.0);
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(viaAxes->inputHistory[i], direct->inputHistory[i]);
    EXPECT_EQ(viaAxes->previous1, direct->previous1);
    StepCounter_dealloc(viaAxes);
    StepCounter_dealloc(direct);
  }

  Counter unknown(4);
  for (int n = 0; n < 32 * 30; ++n) {
    StepCounter_addAcc(unknown.c, periodicInput(n, 50.0), 0, 0, n / 32.0);
    StepCounter_type(unknown.c, periodicInput(n, 50.0), n / 32.0);
  }
  EXPECT_EQ(unknown.c->inputHistory[0], 0.0);
  EXPECT_EQ(unknown.c->previous1, 0.0f);
  EXPECT_TRUE(unknown.events.empty());

  // Extreme ints wrap instead of overflowing (UBSan would flag it).
  Counter extreme(0);
  StepCounter_addAcc(extreme.c, INT32_MIN, INT32_MAX, INT32_MAX, 1.0);
  StepCounter_addAcc(nullptr, 1, 2, 3, 1.0);
  StepCounter_type(nullptr, 1, 1.0);
  EXPECT_EQ(StepCounter_filter(nullptr, 1.0f), 0.0f);
}

}  // namespace
