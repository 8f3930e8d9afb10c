#include "tavric/dsp/moving_average.h"

#include <cstdlib>
#include <type_traits>

#include "tavric/platform/record_layout_internal.h"

// Native callers read the fields through the header.
static_assert(std::is_standard_layout_v<MovingAverage>);

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(MovingAverage, length) == 0);
static_assert(offsetof(MovingAverage, count) == 4);
static_assert(offsetof(MovingAverage, position) == 8);
static_assert(offsetof(MovingAverage, isGrowing) == 12);
static_assert(offsetof(MovingAverage, ring) == 16);
static_assert(laid_out(offsetof(MovingAverage, sum), 24, 20));
static_assert(laid_out_at_least(sizeof(MovingAverage), 28, 24));

extern "C" {

void MovingAverage_dealloc(MovingAverage *average) {
  if (average == nullptr) return;
  std::free(average->ring);
  std::free(average);
}

void MovingAverage_init(MovingAverage **slot, int isGrowing, int length, float initial) {
  if (slot == nullptr) return;
  MovingAverage_dealloc(*slot);
  auto *average = static_cast<MovingAverage *>(std::calloc(1, sizeof(MovingAverage)));
  *slot = average;
  if (average == nullptr) return;
  average->isGrowing = isGrowing;
  if (length <= 0) return;
  average->ring = static_cast<float *>(std::calloc(static_cast<std::size_t>(length), sizeof(float)));
  if (average->ring == nullptr) return;
  average->length = length;
  // With length 4 and initial 2 the sum starts at 8, so a first input of 6 returns (8 + 6 - 2) / 4
  // = 3.
  if (isGrowing != 1) {
    for (int i = 0; i < length; ++i) average->ring[i] = initial;
    average->count = length;
    average->sum = static_cast<float>(length) * initial;
  }
}

float MovingAverage_filt(MovingAverage *average, float x) {
  if (average == nullptr || average->ring == nullptr || average->length <= 0) return 0.0f;
  if (average->isGrowing == 1 && average->count < average->length) ++average->count;
  float *slot = average->ring + average->position;
  // While growing, unfilled slots hold 0 and subtract nothing: with length 3, inputs 3 and 5
  // return 3 and 4.
  average->sum = (average->sum + x) - *slot;
  *slot = x;
  average->position = average->position + 1 == average->length ? 0 : average->position + 1;
  return average->sum / static_cast<float>(average->count);
}

}  // extern "C"
