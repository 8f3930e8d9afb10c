/*
 * Routes packets by characteristicIndex to the shared decoders in tavric::packets, and lets BVP
 * through only when the version fields of the device record mark it as delta-coded.
 */
#include "tavric/packets/packet_handler_brio.h"

#include "tavric/packets/packet_handler_internal.h"

namespace {

// Earlier Brio firmware sends BVP packets that are not deltas.
bool sendsBvpDeltas(const DeviceInfo &info) { return info.version2 == 2 || info.version3 >= 2; }

}  // namespace

extern "C" void PacketHandler_handlePacketForBrio(PacketHandler *h, const uint8_t *payload, int characteristicIndex) {
  using namespace tavric::packets;
  if (!h || !payload) return;
  switch (characteristicIndex) {
    case 0:
      // Otherwise the packet is dropped whole, leaving the BVP sums, count and last sequence
      // number unchanged.
      if (sendsBvpDeltas(h->deviceInfo)) handleBvpDeltas(h, payload);
      break;
    case 1: handleEdaPairs(h, payload); break;
    case 2: handleAcceleration(h, payload); break;
    case 3: handleTemperature(h, payload); break;
    case 4: handleBattery(h, payload); break;
    case 5: handleTag(h, payload); break;
    default: break;
  }
}
