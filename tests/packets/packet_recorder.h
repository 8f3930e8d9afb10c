// Test helpers for the packet decoders: a recorder behind all seven slots and a
// writer that packs MSB-first bit fields into a 20-byte payload.
#ifndef TAVRIC_TESTS_PACKETS_PACKET_RECORDER_H
#define TAVRIC_TESTS_PACKETS_PACKET_RECORDER_H

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log_capture.h"
#include "tavric/packets/packet_handler.h"

namespace packet_test {

using Payload = std::array<uint8_t, TAVRIC_PACKET_PAYLOAD_SIZE>;

// Both members are int so that signed BVP values and unsigned 16-bit GSR values fit the same type
// unchanged. The defaulted equality lets a test compare a whole vector of samples in one
// expectation.
struct Pair {
  int first, second;
  bool operator==(const Pair &) const = default;
};
struct Acc {
  int x, y, z;
  bool operator==(const Acc &) const = default;
};

struct Recorder {
  std::vector<Pair> bvp, gsr;
  std::vector<Acc> acc;
  std::vector<int> battery, st;
  std::vector<uint32_t> tags;
  std::vector<Payload> errors;
  // None of the callbacks that attach installs changes this, so it stays 0 unless a test writes to
  // it, and total leaves it out.
  int foreignUserData = 0;

  size_t total() const {
    return bvp.size() + gsr.size() + acc.size() + battery.size() + st.size() + tags.size() + errors.size();
  }
  // Assigns over the same object, so the address a handler holds in userData stays valid and
  // recording goes on.
  void clear() { *this = Recorder{}; }
};

inline Recorder *self(void *userData) { return static_cast<Recorder *>(userData); }

// The slots take plain function pointers, so the lambdas capture nothing and reach the recorder
// through userData. The recorder must therefore stay at its address for as long as the handler may
// call back.
inline void attach(PacketHandler *h, Recorder *r) {
  h->userData = r;
  h->addSampleToBvp = [](void *u, int a, int b) { self(u)->bvp.push_back({a, b}); };
  h->addSampleToGsr = [](void *u, uint16_t a, uint16_t b) { self(u)->gsr.push_back({a, b}); };
  h->addSampleToAcc = [](void *u, int x, int y, int z) { self(u)->acc.push_back({x, y, z}); };
  h->addSampleToBattery = [](void *u, uint16_t raw) { self(u)->battery.push_back(raw); };
  h->addSampleToSt = [](void *u, int raw) { self(u)->st.push_back(raw); };
  h->addSampleToTag = [](void *u, uint32_t w) { self(u)->tags.push_back(w); };
  h->logErrorPacketFromDevice = [](void *u, const uint8_t *p) {
    Payload copy;
    // Copies the bytes so the record does not depend on the pointer after the callback returns; p
    // must have a full payload behind it.
    for (size_t i = 0; i < copy.size(); ++i) copy[i] = p[i];
    self(u)->errors.push_back(copy);
  };
}

// Packs fields of the given width, most significant bit first, from bit 0 on.
class BitWriter {
 public:
  // Bits are only ever set, over a payload that starts at zero. After put(7, 0x7F) byte 0 is 0xFE;
  // put(7, 1) then covers bits 7 to 13 and sets 0x04 in byte 1. Value bits above width are
  // ignored, and the widths together must not pass 160 bits.
  BitWriter &put(unsigned width, uint32_t value) {
    for (unsigned i = 0; i < width; ++i) {
      const bool bit = (value >> (width - 1 - i)) & 1u;
      if (bit) payload_[(pos_ + i) / 8] |= static_cast<uint8_t>(0x80u >> ((pos_ + i) % 8));
    }
    pos_ += width;
    return *this;
  }
  Payload done() const { return payload_; }

 private:
  Payload payload_{};
  unsigned pos_ = 0;
};

// A generation-4 BVP payload: 22 7-bit deltas then the 6-bit sequence number.
inline Payload bvpPayload(const std::array<int, 22> &deltas, unsigned sequence) {
  BitWriter w;
  // The mask keeps the low seven bits of the two's complement, so -1 becomes 0x7F and -64 becomes
  // 0x40. 22 deltas and the sequence fill 154 + 6 = 160 bits exactly.
  for (int d : deltas) w.put(7, static_cast<uint32_t>(d) & 0x7Fu);
  w.put(6, sequence);
  return w.done();
}

// Twelve 12-bit words, byte 18 left zero, byte 19 the sequence number.
inline Payload edaPayload(const std::array<uint32_t, 12> &words, uint8_t sequence) {
  BitWriter w;
  for (uint32_t word : words) w.put(12, word);
  Payload p = w.done();
  p[19] = sequence;
  return p;
}

// Each axis takes one byte in two's complement, so -2 is stored as 0xFE. The samples fill bytes 0
// to 17 and byte 18 stays zero.
inline Payload accPayload(const std::array<Acc, 6> &samples, uint8_t sequence) {
  Payload p{};
  for (size_t i = 0; i < samples.size(); ++i) {
    p[3 * i] = static_cast<uint8_t>(samples[i].x);
    p[3 * i + 1] = static_cast<uint8_t>(samples[i].y);
    p[3 * i + 2] = static_cast<uint8_t>(samples[i].z);
  }
  p[19] = sequence;
  return p;
}

// Fixed samples for tests that care only about the sequence; the last one holds both ends of the
// signed byte range, -128 and 127.
inline Payload accPayload(uint8_t sequence) {
  return accPayload({Acc{1, -2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}, {-128, 127, 0}}, sequence);
}

inline DeviceInfo deviceInfo(int generation, int version2 = 0, int version3 = 0, int version5 = 0, int version6 = 0) {
  DeviceInfo info{};
  info.generation = generation;
  info.version2 = version2;
  info.version3 = version3;
  info.version5 = version5;
  info.version6 = version6;
  return info;
}

// A generation-4 handler wired to a recorder, for the decoder tests.
class HandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    PacketHandler_init(&h);
    // A fatal assertion leaves SetUp here, before attach would write through a null handler.
    ASSERT_NE(h, nullptr);
    attach(h, &rec);
    use(deviceInfo(4));
  }
  void TearDown() override { PacketHandler_dealloc(h); }
  void use(const DeviceInfo &info) { PacketHandler_setDeviceInfo(h, &info); }
  void feed(const Payload &p, int index) { PacketHandler_handlePacket(h, p.data(), index); }
  // Capturing starts afresh right before the packet, so the text returned belongs to this packet
  // alone, and the default log handler is back afterwards.
  std::string feedCapturing(const Payload &p, int index) {
    tavric_test::captureMessages();
    feed(p, index);
    return tavric_test::capturedMessages();
  }

  PacketHandler *h = nullptr;
  Recorder rec;
};

}  // namespace packet_test

#endif
