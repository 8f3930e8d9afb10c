/*
 * Turns raw acceleration samples into step events filtered by how the device is held. Each sample
 * updates three smoothed axes and the orientation derived from them, then goes to four step
 * counters. A counter that finds a step calls back within the same call, through counterTrampoline
 * into AccManager_didReceiveStep, which forwards it only if the orientation just computed accepts
 * that counter's type. AccManager_init must run first, as it creates and wires the counters.
 */
#include "tavric/activity/acc_manager.h"

#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "tavric/platform/record_layout_internal.h"

static_assert(std::is_standard_layout_v<AccManager>);

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(AccManager, counters) == 0);
static_assert(laid_out(offsetof(AccManager, smoothedX), 32, 16));
static_assert(laid_out(offsetof(AccManager, smoothedY), 36, 20));
static_assert(laid_out(offsetof(AccManager, smoothedZ), 40, 24));
static_assert(laid_out(offsetof(AccManager, orientation), 44, 28));
static_assert(laid_out(offsetof(AccManager, stepUserData), 48, 32));
static_assert(laid_out(offsetof(AccManager, stepCallback), 56, 36));
static_assert(laid_out_at_least(sizeof(AccManager), 64, 40));

namespace {

// The two weights add up to 1, so a steady input is approached without gain. From 0, a constant 64
// gives 3.2, then 0.05 × 64 + 0.95 × 3.2 = 6.24.
constexpr float kSmoothingNew = 0.05f;
constexpr float kSmoothingOld = 0.95f;

void counterTrampoline(void *userData, int type, float cadence, double time) {
  AccManager_didReceiveStep(static_cast<AccManager *>(userData), type, cadence, time);
}

// Negation wraps for INT_MIN instead of overflowing.
int negate(int v) { return static_cast<int>(0u - static_cast<uint32_t>(v)); }

float smooth(float previous, int value) {
  const float fresh = kSmoothingNew * static_cast<float>(value);
  const float kept = kSmoothingOld * previous;
  return fresh + kept;
}

// First matching rule wins; no match keeps the previous class.
int classifyOrientation(float sx, float sy, float sz, int previous) {
  // With 35, 10, 50 this rule wins over the sz test below; with 35, 20, 0 no rule matches and the
  // previous class stays.
  if (sx > 30.0f && sy < 15.0f) return 0;
  if (sx < -20.0f) return 1;
  if (sz < -20.0f) return 2;
  if (sz > 40.0f) return 3;
  if (sy > 45.0f) return 4;
  return previous;
}

}  // namespace

extern "C" {

void AccManager_init(AccManager **slot) {
  if (slot == nullptr) return;
  // *slot must be null or hold a live manager, since whatever it points at is released here.
  AccManager_dealloc(*slot);
  auto *manager = static_cast<AccManager *>(std::calloc(1, sizeof(AccManager)));
  *slot = manager;
  if (manager == nullptr) return;
  for (int k = 0; k < 4; ++k) {
    StepCounter_init(&manager->counters[k], k);
    if (manager->counters[k] == nullptr) {
      // calloc left the counters not yet reached null, so a half-built manager can be released the
      // same way as a whole one.
      AccManager_dealloc(manager);
      *slot = nullptr;
      return;
    }
    manager->counters[k]->userData = manager;
    manager->counters[k]->callback = counterTrampoline;
  }
}

void AccManager_dealloc(AccManager *manager) {
  if (manager == nullptr) return;
  for (StepCounter *counter : manager->counters) StepCounter_dealloc(counter);
  std::free(manager);
}

void AccManager_addAcc(AccManager *manager, int x, int y, int z, double time) {
  if (manager == nullptr) return;
  const int nx = negate(x);
  const int ny = negate(y);
  manager->smoothedX = smooth(manager->smoothedX, nx);
  manager->smoothedY = smooth(manager->smoothedY, ny);
  manager->smoothedZ = smooth(manager->smoothedZ, z);
  manager->orientation =
      classifyOrientation(manager->smoothedX, manager->smoothedY, manager->smoothedZ, manager->orientation);
  // All four counters see every sample, whatever the orientation, so their filters and streaks
  // have no gaps when it changes.
  for (StepCounter *counter : manager->counters) StepCounter_addAcc(counter, nx, ny, z, time);
}

void AccManager_didReceiveStep(AccManager *manager, int type, float cadence, double time) {
  if (manager == nullptr) return;
  int accepted;
  switch (manager->orientation) {
    case 0:
    case 2:
    case 4: accepted = 1; break;
    case 1: accepted = 0; break;
    default: return;
  }
  if (type != accepted || manager->stepCallback == nullptr) return;
  manager->stepCallback(manager->stepUserData, accepted, cadence, time);
}

void AccManager_notifyGoodStep(AccManager *manager, int type, float cadence, double time) {
  if (manager == nullptr || manager->stepCallback == nullptr) return;
  // Types 2 and 3 can reach the callback this way, which AccManager_didReceiveStep never lets
  // through.
  manager->stepCallback(manager->stepUserData, type, cadence, time);
}

}  // extern "C"
