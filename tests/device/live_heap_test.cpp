// The heap a live run holds, from glibc's own figures.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "harness.h"
#include "synthetic_stream.h"
#include "tavric/device/device_manager.h"
#include "tavric/device/recording_setup.h"
#include "tavric/packets/packet_handler.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIC_HEAP_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIC_HEAP_UNDER_SANITIZER 1
#endif
#endif
#ifndef TAVRIC_HEAP_UNDER_SANITIZER
#define TAVRIC_HEAP_UNDER_SANITIZER 0
#endif

namespace {

using device_test::makeInfo;

// A live run holds its whole state in under 4 MB of heap: the estimators'
// preallocated series, the two-minute rings and the calibration matrix.
TEST(LiveRunHeap, StaysUnderFourMegabytes) {
#if TAVRIC_HEAP_UNDER_SANITIZER
  GTEST_SKIP() << "the sanitizer's allocator does not keep glibc's heap figures";
#else
  using namespace device_test;
  StreamConfig config;
  config.seconds = 300.0;
  config.walkFrom = 100.0;
  GroundTruth truth;
  SyntheticWristband band(config);
  const std::vector<Packet> packets = band.packets(truth);
  const DeviceInfo info = makeInfo("ABC", 4, 1, 2, 3, 4, 2, 400);

  const struct mallinfo2 before = mallinfo2();
  DeviceManager *dm = nullptr;
  DeviceManager_init(&dm, "/nonexistent");
  DeviceManager_setDeviceData(dm, &info);
  DeviceManager_initSignalHandlers(dm, "run", "AlbaData", &info);
  PacketHandler *handler = nullptr;
  PacketHandler_init(&handler);
  PacketHandler_setDeviceInfo(handler, &info);
  handler->userData = dm;
  handler->addSampleToBvp = [](void *u, int a, int b) { DeviceManager_addSampleToBvp(static_cast<DeviceManager *>(u), a, b, 64.0f); };
  handler->addSampleToGsr = [](void *u, uint16_t a, uint16_t b) { DeviceManager_addSampleToGsr(static_cast<DeviceManager *>(u), a, b, 64.0f); };
  handler->addSampleToAcc = [](void *u, int x, int y, int z) {
    DeviceManager_addSampleToAcc(static_cast<DeviceManager *>(u), static_cast<int8_t>(x), static_cast<int8_t>(y), static_cast<int8_t>(z), 64.0);
  };
  handler->addSampleToBattery = [](void *u, uint16_t raw) { DeviceManager_addSampleToBattery(static_cast<DeviceManager *>(u), raw, 64.0); };
  handler->addSampleToSt = [](void *u, int raw) {
    auto *d = static_cast<DeviceManager *>(u);
    DeviceManager_addSampleToSt(d, DeviceManager_temperatureFromRaw(d, raw), 64.0);
  };
  handler->addSampleToTag = [](void *, uint32_t) {};
  handler->logErrorPacketFromDevice = [](void *, const uint8_t *) {};
  for (const Packet &p : packets) PacketHandler_handlePacket(handler, p.payload.data(), p.characteristic);
  const struct mallinfo2 after = mallinfo2();
  const double used = static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd));
  RecordProperty("heap_bytes", std::to_string(static_cast<long long>(used)));
  EXPECT_GT(used, 1e6);  // the estimators' records alone are well above a megabyte
  EXPECT_LT(used, 4.0 * 1024 * 1024);
  EXPECT_GT(dm->hrManager->estimateCount, 250);
  PacketHandler_dealloc(handler);
  DeviceManager_dealloc(dm);
#endif
}

}  // namespace
