// A simulated recording of one scenario (the synthetic wristband of
// tools/simulator, with its ground truth), which several suites had each
// written for themselves.
#ifndef TAVRIC_TESTS_SUPPORT_SIMULATED_H
#define TAVRIC_TESTS_SUPPORT_SIMULATED_H

#include <cstdint>

#include "tools/simulator/simulator.h"

namespace tavric_test {

// `seconds` of one scenario; startTime 0 keeps the simulator's default.
inline tavric::sim::Recording simulatedScenario(tavric::sim::Scenario scenario, double seconds, uint64_t seed,
                                                double startTime = 0.0) {
  tavric::sim::Config c;
  c.scenario = scenario;
  c.durationSeconds = seconds;
  c.seed = seed;
  if (startTime > 0.0) c.startTime = startTime;
  return tavric::sim::simulate(c);
}

}  // namespace tavric_test

#endif
