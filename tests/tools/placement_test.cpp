// Which packet a logged record holds, and what a run header says.
#include <gtest/gtest.h>

#include "log_fixture.h"
#include "raw_log.h"

namespace {

using namespace tools_test;
namespace dec = tavric::decoder;

Record withBytes(Record r, std::initializer_list<std::pair<int, int>> bytes) {
  for (auto [at, value] : bytes) r[static_cast<size_t>(at)] = static_cast<uint8_t>(value);
  return r;
}

TEST(RecordPlacement, EachRecordGoesToItsPacketTypeOrIsATag) {
  std::array<int, 22> deltas{};
  deltas[0] = 5;
  const Record bvp = logged(bvpPacket(deltas, 5));
  const Record eda = logged(edaPacket({1000, 1001, 1002, 1003, 1004, 1005}, {300, 300, 300, 300, 300, 300}, 17));
  const Record acc = logged(accPacket({{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}}}, 255));
  const Record temperature = logged(temperaturePacket({15320, 15321, 15322, 15323, 15324, 15325, 15326, 15327}));
  std::array<uint16_t, 16> levels{};
  levels.fill(900);
  const Record battery = logged(batteryPacket(levels));
  Record error = logged(hostArray(6));
  error = withBytes(error, {{1, 0x21}, {5, 0x40}, {12, 0x99}, {20, 0x07}});
  // A wristband may send anything in the tag payload's unread bytes.
  const Record tagWithContent = withBytes(logged(tagPacket(0x0103)), {{9, 0x55}});

  struct Case {
    const char *name;
    Record record;
    int generation;
    int expected;
  };
  const Case cases[] = {
      {"BVP", bvp, 4, dec::kBvp},
      {"EDA", eda, 4, dec::kEda},
      {"acceleration with sequence 255", acc, 4, dec::kAcc},
      {"temperature", temperature, 4, dec::kTemperature},
      {"battery", battery, 4, dec::kBattery},
      {"error report", error, 4, dec::kErrorReport},
      {"tag word 0", logged(tagPacket(0)), 4, dec::kTag},
      {"tag word 1 (an EDA prefix)", logged(tagPacket(1)), 4, dec::kTag},
      {"tag word 2 (an acceleration prefix)", logged(tagPacket(2)), 4, dec::kTag},
      {"tag word 3 (a temperature prefix)", logged(tagPacket(3)), 4, dec::kTag},
      {"tag word 4 (a battery prefix)", logged(tagPacket(4)), 4, dec::kTag},
      {"tag word 5", logged(tagPacket(5)), 4, dec::kTag},
      {"tag word 6 (an error-report prefix)", logged(tagPacket(6)), 4, dec::kTag},
      {"tag word 0x41424344", logged(tagPacket(0x41424344)), 4, dec::kTag},
      {"tag word 0x0201 with content", withBytes(logged(tagPacket(0x0201)), {{9, 0x55}}), 4, dec::kTag},
      // The limit: such a record is a valid temperature packet as well.
      {"tag ending in 3 with content reads as temperature", tagWithContent, 4, dec::kTemperature},
      {"generation 3 has no error report: a tag", logged(tagPacket(6)), 3, dec::kTag},
      {"generation 3 error report is unplaced", error, 3, dec::kUnplaced},
      {"generation 2 has no EDA packet", eda, 2, dec::kUnplaced},
      {"generation 2 tag word 0", logged(tagPacket(0)), 2, dec::kTag},
      // Generation 2 BVP keeps its sequence number in payload byte 18.
      {"generation 2 BVP ending in 0", withBytes(logged(hostArray(0)), {{19, 9}, {3, 0x80}}), 2, dec::kBvp},
      {"unknown prefix without tag trailer", withBytes(Record{}, {{0, 0x80}, {20, 0x11}}), 4, dec::kUnplaced},
      {"text", withBytes(Record{}, {{0, 'h'}, {1, 'e'}, {20, 'o'}}), 4, dec::kUnplaced},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dec::placeRecord(c.record.data(), c.generation), c.expected);
  }
}

TEST(RunHeaderRecord, FixedBytesMakeAHeaderAndTheRestDescribesTheWristband) {
  const Device device{"084D03", 4, 2, 3, 4, 2, 318};
  const Record header = runHeader(device);
  ASSERT_TRUE(dec::isRunHeader(header.data()));
  const dec::RunHeader parsed = dec::parseRunHeader(header.data());
  EXPECT_EQ(parsed.idBytes[0], 0x08);
  EXPECT_EQ(parsed.idBytes[1], 0x4D);
  EXPECT_EQ(parsed.idBytes[2], 0x03);
  EXPECT_EQ(parsed.generation, 4);
  EXPECT_EQ(parsed.version2, 2);
  EXPECT_EQ(parsed.version5, 2);
  EXPECT_EQ(parsed.version6, 318);

  struct Broken {
    int at;
    int value;
  };
  for (const Broken b : {Broken{0, 0x35}, Broken{20, 6}, Broken{3, 1}, Broken{10, 1}}) {
    SCOPED_TRACE(b.at);
    EXPECT_FALSE(dec::isRunHeader(withBytes(header, {{b.at, b.value}}).data()));
  }
  // A battery packet that starts with '4' is not a header either.
  std::array<uint16_t, 16> levels{};
  levels.fill(0x34);
  EXPECT_FALSE(dec::isRunHeader(logged(batteryPacket(levels)).data()));
}

TEST(RunHeaderRecord, DeviceIdComesFromTheFileNameWhenItMatchesTheHeader) {
  dec::RunHeader header = dec::parseRunHeader(runHeader(Device{"084D03"}).data());
  struct Case {
    const char *path;
    const char *explicitId;
    const char *expected;
  };
  const Case cases[] = {
      {"/logs/084D03_run7.log", "", "084D03"},
      {"/logs/084d03-left_run7.log", "", "084d03-left"},
      {"/logs/A1B2C3_run7.log", "", "084D03"},  // the name does not match the header
      {"/logs/recording.log", "", "084D03"},
      {"/logs/084D03_run7.log", "084D03-K4", "084D03-K4"},
      {"/logs/084D03\nBVP_sampleRate=1_run7.log", "", "084D03"},  // a control character never reaches INFO
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dec::deviceIdFor(header, c.path, c.explicitId), c.expected);
  }
}

}  // namespace
