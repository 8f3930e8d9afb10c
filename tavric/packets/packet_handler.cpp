/*
 * Unpacks 20-byte notification payloads into BVP, EDA, acceleration, temperature, battery and tag
 * samples and passes them to the matching slots of a PacketHandler. PacketHandler_handlePacket
 * picks a decoder by the generation in the stored device record, so a handler needs that record
 * and its slots set before packets yield samples. BVP, EDA and acceleration keep a count and a
 * last sequence number in the handler, and the loss-counting entry point compares that state from
 * before and after the same dispatch. The decodeSample functions unpack a payload without touching
 * a handler.
 */
#include "tavric/packets/packet_handler.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "tavric/packets/packet_handler_alba.h"
#include "tavric/packets/packet_handler_brio.h"
#include "tavric/packets/packet_handler_cora.h"
#include "tavric/packets/packet_handler_internal.h"
#include "tavric/platform/record_layout_internal.h"

// offsetof is only guaranteed for standard-layout types, so the offset checks below rest on this
// one.
static_assert(std::is_standard_layout_v<PacketHandler>);
static_assert(offsetof(PacketHandler, lastBvpSequence) == 0);
static_assert(offsetof(PacketHandler, bvpSum1) == 4);
static_assert(offsetof(PacketHandler, deviceInfo) == 28);

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers fill their own device record and hand it over.
static_assert(offsetof(DeviceInfo, deviceId) == 0);
static_assert(offsetof(DeviceInfo, generation) == 256);
static_assert(offsetof(DeviceInfo, extraCode) == 260);
static_assert(offsetof(DeviceInfo, version1) == 264);
static_assert(offsetof(DeviceInfo, version2) == 268);
static_assert(offsetof(DeviceInfo, version3) == 272);
static_assert(offsetof(DeviceInfo, version4) == 276);
static_assert(offsetof(DeviceInfo, version5) == 280);
static_assert(offsetof(DeviceInfo, version6) == 284);
// 256 bytes of ID plus eight 4-byte integers, with no padding: 256 + 32 = 288.
static_assert(sizeof(DeviceInfo) == 288);

// Native callers fill the slots and read the counters in place, on 64-bit
// targets and on 32-bit ARM (the second figure); new fields go after the
// last slot.
static_assert(offsetof(PacketHandler, lastEdaSequence) == 1);
static_assert(offsetof(PacketHandler, lastAccSequence) == 2);
static_assert(offsetof(PacketHandler, batteryStarted) == 3);
static_assert(offsetof(PacketHandler, bvpSum2) == 8);
static_assert(offsetof(PacketHandler, bvpCount) == 12);
static_assert(offsetof(PacketHandler, edaCount) == 16);
static_assert(offsetof(PacketHandler, accCount) == 20);
static_assert(offsetof(PacketHandler, edaBase) == 24);
// deviceInfo ends at 28 + 288 = 316. Four-byte pointers can start right there, while eight-byte
// ones are padded to 320.
static_assert(laid_out(offsetof(PacketHandler, userData), 320, 316));
static_assert(laid_out(offsetof(PacketHandler, addSampleToBvp), 328, 320));
static_assert(laid_out(offsetof(PacketHandler, addSampleToGsr), 336, 324));
static_assert(laid_out(offsetof(PacketHandler, addSampleToAcc), 344, 328));
static_assert(laid_out(offsetof(PacketHandler, addSampleToBattery), 352, 332));
static_assert(laid_out(offsetof(PacketHandler, addSampleToSt), 360, 336));
static_assert(laid_out(offsetof(PacketHandler, addSampleToTag), 368, 340));
static_assert(laid_out(offsetof(PacketHandler, logErrorPacketFromDevice), 376, 344));
// The last slot ends at 376 + 8 = 384, or 344 + 4 = 348. A lower bound is enough because filling
// sits after the slots.
static_assert(laid_out_at_least(sizeof(PacketHandler), 384, 348));

namespace tavric::packets {
namespace {

// 22 deltas of 7 bits take bits 0 to 153 and the 6-bit sequence number the rest: 160 bits, exactly
// 20 bytes.
constexpr int kBvpDeltas = 22;
constexpr int kBvpSamples = 11;
constexpr int kEdaWords = 12;
constexpr int kEdaPairs = 6;
constexpr int kAccSamples = 6;
constexpr int kTemperatureSamples = 8;
constexpr int kBatteryReadings = 16;
constexpr int kBatteryDelivered = 14;
// The first battery packet after a reset carries one valid reading only.
constexpr int kFirstBatteryReading = 13;

}  // namespace

// The slot receives running sums, not deltas. The sums advance even when the BVP slot is null, so
// a slot attached later continues from the current level.
void handleBvpDeltas(PacketHandler *h, const uint8_t *payload) {
  const unsigned sequence = readBits<6>(payload, 154);
  // Reads the sums at the time of the call. It is handed over before the loop below adds any
  // delta, so a filler repeats the level the previous packet ended on.
  const auto repeatLast = [h] {
    if (h->addSampleToBvp) h->addSampleToBvp(h->userData, h->bvpSum1, h->bvpSum2);
  };
  if (!acceptSequence(h->bvpCount, h->lastBvpSequence, sequence, kSixBitSequenceModulus, kBvpSamples, GapReport::None,
                      h->filling, repeatLast))
    return;
  for (int j = 0; j < kBvpDeltas / 2; ++j) {
    const int32_t even = signExtend<7>(readBits<7>(payload, 7u * (2 * j)));
    const int32_t odd = signExtend<7>(readBits<7>(payload, 7u * (2 * j + 1)));
    // Odd-numbered deltas feed the first value and even-numbered ones the second. With sums 100
    // and 200, delta 0 = 3 and delta 1 = -2, the slot gets (98, 203).
    h->bvpSum1 = wrapAdd(h->bvpSum1, odd);
    h->bvpSum2 = wrapAdd(h->bvpSum2, even);
    if (h->addSampleToBvp) h->addSampleToBvp(h->userData, h->bvpSum1, h->bvpSum2);
  }
  // Counted with or without a slot, because PacketHandler_handlePacketCountingLoss reads an
  // unchanged count as a packet that brought nothing.
  h->bvpCount = addCount(h->bvpCount, kBvpSamples);
}

// Twelve 12-bit words fill bytes 0 to 17; byte 18 is not read and byte 19 is the sequence number.
void handleEdaPairs(PacketHandler *h, const uint8_t *payload) {
  const unsigned sequence = payload[19];
  const auto word = [payload](int k) { return static_cast<uint16_t>(readBits<12>(payload, 12u * k)); };
  const uint16_t w0 = word(0), w1 = word(1);
  // Unlike the BVP filler, this one emits the first pair of the arriving packet, not the last pair
  // delivered.
  const auto firstPair = [h, w0, w1] {
    if (h->addSampleToGsr) h->addSampleToGsr(h->userData, w0, w1);
  };
  if (!acceptSequence(h->edaCount, h->lastEdaSequence, sequence, kByteSequenceModulus, kEdaPairs, GapReport::Eda,
                      h->filling, firstPair))
    return;
  for (int i = 0; i < kEdaPairs; ++i) {
    if (h->addSampleToGsr) h->addSampleToGsr(h->userData, word(2 * i), word(2 * i + 1));
  }
  h->edaCount = addCount(h->edaCount, kEdaPairs);
}

void handleAcceleration(PacketHandler *h, const uint8_t *payload) {
  const unsigned sequence = payload[19];
  // The int8_t cast restores the sign before widening: byte 0xFF becomes -1, not 255.
  const auto axis = [payload](int k) { return static_cast<int>(static_cast<int8_t>(payload[k])); };
  const auto firstSample = [h, &axis] {
    if (h->addSampleToAcc) h->addSampleToAcc(h->userData, axis(0), axis(1), axis(2));
  };
  if (!acceptSequence(h->accCount, h->lastAccSequence, sequence, kByteSequenceModulus, kAccSamples, GapReport::Acc,
                      h->filling, firstSample))
    return;
  for (int i = 0; i < kAccSamples; ++i) {
    if (h->addSampleToAcc) h->addSampleToAcc(h->userData, axis(3 * i), axis(3 * i + 1), axis(3 * i + 2));
  }
  h->accCount = addCount(h->accCount, kAccSamples);
}

// There is no sequence number or count here, so a lost or repeated packet leaves no trace in the
// handler.
void handleTemperature(PacketHandler *h, const uint8_t *payload) {
  if (!h->addSampleToSt) return;
  for (int i = 0; i < kTemperatureSamples; ++i) {
    h->addSampleToSt(h->userData, static_cast<int16_t>(readLe16(payload + 2 * i)));
  }
}

void handleBattery(PacketHandler *h, const uint8_t *payload) {
  const auto reading = [payload](int k) { return static_cast<uint16_t>(readBits<10>(payload, 10u * k)); };
  if (h->batteryStarted == 0) {
    // Set before the slot is checked, so the first packet uses up the single-reading case even
    // when nobody receives it.
    h->batteryStarted = 1;
    if (h->addSampleToBattery) h->addSampleToBattery(h->userData, reading(kFirstBatteryReading));
    return;
  }
  if (!h->addSampleToBattery) return;
  // Readings 14 and 15 are not delivered; PacketHandler_decodeSampleFromCharacteristic10 does
  // return them.
  for (int k = 0; k < kBatteryDelivered; ++k) h->addSampleToBattery(h->userData, reading(k));
}

void handleTag(PacketHandler *h, const uint8_t *payload) {
  // Least significant byte first: 01 02 00 00 gives 513. Each byte is widened to unsigned before
  // shifting, since a shift by 24 as int could reach the sign bit.
  const uint32_t word = static_cast<uint32_t>(payload[0]) | (static_cast<uint32_t>(payload[1]) << 8) |
                        (static_cast<uint32_t>(payload[2]) << 16) | (static_cast<uint32_t>(payload[3]) << 24);
  if (h->addSampleToTag) h->addSampleToTag(h->userData, word);
}

}  // namespace tavric::packets

using namespace tavric::packets;

namespace {

// A stream's sequence state as the handler keeps it, and where its number
// wraps; null fields for packet types without a sequence number.
struct SequenceState {
  // Both pointers refer to live handler fields, so reading them again after a packet shows the
  // updated state.
  const int32_t *count;
  const uint8_t *last;
  int modulus;
};

// The modulus must match the one the stream's decoder wraps with, or losses across a wrap are
// miscounted; for BVP it depends on the generation.
SequenceState sequenceStateOf(const PacketHandler *h, int characteristicIndex) {
  switch (characteristicIndex) {
    case 0:
      return {&h->bvpCount, &h->lastBvpSequence,
              h->deviceInfo.generation == 2 ? kByteSequenceModulus : kSixBitSequenceModulus};
    case 1: return {&h->edaCount, &h->lastEdaSequence, kByteSequenceModulus};
    case 2: return {&h->accCount, &h->lastAccSequence, kByteSequenceModulus};
    default: return {nullptr, nullptr, 0};
  }
}

}  // namespace

extern "C" {

// *p must be null or a live handler, because it is freed first. The zero fill leaves generation 0,
// so packets are ignored until a device record is set.
void PacketHandler_init(PacketHandler **p) {
  if (!p) return;
  PacketHandler_dealloc(*p);
  *p = static_cast<PacketHandler *>(std::calloc(1, sizeof(PacketHandler)));
}

void PacketHandler_dealloc(PacketHandler *h) { std::free(h); }

// With the counts back at 0, the next packet of each stream is treated as a first one, and BVP
// levels restart from 0.
void PacketHandler_resetCounters(PacketHandler *h) {
  if (!h) return;
  h->lastBvpSequence = 0;
  h->lastEdaSequence = 0;
  h->lastAccSequence = 0;
  h->batteryStarted = 0;
  h->bvpSum1 = 0;
  h->bvpSum2 = 0;
  h->bvpCount = 0;
  h->edaCount = 0;
  h->accCount = 0;
  h->edaBase = 0;
}

// The counter block is left alone, so sequence numbers and sums carry over to the new device
// unless PacketHandler_resetCounters is called too.
void PacketHandler_setDeviceInfo(PacketHandler *h, const DeviceInfo *info) {
  if (!h || !info) return;
  std::memcpy(&h->deviceInfo, info, sizeof(DeviceInfo));
}

void PacketHandler_handlePacket(PacketHandler *h, const uint8_t *payload, int characteristicIndex) {
  if (!h || !payload) return;
  switch (h->deviceInfo.generation) {
    case 2: PacketHandler_handlePacketForAlba(h, payload, characteristicIndex); break;
    case 3: PacketHandler_handlePacketForBrio(h, payload, characteristicIndex); break;
    case 4: PacketHandler_handlePacketForCora(h, payload, characteristicIndex); break;
    default: break;
  }
}

// The slot pointers are copied, so *slots may go away afterwards; what userData points to must
// stay valid while packets are handled.
void PacketHandler_setSlots(PacketHandler *h, void *userData, const PacketHandlerSlots *slots) {
  if (!h || !slots) return;
  h->userData = userData;
  h->addSampleToBvp = slots->bvp;
  h->addSampleToGsr = slots->gsr;
  h->addSampleToAcc = slots->acc;
  h->addSampleToBattery = slots->battery;
  h->addSampleToSt = slots->temperature;
  h->addSampleToTag = slots->tag;
  h->logErrorPacketFromDevice = slots->errorReport;
}

int32_t PacketHandler_handlePacketCountingLoss(PacketHandler *h, const uint8_t *payload, int characteristicIndex) {
  if (!h || !payload) return 0;
  const SequenceState state = sequenceStateOf(h, characteristicIndex);
  if (state.count == nullptr) {
    PacketHandler_handlePacket(h, payload, characteristicIndex);
    return 0;
  }
  // Saved by value before the dispatch, which overwrites the fields behind the pointers.
  const int32_t countBefore = *state.count;
  const uint8_t lastBefore = *state.last;
  PacketHandler_handlePacket(h, payload, characteristicIndex);
  // An unchanged count: an empty packet, a generation without this stream,
  // or none at all. A first packet has nothing before it to have lost.
  if (*state.count == countBefore || countBefore <= 0) return 0;
  // With a modulus of 64, last 62 and now 1 give -61 + 64 = 3, so two packets (63 and 0) were
  // lost. A gap of 0 or 1 means none.
  int gap = static_cast<int>(*state.last) - static_cast<int>(lastBefore);
  if (gap < 0) gap += state.modulus;
  return gap >= 2 ? gap - 1 : 0;
}

void PacketHandler_decodeSampleFromCharacteristic7(const uint8_t *payload, int8_t out[23]) {
  if (!out) return;
  // Cleared before the payload check, so a null payload yields all zeros.
  std::memset(out, 0, 23 * sizeof(int8_t));
  if (!payload) return;
  for (int k = 0; k < kBvpDeltas; ++k) out[k] = static_cast<int8_t>(signExtend<7>(readBits<7>(payload, 7u * k)));
  out[22] = static_cast<int8_t>(readBits<6>(payload, 154));
}

int PacketHandler_decodeSampleFromCharacteristic10(const uint8_t *payload, int16_t out[16]) {
  if (!out) return 0;
  std::memset(out, 0, kBatteryReadings * sizeof(int16_t));
  if (!payload) return 0;
  for (int k = 0; k < kBatteryReadings; ++k) out[k] = static_cast<int16_t>(readBits<10>(payload, 10u * k));
  return TAVRIC_PACKET_PAYLOAD_SIZE;
}

// A return of 0 can mean a null argument or a sequence byte of 0.
int PacketHandler_decodeSampleFromCharacteristic12(const uint8_t *payload, int16_t out[13]) {
  if (!out) return 0;
  std::memset(out, 0, 13 * sizeof(int16_t));
  if (!payload) return 0;
  for (int k = 0; k < kEdaWords; ++k) out[k] = static_cast<int16_t>(readBits<12>(payload, 12u * k));
  // Sign-extended, unlike the handler's own sequence state: byte 200 appears here as -56.
  out[12] = static_cast<int8_t>(payload[19]);
  return out[12];
}

}  // extern "C"
