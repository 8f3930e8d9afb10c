// tavric._core: the library and the decoder's own pieces for Python.
//
// decode_log runs a raw packet log through the decoder's RunDecoder, exactly
// as tavric-decode does, into a folder whose CSV files the Python side loads;
// write_edf is the decoder's EDF export; RobustProcessor and LiveStream
// collect the library's callbacks in memory and hand them over as numpy
// arrays that own the collected vectors (no copy).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <tavric/tavric.h>

#include "edf_writer.h"
#include "log_decode.h"
#include "raw_log.h"
#include "robust_frames.h"
#include "run_decoder.h"
#include "tools/cli/time_range.h"

// Builds the _core extension module: batch decoding and EDF export, the robust analytics over
// whole arrays, and a live session fed packet by packet. The analytics and the session deliver
// through C callbacks whose user pointer leads back to a C++ collector, and the collected vectors
// become arrays once the call is over. Long library calls release the interpreter's lock, so the
// callbacks may touch C++ data only. A LiveStream is set up by its constructor, then fed, then
// finished; feed and finish each return what has come since the previous return. The library's log
// handler is shared by the process, so LiveStream swaps it only while holding librarySessionLock.
void bind_eda(pybind11::module_ &m);  // eda_binding.cpp

namespace py = pybind11;
using namespace tavric::decoder;

namespace {

// Hands the vector's memory to NumPy as a one-dimensional array. The heap copy of the vector
// object takes over the buffer, and the capsule given as the array's base deletes it when no array
// refers to it any more, so v is left without its contents.
template <class T>
py::array_t<T> toArray(std::vector<T> &&v) {
  auto *owned = new std::vector<T>(std::move(v));
  py::capsule free(owned, [](void *p) { delete static_cast<std::vector<T> *>(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(owned->size())}, {static_cast<py::ssize_t>(sizeof(T))},
                        owned->data(), free);
}

// ---------------------------------------------------------------- decoding

// The library's messages during a call: kept in the file at path, or
// dropped (empty path); never in the notebook's terminal. Afterwards the
// default handler again.
class MessagesTo {
 public:
  // If the file can't be opened, file_ stays null and the messages are still gathered in
  // messages_. The handler is registered with this object's address, so the object must stay where
  // it is until its destructor runs; that is why copying is deleted.
  explicit MessagesTo(const std::string &path) {
    if (!path.empty()) file_ = std::fopen(path.c_str(), "w");
    tavric_setLogHandler(&MessagesTo::handle, this);
  }
  ~MessagesTo() {
    // The handler goes first: a message arriving after fclose would otherwise be written to a
    // closed file.
    tavric_setLogHandler(nullptr, nullptr);
    if (file_ != nullptr) std::fclose(file_);
  }
  MessagesTo(const MessagesTo &) = delete;
  MessagesTo &operator=(const MessagesTo &) = delete;
  const std::vector<std::string> &messages() const { return messages_; }

 private:
  // Called by the library for each message while this object is registered. The text is stored in
  // messages_ even with an empty path, which is how the LiveStream constructor gets the reasons
  // for a refusal.
  static void handle(void *self, int, const char *, const char *message) {
    auto &to = *static_cast<MessagesTo *>(self);
    if (to.file_ != nullptr) std::fprintf(to.file_, "%s\n", message);
    to.messages_.emplace_back(message);
  }
  std::FILE *file_ = nullptr;
  std::vector<std::string> messages_;
};

py::dict runStats(const RunStats &s) {
  py::dict d;
  d["records"] = s.records;
  d["packets"] = py::dict(py::arg("bvp") = s.packets[kBvp], py::arg("eda") = s.packets[kEda],
                          py::arg("acc") = s.packets[kAcc], py::arg("temperature") = s.packets[kTemperature],
                          py::arg("battery") = s.packets[kBattery], py::arg("tag") = s.packets[kTag],
                          py::arg("error_report") = s.packets[kErrorReport]);
  d["unplaced_records"] = s.unplaced;
  // The positions 0, 1 and 2 of lostPackets are read as bvp, eda and acc; the other kinds have no
  // lost count here.
  d["lost_packets"] =
      py::dict(py::arg("bvp") = s.lostPackets[0], py::arg("eda") = s.lostPackets[1], py::arg("acc") = s.lostPackets[2]);
  d["end_time"] = s.endTime;
  return d;
}

// Gives each gap as (stream, first sample, samples, packets), the same order in which writeEdf
// takes them back, so a run's list can be passed on unchanged. A stream that is neither kBvp nor
// kEda is named "acc".
py::list gapList(const std::vector<FilledGap> &gaps) {
  py::list out;
  for (const FilledGap &g : gaps) {
    const char *stream = g.stream == kBvp ? "bvp" : g.stream == kEda ? "eda" : "acc";
    out.append(py::make_tuple(stream, g.firstSample, g.samples, g.packets));
  }
  return out;
}

// Decodes the log at path into folder (run-N sub-folders for several runs)
// with tavric-decode's own decodeLog, without the interpreter's lock (the
// decode holds the library's). Returns {"code", "messages" (problems and
// warnings, as tavric-decode prints them without its name), "notes", "runs",
// "start", "start_from_mtime"}.
py::dict decodeLogFile(const std::string &path, const std::string &output, std::optional<double> start, double rate,
                       const std::string &deviceId, long long maxRuns, bool robust) {
  DecodeOptions options;
  options.logPath = path;
  options.output = output;
  // An absent start is passed on as 0.0, and a reported start that is not above 0 comes back below
  // as None, so 0 stands for "no start" in both directions.
  options.start = start.value_or(0.0);
  options.rate = rate;
  options.deviceId = deviceId;
  options.maxRuns = maxRuns;
  options.robust = robust;
  DecodeSink quiet;  // everything needed comes back in the report
  DecodeReport report;
  {
    py::gil_scoped_release release;
    report = tavric::decoder::decodeLog(options, quiet);
  }
  py::dict result;
  py::list messages, notes, runs;
  // Notes go into one list and all other kinds into the other; each list keeps the order of the
  // report.
  for (const DecodeMessage &m : report.messages) (m.kind == MessageKind::Note ? notes : messages).append(m.text);
  for (const DecodedRun &r : report.runs) {
    py::dict run;
    run["number"] = r.number;
    run["folder"] = r.folder;
    run["start"] = r.start;
    run["device_id"] = std::string(r.info.deviceId);
    run["generation"] = r.info.generation;
    // The same order, version2 to version6, as the list the LiveStream constructor reads, so the
    // tuple of a decoded run fits there.
    run["versions"] =
        py::make_tuple(r.info.version2, r.info.version3, r.info.version4, r.info.version5, r.info.version6);
    run["stats"] = runStats(r.stats);
    run["gaps"] = gapList(r.gaps);
    runs.append(run);
  }
  result["code"] = report.code;
  result["messages"] = messages;
  result["notes"] = notes;
  result["runs"] = runs;
  // Both branches are wrapped in py::object because the conditional operator needs one common type
  // for a float and None.
  result["start"] = report.start > 0.0 ? py::object(py::float_(report.start)) : py::object(py::none());
  result["start_from_mtime"] = report.startFromFileTime;
  return result;
}

py::dict writeEdf(const std::string &folder, const std::vector<std::tuple<std::string, long long, long long, long long>> &gapTuples,
                  const std::string &path) {
  std::vector<FilledGap> gaps;
  for (const auto &[stream, first, samples, packets] : gapTuples) {
    // The reverse of the naming in gapList, but strict: an unknown name gives -1 and raises
    // ValueError before anything is written.
    const int kind = stream == "bvp" ? kBvp : stream == "eda" ? kEda : stream == "acc" ? kAcc : -1;
    if (kind < 0) throw py::value_error("unknown stream " + stream + " (bvp, eda or acc)");
    gaps.push_back({kind, first, samples, packets});
  }
  EdfSummary summary;
  std::string why;
  // A failed export leaves its reason in why, which Python sees as the text of a RuntimeError.
  if (!writeRunEdf(folder, gaps, path, summary, why)) throw std::runtime_error(why);
  py::dict d;
  d["start"] = summary.start;
  d["record_duration"] = summary.recordDuration;
  d["records"] = summary.records;
  d["annotations"] = summary.annotations;
  d["annotations_dropped"] = summary.annotationsDropped;
  d["notes"] = summary.notes;
  py::list signals;
  for (const EdfSignal &s : summary.signals) {
    py::dict x;
    x["label"] = s.label;
    x["unit"] = s.unit;
    x["rate"] = s.rate;
    x["samples"] = s.samples;
    x["held"] = s.held;
    x["dropped"] = s.dropped;
    x["physical_min"] = s.physicalMin;
    x["physical_max"] = s.physicalMax;
    x["digital_min"] = s.digitalMin;
    x["digital_max"] = s.digitalMax;
    x["step"] = s.step;
    x["resolution"] = s.resolution;
    signals.append(x);
  }
  d["signals"] = signals;
  return d;
}

// ------------------------------------------------------- robust analytics

#ifdef TAVRIC_PYTHON_ROBUST
struct RobustResults {
  // The plain vectors are columns: each callback appends one value to each column of its group, so
  // the heart rate, interval and step groups each stay equal in length, though the groups differ
  // from one another. HRV, respiration and quality results are kept as whole structs and split
  // into columns later.
  std::vector<double> hrTime, ibiTime, stepTime;
  std::vector<float> hr, confidence, ibi, cadence;
  std::vector<int32_t> status, flags, steps;
  std::vector<RobustHrvResult> hrv;
  std::vector<RobustRespirationResult> respiration;
  std::vector<RobustPpgQualityResult> quality;

  static void onHr(void *u, double time, float hrBpm, float conf, int st) {
    auto *r = static_cast<RobustResults *>(u);
    r->hrTime.push_back(time);
    r->hr.push_back(hrBpm);
    r->confidence.push_back(conf);
    r->status.push_back(st);
  }
  static void onIbi(void *u, double time, float seconds, int f) {
    auto *r = static_cast<RobustResults *>(u);
    r->ibiTime.push_back(time);
    r->ibi.push_back(seconds);
    r->flags.push_back(f);
  }
  static void onSteps(void *u, double time, int32_t n, float spm) {
    auto *r = static_cast<RobustResults *>(u);
    r->stepTime.push_back(time);
    r->steps.push_back(n);
    r->cadence.push_back(spm);
  }
  static void onHrv(void *u, const RobustHrvResult *res) { static_cast<RobustResults *>(u)->hrv.push_back(*res); }
  RobustAnalyticsCallbacks callbacks() {
    RobustAnalyticsCallbacks c{};
    // The library gets the address of this object, so it must neither move nor go away while the
    // analytics can still call back.
    c.userData = this;
    c.heartRate = onHr;
    c.interval = onIbi;
    c.steps = onSteps;
    c.hrv = onHrv;
    c.respiration = [](void *u, const RobustRespirationResult *r) {
      static_cast<RobustResults *>(u)->respiration.push_back(*r);
    };
    c.ppgQuality = [](void *u, const RobustPpgQualityResult *r) {
      static_cast<RobustResults *>(u)->quality.push_back(*r);
    };
    return c;
  }
};

// Turns a list of result structs into one array per field. With no results each key is still
// there, holding an array of length 0, so the Python side finds the same columns either way.
py::dict hrvFrame(std::vector<RobustHrvResult> &&results) {
  std::vector<double> start, end, span, excluded;
  std::vector<int32_t> intervals;
  std::vector<float> f[10];
  for (const RobustHrvResult &r : results) {
    start.push_back(r.windowStart);
    end.push_back(r.windowEnd);
    span.push_back(r.windowSeconds);
    excluded.push_back(r.excludedSeconds);
    intervals.push_back(r.intervals);
    // The order here has to match names below, as f[i] is filled from values[i] and published
    // under names[i]: index 3 is rmssdMs and "rmssd_ms". A field added to one list only would
    // shift or lose columns.
    const float values[10] = {r.correctedShare, r.meanNnMs, r.sdnnMs, r.rmssdMs, r.pnn50,
                              r.lfMs2,          r.hfMs2,    r.lfHf,   r.sd1Ms,   r.sd2Ms};
    for (int i = 0; i < 10; ++i) f[i].push_back(values[i]);
  }
  const char *names[10] = {"corrected_share", "mean_nn_ms", "sdnn_ms", "rmssd_ms", "pnn50",
                           "lf_ms2",          "hf_ms2",     "lf_hf",   "sd1_ms",   "sd2_ms"};
  py::dict d;
  d["window_start"] = toArray(std::move(start));
  d["window_end"] = toArray(std::move(end));
  d["intervals"] = toArray(std::move(intervals));
  for (int i = 0; i < 10; ++i) d[names[i]] = toArray(std::move(f[i]));
  d["window_s"] = toArray(std::move(span));
  d["excluded_s"] = toArray(std::move(excluded));
  return d;
}

// Moves the columns out of r although it takes a plain reference, so it can be called once per
// run, after the analytics have delivered everything.
py::dict resultsDict(RobustResults &r) {
  py::dict d;
  d["hr_time"] = toArray(std::move(r.hrTime));
  d["hr_bpm"] = toArray(std::move(r.hr));
  d["confidence"] = toArray(std::move(r.confidence));
  d["status"] = toArray(std::move(r.status));
  d["ibi_time"] = toArray(std::move(r.ibiTime));
  d["ibi_s"] = toArray(std::move(r.ibi));
  d["flag"] = toArray(std::move(r.flags));
  d["steps_time"] = toArray(std::move(r.stepTime));
  d["steps"] = toArray(std::move(r.steps));
  d["cadence_spm"] = toArray(std::move(r.cadence));
  d["hrv"] = hrvFrame(std::move(r.hrv));
  d["respiration"] = tavric::python::respirationFrame(r.respiration);
  d["ppg_quality"] = tavric::python::ppgQualityFrame(r.quality);
  return d;
}

using F32 = py::array_t<float, py::array::c_style | py::array::forcecast>;
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I8 = py::array_t<int8_t, py::array::c_style | py::array::forcecast>;

// Runs the robust analytics over two dated streams, merged in time order as
// a wristband delivers them; onWrist (per PPG sample, may be empty) switches
// the on-wrist state at the PPG sample where it changes. The Python side has
// checked shapes and rates.
py::dict processArrays(F32 ppg, F64 ppgTime, I8 ppgFilled, F32 acc, F64 accTime, I8 accFilled, I8 onWrist,
                       double ppgRate, double accRate, double hrvWindow) {
  RobustResults results;
  const RobustAnalyticsCallbacks callbacks = results.callbacks();
  RobustAnalytics *analytics = nullptr;
  for (const auto &[name, rate, low, high] :
       {std::tuple{"ppg_rate", ppgRate, ROBUST_ANALYTICS_MIN_PPG_RATE, ROBUST_ANALYTICS_MAX_PPG_RATE},
        std::tuple{"acc_rate", accRate, ROBUST_ANALYTICS_MIN_ACC_RATE, ROBUST_ANALYTICS_MAX_ACC_RATE}}) {
    // Written as a negated range test so that NaN is refused too: each comparison with NaN is
    // false, which makes the negation true.
    if (!(rate >= low && rate <= high)) {
      char text[160];
      std::snprintf(text, sizeof text, "%s %g Hz is outside the %g..%g Hz the robust analytics take", name, rate, low,
                    high);
      throw py::value_error(text);
    }
  }
  RobustAnalytics_init(&analytics, ppgRate, accRate, &callbacks);
  // The rates have been checked above, so a null here is reported as memory running out and not as
  // a bad argument.
  if (analytics == nullptr) throw std::bad_alloc();
  (void)hrvWindow;
  const py::ssize_t np = ppg.shape(0), na = acc.shape(0);
  const float *p = ppg.data();
  const double *pt = ppgTime.data();
  const int8_t *pf = ppgFilled.data();
  const float *a = acc.data();
  const double *at = accTime.data();
  const int8_t *af = accFilled.data();
  // A length other than the PPG's, such as an empty array, leaves ow null, and the on-wrist state
  // is then never switched.
  const int8_t *ow = onWrist.size() == np ? onWrist.data() : nullptr;
  {
    py::gil_scoped_release release;
    // The loop starts from "on the wrist" and calls the library only on a change, before the
    // sample that brings it. For 1, 1, 0, 0, 1 it sets 0 ahead of sample 2 and 1 ahead of sample
    // 4; a first sample of 0 sets 0 at once.
    int wrist = 1;
    py::ssize_t i = 0, j = 0;
    while (i < np || j < na) {
      // A two-way merge that expects each stream to be in ascending time order. Equal times go to
      // the PPG first: PPG at 0, 0.5, 1 and acceleration at 0, 1 arrive as PPG 0, acc 0, PPG 0.5,
      // PPG 1, acc 1. The index tests come before the reads, so an exhausted stream is not read
      // past its end and the other runs on alone.
      if (j >= na || (i < np && pt[i] <= at[j])) {
        if (ow != nullptr && (ow[i] != 0 ? 1 : 0) != wrist) {
          wrist = ow[i] != 0 ? 1 : 0;
          RobustAnalytics_setOnWrist(analytics, wrist);
        }
        RobustAnalytics_addPpg(analytics, p[i], pt[i], pf[i]);
        ++i;
      } else {
        // The acceleration lies row by row as x, y, z, which c_style ensures: sample 2 is a[6],
        // a[7], a[8]. Its times and filled marks have one entry per row.
        RobustAnalytics_addAcc(analytics, a[3 * j], a[3 * j + 1], a[3 * j + 2], at[j], af[j]);
        ++j;
      }
    }
    // Finish comes after both streams have run out and before the results are read, since it can
    // still call back into results.
    RobustAnalytics_finish(analytics);
  }
  RobustAnalytics_dealloc(analytics);
  return resultsDict(results);
}

// HRV over consecutive windows of the library's windowed analysis.
py::dict hrvWindows(F64 times, F32 ibi, py::array_t<int32_t, py::array::c_style | py::array::forcecast> flags,
                    double windowSeconds) {
  if (times.size() != ibi.size() || times.size() != flags.size()) throw py::value_error("times, ibi and flags differ in length");
  RobustHrvWindow *w = nullptr;
  RobustHrvWindow_init(&w, windowSeconds);
  // The library refuses a window length by leaving w null, so this is the range check for
  // windowSeconds.
  if (w == nullptr) throw py::value_error("window must be 30 s to 60 min");
  std::vector<RobustHrvResult> out;
  // The callback appends to out, so out has to outlive the window object and is moved into the
  // frame only after finish and dealloc.
  RobustHrvWindow_setCallback(
      w, [](void *u, const RobustHrvResult *r) { static_cast<std::vector<RobustHrvResult> *>(u)->push_back(*r); }, &out);
  // Only the three lengths are checked, so the i-th time, interval and flag are taken to belong
  // together.
  for (py::ssize_t i = 0; i < times.size(); ++i) RobustHrvWindow_addInterval(w, times.data()[i], ibi.data()[i], flags.data()[i]);
  RobustHrvWindow_finish(w);
  RobustHrvWindow_dealloc(w);
  return hrvFrame(std::move(out));
}
#endif

// ----------------------------------------------------------- live stream

// One wristband's notifications through a device session, as the decoder's
// RunDecoder has them, with every sample and result kept until the Python
// side takes them.
class LiveStream {
 public:
  // start absent: the live set-up, dated by the library's clock as the app's
  // runs are; given: the offline set-up for folder (it writes the IBI files
  // there), dated from start as the decoder dates a log.
  LiveStream(const std::string &deviceId, int generation, std::vector<int> versions, double sampleRate,
             std::optional<double> start, const std::string &folder) {
    // The argument checks come before the session exists: a throw from here leaves nothing to
    // release, and the destructor does not run for an object whose constructor throws.
    if (generation < 2 || generation > 4) throw py::value_error("generation must be 2, 3 or 4");
    if (deviceId.size() < 6) throw py::value_error("device_id needs six hex digits, e.g. 7C2A04");
    if (!(sampleRate >= 1.0 && sampleRate <= 1024.0)) throw py::value_error("sample_rate must be 1..1024");
    // Makes indices 0 to 4 valid whatever the caller gave: a list of 3, 1 becomes 3, 1, 0, 0, 0,
    // and entries beyond the fifth are cut off.
    versions.resize(5, 0);
    RunHeader header{};
    // Reads the first six characters as three hex pairs: "7C2A04" gives 0x7C, 0x2A and 0x04. A
    // pair that stoi can't parse at all makes it throw, which pybind11 turns into a ValueError.
    for (int i = 0; i < 3; ++i) header.idBytes[i] = static_cast<uint8_t>(std::stoi(deviceId.substr(2 * i, 2), nullptr, 16));
    header.generation = generation;
    header.version2 = versions[0];
    header.version3 = versions[1];
    header.version4 = versions[2];
    header.version5 = versions[3];
    header.version6 = versions[4];
    info_ = deviceInfoFor(header, deviceId);
    if (start && !tavric::cli::startInRange(*start)) {
      throw py::value_error("start must be after 1970 and up to 2100-01-01 (4102444800 s)");
    }
    // Each callback adds one row through push: the value in a, its raw readings or status in b and
    // c, and 0 where a kind has none. They run without the interpreter's lock, so they must not
    // create or touch Python objects.
    DeviceSessionCallbacks c{};
    c.userData = this;
    c.bvp = [](void *u, double t, float v, int first, int second) { self(u).push("bvp", t, v, first, second); };
    c.eda = [](void *u, double t, float g, int, int) {
      // The state this conductance leaves, which the session sets right after.
      const DeviceManager *dm = DeviceSession_deviceManager(self(u).session_);
      // onWristState is still the state before this sample, so the new one is worked out from it
      // and g, and goes into column b.
      self(u).push("eda", t, g, DeviceSession_onWristStateAfter(dm->onWristState, g), 0);
    };
    c.acc = [](void *u, double t, int x, int y, int z) { self(u).push("acc", t, x, y, z); };
    c.temperature = [](void *u, double t, float celsius, int raw) { self(u).push("temperature", t, celsius, raw, 0); };
    c.battery = [](void *u, double t, float level, int raw) { self(u).push("battery", t, level, raw, 0); };
    // A double holds each 32-bit word exactly, so the tag passes through the shared column without
    // loss.
    c.tag = [](void *u, double t, uint32_t word) { self(u).push("tag", t, word, 0, 0); };
    c.heartRate = [](void *u, double t, float hr, int quality) { self(u).push("heart_rate", t, hr, quality, 0); };
    c.interval = [](void *u, double t, float ibi, int validity) { self(u).push("ibi", t, ibi, validity, 0); };
    // The cadence goes into a as the value and the type into b, the reverse of the callback's own
    // argument order.
    c.step = [](void *u, double t, int type, float cadence) { self(u).push("step", t, cadence, type, 0); };
#ifdef TAVRIC_PYTHON_ROBUST
    // The session runs them as the decoder does: at the host's BVP rate,
    // acceleration at half.
    c.robustHeartRate = [](void *u, double t, float hr, float confidence, int status) {
      self(u).push("robust_heart_rate", t, hr, confidence, status);
    };
    c.robustInterval = [](void *u, double t, float ibi, int flags) { self(u).push("robust_ibi", t, ibi, flags, 0); };
    c.robustSteps = [](void *u, double t, int32_t steps, float cadence) {
      self(u).push("robust_steps", t, steps, cadence, 0);
    };
#endif
    // The set-up's messages say why it refused: they go into the error, not
    // to standard output; a refused session is released before the error.
    std::string refused;
    std::vector<std::string> said;
    {
      py::gil_scoped_release release;
      // The order of these three matters. The interpreter's lock is released first, so that
      // waiting for the library doesn't stop other Python threads. The handler is swapped last;
      // destruction runs in reverse, so it is reset while the library's lock is still held, and
      // that lock is given up before the interpreter's is taken back.
      const std::lock_guard<std::mutex> hold(librarySessionLock());
      MessagesTo collect("");
      refused = setUp(c, sampleRate, start, folder);
      // Copied out because collect, and its list, end with this block, while the error text is put
      // together after it.
      said = collect.messages();
    }
    if (!refused.empty()) {
      // The destructor won't run once this constructor throws, so the session has to be released
      // here.
      DeviceSession_dealloc(session_);
      session_ = nullptr;
      for (const std::string &m : said) refused += "; the library said: " + m;
      throw py::value_error(refused);
    }
  }
  // The session goes before the vectors do, as members are destroyed after this body; its
  // callbacks point at this object.
  ~LiveStream() { DeviceSession_dealloc(session_); }
  LiveStream(const LiveStream &) = delete;
  LiveStream &operator=(const LiveStream &) = delete;

 private:
  // The session wired for callbacks c; "" when it runs, else why not.
  std::string setUp(const DeviceSessionCallbacks &c, double sampleRate, std::optional<double> start,
                    const std::string &folder) {
    DeviceSession_init(&session_, &info_, sampleRate, &c);
    if (session_ == nullptr) return "out of memory starting the device session";
    // start given: the folder set-up, which writes the IBI files into folder;
    // absent: the live set-up, its files under the current folder's "stream".
    struct SetUp {
      std::optional<double> start;
      const std::string &folder;
    } how{start, folder};
    // The lambda captures nothing, so it can serve as a C function pointer; the start and folder
    // reach it through how. That struct is on the stack and refers to folder, so it is good for
    // the length of this call only.
    const int result = DeviceSession_setUpWith(
        session_, "",
        [](void *u, DeviceManager *dm, const DeviceInfo *info) {
          const SetUp &h = *static_cast<const SetUp *>(u);
          if (h.start) {
            DeviceManager_initSignalHandlersForOfflineFolder(dm, h.folder.c_str(), "stream", info, *h.start);
          } else {
            DeviceManager_initSignalHandlers(dm, "stream", "stream", info);
          }
        },
        &how);
    if (result != TAVRIC_SESSION_OK) {
      return start ? "the recording set-up into " + folder + " was refused (error " + std::to_string(result) + ")"
                   : "the live recording set-up was refused (error " + std::to_string(result) + ")";
    }
#ifdef TAVRIC_PYTHON_ROBUST
    // The library sets up without the analytics when it can't run them, so their absence is turned
    // into a refusal here. At a sample rate of 64 Hz they would take PPG at 64 Hz and acceleration
    // at 32 Hz.
    if (DeviceSession_deviceManager(session_)->robustAnalytics == nullptr) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "the robust analytics do not run at a sample rate of %g Hz (PPG at that rate takes %g..%g Hz, "
                    "acceleration at half of it %g..%g Hz)",
                    sampleRate, ROBUST_ANALYTICS_MIN_PPG_RATE, ROBUST_ANALYTICS_MAX_PPG_RATE,
                    ROBUST_ANALYTICS_MIN_ACC_RATE, ROBUST_ANALYTICS_MAX_ACC_RATE);
      return text;
    }
#endif
    return "";
  }

 public:
  // payload: 20 bytes. Returns (kinds, times, a, b, c) of what came: the
  // value and its raw readings per kind (see tavric/_stream.py).
  py::tuple feed(py::bytes payload, int index) {
    // The bytes are copied while the interpreter's lock is held, so the library can read them
    // after it is released.
    const std::string b = payload;
    if (b.size() != TAVRIC_PACKET_PAYLOAD_SIZE) throw py::value_error("a payload is 20 bytes");
    if (index < 0 || index >= kKinds) throw py::value_error("characteristic index must be 0..6");
    {
      py::gil_scoped_release release;
      const std::lock_guard<std::mutex> hold(librarySessionLock());
      MessagesTo quiet("");
      DeviceSession_handle(session_, reinterpret_cast<const uint8_t *>(b.data()), b.size(), index);
    }
    // The rows that the callbacks pushed are handed over only now, as drain builds Python objects
    // and needs the interpreter's lock.
    return drain();
  }

  // End of the stream: what the robust analytics still hold (the last
  // window's estimate, intervals waiting for correction), as feed returns it.
  py::tuple finish() {
    {
      py::gil_scoped_release release;
      const std::lock_guard<std::mutex> hold(librarySessionLock());
      MessagesTo quiet("");
      // The session itself stays until the destructor; this only makes the analytics give out
      // their remaining results, which arrive through the same callbacks.
      DeviceManager_finishRobustAnalytics(DeviceSession_deviceManager(session_));
    }
    return drain();
  }

 private:
  // Returns the five columns gathered since the last call and leaves them empty, so no row is
  // delivered twice. When nothing came, the tuple holds an empty list and four empty arrays.
  py::tuple drain() {
    py::list kinds;
    for (const char *k : kinds_) kinds.append(k);
    kinds_.clear();
    py::tuple out = py::make_tuple(kinds, toArray(std::move(times_)), toArray(std::move(a_)), toArray(std::move(b_)),
                                   toArray(std::move(c_)));
    // The standard leaves open what a moved-from vector holds in general; clear puts each one in a
    // known empty state for the next push.
    times_.clear();
    a_.clear();
    b_.clear();
    c_.clear();
    return out;
  }

  static LiveStream &self(void *u) { return *static_cast<LiveStream *>(u); }
  // The one place that adds rows. It appends to all five columns, which keeps them equal in
  // length, so index i means the same row in each.
  void push(const char *kind, double t, double a, double b, double c) {
    kinds_.push_back(kind);
    times_.push_back(t);
    a_.push_back(a);
    b_.push_back(b);
    c_.push_back(c);
  }

  DeviceInfo info_{};
  DeviceSession *session_ = nullptr;
  // Holds pointers, not copies of the names, so push may be given only strings that live as long
  // as the program, such as the literals in the constructor.
  std::vector<const char *> kinds_;
  std::vector<double> times_, a_, b_, c_;
};

// What a run header record says of the wristband: its ID bytes as six hex
// digits, generation and versions.
py::dict parseRunHeaderRecord(py::bytes record) {
  const std::string b = record;
  // The size is tested first, so the header check doesn't read beyond a shorter record.
  if (b.size() != kRecordSize || !isRunHeader(reinterpret_cast<const uint8_t *>(b.data()))) {
    throw py::value_error("not a run header record (21 bytes: 0x34 first, 7 last, zeros at offsets 1-4 and 8-12)");
  }
  const RunHeader h = parseRunHeader(reinterpret_cast<const uint8_t *>(b.data()));
  py::dict d;
  d["device_id"] = deviceIdFor(h, "", "");
  d["generation"] = h.generation;
  d["versions"] = py::make_tuple(h.version2, h.version3, h.version4, h.version5, h.version6);
  return d;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.def("parse_run_header", &parseRunHeaderRecord, py::arg("record"));
  m.doc() = "libtavric and its offline decoder (use the tavric package, not this module)";
  m.attr("__version__") = tavric_version();
  m.def("decode_log", &decodeLogFile, py::arg("path"), py::arg("folder"), py::arg("start"), py::arg("sample_rate"),
        py::arg("device_id"), py::arg("max_runs") = tavric::decoder::kDefaultMaxRuns, py::arg("robust") = true);
  // The same constant as the default of decode_log above, published so that Python code can name
  // the limit without repeating the number.
  m.attr("DEFAULT_MAX_RUNS") = tavric::decoder::kDefaultMaxRuns;
  m.def("write_edf", &writeEdf, py::arg("folder"), py::arg("gaps"), py::arg("path"));
  m.def("edf_path_problem", &tavric::decoder::edfPathProblem, py::arg("path"), py::arg("log"), py::arg("folder"),
        py::arg("force"));
  bind_eda(m);
#ifdef TAVRIC_PYTHON_ROBUST
  // Tells the Python side whether process and hrv_windows exist; without the build flag neither
  // they nor the rate limits are defined.
  m.attr("HAVE_ROBUST") = true;
  m.attr("PPG_RATES") = py::make_tuple(ROBUST_ANALYTICS_MIN_PPG_RATE, ROBUST_ANALYTICS_MAX_PPG_RATE);
  m.attr("ACC_RATES") = py::make_tuple(ROBUST_ANALYTICS_MIN_ACC_RATE, ROBUST_ANALYTICS_MAX_ACC_RATE);
  // Registered without argument names, so Python has to pass the arguments by position, in the
  // order of the C++ parameters.
  m.def("process", &processArrays);
  m.def("hrv_windows", &hrvWindows);
#else
  m.attr("HAVE_ROBUST") = false;
#endif
  py::class_<LiveStream>(m, "LiveStream")
      .def(py::init<const std::string &, int, std::vector<int>, double, std::optional<double>, const std::string &>())
      .def("feed", &LiveStream::feed)
      .def("finish", &LiveStream::finish);
}
