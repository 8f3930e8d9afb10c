/*
 * Decodes one run of a raw log by feeding its records to a DeviceSession and writing what comes
 * back as CSV files, optional EDA outputs and summary.json. After begin has succeeded, addRecord
 * passes on each record, and the session answers through static callbacks that get the RunDecoder
 * as user data, write rows and add to stats_. Filled samples open or extend entries in gaps_, and
 * addRecord adds the lost packets to them once the session call returns. finish ends the session,
 * runs the checks on the totals, closes the files and writes the summary last.
 */
#include "run_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace tavric::decoder {

namespace {

// Compared as whole names, so a file that only starts with one of these is not taken for an
// output.
constexpr const char *kLibraryFiles[] = {"AccX", "AccY",     "AccZ",     "BVP",     "BVP_green",   "BVP_red",
                                         "GSR",  "GSR_fast", "GSR_slow", "battery", "temperature", "tag",
                                         "HR",   "HR_qi",    "INFO",     "MET.csv", "IBI",         "RR"};
// The size test must come first: for a name shorter than the suffix, s.size() - n would wrap
// around and compare would throw.
bool endsWith(const std::string &s, const char *suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The pointer is the userData that begin sets to this, so a decoder must stay at the same address
// while its session can still call back.
RunDecoder &self(void *p) { return *static_cast<RunDecoder *>(p); }

}  // namespace

// Outputs listed in csvOutputs and EdaOutputs::kFiles are covered without a change here. The two
// .dat files are matched by suffix because their names begin with the start time of the run.
bool isRunOutputName(const std::string &name) {
  for (const char *f : kLibraryFiles) {
    if (name == f) return true;
  }
  for (const RunDecoder::CsvOutput &f : RunDecoder::csvOutputs()) {
    if (name == f.name) return true;
  }
  for (const char *f : EdaOutputs::kFiles) {
    if (name == f) return true;
  }
  return name == "summary.json" || endsWith(name, "_IBI.dat") || endsWith(name, "_IBI_GOOD.dat");
}

// The one table behind opening, closing and name recognition. Each entry has the member that holds
// the file, its name, its header and whether it belongs to the robust analytics, in which case
// begin opens it only when those run. The columns must stay in the order in which the callbacks
// pass their fields. The array is static, so the returned span stays valid.
std::span<const RunDecoder::CsvOutput> RunDecoder::csvOutputs() {
  // The sample files end in "filled": 1 for a sample the packet handler made
  // up for a lost packet (docs/decoder.md).
  static constexpr CsvOutput kOutputs[] = {
      {&RunDecoder::bvp_, "bvp.csv", "time,bvp,red,green,filled", false},
      {&RunDecoder::eda_, "eda.csv", "time,conductance_uS,fast,slow,on_wrist,filled", false},
      {&RunDecoder::acc_, "acc.csv", "time,x,y,z,filled", false},
      {&RunDecoder::temperature_, "temperature.csv", "time,temperature_C,raw", false},
      {&RunDecoder::battery_, "battery.csv", "time,level,raw", false},
      {&RunDecoder::tags_, "tags.csv", "time,word", false},
      {&RunDecoder::hr_, "heart_rate.csv", "time,hr_bpm,quality", false},
      {&RunDecoder::ibi_, "ibi.csv", "time,ibi_s,validity", false},
      {&RunDecoder::steps_, "steps.csv", "time,type,cadence_per_min", false},
      {&RunDecoder::met_, "met_minutes.csv", "time,met,step_events,temperature_C", false},
      {&RunDecoder::robustHr_, "robust_heart_rate.csv", "time,hr_bpm,confidence,status", true},
      {&RunDecoder::robustIbi_, "robust_ibi.csv", "time,ibi_s,flag", true},
      {&RunDecoder::robustSteps_, "robust_steps.csv", "time,steps,cadence_spm", true},
      {&RunDecoder::hrv_, "hrv.csv",
       "time,window_start,intervals,corrected_share,mean_nn_ms,sdnn_ms,rmssd_ms,pnn50,lf_ms2,hf_ms2,lf_hf,sd1_ms,"
       "sd2_ms,window_s,excluded_s",
       true},
      {&RunDecoder::respirationCsv_, "respiration.csv", RespirationWriter::kRespirationHeader, true},
      {&RunDecoder::ppgQualityCsv_, "ppg_quality.csv", RespirationWriter::kQualityHeader, true},
      {&RunDecoder::gapsCsv_, "gaps.csv", "time,stream,first_row,samples,packets", false},
  };
  return kOutputs;
}

// A decoder dropped without finish still ends its session and writes its files, but the reason for
// a failure is lost, so a caller who needs it must call finish. The session is freed last because
// finish still reads from it and from dm_.
RunDecoder::~RunDecoder() {
  if (!finished_) {
    std::string ignored;
    finish(ignored);
  }
  DeviceSession_dealloc(session_);
}

// The checks on the header, the device ID and the paths come before the session is set up, which
// needs a lot of memory. The CSV files are opened at the end, when it is known whether the robust
// analytics run. A later failure can leave the output folder behind, already created.
bool RunDecoder::begin(const RunHeader &header, const RunOptions &options, std::string &why) {
  options_ = options;
  if (header.generation < 2 || header.generation > 4) {
    why = "unknown generation " + std::to_string(header.generation) +
          " in the run header (this decoder reads generations 2, 3 and 4)";
    return false;
  }
  if (tavric_hasControlCharacter(options.deviceId.c_str(), options.deviceId.size())) {
    why = "the device ID holds a control character (it would add lines to INFO and the outputs)";
    return false;
  }
  info_ = deviceInfoFor(header, options.deviceId);

  std::error_code ec;
  fs::create_directories(options.folder, ec);
  if (ec) {
    why = "unable to create the output folder " + options.folder + ": " + ec.message();
    return false;
  }
  // The IBI .dat files go to "<base>/<dataName>": make that the run folder.
  const fs::path folder(options.folder);
  fs::path parent = folder.parent_path();
  std::string dataName = folder.filename().string();
  // A path ending in "/" has an empty file name. For "out/run/" under /x the normal form is
  // "/x/out/run/", whose parent path is "/x/out/run", which gives the base "/x/out" and the data
  // name "run". "." likewise resolves to the name of the current folder.
  if (dataName.empty() || dataName == ".") {
    const fs::path absolute = fs::absolute(folder, ec).lexically_normal();
    parent = absolute.parent_path().parent_path();
    dataName = absolute.parent_path().filename().string();
  }
  // A bare folder name such as "run1" has no parent path.
  if (parent.empty()) parent = ".";

  // The library composes its paths in 256 bytes and refuses longer ones; the
  // longest it makes is "<base>/<dataName>/<start>_IBI_GOOD.dat", measured as
  // it composes it (a relative folder gains "./", a trailing "/" its absolute
  // form), so that nothing passes here that the library then refuses.
  char ibiName[64];
  std::snprintf(ibiName, sizeof ibiName, "/%.5f_IBI_GOOD.dat", options.startTime);
  const std::size_t composed = parent.string().size() + 1 + dataName.size() + std::strlen(ibiName);
  // Both the split path and the folder as given have to fit, with a byte left for the terminator.
  // A start time of 1500000000 makes ibiName 30 characters long, so with a 256-byte buffer the
  // parent and the data name may have 224 together: 224 + 1 + 30 = 255.
  if (composed >= TAVRIC_DEVICE_TEXT_SIZE || options.folder.size() + std::strlen(ibiName) >= TAVRIC_DEVICE_TEXT_SIZE) {
    why = "the output folder path is too long for the library's 255-character paths: " + options.folder;
    return false;
  }

  // The braces zero the whole structure, so the robust callbacks stay null when those analytics
  // were not asked for.
  DeviceSessionCallbacks callbacks{};
  callbacks.userData = this;
  callbacks.bvp = rowOf<&RunDecoder::bvp_, &RunStats::bvpSamples, true, float, int, int>;
  callbacks.eda = onGsr;
  callbacks.acc = rowOf<&RunDecoder::acc_, &RunStats::accSamples, true, int, int, int>;
  callbacks.temperature = rowOf<&RunDecoder::temperature_, &RunStats::temperatureSamples, false, float, int>;
  callbacks.battery = rowOf<&RunDecoder::battery_, &RunStats::batterySamples, false, float, int>;
  callbacks.tag = onTag;
  callbacks.errorReport = onErrorReport;
  callbacks.heartRate = onHr;
  callbacks.interval = rowOf<&RunDecoder::ibi_, &RunStats::ibis, false, float, int>;
  callbacks.step = rowOf<&RunDecoder::steps_, &RunStats::stepEvents, false, int, float>;
  callbacks.met = onMet;
  if (options_.robust) {
    callbacks.robustHeartRate = onRobustHr;
    callbacks.robustInterval = onRobustIbi;
    callbacks.robustSteps = onRobustSteps;
    callbacks.hrv = onHrv;
    callbacks.respiration = onRespiration;
    callbacks.ppgQuality = onPpgQuality;
  }
  // The session starts the beat detector's process-wide integrator afresh,
  // so that a run decodes the same alone or after another run of the log.
  DeviceSession_init(&session_, &info_, options.sampleRate, &callbacks);
  if (session_ == nullptr) {
    why = "out of memory, or a sample rate out of range";
    return false;
  }
  const int setUp = DeviceSession_setUpOffline(session_, options.folder.c_str(), options.startTime);
  dm_ = DeviceSession_deviceManager(session_);
  // onMet reads through dm_->metManager without a test of its own, so a null one has to be refused
  // here.
  if (setUp != TAVRIC_SESSION_OK || dm_ == nullptr || dm_->metManager == nullptr || dm_->bvpHandler == nullptr) {
    why = "out of memory setting up the recording (it needs about 110 MB)";
    return false;
  }

  // The session runs them at the host's BVP rate, acceleration at half of it.
  if (options_.robust && dm_->robustAnalytics == nullptr) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the robust analytics do not run at a sample rate of %g Hz (BVP at that rate takes %g..%g Hz, "
                  "acceleration at half of it %g..%g Hz); only the default analytics are decoded",
                  options.sampleRate, ROBUST_ANALYTICS_MIN_PPG_RATE, ROBUST_ANALYTICS_MAX_PPG_RATE,
                  ROBUST_ANALYTICS_MIN_ACC_RATE, ROBUST_ANALYTICS_MAX_ACC_RATE);
    // This does not fail the run. Clearing the flag in the decoder's own copy of the options keeps
    // the robust files from being opened and leaves their sections out of the summary.
    note_ = text;
    options_.robust = false;
  }
  for (const CsvOutput &output : csvOutputs()) {
    if (output.robust && !options_.robust) continue;
    if (!(this->*output.file).open(options.folder + "/" + output.name, output.header, why)) return false;
  }
  if (options_.eda && !edaOutputs_.open(options.folder, why)) return false;
  return true;
}

// Takes the records that follow the run header, in log order. An extension is accepted only as the
// very first and is not counted in records; the same bytes later on go through placeRecord like
// any other record.
void RunDecoder::addRecord(const uint8_t *record) {
  // The scan has taken the versions from it already.
  const bool first = !pastFirstRecord_;
  pastFirstRecord_ = true;
  if (first && isRunHeaderExtension(record)) return;
  ++stats_.records;
  const int kind = placeRecord(record, info_.generation);
  if (kind == kUnplaced) {
    ++stats_.unplaced;
    return;
  }
  // kUnplaced has returned above, so kind is 0 to 6 here and can serve as an index.
  ++stats_.packets[static_cast<std::size_t>(kind)];
  // A tag record is the payload itself; every other record has the host's
  // prefix byte first.
  const uint8_t *payload = kind == kTag ? record : record + 1;
  DeviceSession_handle(session_, payload, TAVRIC_PACKET_PAYLOAD_SIZE, kind);
  const DeviceSessionCounters counters = DeviceSession_counters(session_);
  // The session's counters are running totals, so the growth since the previous record is what
  // this packet revealed: a BVP total going from 4 to 7 adds 3 to the latest BVP gap. The index
  // order, BVP, EDA, acceleration, is the one noteFilled uses.
  for (std::size_t i = 0; i < stats_.lostPackets.size(); ++i) {
    // The fillers of this packet's losses came in this call, so its gap
    // (noted from their filled mark) stands for the packets lost here.
    const long long lost = counters.lost[i] - stats_.lostPackets[i];
    if (lost > 0 && lastGap_[i] >= 0) gaps_[static_cast<std::size_t>(lastGap_[i])].packets += lost;
    stats_.lostPackets[i] = counters.lost[i];
  }
}

// Joins filled samples on consecutive rows into one gap per stream. Filled rows 100, 101 and 102
// make a gap with first sample 100 and 3 samples; a filled row 110 then starts another. The row is
// the number of rows written before this one, so callers must pass their count before raising it.
void RunDecoder::noteFilled(int stream, long long row, double time) {
  const std::size_t i = stream == kBvp ? 0 : stream == kEda ? 1 : 2;
  if (lastGap_[i] >= 0) {
    FilledGap &g = gaps_[static_cast<std::size_t>(lastGap_[i])];
    if (g.firstSample + g.samples == row) {
      ++g.samples;
      return;
    }
  }
  // An index is kept instead of a pointer because push_back may move the elements, and one for
  // each stream because the streams' gaps mix in gaps_. The packet count starts at 0 and is raised
  // by addRecord.
  lastGap_[i] = static_cast<long long>(gaps_.size());
  gaps_.push_back({stream, row, 1, 0, time});
}

// The common callback for streams that need only a row and a count. Fields must be exactly the
// parameter types of the callback it is assigned to, since begin stores the function's address.
// With Filled set, a file other than bvp_ is noted as acceleration, so another stream with filled
// samples would need its own case here.
template <CsvFile RunDecoder::*File, long long RunStats::*Count, bool Filled, class... Fields>
void RunDecoder::rowOf(void *p, double time, Fields... fields) {
  RunDecoder &d = self(p);
  if constexpr (Filled) {
    const int filled = DeviceSession_sampleFilled(d.session_);
    if (filled != 0) d.noteFilled(File == &RunDecoder::bvp_ ? kBvp : kAcc, d.stats_.*Count, time);
    (d.*File).row(time, fields..., filled);
  } else {
    (d.*File).row(time, fields...);
  }
  // Raised last, because noteFilled above takes the old count as this sample's zero-based row.
  ++(d.stats_.*Count);
}

void RunDecoder::onGsr(void *p, double time, float g, int first, int second) {
  RunDecoder &d = self(p);
  // The row has the state after the sample, which the session sets next.
  const int filled = DeviceSession_sampleFilled(d.session_);
  if (filled != 0) d.noteFilled(kEda, d.stats_.edaSamples, time);
  const int onWrist = DeviceSession_onWristStateAfter(d.dm_->onWristState, g);
  d.eda_.row(time, g, first, second, onWrist, filled);
  // The EDA outputs get the same wrist state and filled mark as the row in eda.csv, so the two
  // cannot differ.
  if (d.options_.eda) d.edaOutputs_.addSample(time, g, onWrist != 0, filled != 0);
  ++d.stats_.edaSamples;
}

// As for the host, a tag is dated by the BVP clock (the session passes on
// none before the first BVP sample).
void RunDecoder::onTag(void *p, double t, uint32_t word) {
  RunDecoder &d = self(p);
  // The host glue records no tag; offline the "tag" file gets the same time.
  SignalHandler_addSampleDouble(d.dm_->tagHandler, t);
  d.tags_.row(t, word);
  ++d.stats_.tags;
  if (d.options_.eda) d.edaOutputs_.addTag(t);
}

void RunDecoder::onErrorReport(void *p, const uint8_t *) { ++self(p).stats_.errorReports; }

void RunDecoder::onMet(void *p, float, float met, int steps, float temperature, double) {
  RunDecoder &d = self(p);
  // The report's own time is narrowed to a float (two minutes apart at
  // present dates); the estimator's interval start is the same time in double.
  d.met_.row(d.dm_->metManager->lastFlushTime, met, steps, temperature);
  ++d.stats_.metMinutes;
}

void RunDecoder::onHr(void *p, double timestamp, float hr, int quality) {
  RunDecoder &d = self(p);
  d.hr_.row(timestamp, hr, quality);
  ++d.stats_.heartRates;
  // Each estimate gets a row, but only finite ones with a quality above 0 enter the mean. After 70
  // at quality 1 and 90 at quality 0, heartRates is 2 and the mean is 70.
  if (quality > 0 && std::isfinite(hr)) {
    ++d.stats_.qualifiedHeartRates;
    d.stats_.qualifiedHrSum += hr;
  }
}

void RunDecoder::onRobustHr(void *p, double time, float hr, float confidence, int status) {
  RunDecoder &d = self(p);
  d.robustHr_.row(time, hr, confidence, status);
  ++d.stats_.robustEstimates;
  // Only finiteness decides here; confidence and status go into the row but do not affect the
  // mean.
  if (std::isfinite(hr)) {
    ++d.stats_.robustHeartRates;
    d.stats_.robustHrSum += hr;
  }
}

void RunDecoder::onRobustIbi(void *p, double time, float ibi, int flags) {
  RunDecoder &d = self(p);
  d.robustIbi_.row(time, ibi, flags);
  ++d.stats_.robustIntervals;
  if (flags == 0) ++d.stats_.robustCleanIntervals;
}

void RunDecoder::onRobustSteps(void *p, double time, int32_t steps, float cadence) {
  RunDecoder &d = self(p);
  d.robustSteps_.row(time, steps, cadence);
  // A sum of the steps in the reports, not a count of reports.
  d.stats_.robustSteps += steps;
}

// The arguments follow the fifteen columns of hrv.csv, so the window's end comes first, as the
// time, and its start second. The 1e-3 s margin in the partial-window test keeps a full window
// from counting as partial through rounding in its length.
void RunDecoder::onHrv(void *p, const RobustHrvResult *r) {
  RunDecoder &d = self(p);
  d.hrv_.row(r->windowEnd, r->windowStart, r->intervals, r->correctedShare, r->meanNnMs, r->sdnnMs, r->rmssdMs,
             r->pnn50, r->lfMs2, r->hfMs2, r->lfHf, r->sd1Ms, r->sd2Ms, static_cast<float>(r->windowSeconds),
             static_cast<float>(r->excludedSeconds));
  ++d.stats_.hrvWindows;
  d.stats_.hrvExcludedSeconds += static_cast<float>(r->excludedSeconds);
  // The last window, reported at the end of the stream, is shorter.
  if (r->windowSeconds < TAVRIC_ROBUST_HRV_WINDOW_SECONDS - 1e-3) ++d.stats_.hrvPartialWindows;
}

void RunDecoder::onRespiration(void *p, const RobustRespirationResult *r) {
  self(p).respiration_.addRespiration(self(p).respirationCsv_, *r);
}

void RunDecoder::onPpgQuality(void *p, const RobustPpgQualityResult *r) {
  self(p).respiration_.addQuality(self(p).ppgQualityCsv_, *r);
}

// Only the first call does the work and reports a failure; later calls return true whatever the
// first one gave. When several steps fail, why keeps the first reason and the remaining files are
// still closed.
bool RunDecoder::finish(std::string &why) {
  if (finished_) return true;
  finished_ = true;
  // Without a device manager begin failed before any output was opened, so there is nothing to
  // write.
  if (dm_ == nullptr) return true;
  // This must come before the totals are read and the files are closed, because the session can
  // still report results here, such as the last HRV window.
  DeviceSession_finish(session_);
  const DeviceSessionCounters counters = DeviceSession_counters(session_);
  stats_.onWristSeconds = counters.onWristSeconds;
  stats_.tagsBeforeFirstBvp = counters.undatedTags;
  // Battery readings come fourteen to a packet, each dated 20 s after the
  // last, so their clock runs ahead of the recording and does not count.
  for (double t : {dm_->bvpTimestamp, dm_->gsrTimestamp, dm_->accTimestamp, dm_->temperatureTimestamp}) {
    // The run ends with the latest of the four clocks, so one stream that stops early does not
    // shorten the duration.
    if (t > stats_.endTime) stats_.endTime = t;
  }
  noteStreamsDisagreeing();
  checkEdaFormatAgainstPackets();
  // gapsCsv_ is one of the outputs closed in the loop below, so its rows have to be written first.
  writeGaps();
  bool ok = true;
  // Goes through the whole table, including robust files that begin left unopened.
  for (const CsvOutput &output : csvOutputs()) {
    std::string w;
    if (!(this->*output.file).close(w)) {
      if (ok) why = w;
      ok = false;
    }
  }
  if (options_.eda) {
    std::string w;
    if (!edaOutputs_.finish(w)) {
      if (ok) why = w;
      ok = false;
    }
  }
  std::string w;
  if (!writeSummary(w)) {
    if (ok) why = w;
    ok = false;
  }
  return ok;
}

// Rows come in the order in which the gaps began, with the streams mixed. first_row counts data
// rows from 0, so 0 is the line right below the header of that stream's file.
void RunDecoder::writeGaps() {
  for (const FilledGap &g : gaps_) {
    gapsCsv_.beginRow(g.firstTime);
    gapsCsv_.addText(g.stream == kBvp ? "bvp" : g.stream == kEda ? "eda" : "acc");
    gapsCsv_.addInt(g.firstSample);
    gapsCsv_.addInt(g.samples);
    gapsCsv_.addInt(g.packets);
    gapsCsv_.endRow();
  }
}

void RunDecoder::noteStreamsDisagreeing() {
  // A stream without samples keeps the start time the set-up gave it.
  stats_.streamEnds = {stats_.bvpSamples > 0 ? dm_->bvpTimestamp : 0.0, stats_.edaSamples > 0 ? dm_->gsrTimestamp : 0.0,
                       stats_.accSamples > 0 ? dm_->accTimestamp : 0.0};
  double first = 0.0, last = 0.0;
  bool any = false;
  for (double t : stats_.streamEnds) {
    // Leaves out a stream without samples, which would otherwise pull the earliest end down to 0.
    // With ends of 1000, 1030 and 0 the spread is 30, not 1030.
    if (!(t > 0.0)) continue;
    first = any ? std::min(first, t) : t;
    last = any ? std::max(last, t) : t;
    any = true;
  }
  if (!any || last - first <= kStreamsAgreeWithin) return;
  stats_.streamsDisagree = last - first;
  // An empty stream is shown as 0.0 instead of a large negative offset from the start.
  const auto at = [&](double t) { return t > 0.0 ? t - options_.startTime : 0.0; };
  tavric_log(TAVRIC_LOG_WARNING, "tavric-decode",
             "the streams end %.1f s apart (BVP at %.1f s, EDA at %.1f s, acceleration at %.1f s): a disconnect "
             "longer than a sequence counter's cycle was filled to a different length in each stream, so the "
             "times after it are uncertain by that much",
             stats_.streamsDisagree, at(stats_.streamEnds[0]), at(stats_.streamEnds[1]), at(stats_.streamEnds[2]));
}

void RunDecoder::checkEdaFormatAgainstPackets() {
  // Generation 4 picks its EDA packet format from version5 and version6; a
  // log whose header cannot carry them (one written before the header
  // extension) may name the other format. The packets' cadence tells: BVP
  // packets come 64/11 a second, EDA ones 4/6 a second in the 6-pair format
  // and 16/12 in the 16 Hz one, ratios 0.115 and 0.229.
  const long long eda = stats_.packets[kEda], bvp = stats_.packets[kBvp];
  // Over a few packets the ratio swings too much to tell the formats apart. The BVP minimum also
  // rules out a division by zero below.
  if (info_.generation != 4 || eda < 8 || bvp < 60) return;
  // The header's choice: only version5 equal to 2 together with version6 of 318 or more means 16
  // Hz.
  const bool sixteen = info_.version5 == 2 && info_.version6 > 317;
  const double ratio = static_cast<double>(eda) / static_cast<double>(bvp);
  constexpr double kBetween = 0.172;  // midway between the two formats' ratios
  // Leaves when header and cadence agree. With 600 BVP and 137 EDA packets the ratio is 0.228,
  // which points to 16 Hz, so a header that gives the 6-pair format is marked as suspect.
  if (sixteen == (ratio > kBetween)) return;
  stats_.edaFormatSuspect = 1;
  tavric_log(TAVRIC_LOG_WARNING, "tavric-decode",
             "the run header gives the %s EDA format, but the packets come as in the %s one (%lld EDA packets to "
             "%lld BVP packets): its versions may not have fitted the header (a log older than the header "
             "extension); the EDA was decoded as the header says",
             sixteen ? "16 Hz" : "6-pair (4 Hz)", sixteen ? "6-pair (4 Hz)" : "16 Hz", eda, bvp);
}

// Builds the whole JSON text in memory and opens the file only after that, so the text goes out in
// a single write.
bool RunDecoder::writeSummary(std::string &why) const {
  std::ostringstream j;
  // Seventeen digits let a double be read back unchanged; with the default six, a start time of
  // 1500000000.25 would be printed as 1.5e+09.
  j.precision(17);
  const RunStats &s = stats_;
  const auto sinceStart = [&](double t) { return t > 0.0 ? t - options_.startTime : 0.0; };
  // A run that never got past its start time has a duration of 0, not a negative one.
  const double duration = s.endTime > options_.startTime ? s.endTime - options_.startTime : 0.0;
  std::string id;
  // Quotes and backslashes are escaped, so A"B becomes A\"B, and control characters are dropped
  // because JSON strings may not hold them raw. Without the unsigned cast, bytes from 0x80 up
  // could compare as negative and be dropped as well.
  for (const char *c = info_.deviceId; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\') id += '\\';
    if (static_cast<unsigned char>(*c) >= 0x20) id += *c;
  }
  j << "{\n"
    << "  \"device_id\": \"" << id << "\",\n"
    << "  \"generation\": " << info_.generation << ",\n"
    << "  \"versions\": [" << info_.version2 << ", " << info_.version3 << ", " << info_.version4 << ", "
    << info_.version5 << ", " << info_.version6 << "],\n"
    << "  \"sample_rate\": " << options_.sampleRate << ",\n"
    << "  \"start\": " << options_.startTime << ",\n"
    << "  \"duration_s\": " << duration << ",\n"
    << "  \"records\": " << s.records << ",\n"
    << "  \"packets\": {\"bvp\": " << s.packets[kBvp] << ", \"eda\": " << s.packets[kEda]
    << ", \"acc\": " << s.packets[kAcc] << ", \"temperature\": " << s.packets[kTemperature]
    << ", \"battery\": " << s.packets[kBattery] << ", \"tag\": " << s.packets[kTag]
    << ", \"error_report\": " << s.packets[kErrorReport] << "},\n"
    << "  \"unplaced_records\": " << s.unplaced << ",\n"
    << "  \"lost_packets\": {\"bvp\": " << s.lostPackets[0] << ", \"eda\": " << s.lostPackets[1]
    << ", \"acc\": " << s.lostPackets[2] << "},\n"
    << "  \"samples\": {\"bvp\": " << s.bvpSamples << ", \"eda\": " << s.edaSamples << ", \"acc\": " << s.accSamples
    << ", \"temperature\": " << s.temperatureSamples << ", \"battery\": " << s.batterySamples << "},\n"
    << "  \"tags\": " << s.tags << ",\n"
    << "  \"tags_before_first_bvp\": " << s.tagsBeforeFirstBvp << ",\n"
    << "  \"error_reports\": " << s.errorReports << ",\n"
    << "  \"heart_rates\": " << s.heartRates << ",\n"
    << "  \"mean_hr_bpm\": ";
  // With nothing to average, the division would give NaN, which JSON cannot express.
  if (s.qualifiedHeartRates > 0) {
    j << s.qualifiedHrSum / static_cast<double>(s.qualifiedHeartRates);
  } else {
    j << "null";
  }
  j << ",\n"
    << "  \"ibis_accepted\": " << s.ibis << ",\n"
    << "  \"step_events\": " << s.stepEvents << ",\n"
    << "  \"met_minutes\": " << s.metMinutes << ",\n"
    << "  \"on_wrist_s\": " << s.onWristSeconds << ",\n"
    << "  \"stream_ends_s\": {\"bvp\": " << sinceStart(s.streamEnds[0]) << ", \"eda\": " << sinceStart(s.streamEnds[1])
    << ", \"acc\": " << sinceStart(s.streamEnds[2]) << "},\n"
    << "  \"streams_disagree_s\": " << s.streamsDisagree << ",\n"
    << "  \"eda_format_suspect\": " << (s.edaFormatSuspect ? "true" : "false");
  // The text so far ends without a comma, so an optional section has to bring its own in front.
  // The flag is the one begin may have cleared, so a run whose robust analytics could not start
  // has neither this section nor the respiration ones.
  if (options_.robust) {
    j << ",\n  \"robust\": {\"estimates\": " << s.robustEstimates << ", \"heart_rates\": " << s.robustHeartRates
      << ", \"mean_hr_bpm\": ";
    if (s.robustHeartRates > 0) {
      j << s.robustHrSum / static_cast<double>(s.robustHeartRates);
    } else {
      j << "null";
    }
    j << ", \"intervals\": " << s.robustIntervals << ", \"clean_intervals\": " << s.robustCleanIntervals
      << ", \"steps\": " << s.robustSteps << ", \"hrv_windows\": " << s.hrvWindows
      << ", \"hrv_partial_windows\": " << s.hrvPartialWindows << ", \"hrv_excluded_s\": " << s.hrvExcludedSeconds
      << "}";
    respiration_.writeSummary(j);
  }
  if (options_.eda) edaOutputs_.writeSummary(j);
  j << "\n}\n";
  const std::string path = options_.folder + "/summary.json";
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    why = "unable to create " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = j.str();
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered data may reach the disk only at the close, so a full disk can show up here after a
  // complete fwrite. Keeping the two results apart makes sure the file is closed even when the
  // write fell short.
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) {
    why = "writing " + path + " failed";
    return false;
  }
  return true;
}

}  // namespace tavric::decoder
