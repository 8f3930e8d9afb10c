/* C entry point of the wristband simulator, for hosts that cannot use its
 * C++ interface (a JVM test through a small native shim, a script through
 * ctypes). Not part of libtavric. */
#ifndef TAVRIC_TOOLS_SIMULATOR_C_H
#define TAVRIC_TOOLS_SIMULATOR_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Simulates one recording and writes its packet stream file to packetPath and
 * its ground-truth CSV to truthPath (either may be null to skip it).
 * generation: 2, 3 or 4; eda16Hz: nonzero for the 16 Hz EDA format
 * (generation 4 only); durationSeconds: 1..86400; scenario: "rest", "walk",
 * "run" or "mixed"; lossRate: 0..0.5. Returns 0 on success; otherwise -1
 * with a message in error (errorSize bytes, always terminated when > 0). */
int tavric_simulate_files(int generation, int eda16Hz, double durationSeconds, const char *scenario, uint64_t seed,
                          double lossRate, const char *packetPath, const char *truthPath, char *error,
                          size_t errorSize);

#ifdef __cplusplus
}
#endif

#endif
