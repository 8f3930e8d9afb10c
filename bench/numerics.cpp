// Spectral numerics and the exported smoothers on realistic sizes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "tavric/cardiac/matlab_helper.h"
#include "tavric/numerics/emx_array.h"
#include "tavric/numerics/locally_weighted_regression.h"
#include "tavric/numerics/lomb_scargle.h"
#include "tavric/numerics/poly_filter.h"

namespace {

// 300 s of beats around 72 bpm with breathing and slower modulation.
void intervalSeries(std::vector<double> &t, std::vector<double> &x) {
  // Walks from beat to beat: t gets the start of a beat in seconds and x its length in
  // milliseconds, so both stay the same length. The first pass stores 0 and 830, and the second
  // beat starts at 0.83. The last start is at or before 300 s, though that beat may end later.
  double now = 0;
  for (int k = 0; now <= 300.0; ++k) {
    const double ibi = 0.83 + 0.04 * std::sin(2 * M_PI * 0.25 * now) + 0.02 * std::sin(2 * M_PI * 0.08 * now) +
                       0.005 * std::sin(k * 1.7);
    t.push_back(now);
    x.push_back(ibi * 1000.0);
    now += ibi;
  }
}

void BM_LombScargle300s(benchmark::State &state) {
  std::vector<double> t, x;
  intervalSeries(t, x);
  const int n = static_cast<int>(x.size());
  // The wrappers point at these vectors' storage instead of copying it, so work and t must stay
  // alive and unresized until the wrappers are destroyed.
  std::vector<double> work(x);
  emxArray_real_T *xs = emxCreateWrapper_real_T(work.data(), n, 1);
  emxArray_real_T *ts = emxCreateWrapper_real_T(t.data(), n, 1);
  // P and f start with zero rows and rely on lombC to size them; values[0] and shape[0] are read
  // only after it has run.
  emxArray_real_T *P = emxCreate_real_T(0, 1);
  emxArray_real_T *f = emxCreate_real_T(0, 1);
  for (auto _ : state) {
    lombC(xs, ts, P, f);
    benchmark::DoNotOptimize(P->values[0]);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["beats"] = n;
  // Has to be read before f is destroyed below.
  state.counters["frequencies"] = f->shape[0];
  emxDestroyArray_real_T(xs);
  emxDestroyArray_real_T(ts);
  emxDestroyArray_real_T(P);
  emxDestroyArray_real_T(f);
}
BENCHMARK(BM_LombScargle300s)->Unit(benchmark::kMillisecond);

void BM_FrequencyBands300s(benchmark::State &state) {
  std::vector<double> t, x;
  intervalSeries(t, x);
  std::vector<double> seconds(x.size()), work(x.size());
  for (size_t k = 0; k < x.size(); ++k) seconds[k] = x[k] / 1000.0;
  double lf, hf, total, index;
  for (auto _ : state) {
    // Restores the input on each pass, so a call that changes its buffer cannot affect the next.
    // The sizes match, so the assignment copies without allocating, but that copy is part of the
    // measured time.
    work = seconds;
    MatlabHelper_frequencyBands(work.data(), static_cast<int>(work.size()), &lf, &hf, &total, &index);
    benchmark::DoNotOptimize(index);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrequencyBands300s)->Unit(benchmark::kMillisecond);

std::vector<float> noisyRates(int n) {
  std::vector<float> v;
  // Values stay within 0.68 and 0.92, and the same n gives the same series on each run.
  for (int k = 0; k < n; ++k)
    v.push_back(static_cast<float>(0.8 + 0.1 * std::sin(k / 40.0) + 0.02 * std::sin(k * 2.3)));
  return v;
}

void BM_LocallyWeightedRegression1000(benchmark::State &state) {
  std::vector<float> data = noisyRates(1000);
  // Turns the values into rates per minute: 0.8 becomes 75, and the whole series falls between
  // about 65 and 88.
  for (float &v : data) v = 60.0f / v;
  int32_t lengths[3] = {15, 31, 61};
  emxArray_real32_T *in = emxCreateWrapper_real32_T(data.data(), 1000, 1);
  emxArray_int32_T *windows = emxCreateWrapper_int32_T(lengths, 3, 1);
  emxArray_real32_T *out = emxCreate_real32_T(0, 1);
  for (auto _ : state) {
    locallyWeightedRegression(in, windows, 1000, 0.0f, out);
    benchmark::DoNotOptimize(out->values[0]);
  }
  state.SetItemsProcessed(state.iterations() * 1000);  // points smoothed
  emxDestroyArray_real32_T(in);
  emxDestroyArray_int32_T(windows);
  emxDestroyArray_real32_T(out);
}
BENCHMARK(BM_LocallyWeightedRegression1000)->Unit(benchmark::kMillisecond);

void BM_PolyFilter10000(benchmark::State &state) {
  // Used as generated, without the 60 / v step of the regression benchmark.
  std::vector<float> data = noisyRates(10000);
  emxArray_real32_T *in = emxCreateWrapper_real32_T(data.data(), 10000, 1);
  emxArray_real32_T *out = emxCreate_real32_T(0, 1);
  for (auto _ : state) {
    polyFilter(in, out);
    benchmark::DoNotOptimize(out->values[0]);
  }
  state.SetItemsProcessed(state.iterations() * 10000);  // points filtered
  emxDestroyArray_real32_T(in);
  emxDestroyArray_real32_T(out);
}
BENCHMARK(BM_PolyFilter10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
