// Any byte string as a raw packet log through the offline decoder's core, cut
// into runs the way tavric-decode cuts them: records before the first run
// header are skipped, each run header starts a run in its own folder (a run
// of a generation without a decoder is refused and its records skipped), and
// bytes after the last whole record are ignored.
//
// The bytes go through a file and are read back in chunks, as the command
// reads a log, and every run is decoded into a scratch folder that is emptied
// after each input. The core only has the 24-hour memory-dump set-up, so each
// run allocates its rings (about 110 MB, mostly never touched) and creates
// some thirty files: runs, not records, set the rate.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "raw_log.h"
#include "run_decoder.h"

namespace fs = std::filesystem;
using namespace tavric::decoder;

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

// A few records per read so that a run and a truncated record both cross
// chunk boundaries with small inputs.
constexpr std::size_t kChunkRecords = 4;

std::string *scratch = nullptr;

void removeScratch() {
  if (scratch == nullptr) return;
  std::error_code ec;
  fs::remove_all(*scratch, ec);
}

// The counts a decoded run must keep whatever its records held.
void checkRun(const RunDecoder &run) {
  const RunStats &s = run.stats();
  long long placed = 0;
  for (long long n : s.packets) placed += n;
  if (placed + s.unplaced != s.records) fail();
  if (s.tags + s.tagsBeforeFirstBvp > s.packets[kTag]) fail();
  for (long long n : s.lostPackets) {
    if (n < 0) fail();
  }
}

void endRun(std::unique_ptr<RunDecoder> &run, const std::string &folder) {
  if (!run) return;
  std::string why;
  // A write can fail only when the scratch file system is full; that is
  // the machine's fault, not the decoder's.
  if (run->finish(why)) {
    std::error_code ec;
    if (!fs::exists(folder + "/summary.json", ec)) fail();
  }
  checkRun(*run);
  run.reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The library's lost-packet and file messages are exercised, not read.
  tavric_setLogHandler([](void *, int, const char *, const char *) {}, nullptr);
  std::error_code ec;
  std::string base = (fs::temp_directory_path(ec) / "tavric-fuzz-raw-log-XXXXXX").string();
  if (ec || mkdtemp(base.data()) == nullptr) {
    std::fprintf(stderr, "fuzz_raw_log: unable to create a scratch folder\n");
    std::abort();
  }
  scratch = new std::string(base);
  std::atexit(removeScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The ID in the file name agrees with a run header for 08 4D 03 only.
  const std::string logPath = *scratch + "/084D03_fuzz.log";
  const std::string output = *scratch + "/out";
  {
    std::FILE *f = std::fopen(logPath.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0) std::abort();
  }

  std::FILE *log = std::fopen(logPath.c_str(), "rb");
  if (log == nullptr) std::abort();
  std::vector<uint8_t> chunk(kChunkRecords * kRecordSize);
  std::unique_ptr<RunDecoder> run;
  std::string runFolder;
  int runs = 0;
  double runStart = 1700000000.25;
  long long records = 0;
  for (;;) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), log);
    for (std::size_t at = 0; at + kRecordSize <= n; at += kRecordSize, ++records) {
      const uint8_t *r = chunk.data() + at;
      if (isRunHeader(r)) {
        if (run) {
          const double end = run->stats().endTime;
          endRun(run, runFolder);
          if (end > runStart) runStart = end;
        }
        const RunHeader header = parseRunHeader(r);
        RunOptions options;
        runFolder = output + "/run-" + std::to_string(++runs);
        options.folder = runFolder;
        options.startTime = runStart;
        options.deviceId = deviceIdFor(header, logPath, "");
        auto next = std::make_unique<RunDecoder>();
        std::string why;
        const bool known = header.generation >= 2 && header.generation <= 4;
        if (next->begin(header, options, why)) {
          if (!known) fail();
          run = std::move(next);
        } else if (known) {
          fail();  // the scratch folder is writable and its paths are short
        }
        continue;
      }
      if (run) run->addRecord(r);
    }
    if (n < chunk.size()) break;
  }
  if (std::ferror(log)) std::abort();
  std::fclose(log);
  endRun(run, runFolder);
  if (records != static_cast<long long>(size / kRecordSize)) fail();

  std::error_code ec;
  fs::remove_all(output, ec);
  fs::remove(logPath, ec);
  return 0;
}
