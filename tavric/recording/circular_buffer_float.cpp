#include "tavric/recording/circular_buffer_float.h"

#include "tavric/recording/circular_buffer_float_internal.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "tavric/platform/record_layout_internal.h"

static_assert(std::is_standard_layout_v<CircularBufferFloat>);
static_assert(sizeof(CircularBufferFloat{}.name) == 260);

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(CircularBufferFloat, floatSamples) == 0);
static_assert(laid_out(offsetof(CircularBufferFloat, doubleSamples), 8, 4));
static_assert(laid_out(offsetof(CircularBufferFloat, isDouble), 16, 8));
static_assert(laid_out(offsetof(CircularBufferFloat, keepCount), 20, 12));
static_assert(laid_out(offsetof(CircularBufferFloat, writeIndex), 24, 16));
static_assert(laid_out(offsetof(CircularBufferFloat, capacity), 28, 20));
static_assert(laid_out(offsetof(CircularBufferFloat, mode), 32, 24));
static_assert(laid_out(offsetof(CircularBufferFloat, name), 36, 28));
static_assert(laid_out_at_least(sizeof(CircularBufferFloat), 296, 288));

namespace {

template <typename T>
T valueAt(const CircularBufferFloat *ring, const T *samples, int index) {
  if (ring == nullptr || samples == nullptr || ring->capacity <= 0) return T(0);
  int slot = index % ring->capacity;
  // The remainder keeps the sign of index: with capacity 5, index -1 gives -1, then slot 4.
  if (slot < 0) slot += ring->capacity;
  return samples[slot];
}

}  // namespace

void CircularBufferFloat_init(CircularBufferFloat **slot, int capacity, int mode, int keepCount, const char *name,
                              int isDouble) {
  if (slot == nullptr) return;
  // *slot must hold null or a live ring, never an uninitialised pointer.
  CircularBufferFloat_dealloc(*slot);
  *slot = nullptr;
  auto *ring = static_cast<CircularBufferFloat *>(std::calloc(1, sizeof(CircularBufferFloat)));
  if (ring == nullptr) return;
  ring->isDouble = isDouble;
  ring->mode = mode;
  ring->keepCount = keepCount;
  if (capacity > 0) {
    const size_t count = static_cast<size_t>(capacity);
    if (isDouble == 1) {
      ring->doubleSamples = static_cast<double *>(std::calloc(count, sizeof(double)));
      if (ring->doubleSamples != nullptr) ring->capacity = capacity;
    } else {
      ring->floatSamples = static_cast<float *>(std::calloc(count, sizeof(float)));
      if (ring->floatSamples != nullptr) ring->capacity = capacity;
    }
  }
  if (name != nullptr) {
    // A label only, never a path, so cutting it is harmless.
    const size_t length = strnlen(name, sizeof ring->name - 1);
    std::memcpy(ring->name, name, length);
    ring->name[length] = '\0';
  }
  *slot = ring;
}

void CircularBufferFloat_dealloc(CircularBufferFloat *ring) {
  if (ring == nullptr) return;
  std::free(ring->floatSamples);
  std::free(ring->doubleSamples);
  std::free(ring);
}

// In sliding mode with capacity 5 and keepCount 2, the push into slot 4 moves slots 3 and 4 to 0
// and 1, and the next goes to slot 2.
void CircularBufferFloat_pushFloat(CircularBufferFloat *ring, float value) {
  if (ring != nullptr) tavric::recording::push(ring, ring->floatSamples, value);
}

void CircularBufferFloat_pushDouble(CircularBufferFloat *ring, double value) {
  if (ring != nullptr) tavric::recording::push(ring, ring->doubleSamples, value);
}

float CircularBufferFloat_valueAtIndex(const CircularBufferFloat *ring, int index) {
  // Null is tested here because ring->floatSamples is evaluated before valueAt can check.
  return ring == nullptr ? 0.0f : valueAt(ring, ring->floatSamples, index);
}

double CircularBufferFloat_valueAtIndexDouble(const CircularBufferFloat *ring, int index) {
  return ring == nullptr ? 0.0 : valueAt(ring, ring->doubleSamples, index);
}
