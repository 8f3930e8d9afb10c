// Dating and conversion of single samples, and what each path records.
#define TAVRIC_ALLOC_COUNTER_DEFINE
#include "support/alloc_counter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <vector>

#include "harness.h"
#include "tools/simulator/simulator.h"
#include "tavric/device/device_manager.h"
#include "tavric/device/real_time_clock.h"
#include "tavric/device/recording_setup.h"

namespace {

using device_test::makeInfo;

// Each test calls start itself with the DeviceInfo it needs, since the generation and versions in
// it select the conversion and the sample step. TearDown deallocates the manager that dm points to
// when the test ends.
class Conversion : public ::testing::Test {
 protected:
  // Handlers come last because every test feeds samples into them straight after this call.
  // Results are read from return values, dm's fields and the handlers' buffers, so no expectation
  // depends on a file under the base path.
  void start(const DeviceInfo &info) {
    DeviceManager_init(&dm, "/nonexistent-base");
    DeviceManager_setDeviceData(dm, &info);
    DeviceManager_initSignalHandlers(dm, "run", "data", &info);
  }
  void TearDown() override { DeviceManager_dealloc(dm); }
  DeviceManager *dm = nullptr;
};

double now() { return static_cast<double>(timeIntervalSince1970()); }

TEST(RealTimeClock, ReadsTheSystemTime) {
  // std::time drops the fraction of a second, so before can lie almost 1 s behind the real time.
  // The bound of 2 s below leaves at least 1 s for the two reads.
  const double before = static_cast<double>(std::time(nullptr));
  const double t = now();
  EXPECT_GE(t, before);
  EXPECT_LT(t, before + 2.0);
}

// The first sample of each signal is dated k steps before the clock's
// present; later ones one step after the one before.
TEST_F(Conversion, FirstSamplesAreDatedBackFromTheClockAndLaterOnesStep) {
  struct Case {
    const char *signal;
    // The versions matter for generation 4 EDA: 0 and 0 give steps of 0.25 s, 2 and 318 give
    // 0.0625 s whatever the host rate. On generation 3 the step follows the rate instead, 16 / 64
    // = 0.25 s or 16 / 32 = 0.5 s.
    int generation, version5, version6;
    double rate;
    // k is a signed number of steps and step is in seconds. BVP at 64 Hz starts at -10 / 64 =
    // -0.15625 s from the clock, while battery has k = 0 and starts at the present.
    double k, step;
    std::function<double(DeviceManager *, double rate)> feed;  // returns the new timestamp
  } cases[] = {
      {"BVP", 4, 0, 0, 64, -10, 1.0 / 64,
       [](DeviceManager *d, double r) { DeviceManager_addSampleToBvp(d, 1, 2, static_cast<float>(r)); return d->bvpTimestamp; }},
      {"BVP at 32", 4, 0, 0, 32, -10, 1.0 / 32,
       [](DeviceManager *d, double r) { DeviceManager_addSampleToBvp(d, 1, 2, static_cast<float>(r)); return d->bvpTimestamp; }},
      {"acceleration", 4, 0, 0, 64, -6, 2.0 / 64,
       [](DeviceManager *d, double r) { DeviceManager_addSampleToAcc(d, 1, 2, 3, r); return d->accTimestamp; }},
      {"temperature", 4, 0, 0, 64, -8, 16.0 / 64,
       [](DeviceManager *d, double r) { DeviceManager_addSampleToSt(d, 30.0f, r); return d->temperatureTimestamp; }},
      {"battery", 4, 0, 0, 64, 0, 20.0,
       [](DeviceManager *d, double r) { DeviceManager_addSampleToBattery(d, 900, r); return d->batteryTimestamp; }},
      {"EDA generation 4 at 4 Hz", 4, 0, 0, 64, -6, 0.25,
       [](DeviceManager *d, double r) { DeviceManager_addSampleToGsr(d, 600, 1000, static_cast<float>(r)); return d->gsrTimestamp; }},
      {"EDA generation 4 at 16 Hz, host rate 32", 4, 2, 318, 32, -6, 0.0625,
       [](DeviceManager *d, double r) { DeviceManager_addSampleToGsr(d, 600, 1000, static_cast<float>(r)); return d->gsrTimestamp; }},
      {"EDA generation 3 at 64", 3, 2, 400, 64, -6, 0.25,
       [](DeviceManager *d, double r) { DeviceManager_addSampleToGsr(d, 600, 2000, static_cast<float>(r)); return d->gsrTimestamp; }},
      {"EDA generation 3 at 32", 3, 0, 0, 32, -6, 0.5,
       [](DeviceManager *d, double r) { DeviceManager_addSampleToGsr(d, 600, 2000, static_cast<float>(r)); return d->gsrTimestamp; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.signal);
    start(makeInfo("ABC", c.generation, 1, 2, 3, 4, c.version5, c.version6));
    const double before = now();
    const double first = c.feed(dm, c.rate);
    const double after = now();
    // The clock is read inside the first feed, so its value lies between before and after. The
    // margin of 1e-6 covers rounding: doubles near 1.7e9 s are about 2.4e-7 apart.
    EXPECT_GE(first, before + c.k * c.step - 1e-6);
    EXPECT_LE(first, after + c.k * c.step + 1e-6);
    double t = first;
    for (int i = 1; i <= 11; ++i) {
      const double next = c.feed(dm, c.rate);
      // Exact equality holds because every step in the table is a binary fraction or a whole
      // number, and the expected value comes from the same single addition. A later sample that
      // read the clock again would break it.
      EXPECT_EQ(next, t + c.step) << i;
      t = next;
    }
  }
}

// The first sample lies ten steps back and ten more steps of 1/64 s cancel that, so the eleventh
// bears the time at which the first was fed.
TEST_F(Conversion, TheEleventhBvpSampleOfTheFirstPacketIsDatedNow) {
  start(makeInfo("ABC", 4, 1, 2, 3, 4, 0, 0));
  const double before = now();
  for (int i = 0; i < 11; ++i) DeviceManager_addSampleToBvp(dm, i, i, 64.0f);
  const double after = now();
  EXPECT_GE(dm->bvpTimestamp, before - 1e-6);
  EXPECT_LE(dm->bvpTimestamp, after + 1e-6);
}

TEST_F(Conversion, EdaTakesTheGenerationFourCalibrationOnlyOnGenerationFour) {
  // Revision 0 reads the matrix set; slow 2000 has no offset, so fast 100 gives
  // 1.3289974 - 0.3651619 * v. The generation-4 path gives 0 on its first sample.
  const double volts = (100 + 0.5) * 0.00263671875;
  // For fast 100 this is 100.5 * 0.00263671875 = 0.26499 V, which gives about 1.23223. Generations
  // 0, 2 and 3 must all return it.
  const float brio = static_cast<float>(1.3289974 - 0.3651619 * volts);
  struct Case {
    int generation;
    float expected;
  } cases[] = {{0, brio}, {2, brio}, {3, brio}, {4, 0.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.generation);
    start(makeInfo("ABC", c.generation, 1, 0, 3, 4, 0, 0));
    EXPECT_NEAR(DeviceManager_addSampleToGsr(dm, 100, 2000, 64.0f), c.expected, 1e-6);
    EXPECT_EQ(dm->gsrSampleCount, 1);
    // The two raw channels are buffered unconverted, each in its own handler; only gsrHandler
    // holds the converted conductance.
    EXPECT_EQ(CircularBufferFloat_valueAtIndex(dm->gsrFastHandler->buffer, 0), 100.0f);
    EXPECT_EQ(CircularBufferFloat_valueAtIndex(dm->gsrSlowHandler->buffer, 0), 2000.0f);
    EXPECT_NEAR(CircularBufferFloat_valueAtIndex(dm->gsrHandler->buffer, 0), c.expected, 1e-6);
    EXPECT_EQ(dm->metManager->gsr.count, 1);
    EXPECT_EQ(dm->metManager->lastFlushTime, dm->gsrTimestamp);  // the first EDA sample starts the MET clock
  }
}

// Two generation-4 runs alive at once, or a native caller converting in its
// own state or building a matrix, change nothing in a run: each converts with
// the calibration its own first EDA sample set.
TEST_F(Conversion, GenerationFourRunsKeepTheirOwnEdaCalibration) {
  const DeviceInfo info = makeInfo("ABC", 4, 1, 0, 3, 4, 0, 0);
  const struct { uint16_t fast, slow; } samples[] = {{2000, 991}, {2100, 955}, {1900, 1000}, {2500, 982}, {2000, 964}};
  std::vector<float> alone;
  start(info);
  // This sample sets the calibration of the reference run. Its result is left out of alone, so
  // that index k means samples[k] in both runs.
  DeviceManager_addSampleToGsr(dm, 2000, 1000, 64.0f);
  for (const auto &e : samples) alone.push_back(DeviceManager_addSampleToGsr(dm, e.fast, e.slow, 64.0f));
  // Without a nonzero result here, the comparisons below could pass without the offset path ever
  // being used.
  ASSERT_GT(alone[1], 1.0f) << "the ladder offset at 955 applies";

  start(info);
  DeviceManager *other = nullptr;
  DeviceManager_init(&other, "/nonexistent-base");
  DeviceManager_setDeviceData(other, &info);
  DeviceManager_initSignalHandlers(other, "run", "data", &info);
  DeviceManager_addSampleToGsr(dm, 2000, 1000, 64.0f);
  // The other run calibrates after dm has, from different values. If the two shared a calibration,
  // dm's next results would use this later one and differ from alone.
  DeviceManager_addSampleToGsr(other, 3000, 700, 64.0f);
  ConductanceState callers{};
  callers.rowSelector = TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR;
  for (std::size_t k = 0; k < std::size(samples); ++k) {
    SCOPED_TRACE(k);
    // Both calls fall between two samples of the run, where a write to shared state would show in
    // the next conversion. The matrix is heap memory owned by the caller, hence the free.
    if (k == 1) getConductanceCora(&callers, 2600, 400, nullptr);
    if (k == 2) std::free(initializeCalibratedCalibrationMatrix(2000));
    EXPECT_EQ(DeviceManager_addSampleToGsr(dm, samples[k].fast, samples[k].slow, 64.0f), alone[k]);
  }
  // The fixture only knows dm, so the second manager has to be released here.
  DeviceManager_dealloc(other);
}

TEST_F(Conversion, TemperatureConvertsRawKelvinAndSmoothsOnlyForMet) {
  start(makeInfo("ABC", 4, 1, 2, 3, 4, 0, 0));
  struct Raw {
    int raw;
    float celsius;
  } raws[] = {{15657, 39.99f}, {13658, 0.01f}, {0, -273.15f}, {-32752, static_cast<float>(-32752 * 0.02 - 273.15)}};
  // 15657 * 0.02 - 273.15 = 39.99. Nothing is clamped: -32752 comes out as -928.19, far below
  // absolute zero.
  for (const Raw &r : raws) EXPECT_EQ(DeviceManager_temperatureFromRaw(dm, r.raw), r.celsius) << r.raw;

  EXPECT_EQ(DeviceManager_addSampleToSt(dm, 30.0f, 64.0), 30.0f);
  // The first sample seeds the smoothed value directly. The second moves it by 0.5 % of the
  // difference, 29.85 + 0.155 = 30.005, while the return value and the buffer keep the unsmoothed
  // 31.
  EXPECT_EQ(dm->smoothedTemperature, 30.0f);
  EXPECT_EQ(DeviceManager_addSampleToSt(dm, 31.0f, 64.0), 31.0f);
  EXPECT_EQ(dm->smoothedTemperature, static_cast<float>(0.995 * 30.0 + 0.005 * 31.0));
  EXPECT_NEAR(dm->smoothedTemperature, 30.005f, 1e-6);
  EXPECT_EQ(CircularBufferFloat_valueAtIndex(dm->temperatureHandler->buffer, 1), 31.0f);
  ASSERT_EQ(dm->metManager->temperature.count, 1);  // the estimator keeps the first of an interval
  EXPECT_EQ(dm->metManager->temperature.entries[0].value, 30.0f);
}

TEST_F(Conversion, BatteryLevelByGeneration) {
  struct Case {
    int generation;
    uint16_t raw;
    float level;
  } cases[] = {
      {4, 700, 0.0f},  {4, 757, 0.0f},   {4, 758, 0.0f},  {4, 773, 0.01f},   {4, 892, 0.39f},  {4, 900, 0.51f},
      {4, 1001, 1.0f}, {4, 1023, 1.0f},  {4, 0, 0.0f},    {4, 65535, 1.0f},  {3, 800, 1.0f},   {3, 780, 1.0f},
      {3, 779, static_cast<float>(89.0 / 90 * 0.9 + 0.1)}, {3, 735, 0.55f},   {3, 690, 0.1f},  {3, 660, 0.055f},
      {3, 600, 0.01f}, {3, 0, 0.01f},    {0, 735, 0.55f},  {2, 65535, 1.0f},
  };
  // The generation 4 rows run from 0 at 758 and below to 1 at 1001 and above. The generation 3
  // rows never fall below 0.01, and 735 gives 45 / 90 * 0.9 + 0.1 = 0.55; the rows for generations
  // 0 and 2 expect the same scale.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "generation " << c.generation << " raw " << c.raw);
    start(makeInfo("ABC", c.generation, 1, 2, 3, 4, 0, 0));
    EXPECT_FLOAT_EQ(DeviceManager_addSampleToBattery(dm, c.raw, 64.0), c.level);
    EXPECT_FLOAT_EQ(dm->batteryLevel, c.level);
    // The buffer keeps the raw reading; the converted level is found only in batteryLevel and the
    // return value.
    EXPECT_EQ(CircularBufferFloat_valueAtIndex(dm->batteryHandler->buffer, 0), static_cast<float>(c.raw));
  }
}

TEST_F(Conversion, TagIsRecordedAsTimeSinceTheRunStart) {
  start(makeInfo("ABC", 4, 1, 2, 3, 4, 0, 0));
  dm->startTimestamp = 1000.0;
  // The tag counts ticks of the 64 Hz rate: 128 / 64 = 2 s after the start at 1000 gives 1002. The
  // tick count is returned, but the absolute time is stored, and read as a double because a float
  // near 1.6e9 resolves only 128 s.
  EXPECT_EQ(DeviceManager_addSampleToTag(dm, 128, 64.0), 128.0f);
  EXPECT_EQ(CircularBufferFloat_valueAtIndexDouble(dm->tagHandler->buffer, 0), 1002.0);
}

TEST_F(Conversion, BvpRecordsBothRawChannelsAndTheNegatedOutput) {
  start(makeInfo("ABC", 4, 1, 2, 3, 4, 0, 0));
  float out[200];
  for (int i = 0; i < 200; ++i) {
    // Green starts above 65535, so a cut to 16 bits would show. All values stay below 2^24 and are
    // therefore exact as floats.
    out[i] = DeviceManager_addSampleToBvp(dm, -i, 3 * i + 70000, 64.0f);
  }
  EXPECT_EQ(dm->bvpSampleCount, 200);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(CircularBufferFloat_valueAtIndex(dm->bvpRedHandler->buffer, i), static_cast<float>(-i));
    EXPECT_EQ(CircularBufferFloat_valueAtIndex(dm->bvpGreenHandler->buffer, i), static_cast<float>(3 * i + 70000));
    EXPECT_EQ(CircularBufferFloat_valueAtIndex(dm->bvpHandler->buffer, i), out[i]);
  }
  // The canceller returns 0 while it fills its window; the output follows it.
  EXPECT_EQ(out[0], 0.0f);
  // The heart-rate manager receives every sample, including the first, whose output is 0.
  EXPECT_EQ(dm->hrManager->bvpTotal, 200);
}

// 2^31 samples are 388 days live, or a few tens of megabytes of hostile log:
// the run's sample counters stop at their largest value instead of wrapping.
TEST_F(Conversion, SampleCountersSaturateInsteadOfOverflowing) {
  for (int generation : {3, 4}) {
    SCOPED_TRACE(generation);
    start(makeInfo("ABC", generation, 1, 0, 3, 4, 0, 0));
    // Starting one below the limit, the first of three samples reaches INT32_MAX and the other two
    // must leave it there. Signed overflow would be undefined behaviour.
    dm->bvpSampleCount = INT32_MAX - 1;
    dm->gsrSampleCount = INT32_MAX - 1;
    for (int i = 0; i < 3; ++i) {
      DeviceManager_addSampleToBvp(dm, 1, 2 + i, 64.0f);
      DeviceManager_addSampleToGsr(dm, 100, 2000, 64.0f);
    }
    EXPECT_EQ(dm->bvpSampleCount, INT32_MAX);
    EXPECT_EQ(dm->gsrSampleCount, INT32_MAX);
  }
}

// The hot paths of a live run, once every object is warm, allocate nothing:
// a BVP sample through the whole chain (with a heart-rate estimate every
// second), acceleration and EDA.
TEST_F(Conversion, LiveSamplePathsAllocateNothing) {
  namespace sim = tavric::sim;
  const DeviceInfo info = makeInfo("ABC", 4, 1, 2, 3, 4, 2, 400);
  sim::Config config;
  // The test consumes 12 warm-up and 25 measured seconds, 37 in all, so the indices stay within
  // the 40 simulated seconds.
  config.durationSeconds = 40.0;
  config.activities = {{5.0, sim::Activity::Walk}};
  const sim::RawSignals truth = sim::simulate(config).raw;
  start(info);
  // These positions live outside the lambda so that each call continues the signal where the last
  // one stopped.
  size_t bvp = 0, acc = 0, eda = 0;
  auto feedSecond = [&] {
    for (int i = 0; i < 64; ++i, ++bvp) DeviceManager_addSampleToBvp(dm, truth.bvp[bvp].first, truth.bvp[bvp].second, 64.0f);
    for (int i = 0; i < 32; ++i, ++acc)
      DeviceManager_addSampleToAcc(dm, static_cast<int8_t>(truth.acc[acc].x), static_cast<int8_t>(truth.acc[acc].y),
                                   static_cast<int8_t>(truth.acc[acc].z), 64.0);
    for (int i = 0; i < 16; ++i, ++eda)
      DeviceManager_addSampleToGsr(dm, static_cast<uint16_t>(truth.eda[eda].first),
                                   static_cast<uint16_t>(truth.eda[eda].second), 64.0f);
    DeviceManager_addSampleToSt(dm, 33.0f, 64.0);
  };
  for (int s = 0; s < 12; ++s) feedSecond();  // the first EDA sample builds the calibration matrix
  const int estimatesBefore = dm->hrManager->estimateCount;
  long allocations;
  {
    // The inner block ends the counting before the EXPECT macros run, as those may allocate
    // themselves.
    tavric_test::AllocationScope scope;
    for (int s = 0; s < 25; ++s) feedSecond();
    allocations = scope.count();
  }
  EXPECT_EQ(allocations, 0);
  // This shows that the measured 25 s included heart-rate estimates, so the zero count covers that
  // work too.
  EXPECT_GE(dm->hrManager->estimateCount - estimatesBefore, 20);
}

}  // namespace
