// The rules between the packet handler's sample slots and the device manager
// that the device session and the JNI bridge both apply: which samples carry
// the "made up for a lost packet" mark, the clocks the samples come back
// with, the on-wrist transitions, when a tag can be dated, and that nothing
// happens without a device manager (the bridge before its first run).
#include "tavric/device/sample_wiring_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "harness.h"

namespace {

using namespace device_test;
using tavric::device::SampleWiring;

constexpr double kStart = 1600000000.5;
constexpr double kRate = 64.0;
const DeviceInfo kInfo = makeInfo("D4E5F6", 4, 1, 2, 3, 4, 2, 400);

// A device manager after an offline set-up, so that every sample path runs.
class SampleWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceManager_init(&dm_, folder_.str().c_str());
    ASSERT_NE(dm_, nullptr);
    DeviceManager_setDeviceData(dm_, &kInfo);
    DeviceManager_initSignalHandlersForOfflineFromMemoryDump(dm_, folder_.str().c_str(), "run", &kInfo, kStart);
    ASSERT_NE(dm_->metManager, nullptr);
  }
  void TearDown() override {
    DeviceManager_closeFiles(dm_);
    DeviceManager_dealloc(dm_);
  }
  SampleWiring wiring(const PacketHandler *handler) const { return {dm_, handler, kRate}; }

  TempFolder folder_{"sample_wiring"};
  DeviceManager *dm_ = nullptr;
};

using Slot = std::function<void(const SampleWiring &)>;
struct SlotCase {
  const char *name;
  Slot feed;
  bool marksFilling;  // the signals the robust analytics read
};

const SlotCase kSlots[] = {
    {"bvp", [](const SampleWiring &w) { tavric::device::wireBvp(w, 1200, 3400); }, true},
    {"acc", [](const SampleWiring &w) { tavric::device::wireAcc(w, 10, -64, 20); }, true},
    {"gsr", [](const SampleWiring &w) { tavric::device::wireGsr(w, 300, 310); }, false},
    {"temperature", [](const SampleWiring &w) { tavric::device::wireTemperature(w, 15000); }, false},
    {"battery", [](const SampleWiring &w) { tavric::device::wireBattery(w, 900); }, false},
};

TEST_F(SampleWiringTest, TheMadeUpMarkIsCopiedFromTheHandlerForBvpAndAccelerationOnly) {
  constexpr int32_t kUntouched = 7;
  PacketHandler handler{};
  for (const SlotCase &c : kSlots) {
    SCOPED_TRACE(c.name);
    for (const int32_t filling : {1, 0}) {
      handler.filling = filling;
      dm_->samplesFilled = kUntouched;
      c.feed(wiring(&handler));
      EXPECT_EQ(dm_->samplesFilled, c.marksFilling ? filling : kUntouched) << "filling " << filling;
    }
    // Without a packet handler no sample counts as made up by the wiring.
    dm_->samplesFilled = kUntouched;
    c.feed(wiring(nullptr));
    EXPECT_EQ(dm_->samplesFilled, kUntouched);
  }
}

TEST_F(SampleWiringTest, EachSampleComesBackOnItsSignalsClockInItsUnit) {
  PacketHandler handler{};
  const SampleWiring w = wiring(&handler);
  const tavric::device::WiredSample bvp = tavric::device::wireBvp(w, 1200, 3400);
  const tavric::device::WiredSample gsr = tavric::device::wireGsr(w, 300, 310);
  const tavric::device::WiredSample acc = tavric::device::wireAcc(w, 10, -64, 20);
  const tavric::device::WiredSample temperature = tavric::device::wireTemperature(w, 15000);
  const tavric::device::WiredSample battery = tavric::device::wireBattery(w, 900);
  struct Expected {
    const char *name;
    const tavric::device::WiredSample &got;
    double clock;
  };
  const Expected expected[] = {{"bvp", bvp, dm_->bvpTimestamp},
                               {"gsr", gsr, dm_->gsrTimestamp},
                               {"acc", acc, dm_->accTimestamp},
                               {"temperature", temperature, dm_->temperatureTimestamp},
                               {"battery", battery, dm_->batteryTimestamp}};
  for (const Expected &e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(e.got.taken);
    EXPECT_EQ(e.got.timestamp, e.clock);
    EXPECT_GT(e.got.timestamp, kStart);
  }
  EXPECT_TRUE(std::isfinite(bvp.value));
  // 15000 raw steps of 0.02 K from absolute zero.
  EXPECT_FLOAT_EQ(temperature.value, 26.85f);
  EXPECT_GE(battery.value, 0.0f);
  EXPECT_LE(battery.value, 1.0f);
}

TEST_F(SampleWiringTest, OnWristChangesAreStoredAndReportedOnce) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Step {
    float g;
    int state;
    bool changed;
  };
  const Step steps[] = {{0.010f, 0, false}, {0.020f, 1, true},  {0.020f, 1, false}, {nan, 1, false},
                        {0.0149f, 0, true}, {0.0149f, 0, false}, {0.015f, 1, true}};
  dm_->onWristState = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.g);
    const tavric::device::OnWristChange change = tavric::device::wireOnWrist(wiring(nullptr), s.g);
    EXPECT_EQ(change.state, s.state);
    EXPECT_EQ(change.changed, s.changed);
    EXPECT_EQ(dm_->onWristState, s.state);
  }
  // The conductance alone leaves the state to wireOnWrist, so that a caller
  // passing the sample on still reads the state before it.
  dm_->onWristState = 1;
  tavric::device::wireGsr(wiring(nullptr), 0, 0);
  EXPECT_EQ(dm_->onWristState, 1);
}

TEST_F(SampleWiringTest, TagsBearTheBvpClockAndWaitForIt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double bvpClock;
    bool datable;
  };
  for (const Case &c : {Case{0.0, false}, Case{-1.0, false}, Case{nan, false}, Case{kStart, true}}) {
    SCOPED_TRACE(c.bvpClock);
    dm_->bvpTimestamp = c.bvpClock;
    const tavric::device::WiredTag tag = tavric::device::wireTag(wiring(nullptr));
    EXPECT_EQ(tag.datable, c.datable);
    if (c.datable) {
      EXPECT_EQ(tag.timestamp, c.bvpClock);
    }
  }
  // Other signals' samples leave a tag on the last BVP sample's time.
  const double bvpTime = tavric::device::wireBvp(wiring(nullptr), 1200, 3400).timestamp;
  tavric::device::wireAcc(wiring(nullptr), 1, 2, 3);
  tavric::device::wireGsr(wiring(nullptr), 300, 310);
  const tavric::device::WiredTag tag = tavric::device::wireTag(wiring(nullptr));
  EXPECT_TRUE(tag.datable);
  EXPECT_EQ(tag.timestamp, bvpTime);
}

TEST(SampleWiring, WithoutADeviceManagerNothingIsTaken) {
  PacketHandler handler{};
  handler.filling = 1;
  const SampleWiring w{nullptr, &handler, kRate};
  EXPECT_FALSE(tavric::device::wireBvp(w, 1, 2).taken);
  EXPECT_FALSE(tavric::device::wireGsr(w, 1, 2).taken);
  EXPECT_FALSE(tavric::device::wireAcc(w, 1, 2, 3).taken);
  EXPECT_FALSE(tavric::device::wireTemperature(w, 15000).taken);
  EXPECT_FALSE(tavric::device::wireBattery(w, 900).taken);
  EXPECT_FALSE(tavric::device::wireOnWrist(w, 1.0f).changed);
  EXPECT_FALSE(tavric::device::wireTag(w).datable);
}

}  // namespace
