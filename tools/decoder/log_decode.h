// The one way a raw packet log is decoded, for the command line and for
// Python alike: open the log (regular files only, never blocking), scan it
// for its runs, date them, make the output folder ready, replay each run
// with packets into its own RunDecoder (at most maxRuns of them), write each
// run's EDF+ file when asked, and end with the exit code and every message a
// user should see. The callers only choose where messages and results go.
#ifndef TAVRIC_TOOLS_DECODER_LOG_DECODE_H
#define TAVRIC_TOOLS_DECODER_LOG_DECODE_H

#include <mutex>
#include <string>
#include <vector>

#include "edf_writer.h"
#include "run_decoder.h"

namespace tavric::decoder {

// Exit codes, most severe first; a log with several faults exits with the
// most severe one (docs/decoder.md).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // usage, unreadable log, unwritable output
inline constexpr int kExitNotALog = 2;
inline constexpr int kExitMissingHeader = 3;
inline constexpr int kExitUnknownGeneration = 4;
inline constexpr int kExitTruncated = 5;

// Each decoded run sets up 24-hour rings (about 110 MB) and writes about 28
// files into its own folder, while a run header is only 21 bytes: runs with no
// packets (in a log of several) get no folder, and at most maxRuns runs are
// decoded, so that a few kilobytes of headers cannot make thousands of folders.
inline constexpr long long kDefaultMaxRuns = 1000;

struct DecodeOptions {
  std::string logPath;
  std::string output;  // the run's folder, or the folder of run-N folders
  double start = 0.0;  // s since 1970; 0: the log's modification time less the recording's length
  double rate = 64.0;
  std::string deviceId;  // empty: from the file name or the run header
  bool robust = true;
  bool eda = true;     // the skin conductance outputs (eda_outputs.h)
  bool force = false;  // replace an earlier decode in output (and an existing EDF file)
  long long maxRuns = kDefaultMaxRuns;
  std::string edfPath;  // empty: none; several runs: FILE-run-N.ext
};

// One run as decoded, with what its summary and EDF export need.
struct DecodedRun {
  int number = 0;  // in the log, from 1, counting runs without packets
  std::string folder;
  double start = 0.0;
  DeviceInfo info{};
  RunStats stats;
  std::vector<FilledGap> gaps;
  std::string edfPath;  // empty when none was written
};

enum class MessageKind {
  Problem,  // what made the exit code (or a failed write)
  Warning,  // something left out of a run still decoded; changes no exit code
  Note,     // worth saying, changes no exit code (the command line keeps it for when not --quiet)
};

struct DecodeMessage {
  MessageKind kind;
  std::string text;  // without the program's name
};

struct DecodeReport {
  int code = kExitOk;
  std::vector<DecodeMessage> messages;
  std::vector<DecodedRun> runs;
  double start = 0.0;  // of the first run, 0 when the log was refused before dating
  bool startFromFileTime = false;
};

// Where the decode's messages and results go while it runs. Every method is
// called on the decoding thread; the defaults do nothing.
class DecodeSink {
 public:
  virtual ~DecodeSink() = default;
  virtual void message(const DecodeMessage &) {}
  // A message of the library itself (it also goes to diagnostics.txt).
  virtual void libraryMessage(const char *) {}
  virtual void progress(long long /*bytesDone*/, long long /*bytesTotal*/) {}
  // After a run's files (and EDF file) are written.
  virtual void runDecoded(const DecodedRun &) {}
};

DecodeReport decodeLog(const DecodeOptions &options, DecodeSink &sink);

// The library's message handler and the default beat detector's integrator
// are process-wide: decodeLog holds this for the whole decode, and anything
// else that drives a device session in the process (a live stream) holds it
// while it does, so that decodes on several threads give what one alone gives.
std::mutex &librarySessionLock();

// Why an EDF file may not be written at path ("" when it may): the log
// itself, one of the decoder's files in output, a folder, or an existing
// file without force.
std::string edfPathProblem(const std::string &path, const std::string &logPath, const std::string &output, bool force);

}  // namespace tavric::decoder

#endif
