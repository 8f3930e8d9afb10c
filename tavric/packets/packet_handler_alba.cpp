#include "tavric/packets/packet_handler_alba.h"

#include "tavric/packets/packet_handler_internal.h"

namespace tavric::packets {
namespace {

constexpr int kBvpSamples = 4;

// Four samples of absolute values: sample j is the word pair (W[2j+1], W[2j]),
// big-endian words in bytes 0-15, the sequence number in byte 18.
void handleBvpWords(PacketHandler *h, const uint8_t *payload) {
  const unsigned sequence = payload[18];
  // Fillers carry the words as unsigned values, the packet's own samples as
  // signed ones.
  const int fillerFirst = readBe16(payload + 2);
  const int fillerSecond = readBe16(payload);
  const auto filler = [h, fillerFirst, fillerSecond] {
    if (h->addSampleToBvp) h->addSampleToBvp(h->userData, fillerFirst, fillerSecond);
  };
  if (!acceptSequence(h->bvpCount, h->lastBvpSequence, sequence, kByteSequenceModulus, kBvpSamples, GapReport::None,
                      h->filling, filler))
    return;
  for (int j = 0; j < kBvpSamples; ++j) {
    const int first = static_cast<int16_t>(readBe16(payload + 4 * j + 2));
    const int second = static_cast<int16_t>(readBe16(payload + 4 * j));
    if (h->addSampleToBvp) h->addSampleToBvp(h->userData, first, second);
  }
  h->bvpCount = addCount(h->bvpCount, kBvpSamples);
}

}  // namespace
}  // namespace tavric::packets

extern "C" void PacketHandler_handlePacketForAlba(PacketHandler *h, const uint8_t *payload, int characteristicIndex) {
  using namespace tavric::packets;
  if (!h || !payload) return;
  switch (characteristicIndex) {
    case 0: handleBvpWords(h, payload); break;
    case 2: handleAcceleration(h, payload); break;
    case 3: handleTemperature(h, payload); break;
    case 4: handleBattery(h, payload); break;
    case 5: handleTag(h, payload); break;
    default: break;
  }
}
