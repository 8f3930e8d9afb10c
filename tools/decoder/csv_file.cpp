#include "csv_file.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tavric::decoder {

namespace {
constexpr std::size_t kFlushAt = 1 << 20;
}

CsvFile::~CsvFile() {
  std::string ignored;
  close(ignored);
}

bool CsvFile::open(const std::string &path, const char *header, std::string &why) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    why = "unable to create " + path + ": " + std::strerror(errno);
    return false;
  }
  buffer_.reserve(kFlushAt + 256);
  buffer_ = header;
  buffer_ += '\n';
  return true;
}

void CsvFile::beginRow(double time) {
  char text[48];
  auto r = std::to_chars(text, text + sizeof text, time, std::chars_format::fixed, 6);
  // A time too large for six decimals in the buffer (a corrupt clock) is
  // written in the shortest form instead, which always fits.
  if (r.ec != std::errc{}) r = std::to_chars(text, text + sizeof text, time);
  buffer_.append(text, r.ptr);
}

void CsvFile::separator() { buffer_ += ','; }

void CsvFile::addFloat(float value) {
  separator();
  if (std::isnan(value)) return;
  char text[32];
  const auto r = std::to_chars(text, text + sizeof text, value);
  buffer_.append(text, r.ptr);
}

void CsvFile::addDouble(double value) {
  separator();
  if (std::isnan(value)) return;
  char text[48];
  const auto r = std::to_chars(text, text + sizeof text, value);
  buffer_.append(text, r.ptr);
}

void CsvFile::addInt(long long value) {
  separator();
  char text[24];
  const auto r = std::to_chars(text, text + sizeof text, value);
  buffer_.append(text, r.ptr);
}

void CsvFile::endRow() {
  buffer_ += '\n';
  ++rows_;
  if (buffer_.size() >= kFlushAt) flush();
}

void CsvFile::flush() {
  if (file_ != nullptr && !buffer_.empty() && !failed_) {
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) failed_ = true;
  }
  buffer_.clear();
}

bool CsvFile::close(std::string &why) {
  if (file_ == nullptr) return true;
  flush();
  if (std::fflush(file_) != 0) failed_ = true;
  const int saved = errno;
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  if (failed_) {
    why = "writing " + path_ + " failed: " + std::strerror(saved != 0 ? saved : errno);
    return false;
  }
  return true;
}

}  // namespace tavric::decoder
