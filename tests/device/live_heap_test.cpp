// The heap a live run holds, from glibc's own figures.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "harness.h"
#include "tools/simulator/simulator.h"
#include "tavric/device/device_manager.h"
#include "tavric/device/device_session.h"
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
  namespace sim = tavric::sim;
  sim::Config config;
  config.durationSeconds = 300.0;
  config.activities = {{100.0, sim::Activity::Walk}};
  const std::vector<sim::Packet> packets = sim::simulate(config).packets;
  const DeviceInfo info = makeInfo("ABC", 4, 1, 2, 3, 4, 2, 400);

  const struct mallinfo2 before = mallinfo2();
  DeviceSession *session = nullptr;
  DeviceSession_init(&session, &info, 64.0, nullptr);
  ASSERT_EQ(DeviceSession_setUpLive(session, "/nonexistent", "run", "AlbaData"), TAVRIC_SESSION_OK);
  for (const sim::Packet &p : packets) {
    DeviceSession_handle(session, p.payload(), TAVRIC_PACKET_PAYLOAD_SIZE, p.characteristic);
  }
  const DeviceManager *dm = DeviceSession_deviceManager(session);
  const struct mallinfo2 after = mallinfo2();
  const double used = static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd));
  RecordProperty("heap_bytes", std::to_string(static_cast<long long>(used)));
  EXPECT_GT(used, 1e6);  // the estimators' records alone are well above a megabyte
  EXPECT_LT(used, 4.0 * 1024 * 1024);
  EXPECT_GT(dm->hrManager->estimateCount, 250);
  DeviceSession_dealloc(session);
#endif
}

}  // namespace
