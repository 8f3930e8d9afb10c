// Shared by the device manager's sources; not part of the public surface.
#ifndef TAVRIC_DEVICE_DEVICE_MANAGER_INTERNAL_H
#define TAVRIC_DEVICE_DEVICE_MANAGER_INTERNAL_H

#include <cstddef>
#include <cstring>

#include "tavric/device/device_manager.h"

namespace tavric::device {

struct SignalSlot {
  const char *name;
  SignalHandler *DeviceManager::*handler;
  int isDouble;
};

// In the order the set-ups create them.
inline constexpr SignalSlot kSignalSlots[] = {
    {"AccX", &DeviceManager::accXHandler, 0},
    {"AccY", &DeviceManager::accYHandler, 0},
    {"AccZ", &DeviceManager::accZHandler, 0},
    {"BVP", &DeviceManager::bvpHandler, 0},
    {"BVP_green", &DeviceManager::bvpGreenHandler, 0},
    {"BVP_red", &DeviceManager::bvpRedHandler, 0},
    {"GSR", &DeviceManager::gsrHandler, 0},
    {"GSR_fast", &DeviceManager::gsrFastHandler, 0},
    {"GSR_slow", &DeviceManager::gsrSlowHandler, 0},
    {"battery", &DeviceManager::batteryHandler, 0},
    {"temperature", &DeviceManager::temperatureHandler, 0},
    {"tag", &DeviceManager::tagHandler, 1},
    {"HR", &DeviceManager::hrHandler, 0},
    {"HR_qi", &DeviceManager::hrQiHandler, 0},
};
inline constexpr std::size_t kSignalCount = sizeof kSignalSlots / sizeof kSignalSlots[0];
static_assert(kSignalCount == 14);

// Copies text into a fixed field when it fits (null counts as empty);
// otherwise leaves the field empty and returns false, so that no shortened
// text ever names some other folder.
template <std::size_t N>
bool copyText(char (&field)[N], const char *text) {
  const char *given = text != nullptr ? text : "";
  const std::size_t length = strnlen(given, N);
  if (length >= N) {
    field[0] = '\0';
    return false;
  }
  std::memcpy(field, given, length + 1);
  return true;
}

// Whether every object a sample passes through exists: what a recording
// set-up must leave behind, or samples are dropped.
bool samplePathReady(const DeviceManager *dm);

// MET estimator's callback; user data is the device manager.
void onMet(void *userData, int steps, float met, float temperature, float time, double period);

// The processing chain of one BVP sample dated timestamp (s since 1970), red
// and green as raw running sums: filters, motion canceller, heart-rate
// estimators and the "BVP" recorder. Returns the processed value (NaN without
// a recording set-up).
float processBvpSample(DeviceManager *dm, float red, float green, double timestamp);

}  // namespace tavric::device

#endif
