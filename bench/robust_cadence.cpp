// The motion-robust step counter: cost of one acceleration sample, the
// spectral estimate every second included (amortised over its 32 samples).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "tavric/robust/cadence.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 32.0;

struct Sample {
  float x, y, z;
};

// A minute of running-like wrist motion: gravity swinging with the arm at
// 1.4 Hz and the magnitude bouncing at the step rate, so that every estimate
// finds gait and the counter takes its counting path.
std::vector<Sample> runningMinute() {
  std::vector<Sample> samples;
  for (int n = 0; n < static_cast<int>(60 * kRate); ++n) {
    const double t = n / kRate, w = 2 * kPi * 1.4;
    const double theta = 0.3 + 0.5 * std::sin(w * t);
    const double m = 1 + 0.35 * std::cos(2 * w * t) + 0.1 * std::cos(4 * w * t);
    samples.push_back({static_cast<float>(m * std::sin(theta)), 0.2f, static_cast<float>(m * std::cos(theta))});
  }
  return samples;
}

void noteReport(void *userData, double, int32_t steps, float) { *static_cast<long *>(userData) += steps; }

void BM_RobustCadenceAddAcc(benchmark::State &state) {
  const std::vector<Sample> samples = runningMinute();
  RobustCadence *counter = nullptr;
  RobustCadence_init(&counter, kRate);
  long steps = 0;
  RobustCadence_setCallback(counter, noteReport, &steps);
  size_t i = 0;
  double time = 1.7e9;
  for (auto _ : state) {
    const Sample &s = samples[i];
    RobustCadence_addAcc(counter, s.x, s.y, s.z, time, 0);
    time += 1 / kRate;
    if (++i == samples.size()) i = 0;
  }
  benchmark::DoNotOptimize(steps);
  state.SetItemsProcessed(state.iterations());
  state.counters["steps"] = static_cast<double>(steps);
  // Seconds of signal per second of processing.
  state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) / kRate, benchmark::Counter::kIsRate);
  RobustCadence_dealloc(counter);
}
BENCHMARK(BM_RobustCadenceAddAcc);

}  // namespace

BENCHMARK_MAIN();
