// Files that must only ever hold whole records: the signal files, the raw
// packet log, the IBI files, MET.csv and the parts of a split archive. A
// reader of any of them (the decoder, a spreadsheet, the host picking up
// parts) cannot tell a record the disk cut short from a whole one, and every
// later append would be misaligned after it.
//
// The rule, kept here once: records go out unbuffered, so a write that the
// disk stops part-way fails at the call that made it while the size the file
// had before it is still known; the file is then cut back to the end of the
// last record that reached it whole, and the caller learns how many did. The
// caller says what was kept in its own words and decides what to retry:
// records it still holds (IBI rows, MET's header) can go out at the next
// write, because nothing after the last whole record is left in the file.
//
// Only a regular file can be measured and cut; on anything else (a device, a
// pipe) the records counted are the whole ones among the bytes the stream
// reports written. Internal to the library, used from the subsystems above
// platform, whichever floor they are on.
#ifndef TAVRIC_PLATFORM_WHOLE_RECORD_WRITER_INTERNAL_H
#define TAVRIC_PLATFORM_WHOLE_RECORD_WRITER_INTERNAL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace tavric::platform {

// Where the records of one write end, counted from its first byte.
struct RecordBounds {
  // Nonzero: records of this many bytes; a shorter last one (a length that
  // is not a multiple) counts only when the whole write goes through.
  size_t fixedSize = 0;
  // fixedSize 0: record i ends at ends[i], ascending, the last at the length.
  std::span<const uint16_t> ends;

  static RecordBounds fixed(size_t size) { return RecordBounds{size, {}}; }
  static RecordBounds at(std::span<const uint16_t> recordEnds) { return RecordBounds{0, recordEnds}; }
};

struct RecordsWritten {
  size_t records = 0;  // records of the write that are whole in the file now
  size_t bytes = 0;    // their length; nothing of the write beyond it is left in a regular file
  int error = 0;       // 0: the write went through whole; else its errno (EIO when the stream gave none)
  int cutError = 0;    // errno of a cut that failed (a partial record stays behind), else 0
};

class WholeRecordWriter {
 public:
  WholeRecordWriter() = default;
  WholeRecordWriter(const WholeRecordWriter &) = delete;
  WholeRecordWriter &operator=(const WholeRecordWriter &) = delete;
  ~WholeRecordWriter() { close(); }

  // fopen's mode ("ab", "a" to append, "w+" to replace). False when the file
  // does not open; openError() has the errno then.
  bool open(const char *path, const char *mode);
  // Writes to a stream that someone else opened, owns and closes (the packet
  // log keeps its stream in its public record). It should be unbuffered.
  void attach(FILE *stream);
  // Hands an opened stream to the caller, who closes it from then on.
  FILE *release();

  FILE *stream() const { return stream_; }
  int openError() const { return openError_; }
  // False when the stream could not be made unbuffered: a failure then shows
  // only at the flush after the write, and stdio may still hold bytes.
  bool unbuffered() const { return unbuffered_; }

  // Writes length bytes holding records that end as bounds says, and flushes.
  RecordsWritten write(const void *data, size_t length, RecordBounds bounds);
  // Keeps only the first `bytes` of what the last write added, so that two
  // files taking the same records can be made to agree. 0, or the errno of a
  // cut that failed.
  int keepOfLastWrite(size_t bytes);
  // Closes a stream it opened, forgets an attached one. 0, or fclose's errno.
  int close();

 private:
  FILE *stream_ = nullptr;
  bool owned_ = false;
  bool unbuffered_ = false;
  int openError_ = 0;
  bool lastMeasured_ = false;  // the last write started at a known size of a regular file
  off_t lastStart_ = 0;
};

}  // namespace tavric::platform

#endif
