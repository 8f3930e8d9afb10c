// A CSV file written through a large buffer, with numbers formatted by
// std::to_chars straight into it: a day of 64 Hz BVP is five million rows,
// and the decoder should spend its time in the library, not in formatting.
#ifndef TAVRIC_TOOLS_DECODER_CSV_FILE_H
#define TAVRIC_TOOLS_DECODER_CSV_FILE_H

#include <concepts>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace tavric::decoder {

class CsvFile {
 public:
  CsvFile() = default;
  CsvFile(const CsvFile &) = delete;
  CsvFile &operator=(const CsvFile &) = delete;
  ~CsvFile();

  // Creates (replaces) path and writes the header line; false with why on failure.
  bool open(const std::string &path, const char *header, std::string &why);
  // A row starts with the time in seconds since 1970, six decimals (1 us).
  void beginRow(double time);
  // Shortest text that reads back as the same float; NaN leaves the field empty.
  void addFloat(float value);
  void addDouble(double value);
  void addInt(long long value);
  // A short word (a class or reason name); cut at 60 characters.
  void addText(const char *text);
  void endRow();
  // A whole row: the time, then each value as its type says.
  template <class... Values>
  void row(double time, Values... values) {
    beginRow(time);
    (add(values), ...);
    endRow();
  }
  // Writes what is buffered and closes; false with why when any write failed.
  bool close(std::string &why);
  long long rows() const { return rows_; }

 private:
  // Room for the longest field (a double in full, or a time with six
  // decimals, under 48 characters) and its separator.
  static constexpr std::size_t kFieldRoom = 64;
  void add(float value) { addFloat(value); }
  void add(double value) { addDouble(value); }
  template <std::integral T>
  void add(T value) {
    addInt(static_cast<long long>(value));
  }
  char *room();  // where the next field goes, with kFieldRoom bytes free
  void flush();

  std::FILE *file_ = nullptr;
  std::string path_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  long long rows_ = 0;
  bool failed_ = false;
  int error_ = 0;  // errno of the first write that failed; later calls may clear errno
  void fail();
};

// Writes time with six decimals, rounded as std::to_chars(fixed, 6) rounds
// (to nearest, ties to even, from the exact binary value), and returns the
// end; at most 48 characters. Exposed for its test.
char *formatTime(char *out, double time);

}  // namespace tavric::decoder

#endif
