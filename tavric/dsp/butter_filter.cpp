// First-order Butterworth IIR filter. Coefficient and history arrays are
// obtained once at init with room for a band-pass (three entries), and the
// setters copy designs into them, so switching between low-pass and
// band-pass never leaves a shorter array behind a longer recurrence.
#include "tavric/dsp/butter_filter.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "tavric/dsp/butterworth.h"
#include "tavric/platform/record_layout_internal.h"

// Native callers read the fields through the header.
static_assert(std::is_standard_layout_v<ButterFilter>);

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(ButterFilter, denominator) == 0);
static_assert(laid_out(offsetof(ButterFilter, numerator), 8, 4));
static_assert(laid_out(offsetof(ButterFilter, inputHistory), 16, 8));
static_assert(laid_out(offsetof(ButterFilter, outputHistory), 24, 12));
static_assert(laid_out(offsetof(ButterFilter, inputHistoryFloat), 32, 16));
static_assert(laid_out(offsetof(ButterFilter, outputHistoryFloat), 40, 20));
static_assert(laid_out(offsetof(ButterFilter, isBandPass), 48, 24));
static_assert(laid_out(offsetof(ButterFilter, averageLength), 52, 28));
static_assert(laid_out(offsetof(ButterFilter, averageRing), 56, 32));
static_assert(laid_out(offsetof(ButterFilter, averageIndex), 64, 36));
static_assert(laid_out(offsetof(ButterFilter, averageSum), 68, 40));
static_assert(laid_out_at_least(sizeof(ButterFilter), 72, 44));

namespace {

// Room for the longest recurrence, the band-pass: the current entry and two older ones.
constexpr int kSlots = 3;

template <typename T>
T *zeroed(int count) {
  // Returns null when memory is short, so the caller has to check; the caller also owns the block.
  return static_cast<T *>(std::calloc(static_cast<std::size_t>(count), sizeof(T)));
}

// Clears both precisions at once, whichever one the next samples will use.
void clear_histories(ButterFilter *filter) {
  for (int i = 0; i < kSlots; ++i) {
    filter->inputHistory[i] = 0.0;
    filter->outputHistory[i] = 0.0;
    filter->inputHistoryFloat[i] = 0.0f;
    filter->outputHistoryFloat[i] = 0.0f;
  }
}

// The recurrences, one sample each. They read only the first three entries.

double step_first_order(const double *bn, const double *an, double *h, double *g, double x) {
  // On entry h[1] and g[1] hold the previous input and output; the new pair is stored there only
  // after y is formed. With numerator {0.25, 0.25} and denominator {1, -0.5}, a step from 0 to 1
  // gives 0.25, then 0.25 + 0.25 + 0.125 = 0.625, closing in on 1.
  h[0] = x;
  const double y = (bn[0] * x + bn[1] * h[1] - an[1] * g[1]) / an[0];
  g[0] = y;
  h[1] = h[0];
  g[1] = y;
  return y;
}

double step_band_pass(const double *bn, const double *an, double *h, double *g, double x) {
  // Shift from the oldest entry down; the other way round the newest value would be copied into
  // all of them.
  h[2] = h[1];
  h[1] = h[0];
  h[0] = x;
  g[2] = g[1];
  g[1] = g[0];
  const double y = ((bn[0] * h[0] + bn[1] * h[1]) + bn[2] * h[2] - (an[1] * g[1] + an[2] * g[2])) / an[0];
  g[0] = y;
  return y;
}

// Single precision state, each sum formed in double and rounded to float.
// Written out beside the double recurrences rather than templated over
// both: where a value is rounded to float is the defined result, and each
// cast has to stay where a reader can check it.
float step_first_order(const double *bn, const double *an, float *h, float *g, float x) {
  h[0] = x;
  // The two sums are rounded to float separately before they are subtracted. Moving or merging
  // these casts changes the output bits.
  const float forward = static_cast<float>(bn[0] * static_cast<double>(x) + bn[1] * static_cast<double>(h[1]));
  const float feedback = static_cast<float>(an[1] * static_cast<double>(g[1]));
  const float y = static_cast<float>(static_cast<double>(forward - feedback) / an[0]);
  g[0] = y;
  h[1] = h[0];
  g[1] = y;
  return y;
}

float step_band_pass(const double *bn, const double *an, float *h, float *g, float x) {
  h[2] = h[1];
  h[1] = h[0];
  h[0] = x;
  g[2] = g[1];
  g[1] = g[0];
  const float forward = static_cast<float>((bn[0] * static_cast<double>(h[0]) + bn[1] * static_cast<double>(h[1])) +
                                           bn[2] * static_cast<double>(h[2]));
  const float feedback =
      static_cast<float>(an[1] * static_cast<double>(g[1]) + an[2] * static_cast<double>(g[2]));
  const float y = static_cast<float>(static_cast<double>(forward - feedback) / an[0]);
  g[0] = y;
  return y;
}

// The double and float overloads share the coefficients but keep separate histories, so samples
// sent through one do not advance the recurrence of the other.
double step(ButterFilter *filter, double x) {
  return filter->isBandPass != 0
             ? step_band_pass(filter->numerator, filter->denominator, filter->inputHistory, filter->outputHistory, x)
             : step_first_order(filter->numerator, filter->denominator, filter->inputHistory, filter->outputHistory, x);
}

float step(ButterFilter *filter, float x) {
  return filter->isBandPass != 0 ? step_band_pass(filter->numerator, filter->denominator, filter->inputHistoryFloat,
                                                  filter->outputHistoryFloat, x)
                                 : step_first_order(filter->numerator, filter->denominator,
                                                    filter->inputHistoryFloat, filter->outputHistoryFloat, x);
}

// Also guards advance_average, whose remainder needs a length above 0.
bool has_average(const ButterFilter *filter) { return filter->averageLength > 0 && filter->averageRing != nullptr; }

void advance_average(ButterFilter *filter) { filter->averageIndex = (filter->averageIndex + 1) % filter->averageLength; }

// The warm-up reads in[1], in[2], in[3]; with exactly three samples the last
// one stands in for the missing in[3], as if the input were held.
template <typename T>
T warmup_input(const T *in, int count, int j) {
  // Reflects the input about its first sample: {10, 11, 12} gives 9, 8 and again 8, since j = 3 is
  // held at index 2.
  const int index = j < count ? j : count - 1;
  return static_cast<T>(2) * in[0] - in[index];
}

template <typename T>
void forward_pass(ButterFilter *filter, const T *in, int count, T *out) {
  // Fewer than three samples leave the output and the histories as they were.
  if (filter == nullptr || in == nullptr || out == nullptr || count < 3) return;
  // Online filtering uses the same histories, so its state is lost here, and a later online call
  // continues from the end of this array.
  clear_histories(filter);
  T *h;
  T *g;
  // T is float or double, and its size picks the matching pair of histories.
  if constexpr (sizeof(T) == sizeof(double)) {
    h = filter->inputHistory;
    g = filter->outputHistory;
  } else {
    h = filter->inputHistoryFloat;
    g = filter->outputHistoryFloat;
  }
  for (int j = 1; j <= 3; ++j) step_first_order(filter->numerator, filter->denominator, h, g, warmup_input(in, count, j));
  // Read before write, so in == out filters in place.
  for (int k = 0; k < count; ++k) out[k] = step(filter, in[k]);
}

// Continues the online histories over the array from its end to its start.
// A band-pass history is mirrored first so that its newest entry leads.
template <typename T>
void backward_pass(ButterFilter *filter, const T *in, int count, T *out) {
  // Nothing is cleared here: the pass starts from whatever the last forward or online call left,
  // so the outcome depends on the calls before it.
  if (filter == nullptr || in == nullptr || out == nullptr || count < 1) return;
  if (filter->isBandPass != 0) {
    auto swap = [](auto *v) {
      auto t = v[0];
      v[0] = v[2];
      v[2] = t;
    };
    if constexpr (sizeof(T) == sizeof(double)) {
      swap(filter->inputHistory);
      swap(filter->outputHistory);
    } else {
      swap(filter->inputHistoryFloat);
      swap(filter->outputHistoryFloat);
    }
  }
  // Each result goes to the index of its input, so the output stays in time order and in == out
  // works here too.
  for (int k = count - 1; k >= 0; --k) out[k] = step(filter, in[k]);
}

// Copies `count` designed coefficients into the filter's fixed arrays.
void store(double *dst, const double *src, int count) {
  // The unused tail is set to 0, so a low-pass stored after a band-pass keeps no third
  // coefficient.
  for (int i = 0; i < kSlots; ++i) dst[i] = i < count ? src[i] : 0.0;
}

}  // namespace

extern "C" {

// Also takes a partly built filter, since free ignores null members; ButterFilter_init relies on
// this. The caller's own pointer is not cleared.
void ButterFilter_dealloc(ButterFilter *filter) {
  if (filter == nullptr) return;
  std::free(filter->averageRing);
  std::free(filter->denominator);
  std::free(filter->numerator);
  std::free(filter->inputHistory);
  std::free(filter->outputHistory);
  std::free(filter->inputHistoryFloat);
  std::free(filter->outputHistoryFloat);
  std::free(filter);
}

void ButterFilter_init(ButterFilter **slot) {
  if (slot == nullptr) return;
  // Whatever the slot holds is released first, so it must be null or a live filter, not an
  // uninitialised pointer.
  ButterFilter_dealloc(*slot);
  *slot = nullptr;
  // Zeroed memory means low-pass form and no averaging. The coefficients are zero as well, so a
  // setter must run before the first sample, because the recurrences divide by denominator[0].
  auto *filter = static_cast<ButterFilter *>(std::calloc(1, sizeof(ButterFilter)));
  if (filter == nullptr) return;
  filter->denominator = zeroed<double>(kSlots);
  filter->numerator = zeroed<double>(kSlots);
  filter->inputHistory = zeroed<double>(kSlots);
  filter->outputHistory = zeroed<double>(kSlots);
  filter->inputHistoryFloat = zeroed<float>(kSlots);
  filter->outputHistoryFloat = zeroed<float>(kSlots);
  // The slot receives the filter only when every array exists; otherwise it stays null.
  if (filter->denominator == nullptr || filter->numerator == nullptr || filter->inputHistory == nullptr ||
      filter->outputHistory == nullptr || filter->inputHistoryFloat == nullptr ||
      filter->outputHistoryFloat == nullptr) {
    ButterFilter_dealloc(filter);
    return;
  }
  *slot = filter;
}

void ButterFilter_setLowPassNormalizedFrequency(ButterFilter *filter, int averageLength, float cutoff) {
  if (filter == nullptr) return;
  filter->averageLength = averageLength;
  // A length of 0 or less switches averaging off through has_average; an older ring stays
  // allocated until it is replaced or the filter is released.
  if (averageLength > 0) {
    std::free(filter->averageRing);
    filter->averageRing = zeroed<float>(averageLength);
    // A fresh ring holds zeros, so the sum and the oldest slot must match it.
    filter->averageIndex = 0;
    filter->averageSum = 0.0f;
    // Without a ring the filter goes on unaveraged.
    if (filter->averageRing == nullptr) filter->averageLength = 0;
  }
  const double f = static_cast<double>(cutoff);
  double *den = dcof_bwlp(1, f);
  int *c = ccof_bwlp(1);
  // If either design array is missing, the previous coefficients and filter form stay in force,
  // although the averaging above has already changed. The histories are kept in both cases.
  if (den != nullptr && c != nullptr) {
    const double s = sf_bwlp(1, f);
    const double num[2] = {c[0] * s, c[1] * s};
    store(filter->denominator, den, 2);
    store(filter->numerator, num, 2);
    filter->isBandPass = 0;
  }
  // The design functions return blocks that belong to the caller; store has copied what is needed,
  // and free accepts null.
  std::free(den);
  std::free(c);
}

void ButterFilter_setBandPassFromHr(ButterFilter *filter, float heartRate, float sampleRate) {
  if (filter == nullptr) return;
  const double nyquist = 0.5 * static_cast<double>(sampleRate);
  // The band is 10 percent either side of the heart rate, as a fraction of half the sample rate,
  // so both arguments need the same time unit. For 1.2 per second at 64 samples per second the
  // edges are 1.08 / 32 = 0.03375 and 1.32 / 32 = 0.04125.
  const double f1 = 0.9 * static_cast<double>(heartRate) / nyquist;
  const double f2 = 1.1 * static_cast<double>(heartRate) / nyquist;
  double *den = dcof_bwbp(1, f1, f2);
  int *c = ccof_bwbp(1);
  if (den != nullptr && c != nullptr) {
    const double s = sf_bwbp(1, f1, f2);
    const double num[3] = {c[0] * s, c[1] * s, c[2] * s};
    store(filter->denominator, den, 3);
    store(filter->numerator, num, 3);
    filter->isBandPass = 1;
  }
  std::free(den);
  std::free(c);
}

float ButterFilter_filtOnline(ButterFilter *filter, float x) {
  if (filter == nullptr) return 0.0f;
  float input = x;
  if (has_average(filter)) {
    float *slot = filter->averageRing + filter->averageIndex;
    // The slot holds the oldest sample, which must leave the sum before it is overwritten. The sum
    // is always divided by the full length, so a fresh ring of 4 fed with 4s averages 1, 2, 3,
    // then 4.
    filter->averageSum = filter->averageSum - *slot + x;
    *slot = x;
    advance_average(filter);
    input = filter->averageSum / static_cast<float>(filter->averageLength);
  }
  return step(filter, input);
}

float ButterFilter_filtOnlineDouble(ButterFilter *filter, double x) {
  if (filter == nullptr) return 0.0f;
  double input = x;
  if (has_average(filter)) {
    float *slot = filter->averageRing + filter->averageIndex;
    // The ring and its sum are float even here, so with averaging on the recurrence gets a value
    // of float precision; without it x enters as a full double.
    filter->averageSum = static_cast<float>(static_cast<double>(filter->averageSum - *slot) + x);
    *slot = static_cast<float>(x);
    advance_average(filter);
    input = static_cast<double>(filter->averageSum / static_cast<float>(filter->averageLength));
  }
  return static_cast<float>(step(filter, input));
}

void ButterFilter_filt(ButterFilter *filter, const float *in, int count, float *out, int direction) {
  // Only 1 runs from the end to the start; any other direction runs forward. Neither way applies
  // the moving average.
  if (direction == 1) {
    backward_pass(filter, in, count, out);
  } else {
    forward_pass(filter, in, count, out);
  }
}

void ButterFilter_filtDouble(ButterFilter *filter, const double *in, int count, double *out, int direction) {
  if (direction == 1) {
    backward_pass(filter, in, count, out);
  } else {
    forward_pass(filter, in, count, out);
  }
}

void ButterFilter_filtFilt(ButterFilter *filter, const float *in, int count, float *out) {
  forward_pass(filter, in, count, out);
  forward_pass(filter, in, count, out);
}

void ButterFilter_filtFiltDouble(ButterFilter *filter, const double *in, int count, double *out) {
  forward_pass(filter, in, count, out);
  forward_pass(filter, in, count, out);
}

}  // extern "C"
