// The Butterworth design routines with any order and any frequencies
// (outside 0..1, equal or reversed band edges, NaN, infinities), and the
// filter objects driven with odd parameters: ButterFilter with any cutoff,
// moving-average length, band and array operation; FirFilter with any tap
// count and stride; KalmanFilter with any size, step count and noise. Every
// array handed in is a heap block of exactly the stated length.
//
// Input: a sequence of operations read by FuzzedDataProvider; orders and
// sizes are bounded so that one input stays quick (the work of a design
// grows with the square of its order).
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "tavric/dsp/butter_filter.h"
#include "tavric/dsp/butterworth.h"
#include "tavric/dsp/fir_filter.h"
#include "tavric/dsp/kalman_filter.h"

namespace {

// A trap raises a fatal signal that the fuzzer records as a crash, and unlike assert it stays
// active when NDEBUG is defined.
[[noreturn]] void fail() { __builtin_trap(); }

// Half of the selector values (6 to 11) give a frequency in 0..1, one gives any finite double and
// five give fixed edge values. A provider that has run dry returns the low end of each range, so
// an exhausted input yields NaN here.
double frequency(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange<int>(0, 11)) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return std::numeric_limits<double>::infinity();
    case 2: return -std::numeric_limits<double>::infinity();
    case 3: return 0.0;
    case 4: return 1.0;
    case 5: return in.ConsumeFloatingPoint<double>();
    default: return in.ConsumeProbability<double>();
  }
}

// A quarter of the selector values are extremes. The others are whole numbers within 70000 of
// zero, which pass the 16-bit range on both sides and are still exact in a float.
float sample(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return std::numeric_limits<float>::infinity();
    case 2: return std::numeric_limits<float>::max();
    case 3: return std::numeric_limits<float>::denorm_min();
    default: return static_cast<float>(in.ConsumeIntegralInRange<int>(-70000, 70000));
  }
}

// One selector value in sixteen gives an order of zero or less, the refusal path. Otherwise a coin
// picks small orders up to 8 or large ones up to 160, the bound that keeps a design quick.
int order(FuzzedDataProvider &in) {
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return in.ConsumeIntegralInRange<int>(-1000, 0);
  return in.ConsumeIntegralInRange<int>(1, in.ConsumeBool() ? 8 : 160);
}

// A heap copy of exactly count elements, so a read past it is caught.
template <class T>
T *exactBlock(const std::vector<T> &v) {
  // An empty vector still gets a one-element block, because malloc(0) may return null and the
  // callee would then see a null array instead of an empty one. The caller frees the block.
  auto *p = static_cast<T *>(std::malloc(std::max<size_t>(v.size(), 1) * sizeof(T)));
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(T));
  return p;
}

// Each complex value takes two doubles. n must not be negative, as the cast would wrap to a huge
// size; callers clamp it first.
std::vector<double> complexValues(FuzzedDataProvider &in, int n) {
  std::vector<double> v(2 * static_cast<size_t>(n));
  for (auto &x : v) x = in.ConsumeFloatingPointInRange<double>(-2.0, 2.0);
  return v;
}

// Order and both frequencies are drawn before the routine is chosen, even for routines that ignore
// them. Each returned array belongs to this function and is freed in its own case.
void design(FuzzedDataProvider &in) {
  const int n = order(in);
  const double f1 = frequency(in);
  const double f2 = frequency(in);
  const int which = in.ConsumeIntegralInRange<int>(0, 13);
  // Ties the result to n in both directions, so it suits only the routines called with n; those
  // called with m carry their own checks.
  auto expectNullBelowOne = [n](const void *p) {
    if (n < 1 && p != nullptr) fail();
    if (n >= 1 && p == nullptr) fail();  // memory is there: a design is due
  };
  switch (which) {
    case 0:
    case 1: {
      double *a = which == 0 ? dcof_bwlp(n, f1) : dcof_bwhp(n, f1);
      expectNullBelowOne(a);
      // The comparison is exact even for NaN or infinite frequencies: the leading coefficient may
      // not depend on them, and a NaN there fails too.
      if (a && a[0] != 1.0) fail();
      // Touching the last element lets the address sanitizer catch a block that is too short, and
      // volatile keeps the read from being optimised away. Order 1 must give two values, so index
      // 1 is read.
      if (a) { volatile double s = a[2 * n - 1]; (void)s; }
      std::free(a);
      break;
    }
    case 2:
    case 3: {
      double *a = which == 2 ? dcof_bwbp(n, f1, f2) : dcof_bwbs(n, f1, f2);
      expectNullBelowOne(a);
      if (a && a[0] != 1.0) fail();
      // A band design has twice the order, hence 4n values: order 1 is read at index 3.
      if (a) { volatile double s = a[4 * n - 1]; (void)s; }
      std::free(a);
      break;
    }
    case 4:
    case 5:
    case 6: {
      const int m = in.ConsumeIntegralInRange<int>(-2, 40);
      int *c = which == 4 ? ccof_bwlp(m) : which == 5 ? ccof_bwhp(m) : ccof_bwbp(m);
      // 33 is the last order whose largest binomial coefficient fits an int: C(33,16) is
      // 1166803110, while C(34,17) is 2333606220, above 2147483647. Outside 1..33 null is
      // required.
      const bool representable = m >= 1 && m <= 33;
      if ((c != nullptr) != representable) fail();
      if (c) {
        // The binomial coefficients add up to 2^m (with alternating signs
        // for the high-pass and band-pass, the absolute values do).
        const int count = which == 6 ? 2 * m + 1 : m + 1;
        // The sum needs 64 bits although each term fits an int: at m = 33 it is 2^33, or
        // 8589934592. For a band-pass of m = 2, five entries must have magnitudes adding up to 4.
        int64_t total = 0;
        for (int k = 0; k < count; ++k) total += std::llabs(c[k]);
        if (total != (int64_t{1} << m)) fail();
      }
      std::free(c);
      break;
    }
    case 7: {
      double *c = ccof_bwbs(n, f1, f2);
      expectNullBelowOne(c);
      if (c) { volatile double s = c[2 * n]; (void)s; }
      std::free(c);
      break;
    }
    // The four scaling factors are only computed, with no check on the value, since odd orders and
    // frequencies may give anything; the volatile store keeps the call's result in use.
    case 8: { volatile double s = sf_bwlp(n, f1); (void)s; break; }
    case 9: { volatile double s = sf_bwhp(n, f1); (void)s; break; }
    case 10: { volatile double s = sf_bwbp(n, f1, f2); (void)s; break; }
    case 11: { volatile double s = sf_bwbs(n, f1, f2); (void)s; break; }
    case 12: {
      const int m = in.ConsumeIntegralInRange<int>(-1, 64);
      std::vector<double> p = complexValues(in, std::max(m, 0));
      double *block = exactBlock(p);
      // Half the calls pass null in place of the array. With m of 1 or more no particular result
      // is demanded then, but one that comes back must hold 2m doubles.
      double *c = binomial_mult(m, in.ConsumeBool() ? block : nullptr);
      if (m < 1 && c) fail();
      if (c) { volatile double s = c[2 * m - 1]; (void)s; }
      std::free(c);
      std::free(block);
      break;
    }
    case 13: {
      const int m = in.ConsumeIntegralInRange<int>(-1, 64);
      std::vector<double> b = complexValues(in, std::max(m, 0));
      std::vector<double> c = complexValues(in, std::max(m, 0));
      double *bb = exactBlock(b);
      double *cb = exactBlock(c);
      // Only the second array is ever null. The result is read as 2m complex values, so m = 1 must
      // give four doubles.
      double *r = trinomial_mult(m, bb, in.ConsumeBool() ? cb : nullptr);
      if (m < 1 && r) fail();
      if (r) { volatile double s = r[4 * m - 1]; (void)s; }
      std::free(r);
      std::free(cb);
      std::free(bb);
      break;
    }
  }
}

// The filter outlives a single call: coefficients and history left by one operation shape the
// next. It is a reference to the pointer because case 0 passes a live filter to init again, and
// later operations use whatever pointer that leaves.
void butter(FuzzedDataProvider &in, ButterFilter *&filter) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: ButterFilter_init(&filter); if (!filter) fail(); break;
    case 1: {
      int average = in.ConsumeIntegralInRange<int>(-3, 300);
      if (in.ConsumeIntegralInRange<int>(0, 7) == 0) average = in.ConsumeIntegralInRange<int>(-1000000, 0);
      ButterFilter_setLowPassNormalizedFrequency(filter, average, static_cast<float>(frequency(in)));
      break;
    }
    case 2:
      ButterFilter_setBandPassFromHr(filter, sample(in) / 1000.0f, static_cast<float>(frequency(in) * 128.0));
      break;
    case 3:
    case 4: {
      const int k = in.ConsumeIntegralInRange<int>(1, 200);
      for (int i = 0; i < k; ++i) {
        // Float and double entry points are mixed on one filter, sharing its state. Scaling by 1e3
        // takes the largest float to about 3.4e41, finite as a double but beyond float range.
        if (in.ConsumeBool()) ButterFilter_filtOnline(filter, sample(in));
        else ButterFilter_filtOnlineDouble(filter, static_cast<double>(sample(in)) * 1e3);
      }
      break;
    }
    case 5:
    case 6: {
      // The raw count, negative or zero included, goes to the filter, while the blocks are sized
      // from the clamped one.
      int count = in.ConsumeIntegralInRange<int>(-4, 80);
      std::vector<float> v(static_cast<size_t>(std::max(count, 0)));
      for (auto &x : v) x = sample(in);
      const int direction = in.ConsumeIntegralInRange<int>(-1, 2);
      const bool inPlace = in.ConsumeBool();
      const bool asDouble = in.ConsumeBool();
      const bool twice = in.ConsumeBool();
      if (asDouble) {
        std::vector<double> d(v.begin(), v.end());
        double *src = exactBlock(d);
        // In place, both pointers are the same block, so the free below must skip dst. Otherwise
        // dst starts as a copy of the input and is never uninitialised.
        double *dst = inPlace ? src : exactBlock(d);
        if (twice) ButterFilter_filtFiltDouble(filter, src, count, dst);
        else ButterFilter_filtDouble(filter, src, count, dst, direction);
        if (dst != src) std::free(dst);
        std::free(src);
      } else {
        float *src = exactBlock(v);
        float *dst = inPlace ? src : exactBlock(v);
        if (twice) ButterFilter_filtFilt(filter, src, count, dst);
        else ButterFilter_filt(filter, src, count, dst, direction);
        if (dst != src) std::free(dst);
        std::free(src);
      }
      break;
    }
    case 7: {
      // The filter's own check: a zero-coefficient filter outputs nothing but
      // must not fault; a low-pass of a finite signal at a valid cutoff
      // settles on that signal.
      ButterFilter *fresh = nullptr;
      ButterFilter_init(&fresh);
      // Cutoffs run from 0.05 to 0.95. A much lower one would settle too slowly for the 4000 steps
      // below.
      const float cutoff = 0.05f + 0.9f * static_cast<float>(in.ConsumeProbability<double>());
      ButterFilter_setLowPassNormalizedFrequency(fresh, 0, cutoff);
      float y = 0.0f;
      for (int i = 0; i < 4000; ++i) y = ButterFilter_filtOnline(fresh, 1.0f);
      // Written as a negated less-than so that a NaN output fails as well.
      if (!(std::fabs(y - 1.0f) < 1e-3f)) fail();
      ButterFilter_dealloc(fresh);
      break;
    }
  }
}

void fir(FuzzedDataProvider &in) {
  int taps = in.ConsumeIntegralInRange<int>(-2, 130);
  int stride = in.ConsumeIntegralInRange<int>(-2, 12);
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
    // Products that do not fit an int are refused before anything is allocated.
    taps = in.ConsumeIntegralInRange<int>(1 << 16, std::numeric_limits<int>::max());
    // The smallest product here is 65536 * 65536 = 2^32, already past the int range.
    stride = in.ConsumeIntegralInRange<int>(1 << 16, std::numeric_limits<int>::max());
  }
  std::vector<float> kernel(static_cast<size_t>(std::clamp(taps, 0, 130)));
  for (auto &k : kernel) k = sample(in) / 65536.0f;
  // The block never holds more than 130 taps, so a larger count must go with a null kernel or the
  // filter could read past the end.
  const bool withTaps = in.ConsumeBool() && taps <= 130;
  float *block = exactBlock(kernel);
  FirFilter *filter = nullptr;
  FirFilter_init(&filter, taps, withTaps ? block : nullptr, stride);
  if (!filter) fail();
  // Length 0 means the parameters were refused, and the filter object still exists. The product is
  // computed only for a non-zero length; in the ordinary ranges it is at most 130 * 12 = 1560.
  if (filter->length != 0 && (filter->length != taps * stride || !withTaps)) fail();
  const int pushes = in.ConsumeIntegralInRange<int>(0, 600);
  for (int i = 0; i < pushes; ++i) {
    if (in.ConsumeBool()) FirFilter_filter(filter, sample(in));
    else FirFilter_filterAndSum(filter, sample(in), sample(in));
    // The position indexes the delay line and must have wrapped before each call returns; with
    // length 0 there is no valid index to check.
    if (filter->length > 0 && (filter->position < 0 || filter->position >= filter->length)) fail();
  }
  if (in.ConsumeBool()) FirFilter_init(&filter, taps, withTaps ? block : nullptr, stride);  // re-init releases
  FirFilter_dealloc(filter);
  // Freed last, so the kernel outlives both inits and the filter itself.
  std::free(block);
}

void kalman(FuzzedDataProvider &in) {
  const int n = in.ConsumeIntegralInRange<int>(-2, 48);
  const int steps = in.ConsumeIntegralInRange<int>(-5, 2000);
  double noise;
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: noise = std::numeric_limits<double>::quiet_NaN(); break;
    case 1: noise = -1e-3; break;
    case 2: noise = 0.0; break;
    case 3: noise = in.ConsumeFloatingPoint<double>(); break;
    // Ordinary noise values are powers of two from 1 down to 2^-40.
    default: noise = std::ldexp(1.0, -in.ConsumeIntegralInRange<int>(0, 40)); break;
  }
  KalmanFilter *filter = nullptr;
  KalmanFilter_init(&filter, steps, n, noise);
  if (!filter) fail();
  // A size of zero or less still yields a filter, one with no weights, and the pushes below run on
  // it too.
  if (filter->weightCount != (n > 0 ? n : 0)) fail();
  const int pushes = in.ConsumeIntegralInRange<int>(0, 400);
  for (int i = 0; i < pushes; ++i) {
    if (in.ConsumeIntegralInRange<int>(0, 4) == 0) {
      KalmanFilter_addInput(filter, sample(in), sample(in));
    } else {
      const float out = KalmanFilter_evaluate(filter, sample(in), sample(in));
      (void)out;
      // The motion score stays a fraction (or NaN when NaN came in).
      if (filter->motionScore < 0.0f || filter->motionScore > 1.0f) fail();
      if (filter->warmupCount < 0) fail();
    }
  }
  // Initialises again over a filter that has history; the pointer it leaves is the one released
  // below.
  if (in.ConsumeBool()) KalmanFilter_init(&filter, steps, n, noise);
  KalmanFilter_dealloc(filter);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  ButterFilter *filter = nullptr;
  ButterFilter_init(&filter);
  if (!filter) fail();
  // At most 24 operations run per input, since a single one can be costly. An operation begun on
  // the last bytes still completes, on range minimums.
  int budget = 24;
  while (in.remaining_bytes() > 0 && budget-- > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
      case 1: design(in); break;
      case 2:
      case 3: butter(in, filter); break;
      case 4: fir(in); break;
      case 5: kalman(in); break;
    }
  }
  ButterFilter_dealloc(filter);
  // Null objects are ignored.
  ButterFilter_dealloc(nullptr);
  FirFilter_dealloc(nullptr);
  KalmanFilter_dealloc(nullptr);
  return 0;
}
