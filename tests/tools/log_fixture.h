// Small raw packet logs for the decoder's tests, made the way a streaming run
// makes them: generation-4 packets packed bit by bit from their documented
// layouts, in host arrays with the characteristic index as prefix byte (a tag
// array one byte longer, ending in 0), logged through PacketSaver after a run
// header assembled from its byte layout.
#ifndef TAVRIC_TESTS_TOOLS_LOG_FIXTURE_H
#define TAVRIC_TESTS_TOOLS_LOG_FIXTURE_H

#include <tavric/tavric.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tools_test {

using Record = std::array<uint8_t, 21>;

struct HostArray {
  int characteristic;
  std::vector<uint8_t> bytes;  // 21, or 22 for a tag
};

class Bits {
 public:
  explicit Bits(std::vector<uint8_t> &bytes, int offset) : bytes_(bytes), offset_(offset) {}
  void put(int bit, int width, uint32_t value) {
    for (int i = 0; i < width; ++i) {
      if ((value >> (width - 1 - i)) & 1u) {
        const int b = bit + i;
        bytes_[static_cast<size_t>(offset_ + b / 8)] |= static_cast<uint8_t>(0x80u >> (b % 8));
      }
    }
  }

 private:
  std::vector<uint8_t> &bytes_;
  int offset_;
};

inline HostArray hostArray(int characteristic) {
  HostArray a{characteristic, std::vector<uint8_t>(characteristic == 5 ? 22 : 21, 0)};
  a.bytes[0] = static_cast<uint8_t>(characteristic);
  return a;
}

// deltas: 22 values in -64..63; sequence 1..63.
inline HostArray bvpPacket(const std::array<int, 22> &deltas, int sequence) {
  HostArray a = hostArray(0);
  Bits bits(a.bytes, 1);
  for (int k = 0; k < 22; ++k) bits.put(7 * k, 7, static_cast<uint32_t>(deltas[static_cast<size_t>(k)]) & 0x7Fu);
  bits.put(154, 6, static_cast<uint32_t>(sequence) & 0x3Fu);
  return a;
}

// Six (fast, slow) pairs of 12-bit readings, the 4 Hz format; sequence 1..255.
inline HostArray edaPacket(const std::array<uint16_t, 6> &fast, const std::array<uint16_t, 6> &slow, int sequence) {
  HostArray a = hostArray(1);
  Bits bits(a.bytes, 1);
  for (int i = 0; i < 6; ++i) {
    bits.put(24 * i, 12, fast[static_cast<size_t>(i)]);
    bits.put(24 * i + 12, 12, slow[static_cast<size_t>(i)]);
  }
  a.bytes[20] = static_cast<uint8_t>(sequence);
  return a;
}

inline HostArray accPacket(const std::array<std::array<int8_t, 3>, 6> &xyz, int sequence) {
  HostArray a = hostArray(2);
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 3; ++k) a.bytes[static_cast<size_t>(1 + 3 * i + k)] = static_cast<uint8_t>(xyz[i][k]);
  }
  a.bytes[20] = static_cast<uint8_t>(sequence);
  return a;
}

// Eight readings in units of 0.02 K, 16-bit little-endian.
inline HostArray temperaturePacket(const std::array<int16_t, 8> &raw) {
  HostArray a = hostArray(3);
  for (int i = 0; i < 8; ++i) {
    const auto v = static_cast<uint16_t>(raw[static_cast<size_t>(i)]);
    a.bytes[static_cast<size_t>(1 + 2 * i)] = static_cast<uint8_t>(v & 0xFF);
    a.bytes[static_cast<size_t>(2 + 2 * i)] = static_cast<uint8_t>(v >> 8);
  }
  return a;
}

inline HostArray batteryPacket(const std::array<uint16_t, 16> &raw) {
  HostArray a = hostArray(4);
  Bits bits(a.bytes, 1);
  for (int k = 0; k < 16; ++k) bits.put(10 * k, 10, raw[static_cast<size_t>(k)]);
  return a;
}

inline HostArray tagPacket(uint32_t word) {
  HostArray a = hostArray(5);
  for (int i = 0; i < 4; ++i) a.bytes[static_cast<size_t>(1 + i)] = static_cast<uint8_t>(word >> (8 * i));
  return a;
}

// The 21 bytes the log keeps of a host array: from byte 1 for a tag.
inline Record logged(const HostArray &a) {
  Record r{};
  const size_t from = a.characteristic == 5 ? 1 : 0;
  for (size_t i = 0; i < 21; ++i) r[i] = a.bytes[from + i];
  return r;
}

struct Device {
  std::string id = "084D03";
  int generation = 4;
  int version2 = 2, version3 = 3, version4 = 4, version5 = 1, version6 = 318;
};

inline Record runHeader(const Device &d) {
  Record r{};
  r[0] = 0x34;
  for (int pair = 0; pair < 3; ++pair) {
    const std::string two = d.id.substr(static_cast<size_t>(2 * pair), 2);
    r[static_cast<size_t>(5 + pair)] = static_cast<uint8_t>(std::stoi(two, nullptr, 16));
  }
  r[13] = static_cast<uint8_t>(d.generation);
  r[14] = static_cast<uint8_t>(d.version2);
  r[15] = static_cast<uint8_t>(d.version3);
  r[16] = static_cast<uint8_t>(d.version4);
  r[17] = static_cast<uint8_t>(d.version5);
  r[18] = static_cast<uint8_t>(d.version6 & 0xFF);
  r[19] = static_cast<uint8_t>(d.version6 >> 8);
  r[20] = 7;
  return r;
}

// The record after a header whose versions do not fit it: '5', version2,
// version3, version5, version6 as 32-bit little-endian at 1, 5, 9, 13, the low
// 24 bits of version4 at 17-19, 7 at 20.
inline Record runHeaderExtension(const Device &d) {
  Record r{};
  r[0] = 0x35;
  const int whole[] = {d.version2, d.version3, d.version5, d.version6};
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 4; ++i)
      r[static_cast<size_t>(1 + 4 * k + i)] = static_cast<uint8_t>(uint32_t(whole[k]) >> (8 * i));
  }
  for (int i = 0; i < 3; ++i) r[static_cast<size_t>(17 + i)] = static_cast<uint8_t>(uint32_t(d.version4) >> (8 * i));
  r[20] = 7;
  return r;
}

// Logs the records through PacketSaver as "<folder>/<id>_<run>.log" and
// returns the log's path.
inline std::string writeLog(const std::string &folder, const std::string &id, const std::string &run,
                            const std::vector<Record> &records) {
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/" + id + "_" + run + ".log";
  std::filesystem::remove(path);
  PacketSaver *saver = nullptr;
  PacketSaver_init(&saver, folder.c_str(), id.c_str(), run.c_str());
  for (const Record &r : records) PacketSaver_addPacket(saver, r.data());
  PacketSaver_flushAndCloseFile(saver);
  PacketSaver_dealloc(saver);
  return path;
}

inline std::vector<uint8_t> readBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::vector<std::string>> readCsv(const std::string &path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> row;
    size_t from = 0;
    for (;;) {
      const size_t comma = line.find(',', from);
      row.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace tools_test

#endif
