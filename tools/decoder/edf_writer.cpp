#include "edf_writer.h"

#include <edflib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace tavric::decoder {

namespace {

constexpr double kAccCountsPerG = 64.0;
constexpr int kEdfDigitalMin = -32768;
constexpr int kEdfDigitalMax = 32767;
// EDFlib's limits: annotation text, annotation signals per file.
constexpr std::size_t kAnnotationText = 40;
constexpr int kMaxAnnotationSignals = 64;
// EDFlib keeps onsets in units of 100 us.
constexpr double kAnnotationUnitsPerSecond = 10000.0;
// CSV files are read this much at a time: a day's bvp.csv is 200 MB, and the
// file is written from the CSVs without ever holding a whole signal. Five
// are open at once while the data records are written.
constexpr std::size_t kChunk = 1 << 18;
// Room for the part of a line left over from the read before, so that a
// reading's buffer keeps its size.
constexpr std::size_t kLineRoom = 4096;

bool readText(const std::string &path, std::string &text, std::string &why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "unable to read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// The fields of one CSV line, NaN for an empty or unreadable field.
void splitCsvLine(const char *line, const char *end, std::vector<double> &row) {
  row.clear();
  const char *p = line;
  for (;;) {
    const char *q = static_cast<const char *>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
    if (q == nullptr) q = end;
    double v = std::nan("");
    if (q > p) {
      const auto r = std::from_chars(p, q, v);
      if (r.ec != std::errc()) v = std::nan("");
    }
    row.push_back(v);
    if (q == end) break;
    p = q + 1;
  }
}

// The data rows of a decoder CSV, one at a time: the time and the requested
// columns (1-based field numbers), NaN for an empty or unreadable field. A
// line without a finite time is skipped; a missing file has no rows, as for a
// run without that signal.
class CsvRows {
 public:
  explicit CsvRows(std::vector<int> fields) : fields_(std::move(fields)), values_(fields_.size()) {}
  CsvRows(const CsvRows &) = delete;
  CsvRows &operator=(const CsvRows &) = delete;
  ~CsvRows() {
    if (file_ != nullptr) std::fclose(file_);
  }

  void open(const std::string &path) {
    path_ = path;
    file_ = std::fopen(path.c_str(), "rb");
    pending_.clear();
    pending_.reserve(kChunk + kLineRoom);
    at_ = 0;
    header_ = true;
    last_ = file_ == nullptr;
    failed_ = false;
  }
  bool next() {
    for (;;) {
      const char *begin = pending_.data();
      const char *end = begin + pending_.size();
      const char *line = begin + at_;
      const char *newline = static_cast<const char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
      if (newline != nullptr) {
        at_ = static_cast<std::size_t>(newline + 1 - begin);
        if (header_) {
          header_ = false;
          continue;
        }
        if (take(line, newline)) return true;
        continue;
      }
      if (last_) {
        // Without a newline the file has only its header, or nothing.
        at_ = pending_.size();
        return !header_ && line < end && take(line, end);
      }
      refill();
    }
  }
  double time() const { return time_; }
  double value(std::size_t column) const { return values_[column]; }
  // A read error ended the rows early.
  bool failed() const { return failed_; }
  const std::string &path() const { return path_; }

 private:
  void refill() {
    pending_.erase(0, at_);
    at_ = 0;
    const std::size_t kept = pending_.size();
    pending_.resize(kept + kChunk);
    const std::size_t n = std::fread(pending_.data() + kept, 1, kChunk, file_);
    pending_.resize(kept + n);
    if (n < kChunk) {
      if (std::ferror(file_)) failed_ = true;
      last_ = true;
    }
  }
  bool take(const char *line, const char *end) {
    splitCsvLine(line, end, row_);
    if (!std::isfinite(row_[0])) return false;
    time_ = row_[0];
    for (std::size_t c = 0; c < fields_.size(); ++c) {
      const auto f = static_cast<std::size_t>(fields_[c]);
      values_[c] = f < row_.size() ? row_[f] : std::nan("");
    }
    return true;
  }

  std::vector<int> fields_;
  std::vector<double> values_;
  std::vector<double> row_;
  std::string path_;
  std::FILE *file_ = nullptr;
  std::string pending_;  // read and not yet taken from at_ on
  std::size_t at_ = 0;
  bool header_ = true;
  bool last_ = true;
  bool failed_ = false;
  double time_ = 0.0;
};

// The time of the last data row of a decoder CSV (as CsvRows reads it), read
// from the file's end: the file's length follows from it, and all rows are
// read once more anyway to place them. found is false for a file without a
// row (or no file); false with why on a read error.
bool lastRowTime(const std::string &path, bool &found, double &time, std::string &why) {
  found = false;
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return true;
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0) {
    std::fclose(file);
    why = "unable to read " + path;
    return false;
  }
  std::string tail;  // the file's bytes [from, from + tail.size())
  long from = size;
  std::vector<double> row;
  bool lastLine = true;  // the line after the last newline counts only when it is not empty
  for (;;) {
    const std::size_t newline = tail.rfind('\n');
    if (newline == std::string::npos) {
      // The line starts before what was read, unless this is the file's
      // start: then it is the header.
      if (from == 0) break;
      const long to = from;
      from = std::max(0L, from - static_cast<long>(kChunk));
      std::string chunk(static_cast<std::size_t>(to - from), '\0');
      if (std::fseek(file, from, SEEK_SET) != 0 ||
          std::fread(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
        std::fclose(file);
        why = "unable to read " + path;
        return false;
      }
      tail.insert(0, chunk);
      continue;
    }
    const char *line = tail.data() + newline + 1;
    const char *end = tail.data() + tail.size();
    if (!(lastLine && line == end)) {
      splitCsvLine(line, end, row);
      if (std::isfinite(row[0])) {
        found = true;
        time = row[0];
        break;
      }
    }
    lastLine = false;
    tail.resize(newline);
  }
  std::fclose(file);
  return true;
}
// "key=value" lines.
std::map<std::string, std::string> readInfo(const std::string &text) {
  std::map<std::string, std::string> info;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) info[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return info;
}

// The number after "key": in the decoder's own summary.json.
bool jsonNumber(const std::string &json, const char *key, double &value) {
  const std::string k = std::string("\"") + key + "\":";
  const std::size_t at = json.find(k);
  if (at == std::string::npos) return false;
  char *end = nullptr;
  value = std::strtod(json.c_str() + at + k.size(), &end);
  return end != json.c_str() + at + k.size();
}

// EDF keeps physical limits as 8 characters and readers scale with those
// characters, so a limit must be a number that prints exactly in 8: the
// nearest such number below (down) or above the value.
bool edfLimit(double value, bool down, double &limit) {
  char text[64];
  for (int decimals = 6; decimals >= 0; --decimals) {
    const double scale = std::pow(10.0, decimals);
    const double v = (down ? std::floor(value * scale) : std::ceil(value * scale)) / scale;
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    if (std::strlen(text) <= 8) {
      limit = std::strtod(text, nullptr);
      if (limit == 0.0) limit = 0.0;  // no "-0"
      return true;
    }
  }
  return false;
}

struct Annotation {
  long long onset;     // 100 us from the file start
  long long duration;  // 100 us, -1 none
  std::string text;
};

long long annotationTime(double seconds) {
  return static_cast<long long>(std::llround(seconds * kAnnotationUnitsPerSecond));
}

// An annotation over [from, to) s: both ends rounded to the annotation unit,
// so that one ending at the file's end does not end a unit past it, as
// rounding the onset and the length apart can make it.
Annotation spanning(double from, double to, std::string text) {
  const long long onset = annotationTime(from);
  return {onset, std::max(0LL, annotationTime(to) - onset), std::move(text)};
}

// The CSV files the file is made from, and the fields read from each.
enum Source { kBvpCsv, kEdaCsv, kAccCsv, kTemperatureCsv, kBatteryCsv, kTagsCsv, kSources };
struct SourceFile {
  const char *name;
  std::array<int, 3> fields;
  std::size_t count;
  std::vector<int> fieldList() const { return {fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(count)}; }
};
constexpr SourceFile kSourceFiles[kSources] = {
    {"bvp.csv", {1}, 1},         {"eda.csv", {1, 4}, 2},   {"acc.csv", {1, 2, 3}, 3},
    {"temperature.csv", {1}, 1}, {"battery.csv", {1}, 1}, {"tags.csv", {1}, 1},
};

struct Channel {
  EdfSignal signal;
  int source = kBvpCsv;
  std::size_t column = 0;  // of the source's fields
  double scale = 1.0;      // CSV value to the channel's unit
  bool exactCounts = false;  // acceleration: digital value = the count itself
  double nominalResolution = 0.0;
  double minimumSpan = 0.0;  // of the physical range, for a signal that barely changes
  double lastTime = 0.0;     // of the source's last row
  long long total = 0;       // samples on the file's grid
  // Found by reading the rows once: the range of the values, their distinct
  // values (few: what the sensor resolves) for the finest difference, where
  // the rows land on the grid.
  double lo = INFINITY, hi = -INFINITY;
  std::set<double> distinct;
  long long last = -1;  // grid sample of the latest row placed
  bool placed = false;
  double firstValue = 0.0;  // of the first row placed
  std::vector<Annotation> noData;
  // Writing: the value held where the signal has no sample, one data record.
  short hold = 0;
  std::vector<short> record;
};

// The row dated t is sample round((t - start) * rate) - 1 of its signal's
// grid; a row that does not land after the previous one placed, or off the
// grid, is not placed.
long long gridSample(const Channel &c, double t, double start) { return std::llround((t - start) * c.signal.rate) - 1; }
bool lands(long long k, long long last, long long total) { return k > last && k >= 0 && k < total; }

short toDigital(const Channel &c, double v) {
  const EdfSignal &s = c.signal;
  if (!std::isfinite(v)) return static_cast<short>(s.digitalMin);
  double d;
  if (c.exactCounts) {
    d = std::round(v);
  } else {
    d = std::round((v - s.physicalMin) / s.step) + s.digitalMin;
  }
  d = std::clamp(d, static_cast<double>(s.digitalMin), static_cast<double>(s.digitalMax));
  return static_cast<short>(d);
}

// A row of the channel's source, read once before writing: its value's
// range and where it lands. Grid samples without a row hold the nearest
// earlier row's value (the first row's, before it) and are reported as
// stretches.
void observe(Channel &c, double t, double value, double start) {
  EdfSignal &s = c.signal;
  if (std::isfinite(value)) {
    c.lo = std::min(c.lo, value);
    c.hi = std::max(c.hi, value);
    if (!c.exactCounts && c.nominalResolution <= 0.0) c.distinct.insert(value);
  }
  const long long k = gridSample(c, t, start);
  if (!lands(k, c.last, c.total)) {
    ++s.dropped;
    return;
  }
  if (k > c.last + 1) {
    c.noData.push_back(
        spanning(static_cast<double>(c.last + 1) / s.rate, static_cast<double>(k) / s.rate, "no data " + s.label));
  }
  if (!c.placed) c.firstValue = value;
  c.placed = true;
  c.last = k;
  ++s.samples;
}

// After the last row: the stretch to the grid's end, and what is held.
void endObserving(Channel &c) {
  EdfSignal &s = c.signal;
  if (c.last + 1 < c.total) {
    c.noData.push_back(spanning(static_cast<double>(c.last + 1) / s.rate, static_cast<double>(c.total) / s.rate,
                                "no data " + s.label));
  }
  s.held = c.total - s.samples;
}

// The finest difference between two distinct values of the signal: what the
// sensor and its conversion can tell apart.
double finestDifference(const std::set<double> &values) {
  double finest = 0.0;
  for (auto i = values.begin(), j = std::next(values.begin(), values.empty() ? 0 : 1); j != values.end(); ++i, ++j) {
    const double d = *j - *i;
    if (d > 0.0 && (finest == 0.0 || d < finest)) finest = d;
  }
  return finest;
}

// Chooses the physical range: the data's, widened to numbers EDF can print,
// so the step is the finest 16 bits allow.
bool chooseRange(Channel &c, std::string &why) {
  const double minimumSpan = c.minimumSpan;
  EdfSignal &s = c.signal;
  if (c.exactCounts) {
    s.digitalMin = -128;
    s.digitalMax = 127;
    s.physicalMin = -128.0 / kAccCountsPerG;
    s.physicalMax = 127.0 / kAccCountsPerG;
    s.step = 1.0 / kAccCountsPerG;
    s.resolution = 1.0 / kAccCountsPerG;
    return true;
  }
  double lo = c.lo, hi = c.hi;
  if (!(lo <= hi)) lo = hi = 0.0;
  if (hi - lo < minimumSpan) {
    const double mid = 0.5 * (lo + hi);
    lo = mid - 0.5 * minimumSpan;
    hi = mid + 0.5 * minimumSpan;
  }
  if (!edfLimit(lo, true, s.physicalMin) || !edfLimit(hi, false, s.physicalMax)) {
    why = s.label + " values do not fit EDF's 8-character limits";
    return false;
  }
  s.digitalMin = kEdfDigitalMin;
  s.digitalMax = kEdfDigitalMax;
  s.step = (s.physicalMax - s.physicalMin) / static_cast<double>(s.digitalMax - s.digitalMin);
  s.resolution = c.nominalResolution > 0.0 ? c.nominalResolution : finestDifference(c.distinct);
  std::set<double>().swap(c.distinct);
  return true;
}

// The shortest data record (whole seconds, up to EDF's 60) that holds a
// whole number of samples of every rate.
double recordDuration(const std::vector<Channel> &channels) {
  for (int d = 1; d <= 60; ++d) {
    bool whole = true;
    for (const Channel &c : channels) {
      const double n = c.signal.rate * d;
      if (std::fabs(n - std::round(n)) > 1e-9) whole = false;
    }
    if (whole) return d;
  }
  return 0.0;
}

}  // namespace

namespace {

// What a run folder says of the file: its start, its rates and where its CSV files are.
struct RunFolder {
  std::string folder;
  double start = 0.0;
  double streamsDisagree = 0.0;  // s the streams end apart, from summary.json (0: they agree)
  std::map<std::string, std::string> info;

  double rate(const char *key) const {
    const auto it = info.find(key);
    return it == info.end() ? 0.0 : std::strtod(it->second.c_str(), nullptr);
  }
  double streamRate(int stream) const {
    return rate(stream == kBvp ? "BVP_sampleRate" : stream == kEda ? "GSR_sampleRate" : "ACC_sampleRate");
  }
  std::string csv(int source) const { return folder + "/" + kSourceFiles[source].name; }
};

bool readRunFolder(const std::string &folder, RunFolder &run, std::string &why) {
  std::string json, infoText;
  if (!readText(folder + "/summary.json", json, why) || !readText(folder + "/INFO", infoText, why)) return false;
  if (!jsonNumber(json, "streams_disagree_s", run.streamsDisagree)) run.streamsDisagree = 0.0;
  if (!jsonNumber(json, "start", run.start) || !(run.start > 0.0)) {
    why = folder + "/summary.json has no start time";
    return false;
  }
  run.folder = folder;
  run.info = readInfo(infoText);
  return true;
}

// The signals with rows and a rate, in the file's order, and the length of
// the file, from each CSV's last row; what is left out goes to the notes.
bool chooseChannels(const RunFolder &run, std::vector<Channel> &channels, EdfSummary &summary, std::string &why) {
  std::array<bool, kSources> hasRows{};
  std::array<double, kSources> lastTime{};
  for (int s = 0; s < kSources; ++s) {
    if (!lastRowTime(run.csv(s), hasRows[static_cast<std::size_t>(s)], lastTime[static_cast<std::size_t>(s)], why)) {
      return false;
    }
  }
  const auto add = [&](const char *label, const char *unit, double rate, int source, std::size_t column,
                       double scale, double nominalResolution, double minimumSpan, bool exact) {
    if (!hasRows[static_cast<std::size_t>(source)]) {
      summary.notes.push_back(std::string(label) + ": no samples, left out");
      return;
    }
    if (!(rate > 0.0)) {
      summary.notes.push_back(std::string(label) + ": no sample rate in INFO, left out");
      return;
    }
    Channel c;
    c.signal.label = label;
    c.signal.unit = unit;
    c.signal.rate = rate;
    c.source = source;
    c.column = column;
    c.scale = scale;
    c.lastTime = lastTime[static_cast<std::size_t>(source)];
    c.nominalResolution = nominalResolution;
    c.minimumSpan = minimumSpan;
    c.exactCounts = exact;
    channels.push_back(std::move(c));
  };
  // The optical channel is filtered from whole counts: one count is what the
  // sensor resolves.
  add("BVP", "counts", run.rate("BVP_sampleRate"), kBvpCsv, 0, 1.0, 1.0, 1.0, false);
  add("EDA", "uS", run.rate("GSR_sampleRate"), kEdaCsv, 0, 1.0, 0.0, 0.01, false);
  add("ACC X", "g", run.rate("ACC_sampleRate"), kAccCsv, 0, 1.0, 0.0, 0.0, true);
  add("ACC Y", "g", run.rate("ACC_sampleRate"), kAccCsv, 1, 1.0, 0.0, 0.0, true);
  add("ACC Z", "g", run.rate("ACC_sampleRate"), kAccCsv, 2, 1.0, 0.0, 0.0, true);
  add("TEMP", "degC", run.rate("TEMP_sampleRate"), kTemperatureCsv, 0, 1.0, 0.0, 0.1, false);
  // A fraction 0..1, as battery.csv and tavric have it: one unit everywhere.
  add("BATTERY", "fraction", run.rate("BATT_sampleRate"), kBatteryCsv, 0, 1.0, 0.0, 0.01, false);
  if (channels.empty()) {
    why = "the run in " + run.folder + " has no samples to export";
    return false;
  }

  double duration = recordDuration(channels);
  while (duration == 0.0 && channels.size() > 1) {
    // A rate no record length of at most 60 s holds wholly: leave the slowest out.
    auto slowest = std::min_element(channels.begin(), channels.end(),
                                    [](const Channel &a, const Channel &b) { return a.signal.rate < b.signal.rate; });
    summary.notes.push_back(slowest->signal.label + ": its rate fits no EDF record length, left out");
    channels.erase(slowest);
    duration = recordDuration(channels);
  }
  if (duration == 0.0) {
    why = "the sample rates fit no EDF record length";
    return false;
  }
  summary.recordDuration = duration;

  // The file lasts until the last sample of any signal.
  double end = 0.0;
  for (const Channel &c : channels) end = std::max(end, c.lastTime - run.start);
  const long long records = std::max<long long>(1, static_cast<long long>(std::ceil(end / duration - 1e-9)));
  summary.records = records;
  for (Channel &c : channels) {
    const long long perRecord = std::llround(c.signal.rate * duration);
    c.total = records * perRecord;
    c.record.resize(static_cast<std::size_t>(perRecord));
  }
  return true;
}

// The first reading of the CSV files: the channels' ranges and placement,
// and the annotations, whose number the header needs before the first data
// record: stretches without data, tags, on-wrist changes and filled gaps, in
// that order before they are sorted by onset.
bool readOnce(const RunFolder &run, const std::vector<FilledGap> &gaps, std::vector<Channel> &channels,
              std::vector<Annotation> &notes, std::string &why) {
  std::vector<Annotation> tagNotes, wristNotes;
  int wristState = -1;
  // The time of the first filled sample of each gap, found by its row.
  const int streamSource[] = {kBvpCsv, kEdaCsv, kAccCsv};
  const auto streamOf = [](int stream) -> std::size_t { return stream == kBvp ? 0 : stream == kEda ? 1 : 2; };
  std::array<std::vector<std::pair<long long, std::size_t>>, 3> gapRows;  // row, gap
  std::vector<double> gapTime(gaps.size(), std::nan(""));
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    if (gaps[i].firstSample >= 0 && gaps[i].samples > 0) gapRows[streamOf(gaps[i].stream)].push_back({gaps[i].firstSample, i});
  }
  for (auto &rows : gapRows) std::sort(rows.begin(), rows.end());

  for (int s = 0; s < kSources; ++s) {
    std::vector<Channel *> mine;
    for (Channel &c : channels) {
      if (c.source == s) mine.push_back(&c);
    }
    const std::vector<std::pair<long long, std::size_t>> *wanted = nullptr;
    for (std::size_t g = 0; g < 3; ++g) {
      if (streamSource[g] == s) wanted = &gapRows[g];
    }
    if (mine.empty() && s != kEdaCsv && s != kTagsCsv && (wanted == nullptr || wanted->empty())) continue;
    CsvRows rows(kSourceFiles[s].fieldList());
    rows.open(run.csv(s));
    std::size_t nextGap = 0;
    for (long long row = 0; rows.next(); ++row) {
      const double t = rows.time();
      for (Channel *c : mine) observe(*c, t, rows.value(c->column) * c->scale, run.start);
      if (wanted != nullptr) {
        for (; nextGap < wanted->size() && (*wanted)[nextGap].first <= row; ++nextGap) {
          if ((*wanted)[nextGap].first == row) gapTime[(*wanted)[nextGap].second] = t;
        }
      }
      if (s == kTagsCsv) {
        const double word = rows.value(0);
        char text[kAnnotationText + 1];
        std::snprintf(text, sizeof text, "tag %.0f", std::isfinite(word) ? word : -1.0);
        tagNotes.push_back({annotationTime(t - run.start), -1, text});
      } else if (s == kEdaCsv) {
        const double v = rows.value(1);
        const int state = std::isfinite(v) && v != 0.0 ? 1 : 0;
        if (state != wristState) {
          wristNotes.push_back({annotationTime(t - run.start), -1, state ? "on wrist" : "off wrist"});
          wristState = state;
        }
      }
    }
    if (rows.failed()) {
      why = "unable to read " + rows.path();
      return false;
    }
  }

  for (Channel &c : channels) {
    endObserving(c);
    if (!chooseRange(c, why)) return false;
    c.hold = c.placed ? toDigital(c, c.firstValue) : static_cast<short>(c.signal.digitalMin);
    notes.insert(notes.end(), c.noData.begin(), c.noData.end());
    std::vector<Annotation>().swap(c.noData);
  }
  notes.insert(notes.end(), tagNotes.begin(), tagNotes.end());
  notes.insert(notes.end(), wristNotes.begin(), wristNotes.end());
  if (run.streamsDisagree > 0.0) {
    // Where the disconnect was is not known, only that the file's streams no
    // longer line up after it: said at the start, where a reader looks first.
    char text[kAnnotationText + 1];
    std::snprintf(text, sizeof text, "streams end %.0f s apart", run.streamsDisagree);
    notes.push_back({0, -1, text});
  }
  // Skin conductance responses, when the decode made scr.csv: onset to peak.
  CsvRows scr({1, 2, 5});
  scr.open(run.folder + "/scr.csv");
  while (scr.next()) {
    const double onset = scr.time(), peak = scr.value(0), amplitude = scr.value(1);
    if (!std::isfinite(onset) || !std::isfinite(peak) || !std::isfinite(amplitude)) continue;
    char text[kAnnotationText + 1];
    std::snprintf(text, sizeof text, "SCR %.3f uS%s", amplitude, scr.value(2) != 0.0 ? " artefact" : "");
    notes.push_back(spanning(onset - run.start, peak - run.start, text));
  }
  if (scr.failed()) {
    why = "unable to read " + scr.path();
    return false;
  }
  const char *streamName[] = {"BVP", "EDA", "ACC"};
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    const FilledGap &g = gaps[i];
    const double rate = run.streamRate(g.stream);
    if (!std::isfinite(gapTime[i]) || !(rate > 0.0)) continue;
    // The filled stretch covers the periods of its samples: from one period
    // before the first filled sample's time.
    const double from = gapTime[i] - 1.0 / rate - run.start;
    char text[kAnnotationText + 1];
    // A folder read back without its decode knows the filled samples but
    // not how many packets they stood for.
    if (g.packets > 0) {
      std::snprintf(text, sizeof text, "gap %s %lld lost", streamName[streamOf(g.stream)], g.packets);
    } else {
      std::snprintf(text, sizeof text, "gap %s filled", streamName[streamOf(g.stream)]);
    }
    notes.push_back(spanning(from, from + static_cast<double>(g.samples) / rate, text));
  }
  std::stable_sort(notes.begin(), notes.end(), [](const Annotation &a, const Annotation &b) { return a.onset < b.onset; });
  return true;
}

// Creates the file and sets its header; the EDFlib handle, or -1 with why.
// annotationSignals: the annotation signals per data record it asked for.
int openEdf(const std::string &path, const std::vector<Channel> &channels, const EdfSummary &summary,
            std::size_t annotations, int &annotationSignals, std::string &why) {
  const double start = summary.start;
  const double duration = summary.recordDuration;
  const std::time_t whole = static_cast<std::time_t>(std::floor(start));
  std::tm utc{};
  gmtime_r(&whole, &utc);
  if (utc.tm_year + 1900 < 1985 || utc.tm_year + 1900 > 2084) {
    why = "EDF dates recordings from 1985 to 2084; this run starts in " + std::to_string(utc.tm_year + 1900) +
          " (pass the true start time)";
    return -1;
  }
  const int handle = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, static_cast<int>(channels.size()));
  if (handle < 0) {
    why = "unable to create the EDF file " + path + " (EDFlib error " + std::to_string(handle) + ")";
    return -1;
  }
  bool ok = edf_set_datarecord_duration(handle, static_cast<int>(std::lround(duration * 100000.0))) == 0;
  // Room for every annotation: EDFlib stores a fixed number per data record.
  const long long perRecord = (static_cast<long long>(annotations) + summary.records - 1) / summary.records + 1;
  annotationSignals = static_cast<int>(std::min<long long>(kMaxAnnotationSignals, perRecord));
  ok = ok && edf_set_number_of_annotation_signals(handle, annotationSignals) == 0;
  ok = ok && edf_set_startdatetime(handle, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                   utc.tm_sec) == 0;
  ok = ok && edf_set_subsecond_starttime(handle, static_cast<int>(std::llround((start - std::floor(start)) * 1e7))) == 0;
  ok = ok && edf_set_equipment(handle, "tavric wristband") == 0;
  // EDFlib cuts a limit's decimal expansion to 8 characters instead of
  // rounding it (286.109 is 286.10899999... in binary and became
  // "286.1089"); a nudge away from zero far below the last digit makes the
  // cut land on the intended digits.
  const auto nudged = [](double v) { return v == 0.0 ? v : v + std::copysign(1e-9 + std::fabs(v) * 1e-12, v); };
  for (std::size_t i = 0; ok && i < channels.size(); ++i) {
    const EdfSignal &s = channels[i].signal;
    const int n = static_cast<int>(i);
    ok = edf_set_samplefrequency(handle, n, static_cast<int>(std::llround(s.rate * duration))) == 0 &&
         edf_set_physical_minimum(handle, n, nudged(s.physicalMin)) == 0 &&
         edf_set_physical_maximum(handle, n, nudged(s.physicalMax)) == 0 &&
         edf_set_digital_minimum(handle, n, s.digitalMin) == 0 &&
         edf_set_digital_maximum(handle, n, s.digitalMax) == 0 && edf_set_label(handle, n, s.label.c_str()) == 0 &&
         edf_set_physical_dimension(handle, n, s.unit.c_str()) == 0;
  }
  if (!ok) {
    edfclose_file(handle);
    why = "writing the EDF file " + path + " failed";
    return -1;
  }
  return handle;
}

// The second reading: the data records, each written as it fills (EDFlib
// writes the number of records into the header when the file is closed).
// The channels of one CSV (the acceleration axes) share its reading.
// 1 written, 0 a write failed, -1 a CSV file changed since the first reading (why).
int writeDataRecords(int handle, const RunFolder &run, std::vector<Channel> &channels, long long records,
                     std::string &why) {
  struct Reading {
    std::unique_ptr<CsvRows> rows;
    std::vector<Channel *> channels;
    long long last = -1;  // grid sample of the row waiting, or of the one before
    bool waiting = false;
    long long placed = 0;
  };
  std::vector<Reading> readings;
  for (int s = 0; s < kSources; ++s) {
    Reading reading;
    for (Channel &c : channels) {
      if (c.source == s) reading.channels.push_back(&c);
    }
    if (reading.channels.empty()) continue;
    reading.rows = std::make_unique<CsvRows>(kSourceFiles[s].fieldList());
    reading.rows->open(run.csv(s));
    readings.push_back(std::move(reading));
  }
  const auto advance = [start = run.start](Reading &r) {
    const Channel &c = *r.channels.front();
    r.waiting = false;
    while (r.rows->next()) {
      const long long k = gridSample(c, r.rows->time(), start);
      if (!lands(k, r.last, c.total)) continue;
      r.last = k;
      r.waiting = true;
      ++r.placed;
      return;
    }
  };
  for (Reading &r : readings) advance(r);
  for (long long record = 0; record < records; ++record) {
    for (Reading &r : readings) {
      const long long n = static_cast<long long>(r.channels.front()->record.size());
      for (long long j = 0; j < n; ++j) {
        const bool present = r.waiting && r.last == record * n + j;
        for (Channel *c : r.channels) {
          if (present) c->hold = toDigital(*c, r.rows->value(c->column) * c->scale);
          c->record[static_cast<std::size_t>(j)] = c->hold;
        }
        if (present) advance(r);
      }
    }
    for (Channel &c : channels) {
      if (edfwrite_digital_short_samples(handle, c.record.data()) != 0) return 0;
    }
  }
  for (const Reading &r : readings) {
    if (r.rows->failed() || r.placed != r.channels.front()->signal.samples) {
      why = "unable to read " + r.rows->path() + " again (it changed while the EDF file was written)";
      return -1;
    }
  }
  return 1;
}

// Only a regular file is the one this writer made (a path such as /dev/full
// is not removed).
void removePartial(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(path.c_str());
}

}  // namespace

bool writeRunEdf(const std::string &folder, const std::vector<FilledGap> &gaps, const std::string &path,
                 EdfSummary &summary, std::string &why) {
  summary = {};
  RunFolder run;
  if (!readRunFolder(folder, run, why)) return false;
  summary.start = run.start;
  std::vector<Channel> channels;
  std::vector<Annotation> notes;
  if (!chooseChannels(run, channels, summary, why) || !readOnce(run, gaps, channels, notes, why)) return false;

  int annotationSignals = 0;
  const int handle = openEdf(path, channels, summary, notes.size(), annotationSignals, why);
  if (handle < 0) return false;
  const int written = writeDataRecords(handle, run, channels, summary.records, why);
  if (written < 0) {
    edfclose_file(handle);
    removePartial(path);
    return false;
  }
  bool ok = written == 1;
  const long long capacity = summary.records * annotationSignals;
  // Nothing the file describes lies past its last record.
  const long long fileEnd = annotationTime(static_cast<double>(summary.records) * summary.recordDuration);
  for (const Annotation &a : notes) {
    if (!ok) break;
    const long long onset = std::max(0LL, a.onset);
    const long long duration = a.duration < 0 ? a.duration : std::max(0LL, std::min(a.duration, fileEnd - onset));
    if (summary.annotations >= capacity || edfwrite_annotation_utf8(handle, onset, duration, a.text.c_str()) != 0) {
      ++summary.annotationsDropped;
      continue;
    }
    ++summary.annotations;
  }
  if (summary.annotationsDropped > 0) {
    summary.notes.push_back(std::to_string(summary.annotationsDropped) +
                            " annotations did not fit the file's annotation space and are not in it");
  }
  const bool closed = edfclose_file(handle) == 0;
  if (!ok || !closed) {
    // A header that counts records the file does not hold misleads every
    // reader: no file is better.
    removePartial(path);
    why = "writing the EDF file " + path + " failed; the partial file was removed";
    return false;
  }
  for (Channel &c : channels) summary.signals.push_back(c.signal);
  return true;
}

}  // namespace tavric::decoder
