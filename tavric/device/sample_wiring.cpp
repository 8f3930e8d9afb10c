/*
 * Carries decoded samples into the device manager and hands back the value and the time it gave
 * them. Each function works on the pair in SampleWiring and reports nothing taken when there is no
 * device manager. The add comes first and the signal's clock is read after it, so the returned
 * time belongs to the sample just added.
 */
#include "tavric/device/sample_wiring_internal.h"

namespace tavric::device {

namespace {

constexpr float kOnWristThreshold = 0.015f;

// Samples the packet handler made up for a lost packet are missing to the
// robust analytics; only BVP and acceleration feed them.
void markFilled(const SampleWiring &w) {
  // Set before the sample is added, so that the mark is in place while the device manager
  // processes it.
  if (w.handler != nullptr) w.dm->samplesFilled = w.handler->filling;
}

}  // namespace

// Exactly 0.015f counts as on. Both comparisons are false for NaN, so the state falls through
// unchanged.
int onWristStateAfter(int state, float g) {
  if (state == 0 && g >= kOnWristThreshold) return 1;
  if (state == 1 && g < kOnWristThreshold) return 0;
  return state;
}

WiredSample wireBvp(const SampleWiring &w, int first, int second) {
  if (w.dm == nullptr) return {};
  markFilled(w);
  const float v = DeviceManager_addSampleToBvp(w.dm, first, second, static_cast<float>(w.sampleRate));
  return {true, v, w.dm->bvpTimestamp};
}

WiredSample wireGsr(const SampleWiring &w, uint16_t first, uint16_t second) {
  if (w.dm == nullptr) return {};
  const float g = DeviceManager_addSampleToGsr(w.dm, first, second, static_cast<float>(w.sampleRate));
  return {true, g, w.dm->gsrTimestamp};
}

OnWristChange wireOnWrist(const SampleWiring &w, float g) {
  if (w.dm == nullptr) return {false, 0};
  const int next = onWristStateAfter(w.dm->onWristState, g);
  // Only a real change is stored and reported, so a run of equal states gives one report.
  if (next == w.dm->onWristState) return {false, next};
  w.dm->onWristState = next;
  return {true, next};
}

WiredSample wireAcc(const SampleWiring &w, int x, int y, int z) {
  if (w.dm == nullptr) return {};
  markFilled(w);
  // The device manager takes signed bytes, so each axis must lie within -128 to 127 to keep its
  // value.
  DeviceManager_addSampleToAcc(w.dm, static_cast<int8_t>(x), static_cast<int8_t>(y), static_cast<int8_t>(z),
                               w.sampleRate);
  return {true, 0.0f, w.dm->accTimestamp};
}

WiredSample wireTemperature(const SampleWiring &w, int raw) {
  if (w.dm == nullptr) return {};
  const float t = DeviceManager_addSampleToSt(w.dm, DeviceManager_temperatureFromRaw(w.dm, raw), w.sampleRate);
  return {true, t, w.dm->temperatureTimestamp};
}

WiredSample wireBattery(const SampleWiring &w, uint16_t raw) {
  if (w.dm == nullptr) return {};
  const float b = DeviceManager_addSampleToBattery(w.dm, raw, w.sampleRate);
  return {true, b, w.dm->batteryTimestamp};
}

WiredTag wireTag(const SampleWiring &w) {
  // Dated by the BVP clock, which has no time before the first BVP sample.
  if (w.dm == nullptr || !(w.dm->bvpTimestamp > 0.0)) return {false, 0.0};
  return {true, w.dm->bvpTimestamp};
}

}  // namespace tavric::device
