// The run header record that opens each run's raw packet log.
#ifndef TAVRIC_BRIDGE_STREAMING_RUN_INTERNAL_H
#define TAVRIC_BRIDGE_STREAMING_RUN_INTERNAL_H

#include <cstdint>

#include "tavric/packets/device_info.h"
#include "tavric/recording/packet_saver.h"

namespace tavric::bridge {

// 21 bytes: '4', the first three hexadecimal pairs of the device ID at 5-7,
// generation and versions 2-5 at 13-17, version 6 little-endian at 18-19, 7 at 20.
void buildRunHeader(const DeviceInfo &info, uint8_t (&record)[TAVRIC_PACKET_RECORD_SIZE]);

}  // namespace tavric::bridge

#endif
