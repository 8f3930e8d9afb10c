// The breathing rate and the optical quality index on their own, beside the
// floor the device path is measured against (three 4096-point real
// transforms per second of data, bench/device.cpp): x_floor is their time
// over the floor's for the same stretch of data, both timed in each
// iteration so that a neighbour on the machine slows both alike.
#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <chrono>
#include <ctime>
#include <vector>

#include "tavric/robust/beat_detector.h"
#include "tavric/robust/ppg_quality.h"
#include "tavric/robust/respiration.h"
#include "tools/simulator/simulator.h"

namespace {

// Simulates one wearer once, then replays that recording through new RobustPpgQuality and
// RobustRespiration instances in every iteration, merging beats and samples by time. The beats
// come from a RobustBeatDetector run made while the input is built, so detection stays outside the
// timed part. Thread CPU time is read before the replay, between it and the transforms, and after
// them; the two differences add up into the ratios reported at the end.
constexpr double kStart = 1700000000.0;
constexpr double kSeconds = 600;

struct Input {
  std::vector<float> ppg;     // 64 Hz green channel
  std::vector<double> beats;  // as the beat detector reports them
  std::vector<int> flags;
};

const Input &restingWearer() {
  static const Input in = [] {
    tavric::sim::Config c;
    c.durationSeconds = kSeconds;
    c.breathingRate = 15;
    Input out;
    for (const auto &s : tavric::sim::simulate(c).raw.bvp) out.ppg.push_back(static_cast<float>(s.second));
    RobustBeatDetector *d = nullptr;
    RobustBeatDetector_init(&d, 64);
    RobustBeatDetector_setBeatCallback(
        d,
        [](void *u, double t, int f) {
          static_cast<Input *>(u)->beats.push_back(t);
          static_cast<Input *>(u)->flags.push_back(f);
        },
        &out);
    // Sample k is stamped (k + 1) / 64 s after the start, so k = 0 is at 0.015625 s and k = 63 at
    // 1 s. The replay must keep the same formula, or the stored beat times no longer line up with
    // the samples.
    for (size_t k = 0; k < out.ppg.size(); ++k) RobustBeatDetector_addPpg(d, out.ppg[k], kStart + (k + 1) / 64.0, 0);
    RobustBeatDetector_dealloc(d);
    return out;
  }();
  return in;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

void BM_RespirationAndQualityToFloor(benchmark::State &state) {
  const Input &in = restingWearer();
  kiss_fftr_cfg forward = kiss_fftr_alloc(4096, 0, nullptr, nullptr);
  std::vector<float> input(4096);
  std::vector<kiss_fft_cpx> output(2049);
  // Takes the first 4096 samples, 64 s at 64 Hz, so kSeconds must not drop below 64.
  for (size_t i = 0; i < input.size(); ++i) input[i] = in.ppg[i];
  double part = 0, floor = 0, sink = 0;
  double offset = 0;
  for (auto _ : state) {
    RobustPpgQuality *q = nullptr;
    RobustRespiration *r = nullptr;
    RobustPpgQuality_init(&q, 64);
    RobustRespiration_init(&r, 64);
    RobustPpgQuality_setCallback(
        q, [](void *u, const RobustPpgQualityResult *x) { *static_cast<double *>(u) += x->sqi; }, &sink);
    RobustRespiration_setCallback(
        r, [](void *u, const RobustRespirationResult *x) { *static_cast<double *>(u) += x->quality; }, &sink);
    const double t0 = cpuSeconds();
    size_t b = 0;
    for (size_t k = 0; k < in.ppg.size(); ++k) {
      const double t = kStart + offset + (k + 1) / 64.0;
      // b carries on from sample to sample, so a beat is delivered once, just before the first
      // sample later than it. A beat at exactly t waits for the next sample.
      for (; b < in.beats.size() && in.beats[b] + offset < t; ++b) {
        RobustPpgQuality_addBeat(q, in.beats[b] + offset);
        RobustRespiration_addBeat(r, in.beats[b] + offset, in.flags[b]);
      }
      RobustPpgQuality_addPpg(q, in.ppg[k], t, 0);
      RobustRespiration_addPpg(r, in.ppg[k], t, 0);
    }
    RobustPpgQuality_finish(q);
    RobustRespiration_finish(r);
    const double t1 = cpuSeconds();
    // 3 * 600 = 1800 transforms stand for the 600 s replayed above.
    for (int k = 0; k < static_cast<int>(3 * kSeconds); ++k) {
      kiss_fftr(forward, input.data(), output.data());
      benchmark::DoNotOptimize(output.data());
    }
    const double t2 = cpuSeconds();
    part += t1 - t0;
    floor += t2 - t1;
    state.SetIterationTime(t2 - t0);
    RobustPpgQuality_dealloc(q);
    RobustRespiration_dealloc(r);
    offset += kSeconds + 10;
  }
  kiss_fftr_free(forward);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.ppg.size()));
  state.counters["x_floor"] = floor > 0 ? part / floor : 0.0;
  // Seconds of data handled per CPU second: 10 iterations in 2 s would give 600 * 10 / 2 = 3000.
  state.counters["x_real_time"] = part > 0 ? kSeconds * static_cast<double>(state.iterations()) / part : 0.0;
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_RespirationAndQualityToFloor)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
