// The ring of dated samples behind the optical quality index and the
// breathing rate: each sample's time and whether it is missing, by sample
// number. The owner keeps its values in arrays of the same capacity,
// indexed by slot().
#ifndef TAVRIC_ROBUST_TIMED_RING_INTERNAL_H
#define TAVRIC_ROBUST_TIMED_RING_INTERNAL_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace tavric::robust {

// Ring sizes are powers of two, so that a sample number becomes its slot by
// a mask: the windows read every sample of the ring several times over.
inline int ringSize(double samples) {
  int n = 1;
  while (n < samples) n *= 2;
  return n;
}

// Lives inside a calloc'ed record: zero members are an empty ring, and
// release() is safe on a zeroed or half-made one.
struct TimedRing {
  int capacity;      // a power of two
  int64_t written;   // samples ever stored; the newest is slot(written - 1)
  double *times;     // [capacity]
  uint8_t *missing;  // [capacity]: 1 for a missing sample

  // Room for at least `samples`; false when memory is short.
  bool allocate(double samples) {
    capacity = ringSize(samples);
    times = static_cast<double *>(std::calloc(static_cast<size_t>(capacity), sizeof(double)));
    missing = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(capacity), 1));
    return times != nullptr && missing != nullptr;
  }
  void release() {
    std::free(times);
    std::free(missing);
    times = nullptr;
    missing = nullptr;
  }
  int slot(int64_t n) const { return static_cast<int>(n & (capacity - 1)); }
  // The oldest sample number still held.
  int64_t oldest() const { return std::max<int64_t>(0, written - capacity); }
  double time(int64_t n) const { return times[slot(n)]; }
  // Stores the next sample's time and state; returns its slot for the
  // owner's values.
  int push(double t, bool isMissing) {
    const int s = slot(written);
    times[s] = t;
    missing[s] = isMissing ? 1 : 0;
    ++written;
    return s;
  }
};

}  // namespace tavric::robust

#endif
