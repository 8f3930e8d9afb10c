#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "tavric/bridge/streaming_run_internal.h"

namespace {

using tavric::bridge::buildRunHeader;
using Record = std::array<uint8_t, TAVRIC_PACKET_RECORD_SIZE>;

DeviceInfo info(const char *id, int generation, int v2, int v3, int v4, int v5, int v6) {
  DeviceInfo d{};
  std::strcpy(d.deviceId, id);
  d.generation = generation;
  d.version1 = 91;  // neither version1 nor extraCode is part of the header
  d.extraCode = 92;
  d.version2 = v2;
  d.version3 = v3;
  d.version4 = v4;
  d.version5 = v5;
  d.version6 = v6;
  return d;
}

TEST(RunHeader, CarriesTheDeviceIdPairsGenerationAndVersions) {
  struct Case {
    DeviceInfo device;
    Record expected;
  };
  const Case cases[] = {
      {info("084D03", 4, 2, 3, 4, 5, 318), {0x34, 0, 0, 0, 0, 0x08, 0x4D, 0x03, 0, 0, 0, 0, 0, 4, 2, 3, 4, 5, 0x3E, 0x01, 7}},
      // Four characters: the third pair is empty.
      {info("ab12", 3, 0, 0, 0, 0, 0), {0x34, 0, 0, 0, 0, 0xAB, 0x12, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 7}},
      // strtol reads what it can: "G1" nothing, "2z" the 2, a lone "7" at the end.
      {info("G12z7", 0, 0, 0, 0, 0, 0), {0x34, 0, 0, 0, 0, 0, 0x02, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
      // Low bytes only; a negative pair keeps its low byte as strtol gives it.
      {info("-1FFFF", 260, 257, -1, 511, 2, 0x12345),
       {0x34, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 4, 1, 0xFF, 0xFF, 2, 0x45, 0x23, 7}},
      {info("", 4, 0, 0, 0, 0, 65535), {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0xFF, 0xFF, 7}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device.deviceId);
    uint8_t record[TAVRIC_PACKET_RECORD_SIZE];
    std::memset(record, 0xEE, sizeof record);
    buildRunHeader(c.device, record);
    Record got;
    std::memcpy(got.data(), record, got.size());
    EXPECT_EQ(got, c.expected);
  }
}

TEST(RunHeader, ReadsNoFurtherThanAnUnterminatedId) {
  DeviceInfo d{};
  std::memset(d.deviceId, '1', sizeof d.deviceId);  // no terminator at all
  uint8_t record[TAVRIC_PACKET_RECORD_SIZE];
  buildRunHeader(d, record);
  EXPECT_EQ(record[5], 0x11);
  EXPECT_EQ(record[7], 0x11);
}

}  // namespace
