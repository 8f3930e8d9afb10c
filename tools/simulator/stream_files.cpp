// The packet stream file and the ground-truth CSV.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/simulator/simulator.h"

namespace tavric::sim {
namespace {

// Saves a simulated recording as two text files, the packet stream and the ground-truth table, and
// loads the packet stream back. Both writers open the file, print to it and leave the flush, the
// close and the final verdict to finish(). The reader walks the lines once, takes known header
// keys into the device record and turns other lines into packets, so the header keys and the hex
// layout must stay matched between writer and reader. Failures return false through fail(), which
// fills the message only when the caller passed a place for it.
bool fail(std::string *error, const std::string &text) {
  if (error) *error = text;
  return false;
}

// Reads errno, so call it before another library call can overwrite the failure being reported.
std::string systemError() { return std::strerror(errno); }

// Writes every line or reports the first failure (a full disk shows at the
// flush or the close, not at the write).
bool finish(std::FILE *f, const std::string &path, std::string *error) {
  // The flush pushes out buffered data, so a full disk shows up while its error code can still be
  // read.
  const bool ok = std::ferror(f) == 0 && std::fflush(f) == 0;
  // Kept before fclose(), which may change errno.
  const std::string why = ok ? std::string() : systemError();
  // fclose() comes first in the condition so the file is closed even when an earlier write failed.
  // If only the close fails, why is empty and errno is read afresh.
  if (std::fclose(f) != 0 || !ok) return fail(error, "cannot write " + path + ": " + (why.empty() ? systemError() : why));
  return true;
}

// Returns 0 to 15 for a digit in either case, or -1 for any other character, which the reader uses
// to reject the line.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool writePacketStream(const Recording &r, const std::string &path, std::string *error) {
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (!f) return fail(error, "cannot open " + path + " for writing: " + systemError());
  const DeviceInfo &d = r.deviceInfo;
  std::fprintf(f, "# tavric packet stream 1\n");
  std::fprintf(f, "# generation=%d\n", d.generation);
  std::fprintf(f, "# device_id=%s\n", d.deviceId);
  std::fprintf(f, "# versions=%d,%d,%d,%d,%d,%d\n", d.version1, d.version2, d.version3, d.version4, d.version5,
               d.version6);
  std::fprintf(f, "# start_time=%.6f\n", r.config.startTime);
  std::fprintf(f, "# sample_rate=64\n");
  // Several pairs share this line. The reader splits at the first '=', gets the key "scenario" and
  // ignores it, so these values are for people only.
  std::fprintf(f, "# scenario=%s duration=%g seed=%llu loss_rate=%g repeat_rate=%g\n", scenarioName(r.config.scenario),
               r.config.durationSeconds, static_cast<unsigned long long>(r.config.seed), r.config.lossRate,
               r.config.repeatRate);
  std::fprintf(f, "# packets=%zu lost=%d repeated=%d\n", r.packets.size(), r.stats.lost, r.stats.repeated);
  // Free text here must not contain '=', because the reader skips a '#' line without one but would
  // parse a line that has one as a key and value.
  std::fprintf(f, "# Each line: characteristic index, then the host array in hex (prefix byte, 20 payload bytes,\n"
                  "# and for index 5 one more byte), in arrival order.\n");
  // Send time and the repeat flag are not written; a repeated packet is simply a second identical
  // line.
  for (const Packet &p : r.packets) {
    // The longest line is a tag packet: 2 characters of index and space, 44 hex digits and the
    // terminator, 47 in all.
    char line[64];
    int n = std::snprintf(line, sizeof line, "%d ", p.characteristic);
    // The 3 leaves room for two digits and the terminator, so a pair is never cut in half.
    for (size_t i = 0; i < p.size && n > 0 && static_cast<size_t>(n) + 3 < sizeof line; ++i)
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02X", p.bytes[i]);
    std::fputs(line, f);
    std::fputc('\n', f);
  }
  return finish(f, path, error);
}

bool readPacketStream(const std::string &path, PacketStream *stream, std::string *error) {
  std::ifstream in(path);
  if (!in) return fail(error, "cannot open " + path + ": " + systemError());
  // Filled locally and moved out only at the end, so a failed read leaves the caller's stream
  // untouched.
  PacketStream s;
  bool haveGeneration = false;
  std::string line;
  // Counts blank and header lines too, so the number in an error message matches the line in the
  // file.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = path + ":" + std::to_string(number) + ": ";
    // Accepts files saved with CRLF line ends, where getline() leaves the '\r' behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == '#') {
      const std::string body = line.substr(1);
      const size_t eq = body.find('=');
      if (eq == std::string::npos) continue;
      std::string key = body.substr(0, eq);
      // The writer puts a space after '#', so " generation" must become "generation" before the
      // comparisons.
      key.erase(0, key.find_first_not_of(' '));
      const std::string value = body.substr(eq + 1);
      if (key == "generation") {
        s.deviceInfo.generation = std::atoi(value.c_str());
        haveGeneration = true;
      } else if (key == "device_id") {
        // An ID as long as the array is refused too, since the copy below includes the terminator.
        if (value.size() >= sizeof s.deviceInfo.deviceId) return fail(error, where + "device ID too long");
        std::memcpy(s.deviceInfo.deviceId, value.c_str(), value.size() + 1);
      } else if (key == "versions") {
        int v[6];
        if (std::sscanf(value.c_str(), "%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
          return fail(error, where + "expected six comma-separated version numbers");
        s.deviceInfo.version1 = v[0];
        s.deviceInfo.version2 = v[1];
        s.deviceInfo.version3 = v[2];
        s.deviceInfo.version4 = v[3];
        s.deviceInfo.version5 = v[4];
        s.deviceInfo.version6 = v[5];
      } else if (key == "start_time") {
        s.startTime = std::strtod(value.c_str(), nullptr);
      } else if (key == "sample_rate") {
        s.sampleRate = std::strtod(value.c_str(), nullptr);
      }
      // Unknown keys end up here without an error, so new header lines do not break this reader.
      continue;
    }
    std::istringstream fields(line);
    int index = -1;
    std::string hex;
    if (!(fields >> index) || index < 0 || index > 6) return fail(error, where + "expected a characteristic index 0..6");
    // Joins the remaining fields, so hex bytes separated by spaces read the same as one unbroken
    // run.
    for (std::string part; fields >> part;) hex += part;
    Packet p;
    p.characteristic = index;
    const size_t expected = index == kTag ? 22 : 21;
    // Exactly 44 digits for a tag packet and 42 for the others; this also keeps the indexing below
    // inside hex.
    if (hex.size() != 2 * expected)
      return fail(error, where + "expected " + std::to_string(expected) + " bytes in hex, got " +
                             std::to_string(hex.size()) + " digits");
    for (size_t i = 0; i < expected; ++i) {
      const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return fail(error, where + "not a hex byte: " + hex.substr(2 * i, 2));
      // For example "A7" gives 10 * 16 + 7 = 167.
      p.bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    p.size = static_cast<uint8_t>(expected);
    s.packets.push_back(p);
  }
  // Generation is the one required header; the other keys keep their defaults when absent.
  if (!haveGeneration) return fail(error, path + ": no '# generation=' header line");
  *stream = std::move(s);
  return true;
}

bool writeTruthCsv(const Recording &r, const std::string &path, std::string *error) {
  // kind is not copied, so it must point to text that outlives the rows, as the string literals
  // below do.
  struct Row {
    double time;
    const char *kind;
    double value;
  };
  std::vector<Row> rows;
  const Truth &t = r.truth;
  for (const TimedValue &v : t.heartRate) rows.push_back({v.time, "hr", v.value});
  // The value is the interval since the previous beat, 0 for the first: beats at 0.9 and 1.7 s
  // give 0 and 0.8.
  for (size_t i = 0; i < t.beatTimes.size(); ++i)
    rows.push_back({t.beatTimes[i], "beat", i == 0 ? 0.0 : t.beatTimes[i] - t.beatTimes[i - 1]});
  for (double s : t.stepTimes) rows.push_back({s, "step", 1});
  for (const TimedValue &v : t.swingRate) rows.push_back({v.time, "swing_rate", v.value});
  if (r.config.breathingRate > 0 || r.config.breathingTruthRows) {
    for (const TimedValue &v : t.breathingRate) rows.push_back({v.time, "breath_rate", v.value});
  }
  for (const TimedValue &v : t.conductance) rows.push_back({v.time, "conductance", v.value});
  if (r.config.edaTruthRows) {
    for (const TimedValue &v : t.edaResponses) rows.push_back({v.time, "scr", v.value});
    for (const TimedValue &v : t.edaTonic) rows.push_back({v.time, "eda_tonic", v.value});
    for (const TimedValue &v : t.edaBandShifts) rows.push_back({v.time, "band_shift", v.value});
  }
  for (const TimedValue &v : t.onWrist) rows.push_back({v.time, "on_wrist", v.value});
  for (const TimedValue &v : t.temperature) rows.push_back({v.time, "temperature", v.value});
  for (const TimedValue &v : t.battery) rows.push_back({v.time, "battery", v.value});
  for (double s : t.tagTimes) rows.push_back({s, "tag", 1});
  for (const TimedValue &v : t.lostPackets) rows.push_back({v.time, "lost", v.value});
  // These packets are also in lostPackets, so each has a "lost" row as well; adding the two kinds
  // would count them twice.
  for (const TimedValue &v : t.unseenLostPackets) rows.push_back({v.time, "lost_unseen", v.value});
  for (const TimedValue &v : t.repeatedPackets) rows.push_back({v.time, "repeated", v.value});
  // Writes a row only where the activity changes, with 0 rest, 1 walk and 2 run: rest, rest, walk
  // gives 0 at 0 s and 1 at 2 s. The cast drops a fraction of a second at the end.
  for (size_t s = 0; s < t.activityPerSecond.size() && s < static_cast<size_t>(r.config.durationSeconds); ++s) {
    if (s == 0 || t.activityPerSecond[s] != t.activityPerSecond[s - 1])
      rows.push_back({static_cast<double>(s), "activity", static_cast<double>(static_cast<int>(t.activityPerSecond[s]))});
  }
  // The sort is stable, so rows with equal times keep the order of the blocks above; moving a
  // block changes the file.
  std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.time < b.time; });

  std::FILE *f = std::fopen(path.c_str(), "w");
  if (!f) return fail(error, "cannot open " + path + " for writing: " + systemError());
  std::fprintf(f, "time_s,kind,value\n");
  for (const Row &row : rows) std::fprintf(f, "%.6f,%s,%.6f\n", row.time, row.kind, row.value);
  return finish(f, path, error);
}

}  // namespace tavric::sim
