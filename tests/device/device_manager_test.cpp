// Creation, device data, result forwarding and the guard against samples
// that arrive before a recording set-up.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "tavric/device/device_manager.h"
#include "tavric/device/recording_setup.h"

namespace {

using device_test::makeInfo;

// Gives each test its own manager. The pointer has to start as null, because init treats a
// non-null one as an old manager to be released.
class DeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { DeviceManager_init(&dm, "/nonexistent-base"); }
  void TearDown() override { DeviceManager_dealloc(dm); }
  DeviceManager *dm = nullptr;
};

TEST_F(DeviceManagerTest, StartsWithItsAnalyticsWiredAndNoRecorders) {
  ASSERT_NE(dm, nullptr);
  EXPECT_STREQ(dm->baseFolder, "/nonexistent-base");
  // FLT_MIN is the smallest positive normal float, not the most negative one, so code that looks
  // for the starting value has to compare with exactly this.
  EXPECT_EQ(dm->smoothedTemperature, FLT_MIN);
  EXPECT_EQ(dm->onWristState, 0);
  EXPECT_EQ(dm->gsrCalibration.rowSelector, 3100);
  EXPECT_EQ(dm->gsrCalibration.sampleCount, 0);
  EXPECT_EQ(dm->gsrCalibration.deviceOffset, 0.0f);
  ASSERT_NE(dm->beatIbiManager, nullptr);
  // The analytics managers report back through this pointer, so it must refer to the manager that
  // owns them.
  EXPECT_EQ(dm->beatIbiManager->userData, dm);
  ASSERT_NE(dm->accManager, nullptr);
  EXPECT_EQ(dm->accManager->stepUserData, dm);
  EXPECT_NE(dm->hrManager, nullptr);
  EXPECT_NE(dm->realTimeHr, nullptr);
  EXPECT_NE(dm->rrIbiManager, nullptr);
  EXPECT_EQ(dm->baselineFir->length, 117);
  EXPECT_EQ(dm->bvpKalman->weightCount, 9);
  // The MET estimator does not exist until a recording is set up, so code that forwards results to
  // it has to allow for null.
  EXPECT_EQ(dm->metManager, nullptr);
  EXPECT_EQ(dm->bvpHandler, nullptr);
  EXPECT_EQ(dm->hrQiHandler, nullptr);
  EXPECT_EQ(dm->bvpTimestamp, 0.0);
}

TEST_F(DeviceManagerTest, InitOnAnOccupiedPointerReplacesTheOldManager) {
  DeviceManager_initSignalHandlers(dm, "run", "data", nullptr);
  // Gives the old manager a counted sample and a MET estimator, so that the zero count and the
  // null estimator below show a new manager rather than the old one reused.
  DeviceManager_addSampleToBvp(dm, 1, 2, 64.0f);
  ASSERT_EQ(dm->bvpSampleCount, 1);
  DeviceManager_init(&dm, "other");  // the sanitizer build reports the old one if it leaks
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(dm->bvpSampleCount, 0);
  EXPECT_STREQ(dm->baseFolder, "other");
  EXPECT_EQ(dm->metManager, nullptr);
  // Null is accepted both as the address of the pointer and as the manager to release.
  DeviceManager_init(nullptr, "ignored");
  DeviceManager_dealloc(nullptr);
}

// The table covers two independent choices. The offset follows the device id, which must match in
// full and in case: 5E6D03 gives -0.42, while its lower-case, shortened and lengthened forms give
// 0. The rate follows the two version numbers: 2 with 318 or more gives 16 Hz, while 2 with 317, 3
// with 400 and 1 with 318 give 4 Hz.
TEST_F(DeviceManagerTest, DeviceDataChoosesTheEdaRateAndTheDeviceOffset) {
  struct Case {
    const char *id;
    int version5, version6;
    float offset, rate;
  } cases[] = {
      {"084D03", 2, 318, -0.1f, 16.0f}, {"5E6D03", 2, 317, -0.42f, 4.0f}, {"6E6D03", 3, 400, -0.24f, 4.0f},
      {"252103", 2, 1000, -0.26f, 16.0f}, {"593E03", 0, 0, -0.01f, 4.0f}, {"3F2103", 1, 318, -0.002f, 4.0f},
      {"5e6d03", 2, 318, 0.0f, 16.0f},  {"5E6D0", 2, 318, 0.0f, 16.0f},   {"5E6D031", 2, 318, 0.0f, 16.0f},
      {"", 2, 318, 0.0f, 16.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    const DeviceInfo info = makeInfo(c.id, 4, 1, 2, 3, 4, c.version5, c.version6);
    DeviceManager_setDeviceData(dm, &info);
    // Compared exactly, so the stored offset must be the same float as the literal in the table.
    EXPECT_EQ(dm->gsrCalibration.deviceOffset, c.offset);
    EXPECT_EQ(dm->gsrSampleRate, c.rate);
    EXPECT_STREQ(dm->deviceInfo.deviceId, c.id);
    EXPECT_EQ(dm->deviceInfo.version6, c.version6);
  }
  // A record from outside need not be terminated inside its 256 bytes.
  DeviceInfo unterminated = makeInfo("", 3, 0, 0, 0, 0, 0, 0);
  // Fills the whole array and leaves no terminator, so an id comparison that relied on one would
  // read past the field.
  std::memset(unterminated.deviceId, 'A', sizeof unterminated.deviceId);
  DeviceManager_setDeviceData(dm, &unterminated);
  EXPECT_EQ(dm->gsrCalibration.deviceOffset, 0.0f);
  DeviceManager_setDeviceData(dm, nullptr);
  // The value 3 comes from the unterminated record, while the table cases used 4; a null record
  // therefore leaves the previous device data in place.
  EXPECT_EQ(dm->deviceInfo.generation, 3);
}

// One record serves four callbacks with different arguments. The lambdas fill it by position, so
// changing the order of the fields would store values in the wrong places or stop the code
// compiling. The code starts at -1 because 0 is a value that can really arrive.
struct Received {
  int calls = 0;
  int code = -1;
  float value = 0;
  double time = 0;
  int steps = 0;
  float temperature = 0;
  double period = 0;
};

TEST_F(DeviceManagerTest, ResultsReachTheMetEstimatorAndTheCallbacks) {
  // Creates the MET estimator whose stored entries are read below.
  DeviceManager_initSignalHandlers(dm, "run", "data", nullptr);
  Received ibi, step, met, hr;
  // The callbacks are plain function pointers, so the lambdas cannot capture; they reach the four
  // records through userData instead.
  struct All {
    Received *ibi, *step, *met, *hr;
  } all{&ibi, &step, &met, &hr};
  dm->userData = &all;
  dm->ibiCallback = [](void *u, int v, float x, double t) { *static_cast<All *>(u)->ibi = {1, v, x, t}; };
  dm->stepCallback = [](void *u, int type, float c, double t) {
    Received &r = *static_cast<All *>(u)->step;
    // Counts upwards, unlike the other callbacks, which set calls to 1, because this test checks
    // that both steps arrive.
    r = {r.calls + 1, type, c, t};
  };
  dm->metCallback = [](void *u, int steps, float m, float temperature, float time, double period) {
    *static_cast<All *>(u)->met = {1, 0, m, time, steps, temperature, period};
  };
  dm->hrCallback = [](void *u, int q, float x, double t) { *static_cast<All *>(u)->hr = {1, q, x, t}; };

  DeviceManager_didReceiveIBI(dm, 0, 0.5f, 1000.0);
  EXPECT_EQ(ibi.calls, 1);
  EXPECT_EQ(ibi.value, 0.5f);
  EXPECT_EQ(ibi.time, 1000.0);
  ASSERT_EQ(dm->metManager->hr.count, 1);
  // The estimator stores a rate, not the interval: 60 / 0.5 s = 120 bpm.
  EXPECT_EQ(dm->metManager->hr.entries[0].value, 120.0f);

  // A step without cadence reaches the host but not the MET estimator.
  DeviceManager_didReceiveStep(dm, 1, 0.0f, 1001.0);
  EXPECT_EQ(step.calls, 1);
  EXPECT_EQ(dm->metManager->steps.count, 0);
  DeviceManager_didReceiveStep(dm, 1, 57.5f, 1002.0);
  EXPECT_EQ(step.calls, 2);
  EXPECT_EQ(step.value, 57.5f);
  ASSERT_EQ(dm->metManager->steps.count, 1);
  EXPECT_EQ(dm->metManager->steps.entries[0].cadence, 57.5f);

  // Called directly, as the estimator would, to check that the arguments pass through unchanged.
  DeviceManager_didReceiveMET(dm, 3, 1.25f, 33.5f, 1060.0f, 60.0);
  EXPECT_EQ(met.steps, 3);
  EXPECT_EQ(met.value, 1.25f);
  EXPECT_EQ(met.temperature, 33.5f);
  EXPECT_EQ(met.period, 60.0);
  DeviceManager_didReceiveHR(dm, 2, 71.0f, 1003.0);
  EXPECT_EQ(hr.code, 2);
  EXPECT_EQ(hr.value, 71.0f);

  // The estimator's own clock reaches the callback through the device manager.
  METManager_flushMETAtTimestamp(dm->metManager, 1100.0);
  EXPECT_EQ(met.time, 1100.0f);
  // The estimator recorded one step, the one with a cadence, so its own report replaces the 3 from
  // the direct call with 1.
  EXPECT_EQ(met.steps, 1);

  // The host may leave callbacks unset. The calls that follow have no assertions: they pass if
  // nothing is called through a null pointer.
  dm->ibiCallback = nullptr;
  dm->stepCallback = nullptr;
  dm->metCallback = nullptr;
  dm->hrCallback = nullptr;
  DeviceManager_didReceiveIBI(dm, 0, 0.8f, 1004.0);
  DeviceManager_didReceiveStep(dm, 1, 50.0f, 1005.0);
  DeviceManager_didReceiveMET(dm, 0, 1.0f, 0.0f, 0.0f, 60.0);
  DeviceManager_didReceiveHR(dm, 0, 60.0f, 1006.0);
}

// Samples reach a device manager before any set-up when a caller skips it:
// none may touch the missing recorders or MET estimator, and none may half
// happen (a dated, counted sample that was never recorded).
TEST_F(DeviceManagerTest, SamplesBeforeASetUpAreDropped) {
  const DeviceInfo info = makeInfo("ABC", 4, 1, 2, 3, 4, 2, 400);
  // Device data alone does not count as a set-up: the recorders and the MET estimator are still
  // missing.
  DeviceManager_setDeviceData(dm, &info);
  // NaN tells the caller that the sample was dropped.
  EXPECT_TRUE(std::isnan(DeviceManager_addSampleToBvp(dm, 100, 200, 64.0f)));
  EXPECT_TRUE(std::isnan(DeviceManager_computeBvpSampleWithNewAlgorithmFromHolyMatlabwith(dm, 1, 2, 1000.0)));
  DeviceManager_addSampleToAcc(dm, 1, 2, 3, 64.0);
  EXPECT_TRUE(std::isnan(DeviceManager_addSampleToGsr(dm, 600, 1000, 64.0f)));
  EXPECT_TRUE(std::isnan(DeviceManager_addSampleToGsrForBrio(dm, 600, 1000, 64.0f)));
  // Temperature, battery and tag still return a value when nothing is recorded, so their result
  // does not show whether the sample was kept; the timestamps below do.
  EXPECT_EQ(DeviceManager_addSampleToSt(dm, 31.5f, 64.0), 31.5f);
  EXPECT_EQ(DeviceManager_addSampleToBattery(dm, 900, 64.0), 0.51f);
  EXPECT_EQ(DeviceManager_addSampleToTag(dm, 5, 64.0), 5.0f);
  // Forwarding a result must also cope with the missing estimator, and closing must cope with
  // files that were never opened.
  DeviceManager_didReceiveIBI(dm, 0, 0.5f, 1.0);
  DeviceManager_didReceiveStep(dm, 1, 60.0f, 1.0);
  DeviceManager_closeFiles(dm);

  EXPECT_EQ(dm->bvpSampleCount, 0);
  EXPECT_EQ(dm->gsrSampleCount, 0);
  EXPECT_EQ(dm->gsrCalibration.sampleCount, 0);
  // A time still at zero shows that the dropped samples did not advance their clocks, which would
  // shift the dates of a later recording.
  EXPECT_EQ(dm->bvpTimestamp, 0.0);
  EXPECT_EQ(dm->accTimestamp, 0.0);
  EXPECT_EQ(dm->gsrTimestamp, 0.0);
  EXPECT_EQ(dm->temperatureTimestamp, 0.0);
  EXPECT_EQ(dm->batteryTimestamp, 0.0);
  // Still the starting value, so the dropped 31.5 did not seed the smoothing.
  EXPECT_EQ(dm->smoothedTemperature, FLT_MIN);
  // The drop happens before the heart-rate analysis, which has seen no sample either.
  EXPECT_EQ(dm->hrManager->bvpTotal, 0);

  // Once set up, the first sample is the run's first.
  DeviceManager_initSignalHandlers(dm, "run", "data", &info);
  EXPECT_FALSE(std::isnan(DeviceManager_addSampleToBvp(dm, 100, 200, 64.0f)));
  // The count is 1 and not 2, so the sample refused before the set-up left no trace.
  EXPECT_EQ(dm->bvpSampleCount, 1);
  EXPECT_GT(dm->bvpTimestamp, 0.0);
}

TEST(DeviceManagerNull, EveryOperationIgnoresANullManager) {
  const DeviceInfo info = makeInfo("ABC", 3, 0, 0, 0, 0, 0, 0);
  DeviceManager_setDeviceData(nullptr, &info);
  EXPECT_TRUE(std::isnan(DeviceManager_addSampleToBvp(nullptr, 1, 2, 64.0f)));
  EXPECT_TRUE(std::isnan(DeviceManager_addSampleToGsr(nullptr, 1, 2, 64.0f)));
  EXPECT_TRUE(std::isnan(DeviceManager_addSampleToGsrForCora(nullptr, 1, 2, 64.0f)));
  DeviceManager_addSampleToAcc(nullptr, 1, 2, 3, 64.0);
  // Without a manager the temperature and the tag hand back their input, so a caller gets a usable
  // number, whereas the BVP and GSR calls above return NaN.
  EXPECT_EQ(DeviceManager_addSampleToSt(nullptr, 30.0f, 64.0), 30.0f);
  EXPECT_EQ(DeviceManager_addSampleToBattery(nullptr, 800, 64.0), 1.0f);
  EXPECT_EQ(DeviceManager_addSampleToTag(nullptr, 7, 64.0), 7.0f);
  // The remaining calls return nothing to compare; reaching the end of the test is the check.
  DeviceManager_didReceiveIBI(nullptr, 0, 0.5f, 1.0);
  DeviceManager_didReceiveStep(nullptr, 0, 1.0f, 1.0);
  DeviceManager_didReceiveMET(nullptr, 0, 1.0f, 1.0f, 1.0f, 60.0);
  DeviceManager_didReceiveHR(nullptr, 0, 1.0f, 1.0);
  DeviceManager_initSignalHandlers(nullptr, "run", "data", &info);
  DeviceManager_initSignalHandlersForOfflineFolder(nullptr, "run", "data", &info, 1.0);
  DeviceManager_initSignalHandlersForOfflineFromMemoryDump(nullptr, "run", "data", &info, 1.0);
  DeviceManager_closeFiles(nullptr);
  DeviceManager_saveInfoFile(nullptr);
}

// Native callers that date their own BVP samples use the exported chain
// entry; it must give what the sample path gives for the same dates: the
// processed values, the heart rates with their dates and the intervals, bit
// for bit.
TEST(DeviceManagerBvpChain, ChainEntryMatchesTheSamplePathForTheSameDates) {
  // Holds what one run produced. The dates are filled in by the sample path alone and then become
  // the input of the second run.
  struct Outputs {
    std::vector<float> bvp;
    std::vector<double> dates;
    std::vector<float> hr, ibi;
    std::vector<double> hrDates;
  };
  // Forty seconds at 64 Hz, or 2560 samples, long enough for heart rates to appear.
  const int samples = 64 * 40;
  // A 1.2 Hz pulse, 72 bpm, with one harmonic on a large constant level. It depends on nothing but
  // the index and the channel, so both runs see the same input.
  auto raw = [](int i, int channel) {
    const double t = i / 64.0;
    const double pulse = std::sin(2.0 * M_PI * 1.2 * t) + 0.3 * std::sin(2.0 * M_PI * 2.4 * t + 0.5);
    return (channel == 0 ? 40000 : 90000) + static_cast<int>(std::lround((channel == 0 ? 8.0 : 40.0) * pulse));
  };
  // Runs the whole signal through a new manager by one of the two routes. Everything else is the
  // same for both, so a difference in the outputs can come only from the route.
  auto run = [&](bool viaChainEntry, const std::vector<double> &dates) {
    Outputs out;
    DeviceManager *dm = nullptr;
    DeviceManager_init(&dm, "/nonexistent-base");
    DeviceManager_initSignalHandlers(dm, "/nonexistent-run", "data", nullptr);
    dm->userData = &out;
    dm->hrCallback = [](void *u, int, float hr, double t) {
      static_cast<Outputs *>(u)->hr.push_back(hr);
      static_cast<Outputs *>(u)->hrDates.push_back(t);
    };
    dm->ibiCallback = [](void *u, int, float ibi, double) { static_cast<Outputs *>(u)->ibi.push_back(ibi); };
    // Without this the second run would start from the integrator value the first one left behind,
    // and its beats could differ.
    integratorState = 0.0f;  // shared by every beat detector
    for (int i = 0; i < samples; ++i) {
      // The heart-rate estimator waits for acceleration; it comes at half the rate.
      if (i % 2 == 1) DeviceManager_addSampleToAcc(dm, 1, -2, static_cast<int8_t>(63 + (i / 2) % 3), 64.0);
      if (viaChainEntry) {
        // The casts to float lose nothing: the raw values are whole numbers near 40000 and 90000,
        // far below the 16777216 up to which a float holds every integer.
        out.bvp.push_back(DeviceManager_computeBvpSampleWithNewAlgorithmFromHolyMatlabwith(
            dm, static_cast<float>(raw(i, 0)), static_cast<float>(raw(i, 1)), dates[static_cast<size_t>(i)]));
      } else {
        out.bvp.push_back(DeviceManager_addSampleToBvp(dm, raw(i, 0), raw(i, 1), 64.0f));
        // Read straight after the call, so this is the date the manager gave to the sample just
        // added.
        out.dates.push_back(dm->bvpTimestamp);
      }
    }
    // The chain entry has to count its samples just as the sample path does.
    EXPECT_EQ(dm->bvpSampleCount, samples);
    DeviceManager_dealloc(dm);
    return out;
  };
  // This run has to come first, because the dates it collects drive the other one.
  const Outputs path = run(false, {});
  const Outputs entry = run(true, path.dates);
  ASSERT_FALSE(path.hr.empty()) << "the signal must produce heart rates for the comparison to mean something";
  // Two empty lists would compare equal and prove nothing.
  ASSERT_FALSE(path.ibi.empty());
  ASSERT_EQ(entry.bvp.size(), path.bvp.size());
  for (size_t i = 0; i < path.bvp.size(); ++i) {
    // Compares the bytes, so a NaN matches an identical NaN and 0 differs from -0, neither of
    // which holds for ==. The loop stops at the first mismatch, which is the sample where the two
    // routes part.
    ASSERT_EQ(std::memcmp(&entry.bvp[i], &path.bvp[i], sizeof(float)), 0) << "sample " << i;
  }
  EXPECT_EQ(entry.hr, path.hr);
  // The dates must agree too, since the host receives each rate together with its time.
  EXPECT_EQ(entry.hrDates, path.hrDates);
  EXPECT_EQ(entry.ibi, path.ibi);
}

}  // namespace
