// The motion-robust heart-rate tracker: one estimate step (canceller, four
// 2048-point transforms, the tracking recursion) and the whole per-sample
// path with its estimate every 2 s amortised. Compare BM_RobustHrEstimate
// with bench_cardiac's BM_EstimateHR (the spectral estimator this path sits
// beside) run on the same machine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "tavric/robust/hr_tracker.h"
#include "tavric/robust/hr_tracker_internal.h"
#include "tavric/robust/robust_analytics.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kStart = 1700000000.0;

struct Input {
  std::vector<float> ppg;  // 64 Hz
  std::vector<float> acc;  // 32 Hz, x y z
};

// A wrist at 150 bpm with the arm swinging at 1.4 Hz, and the swing leaking
// into the optical value; still is the same pulse with no motion.
Input wrist(double seconds, bool moving) {
  Input in;
  const double swing = moving ? 0.8 : 0.0;
  for (int k = 0; k < static_cast<int>(seconds * 64); ++k) {
    const double t = k / 64.0, w = 2 * kPi * 2.5 * t, m = 2 * kPi * 1.4 * (t - 0.05);
    const double v = 20000 - 30 * (std::sin(w) + 0.4 * std::sin(2 * w + 0.7)) + 80 * swing * std::sin(m) +
                     0.5 * std::sin(0.37 * k) * std::cos(1.3 * k);
    in.ppg.push_back(static_cast<float>(v));
  }
  for (int j = 0; j < static_cast<int>(seconds * 32); ++j) {
    const double m = 2 * kPi * 1.4 * j / 32.0;
    in.acc.insert(in.acc.end(), {static_cast<float>(swing * std::sin(m)), static_cast<float>(0.3 * swing * std::sin(2 * m)),
                                 static_cast<float>(1 + 0.2 * swing * std::cos(2 * m))});
  }
  return in;
}

void feed(RobustHrTracker *t, const Input &in, double offset) {
  size_t j = 0;
  for (size_t k = 0; k < in.ppg.size(); ++k) {
    const double tp = offset + k / 64.0;
    while (j < in.acc.size() / 3 && offset + j / 32.0 <= tp) {
      RobustHrTracker_addAcc(t, in.acc[3 * j], in.acc[3 * j + 1], in.acc[3 * j + 2], offset + j / 32.0, 0);
      ++j;
    }
    RobustHrTracker_addPpg(t, in.ppg[k], tp, 0);
  }
}

void BM_RobustHrEstimate(benchmark::State &state) {
  const bool moving = state.range(0) != 0;
  RobustHrTracker *t = nullptr;
  RobustHrTracker_init(&t, 64, 32);
  feed(t, wrist(12, moving), kStart);
  const double end = kStart + 10;  // a window the rings hold whole
  for (auto _ : state) {
    tavric::robust::runHrTrackerEstimate(t, end);
    benchmark::DoNotOptimize(RobustHrTracker_currentBpm(t));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(moving ? "motion (canceller and motion spectra)" : "still");
  RobustHrTracker_dealloc(t);
}
BENCHMARK(BM_RobustHrEstimate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Items are PPG samples (each with half an acceleration sample); the
// estimate every 128th PPG sample is included.
void BM_RobustHrSamples(benchmark::State &state) {
  const Input in = wrist(60, true);
  RobustHrTracker *t = nullptr;
  RobustHrTracker_init(&t, 64, 32);
  double offset = kStart;
  for (auto _ : state) {
    feed(t, in, offset);
    offset += 60;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.ppg.size()));
  state.counters["x_real_time"] =
      benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
  RobustHrTracker_dealloc(t);
}
BENCHMARK(BM_RobustHrSamples)->Unit(benchmark::kMillisecond);

// The whole robust path (tracker, beats and their correction, HRV windows,
// cadence) on the same moving wrist; items are PPG samples.
void BM_RobustAnalyticsSamples(benchmark::State &state) {
  const Input in = wrist(60, true);
  double sink = 0;
  RobustAnalyticsCallbacks callbacks{};
  callbacks.userData = &sink;
  callbacks.heartRate = [](void *u, double, float hr, float, int) { *static_cast<double *>(u) += hr; };
  callbacks.interval = [](void *u, double, float ibi, int) { *static_cast<double *>(u) += ibi; };
  callbacks.steps = [](void *u, double, int32_t steps, float) { *static_cast<double *>(u) += steps; };
  RobustAnalytics *a = nullptr;
  RobustAnalytics_init(&a, 64, 32, &callbacks);
  double offset = kStart;
  for (auto _ : state) {
    size_t j = 0;
    for (size_t k = 0; k < in.ppg.size(); ++k) {
      const double tp = offset + k / 64.0;
      while (j < in.acc.size() / 3 && offset + j / 32.0 <= tp) {
        RobustAnalytics_addAcc(a, in.acc[3 * j], in.acc[3 * j + 1], in.acc[3 * j + 2], offset + j / 32.0, 0);
        ++j;
      }
      RobustAnalytics_addPpg(a, in.ppg[k], tp, 0);
    }
    offset += 60;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.ppg.size()));
  state.counters["x_real_time"] = benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(sink);
  RobustAnalytics_dealloc(a);
}
BENCHMARK(BM_RobustAnalyticsSamples)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
