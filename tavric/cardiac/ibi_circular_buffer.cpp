#include "tavric/cardiac/ibi_circular_buffer.h"
#include "tavric/platform/log.h"
#include "tavric/platform/whole_record_writer_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#include "tavric/platform/record_layout_internal.h"

static_assert(std::is_standard_layout_v<IbiStruct>);
static_assert(std::is_standard_layout_v<IBICircularBuffer>);
static_assert(sizeof(((IBICircularBuffer *)nullptr)->primaryPath) == IBI_PATH_SIZE);
static_assert(sizeof(((IBICircularBuffer *)nullptr)->secondaryPath) == IBI_PATH_SIZE);

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers make intervals themselves and pass them by value.
static_assert(offsetof(IbiStruct, timestamp) == 0);
static_assert(offsetof(IbiStruct, ibi) == 8);
static_assert(offsetof(IbiStruct, validity) == 12);
static_assert(sizeof(IbiStruct) == 16);

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(IBICircularBuffer, entries) == 0);
static_assert(laid_out(offsetof(IBICircularBuffer, writeIndex), 8, 4));
static_assert(laid_out(offsetof(IBICircularBuffer, windowStart), 12, 8));
static_assert(laid_out(offsetof(IBICircularBuffer, flushIndex), 16, 12));
static_assert(laid_out(offsetof(IBICircularBuffer, flaggedCount), 20, 16));
static_assert(laid_out(offsetof(IBICircularBuffer, fileEnabled), 24, 20));
static_assert(laid_out(offsetof(IBICircularBuffer, flaggedSum), 28, 24));
static_assert(laid_out(offsetof(IBICircularBuffer, capacity), 32, 28));
static_assert(laid_out(offsetof(IBICircularBuffer, fileMode), 36, 32));
static_assert(offsetof(IBICircularBuffer, startTime) == 40);
static_assert(offsetof(IBICircularBuffer, primaryPath) == 48);
static_assert(offsetof(IBICircularBuffer, secondaryPath) == 304);
static_assert(offsetof(IBICircularBuffer, headerWritten) == 560);
static_assert(laid_out_at_least(sizeof(IBICircularBuffer), 564, 564));

namespace {

constexpr int kFlushEvery = 30;

bool usable(const IBICircularBuffer *b) { return b != nullptr && b->capacity > 0 && b->entries != nullptr; }

int nextIndex(const IBICircularBuffer *b, int i) { return (i + 1) % b->capacity; }

// A path field is used only when it is set and terminated within its field;
// one a caller filled without a terminator is never handed to fopen.
const char *pathOf(const char *field) {
  const size_t length = strnlen(field, IBI_PATH_SIZE);
  if (length == 0) return nullptr;
  if (length == IBI_PATH_SIZE) {
    tavric_log(TAVRIC_LOG_ERROR, "IBICircularBuffer",
               "[IBICircularBuffer_flushToFile] path field is not terminated, file skipped");
    return nullptr;
  }
  return field;
}

constexpr int kPrimaryHeader = 1;
constexpr int kSecondaryHeader = 2;

// One IBI file during a flush. Rows are batched here and go out unbuffered
// (WholeRecordWriter), so a full disk shows at the write that met it and the
// file is cut back to its last whole row.
struct RowFile {
  const char *path = nullptr;
  tavric::platform::WholeRecordWriter file;
  int error = 0;      // first failure, 0 while healthy
  int openError = 0;  // errno of a failed open, 0 when opened or there is no path

  void open(const char *p) {
    path = p;
    if (p == nullptr) return;
    if (!file.open(p, "a")) {  // the rows wait, or go to the other file only: told after the flush
      openError = file.openError();
      return;
    }
    if (!file.unbuffered()) error = EIO;  // without it a failure could not be placed
  }
  bool opened() const { return file.stream() != nullptr; }
  bool usable() const { return opened() && error == 0; }

  // Writes rows ending at ends; returns how many are whole in the file.
  int write(const char *bytes, std::span<const uint16_t> ends) {
    if (ends.empty()) return 0;
    const tavric::platform::RecordsWritten outcome =
        file.write(bytes, ends.back(), tavric::platform::RecordBounds::at(ends));
    // A cut that failed here is tried again, and told, by keepOfLastWrite,
    // which follows every write that kept fewer rows than it was given.
    if (outcome.error != 0) error = outcome.error;
    return static_cast<int>(outcome.records);
  }
  // Keeps `bytes` of what the last write added and drops the rest.
  void keepOfLastWrite(size_t bytes) {
    const int cutError = file.keepOfLastWrite(bytes);
    if (cutError != 0) {
      tavric_log(TAVRIC_LOG_ERROR, "IBICircularBuffer",
                 "[IBICircularBuffer_flushToFile] unable to cut file %s back to whole rows - Error: %s ", path,
                 std::strerror(cutError));
    }
  }
  void close() {
    const int closeError = file.close();
    if (closeError != 0 && error == 0) error = closeError;
  }
};

// Appends the header line owed to `f`; true when it is whole in the file.
bool writeHeader(RowFile &f, const char *format, double startTime) {
  char line[384];  // "%f" of any double fits
  const int length = std::snprintf(line, sizeof line, format, startTime);
  if (length < 0 || static_cast<size_t>(length) >= sizeof line) {
    f.error = EOVERFLOW;
    return false;
  }
  const uint16_t end = static_cast<uint16_t>(length);
  if (f.write(line, std::span<const uint16_t>(&end, 1)) == 1) return true;
  f.keepOfLastWrite(0);
  return false;
}

// A header is owed to each file until it is whole in that file; rows go
// only to files whose header is there, so none can start without it.
void writeOwedHeaders(IBICircularBuffer *b, RowFile &primary, RowFile &secondary) {
  if (primary.usable() && !(b->headerWritten & kPrimaryHeader) && writeHeader(primary, "%f, IBI1\n", b->startTime)) {
    b->headerWritten |= kPrimaryHeader;
  }
  if (secondary.usable() && !(b->headerWritten & kSecondaryHeader) && writeHeader(secondary, "%f, IBI\n", b->startTime)) {
    b->headerWritten |= kSecondaryHeader;
  }
}

constexpr size_t kChunk = 4096;
constexpr int kChunkRows = 256;
constexpr size_t kWidestRow = 384;  // "%.6lf,%.6f\n" of any double time and float interval

// Formats up to `limit` rows from slot `index` into chunk, their ends into
// ends; returns how many.
int formatRows(const IBICircularBuffer *b, int index, int limit, char (&chunk)[kChunk], uint16_t (&ends)[kChunkRows]) {
  const bool twoFiles = b->fileMode == 0;
  size_t used = 0;
  int rows = 0;
  while (rows < limit && rows < kChunkRows && sizeof chunk - used >= kWidestRow) {
    const IbiStruct &e = b->entries[index];
    const double since = e.timestamp - b->startTime;
    const double ibi = static_cast<double>(e.ibi);
    const int length = twoFiles ? std::snprintf(chunk + used, sizeof chunk - used, "%.6lf,%.6f\n", since, ibi)
                                : std::snprintf(chunk + used, sizeof chunk - used, "%.3lf,%.3f\n", since, ibi);
    if (length < 0 || static_cast<size_t>(length) >= sizeof chunk - used) break;
    used += static_cast<size_t>(length);
    ends[rows++] = static_cast<uint16_t>(used);
    index = nextIndex(b, index);
  }
  return rows;
}

// Rows go to every file that opened. A row counts as written only once it is
// whole in every file taking rows, so a failed write leaves it, and all after
// it, pending for the next flush, and cuts the files back to the rows
// counted. Returns the rows written; flushIndex is past them.
int writeRows(IBICircularBuffer *b, RowFile &primary, RowFile &secondary, int pending) {
  char chunk[kChunk];
  uint16_t ends[kChunkRows];
  int written = 0;
  while (written < pending) {
    const int rows = formatRows(b, b->flushIndex, pending - written, chunk, ends);
    if (rows == 0) break;  // cannot happen while kWidestRow holds
    const std::span<const uint16_t> rowEnds(ends, static_cast<size_t>(rows));
    int kept = rows;
    for (RowFile *f : {&primary, &secondary}) {
      if (!f->opened()) continue;
      const int k = f->write(chunk, rowEnds);
      if (k < kept) kept = k;
    }
    if (kept < rows) {
      // The files must agree on which rows are written.
      const size_t keep = kept > 0 ? ends[kept - 1] : 0;
      for (RowFile *f : {&primary, &secondary}) {
        if (f->opened()) f->keepOfLastWrite(keep);
      }
    }
    for (int i = 0; i < kept; ++i) b->flushIndex = nextIndex(b, b->flushIndex);
    written += kept;
    if (kept < rows) break;
  }
  return written;
}

void addSaturating(int &counter, int n) {
  counter = n > std::numeric_limits<int>::max() - counter ? std::numeric_limits<int>::max() : counter + n;
}

// The ring is about to overwrite slot writeIndex: a row there that still
// waits for a flush is lost, and the rows waiting must not wrap to "none".
void makeRoomForPush(IBICircularBuffer *b) {
  // A 1-slot ring never holds a waiting row: its flush always finds none.
  if (!b->fileEnabled || b->capacity < 2 || nextIndex(b, b->writeIndex) != b->flushIndex) return;
  b->flushIndex = nextIndex(b, b->flushIndex);
  addSaturating(b->droppedRows, 1);
}

// Says what a flush could not deliver: files that did not open (rows that went
// to the other file only, or that wait), and rows the ring dropped.
void reportLosses(IBICircularBuffer *b, const RowFile &primary, const RowFile &secondary, int written) {
  const RowFile *files[2] = {&primary, &secondary};
  for (int i = 0; i < 2; ++i) {
    const RowFile &f = *files[i];
    const int bit = 1 << i;
    if (f.openError == 0) {
      b->reportState &= ~bit;
      continue;
    }
    if (written > 0) {
      addSaturating(b->missedRows[i], written);
      tavric_log(TAVRIC_LOG_ERROR, "IBICircularBuffer",
                 "[IBICircularBuffer_flushToFile] unable to open file %s - Error: %s; %d rows written to the other "
                 "file only (%d in all) ",
                 f.path, std::strerror(f.openError), written, b->missedRows[i]);
    } else if (!(b->reportState & bit)) {
      tavric_log(TAVRIC_LOG_ERROR, "IBICircularBuffer",
                 "[IBICircularBuffer_flushToFile] unable to open file %s - Error: %s; its rows wait for the next "
                 "flush ",
                 f.path, std::strerror(f.openError));
    }
    b->reportState |= bit;
  }
  if (b->droppedRows != b->droppedReported) {
    tavric_log(TAVRIC_LOG_ERROR, "IBICircularBuffer",
               "[IBICircularBuffer_flushToFile] %d rows were overwritten in the ring before a file took them (%d in "
               "all) ",
               b->droppedRows - b->droppedReported, b->droppedRows);
    b->droppedReported = b->droppedRows;
  }
}

void afterWrite(IBICircularBuffer *b) {
  if (b->writeIndex % kFlushEvery == 0) IBICircularBuffer_flushToFile(b);
}

}  // namespace

extern "C" {

void IBICircularBuffer_dealloc(IBICircularBuffer *buffer) {
  if (buffer == nullptr) return;
  std::free(buffer->entries);
  std::free(buffer);
}

void IBICircularBuffer_init(IBICircularBuffer **handle, int capacity) {
  if (handle == nullptr) return;
  if (*handle != nullptr) {
    IBICircularBuffer_dealloc(*handle);
    *handle = nullptr;
  }
  auto *b = static_cast<IBICircularBuffer *>(std::calloc(1, sizeof(IBICircularBuffer)));
  if (b == nullptr) return;
  b->startTime = -1.0;
  if (capacity > 0) {
    b->entries = static_cast<IbiStruct *>(std::calloc(static_cast<size_t>(capacity), sizeof(IbiStruct)));
    if (b->entries != nullptr) b->capacity = capacity;
  }
  *handle = b;
}

void IBICircularBuffer_pushIBI(IBICircularBuffer *buffer, IbiStruct s) {
  if (!usable(buffer)) return;
  if (buffer->startTime <= 0.0) buffer->startTime = s.timestamp;
  makeRoomForPush(buffer);
  buffer->entries[buffer->writeIndex] = IbiStruct{s.timestamp, s.ibi, 0};
  buffer->writeIndex = nextIndex(buffer, buffer->writeIndex);
  afterWrite(buffer);
}

void IBICircularBuffer_pushIBIWithValidity(IBICircularBuffer *buffer, int validity, float ibi, double time) {
  if (!usable(buffer)) return;
  if (buffer->startTime <= 0.0) buffer->startTime = time;
  makeRoomForPush(buffer);
  buffer->entries[buffer->writeIndex] = IbiStruct{time, ibi, validity};
  if (validity > 0) {
    buffer->flaggedSum += ibi;
    buffer->flaggedCount += 1;
  }
  buffer->writeIndex = nextIndex(buffer, buffer->writeIndex);
  afterWrite(buffer);
}

int IBICircularBuffer_actualDimension(IBICircularBuffer *buffer) {
  if (!usable(buffer)) return 0;
  return (buffer->writeIndex - buffer->windowStart + buffer->capacity) % buffer->capacity;
}

void IBICircularBuffer_shrinkBufferToLastSeconds(IBICircularBuffer *buffer, float seconds) {
  if (IBICircularBuffer_actualDimension(buffer) == 0) return;
  const int newest = (buffer->writeIndex - 1 + buffer->capacity) % buffer->capacity;
  const double limit = buffer->entries[newest].timestamp - static_cast<double>(seconds);
  while (buffer->windowStart != buffer->writeIndex && buffer->entries[buffer->windowStart].timestamp < limit) {
    const IbiStruct &e = buffer->entries[buffer->windowStart];
    if (e.validity > 0) {
      buffer->flaggedCount -= 1;
      buffer->flaggedSum -= e.ibi;
    }
    buffer->windowStart = nextIndex(buffer, buffer->windowStart);
  }
}

int IBICircularBuffer_copyBufferForLombScargle(IBICircularBuffer *buffer, double *ibis, double *times) {
  if (!usable(buffer) || ibis == nullptr || times == nullptr) return 0;
  int count = 0;
  for (int i = buffer->windowStart; i != buffer->writeIndex; i = nextIndex(buffer, i)) {
    if (buffer->entries[i].validity <= 0) {
      ibis[count] = static_cast<double>(buffer->entries[i].ibi);
      times[count] = buffer->entries[i].timestamp;
      ++count;
    }
  }
  return count;
}

void IBICircularBuffer_flushToFile(IBICircularBuffer *buffer) {
  if (buffer == nullptr || !buffer->fileEnabled) return;
  // Only the two-file row format writes the secondary file.
  RowFile primary, secondary;
  primary.open(pathOf(buffer->primaryPath));
  if (buffer->fileMode == 0) secondary.open(pathOf(buffer->secondaryPath));
  writeOwedHeaders(buffer, primary, secondary);

  // When no file opened, or one failed already, the rows wait.
  const bool failedEarly = (primary.opened() && !primary.usable()) || (secondary.opened() && !secondary.usable());
  const bool anyOpen = primary.opened() || secondary.opened();
  const int pending = usable(buffer) ? (buffer->writeIndex - buffer->flushIndex + buffer->capacity) % buffer->capacity : 0;
  const int written = anyOpen && !failedEarly ? writeRows(buffer, primary, secondary, pending) : 0;
  primary.close();
  secondary.close();
  reportLosses(buffer, primary, secondary, written);
  const RowFile &failed = primary.error != 0 ? primary : secondary;
  if (failed.error != 0) {
    tavric_log(TAVRIC_LOG_ERROR, "IBICircularBuffer",
               "[IBICircularBuffer_flushToFile] unable to write file %s - Error: %s; %d of %d rows written, the rest "
               "wait for the next flush ",
               failed.path, std::strerror(failed.error), written, pending);
  }
}

int IBICircularBuffer_setFilePath(IBICircularBuffer *buffer, int which, const char *format, ...) {
  if (buffer == nullptr || format == nullptr) return 0;
  char *field = which == 0 ? buffer->primaryPath : buffer->secondaryPath;
  char composed[IBI_PATH_SIZE];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(composed, sizeof composed, format, args);
  va_end(args);
  if (length < 0 || length >= IBI_PATH_SIZE) {
    field[0] = '\0';
    if (length < 0) composed[0] = '\0';
    tavric_log(TAVRIC_LOG_ERROR, "IBICircularBuffer",
               "[IBICircularBuffer_setFilePath] path of %d bytes does not fit %d, IBI file switched off: %s...", length,
               IBI_PATH_SIZE - 1, composed);
    return 0;
  }
  std::memcpy(field, composed, static_cast<size_t>(length) + 1);
  return 1;
}

}  // extern "C"
