#include "tavric/cardiac/ibi_circular_buffer.h"
#include "tavric/platform/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

static_assert(std::is_standard_layout_v<IbiStruct>);
static_assert(std::is_standard_layout_v<IBICircularBuffer>);
static_assert(sizeof(((IBICircularBuffer *)nullptr)->primaryPath) == IBI_PATH_SIZE);
static_assert(sizeof(((IBICircularBuffer *)nullptr)->secondaryPath) == IBI_PATH_SIZE);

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
    tavric_log(TAVRIC_LOG_ERROR, "IBICircularBuffer", "[IBICircularBuffer_flushToFile] path field is not terminated, file skipped\n");
    return nullptr;
  }
  return field;
}

constexpr int kPrimaryHeader = 1;
constexpr int kSecondaryHeader = 2;

// One IBI file during a flush. The stream is unbuffered: rows are batched
// here, so a full disk shows at the write that met it, while the size the
// file had before that write is still known and the file can be cut back to
// its last whole row.
struct RowFile {
  const char *path = nullptr;
  FILE *file = nullptr;
  bool cuttable = false;
  off_t size = 0;  // bytes that are whole lines
  int error = 0;   // first failure, 0 while healthy

  int openError = 0;  // errno of a failed open, 0 when opened or there is no path

  void open(const char *p) {
    path = p;
    if (p == nullptr) return;
    errno = 0;
    file = std::fopen(p, "a");
    if (file == nullptr) {  // the rows wait, or go to the other file only: told after the flush
      openError = errno != 0 ? errno : EIO;
      return;
    }
    if (std::setvbuf(file, nullptr, _IONBF, 0) != 0) {
      error = EIO;  // without it a failure could not be placed
      return;
    }
    struct stat info {};
    cuttable = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    size = cuttable ? info.st_size : 0;
  }
  bool usable() const { return file != nullptr && error == 0; }

  // Writes bytes whose line ends are at ends[0..lines); returns how many of
  // those lines are whole in the file afterwards. `size` moves only past a
  // write that went through whole.
  int write(const char *bytes, const uint16_t *ends, int lines) {
    if (lines == 0) return 0;
    const size_t length = ends[lines - 1];
    errno = 0;
    if (std::fwrite(bytes, 1, length, file) == length) {
      size += static_cast<off_t>(length);
      return lines;
    }
    error = errno != 0 ? errno : EIO;
    std::clearerr(file);
    struct stat info {};
    if (!cuttable || fstat(fileno(file), &info) != 0) return 0;
    const off_t landed = info.st_size - size;
    int whole = 0;
    while (whole < lines && static_cast<off_t>(ends[whole]) <= landed) ++whole;
    return whole;
  }
  // Keeps `bytes` of what the last write added and drops the rest.
  void keepOfLastWrite(off_t start, off_t bytes) {
    size = start + bytes;
    if (!cuttable) return;
    struct stat info {};
    if (fstat(fileno(file), &info) == 0 && info.st_size == size) return;
    if (ftruncate(fileno(file), size) != 0) {
      tavric_log(TAVRIC_LOG_ERROR, "IBICircularBuffer", "[IBICircularBuffer_flushToFile] unable to cut file %s back to whole rows - Error: %s \n", path,
                  std::strerror(errno));
    }
  }
  void close() {
    if (file != nullptr && std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    file = nullptr;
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
  const off_t start = f.size;
  if (f.write(line, &end, 1) == 1) return true;
  f.keepOfLastWrite(start, 0);
  return false;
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
      tavric_log(TAVRIC_LOG_ERROR, "IBICircularBuffer", "[IBICircularBuffer_flushToFile] unable to open file %s - Error: %s; %d rows written to the other "
                  "file only (%d in all) \n",
                  f.path, std::strerror(f.openError), written, b->missedRows[i]);
    } else if (!(b->reportState & bit)) {
      tavric_log(TAVRIC_LOG_ERROR, "IBICircularBuffer", "[IBICircularBuffer_flushToFile] unable to open file %s - Error: %s; its rows wait for the next "
                  "flush \n",
                  f.path, std::strerror(f.openError));
    }
    b->reportState |= bit;
  }
  if (b->droppedRows != b->droppedReported) {
    tavric_log(TAVRIC_LOG_ERROR, "IBICircularBuffer", "[IBICircularBuffer_flushToFile] %d rows were overwritten in the ring before a file took them (%d in "
                "all) \n",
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
  const bool twoFiles = buffer->fileMode == 0;
  RowFile primary, secondary;
  primary.open(pathOf(buffer->primaryPath));
  if (twoFiles) secondary.open(pathOf(buffer->secondaryPath));

  // A header is owed to each file until it is whole in that file; rows go
  // only to files whose header is there, so none can start without it.
  if (primary.usable() && !(buffer->headerWritten & kPrimaryHeader) &&
      writeHeader(primary, "%f, IBI1\n", buffer->startTime)) {
    buffer->headerWritten |= kPrimaryHeader;
  }
  if (secondary.usable() && !(buffer->headerWritten & kSecondaryHeader) &&
      writeHeader(secondary, "%f, IBI\n", buffer->startTime)) {
    buffer->headerWritten |= kSecondaryHeader;
  }

  // Rows go to every file that opened; when none did they wait. A row counts
  // as written only once it is whole in every file taking rows, so a failed
  // write leaves it, and all after it, pending for the next flush, and cuts
  // the files back to the rows counted.
  const bool failedEarly = (primary.file != nullptr && !primary.usable()) ||
                           (secondary.file != nullptr && !secondary.usable());
  const bool anyOpen = primary.file != nullptr || secondary.file != nullptr;
  const int pending = usable(buffer) ? (buffer->writeIndex - buffer->flushIndex + buffer->capacity) % buffer->capacity : 0;
  int written = 0;
  if (anyOpen && !failedEarly) {
    char chunk[4096];
    uint16_t ends[256];
    constexpr size_t kWidestRow = 384;  // "%.6lf,%.6f\n" of any double time and float interval
    int index = buffer->flushIndex;
    while (written < pending) {
      size_t used = 0;
      int lines = 0;
      int next = index;
      while (written + lines < pending && lines < 256 && sizeof chunk - used >= kWidestRow) {
        const IbiStruct &e = buffer->entries[next];
        const double since = e.timestamp - buffer->startTime;
        const double ibi = static_cast<double>(e.ibi);
        const int length = twoFiles ? std::snprintf(chunk + used, sizeof chunk - used, "%.6lf,%.6f\n", since, ibi)
                                    : std::snprintf(chunk + used, sizeof chunk - used, "%.3lf,%.3f\n", since, ibi);
        if (length < 0 || static_cast<size_t>(length) >= sizeof chunk - used) break;
        used += static_cast<size_t>(length);
        ends[lines++] = static_cast<uint16_t>(used);
        next = nextIndex(buffer, next);
      }
      if (lines == 0) break;  // cannot happen while kWidestRow holds
      const off_t primaryStart = primary.size;
      const off_t secondaryStart = secondary.size;
      int kept = lines;
      if (primary.file != nullptr) {
        const int k = primary.write(chunk, ends, lines);
        if (k < kept) kept = k;
      }
      if (secondary.file != nullptr) {
        const int k = secondary.write(chunk, ends, lines);
        if (k < kept) kept = k;
      }
      if (kept < lines) {
        // The files must agree on which rows are written.
        const off_t keep = kept > 0 ? static_cast<off_t>(ends[kept - 1]) : 0;
        if (primary.file != nullptr) primary.keepOfLastWrite(primaryStart, keep);
        if (secondary.file != nullptr) secondary.keepOfLastWrite(secondaryStart, keep);
      }
      for (int i = 0; i < kept; ++i) buffer->flushIndex = nextIndex(buffer, buffer->flushIndex);
      written += kept;
      if (kept < lines) break;
      index = next;
    }
  }
  primary.close();
  secondary.close();
  reportLosses(buffer, primary, secondary, written);
  const RowFile &failed = primary.error != 0 ? primary : secondary;
  if (failed.error != 0) {
    tavric_log(TAVRIC_LOG_ERROR, "IBICircularBuffer", "[IBICircularBuffer_flushToFile] unable to write file %s - Error: %s; %d of %d rows written, the rest "
                "wait for the next flush \n",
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
    tavric_log(TAVRIC_LOG_ERROR, "IBICircularBuffer", "[IBICircularBuffer_setFilePath] path of %d bytes does not fit %d, IBI file switched off: %s...\n",
                length, IBI_PATH_SIZE - 1, composed);
    return 0;
  }
  std::memcpy(field, composed, static_cast<size_t>(length) + 1);
  return 1;
}

}  // extern "C"
