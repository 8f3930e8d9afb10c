// Small owners for the C arrays, so a failing assertion cannot leak them.
#ifndef TAVRIC_TESTS_NUMERICS_TEST_ARRAYS_H
#define TAVRIC_TESTS_NUMERICS_TEST_ARRAYS_H

#include <memory>
#include <vector>

#include "tavric/numerics/emx_array.h"

namespace tavric_test {

// Ties the emx C arrays to std::unique_ptr: one deleter picks the matching destroy function by
// overload, the column builders copy a vector into a new n-by-1 array that the caller owns, and
// valuesOf copies such an array back into a vector.
struct EmxDeleter {
  void operator()(emxArray_real_T *a) const { emxDestroyArray_real_T(a); }
  void operator()(emxArray_real32_T *a) const { emxDestroyArray_real32_T(a); }
  void operator()(emxArray_int32_T *a) const { emxDestroyArray_int32_T(a); }
};
using Real = std::unique_ptr<emxArray_real_T, EmxDeleter>;
using Real32 = std::unique_ptr<emxArray_real32_T, EmxDeleter>;
using Int32 = std::unique_ptr<emxArray_int32_T, EmxDeleter>;

// An owned one-column array holding a copy of values.
inline Real column(const std::vector<double> &values) {
  Real a(emxCreate_real_T(static_cast<int>(values.size()), 1));
  for (size_t k = 0; k < values.size(); ++k) a->values[k] = values[k];
  return a;
}

inline Real32 column32(const std::vector<float> &values) {
  Real32 a(emxCreate_real32_T(static_cast<int>(values.size()), 1));
  for (size_t k = 0; k < values.size(); ++k) a->values[k] = values[k];
  return a;
}

inline Int32 columnInt(const std::vector<int32_t> &values) {
  Int32 a(emxCreate_int32_T(static_cast<int>(values.size()), 1));
  for (size_t k = 0; k < values.size(); ++k) a->values[k] = values[k];
  return a;
}

// Copies shape[0] elements, which is the whole content only for a one-column array; a wider one
// would come back cut to its first shape[0] values.
inline std::vector<double> valuesOf(const emxArray_real_T *a) { return {a->values, a->values + a->shape[0]}; }
inline std::vector<float> valuesOf(const emxArray_real32_T *a) { return {a->values, a->values + a->shape[0]}; }

}  // namespace tavric_test

#endif
