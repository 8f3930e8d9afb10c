// Reading a raw packet log: the 21-byte records, the run header that
// describes the wristband, and which packet type each later record holds.
//
// Record kinds. The library logs 21 bytes per notification: for every
// characteristic but the tag (5) the host's array from its first byte, which
// is the host's prefix byte, then the 20-byte payload; for a tag the array
// from its second byte, i.e. the 20-byte payload and one byte more. The host
// classes in java/ and the simulator write, by convention:
//   - the prefix byte = the characteristic index (0 BVP, 1 EDA, 2 acceleration,
//     3 temperature, 4 battery, 6 error report);
//   - a tag array of 22 bytes whose last byte, the 21st byte of its record, is 0.
// So a record names its kind in byte 0, except a tag, whose byte 0 is the low
// byte of the tag word and whose last byte is 0. See placeRecord for how a
// tag whose word ends in the byte of a packet type is told from that packet.
#ifndef TAVRIC_TOOLS_DECODER_RAW_LOG_H
#define TAVRIC_TOOLS_DECODER_RAW_LOG_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <tavric/tavric.h>

namespace tavric::decoder {

inline constexpr std::size_t kRecordSize = TAVRIC_PACKET_RECORD_SIZE;

inline constexpr int kBvp = 0;
inline constexpr int kEda = 1;
inline constexpr int kAcc = 2;
inline constexpr int kTemperature = 3;
inline constexpr int kBattery = 4;
inline constexpr int kTag = 5;
inline constexpr int kErrorReport = 6;
inline constexpr int kKinds = 7;
// The byte a tag record ends with (the host's 22nd array byte).
inline constexpr uint8_t kTagTrailer = 0;

// The device description a run header carries. version1, extraCode and all
// but the first six characters of the device ID are not in it.
struct RunHeader {
  uint8_t idBytes[3];
  int generation;
  int version2, version3, version4, version5, version6;
};

// True when the 21 bytes have the run header's fixed bytes: 0x34 first, 7
// last, zeros at offsets 1-4 and 8-12.
bool isRunHeader(const uint8_t *record);
RunHeader parseRunHeader(const uint8_t *record);

// The record the bridge logs right after a run header when a version does not
// fit the header's bytes: '5', version2, version3, version5, version6 as
// 32-bit little-endian numbers at 1, 5, 9, 13, the low 24 bits of version4 at
// 17-19, 7 at 20. Only the record that directly follows a header is one;
// older decoders count it as unplaced.
bool isRunHeaderExtension(const uint8_t *record);
// The versions of the header replaced by the extension's whole values.
void applyRunHeaderExtension(const uint8_t *record, RunHeader &header);

// The device ID for a run: explicitId when given; otherwise the part of the
// log's file name ("<deviceId>_<runName>.log") before the first '_' when its
// first six characters give the header's three bytes as the bridge reads them;
// otherwise (or when that part holds a control character) the three bytes as
// six upper-case hex digits.
std::string deviceIdFor(const RunHeader &header, const std::string &logPath, const std::string &explicitId);
DeviceInfo deviceInfoFor(const RunHeader &header, const std::string &deviceId);

// Whether the generation has a packet type at this characteristic index.
bool generationHasPacket(int generation, int index);

inline constexpr int kUnplaced = -1;

// Which packet a (non-header) record holds in a run of this generation: a
// characteristic index 0..6, or kUnplaced.
// A record whose byte 0 is a packet type of the generation is that packet,
// unless it ends in the tag trailer and, read as that packet, would carry
// nothing: a BVP, EDA or acceleration packet with sequence number 0 (which
// the packet handler drops), or a temperature, battery or error report whose
// bytes after the first four are all zero (readings of zero kelvin and zero
// volts): then it is a tag. Any other record that ends in the trailer is a
// tag; the rest cannot be placed.
// The limit: a tag whose word's low byte is 3, 4 or 6 (temperature, battery,
// error report; 0 on generation 2) and whose unread payload bytes are not all
// zero is read as that packet.
int placeRecord(const uint8_t *record, int generation);

}  // namespace tavric::decoder

#endif
