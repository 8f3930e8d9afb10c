// Decodes one streaming run of a raw packet log: every record after the run
// header goes through a packet handler into a device manager set up for a
// memory dump, which writes the per-signal files, INFO, MET.csv and the IBI
// files; the samples and results that the host would receive are written as
// CSV files beside them.
#ifndef TAVRIC_TOOLS_DECODER_RUN_DECODER_H
#define TAVRIC_TOOLS_DECODER_RUN_DECODER_H

#include <array>
#include <span>
#include <string>
#include <vector>

#include <tavric/tavric.h>

#include "csv_file.h"
#include "eda_outputs.h"
#include "raw_log.h"
#include "respiration_writer.h"

namespace tavric::decoder {

struct RunOptions {
  std::string folder;      // output folder of the run; created when absent
  double startTime = 0.0;  // s since 1970, > 0
  double sampleRate = 64.0;
  std::string deviceId;  // the ID the run's files and EDA offset use
  // The motion-robust analytics beside the default ones, with their CSVs and
  // the "robust" section of summary.json.
  bool robust = true;
  // The skin conductance analytics (eda_outputs.h) and the "eda" section.
  bool eda = true;
};

struct RunStats {
  long long records = 0;                   // after the run header
  std::array<long long, kKinds> packets{};  // placed records by characteristic index
  long long unplaced = 0;
  std::array<long long, 3> lostPackets{};  // BVP, EDA, acceleration (the handler's gap fillers)
  long long bvpSamples = 0, edaSamples = 0, accSamples = 0, temperatureSamples = 0, batterySamples = 0;
  long long tags = 0, tagsBeforeFirstBvp = 0, errorReports = 0;
  long long heartRates = 0, ibis = 0, stepEvents = 0, metMinutes = 0;
  double onWristSeconds = 0.0;
  // The robust analytics: estimates (with and without a heart rate), the sum
  // of the rates for their mean, intervals (clean ones: flag 0), steps, HRV windows.
  long long robustEstimates = 0, robustHeartRates = 0, robustIntervals = 0, robustCleanIntervals = 0;
  long long robustSteps = 0, hrvWindows = 0, hrvPartialWindows = 0;
  double robustHrSum = 0.0;
  // Seconds of intervals the HRV windows left out (unusable optics), summed
  // as hrv.csv writes them, so that the total is the column's sum.
  double hrvExcludedSeconds = 0.0;
  // Default path: estimates of quality 1..3 (0 is its fixed fallback) and their sum.
  long long qualifiedHeartRates = 0;
  double qualifiedHrSum = 0.0;
  double endTime = 0.0;  // time of the last BVP, EDA, acceleration or temperature sample
  // Time of each stream's last sample (BVP, EDA, acceleration; 0 none), and
  // how far apart they end when that is more than kStreamsAgreeWithin s:
  // each stream fills a loss by its own 8-bit counter, so after a disconnect
  // longer than a counter's cycle they fill different lengths (0: they agree).
  std::array<double, 3> streamEnds{};
  double streamsDisagree = 0.0;
  // Generation 4: the EDA packets came at the cadence of the other format
  // than the one the header chose (see checkEdaFormatAgainstPackets).
  int edaFormatSuspect = 0;
};

// One EDA packet spans 1.5 s at 4 Hz; streams that end further apart than
// twice that did not fill their losses alike.
inline constexpr double kStreamsAgreeWithin = 3.0;
// Samples the packet handler made up for lost packets: samples of stream
// (kBvp, kEda or kAcc) from index firstSample (the row in that stream's CSV,
// from 0) for `samples` rows, standing for `packets` lost packets (0 when
// not known); firstTime is the first of those samples' time.
struct FilledGap {
  int stream = kBvp;
  long long firstSample = 0;
  long long samples = 0;
  long long packets = 0;
  double firstTime = 0.0;
};

class RunDecoder {
 public:
  RunDecoder() = default;
  RunDecoder(const RunDecoder &) = delete;
  RunDecoder &operator=(const RunDecoder &) = delete;
  ~RunDecoder();

  // Sets up the device manager and the CSV files. false with why when the
  // generation has no decoder or a file cannot be made.
  bool begin(const RunHeader &header, const RunOptions &options, std::string &why);
  void addRecord(const uint8_t *record);
  // Closes every file and writes summary.json; false with why when a write failed.
  bool finish(std::string &why);

  const RunStats &stats() const { return stats_; }
  const DeviceInfo &deviceInfo() const { return info_; }
  // The stretches of filled samples so far, from the samples' filled mark.
  const std::vector<FilledGap> &gaps() const { return gaps_; }
  // What begin has to say about a run it still decodes ("" when nothing).
  const std::string &note() const { return note_; }

 private:
  // A callback whose arguments after the time are the row's fields in
  // order, each row counted in stats_.*Count; Filled: the session's filled
  // mark as the last field.
  template <CsvFile RunDecoder::*File, long long RunStats::*Count, bool Filled, class... Fields>
  static void rowOf(void *self, double time, Fields... fields);
  static void onGsr(void *self, double time, float conductance, int fast, int slow);
  static void onTag(void *self, double time, uint32_t word);
  static void onErrorReport(void *self, const uint8_t *payload);
  static void onMet(void *self, float time, float met, int steps, float temperature, double period);
  static void onHr(void *self, double time, float hr, int quality);
  static void onRobustHr(void *self, double time, float hr, float confidence, int status);
  static void onRobustIbi(void *self, double time, float ibi, int flags);
  static void onRobustSteps(void *self, double time, int32_t steps, float cadence);
  static void onHrv(void *self, const RobustHrvResult *result);
  static void onRespiration(void *self, const RobustRespirationResult *result);
  static void onPpgQuality(void *self, const RobustPpgQualityResult *result);

 public:
  // The CSV files a run writes, in one table: name, header line, and
  // whether only the robust analytics fill it. A new output is a CsvFile
  // member, a row here and the callback that writes its rows.
  struct CsvOutput {
    CsvFile RunDecoder::*file;
    const char *name;
    const char *header;
    bool robust;
  };
  static std::span<const CsvOutput> csvOutputs();

 private:
  bool writeSummary(std::string &why) const;

  RunOptions options_;
  DeviceInfo info_{};
  // The packet handler and device manager, wired as the app's bridge wires
  // them; dm_ is the session's.
  DeviceSession *session_ = nullptr;
  DeviceManager *dm_ = nullptr;
  CsvFile bvp_, eda_, acc_, temperature_, battery_, tags_, hr_, ibi_, steps_, met_;
  CsvFile robustHr_, robustIbi_, robustSteps_, hrv_, respirationCsv_, ppgQualityCsv_;
  // gaps_ once the run is over: a folder read back on its own keeps each
  // gap's packet count, which the samples' filled mark does not carry.
  CsvFile gapsCsv_;
  void writeGaps();
  RespirationWriter respiration_;
  EdaOutputs edaOutputs_;
  RunStats stats_;
  void noteStreamsDisagreeing();
  void checkEdaFormatAgainstPackets();
  std::string note_;
  std::vector<FilledGap> gaps_;
  // Index into gaps_ of each stream's (BVP, EDA, acceleration) latest gap, -1 before the first.
  std::array<long long, 3> lastGap_{-1, -1, -1};
  void noteFilled(int stream, long long row, double time);
  bool finished_ = false;
  bool pastFirstRecord_ = false;  // the header extension, if any, is the first record
};

// The files a run writes into its folder (the IBI .dat files also carry the
// start time in their names).
bool isRunOutputName(const std::string &name);

}  // namespace tavric::decoder

#endif
