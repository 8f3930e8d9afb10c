#include "log_decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "raw_log.h"
#include "tools/cli/time_range.h"

namespace fs = std::filesystem;

namespace tavric::decoder {

namespace {

constexpr std::size_t kChunkRecords = 1 << 15;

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

// What a decode says and the exit code it comes to: each message goes to the
// sink as it is said and into the report.
class Say {
 public:
  Say(DecodeSink &sink, DecodeReport &report) : sink_(sink), report_(report) {}
  void problem(int code, const std::string &text) {
    raise(code);
    add(MessageKind::Problem, text);
  }
  void warning(const std::string &text) { add(MessageKind::Warning, text); }
  void note(const std::string &text) { add(MessageKind::Note, text); }
  // The exit code of a log with several faults is the most severe one.
  void raise(int code) {
    if (report_.code == kExitOk || code < report_.code) report_.code = code;
  }

 private:
  void add(MessageKind kind, const std::string &text) {
    report_.messages.push_back({kind, text});
    sink_.message(report_.messages.back());
  }
  DecodeSink &sink_;
  DecodeReport &report_;
};

class LogFile {
 public:
  // Opens without blocking (a FIFO without a writer would wait forever in
  // open) and refuses what is not a regular file: a pipe or a terminal
  // gives nothing the second time the log is read, and a device such as
  // /dev/zero never ends.
  bool open(const std::string &path, std::string &why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      why = "unable to open " + path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      why = "unable to read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      why = path + " is a folder, not a raw packet log (decode-batch decodes a folder of logs)";
      ::close(fd);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      why = path +
            " is not a regular file (a pipe, a socket or a device), which cannot be read twice; save it to "
            "a file and decode that";
      ::close(fd);
      return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file_ = fdopen(fd, "rb");
    if (file_ == nullptr) {
      why = "unable to open " + path + ": " + std::strerror(errno);
      ::close(fd);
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
  long long carry = 0;  // chunks hold whole records: only the last read can end inside one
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
    if (carry != 0) break;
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

bool samePath(const fs::path &a, const fs::path &b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal();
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

// Whether path has the name of one of the decoder's files in folder or in
// one of its run-N folders, which a decode into folder writes (and --force
// removes).
bool isAnOutputOf(const fs::path &folder, const fs::path &path) {
  const std::string name = path.filename().string();
  if (!isRunOutputName(name) && name != "diagnostics.txt") return false;
  std::error_code ec;
  const fs::path parent =
      fs::absolute(path.has_parent_path() ? path.parent_path() : fs::path("."), ec).lexically_normal();
  if (samePath(parent, folder)) return true;
  return parent.filename().string().rfind("run-", 0) == 0 && samePath(parent.parent_path(), folder);
}

// The EDF file of run `number` (from 1) when the log holds several: "-run-N"
// before the extension.
std::string edfPathFor(const std::string &path, int number, bool severalRuns) {
  if (!severalRuns) return path;
  const fs::path p(path);
  return (p.parent_path() / (p.stem().string() + "-run-" + std::to_string(number) + p.extension().string())).string();
}

// Receives the library's messages during the decode.
struct Diagnostics {
  std::FILE *file = nullptr;
  DecodeSink *sink = nullptr;
  bool failed = false;
  static void handle(void *userData, int, const char *, const char *message) {
    auto *d = static_cast<Diagnostics *>(userData);
    if (std::fprintf(d->file, "%s\n", message) < 0) d->failed = true;
    d->sink->libraryMessage(message);
  }
};

// Opens the log and finds its runs. false when nothing can be decoded; a
// log that does not start with a run header raises the exit code but is
// decoded from its first one.
bool scanInput(const DecodeOptions &o, LogFile &log, Scan &scan, Say &say) {
  std::string why;
  if (!log.open(o.logPath, why)) {
    say.problem(kExitFailure, why);
    return false;
  }
  if (!scanLog(log, scan, why)) {
    say.problem(kExitFailure, o.logPath + ": " + why);
    return false;
  }
  if (scan.runs.empty()) {
    if (scan.records > 0 && 2 * scan.packetLike >= scan.records) {
      say.problem(kExitMissingHeader, o.logPath + ": missing run header: " + std::to_string(scan.records) +
                                          " records look like packets, but no run header record describes the "
                                          "wristband, so none can be decoded");
      return false;
    }
    say.problem(kExitNotALog,
                o.logPath + ": not a raw packet log (" + std::to_string(scan.size) + " bytes" +
                    (scan.size % static_cast<long long>(kRecordSize) ? ", not whole 21-byte records" : "") +
                    ", no run header record, and its records do not look like packets)");
    return false;
  }
  if (scan.leading > 0) {
    say.problem(kExitMissingHeader, o.logPath + ": missing run header: the log does not start with one; the first " +
                                        std::to_string(scan.leading) + " records (" +
                                        std::to_string(scan.leading * static_cast<long long>(kRecordSize)) +
                                        " bytes) come before any run header and were not decoded");
  }
  return true;
}

// Without a start: the log's modification time less the recording's
// length, to the second.
bool chooseStart(const DecodeOptions &o, const Scan &scan, DecodeReport &report, Say &say) {
  // 0 asks for the file's time; anything else must be in the tools' range
  // (the command line checks it as it parses; Python comes through here).
  if (o.start != 0.0 && !tavric::cli::startInRange(o.start)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "start %g is not a start time the tools take: after 0 (1970-01-01) and up to %.0f (2100-01-01)",
                  o.start, tavric::cli::kLatestStart);
    say.problem(kExitFailure, text);
    return false;
  }
  if (o.start > 0.0) {
    report.start = o.start;
    return true;
  }
  struct stat st {};
  if (stat(o.logPath.c_str(), &st) != 0) {
    say.problem(kExitFailure, o.logPath + ": " + std::strerror(errno) + "; pass --start");
    return false;
  }
  double seconds = static_cast<double>(st.st_mtim.tv_sec) + 1e-9 * static_cast<double>(st.st_mtim.tv_nsec);
  for (const RunSpan &run : scan.runs) seconds -= estimatedLength(run, o.rate);
  report.start = std::floor(seconds);
  if (report.start <= 0.0) report.start = 1.0;
  report.startFromFileTime = true;
  return true;
}

// Which runs of the scan get decoded: those with packets (every run when
// the log holds only one), the first maxRuns of them.
std::vector<bool> runsToDecode(const DecodeOptions &o, const Scan &scan, long long &empty, long long &overLimit) {
  std::vector<bool> chosen(scan.runs.size(), false);
  const bool several = scan.runs.size() > 1;
  long long taken = 0;
  for (std::size_t k = 0; k < scan.runs.size(); ++k) {
    if (several && scan.runs[k].records == scan.runs[k].extension) {
      ++empty;
    } else if (taken >= o.maxRuns) {
      ++overLimit;
    } else {
      chosen[k] = true;
      ++taken;
    }
  }
  return chosen;
}

// Makes the output folder ready: refuses one whose decoder files would be
// the log itself, or that holds an earlier decode without force (with it,
// removes that decode's files), and every EDF path that may not be written.
bool prepareOutput(const DecodeOptions &o, const Scan &scan, const std::vector<bool> &chosen, Say &say) {
  const fs::path outFolder(o.output);
  if (isAnOutputOf(outFolder, o.logPath)) {
    say.problem(kExitFailure, o.logPath + " has the name of one of the decoder's files in the output folder " +
                                  o.output + ", which the decode would write into; choose another --output");
    return false;
  }
  if (!o.edfPath.empty()) {
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      if (!chosen[k]) continue;
      const std::string path = edfPathFor(o.edfPath, static_cast<int>(k + 1), scan.runs.size() > 1);
      const std::string problem = edfPathProblem(path, o.logPath, o.output, o.force);
      if (!problem.empty()) {
        say.problem(kExitFailure, problem);
        return false;
      }
    }
  }
  const std::vector<fs::path> earlier = earlierOutputs(outFolder, o.logPath);
  if (!earlier.empty()) {
    if (!o.force) {
      say.problem(kExitFailure, o.output + " already holds a decoded recording (" +
                                    earlier.front().filename().string() +
                                    ", ...); the library appends to its files, so pass --force to replace them or "
                                    "choose another --output");
      return false;
    }
    for (const fs::path &p : earlier) {
      std::error_code ec;
      fs::remove(p, ec);
      if (ec) {
        say.problem(kExitFailure, "unable to remove " + p.string() + ": " + ec.message());
        return false;
      }
    }
  }
  std::error_code ec;
  if (fs::exists(outFolder, ec) && !fs::is_directory(outFolder, ec)) {
    say.problem(kExitFailure, "the output " + o.output + " exists and is not a folder; choose another --output");
    return false;
  }
  fs::create_directories(outFolder, ec);
  if (ec) {
    say.problem(kExitFailure, "unable to create " + o.output + ": " + ec.message());
    return false;
  }
  return true;
}

// Replays the log's records run by run, each run into its own decoder (and
// EDF file), in one pass over the log.
class RunsDecode {
 public:
  RunsDecode(const DecodeOptions &o, const Scan &scan, const std::vector<bool> &chosen, DecodeSink &sink,
             DecodeReport &report, Say &say)
      : o_(o),
        scan_(scan),
        chosen_(chosen),
        sink_(sink),
        report_(report),
        say_(say),
        severalRuns_(scan.runs.size() > 1),
        runStart_(report.start) {}

  // false when the log could not be read to the end the scan found.
  bool decode(LogFile &log) {
    long long index = 0;
    long long done = 0;
    bool complete = true;
    while (index < scan_.records) {
      const long long n = log.read();
      if (n < 0) {
        say_.problem(kExitFailure, o_.logPath + ": read error");
        complete = false;
        break;
      }
      if (n == 0) break;
      const long long whole = n / static_cast<long long>(kRecordSize);
      for (long long i = 0; i < whole && index < scan_.records; ++i, ++index) {
        const uint8_t *r = log.data() + i * kRecordSize;
        if (runIndex_ < scan_.runs.size() && index == scan_.runs[runIndex_].first) {
          endRun();
          beginRun(scan_.runs[runIndex_]);
          continue;
        }
        if (current_) current_->addRecord(r);
      }
      done += n;
      sink_.progress(done < scan_.size ? done : scan_.size, scan_.size);
      if (whole * static_cast<long long>(kRecordSize) != n) break;
    }
    endRun();
    // A log cut short while it was decoded: what the scan found after the
    // last record read is missing from the outputs.
    if (complete && index < scan_.records) {
      long long runsMissing = 0;
      for (std::size_t k = runIndex_; k < scan_.runs.size(); ++k) runsMissing += chosen_[k] ? 1 : 0;
      say_.problem(kExitTruncated, o_.logPath + ": the log got shorter while it was decoded: " + std::to_string(index) +
                                       " of its " + std::to_string(scan_.records) + " records were read; run " +
                                       std::to_string(runIndex_) + " ends early and " + std::to_string(runsMissing) +
                                       " later runs were not decoded");
    }
    return complete;
  }

 private:
  void beginRun(const RunSpan &span) {
    ++runIndex_;
    // Numbered by the log's headers all the same, so run-N stays the Nth run.
    if (!chosen_[runIndex_ - 1]) return;
    run_ = DecodedRun{};
    run_.number = static_cast<int>(runIndex_);
    run_.folder = severalRuns_ ? o_.output + "/run-" + std::to_string(runIndex_) : o_.output;
    run_.start = runStart_;
    RunOptions options;
    options.folder = run_.folder;
    options.startTime = runStart_;
    options.sampleRate = o_.rate;
    options.deviceId = deviceIdFor(span.header, o_.logPath, o_.deviceId);
    options.robust = o_.robust;
    options.eda = o_.eda;
    auto decoder = std::make_unique<RunDecoder>();
    std::string why;
    if (!decoder->begin(span.header, options, why)) {
      say_.problem(span.header.generation < 2 || span.header.generation > 4 ? kExitUnknownGeneration : kExitFailure,
                   o_.logPath + ": run " + std::to_string(runIndex_) + " (record " + std::to_string(span.first) +
                       "): " + why + "; its " + std::to_string(span.records) + " records were not decoded");
      return;
    }
    if (!decoder->note().empty()) say_.warning(decoder->note());
    current_ = std::move(decoder);
  }

  void endRun() {
    if (!current_) return;
    std::string why;
    if (!current_->finish(why)) say_.problem(kExitFailure, why);
    run_.info = current_->deviceInfo();
    run_.stats = current_->stats();
    run_.gaps = current_->gaps();
    // The EDF file is made from the run's files: the run's 24-hour rings
    // (about 110 MB) go first.
    current_.reset();
    if (!o_.edfPath.empty()) {
      EdfSummary edf;
      const std::string path = edfPathFor(o_.edfPath, run_.number, severalRuns_);
      if (writeRunEdf(run_.folder, run_.gaps, path, edf, why)) {
        run_.edfPath = path;
      } else {
        say_.problem(kExitFailure, why);
      }
      for (const std::string &note : edf.notes) say_.warning(path + ": " + note);
    }
    // The log has no times: a later run is taken to follow directly.
    if (run_.stats.endTime > runStart_) runStart_ = run_.stats.endTime;
    report_.runs.push_back(run_);
    sink_.runDecoded(report_.runs.back());
  }

  const DecodeOptions &o_;
  const Scan &scan_;
  const std::vector<bool> &chosen_;
  DecodeSink &sink_;
  DecodeReport &report_;
  Say &say_;
  const bool severalRuns_;
  std::unique_ptr<RunDecoder> current_;
  DecodedRun run_;
  double runStart_;
  std::size_t runIndex_ = 0;  // runs begun so far
};

}  // namespace

std::mutex &librarySessionLock() {
  static std::mutex lock;
  return lock;
}

std::string edfPathProblem(const std::string &path, const std::string &logPath, const std::string &output, bool force) {
  std::error_code ec;
  if (samePath(path, logPath)) return "the EDF file " + path + " would replace the log being decoded; choose another";
  // Named as one of the decoder's files, it is some decode's output (this
  // one's or an earlier one's), never a name chosen for an EDF file.
  const std::string name = fs::path(path).filename().string();
  if (isRunOutputName(name) || name == "diagnostics.txt" || (!output.empty() && samePath(path, output))) {
    return "the EDF file " + path + " would replace one of the decoder's own outputs; choose another";
  }
  if (fs::is_directory(path, ec)) return "the EDF file " + path + " is a folder; name a file";
  if (fs::exists(fs::symlink_status(path, ec)) && !force) {
    return "the EDF file " + path + " exists; pass --force to replace it or choose another";
  }
  return "";
}

DecodeReport decodeLog(const DecodeOptions &o, DecodeSink &sink) {
  const std::lock_guard<std::mutex> hold(librarySessionLock());
  DecodeReport report;
  Say say(sink, report);
  LogFile log;
  Scan scan;
  if (!scanInput(o, log, scan, say)) return report;
  long long emptyRuns = 0, runsOverLimit = 0;
  const std::vector<bool> chosen = runsToDecode(o, scan, emptyRuns, runsOverLimit);
  if (!chooseStart(o, scan, report, say) || !prepareOutput(o, scan, chosen, say)) return report;

  // The library's own diagnostics (lost-packet messages, file failures) are
  // kept with the recording and passed to the sink.
  const std::string diagnostics = o.output + "/diagnostics.txt";
  Diagnostics messages;
  messages.sink = &sink;
  messages.file = std::fopen(diagnostics.c_str(), "w");
  if (messages.file == nullptr) {
    say.problem(kExitFailure, "unable to create " + diagnostics + ": " + std::strerror(errno));
    return report;
  }
  tavric_setLogHandler(Diagnostics::handle, &messages);
  if (log.rewind()) {
    RunsDecode runs(o, scan, chosen, sink, report, say);
    runs.decode(log);
  } else {
    say.problem(kExitFailure,
                o.logPath + ": cannot go back to the start of the log: " + std::string(std::strerror(errno)));
  }
  tavric_setLogHandler(nullptr, nullptr);
  if (std::fclose(messages.file) != 0 || messages.failed) {
    say.problem(kExitFailure, "unable to write " + diagnostics + "; the library's messages in it are incomplete");
  }

  if (emptyRuns > 0) {
    say.note(o.logPath + ": " + std::to_string(emptyRuns) +
             " run headers had no packets after them; those runs have no folder");
  }
  if (runsOverLimit > 0) {
    say.problem(kExitFailure, o.logPath + ": too many runs: only the first " + std::to_string(o.maxRuns) +
                                  " runs with packets were decoded, the " + std::to_string(runsOverLimit) +
                                  " after them were not");
  }
  if (scan.trailing > 0) {
    say.problem(kExitTruncated, o.logPath + ": truncated last record: the log ends " + std::to_string(scan.trailing) +
                                    " bytes into a 21-byte record; those bytes were ignored and every complete "
                                    "record was decoded");
  }
  return report;
}

}  // namespace tavric::decoder
