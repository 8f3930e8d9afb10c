#include "tavric/activity/met_manager.h"
#include "tavric/platform/log.h"
#include "tavric/platform/whole_record_writer_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "tavric/platform/record_layout_internal.h"

static_assert(std::is_standard_layout_v<METManager>);
static_assert(sizeof(METManager::folder) == 256);
static_assert(sizeof(METAccSample) == 3);

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(METManager, lastFlushTime) == 0);
static_assert(offsetof(METManager, folder) == 8);
static_assert(offsetof(METManager, writeHeader) == 264);
static_assert(offsetof(METManager, writeFile) == 268);
static_assert(offsetof(METManager, hr) == 272);
static_assert(offsetof(METManager, steps) == 19480);
static_assert(offsetof(METManager, temperature) == 249888);
static_assert(offsetof(METManager, gsr) == 269096);
static_assert(offsetof(METManager, acc) == 499504);
static_assert(offsetof(METManager, accDiff) == 542712);
static_assert(offsetof(METManager, changeCountX) == 773120);
static_assert(offsetof(METManager, changeCountY) == 773124);
static_assert(offsetof(METManager, changeCountZ) == 773128);
static_assert(laid_out(offsetof(METManager, metUserData), 773136, 773132));
static_assert(laid_out(offsetof(METManager, metCallback), 773144, 773136));
static_assert(laid_out_at_least(sizeof(METManager), 773152, 773140));

namespace {

constexpr double kIntervalSeconds = 60.0;
constexpr int kSharpChange = 4;
constexpr int kMinSamplesToCompare = 4;
constexpr char kHeader[] =
    "unix timestamp UTC, MET, steps, temperature, gsr, hr, accX, accY, accZ, accDiffX, accDiffY, accDiffZ\n";
static_assert(sizeof(kHeader) - 1 == 101);

// Counts live in a public record; read them only within the storage.
int stored(int count, int capacity) {
  if (count < 0) return 0;
  return count < capacity ? count : capacity;
}

bool hasRoom(int count, int capacity) { return count >= 0 && count < capacity; }

int magnitude(int v) { return v < 0 ? -v : v; }

// Bit per axis (x: bit 0, y: bit 8, z: bit 16) for the two newest samples.
int sharpChanges(const METAccSeries &series, int threshold) {
  const int n = stored(series.count, MET_MANAGER_LONG_SERIES);
  if (n < kMinSamplesToCompare) return 0;
  const METAccSample &older = series.entries[n - 2];
  const METAccSample &newer = series.entries[n - 1];
  int bits = 0;
  if (magnitude(newer.x - older.x) >= threshold) bits |= 1;
  if (magnitude(newer.y - older.y) >= threshold) bits |= 1 << 8;
  if (magnitude(newer.z - older.z) >= threshold) bits |= 1 << 16;
  return bits;
}

// Difference values derive from the previous difference value and wrap to
// 8 bits, read back as signed.
int8_t nextDifference(int8_t previous, int8_t sample) {
  return static_cast<int8_t>(static_cast<uint8_t>(magnitude(previous - sample)));
}

float meanOf(const METValueSample *entries, int count, int capacity) {
  const int n = stored(count, capacity);
  if (n == 0) return 0.0f;
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += entries[i].value;
  return sum / static_cast<float>(n);
}

template <typename Entry, typename Axis>
float axisMean(const Entry *entries, int count, Axis axis) {
  const int n = stored(count, MET_MANAGER_LONG_SERIES);
  if (n == 0) return 0.0f;
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += static_cast<float>(axis(entries[i]));
  return sum / static_cast<float>(n);
}

float metFromChanges(int cx, int cy, int cz) {
  int lo = cx, hi = cx;
  if (cy < lo) lo = cy;
  if (cz < lo) lo = cz;
  if (cy > hi) hi = cy;
  if (cz > hi) hi = cz;
  const float low = static_cast<float>(lo) / 200.0f + 1.0f;
  const float high = static_cast<float>(hi) / 200.0f + 1.0f;
  const float average = 0.5f * (high + low);
  const float numerator = average * average + 6.0f * low;
  return static_cast<float>(static_cast<double>(numerator) / 20.0 + 0.7);
}

struct Summary {
  double endTime;
  float met;
  int stepEvents;
  float temperature, gsr, hr;
  float accX, accY, accZ;
  float diffX, diffY, diffZ;
};

// Header (while it is owed) and row, or false when the row does not fit.
bool formatRow(const METManager &m, const Summary &s, char *text, size_t size, size_t &length) {
  constexpr size_t kHeaderLength = sizeof(kHeader) - 1;
  length = 0;
  if (m.writeHeader) {
    std::memcpy(text, kHeader, kHeaderLength);
    length = kHeaderLength;
  }
  // A step event marks one arm swing, which is two steps.
  const int row = std::snprintf(text + length, size - length,
                                "%.0f, %.3f, %d, %.3f, %.3f, %.3f, %.1f, %.1f, %.1f, %.1f, %.1f, %.1f\n", s.endTime,
                                static_cast<double>(s.met), 2 * s.stepEvents, static_cast<double>(s.temperature),
                                static_cast<double>(s.gsr), static_cast<double>(s.hr), static_cast<double>(s.accX),
                                static_cast<double>(s.accY), static_cast<double>(s.accZ), static_cast<double>(s.diffX),
                                static_cast<double>(s.diffY), static_cast<double>(s.diffZ));
  if (row < 0 || static_cast<size_t>(row) >= size - length) return false;
  length += static_cast<size_t>(row);
  return true;
}

// The row goes out in one write, with the header when it is owed: the two
// are one record, so a failed append is cut back to the size the file had,
// the file keeps ending on a whole line and the header stays owed (it is
// tried again with the next row). The interval's row is not kept (the series
// are emptied for the next interval), and the message says it is lost.
void appendToFile(METManager &m, const Summary &s) {
  char path[MET_MANAGER_FOLDER_SIZE];
  const int n = m.folder[0] == '\0' ? -1 : std::snprintf(path, sizeof path, "%s/MET.csv", m.folder);
  tavric::platform::WholeRecordWriter file;
  if (n < 0 || static_cast<size_t>(n) >= sizeof path || !file.open(path, "a")) {
    tavric_log(TAVRIC_LOG_ERROR, "METManager", "Unable to open MET file");
    return;
  }
  char text[sizeof(kHeader) - 1 + 1024];  // room for the widest values the format can print
  size_t length = 0;
  if (!formatRow(m, s, text, sizeof text, length)) {
    if (file.close() != 0) tavric_log(TAVRIC_LOG_ERROR, "METManager", "Unable to close MET file %s", path);
    tavric_log(TAVRIC_LOG_ERROR, "METManager", "Unable to write MET file %s, the row for %.0f does not fit and is lost",
               path, s.endTime);
    return;
  }
  const tavric::platform::RecordsWritten outcome = file.write(text, length, tavric::platform::RecordBounds::fixed(length));
  if (outcome.cutError != 0) {
    tavric_log(TAVRIC_LOG_ERROR, "METManager", "Unable to cut MET file %s back to its last whole row - Error: %s", path,
               std::strerror(outcome.cutError));
  }
  const int closeError = file.close();
  const int error = outcome.error != 0 ? outcome.error : closeError;
  if (error == 0) {
    m.writeHeader = 0;
  } else {
    tavric_log(TAVRIC_LOG_ERROR, "METManager", "Unable to write MET file %s, the row for %.0f is lost - Error: %s",
               path, s.endTime, std::strerror(error));
  }
}

}  // namespace

extern "C" {

void METManager_init(METManager **slot, const char *folder) {
  if (slot == nullptr) return;
  METManager_dealloc(*slot);
  auto *m = static_cast<METManager *>(std::calloc(1, sizeof(METManager)));
  *slot = m;
  if (m == nullptr) return;
  // A folder that does not fit stays empty, so the file is refused rather
  // than written under a cut path.
  if (folder != nullptr) {
    const size_t length = strnlen(folder, sizeof m->folder);
    if (length < sizeof m->folder) std::memcpy(m->folder, folder, length + 1);
  }
  m->lastFlushTime = -1.0;
  m->writeHeader = 1;
  m->writeFile = 0;
}

void METManager_dealloc(METManager *manager) { std::free(manager); }

void METManager_addStep(METManager *m, int type, float cadence, double time) {
  if (m == nullptr || !hasRoom(m->steps.count, MET_MANAGER_LONG_SERIES)) return;
  m->steps.entries[m->steps.count++] = METStepSample{type, cadence, time};
}

void METManager_addHr(METManager *m, float heartRate, double time) {
  if (m == nullptr || m->hr.count > m->hr.limit || !hasRoom(m->hr.count, MET_MANAGER_SHORT_SERIES)) return;
  m->hr.entries[m->hr.count++] = METValueSample{heartRate, time};
}

void METManager_addTemperature(METManager *m, float temperature, double time) {
  if (m == nullptr || m->temperature.count > m->temperature.limit ||
      !hasRoom(m->temperature.count, MET_MANAGER_SHORT_SERIES))
    return;
  m->temperature.entries[m->temperature.count++] = METValueSample{temperature, time};
}

void METManager_addGsr(METManager *m, float conductance, double time) {
  if (m == nullptr || !hasRoom(m->gsr.count, MET_MANAGER_LONG_SERIES)) return;
  m->gsr.entries[m->gsr.count++] = METValueSample{conductance, time};
}

void METManager_addACC(METManager *m, int x, int y, int z, double time) {
  // Without EDA the interval never ends; a full interval keeps its first
  // samples and drops the rest until the next flush.
  if (m == nullptr || !hasRoom(m->acc.count, MET_MANAGER_LONG_SERIES) ||
      !hasRoom(m->accDiff.count, MET_MANAGER_LONG_SERIES))
    return;
  const METAccSample sample{static_cast<int8_t>(x), static_cast<int8_t>(y), static_cast<int8_t>(z)};
  m->acc.entries[m->acc.count++] = sample;

  METAccDiffSample diff{0, 0, 0, time};
  if (m->accDiff.count > 0) {
    const METAccDiffSample &previous = m->accDiff.entries[m->accDiff.count - 1];
    diff.x = nextDifference(previous.x, sample.x);
    diff.y = nextDifference(previous.y, sample.y);
    diff.z = nextDifference(previous.z, sample.z);
  }
  m->accDiff.entries[m->accDiff.count++] = diff;

  const int changed = sharpChanges(m->acc, kSharpChange);
  if (changed & 1) ++m->changeCountX;
  if (changed & (1 << 8)) ++m->changeCountY;
  if (changed & (1 << 16)) ++m->changeCountZ;
}

void METManager_tic(METManager *m, double time) {
  if (m == nullptr || !(time - m->lastFlushTime >= kIntervalSeconds)) return;
  if (m->lastFlushTime <= 0.0) {
    m->lastFlushTime = time;
  } else {
    METManager_flushMETAtTimestamp(m, time);
  }
}

void METManager_flushMETAtTimestamp(METManager *m, double time) {
  if (m == nullptr) return;
  m->lastFlushTime = time;

  Summary s{};
  s.endTime = time;
  s.stepEvents = stored(m->steps.count, MET_MANAGER_LONG_SERIES);
  s.hr = meanOf(m->hr.entries, m->hr.count, MET_MANAGER_SHORT_SERIES);
  s.temperature = meanOf(m->temperature.entries, m->temperature.count, MET_MANAGER_SHORT_SERIES);
  s.gsr = meanOf(m->gsr.entries, m->gsr.count, MET_MANAGER_LONG_SERIES);
  s.accX = axisMean(m->acc.entries, m->acc.count, [](const METAccSample &e) { return e.x; });
  s.accY = axisMean(m->acc.entries, m->acc.count, [](const METAccSample &e) { return e.y; });
  s.accZ = axisMean(m->acc.entries, m->acc.count, [](const METAccSample &e) { return e.z; });
  s.diffX = axisMean(m->accDiff.entries, m->accDiff.count, [](const METAccDiffSample &e) { return e.x; });
  s.diffY = axisMean(m->accDiff.entries, m->accDiff.count, [](const METAccDiffSample &e) { return e.y; });
  s.diffZ = axisMean(m->accDiff.entries, m->accDiff.count, [](const METAccDiffSample &e) { return e.z; });
  s.met = metFromChanges(m->changeCountX, m->changeCountY, m->changeCountZ);

  if (m->writeFile) appendToFile(*m, s);
  if (m->metCallback != nullptr) {
    m->metCallback(m->metUserData, s.stepEvents, s.met, s.temperature, static_cast<float>(time), kIntervalSeconds);
  }

  m->hr.count = 0;
  m->steps.count = 0;
  m->temperature.count = 0;
  m->gsr.count = 0;
  m->acc.count = 0;
  m->accDiff.count = 0;
  m->changeCountX = 0;
  m->changeCountY = 0;
  m->changeCountZ = 0;
}

int METManager_detectAccPeak(const METAccSeries *series, int threshold) {
  return series == nullptr ? 0 : sharpChanges(*series, threshold);
}

}  // extern "C"
