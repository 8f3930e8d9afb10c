#include "tavric/packets/packet_handler_cora.h"

#include "tavric/packets/packet_handler_internal.h"

namespace tavric::packets {
namespace {

constexpr int kEdaWords = 12;
constexpr int32_t kEda16HzPerPacket = 12;
constexpr int32_t kEdaBaseStep = 9;

// Firmware that reports version5 2 and version6 above 317 streams EDA at 16 Hz.
bool usesEda16Hz(const DeviceInfo &info) { return info.version5 == 2 && info.version6 > 317; }

uint16_t low16(int32_t v) { return static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu); }

// Each word is a 2-bit code that moves the running base and a 10-bit fine
// value. Code 3 loads the base from the next word, which yields no sample.
void handleEda16Hz(PacketHandler *h, const uint8_t *payload) {
  const unsigned sequence = payload[19];
  int32_t words[kEdaWords + 1];
  for (int k = 0; k < kEdaWords; ++k) words[k] = static_cast<int32_t>(readBits<12>(payload, 12u * k));
  // A code 3 in the last word loads the base from the sequence byte.
  words[kEdaWords] = static_cast<int8_t>(payload[19]);

  const uint16_t fillerValue = static_cast<uint16_t>(words[0] & 0x3FF);
  const auto filler = [h, fillerValue] {
    if (h->addSampleToGsr) h->addSampleToGsr(h->userData, fillerValue, low16(h->edaBase));
  };
  if (!acceptSequence(h->edaCount, h->lastEdaSequence, sequence, kByteSequenceModulus, kEda16HzPerPacket,
                      GapReport::Eda, h->filling, filler)) {
    return;
  }
  for (int j = 0; j < kEdaWords; ++j) {
    const int32_t code = words[j] >> 10;
    const uint16_t value = static_cast<uint16_t>(words[j] & 0x3FF);
    if (code == 1) {
      h->edaBase = wrapAdd(h->edaBase, kEdaBaseStep);
    } else if (code == 2) {
      h->edaBase = wrapAdd(h->edaBase, -kEdaBaseStep);
    } else if (code == 3) {
      ++j;
      h->edaBase = words[j] - kEdaBaseStep;
    }
    if (h->addSampleToGsr) h->addSampleToGsr(h->userData, value, low16(h->edaBase));
    h->edaCount = addCount(h->edaCount, 1);
  }
}

}  // namespace
}  // namespace tavric::packets

extern "C" void PacketHandler_handlePacketForCora(PacketHandler *h, const uint8_t *payload, int characteristicIndex) {
  using namespace tavric::packets;
  if (!h || !payload) return;
  switch (characteristicIndex) {
    case 0: handleBvpDeltas(h, payload); break;
    case 1:
      if (usesEda16Hz(h->deviceInfo)) {
        handleEda16Hz(h, payload);
      } else {
        handleEdaPairs(h, payload);
      }
      break;
    case 2: handleAcceleration(h, payload); break;
    case 3: handleTemperature(h, payload); break;
    case 4: handleBattery(h, payload); break;
    case 5: handleTag(h, payload); break;
    case 6:
      if (h->logErrorPacketFromDevice) h->logErrorPacketFromDevice(h->userData, payload);
      break;
    default: break;
  }
}
