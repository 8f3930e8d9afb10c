/* Turns wristband notification packets into raw samples. The handler keeps
 * the sequence state of the streams and a copy of the device record, and
 * hands every decoded sample to one of seven caller-supplied slots. */
#ifndef TAVRIC_PACKETS_PACKET_HANDLER_H
#define TAVRIC_PACKETS_PACKET_HANDLER_H

#include <stdint.h>

#include "tavric/export.h"
#include "tavric/packets/device_info.h"

TAVRIC_BEGIN_DECLS

/* Every payload is the 20 bytes that follow the host's prefix byte. */
#define TAVRIC_PACKET_PAYLOAD_SIZE 20
/* Characteristic indices run 0..TAVRIC_PACKET_CHARACTERISTIC_COUNT - 1. */
#define TAVRIC_PACKET_CHARACTERISTIC_COUNT 7

/* Delegate slots; userData is the handler's userData, passed unchanged. */
typedef void (*PacketHandler_BvpSlot)(void *userData, int first, int second);
typedef void (*PacketHandler_GsrSlot)(void *userData, uint16_t first, uint16_t second);
/* x, y, z each in -128..127 (raw signed counts). */
typedef void (*PacketHandler_AccSlot)(void *userData, int x, int y, int z);
/* raw 10-bit reading, 0..1023 */
typedef void (*PacketHandler_BatterySlot)(void *userData, uint16_t raw);
/* raw temperature, a signed 16-bit value */
typedef void (*PacketHandler_StSlot)(void *userData, int raw);
typedef void (*PacketHandler_TagSlot)(void *userData, uint32_t word);
/* payload: the 20 payload bytes, valid only during the call */
typedef void (*PacketHandler_ErrorSlot)(void *userData, const uint8_t *payload);

typedef struct PacketHandler {
  /* counter block: PacketHandler_resetCounters zeroes lastBvpSequence..edaBase */
  uint8_t lastBvpSequence;
  uint8_t lastEdaSequence;
  uint8_t lastAccSequence;
  uint8_t batteryStarted; /* 0 until the first battery packet after a reset */
  int32_t bvpSum1;        /* running sums, wrap as two's complement */
  int32_t bvpSum2;
  int32_t bvpCount; /* samples delivered since the reset, fillers included */
  int32_t edaCount;
  int32_t accCount;
  int32_t edaBase; /* running second value of the 16 Hz EDA format */
  DeviceInfo deviceInfo;
  void *userData;
  /* A null slot drops its samples. */
  PacketHandler_BvpSlot addSampleToBvp;
  PacketHandler_GsrSlot addSampleToGsr;
  PacketHandler_AccSlot addSampleToAcc;
  PacketHandler_BatterySlot addSampleToBattery;
  PacketHandler_StSlot addSampleToSt;
  PacketHandler_TagSlot addSampleToTag;
  PacketHandler_ErrorSlot logErrorPacketFromDevice;
  /* Nonzero while the slots receive samples made up for lost packets (the
   * last sample repeated), so a slot can mark them; 0 for measured ones. */
  int32_t filling;
} PacketHandler;

/* Releases the handler in *p (if any) and stores a new zero-filled one
 * (null when memory is exhausted). A null p is ignored. */
TAVRIC_API void PacketHandler_init(PacketHandler **p);
/* Releases h; null is ignored. */
TAVRIC_API void PacketHandler_dealloc(PacketHandler *h);
/* Zeroes the counter block; device data, userData and slots stay. */
TAVRIC_API void PacketHandler_resetCounters(PacketHandler *h);
/* Copies *info whole into h. */
TAVRIC_API void PacketHandler_setDeviceInfo(PacketHandler *h, const DeviceInfo *info);
/* payload: 20 readable bytes. Dispatches on h->deviceInfo.generation (2, 3, 4;
 * anything else is ignored); characteristicIndex picks the packet type, an
 * index without a type is ignored. Slots run before this returns. */
TAVRIC_API void PacketHandler_handlePacket(PacketHandler *h, const uint8_t *payload, int characteristicIndex);
/* The same, and returns how many packets of the stream the sequence numbers
 * say were lost just before this one: the packets filled in for a gap after
 * a delivered packet (index 0 BVP, 1 EDA, 2 acceleration); 0 for an empty or
 * first packet, for other indices and for a null h or payload. */
TAVRIC_API int32_t PacketHandler_handlePacketCountingLoss(PacketHandler *h, const uint8_t *payload,
                                                          int characteristicIndex);

/* The seven slots in one record, so that every caller wires a handler alike. */
typedef struct PacketHandlerSlots {
  PacketHandler_BvpSlot bvp;
  PacketHandler_GsrSlot gsr;
  PacketHandler_AccSlot acc;
  PacketHandler_BatterySlot battery;
  PacketHandler_StSlot temperature;
  PacketHandler_TagSlot tag;
  PacketHandler_ErrorSlot errorReport;
} PacketHandlerSlots;
/* Stores userData and every slot of *slots in h (a null slot drops its
 * samples); a null h or slots is ignored. */
TAVRIC_API void PacketHandler_setSlots(PacketHandler *h, void *userData, const PacketHandlerSlots *slots);

/* Unpackers for native callers; payload: 20 readable bytes.
 * ...7: the 22 signed 7-bit BVP deltas in out[0..21], the 6-bit sequence number in out[22]. */
TAVRIC_API void PacketHandler_decodeSampleFromCharacteristic7(const uint8_t *payload, int8_t out[23]);
/* ...10: the 16 unsigned 10-bit battery readings; returns the bytes consumed (20). */
TAVRIC_API int PacketHandler_decodeSampleFromCharacteristic10(const uint8_t *payload, int16_t out[16]);
/* ...12: the 12 unsigned 12-bit EDA words in out[0..11], payload byte 19
 * sign-extended in out[12]; returns that same value (-128..127). */
TAVRIC_API int PacketHandler_decodeSampleFromCharacteristic12(const uint8_t *payload, int16_t out[13]);

TAVRIC_END_DECLS

#endif
