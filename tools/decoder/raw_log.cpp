/*
 * Byte-level helpers that recognise the 21-byte records of a raw log and turn a run header into a
 * device description. A header goes through isRunHeader and parseRunHeader, and an extension
 * record then overwrites the versions through applyRunHeaderExtension, which has to happen before
 * deviceInfoFor copies them out. Later records go to placeRecord, which asks generationHasPacket
 * whether byte 0 can be a packet type at all. Nothing here keeps state, and the record pointers
 * carry no length, so the caller must supply 21 readable bytes.
 */
#include "raw_log.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace tavric::decoder {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bridge reads each pair as strtol(pair, 16) does: the digits up to the
// first non-digit, 0 when there is none.
uint8_t pairValue(const std::string &id, std::size_t at) {
  int value = 0;
  for (std::size_t i = at; i < at + 2 && i < id.size(); ++i) {
    const int d = hexDigit(id[i]);
    // The digits before the stop still count: "1G" gives 1 and "G1" gives 0. Two digits at most
    // keep the value within a byte.
    if (d < 0) break;
    value = value * 16 + d;
  }
  return static_cast<uint8_t>(value);
}

std::string baseName(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool isRunHeader(const uint8_t *r) {
  if (r[0] != 0x34 || r[20] != 7) return false;
  for (int i : {1, 2, 3, 4, 8, 9, 10, 11, 12}) {
    if (r[i] != 0) return false;
  }
  return true;
}

RunHeader parseRunHeader(const uint8_t *r) {
  RunHeader h{};
  std::memcpy(h.idBytes, r + 5, 3);
  h.generation = r[13];
  h.version2 = r[14];
  h.version3 = r[15];
  h.version4 = r[16];
  h.version5 = r[17];
  // Low byte first: 0x3E then 0x01 gives 0x013E, which is 318.
  h.version6 = r[18] | (r[19] << 8);
  return h;
}

namespace {

uint32_t littleEndian(const uint8_t *at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

}  // namespace

bool isRunHeaderExtension(const uint8_t *r) { return r[0] == 0x35 && r[20] == 7; }

void applyRunHeaderExtension(const uint8_t *r, RunHeader &h) {
  h.version2 = static_cast<int32_t>(littleEndian(r + 1, 4));
  h.version3 = static_cast<int32_t>(littleEndian(r + 5, 4));
  h.version5 = static_cast<int32_t>(littleEndian(r + 9, 4));
  h.version6 = static_cast<int32_t>(littleEndian(r + 13, 4));
  const uint32_t v4 = littleEndian(r + 17, 3);
  // For example 0xFFFFFF becomes 0x7FFFFF after the exclusive or, and the subtraction wraps to
  // 0xFFFFFFFF, which is -1.
  h.version4 = static_cast<int32_t>((v4 ^ 0x800000u) - 0x800000u);  // sign-extended from 24 bits
}

std::string deviceIdFor(const RunHeader &header, const std::string &logPath, const std::string &explicitId) {
  if (!explicitId.empty()) return explicitId;
  std::string name = baseName(logPath);
  const std::size_t underscore = name.find('_');
  if (underscore != std::string::npos && underscore > 0) {
    const std::string id = name.substr(0, underscore);
    bool matches = true;
    for (int pair = 0; pair < 3; ++pair) {
      const std::size_t at = 2 * static_cast<std::size_t>(pair);
      // Pairs past the end of a short ID count as 0, so "A1" matches the header bytes A1 00 00.
      const uint8_t v = at < id.size() ? pairValue(id, at) : 0;
      if (v != header.idBytes[pair]) matches = false;
    }
    if (matches && id.size() < TAVRIC_DEVICE_ID_SIZE && !tavric_hasControlCharacter(id.c_str(), id.size())) return id;
  }
  // Six digits and the terminator take seven of the eight bytes.
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", header.idBytes[0], header.idBytes[1], header.idBytes[2]);
  return text;
}

DeviceInfo deviceInfoFor(const RunHeader &header, const std::string &deviceId) {
  DeviceInfo info{};
  std::snprintf(info.deviceId, sizeof info.deviceId, "%s", deviceId.c_str());
  info.generation = header.generation;
  info.version2 = header.version2;
  info.version3 = header.version3;
  info.version4 = header.version4;
  info.version5 = header.version5;
  info.version6 = header.version6;
  return info;
}

bool generationHasPacket(int generation, int index) {
  switch (index) {
    case kBvp:
    case kAcc:
    case kTemperature:
    case kBattery:
      return generation >= 2 && generation <= 4;
    case kEda:
      return generation == 3 || generation == 4;
    case kErrorReport:
      return generation == 4;
    default:
      return false;  // a tag is never named by byte 0
  }
}

int placeRecord(const uint8_t *r, int generation) {
  const bool tagTrailer = r[20] == kTagTrailer;
  const int kind = r[0];
  if (!generationHasPacket(generation, kind)) return tagTrailer ? kTag : kUnplaced;
  if (!tagTrailer) return kind;
  bool empty = false;
  switch (kind) {
    case kBvp:
      // Generation 2 keeps its sequence number in payload byte 18, the others
      // in the low six bits of byte 19, which here is the trailer.
      empty = generation == 2 ? r[19] == 0 : true;
      break;
    case kEda:
    case kAcc:
      empty = true;  // the sequence number is the trailer
      break;
    default: {
      // Offsets 1 to 3 are left out of the test because a tag has the rest of its word there: on
      // generation 3, 03 12 34 56 followed by zeros is a tag, while one nonzero byte at offsets 4
      // to 19 makes it a temperature packet.
      empty = true;
      for (int i = 4; i < 20; ++i) {
        if (r[i] != 0) empty = false;
      }
      break;
    }
  }
  return empty ? kTag : kind;
}

}  // namespace tavric::decoder
