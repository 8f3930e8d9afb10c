// A CSV file written through a large buffer, with numbers formatted by
// std::to_chars: a day of 64 Hz BVP is five million rows, and the decoder
// should spend its time in the library, not in printf.
#ifndef TAVRIC_TOOLS_DECODER_CSV_FILE_H
#define TAVRIC_TOOLS_DECODER_CSV_FILE_H

#include <cstdio>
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
  void endRow();
  // Writes what is buffered and closes; false with why when any write failed.
  bool close(std::string &why);
  long long rows() const { return rows_; }

 private:
  void flush();
  void separator();

  std::FILE *file_ = nullptr;
  std::string path_;
  std::string buffer_;
  long long rows_ = 0;
  bool failed_ = false;
};

}  // namespace tavric::decoder

#endif
