// Payload encoders of every wristband packet type (the 20 bytes after the
// host's prefix byte), and the stateful encoders of the delta-coded streams.
// Part of the simulator library; the fuzz seeds and tests build packets with
// them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tools/simulator/simulator.h"

namespace tavric::sim {

using Payload = std::array<uint8_t, 20>;

// Packs fields most significant bit first, from bit 0 (byte 0, bit 7) on.
class BitWriter {
 public:
  // Writes the low `width` bits of value at the current position; fields
  // that would run past bit 159 are cut there.
  void put(uint32_t value, int width);
  void seek(int bit) { bit_ = bit; }
  const Payload &bytes() const { return bytes_; }

 private:
  Payload bytes_{};
  int bit_ = 0;
};

// Generations 3 and 4, type 0: 22 deltas in -64..63, pairs (green, red) per
// sample in the order the decoder sums them; sequence 1..63.
Payload encodeBvpDeltas(std::span<const int, 22> deltas, int sequence);
// Generation 2, type 0: four (first, second) samples of signed 16-bit values;
// sequence 1..255 in byte 18.
Payload encodeBvpWords(std::span<const RawSignals::Pair, 4> samples, int sequence);
// Type 1, six (fast, slow) pairs of 12-bit words; sequence 1..255.
Payload encodeEdaPairs(std::span<const RawSignals::Pair, 6> pairs, int sequence);
// Type 1, 16 Hz format: twelve words of a 2-bit code and a 10-bit value
// (code 3 takes the next word whole); sequence 1..255.
Payload encodeEdaWords(std::span<const uint16_t, 12> words, int sequence);
// Type 2: six samples of three signed bytes; sequence 1..255.
Payload encodeAcc(std::span<const RawSignals::Acc, 6> samples, int sequence);
// Type 3: eight signed 16-bit little-endian readings.
Payload encodeTemperature(std::span<const int, 8> raw);
// Type 4: sixteen 10-bit readings.
Payload encodeBattery(std::span<const int, 16> raw);
// Type 5: one 32-bit little-endian word.
Payload encodeTag(uint32_t word);
// Type 6 (generation 4): an error report; the library passes it on unread.
Payload encodeError(uint8_t code, uint32_t detail);

// Delta coder of one optical channel. The wristband sends 7-bit differences
// from a running sum that starts at 0; a change it cannot express in one
// sample is clamped and the rest carried into the following samples.
class DeltaCoder {
 public:
  // Returns the delta for the next target value and advances the sum.
  int next(long target);
  int32_t sum() const { return sum_; }
  int saturated() const { return saturated_; }

 private:
  int32_t sum_ = 0;
  int saturated_ = 0;
};

// Next sequence number after s: 1..modulus, never 0.
inline int nextSequence(int s, int modulus) { return s % modulus + 1; }

// Host array of a packet: the prefix byte (the characteristic index), the
// payload, and for a tag packet one trailing byte.
Packet hostPacket(int characteristic, const Payload &payload, double time);

}  // namespace tavric::sim
