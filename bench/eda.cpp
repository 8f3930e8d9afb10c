// The skin conductance path against the device path's transform floor (an
// hour of three 4096-point real transforms per second, as bench/device.cpp):
// an hour of conductance at the band's rates through the live analyzer and
// the offline decomposition. x_floor is the hour's time over the floor's,
// measured in the same iteration so a busy neighbour slows both alike.
#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "tavric/eda/eda_analyzer.h"
#include "tavric/eda/eda_offline.h"

namespace {

constexpr double kHour = 3600.0;

// A drifting level with a response every 8 s on average and some noise.
std::vector<float> hourOf(double rate) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<float> v(static_cast<size_t>(kHour * rate));
  double next = 5.0;
  std::vector<std::pair<double, double>> responses;
  while (next < kHour) {
    responses.emplace_back(next, 0.05 + unit(rng));
    next += -8.0 * std::log(1.0 - unit(rng));
  }
  size_t first = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    double x = 5.0 + std::sin(t / 400.0);
    while (first < responses.size() && t - responses[first].first > 30) ++first;
    for (size_t j = first; j < responses.size() && responses[j].first < t; ++j) {
      const double s = t - responses[j].first;
      x += responses[j].second * (std::exp(-s / 2.5) - std::exp(-s / 0.6)) * 1.9;
    }
    v[i] = static_cast<float>(x + 0.003 * (unit(rng) - 0.5));
  }
  return v;
}

double floorSeconds() {
  constexpr int kSize = 4096;
  kiss_fftr_cfg cfg = kiss_fftr_alloc(kSize, 0, nullptr, nullptr);
  std::vector<float> in(kSize);
  std::vector<kiss_fft_cpx> out(kSize / 2 + 1);
  for (int i = 0; i < kSize; ++i) in[static_cast<size_t>(i)] = static_cast<float>((i * 7919) % 251);
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < 3 * 3600; ++k) {
    kiss_fftr(cfg, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  kiss_fftr_free(cfg);
  return s;
}

struct Sink {
  double sum = 0;
};

EdaCallbacks sinkCallbacks(Sink &sink) {
  EdaCallbacks cb{};
  cb.userData = &sink;
  cb.sample = [](void *u, double, float tonic, float phasic, uint32_t) {
    static_cast<Sink *>(u)->sum += tonic + phasic;
  };
  cb.response = [](void *u, const EdaScr *s) { static_cast<Sink *>(u)->sum += s->amplitudeUs; };
  return cb;
}

void BM_EdaHourToFloor(benchmark::State &state) {
  const double rate = static_cast<double>(state.range(0));
  const bool offline = state.range(1) != 0;
  const std::vector<float> v = hourOf(rate);
  Sink sink;
  const EdaCallbacks cb = sinkCallbacks(sink);
  double pathTotal = 0, floorTotal = 0;
  for (auto _ : state) {
    floorTotal += floorSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (offline) {
      EdaOffline_process(v.data(), nullptr, nullptr, static_cast<int64_t>(v.size()), rate, 0.0, nullptr, 0, nullptr,
                         &cb);
    } else {
      EdaAnalyzer *a = nullptr;
      EdaAnalyzer_init(&a, rate, nullptr, &cb);
      for (size_t i = 0; i < v.size(); ++i) EdaAnalyzer_add(a, v[i], static_cast<double>(i) / rate, 0);
      EdaAnalyzer_finish(a);
      EdaAnalyzer_dealloc(a);
    }
    pathTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  benchmark::DoNotOptimize(sink.sum);
  state.counters["x_floor"] = pathTotal / floorTotal;
  state.counters["x_realtime"] = pathTotal / (kHour * static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_EdaHourToFloor)
    ->ArgsProduct({{4, 16}, {0, 1}})
    ->ArgNames({"rate", "offline"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
