/*
 * Drives the streaming beat detector one sample at a time, mostly at 64 Hz, and checks the rates,
 * intervals and beat times it reports. A positive result marks a completed beat; other steps give
 * zero or a negative interval. State is split between the detector block and the process-wide
 * integratorState, so the fixture clears the latter before creating a detector, and a test that
 * steps two detectors has to save and restore it around each call.
 */
#include "tavric/cardiac/real_time_hr.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "support/alloc_counter.h"
#include "synthetic_signal.h"

namespace {

class RealTimeHRTest : public ::testing::Test {
 protected:
  void SetUp() override {
    integratorState = 0.0f;  // process-wide and never reset by the library
    RealTimeHR_init(&detector);
    ASSERT_NE(detector, nullptr);
    ASSERT_NE(detector->bandPass, nullptr);
  }
  void TearDown() override {
    RealTimeHR_dealloc(detector);
    // Cleared because init releases whatever a non-null pointer refers to, and one test calls
    // TearDown and SetUp itself.
    detector = nullptr;
  }
  RealTimeHR *detector = nullptr;
};

TEST_F(RealTimeHRTest, InitDesignsTheOneHertzBandPass) {
  EXPECT_NE(detector->bandPass->isBandPass, 0);
  EXPECT_NEAR(detector->bandPass->denominator[1], -1.971113, 1e-6);
  EXPECT_NEAR(detector->bandPass->numerator[0], 0.009722, 1e-6);
  EXPECT_EQ(detector->lastBeatTime, 0.0);
  RealTimeHR_init(&detector);  // replaces, releasing the old one (ASan would see a leak)
  ASSERT_NE(detector, nullptr);
  RealTimeHR_dealloc(nullptr);
}

TEST_F(RealTimeHRTest, FirstCallDatesTheStartAndEarlyCrossingsMakeNoBeat) {
  // Rising, then straight below zero: no value is above the peak level
  // while falling, so no candidate precedes the integrator's downward crossing.
  const float xs[] = {1.0f, 2.0f, 3.0f, -20.0f, -30.0f};
  double t = 100.0;
  for (float x : xs) {
    EXPECT_EQ(RealTimeHR_hrFromBvp(detector, x, t), 0.0f);
    t += 1.0 / 64.0;
  }
  // Still the time of the first sample, although the last one came at 100.0625: a crossing without
  // a candidate does not move it.
  EXPECT_EQ(detector->lastBeatTime, 100.0);
  EXPECT_EQ(detector->candidateTime, 0.0);
  EXPECT_LT(integratorState, 0.0f);
}

TEST_F(RealTimeHRTest, EqualNeighboursNeverFormACandidate) {
  // The single step from 1 to 2 is followed by equal values, so no sample stands above both its
  // neighbours.
  for (int i = 0; i < 10; ++i) RealTimeHR_hrFromBvp(detector, i < 5 ? 1.0f : 2.0f, 1.0 + i);
  EXPECT_EQ(detector->candidateTime, 0.0);
  EXPECT_EQ(detector->peakLevel, 0.0f);
}

// Beats are downward zero crossings of the leaky integral of the BVP; on a
// pulse train the intervals from the third beat on are its period.
TEST_F(RealTimeHRTest, PulseTrainIntervalsMatchItsPeriod) {
  struct Case {
    double bpm;
  } cases[] = {{60}, {75}, {110}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bpm);
    // Every rate needs a new detector and a cleared integrator, since the times start again at
    // 1000 and would otherwise run backwards.
    TearDown();
    SetUp();
    cardiac_test::SyntheticPulse pulse(c.bpm, 1.0);
    std::vector<float> rates;
    for (long i = 0; i < 64 * 40; ++i) {
      const float hr = RealTimeHR_hrFromBvp(detector, pulse.bvp(i), 1000.0 + i / 64.0);
      if (hr > 0.0f) rates.push_back(hr);
    }
    ASSERT_GT(rates.size(), 20u);
    const double period = 60.0 / c.bpm;
    // The first two rates are skipped while the detector settles. The tolerance is one and a half
    // samples, about 23 ms; at 110 bpm the period is 34.9 samples, which whole sample steps cannot
    // hit exactly.
    for (size_t k = 2; k < rates.size(); ++k) EXPECT_NEAR(60.0 / rates[k], period, 1.5 / 64.0) << k;
    EXPECT_EQ(detector->peakLevel, FLT_MAX);
  }
}

TEST_F(RealTimeHRTest, NonIncreasingTimeGivesNoRate) {
  cardiac_test::SyntheticPulse pulse(70.0, 0.0);
  int rates = 0;
  for (long i = 0; i < 64 * 10; ++i) rates += RealTimeHR_hrFromBvp(detector, pulse.bvp(i), 50.0) > 0.0f;
  EXPECT_EQ(rates, 0);
  // The count carries on from the constant-time run, so zero at the end covers both: equal times
  // first, then times falling from 50 to about 40.
  for (long i = 0; i < 64 * 10; ++i) rates += RealTimeHR_hrFromBvp(detector, pulse.bvp(i), 50.0 - i / 64.0) > 0.0f;
  EXPECT_EQ(rates, 0);
}

TEST_F(RealTimeHRTest, DetectHeartBeatReportsIntervalAndBeatTimeOfTheSameStep) {
  RealTimeHR *twin = nullptr;
  RealTimeHR_init(&twin);
  cardiac_test::SyntheticPulse pulse(80.0, 0.0);
  // Both detectors must see the same integrator sequence, so each step
  // starts from the same shared state.
  float state = integratorState;
  int beats = 0;
  for (long i = 0; i < 64 * 20; ++i) {
    const float x = pulse.bvp(i);
    const double t = 10.0 + i / 64.0;
    integratorState = state;
    const float hr = RealTimeHR_hrFromBvp(twin, x, t);
    const float next = integratorState;
    integratorState = state;
    const RealTimeHRBeat beat = RealTimeHR_detectHeartBeat(detector, x, t);
    // Both entry points must leave the integrator at the same value, which then seeds the next
    // step.
    EXPECT_EQ(integratorState, next);
    state = next;
    EXPECT_EQ(beat.lastBeatTime, detector->lastBeatTime);
    if (hr > 0.0f) {
      ++beats;
      // The same beat seen two ways: an interval of 0.75 s corresponds to 80 bpm.
      EXPECT_FLOAT_EQ(beat.interval, 60.0f / hr);
    } else {
      EXPECT_TRUE(beat.interval <= 0.0f) << beat.interval;
    }
  }
  // Twenty seconds at 80 bpm hold about 26 beats, which leaves room for the start-up.
  EXPECT_GT(beats, 20);
  RealTimeHR_dealloc(twin);
}

TEST_F(RealTimeHRTest, AlternativeDetectorFindsTheOneHertzRhythm) {
  cardiac_test::SyntheticPulse pulse(60.0, 0.0);
  std::vector<float> intervals;
  for (long i = 0; i < 64 * 30; ++i) {
    const RealTimeHRBeat beat = ORIGINAL_RealTimeHR_detectHeartBeat(detector, pulse.bvp(i), 1.0 + i / 64.0);
    if (beat.interval > 0.0f) intervals.push_back(beat.interval);
  }
  ASSERT_GT(intervals.size(), 10u);
  // The first three intervals are left out as start-up; the rest may differ from 1 s by two
  // samples, about 31 ms.
  for (size_t k = 3; k < intervals.size(); ++k) EXPECT_NEAR(intervals[k], 1.0, 2.0 / 64.0) << k;
}

TEST_F(RealTimeHRTest, StepAllocatesNothing) {
  cardiac_test::SyntheticPulse pulse(70.0, 1.0);
  std::vector<float> xs;
  // The samples are prepared before the scope opens because push_back itself allocates.
  for (long i = 0; i < 64 * 10; ++i) xs.push_back(pulse.bvp(i));
  tavric_test::AllocationScope scope;
  for (size_t i = 0; i < xs.size(); ++i) {
    RealTimeHR_hrFromBvp(detector, xs[i], 1.0 + i / 64.0);
    ORIGINAL_RealTimeHR_detectHeartBeat(detector, xs[i], 1.0 + i / 64.0);
  }
  EXPECT_EQ(scope.count(), 0);
}

}  // namespace
