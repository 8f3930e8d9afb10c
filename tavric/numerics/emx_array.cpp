/*
 * Builds and frees the dynamic arrays that the numerical routines exchange, for double, float and
 * int32 elements. The exported functions are thin C entry points: the two-dimensional ones pass
 * through create2D, the N-dimensional ones go straight to createArray, and a flag selects fresh
 * zeroed storage or a view of the caller's data. That choice is recorded in ownsValues, which
 * destroyArray later consults to decide whether the elements are freed. Compile-time checks pin
 * the record layout that C callers rely on.
 */
#include "tavric/numerics/emx_array.h"

#include <cstddef>
#include <cstdlib>
#include <type_traits>

#include "tavric/numerics/emx_array_internal.h"
#include "tavric/platform/record_layout_internal.h"

namespace {

using tavric::numerics::dimensionProduct;
using tavric::numerics::ElementOf;
using tavric::numerics::kMaxElements;

static_assert(std::is_standard_layout_v<emxArray_real_T>);
static_assert(std::is_standard_layout_v<emxArray_real32_T>);
static_assert(std::is_standard_layout_v<emxArray_int32_T>);
static_assert(offsetof(emxArray_real_T, values) == 0 && offsetof(emxArray_real32_T, shape) == sizeof(void *));

using tavric::platform::laid_out;

// The three arrays keep their fields and size, on 64-bit targets and on
// 32-bit ARM (the second figure).
template <typename Array>
constexpr bool fields_in_place() {
  // The sizes include tail padding: on 64-bit targets ownsValues ends at byte 25 and pointer
  // alignment rounds the record up to 32; with 4-byte pointers it ends at 17 and rounds to 20.
  return offsetof(Array, values) == 0 && laid_out(offsetof(Array, shape), 8, 4) &&
         laid_out(offsetof(Array, allocated), 16, 8) && laid_out(offsetof(Array, dimCount), 20, 12) &&
         laid_out(offsetof(Array, ownsValues), 24, 16) && laid_out(sizeof(Array), 32, 20);
}
static_assert(fields_in_place<emxArray_real_T>());
static_assert(fields_in_place<emxArray_real32_T>());
static_assert(fields_in_place<emxArray_int32_T>());

// One body for every create operation. Negative lengths become 0; a count
// that int32 cannot hold, a wrapper over null data or a failed allocation
// leaves every dimension 0, so no record ever claims storage it lacks.
template <class Array>
Array *createArray(int n, const int *size, ElementOf<Array> *wrapped, bool wrap) {
  using T = ElementOf<Array>;
  auto *a = static_cast<Array *>(std::calloc(1, sizeof(Array)));
  if (a == nullptr) return nullptr;
  const int dims = n > 0 ? n : 0;
  // At least one slot is requested even without dimensions, because calloc of zero bytes may
  // return null and would be mistaken for a failed allocation.
  a->shape = static_cast<int32_t *>(std::calloc(static_cast<size_t>(dims > 0 ? dims : 1), sizeof(int32_t)));
  if (a->shape == nullptr) {
    std::free(a);
    return nullptr;
  }
  a->dimCount = dims;
  for (int k = 0; k < dims; ++k) a->shape[k] = (size != nullptr && size[k] > 0) ? size[k] : 0;
  // The product saturates just above the limit, so 50000 x 50000 (2.5e9, over 2147483647) is
  // refused here before the narrowing to int32 below.
  int64_t count = dimensionProduct(dims, a->shape);
  bool usable = count <= kMaxElements;
  if (wrap) {
    a->ownsValues = false;
    // Only the pointer is stored, so the caller's buffer must outlive every use of the array
    // through it.
    a->values = wrapped;
    if (wrapped == nullptr && count > 0) usable = false;
  } else {
    a->ownsValues = true;
    // An empty array skips the allocation and stays usable: values remains null from the zeroed
    // record.
    if (usable && count > 0) {
      a->values = static_cast<T *>(std::calloc(static_cast<size_t>(count), sizeof(T)));
      usable = a->values != nullptr;
    }
  }
  if (!usable) {
    for (int k = 0; k < dims; ++k) a->shape[k] = 0;
    if (!wrap) a->values = nullptr;
    count = 0;
  }
  a->allocated = static_cast<int32_t>(count);
  return a;
}

template <class Array>
Array *create2D(int rows, int cols, ElementOf<Array> *wrapped, bool wrap) {
  // A local is enough, since createArray copies the lengths into the record's own shape.
  const int size[2] = {rows, cols};
  return createArray<Array>(2, size, wrapped, wrap);
}

template <class Array>
void destroyArray(Array *a) {
  if (a == nullptr) return;
  // The flag is read at this moment, not at creation: a wrapper that reserveElements has grown
  // owns its new block, which is freed here, while the caller's original buffer is left alone.
  if (a->ownsValues) std::free(a->values);
  std::free(a->shape);
  std::free(a);
}

}  // namespace

extern "C" {

emxArray_real_T *emxCreate_real_T(int rows, int cols) {
  return create2D<emxArray_real_T>(rows, cols, nullptr, false);
}
emxArray_real32_T *emxCreate_real32_T(int rows, int cols) {
  return create2D<emxArray_real32_T>(rows, cols, nullptr, false);
}
emxArray_int32_T *emxCreate_int32_T(int rows, int cols) {
  return create2D<emxArray_int32_T>(rows, cols, nullptr, false);
}

emxArray_real_T *emxCreateND_real_T(int n, const int *size) {
  return createArray<emxArray_real_T>(n, size, nullptr, false);
}
emxArray_real32_T *emxCreateND_real32_T(int n, const int *size) {
  return createArray<emxArray_real32_T>(n, size, nullptr, false);
}
emxArray_int32_T *emxCreateND_int32_T(int n, const int *size) {
  return createArray<emxArray_int32_T>(n, size, nullptr, false);
}

// Writes reach the caller's data only until the array grows; from then on it works on its own
// block.
emxArray_real_T *emxCreateWrapper_real_T(double *data, int rows, int cols) {
  return create2D<emxArray_real_T>(rows, cols, data, true);
}
emxArray_real32_T *emxCreateWrapper_real32_T(float *data, int rows, int cols) {
  return create2D<emxArray_real32_T>(rows, cols, data, true);
}
emxArray_int32_T *emxCreateWrapper_int32_T(int32_t *data, int rows, int cols) {
  return create2D<emxArray_int32_T>(rows, cols, data, true);
}

emxArray_real_T *emxCreateWrapperND_real_T(double *data, int n, const int *size) {
  return createArray<emxArray_real_T>(n, size, data, true);
}
emxArray_real32_T *emxCreateWrapperND_real32_T(float *data, int n, const int *size) {
  return createArray<emxArray_real32_T>(n, size, data, true);
}
emxArray_int32_T *emxCreateWrapperND_int32_T(int32_t *data, int n, const int *size) {
  return createArray<emxArray_int32_T>(n, size, data, true);
}

void emxDestroyArray_real_T(emxArray_real_T *array) { destroyArray(array); }
void emxDestroyArray_real32_T(emxArray_real32_T *array) { destroyArray(array); }
void emxDestroyArray_int32_T(emxArray_int32_T *array) { destroyArray(array); }

}  // extern "C"
