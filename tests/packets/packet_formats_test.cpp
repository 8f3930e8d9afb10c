// The packet layouts of generations 4, 3 and 2, checked against hand-built
// payloads and the worked cases of the formats.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "packet_recorder.h"
#include "tavric/packets/packet_handler.h"
#include "tavric/packets/packet_handler_alba.h"
#include "tavric/packets/packet_handler_brio.h"
#include "tavric/packets/packet_handler_cora.h"

using namespace packet_test;

namespace {

// The base supplies the handler h, the recorder rec and the feed and use helpers. Tests that do
// not call use expect the generation 4 layout.
class PacketFormats : public HandlerFixture {};

// Sets the leading bytes of a payload and leaves the rest zero. The list must not be longer than a
// Payload.
Payload hex(std::initializer_list<uint8_t> bytes) {
  Payload p{};
  size_t i = 0;
  for (uint8_t b : bytes) p[i++] = b;
  return p;
}

// ---- generation 4 --------------------------------------------------------

TEST_F(PacketFormats, CoraBvpWorkedCase) {
  feed(Payload{}, 0);  // all zero bits: sequence 0, dropped
  EXPECT_TRUE(rec.bvp.empty());

  Payload p{};
  p[0] = 0x02;  // bits 0-6 = 0000001: d0 = 1
  // 22 deltas of 7 bits fill 154 bits, and the last 6 bits of the 20 bytes hold the sequence
  // number, here 1.
  p[19] = 0x01;
  feed(p, 0);
  ASSERT_EQ(rec.bvp.size(), 11u);
  // d0 goes into the second sum and the other deltas are 0, so all eleven pairs repeat (0, 1).
  for (const Pair &s : rec.bvp) EXPECT_EQ(s, (Pair{0, 1}));
  EXPECT_EQ(h->bvpCount, 11);
  EXPECT_EQ(h->lastBvpSequence, 1);
}

TEST_F(PacketFormats, CoraBvpPairsFeedTheTwoSums) {
  std::array<int, 22> raw{};
  raw[0] = 0x3F;  // +63
  raw[1] = 0x40;  // -64
  // Deltas are signed 7-bit numbers, from -64 to 63. Those at even indices go to the second sum,
  // those at odd indices to the first: pair j adds 2j + 1 to the first and -2j to the second.
  for (int k = 2; k < 22; ++k) raw[k] = k % 2 ? k : -k;
  // A first packet may carry any sequence number but 0; starting at 7 does not count as six lost
  // packets.
  feed(bvpPayload(raw, 7), 0);
  ASSERT_EQ(rec.bvp.size(), 11u);
  EXPECT_EQ(rec.bvp[0], (Pair{-64, 63}));
  int sum1 = -64, sum2 = 63;
  for (int j = 1; j < 11; ++j) {
    sum1 += 2 * j + 1;
    sum2 -= 2 * j;
    EXPECT_EQ(rec.bvp[j], (Pair{sum1, sum2})) << j;
  }
  // the sums carry over into the next packet
  feed(bvpPayload({1, 1}, 8), 0);
  EXPECT_EQ(rec.bvp[11], (Pair{sum1 + 1, sum2 + 1}));
}

TEST_F(PacketFormats, CoraBvpSequenceWrapsAtSixtyThree) {
  feed(bvpPayload({0, 5}, 63), 0);
  // 0 is never a valid number, so 1 follows 63 directly and the cycle has 63 steps.
  feed(bvpPayload({}, 1), 0);
  EXPECT_EQ(rec.bvp.size(), 22u);
  feed(bvpPayload({}, 63), 0);  // back to 63: gap 62, 61 lost packets
  EXPECT_EQ(rec.bvp.size(), 22u + 61 * 11 + 11);

  PacketHandler_resetCounters(h);
  rec.clear();
  feed(bvpPayload({0, 5}, 63), 0);
  feed(bvpPayload({0, 1}, 2), 0);
  ASSERT_EQ(rec.bvp.size(), 33u);
  // From 63 to 2 one packet, number 1, is missing. Its eleven fillers repeat the sums as they
  // stood before the new packet, (5, 0); the new delta of 1 shows up only afterwards, as (6, 0).
  for (size_t i = 11; i < 22; ++i) EXPECT_EQ(rec.bvp[i], (Pair{5, 0}));
  EXPECT_EQ(rec.bvp[22], (Pair{6, 0}));
}

TEST_F(PacketFormats, CoraEdaFormatFollowsTheFirmwareVersions) {
  struct Case {
    int version5, version6;
    size_t samples;
  };
  // Twelve samples are expected where version5 is 2 and version6 is at least 318. The rows 1/400
  // and 3/400 show that a high version6 is not enough.
  const Case cases[] = {{2, 317, 6}, {2, 318, 12}, {2, 5000, 12}, {1, 400, 6}, {3, 400, 6}, {0, 0, 6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.version5) + "/" + std::to_string(c.version6));
    use(deviceInfo(4, 0, 0, c.version5, c.version6));
    rec.clear();
    feed(edaPayload({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 1), 1);
    EXPECT_EQ(rec.gsr.size(), c.samples);
    // Every case sends sequence 1, which has to count as a first packet again.
    PacketHandler_resetCounters(h);
  }
}

TEST_F(PacketFormats, CoraEdaPairs) {
  // The values are unsigned 12-bit numbers: 0xFFF stays 4095 and 0x800 stays 2048.
  feed(edaPayload({0xFFF, 0x800, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xABC}, 9), 1);
  const std::vector<Pair> expected = {{0xFFF, 0x800}, {1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 0xABC}};
  EXPECT_EQ(rec.gsr, expected);
  EXPECT_EQ(h->edaCount, 6);
  EXPECT_EQ(h->lastEdaSequence, 9);
}

// Builds a 12-bit word of the 16 Hz format: the code in the top two bits, the value in the low
// ten. The value must stay below 1024 or it would run into the code.
constexpr uint32_t code(uint32_t c, uint32_t value) { return (c << 10) | value; }

TEST_F(PacketFormats, CoraEda16HzCodesMoveTheBase) {
  use(deviceInfo(4, 0, 0, 2, 318));
  struct Case {
    const char *name;
    int32_t baseBefore;
    std::array<uint32_t, 12> words;
    uint8_t sequence;
    std::vector<Pair> expected;
    int32_t baseAfter;
  };
  // Each word gives the pair (value, base), and its code acts on the base first: 0 keeps it, 1
  // adds 9, 2 takes 9 away, and 3 loads the next word minus 9. That next word is used up, so the
  // second row has 11 pairs. A code 3 in the last word finds the sequence byte instead: 0xF0 is
  // -16 as a signed byte, and -16 - 9 = -25 is sent as 65536 - 25 = 65511.
  const Case cases[] = {
      {"all code 0", 500, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x3FF}, 1,
       {{1, 500}, {2, 500}, {3, 500}, {4, 500}, {5, 500}, {6, 500},
        {7, 500}, {8, 500}, {9, 500}, {10, 500}, {11, 500}, {0x3FF, 500}}, 500},
      {"code 3 loads 0x100 - 9", 500, {code(3, 5), 0x100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1,
       {{5, 247}, {1, 247}, {2, 247}, {3, 247}, {4, 247}, {5, 247},
        {6, 247}, {7, 247}, {8, 247}, {9, 247}, {10, 247}}, 247},
      {"codes 1 and 2 step by 9", 100,
       {code(1, 1), code(1, 2), code(2, 3), 4, code(2, 5), code(2, 6), code(2, 7), code(2, 8), code(2, 9),
        code(2, 10), code(2, 11), code(2, 12)}, 1,
       {{1, 109}, {2, 118}, {3, 109}, {4, 109}, {5, 100}, {6, 91},
        {7, 82}, {8, 73}, {9, 64}, {10, 55}, {11, 46}, {12, 37}}, 37},
      {"a negative base is sent as its low 16 bits", 0, {code(2, 1), 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 1,
       {{1, 65527}, {2, 65527}, {3, 65527}, {4, 65527}, {5, 65527}, {6, 65527},
        {7, 65527}, {8, 65527}, {9, 65527}, {10, 65527}, {11, 65527}, {12, 65527}}, -9},
      {"code 3 in the last word reads the sequence byte signed", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, code(3, 12)},
       0xF0,
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0},
        {7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 65511}}, -25},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PacketHandler_resetCounters(h);
    // The base is set after the reset, so that the reset cannot replace it.
    h->edaBase = c.baseBefore;
    rec.clear();
    feed(edaPayload(c.words, c.sequence), 1);
    EXPECT_EQ(rec.gsr, c.expected);
    EXPECT_EQ(h->edaBase, c.baseAfter);
    EXPECT_EQ(h->edaCount, static_cast<int>(c.expected.size()));
  }
}

TEST_F(PacketFormats, CoraEda16HzGapFillsTwelvePerPacket) {
  use(deviceInfo(4, 0, 0, 2, 318));
  feed(edaPayload({code(3, 1), 400}, 40), 1);  // base 391
  rec.clear();
  const std::string out = feedCapturing(edaPayload({code(1, 0x2AB), 7}, 43), 1);
  EXPECT_EQ(out, "[PacketHandler_handlePacket] Out of order EDA packet. 43 40 | 3\n");
  // From 40 to 43 two packets are missing, at twelve samples each. The fillers join the new
  // packet's first value, 0x2AB, to the base from before it, 391; the packet's own samples show
  // 400, because its code 1 adds 9.
  ASSERT_EQ(rec.gsr.size(), 24u + 12u);
  for (size_t i = 0; i < 24; ++i) ASSERT_EQ(rec.gsr[i], (Pair{0x2AB, 391}));
  EXPECT_EQ(rec.gsr[24], (Pair{0x2AB, 400}));
  EXPECT_EQ(rec.gsr[25], (Pair{7, 400}));
}

TEST_F(PacketFormats, CoraTemperatureIsLittleEndianSigned) {
  // The low byte comes first: 0x10, 0x80 is 0x8010, which is 32784 - 65536 = -32752. Eight
  // readings take 16 bytes, and the four trailing 9s must not appear in the result.
  feed(hex({0x10, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0x34, 0x12, 0, 0, 0xCE, 0xFF, 9, 9, 9, 9}), 3);
  const std::vector<int> expected = {-32752, 32767, 1, -1, -32768, 0x1234, 0, -50};
  EXPECT_EQ(rec.st, expected);
}

TEST_F(PacketFormats, CoraBatteryFirstPacketDeliversOnlyTheFourteenthReading) {
  // Sixteen readings of 10 bits fill the 160 bits of a payload. The first packet delivers the
  // reading at index 13 alone, later ones those at indices 0 to 13; the last two, 1014 and 1015,
  // are not delivered.
  BitWriter w;
  for (uint32_t k = 0; k < 16; ++k) w.put(10, 1000 + k);
  const Payload p = w.done();
  feed(p, 4);
  EXPECT_EQ(rec.battery, std::vector<int>{1013});
  feed(p, 4);
  ASSERT_EQ(rec.battery.size(), 15u);
  for (int k = 0; k < 14; ++k) EXPECT_EQ(rec.battery[1 + k], 1000 + k);
  // After a reset the next packet counts as the first again and adds one reading, not fourteen.
  PacketHandler_resetCounters(h);
  feed(p, 4);
  EXPECT_EQ(rec.battery.size(), 16u);
  EXPECT_EQ(rec.battery.back(), 1013);
}

TEST_F(PacketFormats, CoraTagAndErrorReport) {
  // A tag is the first four bytes, low byte first; 0xEE lies behind it and is ignored. The top bit
  // is set to show that the number stays unsigned.
  feed(hex({0x78, 0x56, 0x34, 0xF2, 0xEE}), 5);
  EXPECT_EQ(rec.tags, std::vector<uint32_t>{0xF2345678u});
  Payload error;
  for (size_t i = 0; i < error.size(); ++i) error[i] = static_cast<uint8_t>(0xF0 - i);
  feed(error, 6);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0], error);
  // Tags and error reports must leave the sample counters alone.
  EXPECT_EQ(h->bvpCount + h->edaCount + h->accCount, 0);
}

// ---- generation 3 --------------------------------------------------------

TEST_F(PacketFormats, BrioBvpOnlyForDeltaFirmware) {
  struct Case {
    int version2, version3;
    bool decoded;
  };
  // Among these rows BVP is decoded where version2 is 2 or version3 is at least 2; 3/1 shows that
  // a higher version2 does not do it.
  const Case cases[] = {{1, 1, false}, {3, 1, false}, {0, 0, false}, {2, 0, true}, {0, 2, true}, {1, 9, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.version2) + "/" + std::to_string(c.version3));
    PacketHandler_resetCounters(h);
    rec.clear();
    use(deviceInfo(3, c.version2, c.version3));
    feed(bvpPayload({4, 2}, 5), 0);
    feed(edaPayload({1, 2}, 5), 1);
    feed(accPayload(5), 2);
    EXPECT_EQ(rec.bvp.size(), c.decoded ? 11u : 0u);
    EXPECT_EQ(h->bvpCount, c.decoded ? 11 : 0);
    // A BVP packet that is not decoded leaves its counter and last sequence number untouched,
    // while the EDA and acceleration packets of the same device still come through.
    EXPECT_EQ(h->lastBvpSequence, c.decoded ? 5 : 0);
    if (c.decoded) {
      EXPECT_EQ(rec.bvp[0], (Pair{2, 4}));
    }
    EXPECT_EQ(rec.gsr.size(), 6u);
    EXPECT_EQ(rec.acc.size(), 6u);
  }
}

TEST_F(PacketFormats, BrioHasNoSixteenHertzEdaAndNoErrorReport) {
  // 2/400 would meet the 16 Hz condition in generation 4. Here the words stay plain 12-bit values,
  // so code(3, 1) arrives whole, as 3073, and the base does not move.
  use(deviceInfo(3, 2, 0, 2, 400));
  feed(edaPayload({code(3, 1), 0x100, 3, 4}, 1), 1);
  const std::vector<Pair> expected = {{code(3, 1), 0x100}, {3, 4}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  EXPECT_EQ(rec.gsr, expected);
  EXPECT_EQ(h->edaBase, 0);
  feed(hex({1, 2, 3}), 6);
  EXPECT_TRUE(rec.errors.empty());
}

// ---- generation 2 --------------------------------------------------------

TEST_F(PacketFormats, AlbaBvpWordsAndTheirUnsignedFiller) {
  use(deviceInfo(2));
  // Eight signed 16-bit words, high byte first. The second word of a pair is delivered first:
  // 0x0010 and 0xFFFE become (-2, 16). Byte 18 is the sequence number; bytes 16, 17 and 19 do not
  // show up in the samples.
  Payload p = hex({0x00, 0x10, 0xFF, 0xFE, 0x80, 0x00, 0x7F, 0xFF, 0x12, 0x34, 0x00, 0x01, 0xFF, 0xFF, 0xAB, 0xCD,
                   0x55, 0x55, 1, 0x66});
  feed(p, 0);
  const std::vector<Pair> own = {{-2, 16}, {32767, -32768}, {1, 0x1234}, {static_cast<int16_t>(0xABCD), -1}};
  EXPECT_EQ(rec.bvp, own);

  rec.clear();
  p[18] = 3;  // 1 -> 3: one lost packet of 4 samples
  EXPECT_EQ(feedCapturing(p, 0), "");
  ASSERT_EQ(rec.bvp.size(), 8u);
  // The filler repeats the packet's first pair, but with its first member read as unsigned: 0xFFFE
  // is 65534 here and -2 in the real sample.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rec.bvp[i], (Pair{65534, 16}));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rec.bvp[4 + i], own[i]);
  // The count includes fillers: 4 samples, then 4 lost and 4 new. The two sums stay 0 because this
  // layout carries whole values, not deltas.
  EXPECT_EQ(h->bvpCount, 12);
  EXPECT_EQ(h->bvpSum1, 0);
  EXPECT_EQ(h->bvpSum2, 0);

  rec.clear();
  p[18] = 255;
  feed(p, 0);
  // The jump from 3 to 255 produces many fillers, which are thrown away so that the next count
  // covers one packet.
  rec.clear();
  p[18] = 1;  // 255 -> 1 is in order
  feed(p, 0);
  EXPECT_EQ(rec.bvp.size(), 4u);
  // 0 is not a valid sequence number here either, so the packet is dropped and the size stays at
  // 4.
  p[18] = 0;
  feed(p, 0);
  EXPECT_EQ(rec.bvp.size(), 4u);
}

// Acceleration, temperature, battery and tag share one layout in every generation.
TEST_F(PacketFormats, SharedTypesDecodeAlikeInEveryGeneration) {
  BitWriter battery;
  for (uint32_t k = 0; k < 16; ++k) battery.put(10, 3 * k);
  for (int generation : {2, 3, 4}) {
    SCOPED_TRACE(generation);
    // The reset makes the battery packet a first packet in each generation, so one reading is
    // expected: 3 * 13 = 39.
    PacketHandler_resetCounters(h);
    rec.clear();
    use(deviceInfo(generation));
    feed(accPayload(3), 2);
    feed(hex({0x10, 0x80}), 3);
    feed(battery.done(), 4);
    feed(hex({1, 0, 0, 0}), 5);
    EXPECT_EQ(rec.acc.size(), 6u);
    EXPECT_EQ(rec.acc[5], (Acc{-128, 127, 0}));
    // Two bytes are set, but a temperature packet still gives eight readings; the other seven come
    // from the zero bytes.
    EXPECT_EQ(rec.st.size(), 8u);
    EXPECT_EQ(rec.st[0], -32752);
    EXPECT_EQ(rec.battery, std::vector<int>{39});
    EXPECT_EQ(rec.tags, std::vector<uint32_t>{1});
  }
}

}  // namespace
