#include "csv_file.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavric::decoder {

namespace {

// 256 KB per file: large enough that each write(2) moves a lot, small enough
// that fourteen open files do not add much to the run's memory.
constexpr std::size_t kBufferSize = 1 << 18;

[[maybe_unused]] char *sixDigits(char *out, uint32_t value) {
  for (int i = 5; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + 6;
}

}  // namespace

// A time of a run is a double between 1 and 2^52 s: its integer part and its
// fraction are exact, and the fraction's bits times 10^6 fit in 128 bits, so
// the microseconds and the remainder are found exactly, and rounded to even
// on a tie as to_chars does. Anything else goes to to_chars.
// 32-bit targets (armhf) have no 128-bit integers; there to_chars, which
// gives the same digits, writes every time.
char *formatTime(char *out, double time) {
#if defined(__SIZEOF_INT128__)
  if (time >= 1.0 && time < 4503599627370496.0) {  // 2^52
    uint64_t bits;
    std::memcpy(&bits, &time, sizeof bits);
    const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1075;  // time = mantissa * 2^exponent
    const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    if (exponent < 0) {
      const int shift = -exponent;  // 1..52 fraction bits
      uint64_t whole = mantissa >> shift;
      const uint64_t fraction = mantissa & ((uint64_t{1} << shift) - 1);
      const unsigned __int128 scaled = static_cast<unsigned __int128>(fraction) * 1000000u;
      uint64_t micro = static_cast<uint64_t>(scaled >> shift);
      const unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      if (rest > half || (rest == half && (micro & 1) != 0)) ++micro;
      if (micro == 1000000) {
        micro = 0;
        ++whole;
      }
      out = std::to_chars(out, out + 24, whole).ptr;
      *out++ = '.';
      return sixDigits(out, static_cast<uint32_t>(micro));
    }
  }
#endif
  auto r = std::to_chars(out, out + 48, time, std::chars_format::fixed, 6);
  // A time too large for six decimals in 48 characters (a corrupt clock) is
  // written in the shortest form instead, which always fits.
  if (r.ec != std::errc{}) r = std::to_chars(out, out + 48, time);
  return r.ptr;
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
  // The buffer here is the only one: stdio's would copy every byte again.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  buffer_.reset(new char[kBufferSize]);
  used_ = 0;
  const std::size_t n = std::strlen(header);
  if (n + 1 > kBufferSize) {
    why = "CSV header too long for " + path;
    return false;
  }
  std::memcpy(buffer_.get(), header, n);
  buffer_[n] = '\n';
  used_ = n + 1;
  return true;
}

char *CsvFile::room() {
  // A file that was never opened takes its rows and writes nothing, as a
  // closed one does.
  if (!buffer_) {
    buffer_.reset(new char[kBufferSize]);
    used_ = 0;
  }
  if (kBufferSize - used_ < kFieldRoom) flush();
  return buffer_.get() + used_;
}

void CsvFile::beginRow(double time) {
  char *p = room();
  used_ = static_cast<std::size_t>(formatTime(p, time) - buffer_.get());
}

void CsvFile::addFloat(float value) {
  char *p = room();
  *p++ = ',';
  if (!std::isnan(value)) p = std::to_chars(p, p + 32, value).ptr;
  used_ = static_cast<std::size_t>(p - buffer_.get());
}

void CsvFile::addDouble(double value) {
  char *p = room();
  *p++ = ',';
  if (!std::isnan(value)) p = std::to_chars(p, p + 48, value).ptr;
  used_ = static_cast<std::size_t>(p - buffer_.get());
}

void CsvFile::addInt(long long value) {
  char *p = room();
  *p++ = ',';
  p = std::to_chars(p, p + 24, value).ptr;
  used_ = static_cast<std::size_t>(p - buffer_.get());
}

void CsvFile::addText(const char *text) {
  char *p = room();
  *p++ = ',';
  for (std::size_t i = 0; text != nullptr && text[i] != '\0' && i + 2 < kFieldRoom; ++i) *p++ = text[i];
  used_ = static_cast<std::size_t>(p - buffer_.get());
}

void CsvFile::endRow() {
  char *p = room();
  *p = '\n';
  ++used_;
  ++rows_;
}

void CsvFile::flush() {
  if (file_ != nullptr && used_ != 0 && !failed_) {
    if (std::fwrite(buffer_.get(), 1, used_, file_) != used_) fail();
  }
  used_ = 0;
}

bool CsvFile::close(std::string &why) {
  if (file_ == nullptr) return true;
  flush();
  if (std::fflush(file_) != 0) fail();
  if (std::fclose(file_) != 0) fail();
  file_ = nullptr;
  buffer_.reset();
  if (failed_) {
    why = "writing " + path_ + " failed: " + (error_ != 0 ? std::strerror(error_) : "the system gave no reason");
    return false;
  }
  return true;
}

void CsvFile::fail() {
  if (!failed_) error_ = errno;
  failed_ = true;
}

}  // namespace tavric::decoder
