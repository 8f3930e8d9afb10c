// Pins what the decoder writes, byte for byte, on simulated recordings of
// every generation and EDA format with a lossy link: the speed work on the
// Kalman filter, the spectrum and the FIR filters, and on the decoder's own
// writing, must not move a single rounding. Each output file is reduced to a
// 64-bit FNV-1a digest and compared with the digest the code gave before that
// work began.
//
// After a change that is meant to alter the outputs, run the test with
// TAVRIC_PRINT_DIGESTS=1 to print the new table, and say why in the commit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "decoder_command.h"
#include "tools/simulator/simulator.h"

namespace {

namespace fs = std::filesystem;

uint64_t fnv1a(const std::string &bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string fileBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The system log keeps the estimator's address, which changes from run to
// run; every other line of it is pinned.
std::string withoutAddresses(const std::string &log) {
  std::string kept;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("[HRManager_", 0) == 0) continue;
    kept += line;
    kept += '\n';
  }
  return kept;
}

struct Case {
  const char *name;
  int generation;
  bool eda16Hz;
};

constexpr Case kCases[] = {
    {"gen2", 2, false},
    {"gen3", 3, false},
    {"gen4_eda16", 4, true},
    {"gen4_eda4", 4, false},
};

// The raw log a streaming run leaves: the run header, then the 21 bytes the
// library logs of each host array (from the second byte for a tag).
std::string writeLog(const tavric::sim::Recording &r, const std::string &folder) {
  tools_test::Device d;
  d.id = r.deviceInfo.deviceId;
  d.id.resize(6, '0');
  d.generation = r.deviceInfo.generation;
  d.version2 = r.deviceInfo.version2;
  d.version3 = r.deviceInfo.version3;
  d.version4 = r.deviceInfo.version4;
  d.version5 = r.deviceInfo.version5;
  d.version6 = r.deviceInfo.version6;
  const std::string path = folder + "/" + d.id + "_digest.log";
  std::ofstream out(path, std::ios::binary);
  const tools_test::Record header = tools_test::runHeader(d);
  out.write(reinterpret_cast<const char *>(header.data()), static_cast<std::streamsize>(header.size()));
  for (const tavric::sim::Packet &p : r.packets) {
    const size_t from = p.characteristic == tavric::sim::kTag ? 1 : 0;
    out.write(reinterpret_cast<const char *>(p.bytes.data() + from), 21);
  }
  return out ? path : std::string();
}

std::map<std::string, uint64_t> decodedDigests(const Case &c, std::map<std::string, size_t> &sizes) {
  tavric::sim::Config config;
  config.generation = c.generation;
  config.eda16Hz = c.eda16Hz;
  config.durationSeconds = 900;
  config.scenario = tavric::sim::Scenario::Mixed;
  config.seed = 11;
  config.lossRate = 0.01;
  config.repeatRate = 0.005;
  config.tagTimes = {45.0, 400.5};
  config.startTime = 1700000000.0;
  EXPECT_EQ(tavric::sim::validate(config), "");
  const tavric::sim::Recording recording = tavric::sim::simulate(config);

  const std::string folder = tools_test::scratchFolder(std::string("digest_") + c.name);
  const std::string log = writeLog(recording, folder);
  EXPECT_FALSE(log.empty());
  const std::string out = folder + "/out";
  const tools_test::Outcome o = tools_test::decode(log, out, "--start 1700000000 --no-robust -q");
  EXPECT_EQ(o.exitCode, 0) << o.errors;

  std::map<std::string, uint64_t> digests;
  for (const fs::directory_entry &e : fs::directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    const std::string bytes = fileBytes(e.path());
    digests[name] = fnv1a(name == "diagnostics.txt" ? withoutAddresses(bytes) : bytes);
    sizes[name] = bytes.size();
  }
  return digests;
}

// Recorded from the code before the speed work (TAVRIC_PRINT_DIGESTS=1).
const std::map<std::string, std::map<std::string, uint64_t>> &pinned() {
  static const std::map<std::string, std::map<std::string, uint64_t>> table = {
#include "decode_digests.inc"
  };
  return table;
}

TEST(DecodeDigest, EveryFileOfEveryGenerationIsTheSameByteForByte) {
  const bool print = std::getenv("TAVRIC_PRINT_DIGESTS") != nullptr;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, size_t> sizes;
    const std::map<std::string, uint64_t> got = decodedDigests(c, sizes);
    // A recording this long gives heart rates and intervals, so the digests
    // cover the estimators and not only the sample files.
    for (const char *f : {"HR", "IBI", "heart_rate.csv", "ibi.csv", "bvp.csv"}) {
      EXPECT_TRUE(got.count(f)) << f;
    }
    EXPECT_GT(sizes["HR"], 400u);
    EXPECT_GT(sizes["IBI"], 400u);
    if (print) {
      std::printf("    {\"%s\", {\n", c.name);
      for (const auto &[file, digest] : got) {
        std::printf("        {\"%s\", 0x%016llxull},\n", file.c_str(), static_cast<unsigned long long>(digest));
      }
      std::printf("    }},\n");
      continue;
    }
    const auto expected = pinned().find(c.name);
    ASSERT_NE(expected, pinned().end());
    for (const auto &[file, digest] : expected->second) {
      const auto it = got.find(file);
      if (it == got.end()) {
        ADD_FAILURE() << file << " is no longer written";
        continue;
      }
      EXPECT_EQ(it->second, digest) << file << " differs from the pinned output";
    }
    for (const auto &[file, digest] : got) {
      EXPECT_TRUE(expected->second.count(file)) << file << " is new: pin it";
    }
  }
}

}  // namespace
