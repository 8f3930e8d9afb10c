// Cardiac hot paths: one spectral estimate, one BVP and one acceleration
// sample through the estimator, one beat-detector step, one IBI added.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tavric/cardiac/hr_manager.h"
#include "tavric/cardiac/ibi_manager.h"
#include "tavric/cardiac/real_time_hr.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// i counts samples at 64 per second. The wave depends on its arguments alone, so a caller can
// resume a stream at any index and get the same values in every run.
float pulse(long i, double hz, double motionHz) {
  const double t = i / 64.0;
  const double w = 2 * kPi * hz * t;
  // A fundamental of amplitude 120 with harmonics of 60 and 30. At 1.2 Hz this is 72 beats per
  // minute.
  double v = 120.0 * (std::sin(w) + 0.5 * std::sin(2 * w + 0.8) + 0.25 * std::sin(3 * w + 1.6));
  // The motion term is 2.5 times the fundamental's amplitude, so it dominates the signal when
  // present.
  if (motionHz > 0) v += 300.0 * std::sin(2 * kPi * motionHz * t);
  return static_cast<float>(v + 5.0 * std::sin(0.37 * i) * std::cos(1.3 * i));
}

// i counts samples at 32 per second, half the rate of pulse, and out must have room for three
// floats. At rest the result is (0, 0, 64). With motion, x swings by 60 and z by 30 around 64 at
// twice the motion frequency.
void accSample(long i, double motionHz, float *out) {
  const double t = i / 32.0;
  out[0] = motionHz > 0 ? static_cast<float>(std::round(60.0 * std::sin(2 * kPi * motionHz * t))) : 0.0f;
  out[1] = 0.0f;
  out[2] = static_cast<float>(std::round(64.0 + (motionHz > 0 ? 30.0 * std::sin(4 * kPi * motionHz * t) : 0.0)));
}

// The caller owns the result and must release it with HRManager_dealloc.
HRManager *newManager() {
  HRManager *m = nullptr;
  HRManager_init(&m);
  return m;
}

// Runs `seconds` of interleaved input so the manager holds settled windows.
void warm(HRManager *m, double seconds, double motionHz) {
  for (long i = 0; i < static_cast<long>(seconds * 64); ++i) {
    const float b = pulse(i, 1.2, motionHz);
    float s[2] = {b, 20000.0f - b};
    // The flag tells the manager how to read the array: 1 for the two BVP values, 0 for the three
    // acceleration values.
    HRManager_averageHrFromBvpAcc(m, s, 1, nullptr);
    // One acceleration sample follows every second BVP sample: i = 1 gives index 0, i = 3 gives
    // index 1. This keeps both streams at the same point in time.
    if (i % 2) {
      float a[3];
      accSample(i / 2, motionHz, a);
      HRManager_averageHrFromBvpAcc(m, a, 0, nullptr);
    }
  }
}

void BM_EstimateHR(benchmark::State &state) {
  const double motionHz = state.range(0) ? 1.8 : 0.0;
  HRManager *m = newManager();
  warm(m, 30.0, motionHz);
  // The window contents copied here only set the vectors' size; the copies from the buffers below
  // replace them.
  std::vector<float> bvp(m->bvpWindow, m->bvpWindow + 640);
  std::vector<float> acc(m->accWindow, m->accWindow + 640);
  // Raw (unnormalised) windows, as the per-sample path hands them over.
  std::memcpy(bvp.data(), m->bvpBuffer, sizeof(float) * 640);
  std::memcpy(acc.data(), m->accBuffer, sizeof(float) * 640);
  for (auto _ : state) {
    // Both windows are refilled every time so that no iteration depends on what the previous
    // estimate left in them. The 5120 bytes copied are part of the measured time.
    std::memcpy(m->bvpWindow, bvp.data(), sizeof(float) * 640);
    std::memcpy(m->accWindow, acc.data(), sizeof(float) * 640);
    benchmark::DoNotOptimize(HRManager_estimateHR(m));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(motionHz > 0 ? "motion (template matching)" : "rest");
  HRManager_dealloc(m);
}
BENCHMARK(BM_EstimateHR)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Per BVP sample, including the estimate that every 64th sample triggers.
void BM_BvpSample(benchmark::State &state) {
  HRManager *m = newManager();
  warm(m, 12.0, 0.0);
  std::vector<float> samples(64 * 64);
  // The 12 s of warming used BVP samples 0 to 767 and acceleration samples 0 to 383, so the
  // streams go on at 768 here and at 384 below.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = pulse(static_cast<long>(i) + 768, 1.2, 0.0);
  size_t i = 0;
  long acc = 384;
  for (auto _ : state) {
    float s[2] = {samples[i], 20000.0f - samples[i]};
    benchmark::DoNotOptimize(HRManager_averageHrFromBvpAcc(m, s, 1, nullptr));
    if (i & 1) {  // keep the acceleration stream in step so estimates keep coming
      float a[3];
      accSample(acc++, 0.0, a);
      HRManager_averageHrFromBvpAcc(m, a, 0, nullptr);
    }
    // The vector's length of 4096 is even, so odd and even samples still alternate across the wrap
    // and the acceleration keeps its half rate.
    if (++i == samples.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  // 64 samples are one second of signal, so dividing by 64 and then by the elapsed time gives
  // seconds of signal handled per second.
  state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()) / 64.0,
                                                    benchmark::Counter::kIsRate);
  HRManager_dealloc(m);
}
BENCHMARK(BM_BvpSample);

// Acceleration alone soon runs into the held-entry limit, so the path that
// drops the oldest second is part of this figure.
void BM_AccSample(benchmark::State &state) {
  HRManager *m = newManager();
  long i = 0;
  for (auto _ : state) {
    float a[3];
    accSample(i++, 1.8, a);
    benchmark::DoNotOptimize(HRManager_averageHrFromBvpAcc(m, a, 0, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
  HRManager_dealloc(m);
}
BENCHMARK(BM_AccSample);

void BM_RealTimeHrStep(benchmark::State &state) {
  RealTimeHR *d = nullptr;
  RealTimeHR_init(&d);
  // 6400 samples are 100 s, or 120 whole beats at 1.2 Hz, so the pulse wave joins up when the
  // index wraps; only the small ripple jumps.
  std::vector<float> samples(6400);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = pulse(static_cast<long>(i), 1.2, 0.0);
  size_t i = 0;
  double t = 1.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RealTimeHR_hrFromBvp(d, samples[i], t));
    // Time keeps growing when the sample index wraps, so the detector sees an unbroken 1/64 s
    // spacing.
    t += 1.0 / 64.0;
    if (++i == samples.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  RealTimeHR_dealloc(d);
}
BENCHMARK(BM_RealTimeHrStep);

void BM_AddRawIbiWithValidity(benchmark::State &state) {
  IBIManager *m = nullptr;
  IBIManager_init(&m, 0);
  IBIManager_setStartingTimestamp(m, 1.7e9);
  int i = 0;
  for (auto _ : state) {
    const float ibi = 0.8f + 0.02f * static_cast<float>(i % 5);
    // Intervals cycle from 0.80 to 0.88 in steps of 0.02. Every 40th call, starting with the
    // first, passes 2 instead of 0, and it coincides with an interval of 0.80 because 40 is a
    // multiple of 5.
    benchmark::DoNotOptimize(IBIManager_addRawIbiWithValidity(m, i % 40 == 0 ? 2 : 0, ibi));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  IBIManager_dealloc(m);
}
BENCHMARK(BM_AddRawIbiWithValidity);

}  // namespace

BENCHMARK_MAIN();
