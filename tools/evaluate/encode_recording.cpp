// tavric-encode-recording: encodes a measured recording (optical channels at
// 64 Hz, acceleration counts at 32 Hz) into the notification packets a
// generation-4 wristband sends, and writes them as a packet stream file
// (tools/simulator/stream_files.cpp), so that recordings from outside the
// simulator go through the library exactly as simulated ones do.
//
//   tavric-encode-recording INPUT.arrays --packets OUT.packets [--seed N] [--start-time S]
//
// Input (little-endian): the 8 bytes "TVRARR01", uint32 optical sample count
// n, uint32 acceleration sample count m, then n float64 green targets, n
// float64 red targets (optical counts), then m (x, y, z) int8 triples (counts
// at 64 per g). Optical sample k is taken at (k + 1) / 64 s, acceleration
// sample j at (j + 1) / 32 s, the times the decoder gives them.
//
// Only the optical and motion streams are measured. The wristband also sends
// skin conductance, temperature and battery, and the on-wrist state follows
// the conductance, so those streams come from the simulator's rest scenario
// of the same length: the band is worn from 0.8 s on.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tools/cli/cli_conventions.h"
#include "tools/simulator/packet_encoders.h"
#include "tools/simulator/simulator.h"

namespace {

using namespace tavric::sim;

constexpr char kMagic[8] = {'T', 'V', 'R', 'A', 'R', 'R', '0', '1'};
constexpr double kOpticalRate = 64.0;
constexpr double kMotionRate = 32.0;
constexpr int kBvpSequenceModulus = 63;
constexpr int kAccSequenceModulus = 255;

struct Arrays {
  std::vector<double> green, red;
  std::vector<RawSignals::Acc> acc;
};

uint32_t readU32(const unsigned char *b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

bool readArrays(const std::string &path, Arrays *out, std::string *why) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<unsigned char> bytes;
  unsigned char block[65536];
  for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) bytes.insert(bytes.end(), block, block + n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    *why = "cannot read " + path;
    return false;
  }
  if (bytes.size() < 16 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    *why = path + ": not an arrays file (no TVRARR01 header)";
    return false;
  }
  const uint64_t n = readU32(&bytes[8]), m = readU32(&bytes[12]);
  if (bytes.size() != 16 + 16 * n + 3 * m) {
    *why = path + ": " + std::to_string(bytes.size()) + " bytes, expected " + std::to_string(16 + 16 * n + 3 * m) +
           " for " + std::to_string(n) + " optical and " + std::to_string(m) + " acceleration samples";
    return false;
  }
  const unsigned char *p = bytes.data() + 16;
  auto readDoubles = [&](std::vector<double> &v) {
    v.resize(n);
    for (uint64_t k = 0; k < n; ++k, p += 8) {
      uint64_t bits = 0;
      for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
      std::memcpy(&v[k], &bits, sizeof bits);
    }
  };
  readDoubles(out->green);
  readDoubles(out->red);
  for (double v : out->green) {
    if (!std::isfinite(v) || std::fabs(v) > 1e9) {
      *why = path + ": optical values must be finite counts";
      return false;
    }
  }
  for (double v : out->red) {
    if (!std::isfinite(v) || std::fabs(v) > 1e9) {
      *why = path + ": optical values must be finite counts";
      return false;
    }
  }
  out->acc.resize(m);
  for (uint64_t j = 0; j < m; ++j, p += 3)
    out->acc[j] = {static_cast<int8_t>(p[0]), static_cast<int8_t>(p[1]), static_cast<int8_t>(p[2])};
  return true;
}

// The wristband's delta coding: running sums that start at 0 with the
// stream, so each channel travels relative to its first sample (its DC level
// is not sent); a change beyond one 7-bit delta is carried into later samples.
int appendBvp(const Arrays &a, std::vector<Packet> &out) {
  DeltaCoder red, green;
  int sequence = 1;
  for (size_t p = 0; p + 11 <= a.green.size(); p += 11) {
    std::array<int, 22> deltas;
    for (size_t j = 0; j < 11; ++j) {
      deltas[2 * j] = green.next(std::lround(a.green[p + j] - a.green[0]));
      deltas[2 * j + 1] = red.next(std::lround(a.red[p + j] - a.red[0]));
    }
    out.push_back(hostPacket(kBvp, encodeBvpDeltas(deltas, sequence), static_cast<double>(p + 11) / kOpticalRate));
    sequence = nextSequence(sequence, kBvpSequenceModulus);
  }
  return green.saturated() + red.saturated();
}

void appendAcc(const Arrays &a, std::vector<Packet> &out) {
  int sequence = 1;
  for (size_t p = 0; p + 6 <= a.acc.size(); p += 6) {
    out.push_back(hostPacket(kAcc, encodeAcc(std::span<const RawSignals::Acc, 6>(&a.acc[p], 6), sequence),
                             static_cast<double>(p + 6) / kMotionRate));
    sequence = nextSequence(sequence, kAccSequenceModulus);
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Encodes 64 Hz optical and 32 Hz acceleration arrays into generation-4 wristband packets (packet "
               "stream file), with simulated skin conductance, temperature and battery so that the band reads as "
               "worn."};
  std::string input, packets;
  Config c;
  c.generation = 4;
  c.scenario = Scenario::Rest;
  c.firstSequence = 1;
  app.add_option("input", input, "arrays file (TVRARR01 layout, see the source)")->required();
  app.add_option("-o,--packets", packets, "packet stream file to write")->required();
  app.add_option("--seed", c.seed, "seed of the simulated conductance, temperature and battery");
  app.add_option("--start-time", c.startTime, "recording start written in the header, s since 1970")
      ->check(CLI::Range(0.0, 4e9));
  tavric::cli::addVersionFlag(app, "tavric-encode-recording");
  if (const int code = tavric::cli::parse(app, argc, argv); code >= 0) return code;

  Arrays a;
  std::string why;
  if (!readArrays(input, &a, &why)) {
    std::fprintf(stderr, "tavric-encode-recording: %s\n", why.c_str());
    return 1;
  }
  const double seconds = std::min(static_cast<double>(a.green.size()) / kOpticalRate,
                                  static_cast<double>(a.acc.size()) / kMotionRate);
  if (seconds < 1) {
    std::fprintf(stderr, "tavric-encode-recording: %s holds less than a second of optical or acceleration samples\n", input.c_str());
    return 1;
  }
  c.durationSeconds = std::min(std::floor(seconds), 86400.0);
  const std::string invalid = validate(c);
  if (!invalid.empty()) {
    std::fprintf(stderr, "tavric-encode-recording: %s\n", invalid.c_str());
    return 1;
  }

  Recording r = simulate(c);
  std::vector<Packet> sent;
  for (const Packet &p : r.packets) {
    if (p.characteristic == kEda || p.characteristic == kTemperature || p.characteristic == kBattery) sent.push_back(p);
  }
  const int saturated = appendBvp(a, sent);
  appendAcc(a, sent);
  // Arrival order is send order, as in the simulator: every packet leaves
  // when its last sample is taken.
  std::stable_sort(sent.begin(), sent.end(), [](const Packet &x, const Packet &y) { return x.time < y.time; });
  r.packets = std::move(sent);
  r.stats = Stats{};
  r.stats.packets = static_cast<int>(r.packets.size());
  r.stats.bvpSaturatedDeltas = saturated;
  if (!writePacketStream(r, packets, &why)) {
    std::fprintf(stderr, "tavric-encode-recording: %s\n", why.c_str());
    return 1;
  }
  std::printf("packets=%zu saturated_deltas=%d duration=%g\n", r.packets.size(), saturated, c.durationSeconds);
  return 0;
}
