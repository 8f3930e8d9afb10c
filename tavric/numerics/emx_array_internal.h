// Helpers the numerical routines share for reading and resizing the dynamic
// arrays of emx_array.h, and a malloc-backed scratch buffer (nothing here
// throws, so the routines stay exception-free at the C boundary).
#ifndef TAVRIC_NUMERICS_EMX_ARRAY_INTERNAL_H
#define TAVRIC_NUMERICS_EMX_ARRAY_INTERNAL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tavric/numerics/emx_array.h"

namespace tavric::numerics {

template <class Array>
using ElementOf = std::remove_pointer_t<decltype(Array::values)>;

inline constexpr int64_t kMaxElements = std::numeric_limits<int32_t>::max();

// Product of the dimension lengths (1 for no dimensions), negative lengths
// counting as 0, saturated just above kMaxElements so callers can refuse it.
inline int64_t dimensionProduct(int n, const int32_t *dims) {
  int64_t count = 1;
  for (int k = 0; k < n; ++k) {
    if (dims[k] <= 0) return 0;
  }
  for (int k = 0; k < n; ++k) {
    count *= dims[k];
    if (count > kMaxElements) return kMaxElements + 1;
  }
  return count;
}

template <class Array>
int64_t elementCount(const Array *a) {
  if (a == nullptr || a->shape == nullptr) return a != nullptr && a->dimCount <= 0 ? 1 : 0;
  return dimensionProduct(a->dimCount, a->shape);
}

// Number of leading elements a routine may read: the first dimension length,
// bounded by the storage actually there (a caller may have edited shape).
template <class Array>
int32_t inputLength(const Array *a) {
  if (a == nullptr || a->values == nullptr) return 0;
  int64_t n = a->dimCount >= 1 ? (a->shape != nullptr ? a->shape[0] : 0) : 1;
  n = std::clamp<int64_t>(n, 0, a->allocated);
  return static_cast<int32_t>(n);
}

// The growth rule: capacity max(allocated, 16) doubled until it holds
// newCount, zero-filled, the first oldCount elements carried over; the array
// owns the new block. Returns false (array unchanged) when newCount cannot be
// represented or memory runs out.
template <class Array>
bool reserveElements(Array *a, int64_t oldCount, int64_t newCount) {
  using T = ElementOf<Array>;
  if (newCount <= a->allocated) return true;
  if (newCount > kMaxElements) return false;
  int64_t capacity = std::max<int64_t>(a->allocated, 16);
  while (capacity < newCount) capacity *= 2;
  capacity = std::min(capacity, kMaxElements);
  T *block = static_cast<T *>(std::calloc(static_cast<size_t>(capacity), sizeof(T)));
  if (block == nullptr) return false;
  const int64_t keep = std::clamp<int64_t>(oldCount, 0, a->allocated);
  if (keep > 0 && a->values != nullptr) std::memcpy(block, a->values, static_cast<size_t>(keep) * sizeof(T));
  if (a->ownsValues) std::free(a->values);
  a->values = block;
  a->allocated = static_cast<int32_t>(capacity);
  a->ownsValues = true;
  return true;
}

// Sets the first dimension of an output to n and makes room for at least n
// elements (even when another dimension is 0, since the routines write n
// values). An output without dimensions gets one. On failure the output is
// left with first dimension 0 and false is returned.
template <class Array>
bool resizeFirstDimension(Array *a, int32_t n) {
  if (a == nullptr) return false;
  if (a->dimCount < 1 || a->shape == nullptr) {
    auto *shape = static_cast<int32_t *>(std::calloc(1, sizeof(int32_t)));
    if (shape == nullptr) return false;
    std::free(a->shape);
    a->shape = shape;
    a->dimCount = 1;
  }
  const int64_t oldCount = elementCount(a);
  a->shape[0] = std::max<int32_t>(n, 0);
  const int64_t newCount = std::max<int64_t>(elementCount(a), a->shape[0]);
  if (!reserveElements(a, oldCount, newCount)) {
    a->shape[0] = 0;
    return false;
  }
  return true;
}

// Zero-filled scratch storage released on scope exit; ok() is false when
// the allocation failed.
template <class T>
class Scratch {
 public:
  explicit Scratch(size_t count)
      : data_(static_cast<T *>(std::calloc(std::max<size_t>(count, 1), sizeof(T)))) {}
  ~Scratch() { std::free(data_); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  bool ok() const { return data_ != nullptr; }
  T *data() { return data_; }
  T &operator[](size_t k) { return data_[k]; }

 private:
  T *data_;
};

}  // namespace tavric::numerics

#endif
