// Any byte string as a stream of packets into the packet handler: every
// generation (0-4), every characteristic index from -1 to 7, both EDA formats
// and the generation-3 BVP condition, with counter resets in between.
//
// Input: byte 0 picks the device (generation = b % 5, bit 3 the 16 Hz EDA
// firmware, bit 4 the generation-3 delta firmware); then records of one
// control byte (index = c % 9 - 1, bit 7 resets the counters first) and up to
// 20 payload bytes, copied into an exactly 20-byte heap buffer so that any
// read past the payload is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavric/packets/packet_handler.h"
#include "tavric/platform/log.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

void onBvp(void *, int, int) {}
void onGsr(void *, uint16_t first, uint16_t second) {
  if (first > 4095 || second > 4095) fail();
}
void onAcc(void *, int x, int y, int z) {
  if (x < -128 || x > 127 || y < -128 || y > 127 || z < -128 || z > 127) fail();
}
void onBattery(void *, uint16_t raw) {
  if (raw > 1023) fail();
}
void onSt(void *, int raw) {
  if (raw < -32768 || raw > 32767) fail();
}
void onTag(void *, uint32_t) {}
void onError(void *, const uint8_t *payload) {
  volatile uint8_t sink = payload[0] ^ payload[19];
  (void)sink;
}

// The 6-pair format delivers 12-bit words whole; the 16 Hz format a 10-bit
// fine value and the running base.
void onGsr16(void *, uint16_t value, uint16_t) {
  if (value > 1023) fail();
}

}  // namespace

// Gap messages are exercised, not read.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tavric_setLogHandler([](void *, int, const char *, const char *) {}, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  PacketHandler *h = nullptr;
  PacketHandler_init(&h);
  if (!h) return 0;
  DeviceInfo info{};
  info.generation = data[0] % 5;
  const bool eda16Hz = (data[0] >> 3) & 1;
  info.version5 = eda16Hz ? 2 : 1;
  info.version6 = eda16Hz ? 318 : 317;
  info.version2 = ((data[0] >> 4) & 1) ? 2 : 1;
  info.version3 = 1;
  PacketHandler_setDeviceInfo(h, &info);
  const PacketHandlerSlots slots = {
      onBvp, (eda16Hz && info.generation == 4) ? onGsr16 : onGsr, onAcc, onBattery, onSt, onTag, onError};
  PacketHandler_setSlots(h, nullptr, &slots);

  auto *payload = static_cast<uint8_t *>(std::malloc(TAVRIC_PACKET_PAYLOAD_SIZE));
  size_t pos = 1;
  while (pos < size) {
    const uint8_t control = data[pos++];
    const int index = control % 9 - 1;
    if (control & 0x80) PacketHandler_resetCounters(h);
    std::memset(payload, 0, TAVRIC_PACKET_PAYLOAD_SIZE);
    const size_t n = size - pos < TAVRIC_PACKET_PAYLOAD_SIZE ? size - pos : TAVRIC_PACKET_PAYLOAD_SIZE;
    std::memcpy(payload, data + pos, n);
    pos += n;
    PacketHandler_handlePacket(h, payload, index);
    if (h->bvpCount < 0 || h->edaCount < 0 || h->accCount < 0 || h->batteryStarted > 1) fail();
  }
  std::free(payload);
  PacketHandler_dealloc(h);
  return 0;
}
