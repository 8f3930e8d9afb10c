// The device path: one BVP, acceleration or EDA sample through a device
// manager of a live run, and an hour of a synthetic wristband's packets
// through a device session (the packet handler and the device manager as the
// bridge and the decoder wire them), as a multiple of real time. The live
// heap of a run is reported with the hour.
#include <benchmark/benchmark.h>

#include <kiss_fftr.h>
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "tavric/device/device_manager.h"
#include "tavric/device/device_session.h"
#include "tavric/device/recording_setup.h"
#include "tavric/packets/packet_handler.h"
#include "tools/simulator/simulator.h"

namespace {

namespace sim = tavric::sim;
using sim::Packet;

const DeviceInfo &info() {
  static const DeviceInfo record = [] {
    DeviceInfo d{};
    d.deviceId[0] = 'B';
    d.generation = 4;
    d.version5 = 2;
    d.version6 = 400;
    return d;
  }();
  return record;
}

// Ten minutes of a walk, sample by sample.
const sim::RawSignals &tenMinutes() {
  static const sim::RawSignals truth = [] {
    sim::Config config;
    config.durationSeconds = 600.0;
    config.activities = {{120.0, sim::Activity::Walk}};
    return sim::simulate(config).raw;
  }();
  return truth;
}

DeviceManager *liveManager() {
  DeviceManager *dm = nullptr;
  DeviceManager_init(&dm, "/nonexistent");
  DeviceManager_setDeviceData(dm, &info());
  DeviceManager_initSignalHandlers(dm, "run", "AlbaData", &info());
  dm->startTimestamp = 1.5e9;
  return dm;
}

void BM_BvpSample(benchmark::State &state) {
  const sim::RawSignals &truth = tenMinutes();
  DeviceManager *dm = liveManager();
  size_t i = 0;
  for (auto _ : state) {
    const sim::RawSignals::Pair &s = truth.bvp[i];
    benchmark::DoNotOptimize(DeviceManager_addSampleToBvp(dm, s.first, s.second, 64.0f));
    if (++i == truth.bvp.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  DeviceManager_dealloc(dm);
}
BENCHMARK(BM_BvpSample);

void BM_AccSample(benchmark::State &state) {
  const sim::RawSignals &truth = tenMinutes();
  DeviceManager *dm = liveManager();
  size_t i = 0;
  for (auto _ : state) {
    const sim::RawSignals::Acc &s = truth.acc[i];
    DeviceManager_addSampleToAcc(dm, static_cast<int8_t>(s.x), static_cast<int8_t>(s.y), static_cast<int8_t>(s.z), 64.0);
    if (++i == truth.acc.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  DeviceManager_dealloc(dm);
}
BENCHMARK(BM_AccSample);

void BM_EdaSample(benchmark::State &state) {
  const sim::RawSignals &truth = tenMinutes();
  DeviceManager *dm = liveManager();
  size_t i = 0;
  for (auto _ : state) {
    const sim::RawSignals::Pair &s = truth.eda[i];
    benchmark::DoNotOptimize(
        DeviceManager_addSampleToGsr(dm, static_cast<uint16_t>(s.first), static_cast<uint16_t>(s.second), 64.0f));
    if (++i == truth.eda.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  DeviceManager_dealloc(dm);
}
BENCHMARK(BM_EdaSample);

struct Hour {
  std::vector<Packet> packets;
  size_t bvpSamples = 0;
};

const Hour &oneHour() {
  static const Hour hour = [] {
    sim::Config config;
    config.durationSeconds = 3600.0;
    config.activities = {{600.0, sim::Activity::Walk}, {2400.0, sim::Activity::Rest}};
    sim::Recording r = sim::simulate(config);
    Hour h;
    h.packets = std::move(r.packets);
    h.bvpSamples = r.raw.bvp.size();
    return h;
  }();
  return hour;
}

// CPU time of this thread, s: what a loaded machine's other processes take
// while this one waits does not count.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Results of both analytics paths, kept so the work cannot be optimised away.
struct Sink {
  double sum = 0;
  static Sink &of(void *u) { return *static_cast<Sink *>(u); }
  // The default path's results always; the robust callbacks switch the
  // robust analytics on beside them.
  static DeviceSessionCallbacks callbacks(Sink *sink, bool robust) {
    DeviceSessionCallbacks c{};
    c.userData = sink;
    c.bvp = [](void *u, double, float bvp, int, int) { of(u).sum += bvp == bvp ? bvp : 0.0f; };
    c.eda = [](void *u, double, float g, int, int) { of(u).sum += g; };
    c.heartRate = [](void *u, double, float bpm, int) { of(u).sum += bpm; };
    c.interval = [](void *u, double, float ibi, int) { of(u).sum += ibi; };
    c.step = [](void *u, double, int type, float) { of(u).sum += type; };
    if (robust) {
      c.robustHeartRate = [](void *u, double, float hr, float, int) { of(u).sum += hr; };
      c.robustInterval = [](void *u, double, float ibi, int) { of(u).sum += ibi; };
      c.robustSteps = [](void *u, double, int32_t steps, float) { of(u).sum += steps; };
    }
    return c;
  }
};

// A whole live run through a device session, as the bridge and the decoder
// run it, set-up and finish included; heap is the live heap at the end of
// the stream.
bool runHour(const Hour &hour, bool robust, Sink *sink, size_t &heap) {
  const size_t before = heapInUse();
  const DeviceSessionCallbacks callbacks = Sink::callbacks(sink, robust);
  DeviceSession *session = nullptr;
  DeviceSession_init(&session, &info(), 64.0, &callbacks);
  if (session == nullptr) return false;
  const bool ready = DeviceSession_setUpLive(session, "/nonexistent", "run", "AlbaData") == TAVRIC_SESSION_OK &&
                     (!robust || DeviceSession_deviceManager(session)->robustAnalytics != nullptr);
  if (!ready) {
    DeviceSession_dealloc(session);
    return false;
  }
  DeviceSession_deviceManager(session)->startTimestamp = 1.5e9;
  for (const Packet &p : hour.packets) {
    DeviceSession_handle(session, p.payload(), TAVRIC_PACKET_PAYLOAD_SIZE, p.characteristic);
  }
  heap = heapInUse() - before;
  DeviceSession_finish(session);
  DeviceSession_dealloc(session);
  return true;
}

// A whole live run per iteration; argument 1 switches the robust analytics
// on beside the default ones.
void BM_DevicePathOneHour(benchmark::State &state) {
  const Hour &hour = oneHour();
  const bool robust = state.range(0) != 0;
  Sink sink;
  size_t heap = 0;
  for (auto _ : state) {
    if (!runHour(hour, robust, &sink, heap)) {
      state.SkipWithError("the robust analytics could not be enabled");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * hour.bvpSamples));
  state.counters["packets"] = benchmark::Counter(static_cast<double>(state.iterations() * hour.packets.size()),
                                                 benchmark::Counter::kIsRate);
  // Seconds of wristband data per second of processing.
  state.counters["x_realtime"] = benchmark::Counter(3600.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["heap_MB"] = static_cast<double>(heap) / (1024.0 * 1024.0);
  benchmark::DoNotOptimize(sink.sum);
}
BENCHMARK(BM_DevicePathOneHour)->ArgName("robust")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The heart-rate estimator cannot do with less than three 4096-point real
// transforms per second of data, whatever else it does: an hour of them is
// the floor the whole path is measured against. Each iteration times the
// floor and the hour back to back, so that a shared, loaded machine slows
// both alike and the ratio holds. With the robust analytics on, each
// iteration also runs the hour without them: what they add on their own
// (robust_ms, and robust_x_floor against the floor) is the difference.
void BM_DevicePathToFloor(benchmark::State &state) {
  constexpr int kSize = 4096;
  constexpr int kTransforms = 3 * 3600;
  const Hour &hour = oneHour();
  const bool robust = state.range(0) != 0;
  Sink sink;
  kiss_fftr_cfg forward = kiss_fftr_alloc(kSize, 0, nullptr, nullptr);
  std::vector<float> input(kSize);
  std::vector<kiss_fft_cpx> output(kSize / 2 + 1);
  // Bytes of the recording: a transform's time does not depend on its input,
  // as long as the input is not all zeros or denormal.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(hour.packets[i].payload()[3]);
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  double floorSeconds = 0, pathSeconds = 0, defaultSeconds = 0;
  double floorCpu = 0, pathCpu = 0;
  double floorFastest = 0, pathFastest = 0;
  size_t heap = 0;
  for (auto _ : state) {
    const double c0 = threadSeconds();
    const Clock::time_point t0 = Clock::now();
    for (int k = 0; k < kTransforms; ++k) {
      kiss_fftr(forward, input.data(), output.data());
      benchmark::DoNotOptimize(output.data());
    }
    const Clock::time_point t1 = Clock::now();
    const double c1 = threadSeconds();
    if (!runHour(hour, robust, &sink, heap)) {
      state.SkipWithError("the device session could not be set up with the robust analytics");
      break;
    }
    const Clock::time_point t2 = Clock::now();
    const double c2 = threadSeconds();
    if (robust) {
      size_t defaultHeap = 0;
      runHour(hour, false, &sink, defaultHeap);
      defaultSeconds += seconds(t2, Clock::now());
    }
    floorSeconds += seconds(t0, t1);
    pathSeconds += seconds(t1, t2);
    floorCpu += c1 - c0;
    pathCpu += c2 - c1;
    if (floorFastest == 0 || seconds(t0, t1) < floorFastest) floorFastest = seconds(t0, t1);
    if (pathFastest == 0 || seconds(t1, t2) < pathFastest) pathFastest = seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t2));
  }
  kiss_fftr_free(forward);
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = n > 0 ? 1e3 * floorSeconds / n : 0.0;
  state.counters["path_ms"] = n > 0 ? 1e3 * pathSeconds / n : 0.0;
  state.counters["x_floor"] = floorSeconds > 0 ? pathSeconds / floorSeconds : 0.0;
  // The same ratio in this thread's CPU time, which time slices lost to
  // other processes do not blur.
  state.counters["x_floor_cpu"] = floorCpu > 0 ? pathCpu / floorCpu : 0.0;
  // The fastest hour against the fastest floor of the run: what each costs
  // when nothing else gets in its way, the steadiest of the three ratios on
  // a shared machine (with enough iterations, --benchmark_min_time=10).
  state.counters["x_floor_min"] = floorFastest > 0 ? pathFastest / floorFastest : 0.0;
  if (robust) {
    state.counters["robust_ms"] = n > 0 ? 1e3 * (pathSeconds - defaultSeconds) / n : 0.0;
    state.counters["robust_x_floor"] = floorSeconds > 0 ? (pathSeconds - defaultSeconds) / floorSeconds : 0.0;
  }
  state.counters["heap_MB"] = static_cast<double>(heap) / (1024.0 * 1024.0);
  benchmark::DoNotOptimize(sink.sum);
}
BENCHMARK(BM_DevicePathToFloor)->ArgName("robust")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
