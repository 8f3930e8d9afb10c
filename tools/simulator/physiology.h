// The wearer: heart, breathing, arm movement, skin conductance and skin
// temperature over the wear period, in physical units, before any wristband
// encoding. Internal to the simulator.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tools/simulator/simulator.h"

namespace tavric::sim {

inline constexpr double kBvpRate = 64.0;  // optical samples per second
inline constexpr double kAccRate = 32.0;
inline constexpr double kTemperatureRate = 4.0;
inline constexpr double kBatteryPeriod = 20.0;  // s between battery readings
inline constexpr double kCountsPerG = 64.0;     // accelerometer scale (+-2 g in 8 bits)

// Independent random streams per part of the model, so that switching one
// part (say, link faults) leaves every other signal unchanged.
uint64_t streamSeed(uint64_t seed, uint64_t stream);

struct Body {
  double duration = 0;
  // 64 Hz grid, sample k at (k + 1) / 64.
  std::vector<double> heartRate;               // beats per minute
  std::vector<double> breathingRate;           // breaths per minute
  std::vector<std::array<double, 3>> force;    // specific force at the wrist, g, device axes
  std::vector<double> redOptical, greenOptical;  // optical counts around the channel's start level
  // Events.
  std::vector<double> beatTimes;
  std::vector<double> stepTimes;
  std::vector<Interval> offWrist;  // the band is off the wrist (includes [0, donning))
  double donning = 0;              // the band settles on the wrist at this time
  std::vector<Activity> activityPerSecond;
  std::vector<double> swingPerMinute;  // per whole second

  bool onWrist(double t) const;
  Activity activity(double t) const;
};

Body synthesizeBody(const Config &config);

// Skin conductance (microsiemens) at t = (k + 1) / rate, k = 0 .. count - 1,
// including the electrodes' loss and recovery of contact around off-wrist
// stretches and the configured band shifts. truth, when given, gets the
// responses, the tonic level at every sample and the band shifts.
std::vector<double> skinConductance(const Config &config, const Body &body, double rate, int count,
                                    Truth *truth = nullptr);

// Temperature at the skin sensor, deg C, at t = (k + 1) / 4.
std::vector<double> skinTemperature(const Config &config, const Body &body, int count);

// Battery level (fraction) at the readings t = 20 (k + 1).
std::vector<double> batteryLevels(const Config &config, int count);

}  // namespace tavric::sim
