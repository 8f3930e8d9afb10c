/*
 * Brackets each write between two size measurements. write() notes the file's size, sends the
 * bytes and, on failure, measures again to learn how many landed, converts that into whole records
 * and truncates the rest. The first size stays in lastStart_, from which keepOfLastWrite() can
 * shorten the same write later. open(), attach() and release() settle through owned_ whether
 * close() may call fclose.
 */
#include "tavric/platform/whole_record_writer_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavric::platform {

namespace {

struct Whole {
  size_t records;
  size_t bytes;
};

// With fixedSize 21, 50 landed bytes give 2 records and 42 bytes; with ends {10, 25, 40}, 30
// landed bytes give 2 records and 25 bytes.
Whole wholeRecordsIn(const RecordBounds &bounds, size_t landed) {
  if (bounds.fixedSize > 0) {
    const size_t records = landed / bounds.fixedSize;
    return {records, records * bounds.fixedSize};
  }
  size_t records = 0;
  while (records < bounds.ends.size() && bounds.ends[records] <= landed) ++records;
  return {records, records > 0 ? static_cast<size_t>(bounds.ends[records - 1]) : 0};
}

// For writes that went through whole, so a short last record counts: 50 bytes at fixedSize 21 make
// 3.
size_t recordsIn(const RecordBounds &bounds, size_t length) {
  if (bounds.fixedSize > 0) return (length + bounds.fixedSize - 1) / bounds.fixedSize;
  return bounds.ends.size();
}

bool sizeOfRegularFile(FILE *stream, off_t &size) {
  struct stat info {};
  if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  size = info.st_size;
  return true;
}

// A failure that left errno at 0 must not be returned as 0, which means success.
int lastError() { return errno != 0 ? errno : EIO; }

}  // namespace

bool WholeRecordWriter::open(const char *path, const char *mode) {
  close();
  openError_ = 0;
  unbuffered_ = false;
  if (path == nullptr || mode == nullptr) {
    openError_ = EINVAL;
    return false;
  }
  errno = 0;
  stream_ = std::fopen(path, mode);
  if (stream_ == nullptr) {
    openError_ = lastError();
    return false;
  }
  owned_ = true;
  // setvbuf has to come before any other operation on the stream.
  unbuffered_ = std::setvbuf(stream_, nullptr, _IONBF, 0) == 0;
  return true;
}

void WholeRecordWriter::attach(FILE *stream) {
  close();
  stream_ = stream;
  owned_ = false;
  unbuffered_ = true;
  openError_ = 0;
}

FILE *WholeRecordWriter::release() {
  FILE *stream = stream_;
  stream_ = nullptr;
  owned_ = false;
  lastMeasured_ = false;
  return stream;
}

RecordsWritten WholeRecordWriter::write(const void *data, size_t length, RecordBounds bounds) {
  RecordsWritten result;
  if (length == 0) {
    result.records = recordsIn(bounds, 0);  // records that encode to nothing are there already
    return result;
  }
  if (stream_ == nullptr || data == nullptr) {
    result.error = EBADF;
    return result;
  }
  off_t start = 0;
  lastMeasured_ = sizeOfRegularFile(stream_, start);
  lastStart_ = start;
  errno = 0;
  const size_t written = std::fwrite(data, 1, length, stream_);
  if (written == length && std::fflush(stream_) == 0) {
    result.records = recordsIn(bounds, length);
    result.bytes = length;
    return result;
  }
  // Taken first, because the calls below may overwrite errno.
  result.error = lastError();
  std::clearerr(stream_);
  // The stream's count is all a device or a pipe tells; a regular file says
  // what really landed, which a buffered stream's count may not be.
  size_t landed = written;
  off_t now = 0;
  const bool measured = lastMeasured_ && sizeOfRegularFile(stream_, now) && now >= start;
  if (measured) landed = std::min(static_cast<size_t>(now - start), length);
  const Whole whole = wholeRecordsIn(bounds, landed);
  result.records = whole.records;
  result.bytes = whole.bytes;
  const off_t end = start + static_cast<off_t>(whole.bytes);
  // Example with fixedSize 21: start 210 and now 260 mean 50 bytes landed, 42 of them whole, so
  // the file is cut to 252.
  if (measured && now != end) {
    errno = 0;
    if (ftruncate(fileno(stream_), end) != 0) result.cutError = lastError();
  }
  return result;
}

// bytes must not exceed what the last write kept, since ftruncate would extend the file with
// zeros. An unmeasured stream also gives 0, with nothing cut.
int WholeRecordWriter::keepOfLastWrite(size_t bytes) {
  if (stream_ == nullptr || !lastMeasured_) return 0;
  const off_t end = lastStart_ + static_cast<off_t>(bytes);
  off_t now = 0;
  if (sizeOfRegularFile(stream_, now) && now == end) return 0;
  errno = 0;
  return ftruncate(fileno(stream_), end) == 0 ? 0 : lastError();
}

int WholeRecordWriter::close() {
  FILE *stream = stream_;
  const bool owned = owned_;
  // Cleared before fclose, because the stream is unusable afterwards even when fclose fails.
  stream_ = nullptr;
  owned_ = false;
  lastMeasured_ = false;
  if (stream == nullptr || !owned) return 0;
  errno = 0;
  return std::fclose(stream) == 0 ? 0 : lastError();
}

}  // namespace tavric::platform
