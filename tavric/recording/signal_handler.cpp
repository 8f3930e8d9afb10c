#include "tavric/recording/signal_handler.h"
#include "tavric/recording/circular_buffer_float_internal.h"
#include "tavric/platform/log.h"
#include "tavric/platform/whole_record_writer_internal.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <type_traits>

#include "tavric/platform/record_layout_internal.h"

static_assert(std::is_standard_layout_v<SignalHandler>);
static_assert(sizeof(SignalHandler{}.folder) == 256);

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(SignalHandler, isDouble) == 0);
static_assert(offsetof(SignalHandler, capacity) == 4);
static_assert(offsetof(SignalHandler, buffer) == 8);
static_assert(laid_out(offsetof(SignalHandler, folder), 16, 12));
static_assert(laid_out(offsetof(SignalHandler, deviceInfo), 272, 268));
static_assert(laid_out(offsetof(SignalHandler, name), 560, 556));
static_assert(laid_out(offsetof(SignalHandler, recording), 568, 560));
static_assert(laid_out_at_least(sizeof(SignalHandler), 572, 564));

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

// The first slot of first..last that a close has not written yet; a mark
// outside the half (a caller edited the ring) writes the whole half.
int unwrittenIn(const SignalHandler *handler, int first, int last) {
  const int mark = handler->unwrittenFrom;
  return mark > first && mark <= last + 1 ? mark : first;
}

// "<folder>/<name>", or false (said) when the signal has no name, the
// handler no usable folder, or the path does not fit.
bool composePath(const SignalHandler *handler, char (&path)[TAVRIC_SIGNAL_PATH_SIZE]) {
  if (handler->name == nullptr) {
    tavric_log(TAVRIC_LOG_ERROR, "SignalHandler", "[SignalHandler_flushFileFrom] signal has no name, nothing written ");
    return false;
  }
  const size_t folderLength = strnlen(handler->folder, sizeof handler->folder);
  if (folderLength == 0 || folderLength == sizeof handler->folder) {
    tavric_log(TAVRIC_LOG_ERROR, "SignalHandler",
               "[SignalHandler_flushFileFrom] no usable folder for file %s, nothing written ", handler->name);
    return false;
  }
  const int pathLength = std::snprintf(path, sizeof path, "%s/%s", handler->folder, handler->name);
  if (pathLength < 0 || static_cast<size_t>(pathLength) >= sizeof path) {
    tavric_log(TAVRIC_LOG_ERROR, "SignalHandler",
               "[SignalHandler_flushFileFrom] path %s/%s does not fit in %zu bytes, nothing written ", handler->folder,
               handler->name, sizeof path);
    return false;
  }
  return true;
}

// The samples of slots from..to in the handler's record format.
struct Samples {
  Format format;
  int generation;
  const CircularBufferFloat *ring;
  long long first;  // slot of the first sample, >= 0
  long long count;
};

Samples samplesOf(const SignalHandler *handler, int from, int to) {
  Samples s{formatFor(handler->name), handler->deviceInfo.generation, handler->buffer, from, 0};
  const bool haveSlots = s.ring != nullptr && s.ring->capacity > 0;
  if (haveSlots && from <= to && s.format != Format::kNothing) {
    s.count = static_cast<long long>(to) - static_cast<long long>(from) + 1;
  }
  // Negative slots wrap like any other: start from the equivalent slot >= 0.
  if (haveSlots && s.first < 0) s.first = s.first % s.ring->capacity + s.ring->capacity;
  return s;
}

struct Flushed {
  long long kept;  // samples whose records are whole in the file
  int error;       // errno of the write that failed, 0 when all went out
};

// Records are batched into chunks of whole records; a chunk the disk stops
// part-way is cut back to its last whole record, and the flush ends there:
// the samples after it are not retried (the ring moves on).
Flushed writeSamples(tavric::platform::WholeRecordWriter &file, const Samples &s) {
  constexpr int kChunkRecords = 4096;
  unsigned char chunk[8192];
  uint16_t ends[kChunkRecords];
  Flushed flushed{0, 0};
  long long next = 0;
  while (next < s.count) {
    size_t used = 0;
    int records = 0;
    while (next + records < s.count && records < kChunkRecords && sizeof chunk - used >= kMaxRecord) {
      used += encode(s.format, s.generation, s.ring, s.first + next + records, chunk + used);
      ends[records++] = static_cast<uint16_t>(used);
    }
    const tavric::platform::RecordsWritten outcome =
        file.write(chunk, used, tavric::platform::RecordBounds::at(std::span<const uint16_t>(ends, static_cast<size_t>(records))));
    flushed.kept += static_cast<long long>(outcome.records);
    if (outcome.error != 0) {
      flushed.error = outcome.error;
      break;
    }
    next += records;
  }
  return flushed;
}

template <bool kDouble>
void addSample(SignalHandler *handler, std::conditional_t<kDouble, double, float> value) {
  if (handler == nullptr) return;
  CircularBufferFloat *ring = handler->buffer;
  if (ring == nullptr || ring->capacity <= 0) return;
  const int capacity = ring->capacity;
  // The ring's own push, inlined: this runs for every sample of every signal.
  if constexpr (kDouble) {
    if (ring->doubleSamples == nullptr) return;
    tavric::recording::push(ring, ring->doubleSamples, value);
  } else {
    if (ring->floatSamples == nullptr) return;
    tavric::recording::push(ring, ring->floatSamples, value);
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
    tavric_log(TAVRIC_LOG_ERROR, "SignalHandler",
               "[SignalHandler_init] folder does not fit in %zu bytes, the signal will not be written: %s ",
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
  char path[TAVRIC_SIGNAL_PATH_SIZE];
  if (!composePath(handler, path)) return;
  tavric::platform::WholeRecordWriter file;
  if (!file.open(path, "ab")) {
    tavric_log(TAVRIC_LOG_ERROR, "SignalHandler", "[SignalHandler_flushFileFrom] unable to open file %s - Error: %s ",
               path, std::strerror(file.openError()));
    return;
  }
  const Samples samples = samplesOf(handler, from, to);
  const Flushed flushed = writeSamples(file, samples);
  if (flushed.error != 0) {
    tavric_log(TAVRIC_LOG_ERROR, "SignalHandler",
               "[SignalHandler_flushFileFrom] write to %s failed, %lld of %lld samples kept - Error: %s ", path,
               flushed.kept, samples.count, std::strerror(flushed.error));
  }
  const int closeError = file.close();
  if (closeError != 0 && flushed.error == 0) {
    tavric_log(TAVRIC_LOG_ERROR, "SignalHandler", "[SignalHandler_flushFileFrom] closing %s failed - Error: %s ", path,
               std::strerror(closeError));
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
