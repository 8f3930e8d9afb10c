#include "edf_writer.h"

#include <edflib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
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

long long sampleCount(const RunStats &s, int stream) {
  return stream == kBvp ? s.bvpSamples : stream == kEda ? s.edaSamples : s.accSamples;
}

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

struct Table {
  std::vector<double> time;
  std::vector<std::vector<double>> columns;  // the requested columns, NaN for an empty field
};

// One data line of a decoder CSV into table: the time and the given fields,
// NaN for an empty or unreadable field; a line without a finite time is
// skipped.
void addCsvLine(const char *line, const char *end, std::initializer_list<int> fields, std::vector<double> &row,
                Table &table) {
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
  if (!std::isfinite(row[0])) return;
  table.time.push_back(row[0]);
  std::size_t c = 0;
  for (int field : fields) {
    table.columns[c++].push_back(static_cast<std::size_t>(field) < row.size() ? row[static_cast<std::size_t>(field)]
                                                                               : std::nan(""));
  }
}

// The time column and the given columns (1-based field numbers) of a
// decoder CSV; a missing file is an empty table, as for a run without that
// signal. The file is read a megabyte at a time: a day's bvp.csv is 200 MB.
bool readCsv(const std::string &path, std::initializer_list<int> fields, Table &table, std::string &why) {
  table = {};
  table.columns.resize(fields.size());
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return true;
  constexpr std::size_t kChunk = 1 << 20;
  std::string pending;  // the chunk read, after what was left of the one before
  std::vector<double> row;
  bool header = true;
  bool failed = false;
  for (;;) {
    const std::size_t kept = pending.size();
    pending.resize(kept + kChunk);
    const std::size_t n = std::fread(pending.data() + kept, 1, kChunk, file);
    pending.resize(kept + n);
    if (n < kChunk && std::ferror(file)) failed = true;
    const bool last = n < kChunk;
    const char *begin = pending.data();
    const char *end = begin + pending.size();
    const char *line = begin;
    for (;;) {
      const char *newline = static_cast<const char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
      if (newline == nullptr) break;
      if (!header) addCsvLine(line, newline, fields, row, table);
      header = false;
      line = newline + 1;
    }
    // Without a newline the file has only its header, or nothing.
    if (last) {
      if (!header && line < end) addCsvLine(line, end, fields, row, table);
      break;
    }
    pending.erase(0, static_cast<std::size_t>(line - begin));
  }
  std::fclose(file);
  if (failed) {
    why = "unable to read " + path;
    return false;
  }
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

// The finest difference between two distinct values of the signal: what the
// sensor and its conversion can tell apart.
double finestDifference(const std::vector<double> &values) {
  std::vector<double> v;
  v.reserve(values.size());
  for (double x : values) {
    if (std::isfinite(x)) v.push_back(x);
  }
  std::sort(v.begin(), v.end());
  double finest = 0.0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const double d = v[i] - v[i - 1];
    if (d > 0.0 && (finest == 0.0 || d < finest)) finest = d;
  }
  return finest;
}

struct Channel {
  EdfSignal signal;
  // The table's times, which outlive the channel (a day of BVP is 44 MB of
  // them: not copied, and shared by the three acceleration axes).
  const std::vector<double> *time = nullptr;
  std::vector<double> value;
  bool exactCounts = false;  // acceleration: digital value = the count itself
  double nominalResolution = 0.0;
  double minimumSpan = 0.0;  // of the physical range, for a signal that barely changes
  std::vector<short> digital;  // on the file's sample grid
};

struct Annotation {
  long long onset;     // 100 us from the file start
  long long duration;  // 100 us, -1 none
  std::string text;
};

long long annotationTime(double seconds) {
  return static_cast<long long>(std::llround(seconds * kAnnotationUnitsPerSecond));
}

// Places the channel's samples on its grid of `total` samples from start:
// the row dated t is sample round((t - start) * rate) - 1. Grid samples
// without a row hold the nearest earlier row's value (the first row's, before
// it) and are reported as stretches.
void placeOnGrid(Channel &c, double start, long long total, std::vector<Annotation> &notes) {
  EdfSignal &s = c.signal;
  const double step = s.step;
  const auto toDigital = [&](double v) -> short {
    if (!std::isfinite(v)) return static_cast<short>(s.digitalMin);
    double d;
    if (c.exactCounts) {
      d = std::round(v);
    } else {
      d = std::round((v - s.physicalMin) / step) + s.digitalMin;
    }
    d = std::clamp(d, static_cast<double>(s.digitalMin), static_cast<double>(s.digitalMax));
    return static_cast<short>(d);
  };
  c.digital.assign(static_cast<std::size_t>(total), 0);
  std::vector<char> have(static_cast<std::size_t>(total), 0);
  long long last = -1;
  const std::vector<double> &times = *c.time;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const long long k = std::llround((times[i] - start) * s.rate) - 1;
    if (k <= last || k < 0 || k >= total) {
      ++s.dropped;
      continue;
    }
    c.digital[static_cast<std::size_t>(k)] = toDigital(c.value[i]);
    have[static_cast<std::size_t>(k)] = 1;
    last = k;
    ++s.samples;
  }
  long long firstHave = -1;
  for (long long k = 0; k < total; ++k) {
    if (have[static_cast<std::size_t>(k)]) {
      firstHave = k;
      break;
    }
  }
  short hold = firstHave >= 0 ? c.digital[static_cast<std::size_t>(firstHave)] : static_cast<short>(s.digitalMin);
  long long missingFrom = -1;
  for (long long k = 0; k <= total; ++k) {
    const bool present = k < total && have[static_cast<std::size_t>(k)];
    if (k < total && !present) {
      c.digital[static_cast<std::size_t>(k)] = hold;
      ++s.held;
      if (missingFrom < 0) missingFrom = k;
      continue;
    }
    if (missingFrom >= 0) {
      notes.push_back({annotationTime(static_cast<double>(missingFrom) / s.rate),
                       annotationTime(static_cast<double>(k - missingFrom) / s.rate), "no data " + s.label});
      missingFrom = -1;
    }
    if (present) hold = c.digital[static_cast<std::size_t>(k)];
  }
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
  double lo = INFINITY, hi = -INFINITY;
  for (double v : c.value) {
    if (std::isfinite(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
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
  s.resolution = c.nominalResolution > 0.0 ? c.nominalResolution : finestDifference(c.value);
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

void GapTracker::addRecord(RunDecoder &decoder, const uint8_t *record) {
  const RunStats before = decoder.stats();
  decoder.addRecord(record);
  const RunStats &after = decoder.stats();
  for (int i = 0; i < 3; ++i) {
    const long long lost = after.lostPackets[static_cast<std::size_t>(i)] - before.lostPackets[static_cast<std::size_t>(i)];
    if (lost <= 0) continue;
    const int stream = i == 0 ? kBvp : i == 1 ? kEda : kAcc;
    const long long delivered = sampleCount(after, stream) - sampleCount(before, stream);
    // The fillers come first, one packet's worth per lost packet, then the
    // packet itself with as many samples.
    const long long perPacket = delivered / (lost + 1);
    if (perPacket <= 0) continue;
    gaps_.push_back({stream, sampleCount(before, stream), lost * perPacket, lost});
  }
}

bool writeRunEdf(const std::string &folder, const std::vector<FilledGap> &gaps, const std::string &path,
                 EdfSummary &summary, std::string &why) {
  summary = {};
  std::string json, infoText;
  if (!readText(folder + "/summary.json", json, why) || !readText(folder + "/INFO", infoText, why)) return false;
  double start = 0.0;
  if (!jsonNumber(json, "start", start) || !(start > 0.0)) {
    why = folder + "/summary.json has no start time";
    return false;
  }
  summary.start = start;
  const auto info = readInfo(infoText);
  const auto rateOf = [&info](const char *key) {
    const auto it = info.find(key);
    return it == info.end() ? 0.0 : std::strtod(it->second.c_str(), nullptr);
  };

  Table bvp, eda, acc, temperature, battery, tags;
  if (!readCsv(folder + "/bvp.csv", {1}, bvp, why) || !readCsv(folder + "/eda.csv", {1, 4}, eda, why) ||
      !readCsv(folder + "/acc.csv", {1, 2, 3}, acc, why) ||
      !readCsv(folder + "/temperature.csv", {1}, temperature, why) ||
      !readCsv(folder + "/battery.csv", {1}, battery, why) || !readCsv(folder + "/tags.csv", {1}, tags, why)) {
    return false;
  }

  std::vector<Channel> channels;
  const auto add = [&](const char *label, const char *unit, double rate, const std::vector<double> &time,
                       std::vector<double> values, double nominalResolution, double minimumSpan, bool exact) {
    if (time.empty()) {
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
    c.time = &time;
    c.value = std::move(values);
    c.nominalResolution = nominalResolution;
    c.minimumSpan = minimumSpan;
    c.exactCounts = exact;
    channels.push_back(std::move(c));
  };
  // The optical channel is filtered from whole counts: one count is what the
  // sensor resolves.
  // The value columns move into their channels; the tables keep their times
  // (and the on-wrist column) for the annotations.
  add("BVP", "counts", rateOf("BVP_sampleRate"), bvp.time, std::move(bvp.columns[0]), 1.0, 1.0, false);
  add("EDA", "uS", rateOf("GSR_sampleRate"), eda.time, std::move(eda.columns[0]), 0.0, 0.01, false);
  add("ACC X", "g", rateOf("ACC_sampleRate"), acc.time, std::move(acc.columns[0]), 0.0, 0.0, true);
  add("ACC Y", "g", rateOf("ACC_sampleRate"), acc.time, std::move(acc.columns[1]), 0.0, 0.0, true);
  add("ACC Z", "g", rateOf("ACC_sampleRate"), acc.time, std::move(acc.columns[2]), 0.0, 0.0, true);
  add("TEMP", "degC", rateOf("TEMP_sampleRate"), temperature.time, std::move(temperature.columns[0]), 0.0, 0.1,
      false);
  std::vector<double> percent = std::move(battery.columns[0]);
  for (double &v : percent) v *= 100.0;
  add("BATTERY", "%", rateOf("BATT_sampleRate"), battery.time, std::move(percent), 0.0, 1.0, false);
  if (channels.empty()) {
    why = "the run in " + folder + " has no samples to export";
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
  for (const Channel &c : channels) end = std::max(end, c.time->back() - start);
  const long long records = std::max<long long>(1, static_cast<long long>(std::ceil(end / duration - 1e-9)));
  summary.records = records;

  std::vector<Annotation> notes;
  for (Channel &c : channels) {
    if (!chooseRange(c, why)) return false;
    const long long perRecord = std::llround(c.signal.rate * duration);
    placeOnGrid(c, start, records * perRecord, notes);
    std::vector<double>().swap(c.value);  // the grid holds the channel from here on
  }

  // Tags, on-wrist changes and filled gaps, in the decoder's own times.
  for (std::size_t i = 0; i < tags.time.size(); ++i) {
    const double word = tags.columns[0][i];
    char text[kAnnotationText + 1];
    std::snprintf(text, sizeof text, "tag %.0f", std::isfinite(word) ? word : -1.0);
    notes.push_back({annotationTime(tags.time[i] - start), -1, text});
  }
  int state = -1;
  for (std::size_t i = 0; i < eda.time.size(); ++i) {
    const double v = eda.columns[1][i];
    const int s = std::isfinite(v) && v != 0.0 ? 1 : 0;
    if (s != state) {
      notes.push_back({annotationTime(eda.time[i] - start), -1, s ? "on wrist" : "off wrist"});
      state = s;
    }
  }
  const Table *streamTable[] = {&bvp, &eda, &acc};
  const char *streamName[] = {"BVP", "EDA", "ACC"};
  for (const FilledGap &g : gaps) {
    const std::size_t idx = g.stream == kBvp ? 0 : g.stream == kEda ? 1 : 2;
    const Table &t = *streamTable[idx];
    if (g.firstSample < 0 || g.samples <= 0 || static_cast<std::size_t>(g.firstSample) >= t.time.size()) continue;
    const double rate = g.stream == kBvp   ? rateOf("BVP_sampleRate")
                        : g.stream == kEda ? rateOf("GSR_sampleRate")
                                           : rateOf("ACC_sampleRate");
    if (!(rate > 0.0)) continue;
    // The filled stretch covers the periods of its samples: from one period
    // before the first filled sample's time.
    const double from = t.time[static_cast<std::size_t>(g.firstSample)] - 1.0 / rate - start;
    char text[kAnnotationText + 1];
    std::snprintf(text, sizeof text, "gap %s %lld lost", streamName[idx], g.packets);
    notes.push_back({annotationTime(from), annotationTime(static_cast<double>(g.samples) / rate), text});
  }
  std::stable_sort(notes.begin(), notes.end(), [](const Annotation &a, const Annotation &b) { return a.onset < b.onset; });

  const std::time_t whole = static_cast<std::time_t>(std::floor(start));
  std::tm utc{};
  gmtime_r(&whole, &utc);
  if (utc.tm_year + 1900 < 1985 || utc.tm_year + 1900 > 2084) {
    why = "EDF dates recordings from 1985 to 2084; this run starts in " + std::to_string(utc.tm_year + 1900) +
          " (pass the true start time)";
    return false;
  }
  const int handle = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, static_cast<int>(channels.size()));
  if (handle < 0) {
    why = "unable to create the EDF file " + path + " (EDFlib error " + std::to_string(handle) + ")";
    return false;
  }
  bool ok = edf_set_datarecord_duration(handle, static_cast<int>(std::lround(duration * 100000.0))) == 0;
  // Room for every annotation: EDFlib stores a fixed number per data record.
  const long long perRecord = (static_cast<long long>(notes.size()) + records - 1) / records + 1;
  const int annotationSignals = static_cast<int>(std::min<long long>(kMaxAnnotationSignals, perRecord));
  ok = ok && edf_set_number_of_annotation_signals(handle, annotationSignals) == 0;
  const long long capacity = records * annotationSignals;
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
  for (long long r = 0; ok && r < records; ++r) {
    for (Channel &c : channels) {
      const long long n = std::llround(c.signal.rate * duration);
      if (edfwrite_digital_short_samples(handle, c.digital.data() + r * n) != 0) {
        ok = false;
        break;
      }
    }
  }
  long long written = 0;
  for (const Annotation &a : notes) {
    if (!ok) break;
    if (written >= capacity) {
      ++summary.annotationsDropped;
      continue;
    }
    if (edfwrite_annotation_utf8(handle, std::max(0LL, a.onset), a.duration, a.text.c_str()) != 0) {
      ++summary.annotationsDropped;
      continue;
    }
    ++written;
  }
  summary.annotations = written;
  const bool closed = edfclose_file(handle) == 0;
  if (!ok || !closed) {
    why = "writing the EDF file " + path + " failed";
    return false;
  }
  for (Channel &c : channels) summary.signals.push_back(c.signal);
  return true;
}

}  // namespace tavric::decoder
