#include "tavric/recording/signal_handler.h"
#include "tavric/platform/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

static_assert(std::is_standard_layout_v<SignalHandler>);
static_assert(sizeof(SignalHandler{}.folder) == 256);

namespace {

enum class Format { kLow8, kLow16, kFloat32, kConductance, kHundredths, kTagLine, kNothing };

struct NamedFormat {
  const char *name;
  Format format;
};

constexpr NamedFormat kFormats[] = {
    {"AccX", Format::kLow8},          {"AccY", Format::kLow8},        {"AccZ", Format::kLow8},
    {"RSSI", Format::kLow8},          {"HR_qi", Format::kLow8},
    {"BVP_red", Format::kLow16},      {"BVP_green", Format::kLow16},  {"battery", Format::kLow16},
    {"GSR_fast", Format::kLow16},     {"GSR_slow", Format::kLow16},
    {"BVP", Format::kFloat32},        {"GSR", Format::kConductance},
    {"temperature", Format::kHundredths}, {"HR", Format::kHundredths},
    {"tag", Format::kTagLine},
};

Format formatFor(const char *name) {
  for (const NamedFormat &entry : kFormats) {
    if (std::strcmp(entry.name, name) == 0) return entry.format;
  }
  return Format::kNothing;
}

// The widest "%.2f\n" of a finite double is about 315 characters.
constexpr size_t kMaxRecord = 400;

// Low 16 bits of an integral value, two's complement, exact for every finite
// double (fmod is exact); values with no integer meaning give 0.
uint32_t low16(double integral) {
  if (!std::isfinite(integral)) return 0;
  double rest = std::fmod(integral, 65536.0);
  if (rest < 0.0) rest += 65536.0;
  return static_cast<uint32_t>(rest) & 0xFFFFu;
}

// The ring of a handler holds one kind; the record's precision is taken from
// whichever array exists, so a handler fed through the matching add operation
// reads exactly the stored sample.
float sampleFloat(const CircularBufferFloat *ring, long long slot) {
  const int index = static_cast<int>(slot % ring->capacity);
  if (ring->floatSamples != nullptr) return CircularBufferFloat_valueAtIndex(ring, index);
  return static_cast<float>(CircularBufferFloat_valueAtIndexDouble(ring, index));
}

double sampleDouble(const CircularBufferFloat *ring, long long slot) {
  const int index = static_cast<int>(slot % ring->capacity);
  if (ring->doubleSamples != nullptr) return CircularBufferFloat_valueAtIndexDouble(ring, index);
  return static_cast<double>(CircularBufferFloat_valueAtIndex(ring, index));
}

size_t putBigEndian16(unsigned char *out, uint32_t value) {
  out[0] = static_cast<unsigned char>((value >> 8) & 0xFFu);
  out[1] = static_cast<unsigned char>(value & 0xFFu);
  return 2;
}

// Writes the record of one sample into out (kMaxRecord bytes); returns its length.
size_t encode(Format format, int generation, const CircularBufferFloat *ring, long long slot, unsigned char *out) {
  switch (format) {
    case Format::kLow8:
      out[0] = static_cast<unsigned char>(low16(std::floor(static_cast<double>(sampleFloat(ring, slot)))) & 0xFFu);
      return 1;
    case Format::kLow16:
      return putBigEndian16(out, low16(std::floor(static_cast<double>(sampleFloat(ring, slot)))));
    case Format::kFloat32: {
      const float v = sampleFloat(ring, slot);
      uint32_t bits = 0;
      std::memcpy(&bits, &v, sizeof bits);
      for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>((bits >> (8 * i)) & 0xFFu);
      return 4;
    }
    case Format::kConductance: {
      const double v = static_cast<double>(sampleFloat(ring, slot));
      if (generation == 3) {
        const double scaled = 100.0 * v;
        return putBigEndian16(out, scaled > 0.0 ? low16(std::round(scaled)) : 0u);
      }
      return putBigEndian16(out, low16(std::round(v)));
    }
    case Format::kHundredths: {
      const float scaled = static_cast<float>(100.0f * sampleFloat(ring, slot));
      return putBigEndian16(out, low16(std::floor(static_cast<double>(scaled))));
    }
    case Format::kTagLine: {
      const int length = std::snprintf(reinterpret_cast<char *>(out), kMaxRecord, "%.2f\n", sampleDouble(ring, slot));
      return length > 0 && static_cast<size_t>(length) < kMaxRecord ? static_cast<size_t>(length) : 0;
    }
    case Format::kNothing:
      break;
  }
  return 0;
}

// After a failed write, cut the file back to the end of the last record that
// reached it whole, so later flushes keep appending on record boundaries.
long long keepWholeRecords(FILE *file, off_t startSize, Format format, int generation,
                           const CircularBufferFloat *ring, long long from, long long count) {
  struct stat info {};
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < startSize) return -1;
  const long long landed = static_cast<long long>(info.st_size - startSize);
  unsigned char record[kMaxRecord];
  long long boundary = 0;
  long long whole = 0;
  while (whole < count) {
    const long long next = boundary + static_cast<long long>(encode(format, generation, ring, from + whole, record));
    if (next > landed) break;
    boundary = next;
    ++whole;
  }
  if (boundary != landed && ftruncate(fileno(file), startSize + static_cast<off_t>(boundary)) != 0) return -1;
  return whole;
}

// The first slot of first..last that a close has not written yet; a mark
// outside the half (a caller edited the ring) writes the whole half.
int unwrittenIn(const SignalHandler *handler, int first, int last) {
  const int mark = handler->unwrittenFrom;
  return mark > first && mark <= last + 1 ? mark : first;
}

template <bool kDouble>
void addSample(SignalHandler *handler, std::conditional_t<kDouble, double, float> value) {
  if (handler == nullptr) return;
  CircularBufferFloat *ring = handler->buffer;
  if (ring == nullptr || ring->capacity <= 0) return;
  const int capacity = ring->capacity;
  if constexpr (kDouble) {
    if (ring->doubleSamples == nullptr) return;
    CircularBufferFloat_pushDouble(ring, value);
  } else {
    if (ring->floatSamples == nullptr) return;
    CircularBufferFloat_pushFloat(ring, value);
  }
  // Testing w == 0 and w == h (not "w is a multiple of h") writes every sample
  // once for odd capacities too, and lets a 1-slot ring write each sample.
  const int half = capacity / 2;
  const int w = ring->writeIndex;
  if (w == 0) {
    SignalHandler_flushFileFrom(handler, unwrittenIn(handler, half, capacity - 1), capacity - 1);
    handler->unwrittenFrom = 0;
  } else if (w == half) {
    SignalHandler_flushFileFrom(handler, unwrittenIn(handler, 0, half - 1), half - 1);
    handler->unwrittenFrom = half;
  }
}

}  // namespace

void SignalHandler_init(SignalHandler **slot, int capacity, const DeviceInfo *info, const char *folder, int isDouble) {
  if (slot == nullptr) return;
  SignalHandler_dealloc(*slot);
  *slot = nullptr;
  auto *handler = static_cast<SignalHandler *>(std::calloc(1, sizeof(SignalHandler)));
  if (handler == nullptr) return;
  handler->isDouble = isDouble;
  handler->capacity = capacity;
  if (info != nullptr) std::memcpy(&handler->deviceInfo, info, sizeof(DeviceInfo));
  const char *given = folder != nullptr ? folder : "";
  const size_t length = strnlen(given, sizeof handler->folder);
  if (length < sizeof handler->folder) {
    std::memcpy(handler->folder, given, length + 1);
  } else {
    // A cut folder would name some other directory; keep it empty instead so
    // every flush refuses to write.
    tavric_log(TAVRIC_LOG_ERROR, "SignalHandler", "[SignalHandler_init] folder does not fit in %zu bytes, the signal will not be written: %s \n",
                sizeof handler->folder, given);
  }
  CircularBufferFloat_init(&handler->buffer, capacity, 0, 0, given, isDouble ? 1 : 0);
  handler->recording = 0;
  *slot = handler;
}

void SignalHandler_dealloc(SignalHandler *handler) {
  if (handler == nullptr) return;
  CircularBufferFloat_dealloc(handler->buffer);
  std::free(handler);
}

void SignalHandler_addSample(SignalHandler *handler, float value) { addSample<false>(handler, value); }

void SignalHandler_addSampleDouble(SignalHandler *handler, double value) { addSample<true>(handler, value); }

void SignalHandler_flushFileFrom(SignalHandler *handler, int from, int to) {
  if (handler == nullptr || handler->recording == 0) return;
  if (handler->name == nullptr) {
    tavric_log(TAVRIC_LOG_ERROR, "SignalHandler", "[SignalHandler_flushFileFrom] signal has no name, nothing written \n");
    return;
  }
  const size_t folderLength = strnlen(handler->folder, sizeof handler->folder);
  if (folderLength == 0 || folderLength == sizeof handler->folder) {
    tavric_log(TAVRIC_LOG_ERROR, "SignalHandler", "[SignalHandler_flushFileFrom] no usable folder for file %s, nothing written \n", handler->name);
    return;
  }
  char path[TAVRIC_SIGNAL_PATH_SIZE];
  const int pathLength = std::snprintf(path, sizeof path, "%s/%s", handler->folder, handler->name);
  if (pathLength < 0 || static_cast<size_t>(pathLength) >= sizeof path) {
    tavric_log(TAVRIC_LOG_ERROR, "SignalHandler", "[SignalHandler_flushFileFrom] path %s/%s does not fit in %zu bytes, nothing written \n",
                handler->folder, handler->name, sizeof path);
    return;
  }
  FILE *file = std::fopen(path, "ab");
  if (file == nullptr) {
    const int error = errno;
    tavric_log(TAVRIC_LOG_ERROR, "SignalHandler", "[SignalHandler_flushFileFrom] unable to open file %s - Error: %s \n", path, std::strerror(error));
    return;
  }
  // Unbuffered: the records are batched here, and a failed write shows at
  // the call that made it rather than at fclose.
  std::setvbuf(file, nullptr, _IONBF, 0);
  struct stat info {};
  const off_t startSize = fstat(fileno(file), &info) == 0 ? info.st_size : 0;

  const Format format = formatFor(handler->name);
  const int generation = handler->deviceInfo.generation;
  const CircularBufferFloat *ring = handler->buffer;
  const bool haveSlots = ring != nullptr && ring->capacity > 0;
  const long long count = haveSlots && from <= to && format != Format::kNothing
                              ? static_cast<long long>(to) - static_cast<long long>(from) + 1
                              : 0;
  // Negative slots wrap like any other: start from the equivalent slot >= 0.
  long long first = from;
  if (haveSlots && first < 0) first = first % ring->capacity + ring->capacity;

  unsigned char chunk[8192];
  size_t used = 0;
  long long done = 0;      // samples whose records are in chunks already written
  long long pending = 0;   // samples whose records sit in `chunk`
  int writeError = 0;
  for (long long i = 0; i < count && writeError == 0; ++i) {
    if (sizeof chunk - used < kMaxRecord) {
      if (std::fwrite(chunk, 1, used, file) != used) {
        writeError = errno != 0 ? errno : EIO;
        break;
      }
      used = 0;
      done += pending;
      pending = 0;
    }
    used += encode(format, generation, ring, first + i, chunk + used);
    ++pending;
  }
  if (writeError == 0 && used > 0) {
    if (std::fwrite(chunk, 1, used, file) != used) {
      writeError = errno != 0 ? errno : EIO;
    } else {
      done += pending;
    }
  }
  if (writeError != 0) {
    const long long kept = keepWholeRecords(file, startSize, format, generation, ring, first, count);
    tavric_log(TAVRIC_LOG_ERROR, "SignalHandler", "[SignalHandler_flushFileFrom] write to %s failed, %lld of %lld samples kept - Error: %s \n", path,
                kept >= 0 ? kept : done, count, std::strerror(writeError));
  }
  if (std::fclose(file) != 0 && writeError == 0) {
    const int error = errno;
    tavric_log(TAVRIC_LOG_ERROR, "SignalHandler", "[SignalHandler_flushFileFrom] closing %s failed - Error: %s \n", path, std::strerror(error));
  }
}

void SignalHandler_closeFile(SignalHandler *handler) {
  if (handler == nullptr) return;
  const CircularBufferFloat *ring = handler->buffer;
  const int capacity = ring != nullptr ? ring->capacity : 0;
  const int w = ring != nullptr ? ring->writeIndex : 0;
  const int half = capacity / 2;
  SignalHandler_flushFileFrom(handler, unwrittenIn(handler, w < half ? 0 : half, w - 1), w - 1);
  handler->unwrittenFrom = w;
}
