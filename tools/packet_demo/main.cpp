// Decodes a text file of generation-4 wristband packets through libtavric and
// prints the samples of each type. One packet per line: the characteristic
// index, then the 20 payload bytes in hex; '#' starts a comment.
//
//   packet_demo [packets.txt]      (default: the bundled demo_packets.txt)
#include <tavric/tavric.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#ifndef PACKET_DEMO_DEFAULT_FILE
// Used when the program gets no argument. The #ifndef lets the build pass its own path; this
// fallback is relative, so it is found only from the directory that holds the file.
#define PACKET_DEMO_DEFAULT_FILE "demo_packets.txt"
#endif

namespace {

// Formatted text, one string per sample, gathered while the packets are handled and printed by
// type afterwards. The callbacks reach it through userData, so it must live as long as packets are
// being handled.
struct Samples {
  std::vector<std::string> bvp, eda, acc, temperature, battery, tag, error;
};

// The cast holds only because main stores the address of a Samples in userData.
Samples &out(void *userData) { return *static_cast<Samples *>(userData); }

// Passes three longs whatever fmt uses; printf ignores surplus arguments, so fmt may have fewer
// conversions, but each must take a long. Text beyond 95 characters is cut.
std::string format(const char *fmt, long a, long b = 0, long c = 0) {
  char text[96];
  const int n = std::snprintf(text, sizeof text, fmt, a, b, c);
  return n < 0 ? std::string() : std::string(text);
}

// Reads a decimal index, then gathers hex digits with white space ignored, so bytes may be run
// together or spaced. The payload is written only after every check has passed; index may already
// be set on failure.
bool parseLine(const std::string &raw, int &index, uint8_t payload[TAVRIC_PACKET_PAYLOAD_SIZE], std::string &why) {
  const std::string text = raw.substr(0, raw.find('#'));
  std::istringstream in(text);
  if (!(in >> index)) {
    why = "expected a characteristic index";
    return false;
  }
  std::string hex;
  for (char ch; in.get(ch);) {
    // The cast matters because isspace and isxdigit are undefined for negative char values other
    // than EOF.
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(ch))) {
      why = std::string("not a hex digit: '") + ch + "'";
      return false;
    }
    hex += ch;
  }
  if (hex.size() != 2 * TAVRIC_PACKET_PAYLOAD_SIZE) {
    // Half a byte shows in the message: 39 digits give 19.500000, cut to "19.5".
    why = "expected 20 payload bytes, got " + std::to_string(hex.size() / 2.0).substr(0, 4);
    return false;
  }
  for (int i = 0; i < TAVRIC_PACKET_PAYLOAD_SIZE; ++i) {
    // stoi cannot throw here, since both characters are known hex digits, and two of them reach at
    // most 255.
    payload[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return true;
}

void print(const char *title, const std::vector<std::string> &samples) {
  std::printf("%s: %zu samples\n", title, samples.size());
  for (const std::string &s : samples) std::printf("  %s\n", s.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  const std::string path = argc > 1 ? argv[1] : PACKET_DEMO_DEFAULT_FILE;
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "packet_demo: unable to open %s\n", path.c_str());
    return 1;
  }

  Samples samples;
  PacketHandler *handler = nullptr;
  PacketHandler_init(&handler);
  if (!handler) return 1;
  DeviceInfo info{};
  std::snprintf(info.deviceId, sizeof info.deviceId, "%s", "DEMO01");
  info.generation = 4;
  PacketHandler_setDeviceInfo(handler, &info);
  // The lambdas below capture nothing, so userData is their only way to the samples. It is set
  // before the first packet is handled.
  handler->userData = &samples;
  handler->addSampleToBvp = [](void *u, int first, int second) {
    out(u).bvp.push_back(format("red %6ld  green %6ld", first, second));
  };
  handler->addSampleToGsr = [](void *u, uint16_t first, uint16_t second) {
    out(u).eda.push_back(format("fine %5ld  offset %5ld", first, second));
  };
  handler->addSampleToAcc = [](void *u, int x, int y, int z) {
    out(u).acc.push_back(format("x %4ld  y %4ld  z %4ld", x, y, z));
  };
  handler->addSampleToBattery = [](void *u, uint16_t raw) { out(u).battery.push_back(format("raw %4ld", raw)); };
  handler->addSampleToSt = [](void *u, int raw) { out(u).temperature.push_back(format("raw %6ld", raw)); };
  // The braces forbid narrowing, so this compiles only where long can hold every uint32_t value.
  handler->addSampleToTag = [](void *u, uint32_t word) { out(u).tag.push_back(format("word %10ld", long{word})); };
  handler->logErrorPacketFromDevice = [](void *u, const uint8_t *payload) {
    out(u).error.push_back(format("error report, first bytes %02lX %02lX", payload[0], payload[1]));
  };

  int packets = 0, rejected = 0, lineNumber = 0;
  for (std::string line; std::getline(file, line);) {
    ++lineNumber;
    // Skipped here because parseLine would reject such a line for lacking an index. The npos test
    // comes first, so line is never indexed with npos; '\r' covers files with CRLF endings.
    if (line.find_first_not_of(" \t\r") == std::string::npos || line[line.find_first_not_of(" \t\r")] == '#') continue;
    int index = -1;
    uint8_t payload[TAVRIC_PACKET_PAYLOAD_SIZE];
    std::string why;
    if (!parseLine(line, index, payload, why)) {
      std::fprintf(stderr, "%s:%d: %s\n", path.c_str(), lineNumber, why.c_str());
      ++rejected;
      continue;
    }
    PacketHandler_handlePacket(handler, payload, index);
    ++packets;
  }
  std::fflush(stdout);
  // The handler can go before printing, as the collected strings belong to samples.
  PacketHandler_dealloc(handler);

  std::printf("\n%d packets decoded from %s (generation 4)\n\n", packets, path.c_str());
  print("BVP (two optical channels, running sums of deltas)", samples.bvp);
  print("EDA (raw reading pairs)", samples.eda);
  print("Acceleration (raw signed counts)", samples.acc);
  print("Skin temperature (raw)", samples.temperature);
  print("Battery (raw 10-bit readings)", samples.battery);
  print("Tags", samples.tag);
  if (!samples.error.empty()) print("Error reports", samples.error);
  // One bad line makes the exit status 1, although the good lines were still handled and printed.
  return rejected == 0 ? 0 : 1;
}
