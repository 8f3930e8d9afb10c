#include "tavric/cardiac/ibi_circular_buffer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    std::printf("[IBICircularBuffer_flushToFile] path field is not terminated, file skipped\n");
    return nullptr;
  }
  return field;
}

void appendHeader(const char *path, const char *format, double startTime) {
  if (path == nullptr) return;
  FILE *file = std::fopen(path, "a");
  if (file == nullptr) return;
  const bool wrote = std::fprintf(file, format, startTime) >= 0;
  if (std::fclose(file) != 0 || !wrote) {
    std::printf("[IBICircularBuffer_flushToFile] unable to write file %s - Error: %s \n", path, std::strerror(errno));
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
  buffer->entries[buffer->writeIndex] = IbiStruct{s.timestamp, s.ibi, 0};
  buffer->writeIndex = nextIndex(buffer, buffer->writeIndex);
  afterWrite(buffer);
}

void IBICircularBuffer_pushIBIWithValidity(IBICircularBuffer *buffer, int validity, float ibi, double time) {
  if (!usable(buffer)) return;
  if (buffer->startTime <= 0.0) buffer->startTime = time;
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
  const char *primaryPath = pathOf(buffer->primaryPath);
  // Only the two-file row format writes the secondary file.
  const char *secondaryPath = buffer->fileMode == 0 ? pathOf(buffer->secondaryPath) : nullptr;
  if (!buffer->headerWritten) {
    appendHeader(primaryPath, "%f, IBI1\n", buffer->startTime);
    appendHeader(secondaryPath, "%f, IBI\n", buffer->startTime);
    buffer->headerWritten = 1;
  }
  if (!usable(buffer)) return;

  FILE *primary = primaryPath != nullptr ? std::fopen(primaryPath, "a") : nullptr;
  FILE *secondary = secondaryPath != nullptr ? std::fopen(secondaryPath, "a") : nullptr;
  if (primary == nullptr && secondary == nullptr) return;  // the rows wait for the next flush

  const char *failed = nullptr;
  errno = 0;
  while (buffer->flushIndex != buffer->writeIndex && failed == nullptr) {
    const IbiStruct &e = buffer->entries[buffer->flushIndex];
    const double since = e.timestamp - buffer->startTime;
    const double ibi = static_cast<double>(e.ibi);
    if (buffer->fileMode == 0) {
      if (primary != nullptr && std::fprintf(primary, "%.6lf,%.6f\n", since, ibi) < 0) failed = primaryPath;
      if (secondary != nullptr && std::fprintf(secondary, "%.6lf,%.6f\n", since, ibi) < 0) failed = secondaryPath;
    } else if (primary != nullptr) {
      if (std::fprintf(primary, "%.3lf,%.3f\n", since, ibi) < 0) failed = primaryPath;
    } else {
      break;  // this row format has no file open to take it
    }
    // A row that did not go out stays pending for the next flush.
    if (failed == nullptr) buffer->flushIndex = nextIndex(buffer, buffer->flushIndex);
  }
  const int error = errno;
  if (primary != nullptr && std::fclose(primary) != 0 && failed == nullptr) failed = primaryPath;
  if (secondary != nullptr && std::fclose(secondary) != 0 && failed == nullptr) failed = secondaryPath;
  if (failed != nullptr) {
    std::printf("[IBICircularBuffer_flushToFile] unable to write file %s - Error: %s \n", failed,
                std::strerror(error != 0 ? error : errno));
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
    std::printf("[IBICircularBuffer_setFilePath] path of %d bytes does not fit %d, IBI file switched off: %s...\n",
                length, IBI_PATH_SIZE - 1, composed);
    return 0;
  }
  std::memcpy(field, composed, static_cast<size_t>(length) + 1);
  return 1;
}

}  // extern "C"
