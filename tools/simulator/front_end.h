// The wristband's analogue front ends as the simulator models them: what raw
// readings a given skin conductance, battery level or temperature produces.
// Internal to the simulator.
#pragma once

#include <vector>

#include "tools/simulator/simulator.h"

namespace tavric::sim {

struct EdaReadings {
  std::vector<RawSignals::Pair> pairs;  // (fast, slow) per sample
  int outOfRange = 0;                   // samples whose fast reading hit a limit
};

// Raw EDA pairs that the generation's calibration maps back to the given
// conductances (microsiemens). The front end switches its offset setting
// (the slow reading) one step at a time to keep the fast reading in range.
// Generation 4: the first sample must be taken with open electrodes
// (conductance 0), because the calibration measures against it.
EdaReadings edaReadings(const Config &config, const std::vector<double> &conductance, uint64_t seed);

// Open-electrode voltage of the generation-4 front end and the offset
// settings it uses, exposed for the tests.
inline constexpr int kCoraInitialSlow = 54;
inline constexpr int kBrioSlowSettings[] = {1950, 1900};

// Raw 10-bit battery reading for a level, and the level that reading stands
// for in the generation's conversion.
int batteryRaw(int generation, double level);
double batteryLevelOfRaw(int generation, int raw);

// Raw temperature (units of 0.02 K, signed 16 bits) for deg C.
int temperatureRaw(double celsius);

}  // namespace tavric::sim
