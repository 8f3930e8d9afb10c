// The packet handler core: lifecycle, dispatch, the sequence rule with gap
// filling and its messages, the unpackers, and arithmetic under hostile input.
#include "tavric/packets/packet_handler.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/log_capture.h"
#include "packet_recorder.h"

using namespace packet_test;

namespace {

// Feeds built payloads to a packet handler and compares the samples its callbacks deliver, its
// counters and its log text with worked values. Sequence state carries over between packets, so a
// gap test first sends one packet to set the last sequence and only then the packet under test.
// Gap tests that loop over cases also reset the counters each time. The unpackers are checked
// apart from any handler, on raw bytes.
class PacketHandlerTest : public HandlerFixture {};

TEST_F(PacketHandlerTest, InitReplacesTheHandlerWithAZeroFilledOne) {
  h->bvpSum1 = 99;
  PacketHandler_init(&h);  // the old one is released (the leak checker watches)
  ASSERT_NE(h, nullptr);
  const PacketHandler zero{};
  EXPECT_EQ(std::memcmp(h, &zero, sizeof zero), 0);
  PacketHandler_dealloc(nullptr);
  PacketHandler_init(nullptr);
  attach(h, &rec);
}

TEST_F(PacketHandlerTest, SetDeviceInfoCopiesTheWholeRecord) {
  DeviceInfo info = deviceInfo(3, 2, 7, 2, 400);
  std::snprintf(info.deviceId, sizeof info.deviceId, "%s", "A1B2C3-wrist");
  info.extraCode = -5;
  info.version1 = 11;
  info.version4 = 44;
  PacketHandler_setDeviceInfo(h, &info);
  EXPECT_EQ(std::memcmp(&h->deviceInfo, &info, sizeof info), 0);
  info.generation = 4;  // a copy, not a reference
  EXPECT_EQ(h->deviceInfo.generation, 3);
}

TEST_F(PacketHandlerTest, ResetZeroesOnlyTheCounterBlock) {
  feed(accPayload(10), 2);
  feed(bvpPayload({1, 2, 3}, 5), 0);
  feed(Payload{}, 4);
  // Packets put the three streams in a non-zero state and these lines do the same for the EDA
  // fields, so the zero checks below cannot pass on values that were never set.
  h->edaBase = 1234;
  h->lastEdaSequence = 9;
  h->edaCount = 6;
  PacketHandler_resetCounters(h);
  EXPECT_EQ(h->lastBvpSequence, 0);
  EXPECT_EQ(h->lastEdaSequence, 0);
  EXPECT_EQ(h->lastAccSequence, 0);
  EXPECT_EQ(h->batteryStarted, 0);
  EXPECT_EQ(h->bvpSum1, 0);
  EXPECT_EQ(h->bvpSum2, 0);
  EXPECT_EQ(h->bvpCount, 0);
  EXPECT_EQ(h->edaCount, 0);
  EXPECT_EQ(h->accCount, 0);
  EXPECT_EQ(h->edaBase, 0);
  EXPECT_EQ(h->deviceInfo.generation, 4);
  EXPECT_EQ(h->userData, &rec);
  EXPECT_NE(h->addSampleToBvp, nullptr);
  EXPECT_NE(h->logErrorPacketFromDevice, nullptr);
}

// A payload that every decoder would turn into samples: non-zero sequence
// numbers in bytes 18 and 19 and in the low six bits of byte 19.
Payload busyPayload() {
  Payload p;
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(0x11 * (i + 1));
  // Generation 2's BVP sequence is byte 18, the EDA one byte 19, and the later BVP one the low six
  // bits of byte 19 (0x21 gives 33). A zero here would make the packet count as empty, and silence
  // would prove nothing about dispatch.
  p[18] = 7;
  p[19] = 0x21;
  return p;
}

TEST_F(PacketHandlerTest, UnknownGenerationsAndIndicesCallNoSlot) {
  for (int generation : {0, 1, 5, -1, INT_MAX}) {
    SCOPED_TRACE(generation);
    use(deviceInfo(generation, 2, 2, 2, 400));
    for (int index = -1; index <= 7; ++index) feed(busyPayload(), index);
    EXPECT_EQ(rec.total(), 0u);
  }
  struct Case {
    int generation;
    std::vector<int> ignored;
  };
  // What an index means depends on the generation: index 1 is ignored for generation 2 but carries
  // EDA for 3 and 4, and index 6 is listed for 2 and 3 but not for 4.
  const Case cases[] = {{2, {-1, 1, 6, 7, 100, INT_MIN}}, {3, {-1, 6, 7, INT_MAX}}, {4, {-1, 7, 8, INT_MIN}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.generation);
    use(deviceInfo(c.generation, 2, 2));
    for (int index : c.ignored) feed(busyPayload(), index);
    EXPECT_EQ(rec.total(), 0u);
    EXPECT_EQ(h->bvpCount + h->edaCount + h->accCount, 0);
  }
}

TEST_F(PacketHandlerTest, EmptySlotsAndNullArgumentsAreHarmless) {
  PacketHandler *bare = nullptr;
  PacketHandler_init(&bare);
  const DeviceInfo info = deviceInfo(4);
  PacketHandler_setDeviceInfo(bare, &info);
  const Payload p = busyPayload();
  for (int index = 0; index <= 6; ++index) PacketHandler_handlePacket(bare, p.data(), index);
  // Decoding and counting go on without callbacks: of the seven indices only the acceleration
  // packet adds its 6 samples here.
  EXPECT_EQ(bare->accCount, 6);
  PacketHandler_handlePacket(bare, nullptr, 0);
  PacketHandler_handlePacket(nullptr, p.data(), 0);
  PacketHandler_setDeviceInfo(bare, nullptr);
  PacketHandler_resetCounters(nullptr);
  PacketHandler_dealloc(bare);
}

// The sequence rule, seen through the acceleration stream (6 samples per
// packet, modulus 255, the ACC message).
TEST_F(PacketHandlerTest, SequenceGapsAreFilledAndReported) {
  struct Case {
    uint8_t last, next;
    int fillerPackets;
    const char *message;
  };
  // Sequences run from 1 to 255 and skip 0, so 255 to 1 is in order. The message gives the
  // distance, one more than the filler packets: 10 to 13 is distance 3 with 2 fillers, and 10 to 9
  // is 9 - 10 + 255 = 254 with 253 fillers.
  const Case cases[] = {
      {10, 11, 0, ""},
      {10, 13, 2, "[PacketHandler_handlePacket] Out of order ACC packet. Got 13 expected 10 | Missing packets: 3\n"},
      {255, 1, 0, ""},
      {254, 1, 1, "[PacketHandler_handlePacket] Out of order ACC packet. Got 1 expected 254 | Missing packets: 2\n"},
      {10, 10, 0, ""},  // a repeat is delivered again
      {10, 9, 253, "[PacketHandler_handlePacket] Out of order ACC packet. Got 9 expected 10 | Missing packets: 254\n"},
      {1, 255, 253, "[PacketHandler_handlePacket] Out of order ACC packet. Got 255 expected 1 | Missing packets: 254\n"},
  };
  const std::array<Acc, 6> own = {Acc{-7, 8, -9}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.last) + " -> " + std::to_string(c.next));
    PacketHandler_resetCounters(h);
    // After the reset this packet is accepted unchecked and sets the last sequence. Its 6 samples
    // are cleared from the recorder but stay in accCount, hence the leading 6 in the sum below.
    feed(accPayload(c.last), 2);
    rec.clear();
    EXPECT_EQ(feedCapturing(accPayload(own, c.next), 2), c.message);
    const size_t fillers = 6u * c.fillerPackets;
    ASSERT_EQ(rec.acc.size(), fillers + 6);
    // Fillers come before the packet's own samples and repeat the first of them, not the last
    // sample of the packet before.
    for (size_t i = 0; i < fillers; ++i) ASSERT_EQ(rec.acc[i], own[0]);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(rec.acc[fillers + i], own[i]);
    EXPECT_EQ(h->accCount, static_cast<int>(6 + fillers + 6));
    EXPECT_EQ(h->lastAccSequence, c.next);
  }
}

TEST_F(PacketHandlerTest, FirstPacketAfterResetIsNotChecked) {
  feed(accPayload(10), 2);
  PacketHandler_resetCounters(h);
  rec.clear();
  // The sequence is checked only once the stream has counted samples; without the reset, 10 to 200
  // would be reported as a distance of 190.
  EXPECT_EQ(feedCapturing(accPayload(200), 2), "");
  EXPECT_EQ(rec.acc.size(), 6u);
  EXPECT_EQ(h->lastAccSequence, 200);
}

TEST_F(PacketHandlerTest, SequenceZeroIsAnEmptyPacket) {
  use(deviceInfo(4, 0, 0, 2, 318));
  feed(accPayload(10), 2);
  feed(edaPayload({}, 10), 1);
  feed(bvpPayload({1}, 10), 0);
  // Comparing the whole struct shows that an empty packet leaves even the last sequence alone, so
  // the next real packet would still be checked against 10.
  PacketHandler before;
  std::memcpy(&before, h, sizeof before);
  rec.clear();
  const Payload zeroSequence[] = {accPayload(0), edaPayload({1, 2, 3}, 0), bvpPayload({5, 5, 5}, 0), Payload{}};
  for (int index = 0; index <= 2; ++index) {
    for (const Payload &p : zeroSequence) feed(p, index);
  }
  EXPECT_EQ(rec.total(), 0u);
  EXPECT_EQ(std::memcmp(&before, h, sizeof before), 0);
  use(deviceInfo(4));
  feed(edaPayload({}, 0), 1);
  EXPECT_EQ(rec.total(), 0u);
}

TEST_F(PacketHandlerTest, EdaGapPrintsTheEdaMessageAndFillsWithTheFirstPair) {
  feed(edaPayload({}, 2), 1);
  rec.clear();
  const Payload p = edaPayload({0xABC, 0x123, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5);
  EXPECT_EQ(feedCapturing(p, 1), "[PacketHandler_handlePacket] Out of order EDA packet. 5 2 | 3\n");
  // From 2 to 5 two packets are missing, 6 pairs each, so 12 fillers precede the packet's own 6
  // pairs.
  ASSERT_EQ(rec.gsr.size(), 12u + 6u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(rec.gsr[i], (Pair{0xABC, 0x123}));
  EXPECT_EQ(rec.gsr[12], (Pair{0xABC, 0x123}));
  EXPECT_EQ(rec.gsr[17], (Pair{9, 10}));
  EXPECT_EQ(h->edaCount, 6 + 18);
}

TEST_F(PacketHandlerTest, BvpGapIsFilledSilentlyWithTheLastSample) {
  feed(bvpPayload({3, 4}, 62), 0);
  rec.clear();
  EXPECT_EQ(feedCapturing(bvpPayload({}, 1), 0), "");  // 62 -> 1: gap 2 under modulus 63
  ASSERT_EQ(rec.bvp.size(), 22u);
  // Deltas 3 and 4 leave sums of 4 and 3, since odd-indexed deltas feed the first channel. The
  // all-zero packet keeps them, so its 11 samples equal the 11 fillers; with the first packet's 11
  // the count is 33.
  for (const Pair &s : rec.bvp) EXPECT_EQ(s, (Pair{4, 3}));
  EXPECT_EQ(h->bvpCount, 33);
}

TEST(PacketUnpackers, MatchTheFieldLayouts) {
  std::array<int, 22> deltas{};
  for (int k = 0; k < 22; ++k) deltas[k] = (k % 2 ? -1 : 1) * (k * 3);
  deltas[0] = -64;
  deltas[21] = 63;
  const Payload bvp = bvpPayload(deltas, 45);
  int8_t d[23];
  // The fill pattern exposes any element the decoder fails to write; zeros could pass for decoded
  // values.
  std::memset(d, 0x55, sizeof d);
  PacketHandler_decodeSampleFromCharacteristic7(bvp.data(), d);
  for (int k = 0; k < 22; ++k) EXPECT_EQ(d[k], deltas[k]) << k;
  EXPECT_EQ(d[22], 45);

  BitWriter battery;
  for (uint32_t k = 0; k < 16; ++k) battery.put(10, k == 15 ? 1023 : k * 61);
  int16_t r[16];
  std::memset(r, 0x55, sizeof r);
  EXPECT_EQ(PacketHandler_decodeSampleFromCharacteristic10(battery.done().data(), r), 20);
  for (int k = 0; k < 15; ++k) EXPECT_EQ(r[k], k * 61);
  EXPECT_EQ(r[15], 1023);

  Payload eda = edaPayload({0xFFF, 0, 1, 0x800, 5, 6, 7, 8, 9, 10, 11, 0x7FF}, 0xF0);
  eda[18] = 0x99;  // not part of any field
  int16_t w[13];
  std::memset(w, 0x55, sizeof w);
  // The sequence byte is read as signed, 0xF0 being 240 - 256 = -16, while the 12-bit values stay
  // unsigned: 0x800 is 2048.
  EXPECT_EQ(PacketHandler_decodeSampleFromCharacteristic12(eda.data(), w), -16);
  const int16_t expected[13] = {0xFFF, 0, 1, 0x800, 5, 6, 7, 8, 9, 10, 11, 0x7FF, -16};
  for (int k = 0; k < 13; ++k) EXPECT_EQ(w[k], expected[k]) << k;
}

// bvpSum1/bvpSum2 are 32-bit sums of untrusted deltas; they wrap as two's
// complement (the sanitizer build aborts on signed overflow).
TEST_F(PacketHandlerTest, RunningSumsWrapAsTwosComplement) {
  h->addSampleToBvp = [](void *, int, int) {};
  h->bvpSum1 = INT32_MAX - 5;
  h->bvpSum2 = INT32_MIN + 5;
  std::array<int, 22> deltas{};
  deltas[0] = -64;
  deltas[1] = 63;
  feed(bvpPayload(deltas, 1), 0);
  EXPECT_EQ(h->bvpSum1, INT32_MIN + 57);
  EXPECT_EQ(h->bvpSum2, INT32_MAX - 58);

  // A long run of maximal deltas (693 per packet and channel) across the top.
  const int32_t start = INT32_MAX - 693 * 500;
  // Each packet adds 693 to the first sum, so it passes INT32_MAX after 500 packets and ends
  // negative after 1000. The second sum gains 10 * 63 - 64 = 566 per packet.
  h->bvpSum1 = start;
  h->bvpSum2 = -start;
  deltas.fill(63);
  deltas[0] = -64;
  const unsigned packets = 1000;
  // The sequence cycles through 1 to 63, in order under the six-bit wrap, so no fillers are added.
  for (unsigned n = 0; n < packets; ++n) feed(bvpPayload(deltas, n % 63 + 1), 0);
  const auto wrapped = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); };
  EXPECT_EQ(h->bvpSum1, wrapped(int64_t{start} + int64_t{packets} * 693));
  EXPECT_EQ(h->bvpSum2, wrapped(int64_t{-start} + int64_t{packets} * (630 - 64)));
  EXPECT_LT(h->bvpSum1, 0);
}

// Hostile gaps add thousands of fillers per packet; the counters stop at the
// top so the stream is still checked (a wrap to zero would silence the check).
TEST_F(PacketHandlerTest, SampleCountersSaturateInsteadOfOverflowing) {
  h->addSampleToAcc = [](void *, int, int, int) {};
  feed(accPayload(10), 2);
  h->accCount = INT32_MAX - 3;
  tavric_test::captureMessages();
  // From 10 to 9 the handler adds 253 filler packets and the packet itself, 254 * 6 = 1524
  // samples, far more than the 3 left below the limit.
  feed(accPayload(9), 2);
  feed(accPayload(20), 2);
  const std::string out = tavric_test::capturedMessages();
  EXPECT_EQ(h->accCount, INT32_MAX);
  EXPECT_NE(out.find("Got 20 expected 9 | Missing packets: 11"), std::string::npos);
}

}  // namespace

namespace {

Payload albaBvpPayload(uint8_t sequence) {
  Payload p{};
  p[18] = sequence;
  return p;
}

// The lost packets the handler reports are the ones it filled in, counted
// with each stream's own wrap: six bits for BVP from generation 3 on, a byte
// for generation 2's BVP and for EDA and acceleration.
TEST_F(PacketHandlerTest, CountingLossReportsThePacketsItFilledIn) {
  struct Case {
    const char *name;
    int generation;
    int index;
    Payload (*make)(uint8_t sequence);
    uint8_t last, next;
    int32_t lost;
  };
  const auto bvp = [](uint8_t s) { return bvpPayload({}, s); };
  const auto eda = [](uint8_t s) { return edaPayload({}, s); };
  const auto acc = [](uint8_t s) { return accPayload(s); };
  // The wrap decides the result: BVP from 62 to 2 is 2 - 62 + 63 = 3 steps, so 2 lost, and
  // generation 2 gets the same from 254 to 2 with 255.
  const Case cases[] = {
      {"BVP in order", 4, 0, bvp, 60, 61, 0},
      {"BVP across the six-bit wrap", 4, 0, bvp, 62, 2, 2},
      {"generation 2 BVP across the byte wrap", 2, 0, albaBvpPayload, 254, 2, 2},
      {"generation 2 BVP in order past 63", 2, 0, albaBvpPayload, 63, 64, 0},
      {"EDA gap", 3, 1, eda, 10, 13, 2},
      {"acceleration across the byte wrap", 3, 2, acc, 254, 1, 1},
      {"empty packet", 4, 2, acc, 10, 0, 0},
      {"temperature has no sequence", 4, 3, acc, 10, 200, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    use(deviceInfo(c.generation));
    PacketHandler_resetCounters(h);
    // The temporary payload lives until the full expression ends, so its data pointer stays valid
    // during the call.
    EXPECT_EQ(PacketHandler_handlePacketCountingLoss(h, c.make(c.last).data(), c.index), 0) << "first packet";
    const size_t before = rec.total();
    EXPECT_EQ(PacketHandler_handlePacketCountingLoss(h, c.make(c.next).data(), c.index), c.lost);
    if (c.index <= 2 && c.next != 0) {
      // Samples per packet times the lost packets plus the one received: EDA from 10 to 13 must
      // deliver 6 * 3 = 18. Empty packets deliver nothing and temperature has no sequence, so both
      // are left out.
      const size_t perPacket = c.index == 1 ? 6 : c.index == 2 ? 6 : c.generation == 2 ? 4 : 11;
      EXPECT_EQ(rec.total() - before, perPacket * static_cast<size_t>(c.lost + 1));
    }
  }
  EXPECT_EQ(PacketHandler_handlePacketCountingLoss(nullptr, accPayload(1).data(), 2), 0);
  EXPECT_EQ(PacketHandler_handlePacketCountingLoss(h, nullptr, 2), 0);
}

}  // namespace
