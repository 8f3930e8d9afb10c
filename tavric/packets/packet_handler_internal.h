// Shared by the generation decoders: the bit reader of the packed formats,
// the sequence check with gap filling, and the packet types that every
// generation lays out the same way.
#ifndef TAVRIC_PACKETS_PACKET_HANDLER_INTERNAL_H
#define TAVRIC_PACKETS_PACKET_HANDLER_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <limits>

#include "tavric/packets/packet_handler.h"
#include "tavric/platform/log.h"

namespace tavric::packets {

inline constexpr unsigned kPayloadBits = TAVRIC_PACKET_PAYLOAD_SIZE * 8;

// Field of Width bits starting at bit `bit` (0 = MSB of byte 0). Only the
// bytes that hold the field are read, so a field ending at bit 159 never
// touches byte 20.
template <unsigned Width>
constexpr uint32_t readBits(const uint8_t *payload, unsigned bit) {
  static_assert(Width >= 1 && Width <= 24);
  const unsigned first = bit >> 3;
  const unsigned last = (bit + Width - 1) >> 3;
  uint32_t window = 0;
  for (unsigned i = first; i <= last; ++i) window = (window << 8) | payload[i];
  const unsigned trailing = (last + 1) * 8 - (bit + Width);
  return (window >> trailing) & ((1u << Width) - 1u);
}

template <unsigned Width>
constexpr int32_t signExtend(uint32_t field) {
  constexpr uint32_t sign = 1u << (Width - 1);
  return static_cast<int32_t>(field ^ sign) - static_cast<int32_t>(sign);
}

constexpr uint16_t readLe16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
constexpr uint16_t readBe16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The counters only answer "has this stream delivered since the reset"; hostile
// gaps can add thousands of fillers per packet, so they stop at the top
// instead of overflowing back to zero or below.
inline int32_t addCount(int32_t count, int32_t n) {
  constexpr int32_t top = std::numeric_limits<int32_t>::max();
  return count > top - n ? top : count + n;
}

// Two's complement wrap of the 32-bit running sums, without signed overflow.
inline int32_t wrapAdd(int32_t sum, int32_t delta) {
  return static_cast<int32_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(delta));
}

enum class GapReport { None, Eda, Acc };

// Where each stream's sequence number wraps: the six-bit BVP field of the
// later generations, and the byte every other stream (generation 2's BVP
// included) carries.
inline constexpr int kByteSequenceModulus = 255;
inline constexpr int kSixBitSequenceModulus = 63;

// The sequence rule shared by every stream that carries a sequence number:
// 0 marks an empty packet (false, nothing changes); a gap of two or more
// after a delivered packet is reported and filled with `perPacket` filler
// samples per lost packet. On true the caller delivers the packet itself.
template <class Filler>
bool acceptSequence(int32_t &count, uint8_t &last, unsigned sequence, int modulus, int32_t perPacket,
                    GapReport report, int32_t &filling, Filler &&fill) {
  if (sequence == 0) return false;
  if (count > 0) {
    int gap = static_cast<int>(sequence) - static_cast<int>(last);
    if (gap < 0) gap += modulus;
    if (gap >= 2) {
      if (report == GapReport::Eda) {
        tavric_log(TAVRIC_LOG_WARNING, "PacketHandler",
                   "[PacketHandler_handlePacket] Out of order EDA packet. %d %d | %d", static_cast<int>(sequence),
                   static_cast<int>(last), gap);
      } else if (report == GapReport::Acc) {
        tavric_log(TAVRIC_LOG_WARNING, "PacketHandler",
                   "[PacketHandler_handlePacket] Out of order ACC packet. Got %d expected %d | Missing packets: %d",
                   static_cast<int>(sequence), static_cast<int>(last), gap);
      }
      filling = 1;
      for (int lost = 1; lost < gap; ++lost) {
        for (int32_t i = 0; i < perPacket; ++i) fill();
        count = addCount(count, perPacket);
      }
      filling = 0;
    }
  }
  last = static_cast<uint8_t>(sequence);
  return true;
}

// Packet types whose layout generations 3 and 4 share (BVP deltas, 6-pair EDA)
// and that all three share (acceleration, temperature, battery, tag).
void handleBvpDeltas(PacketHandler *h, const uint8_t *payload);
void handleEdaPairs(PacketHandler *h, const uint8_t *payload);
void handleAcceleration(PacketHandler *h, const uint8_t *payload);
void handleTemperature(PacketHandler *h, const uint8_t *payload);
void handleBattery(PacketHandler *h, const uint8_t *payload);
void handleTag(PacketHandler *h, const uint8_t *payload);

}  // namespace tavric::packets

#endif
