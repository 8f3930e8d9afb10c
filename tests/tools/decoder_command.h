// Runs the decoder command (and other tools) the way a user does, capturing
// its exit code and standard error; and makes the small recording the
// decoder tests share.
#ifndef TAVRIC_TESTS_TOOLS_DECODER_COMMAND_H
#define TAVRIC_TESTS_TOOLS_DECODER_COMMAND_H

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_fixture.h"

namespace tools_test {

struct Outcome {
  int exitCode = -1;
  std::string errors;  // standard error
};

inline std::string quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline Outcome runCommand(const std::string &command, const std::string &scratch) {
  const std::string errPath = scratch + "/stderr.txt";
  const int status = std::system((command + " 2>" + quoted(errPath) + " </dev/null").c_str());
  Outcome o;
  o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errPath);
  std::stringstream text;
  text << in.rdbuf();
  o.errors = text.str();
  return o;
}

inline Outcome decode(const std::string &log, const std::string &out, const std::string &extra = "") {
  const std::string scratch = std::filesystem::path(out).parent_path().string();
  return runCommand(std::string(TAVRIC_DECODE) + " " + quoted(log) + " -o " + quoted(out) + " " + extra,
                    scratch.empty() ? "." : scratch);
}

inline std::string scratchFolder(const std::string &name) {
  const std::string path = std::string(TAVRIC_TOOLS_SCRATCH) + "/" + name;
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

// A generation-4 recording (4 Hz EDA) of the given length in time order:
// BVP, EDA, acceleration, temperature and battery packets at their rates and
// tags at the given times, with the listed BVP and acceleration packets
// (counted from 0) lost on the link, and every packet lost while the link is
// disconnected (from, to s).
struct Recording {
  std::vector<Record> records;  // the run header first
  int bvpPackets = 0, accPackets = 0, edaPackets = 0, temperaturePackets = 0, batteryPackets = 0, tags = 0;
};

inline Recording makeRecording(double seconds, const Device &device, const std::vector<double> &tagTimes,
                               const std::vector<int> &lostBvp, const std::vector<int> &lostAcc,
                               std::pair<double, double> disconnected = {0.0, 0.0}) {
  struct Timed {
    double time;
    int order;
    Record record;
  };
  std::vector<Timed> timed;
  int order = 0;
  Recording rec;

  double green = 0, red = 0;
  for (int p = 0; (p + 1) * 11 / 64.0 <= seconds; ++p) {
    std::array<int, 22> deltas{};
    for (int j = 0; j < 11; ++j) {
      const double t = (p * 11 + j + 1) / 64.0;
      const double g = 400.0 * std::sin(2 * M_PI * 1.2 * t) + 150.0 * std::sin(2 * M_PI * 2.4 * t + 0.5);
      const double r = 60.0 * std::sin(2 * M_PI * 1.2 * t + 0.3);
      const int dg = std::clamp(static_cast<int>(std::lround(g - green)), -64, 63);
      const int dr = std::clamp(static_cast<int>(std::lround(r - red)), -64, 63);
      green += dg;
      red += dr;
      deltas[static_cast<size_t>(2 * j)] = dg;      // the second sum, recorded as green
      deltas[static_cast<size_t>(2 * j + 1)] = dr;  // the first sum, recorded as red
    }
    ++rec.bvpPackets;
    if (std::find(lostBvp.begin(), lostBvp.end(), p) != lostBvp.end()) continue;
    timed.push_back({(p + 1) * 11 / 64.0, order++, logged(bvpPacket(deltas, p % 63 + 1))});
  }
  for (int p = 0; (p + 1) * 1.5 <= seconds; ++p) {
    std::array<uint16_t, 6> fast{}, slow{};
    for (int i = 0; i < 6; ++i) {
      fast[static_cast<size_t>(i)] = static_cast<uint16_t>(2400 - (p * 6 + i) / 2);
      slow[static_cast<size_t>(i)] = 300;
    }
    ++rec.edaPackets;
    timed.push_back({(p + 1) * 1.5, order++, logged(edaPacket(fast, slow, p % 255 + 1))});
  }
  for (int p = 0; (p + 1) * 0.1875 <= seconds; ++p) {
    std::array<std::array<int8_t, 3>, 6> xyz{};
    for (int i = 0; i < 6; ++i) {
      const double t = (p * 6 + i + 1) / 32.0;
      xyz[i] = {static_cast<int8_t>(std::lround(40 * std::sin(2 * M_PI * 0.9 * t))),
                static_cast<int8_t>(std::lround(-60 + 20 * std::sin(2 * M_PI * 1.8 * t))),
                static_cast<int8_t>(std::lround(10 * std::cos(2 * M_PI * 0.9 * t)))};
    }
    ++rec.accPackets;
    if (std::find(lostAcc.begin(), lostAcc.end(), p) != lostAcc.end()) continue;
    timed.push_back({(p + 1) * 0.1875, order++, logged(accPacket(xyz, p % 255 + 1))});
  }
  for (int p = 0; (p + 1) * 2.0 <= seconds; ++p) {
    std::array<int16_t, 8> raw{};
    for (int i = 0; i < 8; ++i) raw[static_cast<size_t>(i)] = static_cast<int16_t>(15320 + (p * 8 + i) % 7);
    ++rec.temperaturePackets;
    timed.push_back({(p + 1) * 2.0, order++, logged(temperaturePacket(raw))});
  }
  for (int p = 0; p * 30.0 <= seconds; ++p) {
    std::array<uint16_t, 16> raw{};
    for (int k = 0; k < 16; ++k) raw[static_cast<size_t>(k)] = static_cast<uint16_t>(950 - p);
    ++rec.batteryPackets;
    timed.push_back({p * 30.0 + 0.01, order++, logged(batteryPacket(raw))});
  }
  uint32_t word = 0;
  for (double t : tagTimes) {
    ++rec.tags;
    timed.push_back({t, order++, logged(tagPacket(++word))});
  }
  std::stable_sort(timed.begin(), timed.end(), [](const Timed &a, const Timed &b) { return a.time < b.time; });
  // The link down: every packet of the stretch is lost.
  timed.erase(
      std::remove_if(timed.begin(), timed.end(),
                     [&](const Timed &t) { return t.time >= disconnected.first && t.time < disconnected.second; }),
      timed.end());
  rec.records.push_back(runHeader(device));
  for (const Timed &t : timed) rec.records.push_back(t.record);
  return rec;
}

}  // namespace tools_test

#endif
