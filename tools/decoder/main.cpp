// tavric-decode: decodes one raw packet log offline into an output folder.
// One log per invocation, with its own exit code, so that a folder of logs
// fans out with GNU parallel or a Slurm array job. The decode itself is
// decodeLog's (log_decode.h), which tavric.decode calls too; this file only
// reads the command line and says what happens on standard error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "log_decode.h"
#include "tools/cli/cli_conventions.h"

using namespace tavric::decoder;

namespace {

// One line on a terminal, redrawn at most twice a second, shown once a
// decode has taken two seconds: share done, MB/s, time left.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled), began_(std::chrono::steady_clock::now()) {}
  void update(long long done, long long total) {
    if (!enabled_ || total <= 0) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    if (elapsed < 2.0 || elapsed - drawnAt_ < 0.5) return;
    drawnAt_ = elapsed;
    shown_ = true;
    const double rate = static_cast<double>(done) / elapsed;
    const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0.0;
    std::fprintf(stderr, "\rtavric-decode: %3d%%  %.1f of %.1f MB  %.1f MB/s  %.0f s left  ",
                 static_cast<int>(100 * done / total), static_cast<double>(done) / 1e6,
                 static_cast<double>(total) / 1e6, rate / 1e6, left);
    std::fflush(stderr);
  }
  void done() {
    if (enabled_ && shown_) std::fputc('\n', stderr);
    shown_ = false;
  }

 private:
  bool enabled_;
  std::chrono::steady_clock::time_point began_;
  double drawnAt_ = 0.0;
  bool shown_ = false;
};

void printRun(const DecodedRun &run) {
  const RunStats &s = run.stats;
  const long long lost = s.lostPackets[0] + s.lostPackets[1] + s.lostPackets[2];
  std::fprintf(stderr,
               "run %d: device %s, generation %d, %.1f s from %.3f\n"
               "  %lld records: %lld BVP, %lld EDA, %lld acceleration, %lld temperature, %lld battery, %lld tag, "
               "%lld error report; %lld could not be placed\n"
               "  %lld packets lost (BVP %lld, EDA %lld, acceleration %lld); %lld heart rates, %lld IBIs accepted, "
               "%lld step events, %lld MET minutes\n"
               "  output: %s\n",
               run.number, run.info.deviceId, run.info.generation, s.endTime > run.start ? s.endTime - run.start : 0.0,
               run.start, s.records, s.packets[kBvp], s.packets[kEda], s.packets[kAcc], s.packets[kTemperature],
               s.packets[kBattery], s.packets[kTag], s.packets[kErrorReport], s.unplaced, lost, s.lostPackets[0],
               s.lostPackets[1], s.lostPackets[2], s.heartRates, s.ibis, s.stepEvents, s.metMinutes,
               run.folder.c_str());
}

// Standard error: the decode's problems always, its notes, the library's
// messages, the progress and each run's summary unless --quiet; standard
// output stays the decoder's.
class StandardError : public DecodeSink {
 public:
  StandardError(bool quiet, bool verbose)
      : quiet_(quiet), verbose_(verbose), progress_(!quiet && isatty(STDERR_FILENO) == 1) {}
  void message(const DecodeMessage &m) override {
    if (quiet_ && m.kind == MessageKind::Note) return;
    progress_.done();
    std::fprintf(stderr, "tavric-decode: %s\n", m.text.c_str());
  }
  // A lossy hour brings dozens of gap messages: diagnostics.txt keeps them
  // all, and standard error counts them unless --verbose.
  void libraryMessage(const char *text) override {
    if (quiet_) return;
    if (!verbose_ && std::strstr(text, "Out of order") != nullptr) {
      ++gapsHeld_;
      return;
    }
    progress_.done();
    std::fprintf(stderr, "tavric-decode: %s\n", text);
  }
  void progress(long long done, long long total) override { progress_.update(done, total); }
  void runDecoded(const DecodedRun &run) override {
    progress_.done();
    if (!quiet_) printRun(run);
  }
  long long gapsHeld() const { return gapsHeld_; }

 private:
  bool quiet_;
  bool verbose_;
  Progress progress_;
  long long gapsHeld_ = 0;
};

struct Options {
  DecodeOptions decode;
  bool quiet = false;
  bool verbose = false;
  bool noRobust = false;
  bool noEda = false;
};

// The command line into options; an exit code when the decoder ends here
// (--help, --version, a usage error), else -1.
int parseOptions(int argc, char **argv, Options &options) {
  DecodeOptions &o = options.decode;
  CLI::App app{
      "Decodes a raw packet log of libtavric offline: per-signal files, INFO, MET.csv and IBI files as the\n"
      "library writes them, and CSV files with times in seconds since 1970 (bvp, eda, acc, temperature,\n"
      "battery, tags, heart_rate, ibi, steps, met_minutes) plus summary.json.",
      "tavric-decode"};
  app.add_option("log", o.logPath, "raw packet log (<deviceId>_<runName>.log)")->required();
  app.add_option("-o,--output", o.output, "output folder (default: the log's path without .log, plus _decoded)");
  app.add_option("-s,--start", o.start,
                 "start time of the run, s since 1970 UTC (default: the log's modification time less the "
                 "recording's length, to the second); after 1970 and up to 2100-01-01 (4102444800)")
      ->check(tavric::cli::startTime());
  app.add_option("-r,--sample-rate", o.rate, "the host's sample rate, as given to setSampleRate")
      ->check(tavric::cli::numberIn(1.0, 1024.0))
      ->capture_default_str();
  app.add_option("--device-id", o.deviceId,
                 "device ID (default: from the log's file name, else from the run header)");
  app.add_option("--max-runs", o.maxRuns, "decode at most this many runs (with packets) of the log")
      ->check(tavric::cli::numberIn(1, 1e15, true))
      ->capture_default_str();
  // No short form: a slip of one letter must not remove an earlier decode.
  app.add_flag("--force", o.force,
               "replace the files of an earlier decode in the output folder, and an existing --edf file");
  app.add_option("--edf", o.edfPath,
                 "also write the run as an EDF+ file (several runs: FILE-run-N.edf): BVP, EDA, acceleration, "
                 "temperature, battery; tags, on/off-wrist changes and filled gaps as annotations");
  app.add_flag("-q,--quiet", options.quiet, "no progress and no summary on standard error");
  app.add_flag("--no-eda", options.noEda,
               "no skin conductance analytics: no eda_phasic.csv, scr.csv, eda_minutes.csv, tag_responses.csv");
  app.add_flag("-v,--verbose", options.verbose,
               "show each of the library's lost-packet messages (by default counted; all are in diagnostics.txt)");
  app.add_flag("--no-robust", options.noRobust,
               "only the default analytics: no robust_heart_rate.csv, robust_ibi.csv, robust_steps.csv, hrv.csv, "
               "respiration.csv, ppg_quality.csv");
  tavric::cli::addVersionFlag(app, "tavric-decode", tavric_version());
  if (const int code = tavric::cli::parse(app, argc, argv); code >= 0) return code;

  if (o.output.empty()) {
    o.output = o.logPath;
    if (o.output.size() > 4 && o.output.compare(o.output.size() - 4, 4, ".log") == 0) o.output.resize(o.output.size() - 4);
    o.output += "_decoded";
  }
  if (o.deviceId.size() >= TAVRIC_DEVICE_ID_SIZE) {
    std::fprintf(stderr, "tavric-decode: the device ID is longer than 255 characters\n");
    return kExitFailure;
  }
  if (tavric_hasControlCharacter(o.deviceId.c_str(), o.deviceId.size())) {
    std::fprintf(stderr, "tavric-decode: the device ID holds a control character\n");
    return kExitFailure;
  }
  o.robust = !options.noRobust;
  o.eda = !options.noEda;
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (const int code = parseOptions(argc, argv, options); code >= 0) return code;
  StandardError sink(options.quiet, options.verbose);
  const DecodeReport report = decodeLog(options.decode, sink);
  if (!options.quiet && sink.gapsHeld() > 0) {
    std::fprintf(stderr,
                 "tavric-decode: %lld gaps in the packet sequence reported by the library; details in "
                 "diagnostics.txt in %s (--verbose shows each)\n",
                 sink.gapsHeld(), options.decode.output.c_str());
  }
  if (!options.quiet && report.startFromFileTime) {
    const auto start = static_cast<std::time_t>(report.start);
    char when[32] = "?";
    std::tm utc{};
    if (gmtime_r(&start, &utc) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
    std::fprintf(stderr,
                 "tavric-decode: warning: no --start: the run is dated from the log's modification time, %s UTC "
                 "(%.0f); pass --start with the time the host gave afterStreamingStarts for exact times\n",
                 when, report.start);
  }
  return report.code;
}
