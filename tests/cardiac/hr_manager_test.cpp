#include "tavric/cardiac/hr_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define TAVRIC_ALLOC_COUNTER_DEFINE
#include "platform/log_capture.h"
#include "support/alloc_counter.h"
#include "tavric/platform/log.h"
#include "synthetic_signal.h"

using cardiac_test::Estimate;
using cardiac_test::Feeder;
using cardiac_test::SyntheticPulse;

namespace {

class HRManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavric_test::captureMessages();
    HRManager_init(&manager);
    tavric_test::capturedMessages();
    ASSERT_NE(manager, nullptr);
  }
  void TearDown() override {
    tavric_test::captureMessages();
    HRManager_dealloc(manager);
    manager = nullptr;
    tavric_test::capturedMessages();
  }
  Feeder feeder(double bpm, double noise = 5.0) { return Feeder{manager, SyntheticPulse(bpm, noise), 0, 0, {}}; }

  HRManager *manager = nullptr;
};

std::string pointerText(const void *p) {
  char text[64];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// The traces are debugging output: off by default, on the default handler's
// standard output at the debug level.
TEST(HRManagerLifecycle, TracesNameTheHandleAndTheReleasedManager) {
  HRManager *manager = nullptr;
  tavric_test::captureMessages();
  HRManager_init(&manager);
  HRManager_dealloc(manager);
  manager = nullptr;
  EXPECT_EQ(tavric_test::capturedMessages(), "");

  const int level = tavric_setLogLevel(TAVRIC_LOG_DEBUG);
  tavric_test::captureMessages();
  HRManager_init(&manager);
  std::string out = tavric_test::capturedMessages();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(out, "[HRManager_init] " + pointerText(&manager) + "\n");
  EXPECT_FLOAT_EQ(manager->normVariance, 1.0f);

  HRManager *first = manager;
  tavric_test::captureMessages();
  HRManager_init(&manager);
  out = tavric_test::capturedMessages();
  EXPECT_EQ(out, "[HRManager_init] " + pointerText(&manager) + "\n[HRManager_dealloc] " + pointerText(first) + "\n");

  tavric_test::captureMessages();
  HRManager_dealloc(manager);
  HRManager_dealloc(nullptr);
  out = tavric_test::capturedMessages();
  EXPECT_EQ(out, "[HRManager_dealloc] " + pointerText(manager) + "\n[HRManager_dealloc] " + pointerText(nullptr) + "\n");
  tavric_setLogLevel(level);
}

TEST_F(HRManagerTest, TablesHoldBinFrequenciesAndTheirCosines) {
  for (int k : {0, 1, 36, 77, 256, 4095}) EXPECT_EQ(manager->frequencyAxis[k], static_cast<float>(k / 64.0)) << k;
  for (int r : {0, 41, 220}) {
    const double f = (36 + r) / 64.0;
    for (int j : {0, 1, 100, 639}) {
      EXPECT_NEAR(manager->cosineTable[r][j], std::cos(2.0 * cardiac_test::kPi * f * j / 64.0), 2e-4) << r << "," << j;
    }
  }
  // Every record gets whole tables, the first and any later one alike.
  for (int r = 0; r < HRMANAGER_TEMPLATES; ++r) {
    const double f = (36 + r) / 64.0;
    for (int j = 0; j < 640; ++j) {
      ASSERT_NEAR(manager->cosineTable[r][j], std::cos(2.0 * cardiac_test::kPi * f * j / 64.0), 2e-4) << r << "," << j;
    }
  }
  HRManager *second = nullptr;
  HRManager_init(&second);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::memcmp(second->cosineTable, manager->cosineTable, sizeof(manager->cosineTable)), 0);
  EXPECT_EQ(std::memcmp(second->frequencyAxis, manager->frequencyAxis, sizeof(manager->frequencyAxis)), 0);
  HRManager_dealloc(second);
}

TEST(HRManagerSteps, StatIsMeanAndPopulationDeviation) {
  const float x[4] = {1.0f, 2.0f, 3.0f, 6.0f};
  float out[2];
  HRManager_stat(x, 4, out);
  EXPECT_FLOAT_EQ(out[0], 3.0f);
  EXPECT_FLOAT_EQ(out[1], std::sqrt(3.5f));
}

TEST_F(HRManagerTest, ImpulseHasAFlatOneSidedSpectrumAndItsPower) {
  manager->bvpWindow[0] = 1.0f;
  HRManager_powerFFT(manager);
  const float unit = 1.0f / 262144.0f;
  EXPECT_FLOAT_EQ(manager->bvpPsd[0], unit);
  for (int k : {1, 500, 2048}) EXPECT_FLOAT_EQ(manager->bvpPsd[k], 2.0f * unit) << k;
  EXPECT_EQ(manager->bvpPsd[2049], 0.0f);
  EXPECT_FLOAT_EQ(manager->spectrum[3].r, 1.0f);  // |X|^2 left for the autocorrelation

  manager->accWindow[0] = 1.0f;
  HRManager_powerFFT_ACM(manager);
  const double p0 = unit, p = 2.0 * unit;
  const double expected = ((p0 * p0 + p * p) + 2047.0 * (2.0 * p * p)) / 128.0;
  EXPECT_NEAR(HRManager_periodACM(manager), expected, expected * 1e-4);
}

TEST_F(HRManagerTest, AutocorrelationOfTwoImpulsesIsNormalisedToLagZero) {
  manager->accWindow[0] = 1.0f;
  manager->accWindow[10] = 1.0f;
  HRManager_powerFFT_ACM(manager);
  HRManager_xcorr(manager);
  EXPECT_NEAR(manager->accAutocorr[0], 1.0f, 1e-5);
  EXPECT_NEAR(manager->accAutocorr[10], 0.5f, 1e-5);
  EXPECT_NEAR(manager->accAutocorr[5], 0.0f, 1e-5);
  EXPECT_NEAR(manager->accAutocorr[639], 0.0f, 1e-5);
}

TEST_F(HRManagerTest, PeaksAreBinFrequenciesInBandStrongestFirst) {
  // Two tones on exact bins: 1.203 Hz (77) strong, 2.406 Hz (154) weaker, and
  // one below the band (0.5 Hz, bin 32) that must not count.
  for (int i = 0; i < 640; ++i) {
    const double t = i / 64.0;
    manager->bvpWindow[i] = static_cast<float>(0.6 * std::sin(2 * cardiac_test::kPi * 154 / 64.0 * t) +
                                               1.0 * std::sin(2 * cardiac_test::kPi * 77 / 64.0 * t) +
                                               2.0 * std::sin(2 * cardiac_test::kPi * 32 / 64.0 * t));
  }
  HRManager_powerFFT(manager);
  float peaks[90];
  float power = -1.0f;
  const int n = HRManager_peakFFT(manager, peaks, &power);
  ASSERT_GE(n, 2);
  EXPECT_EQ(peaks[0], 77.0f / 64.0f);
  EXPECT_EQ(peaks[1], 154.0f / 64.0f);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(peaks[i] > 0.8f && peaks[i] < 3.6f) << peaks[i];
  EXPECT_GT(power, 0.0f);
}

// The main acceptance test: a pulse with harmonics and noise at a
// known rate, calm wrist, hrBpm within 2 once settled, quality 1.
TEST_F(HRManagerTest, SyntheticPulseAtRestIsTrackedWithinTwoBeatsPerMinute) {
  struct Case {
    double bpm;
  } cases[] = {{60}, {72}, {95}, {120}, {150}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bpm);
    TearDown();
    SetUp();
    Feeder f = feeder(c.bpm);
    f.run(60.0);
    ASSERT_GE(f.estimates.size(), 45u);
    EXPECT_EQ(f.estimates.front().second, 10);  // 640 samples of each stream
    for (const Estimate &e : f.estimates) {
      if (e.second < 20) continue;  // the first windows still average the initial zero intervals
      EXPECT_NEAR(e.bpm, c.bpm, 2.0) << "at " << e.second << " s";
      EXPECT_EQ(e.quality, HRMANAGER_QUALITY_REST) << "at " << e.second << " s";
    }
  }
}

TEST_F(HRManagerTest, MotionAfterRestKeepsTrackingTheHeartRate) {
  Feeder f = feeder(72.0);
  f.run(30.0);
  const size_t restEstimates = f.estimates.size();
  // Arm swing at 1.8 Hz (108 per minute) in the acceleration and in the BVP.
  f.run(60.0, 1.8, 60.0, 300.0);
  int templateEstimates = 0;
  for (size_t i = restEstimates; i < f.estimates.size(); ++i) {
    const Estimate &e = f.estimates[i];
    if (e.second < 36) continue;  // windows that straddle the onset
    EXPECT_NEAR(e.bpm, 72, 2.0) << "at " << e.second << " s";
    EXPECT_TRUE(e.quality == HRMANAGER_QUALITY_MOTION || e.quality == HRMANAGER_QUALITY_LIGHT_MOTION) << e.quality;
    ++templateEstimates;
  }
  EXPECT_GT(templateEstimates, 40);
}

// Recorded behaviour rather than a wish: without a calm start there is no
// earlier estimate to stay near, and template matching takes the candidate
// that best matches the acceleration's periodicity, the swing itself.
TEST_F(HRManagerTest, MotionFromTheStartLocksOntoTheSwingCadence) {
  Feeder f = feeder(72.0);
  f.run(40.0, 1.8, 60.0, 300.0);
  ASSERT_FALSE(f.estimates.empty());
  for (const Estimate &e : f.estimates) {
    EXPECT_EQ(e.bpm, 107) << "at " << e.second << " s";  // 115/64 Hz, the bin nearest 1.8 Hz
    EXPECT_EQ(e.quality, HRMANAGER_QUALITY_LIGHT_MOTION);
  }
}

TEST_F(HRManagerTest, ConstantWindowFallsBackTo79WithQualityZeroAndTheMessage) {
  float acc[3] = {0.0f, 0.0f, 64.0f};
  for (int i = 0; i < 320; ++i) {
    float a[3] = {acc[0], acc[1], acc[2]};
    HRManager_averageHrFromBvpAcc(manager, a, 0, nullptr);
  }
  int status = 0;
  int quality = -1;
  tavric_test::captureMessages();
  for (int i = 0; i < 640; ++i) {
    float s[2] = {100.0f, 20000.0f};
    status = HRManager_averageHrFromBvpAcc(manager, s, 1, &quality);
  }
  const std::string out = tavric_test::capturedMessages();
  EXPECT_EQ(out, "No spectral peaks found at second 0.\n");
  EXPECT_EQ(status & 1, 1);
  EXPECT_EQ(manager->hrBpm, 79.0f);  // 1.33 Hz * 60 = 79.8, truncated
  EXPECT_EQ(quality, HRMANAGER_QUALITY_NO_PEAK);
  EXPECT_EQ(manager->previousHr, 1.33f);
}

// With no beat interval in the window the beat branch had no rate (64/(0/0));
// the spectrum decides through template matching instead.
TEST_F(HRManagerTest, BeatBranchWithoutIntervalsUsesTemplateMatching) {
  for (int i = 0; i < 640; ++i) {
    manager->bvpWindow[i] = static_cast<float>(std::sin(2 * cardiac_test::kPi * 77 / 64.0 * i / 64.0));
    manager->accWindow[i] = static_cast<float>(0.01 * std::sin(2 * cardiac_test::kPi * 0.3 * i / 64.0));
  }
  manager->previousHr = 0.0f;  // and crossings 0, beatIntervalPerSample all 0
  const float r = HRManager_estimateHR(manager);
  EXPECT_EQ(manager->hrQuality, HRMANAGER_QUALITY_LIGHT_MOTION);
  // The estimate leaves the normalised window and its spectrum in place, so
  // the candidates can be listed again: the rate must be one of them.
  float peaks[90];
  const int n = HRManager_peakFFT(manager, peaks, nullptr);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::find(peaks, peaks + n, r), peaks + n) << r;
  EXPECT_EQ(manager->previousHr, r);
}

TEST_F(HRManagerTest, LaggingAccelerationDelaysEstimatesThenTheyComeBackToBack) {
  SyntheticPulse pulse(72.0, 5.0);
  int estimates = 0;
  for (long i = 0; i < 1000; ++i) {
    const float b = pulse.bvp(i);
    float s[2] = {b, pulse.green(b)};
    estimates += HRManager_averageHrFromBvpAcc(manager, s, 1, nullptr) & 1;
  }
  EXPECT_EQ(estimates, 0);
  for (long i = 0; i < 500; ++i) {
    float a[3] = {0.0f, 0.0f, 64.0f};
    HRManager_averageHrFromBvpAcc(manager, a, 0, nullptr);
  }
  // 1001/1000 entries, then 937/936, 874/872, 811/808, 748/744, 685/680: six
  // estimates on consecutive samples, until the BVP count falls below 640.
  std::vector<int> perSample;
  for (long i = 1000; i < 1010; ++i) {
    const float b = pulse.bvp(i);
    float s[2] = {b, pulse.green(b)};
    int quality = -1;
    perSample.push_back(HRManager_averageHrFromBvpAcc(manager, s, 1, &quality) & 1);
  }
  EXPECT_EQ(perSample, (std::vector<int>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(manager->estimateCount, 6);
}

TEST_F(HRManagerTest, DeadbandHoldsOneCountAndPassesTwo) {
  float first[3] = {10.0f, 10.0f, 10.0f};
  HRManager_averageHrFromBvpAcc(manager, first, 0, nullptr);
  EXPECT_EQ(first[0], 10.0f);
  float next[3] = {11.0f, 12.0f, 9.0f};
  EXPECT_EQ(HRManager_averageHrFromBvpAcc(manager, next, 0, nullptr), 0);
  EXPECT_EQ(next[0], 10.0f);  // held
  EXPECT_EQ(next[1], 12.0f);  // passes
  EXPECT_EQ(next[2], 10.0f);  // held
  EXPECT_EQ(manager->lastAcc[1], 12.0f);
  EXPECT_EQ(manager->accCount, 4);
  EXPECT_EQ(manager->accNormCount, 4);
}

TEST_F(HRManagerTest, BeatDetectorSpacingFirstValueAndPeriod) {
  SyntheticPulse pulse(72.0, 2.0);
  std::vector<long> beats;
  std::vector<int> values;
  for (long i = 0; i < 64 * 30; ++i) {
    const float b = pulse.bvp(i);
    float s[2] = {b, pulse.green(b)};
    if (HRManager_averageHrFromBvpAcc(manager, s, 1, nullptr) & 2) {
      beats.push_back(i);
      values.push_back(static_cast<int>(std::lround(manager->beatIbiSeconds * 64.0f)));
      EXPECT_EQ(manager->beatTimeSeconds, static_cast<float>(i) / 64.0f);
    }
  }
  ASSERT_GT(beats.size(), 20u);
  EXPECT_EQ(values[0], static_cast<int>(beats[0] / 4));
  for (size_t k = 1; k < beats.size(); ++k) EXPECT_GE(beats[k] - beats[k - 1], 18);
  // Once the filters have settled from the 20000-count offset (a few
  // seconds) and four regular intervals are in, the value is the 53.3-sample period.
  for (size_t k = 0; k < values.size(); ++k) {
    if (beats[k] < 64 * 7) continue;
    EXPECT_NEAR(values[k], 64.0 * 60.0 / 72.0, 1.0) << "beat at sample " << beats[k];
  }
}

// One stream stops for an hour while the other keeps arriving: the held
// entries stay within the limit, nothing past the arrays is touched, and once
// the stream comes back the estimates resume and track again.
TEST_F(HRManagerTest, AnHourWithOneStreamMissingStaysBoundedAndRecovers) {
  for (const bool bvpStops : {false, true}) {
    SCOPED_TRACE(bvpStops ? "BVP stops" : "acceleration stops");
    TearDown();
    SetUp();
    Feeder f = feeder(72.0);
    f.run(30.0);
    const size_t before = f.estimates.size();
    const int lastBeat = manager->lastBeatSample;
    f.run(3600.0, 0.0, 0.0, 0.0, /*withBvp=*/!bvpStops, /*withAcc=*/bvpStops);
    EXPECT_LE(f.estimates.size(), before + 1);  // at most the one already due
    EXPECT_LE(manager->bvpCount, HRMANAGER_STREAM_LIMIT);
    EXPECT_LE(manager->accCount, HRMANAGER_STREAM_LIMIT);
    if (!bvpStops) {
      EXPECT_GE(manager->lastBeatSample, lastBeat);  // fields after the arrays are intact
    }

    f.run(40.0);
    ASSERT_GT(f.estimates.size(), before + 20);
    EXPECT_LE(f.estimates[before].second - 3630, 11);  // a fresh 10 s window after the gap
    for (size_t i = before; i < f.estimates.size(); ++i) {
      if (f.estimates[i].second < 3630 + 20) continue;
      EXPECT_NEAR(f.estimates[i].bpm, 72, 2.0) << "at " << f.estimates[i].second << " s";
    }
  }
}

// Two streams that both keep arriving but stand more than a window apart
// (one started later, or lost packets its sequence numbers could not show):
// the full stream must line up with the other instead of both shrinking for
// ever, which would leave no window to estimate from.
TEST_F(HRManagerTest, StreamsThatStandApartLineUpAgain) {
  for (const bool accFirst : {true, false}) {
    SCOPED_TRACE(accFirst ? "acceleration 15 s ahead" : "BVP 15 s ahead");
    TearDown();
    SetUp();
    Feeder f = feeder(72.0);
    f.run(15.0, 0.0, 0.0, 0.0, /*withBvp=*/!accFirst, /*withAcc=*/accFirst);
    f.run(120.0);
    ASSERT_GT(f.estimates.size(), 90u);
    int checked = 0;
    for (const auto &e : f.estimates) {
      if (e.second < 15 + 40) continue;
      EXPECT_NEAR(e.bpm, 72, 2.0) << "at " << e.second << " s";
      ++checked;
    }
    EXPECT_GT(checked, 70);
    EXPECT_LE(manager->bvpCount, HRMANAGER_STREAM_LIMIT);
    EXPECT_LE(manager->accCount, HRMANAGER_STREAM_LIMIT);
  }
}

TEST_F(HRManagerTest, SampleCompletingAnEstimateAndABeatReturns3) {
  for (int i = 0; i < 640; ++i) {
    manager->bvpBuffer[i] = static_cast<float>(std::sin(2 * cardiac_test::kPi * 1.2 * i / 64.0));
    manager->accBuffer[i] = 0.0f;
  }
  manager->bvpCount = 639;
  manager->accCount = 640;
  manager->bvpTotal = 639;
  manager->lastBeatSample = 580;
  manager->samplesSinceBeat = 59;
  // h2 is a local maximum and the next filter output (0 from zero state and
  // input) is below h3: this sample closes a beat.
  const float history[4] = {0.0f, 1.0f, 2.0f, 1.0f};
  std::copy(history, history + 4, manager->peakHistory);
  float s[2] = {0.0f, 0.0f};
  int quality = -1;
  EXPECT_EQ(HRManager_averageHrFromBvpAcc(manager, s, 1, &quality), 3);
  EXPECT_EQ(manager->beatIbiSeconds, static_cast<float>((639 - 580) / 4) / 64.0f);
  EXPECT_GT(manager->hrBpm, 0.0f);
  EXPECT_EQ(quality, manager->hrQuality);
  EXPECT_EQ(manager->bvpCount, 576);
  EXPECT_EQ(manager->accCount, 576);
}

// bvpTotal wraps after 2^31 samples (about 388 days at 64 Hz); the beat
// interval across the wrap is still the sample distance, with no overflow.
TEST_F(HRManagerTest, BeatIntervalAcrossTheSampleCounterWrap) {
  struct Case {
    int lastBeat, total, interval;
  } cases[] = {
      {INT_MIN, INT_MIN + 100, 100},
      {INT_MAX - 20, INT_MIN + 29, 50},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lastBeat);
    manager->lastBeatSample = c.lastBeat;
    manager->bvpTotal = c.total;
    manager->samplesSinceBeat = 100;
    std::fill(std::begin(manager->beatIntervals), std::end(manager->beatIntervals), 0);
    std::fill(std::begin(manager->ppgFilterState), std::end(manager->ppgFilterState), 0.0f);
    std::fill(std::begin(manager->matchFilterState), std::end(manager->matchFilterState), 0.0f);
    const float history[4] = {0.0f, 1.0f, 2.0f, 1.0f};  // h2 a local maximum, next output 0
    std::copy(history, history + 4, manager->peakHistory);
    EXPECT_EQ(HRManager_findPPGpeak(manager, 0.0f), c.interval / 4);
    EXPECT_EQ(manager->beatIntervals[2], c.interval);
    EXPECT_EQ(manager->lastBeatSample, c.total);
  }
}

TEST_F(HRManagerTest, HostileCallsReturnZero) {
  int quality = 7;
  EXPECT_EQ(HRManager_averageHrFromBvpAcc(nullptr, nullptr, 1, &quality), 0);
  EXPECT_EQ(quality, 0);
  EXPECT_EQ(HRManager_averageHrFromBvpAcc(manager, nullptr, 1, &quality), 0);
  manager->bvpCount = -1;
  float s[2] = {1.0f, 2.0f};
  EXPECT_EQ(HRManager_averageHrFromBvpAcc(manager, s, 1, &quality), 0);
  EXPECT_EQ(manager->bvpTotal, 0);
}

TEST_F(HRManagerTest, PerSampleAndEstimatePathAllocateNothing) {
  Feeder f = feeder(72.0);
  f.estimates.reserve(64);
  tavric_test::AllocationScope scope;
  f.run(30.0);
  const long allocations = scope.count();
  EXPECT_EQ(allocations, 0);
  EXPECT_GE(f.estimates.size(), 20u);
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The estimator's sums are taken side by side for speed; each must still
// round as the plain loop in index order does. The integer rates that come
// out hide most single roundings, so the intermediate values are compared
// to the bit with the loops written out here, on a moving window that takes
// the template branch.
TEST_F(HRManagerTest, NormalisedWindowAndTemplateScoresRoundAsThePlainSums) {
  uint32_t state = 12345u;
  auto noise = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
  };
  HRManager *m = manager;
  for (int i = 0; i < HRMANAGER_WINDOW; ++i) {
    const float t = static_cast<float>(i) / 64.0f;
    m->bvpWindow[i] = 900.0f * std::sin(2.0f * 3.14159265f * 1.9f * t) + 400.0f * std::sin(2.0f * 3.14159265f * 2.6f * t) +
                      50.0f * noise();
    m->accWindow[i] = 2.0f * std::sin(2.0f * 3.14159265f * 1.3f * t) + noise();
    m->accFilteredBuffer[i] = 0.0f;
  }
  m->previousHr = 2.0f;
  m->estimateCount = 10;
  const std::vector<float> bvp(m->bvpWindow, m->bvpWindow + HRMANAGER_WINDOW);

  tavric_test::captureMessages();
  (void)HRManager_estimateHR(m);
  tavric_test::capturedMessages();
  ASSERT_TRUE(m->hrQuality == HRMANAGER_QUALITY_MOTION || m->hrQuality == HRMANAGER_QUALITY_LIGHT_MOTION)
      << m->hrQuality;

  float sum = 0.0f;
  for (float x : bvp) sum += x;
  const float mean = sum / static_cast<float>(HRMANAGER_WINDOW);
  float squares = 0.0f;
  for (float x : bvp) squares += (x - mean) * (x - mean);
  const float deviation = std::sqrt(squares / static_cast<float>(HRMANAGER_WINDOW));
  for (int i = 0; i < HRMANAGER_WINDOW; ++i) {
    ASSERT_TRUE(sameBits(m->bvpWindow[i], (bvp[i] - mean) / deviation)) << i;
  }

  float peaks[HRMANAGER_WINDOW];
  const int n = HRManager_peakFFT(m, peaks, nullptr);
  ASSERT_GT(n, 4);  // more than one group of four scores
  int scored = 0;
  for (int i = 0; i < n; ++i) {
    const int bin = static_cast<int>(peaks[i] * 64.0f);
    float want = 0.0f;
    if (bin >= 36 && bin < 36 + HRMANAGER_TEMPLATES) {
      for (int t = 0; t < HRMANAGER_WINDOW; ++t) want += std::fabs(m->accAutocorr[t] * m->cosineTable[bin - 36][t]);
      ++scored;
    }
    EXPECT_TRUE(sameBits(m->candidateScores[i], want)) << i << ": " << m->candidateScores[i] << " vs " << want;
  }
  EXPECT_GT(scored, 4);
  EXPECT_NE(scored % 4, 0) << "the scores left over from groups of four are not reached";

  // The acceleration power that chose the quality code, and the peak search
  // over the whole half spectrum, as plain loops.
  const float *acc = m->accPsd;
  float accPower = 0.0f;
  for (int i = 0; i < HRMANAGER_FFT_SIZE / 2; ++i) {
    accPower += (acc[i] * acc[i] + acc[i + 1] * acc[i + 1]) * 64.0f * 0.0001220703125f;
  }
  EXPECT_TRUE(sameBits(HRManager_periodACM(m), accPower));
  EXPECT_EQ(m->hrQuality, static_cast<double>(accPower) > 0.4 ? HRMANAGER_QUALITY_MOTION : HRMANAGER_QUALITY_LIGHT_MOTION);
  float energy = 0.0f;
  for (int i = 0; i < HRMANAGER_WINDOW; ++i) energy += m->bvpWindow[i] * m->bvpWindow[i];
  const float level = static_cast<float>(static_cast<double>(energy) * -4.605170185988091 * 2.0 * -3.814697265625e-06);
  const float threshold = std::floor(10000.0f * level) / 10000.0f;
  const float *psd = m->bvpPsd;
  int want = 0;
  for (int pass = 0; pass < 20 && want == 0; ++pass) {
    for (int k = 1; k < HRMANAGER_FFT_SIZE / 2; ++k) {
      const double f = m->frequencyAxis[k];
      want += f > 0.8 && f < 3.6 && psd[k] > psd[k - 1] && psd[k] > psd[k + 1] &&
              psd[k] >= threshold / static_cast<float>(1 << pass);
    }
  }
  EXPECT_EQ(n, std::min(want, 90));
  for (int i = 0; i < n; ++i) {
    const int k = static_cast<int>(peaks[i] * 64.0f);
    EXPECT_TRUE(psd[k] > psd[k - 1] && psd[k] > psd[k + 1] && peaks[i] > 0.8f && peaks[i] < 3.6f) << peaks[i];
    if (i > 0) {
      EXPECT_GE(psd[static_cast<int>(peaks[i - 1] * 64.0f)], psd[k]) << i;
    }
  }
}

}  // namespace
