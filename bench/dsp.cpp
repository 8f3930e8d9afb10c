// Per-sample cost of the filter steps on the BVP path and of the online
// Butterworth steps; one item is one sample.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "tavric/dsp/butter_filter.h"
#include "tavric/dsp/dtevireo.h"
#include "tavric/dsp/filter_tables.h"
#include "tavric/dsp/fir_filter.h"
#include "tavric/dsp/kalman_filter.h"

namespace {

// A slow wave of about 70 samples per cycle and a fast one of about 3.7, on an offset of 50000.
// Values stay within 47700 to 52300, and each run gets the same ones.
std::vector<float> test_signal(size_t count) {
  std::vector<float> x(count);
  for (size_t t = 0; t < count; ++t)
    x[t] = static_cast<float>(2000.0 * std::sin(0.09 * t) + 300.0 * std::sin(1.7 * t) + 50000.0);
  return x;
}

void BM_FirFilterAndSum117(benchmark::State &state) {
  std::vector<float> taps(13);
  // The taps rise from -0.3 through about 0 at index 6 to 0.3 at index 12, so they nearly cancel
  // in sum and the signal's large offset is mostly suppressed.
  for (size_t i = 0; i < taps.size(); ++i) taps[i] = 0.05f * static_cast<float>(i) - 0.3f;
  FirFilter *filter = nullptr;
  // 13 taps with a last argument of 9; their product is the 117 in the benchmark's name.
  FirFilter_init(&filter, 13, taps.data(), 9);
  const std::vector<float> x = test_signal(1024);
  size_t t = 0;
  for (auto _ : state) {
    // The mask works as a cheap modulo because the signal's length is a power of two: t = 1024
    // reads x[0] again. A different length would need a different wrap.
    const float v = x[t++ & 1023];
    benchmark::DoNotOptimize(FirFilter_filterAndSum(filter, v, -v));
  }
  state.SetItemsProcessed(state.iterations());
  FirFilter_dealloc(filter);
}
BENCHMARK(BM_FirFilterAndSum117);

void BM_FirFilter31(benchmark::State &state) {
  // Equal taps that sum to one make this a 31-point moving average.
  std::vector<float> taps(31, 1.0f / 31.0f);
  FirFilter *filter = nullptr;
  FirFilter_init(&filter, 31, taps.data(), 1);
  const std::vector<float> x = test_signal(1024);
  size_t t = 0;
  for (auto _ : state) benchmark::DoNotOptimize(FirFilter_filter(filter, x[t++ & 1023]));
  state.SetItemsProcessed(state.iterations());
  FirFilter_dealloc(filter);
}
BENCHMARK(BM_FirFilter31);

void BM_KalmanEvaluate9(benchmark::State &state) {
  KalmanFilter *filter = nullptr;
  KalmanFilter_init(&filter, 64, 9, 5e-14);
  const std::vector<float> signal = test_signal(1024);
  std::vector<float> reference(1024);
  // The reference is the signal three samples ahead, scaled by 0.7. The mask wraps the end, so
  // reference[1021] comes from signal[0].
  for (size_t t = 0; t < reference.size(); ++t) reference[t] = 0.7f * signal[(t + 3) & 1023];
  size_t t = 0;
  for (auto _ : state) {
    // The index is taken once so that signal and reference are read at the same position; a second
    // t++ would pair the wrong samples.
    const size_t i = t++ & 1023;
    benchmark::DoNotOptimize(KalmanFilter_evaluate(filter, signal[i], reference[i]));
  }
  state.SetItemsProcessed(state.iterations());
  KalmanFilter_dealloc(filter);
}
BENCHMARK(BM_KalmanEvaluate9);

void BM_ButterOnlineFloat(benchmark::State &state) {
  ButterFilter *filter = nullptr;
  ButterFilter_init(&filter);
  // The band must be set before the first filtering step. BM_ButterOnlineDouble uses the same
  // settings and input, so the two figures differ only by the step function called.
  ButterFilter_setBandPassFromHr(filter, 1.0f, 64.0f);
  const std::vector<float> x = test_signal(1024);
  size_t t = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ButterFilter_filtOnline(filter, x[t++ & 1023]));
  state.SetItemsProcessed(state.iterations());
  ButterFilter_dealloc(filter);
}
BENCHMARK(BM_ButterOnlineFloat);

void BM_ButterOnlineDouble(benchmark::State &state) {
  ButterFilter *filter = nullptr;
  ButterFilter_init(&filter);
  ButterFilter_setBandPassFromHr(filter, 1.0f, 64.0f);
  const std::vector<float> x = test_signal(1024);
  size_t t = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ButterFilter_filtOnlineDouble(filter, x[t++ & 1023]));
  state.SetItemsProcessed(state.iterations());
  ButterFilter_dealloc(filter);
}
BENCHMARK(BM_ButterOnlineDouble);

void BM_ButterOnlineLowPassAveraged(benchmark::State &state) {
  ButterFilter *filter = nullptr;
  ButterFilter_init(&filter);
  ButterFilter_setLowPassNormalizedFrequency(filter, 10, 0.225f);
  const std::vector<float> x = test_signal(1024);
  size_t t = 0;
  // The same step function as in BM_ButterOnlineFloat, so a difference between the two figures
  // comes from how the filter is set up.
  for (auto _ : state) benchmark::DoNotOptimize(ButterFilter_filtOnline(filter, x[t++ & 1023]));
  state.SetItemsProcessed(state.iterations());
  ButterFilter_dealloc(filter);
}
BENCHMARK(BM_ButterOnlineLowPassAveraged);

void BM_DTEvireoMatched50(benchmark::State &state) {
  // The filter's memory belongs to the caller. Each array's size must match the length passed with
  // it, 5 and 50, and both start from zero and carry over between iterations.
  std::vector<float> ppg_state(5, 0.0f);
  std::vector<float> match_state(50, 0.0f);
  const std::vector<float> x = test_signal(1024);
  size_t t = 0;
  for (auto _ : state) {
    // Two stages in series: the 5-long filter's output is the 50-long filter's input, so one item
    // covers both.
    const float band = DTEvireo_filter(aPPG, bPPG, ppg_state.data(), 5, x[t++ & 1023]);
    benchmark::DoNotOptimize(DTEvireo_filter(aMATCH, bMATCH, match_state.data(), 50, band));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DTEvireoMatched50);

}  // namespace

BENCHMARK_MAIN();
