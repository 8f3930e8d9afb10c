// The device path: one BVP, acceleration or EDA sample through a device
// manager of a live run, and an hour of a synthetic wristband's packets
// through the packet handler and the device manager, as a multiple of real
// time. The live heap of a run is reported with the hour.
#include <benchmark/benchmark.h>

#include <kiss_fftr.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "../tests/device/synthetic_stream.h"
#include "tavric/device/device_manager.h"
#include "tavric/device/recording_setup.h"
#include "tavric/packets/packet_handler.h"

namespace {

using namespace device_test;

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
const GroundTruth &tenMinutes() {
  static const GroundTruth truth = [] {
    StreamConfig config;
    config.seconds = 600.0;
    config.walkFrom = 120.0;
    GroundTruth t;
    SyntheticWristband band(config);
    band.packets(t);
    return t;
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
  const GroundTruth &truth = tenMinutes();
  DeviceManager *dm = liveManager();
  size_t i = 0;
  for (auto _ : state) {
    const BvpSample &s = truth.bvp[i];
    benchmark::DoNotOptimize(DeviceManager_addSampleToBvp(dm, s.red, s.green, 64.0f));
    if (++i == truth.bvp.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  DeviceManager_dealloc(dm);
}
BENCHMARK(BM_BvpSample);

void BM_AccSample(benchmark::State &state) {
  const GroundTruth &truth = tenMinutes();
  DeviceManager *dm = liveManager();
  size_t i = 0;
  for (auto _ : state) {
    const AccSample &s = truth.acc[i];
    DeviceManager_addSampleToAcc(dm, s.x, s.y, s.z, 64.0);
    if (++i == truth.acc.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  DeviceManager_dealloc(dm);
}
BENCHMARK(BM_AccSample);

void BM_EdaSample(benchmark::State &state) {
  const GroundTruth &truth = tenMinutes();
  DeviceManager *dm = liveManager();
  size_t i = 0;
  for (auto _ : state) {
    const EdaSample &s = truth.eda[i];
    benchmark::DoNotOptimize(DeviceManager_addSampleToGsr(dm, s.fast, s.slow, 64.0f));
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
    StreamConfig config;
    config.seconds = 3600.0;
    config.walkFrom = 600.0;
    config.walkTo = 2400.0;
    GroundTruth truth;
    SyntheticWristband band(config);
    Hour h;
    h.packets = band.packets(truth);
    h.bvpSamples = truth.bvp.size();
    return h;
  }();
  return hour;
}

// The bridge's wiring without the host: every slot converts its sample.
void wire(PacketHandler *handler, DeviceManager *dm) {
  handler->userData = dm;
  handler->addSampleToBvp = [](void *u, int a, int b) {
    benchmark::DoNotOptimize(DeviceManager_addSampleToBvp(static_cast<DeviceManager *>(u), a, b, 64.0f));
  };
  handler->addSampleToGsr = [](void *u, uint16_t a, uint16_t b) {
    benchmark::DoNotOptimize(DeviceManager_addSampleToGsr(static_cast<DeviceManager *>(u), a, b, 64.0f));
  };
  handler->addSampleToAcc = [](void *u, int x, int y, int z) {
    DeviceManager_addSampleToAcc(static_cast<DeviceManager *>(u), static_cast<int8_t>(x), static_cast<int8_t>(y),
                                 static_cast<int8_t>(z), 64.0);
  };
  handler->addSampleToBattery = [](void *u, uint16_t raw) {
    benchmark::DoNotOptimize(DeviceManager_addSampleToBattery(static_cast<DeviceManager *>(u), raw, 64.0));
  };
  handler->addSampleToSt = [](void *u, int raw) {
    auto *dm = static_cast<DeviceManager *>(u);
    benchmark::DoNotOptimize(DeviceManager_addSampleToSt(dm, DeviceManager_temperatureFromRaw(dm, raw), 64.0));
  };
  handler->addSampleToTag = [](void *, uint32_t) {};
  handler->logErrorPacketFromDevice = [](void *, const uint8_t *) {};
}

size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Results of the robust analytics, kept so the work cannot be optimised away.
struct RobustSink {
  double sum = 0;
  static RobustAnalyticsCallbacks callbacks(RobustSink *sink) {
    RobustAnalyticsCallbacks c{};
    c.userData = sink;
    c.heartRate = [](void *u, double, float hr, float, int) { static_cast<RobustSink *>(u)->sum += hr; };
    c.interval = [](void *u, double, float ibi, int) { static_cast<RobustSink *>(u)->sum += ibi; };
    c.steps = [](void *u, double, int32_t steps, float) { static_cast<RobustSink *>(u)->sum += steps; };
    return c;
  }
};

// A whole live run, set-up included, with the robust analytics beside the
// default ones when given their callbacks; heap is the live heap at the end.
bool runHour(const Hour &hour, const RobustAnalyticsCallbacks *robust, size_t &heap) {
  const size_t before = heapInUse();
  DeviceManager *dm = liveManager();
  if (robust != nullptr && DeviceManager_enableRobustAnalytics(dm, 64.0, 32.0, robust) != 0) {
    DeviceManager_dealloc(dm);
    return false;
  }
  PacketHandler *handler = nullptr;
  PacketHandler_init(&handler);
  PacketHandler_setDeviceInfo(handler, &info());
  wire(handler, dm);
  for (const Packet &p : hour.packets) PacketHandler_handlePacket(handler, p.payload.data(), p.characteristic);
  heap = heapInUse() - before;
  DeviceManager_closeFiles(dm);
  PacketHandler_dealloc(handler);
  DeviceManager_dealloc(dm);
  return true;
}

// A whole live run per iteration; argument 1 switches the robust analytics
// on beside the default ones.
void BM_DevicePathOneHour(benchmark::State &state) {
  const Hour &hour = oneHour();
  const bool robust = state.range(0) != 0;
  RobustSink sink;
  const RobustAnalyticsCallbacks callbacks = RobustSink::callbacks(&sink);
  size_t heap = 0;
  for (auto _ : state) {
    if (!runHour(hour, robust ? &callbacks : nullptr, heap)) {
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
// both alike and the ratio holds.
void BM_DevicePathToFloor(benchmark::State &state) {
  constexpr int kSize = 4096;
  constexpr int kTransforms = 3 * 3600;
  const Hour &hour = oneHour();
  const bool robust = state.range(0) != 0;
  RobustSink sink;
  const RobustAnalyticsCallbacks callbacks = RobustSink::callbacks(&sink);
  kiss_fftr_cfg forward = kiss_fftr_alloc(kSize, 0, nullptr, nullptr);
  std::vector<float> input(kSize);
  std::vector<kiss_fft_cpx> output(kSize / 2 + 1);
  // Bytes of the recording: a transform's time does not depend on its input,
  // as long as the input is not all zeros or denormal.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(hour.packets[i].payload[3]);
  using Clock = std::chrono::steady_clock;
  double floorSeconds = 0, pathSeconds = 0;
  size_t heap = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int k = 0; k < kTransforms; ++k) {
      kiss_fftr(forward, input.data(), output.data());
      benchmark::DoNotOptimize(output.data());
    }
    const Clock::time_point t1 = Clock::now();
    if (!runHour(hour, robust ? &callbacks : nullptr, heap)) {
      state.SkipWithError("the robust analytics could not be enabled");
      break;
    }
    const Clock::time_point t2 = Clock::now();
    floorSeconds += std::chrono::duration<double>(t1 - t0).count();
    pathSeconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  kiss_fftr_free(forward);
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = n > 0 ? 1e3 * floorSeconds / n : 0.0;
  state.counters["path_ms"] = n > 0 ? 1e3 * pathSeconds / n : 0.0;
  state.counters["x_floor"] = floorSeconds > 0 ? pathSeconds / floorSeconds : 0.0;
  state.counters["heap_MB"] = static_cast<double>(heap) / (1024.0 * 1024.0);
  benchmark::DoNotOptimize(sink.sum);
}
BENCHMARK(BM_DevicePathToFloor)->ArgName("robust")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
