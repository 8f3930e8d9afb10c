/*
 * Turns sensor readings into fixed 20-byte payloads, then frames them for the host. Formats with
 * fields that straddle bytes go through BitWriter, which keeps a bit cursor over a zeroed payload;
 * byte-aligned formats store bytes directly. DeltaCoder holds the running sum between calls, so
 * one instance must see a channel's targets in sample order. hostPacket comes last and prepends
 * the characteristic to a finished payload.
 */
#include "tools/simulator/packet_encoders.h"

#include <algorithm>

namespace tavric::sim {

void BitWriter::put(uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i, ++bit_) {
    // The cursor still advances past the end, so only the bits outside 0..159 are lost.
    if (bit_ < 0 || bit_ >= 160) continue;
    const auto byte = static_cast<size_t>(bit_ / 8);
    const auto mask = static_cast<uint8_t>(0x80u >> (bit_ % 8));
    // Zero bits are cleared explicitly, so a field written after seeking back replaces the old
    // one.
    if ((value >> i) & 1u) bytes_[byte] = static_cast<uint8_t>(bytes_[byte] | mask);
    else bytes_[byte] = static_cast<uint8_t>(bytes_[byte] & ~mask);
  }
}

Payload encodeBvpDeltas(std::span<const int, 22> deltas, int sequence) {
  BitWriter w;
  // Masking keeps the 7-bit two's complement form: -1 becomes 0x7F, -64 becomes 0x40. The 22
  // deltas take 154 bits, and the sequence fills the last 6.
  for (int d : deltas) w.put(static_cast<uint32_t>(d) & 0x7Fu, 7);
  w.put(static_cast<uint32_t>(sequence) & 0x3Fu, 6);
  return w.bytes();
}

Payload encodeBvpWords(std::span<const RawSignals::Pair, 4> samples, int sequence) {
  Payload p{};
  for (size_t j = 0; j < 4; ++j) {
    // Each four-byte group holds the second argument's word, then the first's.
    const auto second = static_cast<uint16_t>(samples[j].second), first = static_cast<uint16_t>(samples[j].first);
    p[4 * j] = static_cast<uint8_t>(second >> 8);
    p[4 * j + 1] = static_cast<uint8_t>(second);
    p[4 * j + 2] = static_cast<uint8_t>(first >> 8);
    p[4 * j + 3] = static_cast<uint8_t>(first);
  }
  p[18] = static_cast<uint8_t>(sequence);
  return p;
}

Payload encodeEdaPairs(std::span<const RawSignals::Pair, 6> pairs, int sequence) {
  BitWriter w;
  for (const RawSignals::Pair &pair : pairs) {
    w.put(static_cast<uint32_t>(pair.first) & 0xFFFu, 12);
    w.put(static_cast<uint32_t>(pair.second) & 0xFFFu, 12);
  }
  // The pairs end at bit 144; jumping to 152 leaves byte 18 zero and puts the sequence in byte 19.
  w.seek(152);
  w.put(static_cast<uint32_t>(sequence), 8);
  return w.bytes();
}

Payload encodeEdaWords(std::span<const uint16_t, 12> words, int sequence) {
  BitWriter w;
  for (uint16_t word : words) w.put(word & 0xFFFu, 12);
  w.seek(152);
  w.put(static_cast<uint32_t>(sequence), 8);
  return w.bytes();
}

Payload encodeAcc(std::span<const RawSignals::Acc, 6> samples, int sequence) {
  Payload p{};
  for (size_t i = 0; i < 6; ++i) {
    p[3 * i] = static_cast<uint8_t>(samples[i].x);
    p[3 * i + 1] = static_cast<uint8_t>(samples[i].y);
    p[3 * i + 2] = static_cast<uint8_t>(samples[i].z);
  }
  p[19] = static_cast<uint8_t>(sequence);
  return p;
}

Payload encodeTemperature(std::span<const int, 8> raw) {
  Payload p{};
  for (size_t i = 0; i < 8; ++i) {
    const auto v = static_cast<uint16_t>(raw[i]);
    p[2 * i] = static_cast<uint8_t>(v);
    p[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return p;
}

Payload encodeBattery(std::span<const int, 16> raw) {
  BitWriter w;
  // Sixteen 10-bit fields fill all 160 bits, leaving no room for a sequence number.
  for (int r : raw) w.put(static_cast<uint32_t>(r) & 0x3FFu, 10);
  return w.bytes();
}

Payload encodeTag(uint32_t word) {
  Payload p{};
  for (size_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(word >> (8 * i));
  return p;
}

Payload encodeError(uint8_t code, uint32_t detail) {
  Payload p{};
  p[0] = code;
  for (size_t i = 0; i < 4; ++i) p[1 + i] = static_cast<uint8_t>(detail >> (8 * i));
  return p;
}

int DeltaCoder::next(long target) {
  // Measuring from the sum already sent carries any shortfall forward: from 0, a target of 100
  // gives 63, then 37 if repeated, with one saturation counted.
  const long want = target - static_cast<long>(sum_);
  const long d = std::clamp(want, -64L, 63L);
  if (d != want) ++saturated_;
  sum_ = static_cast<int32_t>(sum_ + d);
  return static_cast<int>(d);
}

Packet hostPacket(int characteristic, const Payload &payload, double time) {
  Packet p;
  p.time = time;
  p.characteristic = characteristic;
  p.bytes[0] = static_cast<uint8_t>(characteristic);
  std::copy(payload.begin(), payload.end(), p.bytes.begin() + 1);
  p.size = characteristic == kTag ? 22 : 21;
  return p;
}

}  // namespace tavric::sim
