// Test helpers several suites had each written for themselves: a simulated
// recording of one scenario (the synthetic wristband of tools/simulator,
// with its ground truth) and the folder of the running test program, where
// CMake places the fixtures the tests read.
#ifndef TAVRIC_TESTS_SUPPORT_SIMULATED_H
#define TAVRIC_TESTS_SUPPORT_SIMULATED_H

#include <unistd.h>

#include <cstdint>
#include <string>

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

// "." when the program's path cannot be read.
inline std::string executableFolder() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  const std::string s(buf);
  return s.substr(0, s.rfind('/'));
}

}  // namespace tavric_test

#endif
