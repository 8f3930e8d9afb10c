// The offline decoder against the library under it, on the same log: an hour
// of a simulated generation-4 recording (16 Hz EDA, a lossy link) decoded by
// the tavric-decode command, and the same records through the packet handler
// and a device manager set up as the decoder sets it up (the memory-dump
// recording with its per-signal files), without the decoder's CSV files.
// Each iteration times both back to back, so that a loaded machine slows
// both alike; x_library is the decoder's time over the library's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavric/bridge/streaming_run_internal.h"
#include "tavric/device/device_session.h"
#include "tools/simulator/simulator.h"

namespace {

namespace fs = std::filesystem;

constexpr double kStart = 1700000000.0;
constexpr size_t kRecord = 21;

struct Log {
  std::string folder;
  std::string path;
  DeviceInfo info{};
  std::vector<uint8_t> records;  // run header first
};

const Log &hourLog() {
  static const Log log = [] {
    tavric::sim::Config config;
    config.generation = 4;
    config.durationSeconds = 3600;
    config.scenario = tavric::sim::Scenario::Mixed;
    config.seed = 3;
    config.lossRate = 0.01;
    config.startTime = kStart;
    const tavric::sim::Recording recording = tavric::sim::simulate(config);
    Log l;
    l.info = recording.deviceInfo;
    uint8_t header[TAVRIC_PACKET_RECORD_SIZE];
    tavric::bridge::buildRunHeader(l.info, header);
    l.records.insert(l.records.end(), header, header + kRecord);
    for (const tavric::sim::Packet &p : recording.packets) {
      const uint8_t *from = p.bytes.data() + (p.characteristic == tavric::sim::kTag ? 1 : 0);
      l.records.insert(l.records.end(), from, from + kRecord);
    }
    l.folder = (fs::temp_directory_path() / ("tavric_bench_decoder_" + std::to_string(::getpid()))).string();
    fs::create_directories(l.folder);
    char id[7] = {};
    std::snprintf(id, sizeof id, "%.6s", l.info.deviceId);
    l.path = l.folder + "/" + id + "_hour.log";
    std::ofstream(l.path, std::ios::binary)
        .write(reinterpret_cast<const char *>(l.records.data()), static_cast<std::streamsize>(l.records.size()));
    return l;
  }();
  return log;
}

// Every record after the run header through the session the decoder uses
// (packet handler, device manager set up as the decoder sets it up), without
// the decoder's CSV files; records of a generation-4 log without tags.
void libraryPath(const Log &log, const std::string &out) {
  fs::create_directories(out);
  DeviceSession *session = nullptr;
  DeviceSession_init(&session, &log.info, 64.0, nullptr);
  DeviceSession_setUpOffline(session, out.c_str(), kStart);
  for (size_t at = kRecord; at + kRecord <= log.records.size(); at += kRecord) {
    const uint8_t *r = log.records.data() + at;
    if (r[0] > 6) continue;
    DeviceSession_handle(session, r + 1, kRecord - 1, r[0]);
  }
  DeviceSession_finish(session);
  DeviceSession_dealloc(session);
}

void BM_DecoderToLibrary(benchmark::State &state) {
  const Log &log = hourLog();
  const std::string libraryOut = log.folder + "/library";
  const std::string decoderOut = log.folder + "/decoded";
  const std::string command = std::string(TAVRIC_DECODE) + " '" + log.path + "' -o '" + decoderOut +
                              "' --force -q --no-robust --start 1700000000 >/dev/null 2>&1";
  using Clock = std::chrono::steady_clock;
  double librarySeconds = 0, decoderSeconds = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    libraryPath(log, libraryOut);
    const Clock::time_point t1 = Clock::now();
    const int status = std::system(command.c_str());
    if (status != 0) {
      state.SkipWithError(("tavric-decode failed (status " + std::to_string(status) + "): " + command).c_str());
      break;
    }
    const Clock::time_point t2 = Clock::now();
    librarySeconds += std::chrono::duration<double>(t1 - t0).count();
    decoderSeconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["library_ms"] = n > 0 ? 1e3 * librarySeconds / n : 0.0;
  state.counters["decoder_ms"] = n > 0 ? 1e3 * decoderSeconds / n : 0.0;
  state.counters["x_library"] = librarySeconds > 0 ? decoderSeconds / librarySeconds : 0.0;
}
BENCHMARK(BM_DecoderToLibrary)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(hourLog().folder, ignored);
  return 0;
}
