// The ring's store-and-advance, shared with the signal handlers so that their
// per-sample path inlines it; internal, the umbrella header leaves it out.
#ifndef TAVRIC_RECORDING_CIRCULAR_BUFFER_FLOAT_INTERNAL_H
#define TAVRIC_RECORDING_CIRCULAR_BUFFER_FLOAT_INTERNAL_H

#include <cstddef>
#include <cstring>

#include "tavric/recording/circular_buffer_float.h"

namespace tavric::recording {

// What CircularBufferFloat_pushFloat and _pushDouble do once ring is known to
// be there; samples is the ring's array of T (may be NULL: then nothing).
// The fields are public, so a caller may have left writeIndex or keepCount
// out of range; every store is bounded by the capacity regardless.
template <typename T>
inline void push(CircularBufferFloat *ring, T *samples, T value) {
  const int capacity = ring->capacity;
  if (samples == nullptr || capacity <= 0) return;
  int index = ring->writeIndex;
  if (index < 0 || index >= capacity) index = 0;
  samples[index] = value;
  const int next = index + 1;
  if (next == capacity && ring->mode == 1) {
    int keep = ring->keepCount;
    if (keep < 0) keep = 0;
    if (keep > capacity - 1) keep = capacity - 1;
    std::memmove(samples, samples + (capacity - keep), static_cast<std::size_t>(keep) * sizeof(T));
    ring->writeIndex = keep;
    return;
  }
  ring->writeIndex = next == capacity ? 0 : next;
}

}  // namespace tavric::recording

#endif
