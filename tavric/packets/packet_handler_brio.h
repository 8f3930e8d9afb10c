/* Brio wristband packets (BVP only for some firmware, 6-pair EDA); the
 * generation of each code name: tavric/packets/device_info.h. */
#ifndef TAVRIC_PACKETS_PACKET_HANDLER_BRIO_H
#define TAVRIC_PACKETS_PACKET_HANDLER_BRIO_H

#include <stdint.h>

#include "tavric/export.h"
#include "tavric/packets/packet_handler.h"

TAVRIC_BEGIN_DECLS

/* payload: 20 readable bytes; characteristicIndex selects the packet type,
 * other indices are ignored. Normally reached through PacketHandler_handlePacket. */
TAVRIC_API void PacketHandler_handlePacketForBrio(PacketHandler *h, const uint8_t *payload, int characteristicIndex);

TAVRIC_END_DECLS

#endif
