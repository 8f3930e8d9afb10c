#include "tavric/activity/step_counter.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "tavric/dsp/filter_tables.h"
#include "tavric/platform/record_layout_internal.h"

static_assert(std::is_standard_layout_v<StepCounter>);

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(StepCounter, type) == 0);
static_assert(offsetof(StepCounter, previous2) == 4);
static_assert(offsetof(StepCounter, previous1) == 8);
static_assert(offsetof(StepCounter, lastMinimum) == 12);
static_assert(offsetof(StepCounter, streak) == 16);
static_assert(offsetof(StepCounter, inputHistory) == 24);
static_assert(offsetof(StepCounter, outputHistory) == 64);
static_assert(offsetof(StepCounter, lastPeakTime) == 104);
static_assert(offsetof(StepCounter, userData) == 112);
static_assert(laid_out(offsetof(StepCounter, callback), 120, 116));
static_assert(laid_out_at_least(sizeof(StepCounter), 128, 120));

namespace {

// Peak-to-trough amplitude a peak needs, per counter type.
constexpr std::array<float, 4> kPeakThreshold{10.0f, 10.0f, 30.0f, 0.0f};

constexpr int kStreakForEvent = 11;
constexpr double kMaxPeakGap = 2.0;

bool validType(int type) { return type >= 0 && type < static_cast<int>(kPeakThreshold.size()); }

// b0/a0 passes about 0.8–1.1 Hz at 32 samples/s, the rate of one arm swing
// (two steps); every counter type uses it, whatever a/b point at. The sums
// keep the order the coefficients are listed in, so results match bit for
// bit on every target.
double bandPass(StepCounter &c, double x) {
  for (int k = 4; k > 0; --k) {
    c.inputHistory[k] = c.inputHistory[k - 1];
    c.outputHistory[k] = c.outputHistory[k - 1];
  }
  c.inputHistory[0] = x;
  double forward = b0[0] * c.inputHistory[0];
  for (int k = 1; k < 5; ++k) forward = forward + b0[k] * c.inputHistory[k];
  double feedback = a0[1] * c.outputHistory[1];
  for (int k = 2; k < 5; ++k) feedback = feedback + a0[k] * c.outputHistory[k];
  const double y = forward - feedback;
  c.outputHistory[0] = y;
  return y;
}

}  // namespace

extern "C" {

void StepCounter_init(StepCounter **slot, int type) {
  if (slot == nullptr) return;
  StepCounter_dealloc(*slot);
  auto *counter = static_cast<StepCounter *>(std::calloc(1, sizeof(StepCounter)));
  *slot = counter;
  if (counter == nullptr) return;
  counter->type = type;
  counter->lastMinimum = 3.4028235e38f;
  switch (type) {
    case 0: a = a0; b = b0; break;
    case 1: a = a1; b = b1; break;
    case 2:
    case 3: a = a2; b = b2; break;
    default: break;
  }
}

void StepCounter_dealloc(StepCounter *counter) { std::free(counter); }

void StepCounter_addAcc(StepCounter *counter, int x, int y, int z, double time) {
  if (counter == nullptr) return;
  // Raw counts are small, but a native caller may pass any int: wrap rather
  // than overflow.
  const auto ux = static_cast<uint32_t>(x);
  const auto uy = static_cast<uint32_t>(y);
  const auto uz = static_cast<uint32_t>(z);
  uint32_t input;
  switch (counter->type) {
    case 0: input = uy + uz; break;
    case 1: input = 2u * ux; break;
    case 2: input = 2u * uy; break;
    case 3: input = 2u * uz; break;
    default: return;
  }
  StepCounter_type(counter, static_cast<int>(input), time);
}

void StepCounter_type(StepCounter *counter, int value, double time) {
  if (counter == nullptr || !validType(counter->type)) return;
  const float d = static_cast<float>(bandPass(*counter, static_cast<double>(static_cast<float>(value))));
  const float b = counter->previous2;
  const float c = counter->previous1;
  if (c > b && c > d) {
    const float amplitude = d - counter->lastMinimum;
    if (amplitude > kPeakThreshold[static_cast<size_t>(counter->type)]) {
      const double dt = time - counter->lastPeakTime;
      float cadence;
      if (dt < kMaxPeakGap) {
        if (counter->streak < INT_MAX) ++counter->streak;
        cadence = static_cast<float>(60.0 / dt);
      } else {
        counter->streak = static_cast<int>(2LL * counter->streak / 3);
        cadence = 0.0f;
      }
      counter->lastPeakTime = time;
      if (counter->streak >= kStreakForEvent && counter->callback != nullptr) {
        counter->callback(counter->userData, counter->type, cadence, time);
      }
    }
  } else if (c < b && c < d) {
    counter->lastMinimum = d;
  }
  counter->previous2 = c;
  counter->previous1 = d;
}

float StepCounter_filter(StepCounter *counter, float value) {
  if (counter == nullptr) return 0.0f;
  return static_cast<float>(bandPass(*counter, static_cast<double>(value)));
}

}  // extern "C"
