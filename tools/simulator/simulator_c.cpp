/*
 * Runs one simulation for a C caller: it fills a configuration from plain arguments, leaving the
 * other settings at their defaults, validates it, simulates, and writes the files asked for. Each
 * failure goes through one helper that copies the message and returns -1.
 */
#include "tools/simulator/simulator_c.h"

#include <cstdio>
#include <string>

#include "tools/simulator/simulator.h"

namespace {

int report(char *error, size_t size, const std::string &text) {
  // A message longer than the buffer is cut and still terminated.
  if (error && size > 0) std::snprintf(error, size, "%s", text.c_str());
  return -1;
}

}  // namespace

extern "C" int tavric_simulate_files(int generation, int eda16Hz, double durationSeconds, const char *scenario,
                                     uint64_t seed, double lossRate, const char *packetPath, const char *truthPath,
                                     char *error, size_t errorSize) {
  using namespace tavric::sim;
  Config c;
  c.generation = generation;
  if (eda16Hz && generation != 4) return report(error, errorSize, "the 16 Hz EDA format exists on generation 4 only");
  c.eda16Hz = eda16Hz != 0;
  c.durationSeconds = durationSeconds;
  c.seed = seed;
  c.lossRate = lossRate;
  if (!scenario || !parseScenario(scenario, &c.scenario))
    return report(error, errorSize, "scenario must be rest, walk, run or mixed");
  const std::string why = validate(c);
  if (!why.empty()) return report(error, errorSize, why);
  // An exception must not cross into a C caller, so a failed allocation, for instance, becomes a
  // message here.
  try {
    const Recording r = simulate(c);
    std::string failure;
    if (packetPath && !writePacketStream(r, packetPath, &failure)) return report(error, errorSize, failure);
    if (truthPath && !writeTruthCsv(r, truthPath, &failure)) return report(error, errorSize, failure);
  } catch (const std::exception &e) {
    return report(error, errorSize, std::string("simulation failed: ") + e.what());
  }
  if (error && errorSize > 0) error[0] = '\0';
  return 0;
}
