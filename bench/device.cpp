// The device path: one BVP, acceleration or EDA sample through a device
// manager of a live run, and an hour of a synthetic wristband's packets
// through a device session (the packet handler and the device manager as the
// bridge and the decoder wire them), as a multiple of real time. The live
// heap of a run is reported with the hour.
#include <benchmark/benchmark.h>

#include <kiss_fftr.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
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

// The heart-rate estimator cannot do with less than three 4096-point real
// transforms per second of data, whatever else it does: an hour of them is
// the floor the whole path is measured against.
class Floor {
 public:
  static constexpr int kSize = 4096;
  static constexpr int kPerHour = 3 * 3600;

  explicit Floor(const Hour &hour)
      : forward_(kiss_fftr_alloc(kSize, 0, nullptr, nullptr)), input_(kSize), output_(kSize / 2 + 1) {
    // Bytes of the recording: a transform's time does not depend on its
    // input, as long as the input is not all zeros or denormal.
    for (size_t i = 0; i < input_.size(); ++i) input_[i] = static_cast<float>(hour.packets[i].payload()[3]);
  }
  ~Floor() { kiss_fftr_free(forward_); }
  Floor(const Floor &) = delete;
  Floor &operator=(const Floor &) = delete;

  void run(int transforms) {
    for (int k = 0; k < transforms; ++k) {
      kiss_fftr(forward_, input_.data(), output_.data());
      benchmark::DoNotOptimize(output_.data());
    }
  }

 private:
  kiss_fftr_cfg forward_;
  std::vector<float> input_;
  std::vector<kiss_fft_cpx> output_;
};

// Wall and thread CPU time of the floor and of the path over one hour.
struct Split {
  double floor = 0, path = 0, floorCpu = 0, pathCpu = 0;
};

// A whole live run through a device session, as the bridge and the decoder
// run it, set-up and finish included; heap is the live heap at the end of
// the stream. Given a floor, the run is cut into kStretches stretches of
// packets, each after its share of the floor, and split gets the time of
// each. Interleaved a minute at a time, the two see the same machine: a
// neighbour that slows this core for a few seconds slows both alike, where
// an hour of each back to back would charge it to one of them. The floor's
// buffers (48 KB) leave the path's state in the cache.
bool runHour(const Hour &hour, bool robust, Sink *sink, size_t &heap, Floor *floor = nullptr, Split *split = nullptr) {
  constexpr size_t kStretches = 60;
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  Clock::time_point t = Clock::now();
  double c = threadSeconds();
  // Adds the time since the last mark to the floor's or the path's account.
  const auto mark = [&](bool isFloor) {
    if (split == nullptr) return;
    const Clock::time_point now = Clock::now();
    const double cpu = threadSeconds();
    (isFloor ? split->floor : split->path) += seconds(t, now);
    (isFloor ? split->floorCpu : split->pathCpu) += cpu - c;
    t = now;
    c = cpu;
  };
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
  mark(false);
  const size_t packets = hour.packets.size();
  for (size_t k = 0; k < kStretches; ++k) {
    const int transforms = static_cast<int>((k + 1) * Floor::kPerHour / kStretches - k * Floor::kPerHour / kStretches);
    if (floor != nullptr) floor->run(transforms);
    mark(true);
    for (size_t i = k * packets / kStretches; i < (k + 1) * packets / kStretches; ++i) {
      const Packet &p = hour.packets[i];
      DeviceSession_handle(session, p.payload(), TAVRIC_PACKET_PAYLOAD_SIZE, p.characteristic);
    }
    mark(false);
  }
  heap = heapInUse() - before;
  DeviceSession_finish(session);
  DeviceSession_dealloc(session);
  mark(false);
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

// The path against the floor in one process: x_floor is the hour's wall
// time over the floor's, x_floor_cpu the same in this thread's CPU time
// (time slices lost to other processes do not blur it), x_floor_median the
// median of the iterations' own ratios (an iteration another process
// disturbed moves it no more than any other) and x_floor_min the fastest hour
// over the fastest floor. With the robust analytics on, each iteration also
// runs the hour without them: what they add on their own (robust_ms, and
// robust_x_floor against the floor) is the difference.
void BM_DevicePathToFloor(benchmark::State &state) {
  const Hour &hour = oneHour();
  const bool robust = state.range(0) != 0;
  Sink sink;
  Floor floor(hour);
  Split total, withoutRobust;
  double floorFastest = 0, pathFastest = 0;
  std::vector<double> ratios;
  size_t heap = 0;
  for (auto _ : state) {
    Split one;
    if (!runHour(hour, robust, &sink, heap, &floor, &one)) {
      state.SkipWithError("the device session could not be set up with the robust analytics");
      break;
    }
    if (robust) {
      size_t defaultHeap = 0;
      runHour(hour, false, &sink, defaultHeap, &floor, &withoutRobust);
    }
    total.floor += one.floor;
    total.path += one.path;
    total.floorCpu += one.floorCpu;
    total.pathCpu += one.pathCpu;
    if (floorFastest == 0 || one.floor < floorFastest) floorFastest = one.floor;
    if (pathFastest == 0 || one.path < pathFastest) pathFastest = one.path;
    ratios.push_back(one.path / one.floor);
    state.SetIterationTime(one.floor + one.path);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = n > 0 ? 1e3 * total.floor / n : 0.0;
  state.counters["path_ms"] = n > 0 ? 1e3 * total.path / n : 0.0;
  state.counters["x_floor"] = total.floor > 0 ? total.path / total.floor : 0.0;
  state.counters["x_floor_cpu"] = total.floorCpu > 0 ? total.pathCpu / total.floorCpu : 0.0;
  std::sort(ratios.begin(), ratios.end());
  const size_t mid = ratios.size() / 2;
  state.counters["x_floor_median"] =
      ratios.empty() ? 0.0 : ratios.size() % 2 == 1 ? ratios[mid] : 0.5 * (ratios[mid - 1] + ratios[mid]);
  state.counters["x_floor_min"] = floorFastest > 0 ? pathFastest / floorFastest : 0.0;
  if (robust && withoutRobust.floor > 0 && total.floor > 0) {
    state.counters["robust_ms"] = n > 0 ? 1e3 * (total.path - withoutRobust.path) / n : 0.0;
    state.counters["robust_x_floor"] = total.path / total.floor - withoutRobust.path / withoutRobust.floor;
  }
  state.counters["heap_MB"] = static_cast<double>(heap) / (1024.0 * 1024.0);
  benchmark::DoNotOptimize(sink.sum);
}
BENCHMARK(BM_DevicePathToFloor)->ArgName("robust")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
