// The exported numerical routines with arrays of odd shapes (no dimensions,
// a zero or negative dimension, rows instead of columns, a first dimension
// larger than the storage behind it), outputs that must grow out of a
// caller's small buffer, the input used as its own output, and values that
// include NaN, infinities, zeros and subnormals.
//
// Input: one byte selects the routine, then the arrays' shapes and values
// are taken from the rest by FuzzedDataProvider.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tavric/numerics/detrend.h"
#include "tavric/numerics/emx_array.h"
#include "tavric/numerics/locally_weighted_regression.h"
#include "tavric/numerics/lomb_scargle.h"
#include "tavric/numerics/poly_filter.h"
#include "tavric/numerics/trapz.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

constexpr int kMaxLength = 96;

template <class T>
T specialOrValue(FuzzedDataProvider &in, double scale) {
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return std::numeric_limits<T>::quiet_NaN();
    case 1: return std::numeric_limits<T>::infinity();
    case 2: return -std::numeric_limits<T>::infinity();
    case 3: return T(0);
    case 4: return std::numeric_limits<T>::denorm_min();
    case 5: return std::numeric_limits<T>::max();
    default: return static_cast<T>(in.ConsumeFloatingPointInRange<double>(-scale, scale));
  }
}

// Owned storage or a wrapper over a vector the caller keeps; 0, 1 or 2
// dimensions; optionally a first dimension that claims more than is there.
template <class Array, class T, class CreateND, class WrapND>
Array *makeArray(FuzzedDataProvider &in, std::vector<T> &storage, const std::vector<T> &values, CreateND create,
                 WrapND wrap) {
  const int count = static_cast<int>(values.size());
  const int layout = in.ConsumeIntegralInRange<int>(0, 5);
  int dims[2] = {count, 1};
  int n = 2;
  if (layout == 1) { dims[0] = 1; dims[1] = count; }  // a row
  if (layout == 2) n = 1;
  if (layout == 3) { dims[1] = 0; }                     // a zero second dimension
  Array *a;
  if (in.ConsumeBool()) {
    storage = values;
    storage.resize(static_cast<size_t>(count) + 1);
    a = wrap(storage.data(), n, dims);
  } else {
    a = create(n, dims);
    if (a != nullptr && count > 0 && a->allocated >= count) std::memcpy(a->values, values.data(), values.size() * sizeof(T));
  }
  if (a == nullptr) fail();
  if (layout == 4 && a->dimCount >= 1) a->shape[0] = in.ConsumeIntegralInRange<int>(-3, kMaxLength * 4);
  if (layout == 5 && a->dimCount >= 1) a->shape[0] = -in.ConsumeIntegralInRange<int>(1, 100);
  return a;
}

emxArray_real_T *makeReal(FuzzedDataProvider &in, std::vector<double> &storage, const std::vector<double> &v) {
  return makeArray<emxArray_real_T, double>(in, storage, v, emxCreateND_real_T, emxCreateWrapperND_real_T);
}
emxArray_real32_T *makeReal32(FuzzedDataProvider &in, std::vector<float> &storage, const std::vector<float> &v) {
  return makeArray<emxArray_real32_T, float>(in, storage, v, emxCreateND_real32_T, emxCreateWrapperND_real32_T);
}

// An output the routine has to size: small or empty, owned or a wrapper.
template <class Array, class T, class CreateND, class WrapND>
Array *makeOutput(FuzzedDataProvider &in, std::vector<T> &storage, CreateND create, WrapND wrap) {
  const int count = in.ConsumeIntegralInRange<int>(0, 20);
  int dims[2] = {count, 1};
  const int n = in.ConsumeIntegralInRange<int>(0, 2);
  if (in.ConsumeBool()) {
    storage.assign(static_cast<size_t>(count) + 1, T(7));
    return wrap(storage.data(), n, dims);
  }
  return create(n, dims);
}

// After a routine sized an output to n, its storage really holds n values.
template <class Array>
int32_t checkedLength(const Array *a, int32_t expected) {
  if (a->dimCount < 1 || a->shape == nullptr) fail();
  if (a->shape[0] != expected && a->shape[0] != 0) fail();
  if (a->shape[0] > a->allocated) fail();
  volatile double sink = 0;
  for (int32_t k = 0; k < a->shape[0]; ++k) sink = sink + static_cast<double>(a->values[k]);
  return a->shape[0];
}

template <class T>
std::vector<T> values(FuzzedDataProvider &in, double scale) {
  std::vector<T> v(static_cast<size_t>(in.ConsumeIntegralInRange<int>(0, kMaxLength)));
  for (auto &x : v) x = specialOrValue<T>(in, scale);
  return v;
}

template <class Array>
int32_t firstLength(const Array *a) {
  if (a->dimCount < 1) return 1;
  int32_t n = a->shape[0];
  if (n < 0) n = 0;
  return n < a->allocated ? n : a->allocated;
}

void runDetrend(FuzzedDataProvider &in) {
  std::vector<double> xs, ys;
  emxArray_real_T *x = makeReal(in, xs, values<double>(in, 1e6));
  const int linear = in.ConsumeIntegral<int8_t>();
  const int32_t n = firstLength(x);
  if (in.ConsumeBool()) {
    detrendC(x, linear, x);  // in place
    checkedLength(x, n);
  } else {
    emxArray_real_T *y = makeOutput<emxArray_real_T, double>(in, ys, emxCreateND_real_T, emxCreateWrapperND_real_T);
    detrendC(x, linear, y);
    checkedLength(y, n);
    emxDestroyArray_real_T(y);
  }
  emxDestroyArray_real_T(x);
}

void runLomb(FuzzedDataProvider &in) {
  std::vector<double> xs, ts, ps, fs;
  emxArray_real_T *x = makeReal(in, xs, values<double>(in, 1e3));
  // Increasing times over at most about half an hour, so the grid stays small
  // enough to compute; some inputs break the order or carry non-finite times.
  std::vector<double> tv(static_cast<size_t>(in.ConsumeIntegralInRange<int>(0, kMaxLength)));
  double clock = in.ConsumeFloatingPointInRange<double>(-1e3, 1e3);
  const bool wild = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  for (auto &t : tv) {
    clock += in.ConsumeFloatingPointInRange<double>(wild ? -30.0 : 0.0, 30.0);
    t = wild && in.ConsumeIntegralInRange<int>(0, 15) == 0 ? specialOrValue<double>(in, 1e3) : clock;
  }
  emxArray_real_T *t = makeReal(in, ts, tv);
  emxArray_real_T *P = makeOutput<emxArray_real_T, double>(in, ps, emxCreateND_real_T, emxCreateWrapperND_real_T);
  emxArray_real_T *f = makeOutput<emxArray_real_T, double>(in, fs, emxCreateND_real_T, emxCreateWrapperND_real_T);
  lombC(x, t, P, f);
  if (P->dimCount < 1 || f->dimCount < 1 || P->shape[0] != f->shape[0]) fail();
  checkedLength(P, P->shape[0]);
  checkedLength(f, f->shape[0]);
  emxDestroyArray_real_T(f);
  emxDestroyArray_real_T(P);
  emxDestroyArray_real_T(t);
  emxDestroyArray_real_T(x);
}

void runTrapz(FuzzedDataProvider &in) {
  std::vector<double> xs, ys;
  emxArray_real_T *x = makeReal(in, xs, values<double>(in, 1e6));
  emxArray_real_T *y = makeReal(in, ys, values<double>(in, 1e6));
  const double r = trapzC(in.ConsumeBool() ? x : nullptr, y);
  if (firstLength(y) < 2 && r != 0.0) fail();
  emxDestroyArray_real_T(y);
  emxDestroyArray_real_T(x);
}

void runPolyFilter(FuzzedDataProvider &in) {
  std::vector<float> xs, ys;
  emxArray_real32_T *x = makeReal32(in, xs, values<float>(in, 10.0));
  const int32_t n = firstLength(x);
  emxArray_real32_T *y =
      makeOutput<emxArray_real32_T, float>(in, ys, emxCreateND_real32_T, emxCreateWrapperND_real32_T);
  polyFilter(x, y);
  checkedLength(y, n);
  emxDestroyArray_real32_T(y);
  emxDestroyArray_real32_T(x);
}

void runRegression(FuzzedDataProvider &in) {
  std::vector<float> xs, ys;
  std::vector<int32_t> ws;
  emxArray_real32_T *x = makeReal32(in, xs, values<float>(in, 1e4));
  const int32_t n = firstLength(x);
  std::vector<int32_t> lengths(static_cast<size_t>(in.ConsumeIntegralInRange<int>(0, 5)));
  for (auto &l : lengths) {
    l = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegral<int32_t>()
                                                   : in.ConsumeIntegralInRange<int32_t>(-2, 40);
  }
  int wdims[2] = {static_cast<int>(lengths.size()), 1};
  lengths.push_back(0);
  emxArray_int32_T *w = emxCreateWrapperND_int32_T(lengths.data(), in.ConsumeBool() ? 2 : 1, wdims);
  int endIndex = in.ConsumeIntegralInRange<int>(-2, n + 3);
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) endIndex = in.ConsumeIntegral<int>();
  float headCount = static_cast<float>(in.ConsumeIntegralInRange<int>(-2, n + 3));
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) headCount = specialOrValue<float>(in, 1e9);
  emxArray_real32_T *y =
      makeOutput<emxArray_real32_T, float>(in, ys, emxCreateND_real32_T, emxCreateWrapperND_real32_T);
  locallyWeightedRegression(x, w, endIndex, headCount, y);
  checkedLength(y, n);
  emxDestroyArray_real32_T(y);
  emxDestroyArray_int32_T(w);
  emxDestroyArray_real32_T(x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: runDetrend(in); break;
    case 1: runLomb(in); break;
    case 2: runTrapz(in); break;
    case 3: runPolyFilter(in); break;
    case 4: runRegression(in); break;
  }
  // Null arrays are refused, not dereferenced.
  trapzC(nullptr, nullptr);
  return 0;
}
