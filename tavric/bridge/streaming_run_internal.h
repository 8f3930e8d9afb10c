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

// When a version does not fit its bytes of the run header (version2..5 outside
// 0..255, version6 outside 0..65535), the record logged right after the header
// that carries them whole, so that the log decodes offline as the run did
// live: '5', version2, version3, version5, version6 as 32-bit little-endian
// numbers at 1, 5, 9, 13, the low 24 bits of version4 (read by the INFO file
// only) at 17-19, 7 at 20. Its first byte is no packet type and its last byte
// is not a tag's, so a decoder that does not know it leaves it unplaced.
// Returns false (record untouched) when the header holds every version.
bool versionsFitRunHeader(const DeviceInfo &info);
bool buildRunHeaderExtension(const DeviceInfo &info, uint8_t (&record)[TAVRIC_PACKET_RECORD_SIZE]);

}  // namespace tavric::bridge

#endif
