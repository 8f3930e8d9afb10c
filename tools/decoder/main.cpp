// tavric-decode: decodes one raw packet log offline into an output folder.
// One log per invocation, with its own exit code, so that a folder of logs
// fans out with GNU parallel or a Slurm array job.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "edf_writer.h"
#include "tools/cli/cli_conventions.h"
#include "raw_log.h"
#include "run_decoder.h"

namespace fs = std::filesystem;
using namespace tavric::decoder;

namespace {

// Exit codes, most severe first; a log with several faults exits with the
// most severe one.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;         // usage, unreadable log, unwritable output
constexpr int kExitNotALog = 2;
constexpr int kExitMissingHeader = 3;
constexpr int kExitUnknownGeneration = 4;
constexpr int kExitTruncated = 5;

constexpr std::size_t kChunkRecords = 1 << 15;

// Each decoded run sets up 24-hour rings (about 110 MB) and writes about 28
// files into its own folder, while a run header is only 21 bytes: runs with no
// packets (in a log of several) get no folder, and at most --max-runs runs
// (this many unless given) are decoded, so that a few kilobytes of headers
// cannot make thousands of folders.
constexpr long long kDefaultMaxRuns = 1000;

struct RunSpan {
  long long first = 0;  // index of the run header record
  long long records = 0;
  long long bvp = 0, acc = 0;  // records whose byte 0 names BVP or acceleration
  long long extension = 0;     // 1 when a header extension follows the header (counted in records)
  RunHeader header{};
};

struct Scan {
  long long size = 0;
  long long records = 0;
  long long trailing = 0;  // bytes after the last whole record
  long long leading = 0;   // records before the first run header
  long long packetLike = 0;
  std::vector<RunSpan> runs;
};

class LogFile {
 public:
  bool open(const std::string &path, std::string &why) {
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
      why = "unable to open " + path + ": " + std::strerror(errno);
      return false;
    }
    // fopen opens a folder for reading; only the first read would fail, with
    // a message that does not say why.
    struct stat st {};
    if (fstat(fileno(file_), &st) == 0 && S_ISDIR(st.st_mode)) {
      why = path + " is a folder, not a raw packet log (decode-batch decodes a folder of logs)";
      return false;
    }
    // The log is read twice (once to find its runs, once to decode them); a
    // pipe or a terminal would decode nothing the second time.
    if (std::fseek(file_, 0, SEEK_SET) != 0) {
      why = path + " cannot be read twice (a pipe or a device: " + std::strerror(errno) +
            "); save it to a file and decode that";
      return false;
    }
    buffer_.resize(kChunkRecords * kRecordSize);
    return true;
  }
  ~LogFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool rewind() {
    std::clearerr(file_);
    return std::fseek(file_, 0, SEEK_SET) == 0;
  }
  // Reads up to one chunk; returns the bytes read, -1 on a read error.
  long long read() {
    const std::size_t n = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    if (n < buffer_.size() && std::ferror(file_)) return -1;
    return static_cast<long long>(n);
  }
  const uint8_t *data() const { return buffer_.data(); }

 private:
  std::FILE *file_ = nullptr;
  std::vector<uint8_t> buffer_;
};

bool scanLog(LogFile &log, Scan &scan, std::string &why) {
  long long index = 0;
  long long carry = 0;  // bytes of a record split across two chunks cannot happen: chunks hold whole records
  for (;;) {
    const long long n = log.read();
    if (n < 0) {
      why = "read error";
      return false;
    }
    if (n == 0) break;
    scan.size += n;
    const long long whole = n / static_cast<long long>(kRecordSize);
    for (long long i = 0; i < whole; ++i, ++index) {
      const uint8_t *r = log.data() + i * kRecordSize;
      if (isRunHeader(r)) {
        RunSpan span;
        span.first = index;
        span.header = parseRunHeader(r);
        scan.runs.push_back(span);
        continue;
      }
      if (!scan.runs.empty() && scan.runs.back().records == 0 && isRunHeaderExtension(r)) {
        applyRunHeaderExtension(r, scan.runs.back().header);
        scan.runs.back().extension = scan.runs.back().records = 1;
        continue;
      }
      if (r[0] < kKinds) ++scan.packetLike;
      if (scan.runs.empty()) {
        ++scan.leading;
        continue;
      }
      RunSpan &run = scan.runs.back();
      ++run.records;
      if (r[0] == kBvp) ++run.bvp;
      if (r[0] == kAcc) ++run.acc;
    }
    carry = n - whole * static_cast<long long>(kRecordSize);
    if (carry != 0) break;  // only the last read can end inside a record
  }
  scan.records = index;
  scan.trailing = carry;
  return true;
}

// Seconds of signal a run holds, from its packet counts at the nominal rates:
// a BVP sample per 1/rate, an acceleration sample per 2/rate.
double estimatedLength(const RunSpan &run, double rate) {
  const double bvpPerPacket = run.header.generation == 2 ? 4.0 : 11.0;
  const double bvp = static_cast<double>(run.bvp) * bvpPerPacket / rate;
  const double acc = static_cast<double>(run.acc) * 6.0 * 2.0 / rate;
  return bvp > acc ? bvp : acc;
}

// The decoder's files (and run-N folders of an earlier decode) in folder,
// which --force removes. A run-N that is a symbolic link is not the decoder's
// folder: it is never followed (it may lead anywhere), only the link is
// listed. The log being decoded is never among them, whatever its name.
std::vector<fs::path> earlierOutputs(const fs::path &folder, const fs::path &log) {
  std::vector<fs::path> found;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return found;
  const auto isTheLog = [&log](const fs::path &p) {
    std::error_code ignored;
    return fs::equivalent(p, log, ignored);
  };
  for (const auto &entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (isRunOutputName(name) || name == "diagnostics.txt") {
      if (!isTheLog(entry.path())) found.push_back(entry.path());
    } else if (name.rfind("run-", 0) == 0 && entry.is_symlink(ec)) {
      found.push_back(entry.path());  // the link itself: removing it leaves its target alone
    } else if (name.rfind("run-", 0) == 0 && entry.is_directory(ec)) {
      for (const auto &inner : fs::directory_iterator(entry.path(), ec)) {
        if (isRunOutputName(inner.path().filename().string()) && !isTheLog(inner.path())) found.push_back(inner.path());
      }
    }
  }
  return found;
}

// A log kept in the output folder under the name of an output file would be
// written into by the decode (and removed by --force).
bool logIsAnOutputOf(const fs::path &folder, const fs::path &log) {
  const std::string name = log.filename().string();
  if (!isRunOutputName(name) && name != "diagnostics.txt") return false;
  std::error_code ec;
  const fs::path parent = log.has_parent_path() ? log.parent_path() : fs::path(".");
  if (fs::equivalent(parent, folder, ec)) return true;
  const fs::path grandparent = fs::absolute(parent, ec).lexically_normal().parent_path();
  return fs::absolute(parent, ec).lexically_normal().filename().string().rfind("run-", 0) == 0 &&
         fs::equivalent(grandparent, folder, ec);
}

// Receives the library's messages during the decode.
struct Diagnostics {
  std::FILE *file = nullptr;
  bool echo = false;
  bool failed = false;
  static void handle(void *userData, int, const char *, const char *message) {
    auto *d = static_cast<Diagnostics *>(userData);
    if (std::fprintf(d->file, "%s\n", message) < 0) d->failed = true;
    if (d->echo) std::fprintf(stderr, "tavric-decode: %s\n", message);
  }
};

class Progress {
 public:
  Progress(bool enabled, long long total) : enabled_(enabled), total_(total) {}
  void update(long long done) {
    if (!enabled_ || total_ <= 0) return;
    const int percent = static_cast<int>(100 * done / total_);
    if (percent == shown_) return;
    shown_ = percent;
    std::fprintf(stderr, "\rtavric-decode: %3d%% of %.1f MB", percent, static_cast<double>(total_) / 1e6);
    std::fflush(stderr);
  }
  void done() {
    if (enabled_ && shown_ >= 0) std::fputc('\n', stderr);
  }

 private:
  bool enabled_;
  long long total_;
  int shown_ = -1;
};

void printRun(const std::string &folder, int number, const RunDecoder &run, double start) {
  const RunStats &s = run.stats();
  const long long lost = s.lostPackets[0] + s.lostPackets[1] + s.lostPackets[2];
  std::fprintf(stderr,
               "run %d: device %s, generation %d, %.1f s from %.3f\n"
               "  %lld records: %lld BVP, %lld EDA, %lld acceleration, %lld temperature, %lld battery, %lld tag, "
               "%lld error report; %lld could not be placed\n"
               "  %lld packets lost (BVP %lld, EDA %lld, acceleration %lld); %lld heart rates, %lld IBIs accepted, "
               "%lld step events, %lld MET minutes\n"
               "  output: %s\n",
               number, run.deviceInfo().deviceId, run.deviceInfo().generation,
               s.endTime > start ? s.endTime - start : 0.0, start, s.records, s.packets[kBvp], s.packets[kEda],
               s.packets[kAcc], s.packets[kTemperature], s.packets[kBattery], s.packets[kTag],
               s.packets[kErrorReport], s.unplaced, lost, s.lostPackets[0], s.lostPackets[1],
               s.lostPackets[2], s.heartRates, s.ibis, s.stepEvents, s.metMinutes, folder.c_str());
}

// The EDF file of run `number` (from 1) when the log holds several: "-run-N"
// before the extension.
std::string edfPathFor(const std::string &path, int number, bool severalRuns) {
  if (!severalRuns) return path;
  const fs::path p(path);
  return (p.parent_path() / (p.stem().string() + "-run-" + std::to_string(number) + p.extension().string())).string();
}

struct Options {
  std::string logPath;
  std::string output;
  double start = 0.0;
  double rate = 64.0;
  std::string deviceId;
  bool force = false;
  bool quiet = false;
  std::string edfPath;
  bool noRobust = false;
  bool noEda = false;
  long long maxRuns = kDefaultMaxRuns;
};

// The exit code of a log with several faults is the most severe one.
class ExitCode {
 public:
  void raise(int code) {
    if (code_ == kExitOk || code < code_) code_ = code;
  }
  int code() const { return code_; }

 private:
  int code_ = kExitOk;
};

// The command line into options; an exit code when the decoder ends here
// (--help, --version, a usage error), else -1.
int parseOptions(int argc, char **argv, Options &o) {
  CLI::App app{
      "Decodes a raw packet log of libtavric offline: per-signal files, INFO, MET.csv and IBI files as the\n"
      "library writes them, and CSV files with times in seconds since 1970 (bvp, eda, acc, temperature,\n"
      "battery, tags, heart_rate, ibi, steps, met_minutes) plus summary.json.",
      "tavric-decode"};
  app.add_option("log", o.logPath, "raw packet log (<deviceId>_<runName>.log)")->required();
  app.add_option("-o,--output", o.output, "output folder (default: the log's path without .log, plus _decoded)");
  app.add_option("-s,--start", o.start,
                 "start time of the run, s since 1970 UTC (default: the log's modification time less the "
                 "recording's length, to the second)")
      ->check(tavric::cli::positiveNumber());
  app.add_option("-r,--sample-rate", o.rate, "the host's sample rate, as given to setSampleRate")
      ->check(tavric::cli::numberIn(1.0, 1024.0))
      ->capture_default_str();
  app.add_option("--device-id", o.deviceId,
                 "device ID (default: from the log's file name, else from the run header)");
  app.add_option("--max-runs", o.maxRuns, "decode at most this many runs (with packets) of the log")
      ->check(tavric::cli::numberIn(1, 1e15, true))
      ->capture_default_str();
  // No short form: a slip of one letter must not remove an earlier decode.
  app.add_flag("--force", o.force, "replace the files of an earlier decode in the output folder");
  app.add_option("--edf", o.edfPath,
                 "also write the run as an EDF+ file (several runs: FILE-run-N.edf): BVP, EDA, acceleration, "
                 "temperature, battery; tags, on/off-wrist changes and filled gaps as annotations");
  app.add_flag("-q,--quiet", o.quiet, "no progress and no summary on standard error");
  app.add_flag("--no-eda", o.noEda,
               "no skin conductance analytics: no eda_phasic.csv, scr.csv, eda_minutes.csv, tag_responses.csv");
  app.add_flag("--no-robust", o.noRobust,
               "only the default analytics: no robust_heart_rate.csv, robust_ibi.csv, robust_steps.csv, hrv.csv");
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
  return -1;
}

// Opens the log and finds its runs. An exit code when nothing can be
// decoded, else -1; a log that does not start with a run header raises
// result but is decoded from its first one.
int scanInput(const Options &o, LogFile &log, Scan &scan, ExitCode &result) {
  std::string why;
  if (!log.open(o.logPath, why)) {
    std::fprintf(stderr, "tavric-decode: %s\n", why.c_str());
    return kExitFailure;
  }
  if (!scanLog(log, scan, why)) {
    std::fprintf(stderr, "tavric-decode: %s: %s\n", o.logPath.c_str(), why.c_str());
    return kExitFailure;
  }
  if (scan.runs.empty()) {
    if (scan.records > 0 && 2 * scan.packetLike >= scan.records) {
      std::fprintf(stderr,
                   "tavric-decode: %s: missing run header: %lld records look like packets, but no run header "
                   "record describes the wristband, so none can be decoded\n",
                   o.logPath.c_str(), scan.records);
      return kExitMissingHeader;
    }
    std::fprintf(stderr,
                 "tavric-decode: %s: not a raw packet log (%lld bytes%s, no run header record, and its records do "
                 "not look like packets)\n",
                 o.logPath.c_str(), scan.size,
                 scan.size % static_cast<long long>(kRecordSize) ? ", not whole 21-byte records" : "");
    return kExitNotALog;
  }
  if (scan.leading > 0) {
    std::fprintf(stderr,
                 "tavric-decode: %s: missing run header: the log does not start with one; the first %lld records "
                 "(%lld bytes) come before any run header and were not decoded\n",
                 o.logPath.c_str(), scan.leading, scan.leading * static_cast<long long>(kRecordSize));
    result.raise(kExitMissingHeader);
  }
  return -1;
}

// Without --start: the log's modification time less the recording's
// length, to the second. false (said why) when the log has no time.
bool chooseStart(Options &o, const Scan &scan) {
  if (o.start > 0.0) return true;
  struct stat st {};
  if (stat(o.logPath.c_str(), &st) != 0) {
    std::fprintf(stderr, "tavric-decode: %s: %s; pass --start\n", o.logPath.c_str(), std::strerror(errno));
    return false;
  }
  double seconds = static_cast<double>(st.st_mtim.tv_sec) + 1e-9 * static_cast<double>(st.st_mtim.tv_nsec);
  for (const RunSpan &run : scan.runs) seconds -= estimatedLength(run, o.rate);
  o.start = std::floor(seconds);
  if (o.start <= 0.0) o.start = 1.0;
  return true;
}

// Makes the output folder ready: refuses one whose decoder files would be
// the log itself, or that holds an earlier decode without --force (with it,
// removes that decode's files). false (said why) when it cannot be used.
bool prepareOutput(const Options &o) {
  const fs::path outFolder(o.output);
  if (logIsAnOutputOf(outFolder, o.logPath)) {
    std::fprintf(stderr,
                 "tavric-decode: %s has the name of one of the decoder's files in the output folder %s, which the "
                 "decode would write into; choose another --output\n",
                 o.logPath.c_str(), o.output.c_str());
    return false;
  }
  const std::vector<fs::path> earlier = earlierOutputs(outFolder, o.logPath);
  if (!earlier.empty()) {
    if (!o.force) {
      std::fprintf(stderr,
                   "tavric-decode: %s already holds a decoded recording (%s, ...); the library appends to its "
                   "files, so pass --force to replace them or choose another --output\n",
                   o.output.c_str(), earlier.front().filename().c_str());
      return false;
    }
    for (const fs::path &p : earlier) {
      std::error_code ec;
      fs::remove(p, ec);
      if (ec) {
        std::fprintf(stderr, "tavric-decode: unable to remove %s: %s\n", p.c_str(), ec.message().c_str());
        return false;
      }
    }
  }
  std::error_code ec;
  if (fs::exists(outFolder, ec) && !fs::is_directory(outFolder, ec)) {
    std::fprintf(stderr, "tavric-decode: the output %s exists and is not a folder; choose another --output\n",
                 o.output.c_str());
    return false;
  }
  fs::create_directories(outFolder, ec);
  if (ec) {
    std::fprintf(stderr, "tavric-decode: unable to create %s: %s\n", o.output.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

// Replays the log's records run by run, each run into its own decoder (and
// EDF file), in one pass over the log.
class LogDecode {
 public:
  LogDecode(const Options &o, const Scan &scan, ExitCode &result)
      : o_(o), scan_(scan), result_(result), severalRuns_(scan.runs.size() > 1), runStart_(o.start) {}

  // false when the log could not be read to its end.
  bool decode(LogFile &log, Progress &progress) {
    bool complete = true;
    long long index = 0;
    long long done = 0;
    for (;;) {
      const long long n = log.read();
      if (n < 0) {
        std::fprintf(stderr, "tavric-decode: %s: read error\n", o_.logPath.c_str());
        complete = false;
        break;
      }
      if (n == 0) break;
      const long long whole = n / static_cast<long long>(kRecordSize);
      for (long long i = 0; i < whole; ++i, ++index) {
        const uint8_t *r = log.data() + i * kRecordSize;
        if (runIndex_ < scan_.runs.size() && index == scan_.runs[runIndex_].first) {
          endRun();
          beginRun(scan_.runs[runIndex_]);
          continue;
        }
        if (current_) gaps_.addRecord(*current_, r);
      }
      done += n;
      progress.update(done);
    }
    progress.done();
    endRun();
    return complete;
  }

  bool failed() const { return failed_; }
  long long emptyRuns() const { return emptyRuns_; }
  long long runsOverLimit() const { return runsOverLimit_; }

 private:
  void beginRun(const RunSpan &span) {
    ++runIndex_;
    // Numbered by the log's headers all the same, so run-N stays the Nth run.
    if (span.records == span.extension && severalRuns_) {
      ++emptyRuns_;
      return;
    }
    if (decodedRuns_ >= o_.maxRuns) {
      ++runsOverLimit_;
      return;
    }
    ++decodedRuns_;
    RunOptions options;
    folder_ = severalRuns_ ? o_.output + "/run-" + std::to_string(runIndex_) : o_.output;
    options.folder = folder_;
    options.startTime = runStart_;
    options.sampleRate = o_.rate;
    options.deviceId = deviceIdFor(span.header, o_.logPath, o_.deviceId);
    options.robust = !o_.noRobust;
    options.eda = !o_.noEda;
    auto decoder = std::make_unique<RunDecoder>();
    std::string why;
    if (!decoder->begin(span.header, options, why)) {
      std::fprintf(stderr, "tavric-decode: %s: run %zu (record %lld): %s; its %lld records were not decoded\n",
                   o_.logPath.c_str(), runIndex_, span.first, why.c_str(), span.records);
      result_.raise(span.header.generation < 2 || span.header.generation > 4 ? kExitUnknownGeneration : kExitFailure);
      return;
    }
    current_ = std::move(decoder);
  }

  void endRun() {
    if (!current_) return;
    std::string why;
    if (!current_->finish(why)) {
      std::fprintf(stderr, "tavric-decode: %s\n", why.c_str());
      failed_ = true;
    }
    if (!o_.quiet) printRun(folder_, static_cast<int>(runIndex_), *current_, runStart_);
    // The EDF file is made from the run's files: the run's 24-hour rings
    // (about 110 MB) go first.
    const double end = current_->stats().endTime;
    current_.reset();
    if (!o_.edfPath.empty()) {
      EdfSummary edf;
      const std::string path = edfPathFor(o_.edfPath, static_cast<int>(runIndex_), severalRuns_);
      if (!writeRunEdf(folder_, gaps_.gaps(), path, edf, why)) {
        std::fprintf(stderr, "tavric-decode: %s\n", why.c_str());
        failed_ = true;
      }
      for (const std::string &note : edf.notes) {
        std::fprintf(stderr, "tavric-decode: %s: %s\n", path.c_str(), note.c_str());
      }
    }
    gaps_.clear();
    // The log has no times: a later run is taken to follow directly.
    if (end > runStart_) runStart_ = end;
  }

  const Options &o_;
  const Scan &scan_;
  ExitCode &result_;
  const bool severalRuns_;
  std::unique_ptr<RunDecoder> current_;
  GapTracker gaps_;
  std::string folder_;  // of the current run
  double runStart_;
  std::size_t runIndex_ = 0;  // runs begun so far
  long long decodedRuns_ = 0, emptyRuns_ = 0, runsOverLimit_ = 0;
  bool failed_ = false;
};

// What the decode left to say once every run is written, and the exit code.
int finishDecode(const Options &o, const Scan &scan, const LogDecode &decode, bool failed, ExitCode &result) {
  if (decode.emptyRuns() > 0 && !o.quiet) {
    std::fprintf(stderr, "tavric-decode: %s: %lld run headers had no packets after them; those runs have no folder\n",
                 o.logPath.c_str(), decode.emptyRuns());
  }
  if (decode.runsOverLimit() > 0) {
    std::fprintf(stderr,
                 "tavric-decode: %s: too many runs: only the first %lld runs with packets were decoded, the %lld "
                 "after them were not\n",
                 o.logPath.c_str(), o.maxRuns, decode.runsOverLimit());
    result.raise(kExitFailure);
  }
  if (scan.trailing > 0) {
    std::fprintf(stderr,
                 "tavric-decode: %s: truncated last record: the log ends %lld bytes into a 21-byte record; those "
                 "bytes were ignored and every complete record was decoded\n",
                 o.logPath.c_str(), scan.trailing);
    result.raise(kExitTruncated);
  }
  if (failed) result.raise(kExitFailure);
  return result.code();
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (const int code = parseOptions(argc, argv, options); code >= 0) return code;

  ExitCode result;
  LogFile log;
  Scan scan;
  if (const int code = scanInput(options, log, scan, result); code >= 0) return code;
  if (!chooseStart(options, scan) || !prepareOutput(options)) return kExitFailure;

  // The library's own diagnostics (lost-packet messages, file failures) are
  // kept with the recording and, unless --quiet, shown on standard error;
  // standard output stays the decoder's.
  const std::string diagnostics = options.output + "/diagnostics.txt";
  Diagnostics sink;
  sink.file = std::fopen(diagnostics.c_str(), "w");
  if (sink.file == nullptr) {
    std::fprintf(stderr, "tavric-decode: unable to create %s: %s\n", diagnostics.c_str(), std::strerror(errno));
    return kExitFailure;
  }
  sink.echo = !options.quiet;
  tavric_setLogHandler(Diagnostics::handle, &sink);

  Progress progress(!options.quiet && isatty(STDERR_FILENO) == 1, scan.size);
  if (!log.rewind()) {
    std::fprintf(stderr, "tavric-decode: %s: cannot go back to the start of the log: %s\n", options.logPath.c_str(),
                 std::strerror(errno));
    return kExitFailure;
  }
  LogDecode decode(options, scan, result);
  bool failed = !decode.decode(log, progress) || decode.failed();
  tavric_setLogHandler(nullptr, nullptr);
  if (std::fclose(sink.file) != 0 || sink.failed) {
    std::fprintf(stderr, "tavric-decode: unable to write %s; the library's messages in it are incomplete\n",
                 diagnostics.c_str());
    failed = true;
  }
  sink.file = nullptr;
  return finishDecode(options, scan, decode, failed, result);
}
