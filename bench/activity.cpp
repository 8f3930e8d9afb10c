// Step counting and MET estimation: the per-sample acceleration paths and the
// once-a-minute interval summary.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tavric/activity/acc_manager.h"
#include "tavric/activity/met_manager.h"

namespace {

// Integer axis values with a time in seconds. A minute of these is built before the timed loop, so
// the sine and rounding work stays out of the measurement.
struct Sample {
  int x, y, z;
  double time;
};

// A minute of walking-like wrist motion at 32 samples/s, so the counters see
// peaks and raise events as they would on the wrist.
std::vector<Sample> walkingMinute() {
  std::vector<Sample> samples;
  // 1920 samples hold exactly 57 cycles (0.95 * 60), and 1920 is also a multiple of the y
  // pattern's period of 3, so replaying the vector from its start continues the motion without a
  // jump.
  for (int n = 0; n < 32 * 60; ++n) {
    const double s = std::sin(2.0 * 3.14159265358979323846 * 0.95 * n / 32.0);
    // x swings between -65 and -15, z between 2 and 18 in the opposite direction, and y cycles
    // through -5, -4, -3. The first sample is (-40, -5, 10).
    samples.push_back({static_cast<int>(std::lround(-40 + 25 * s)), -5 + (n * 7) % 3,
                       static_cast<int>(std::lround(10 - 8 * s)), 1.7e9 + n / 32.0});
  }
  return samples;
}

// userData must point to a long that outlives the manager's last callback. The caller below keeps
// it on its stack and deallocates the manager before returning.
void noteStep(void *userData, int, float, double) { ++*static_cast<long *>(userData); }

void BM_AccManagerAddAcc(benchmark::State &state) {
  const std::vector<Sample> samples = walkingMinute();
  AccManager *manager = nullptr;
  AccManager_init(&manager);
  long steps = 0;
  manager->stepUserData = &steps;
  manager->stepCallback = noteStep;
  size_t i = 0;
  double offset = 0.0;
  for (auto _ : state) {
    const Sample &s = samples[i];
    AccManager_addAcc(manager, s.x, s.y, s.z, s.time + offset);
    if (++i == samples.size()) {
      i = 0;
      // The last sample lies 59.96875 s into the minute and the next one now lands at 60.0, so the
      // 1/32 s spacing holds across the wrap.
      offset += 60.0;
    }
  }
  benchmark::DoNotOptimize(steps);
  state.SetItemsProcessed(state.iterations());
  // A total over all iterations, not a rate, so it grows with the length of the run.
  state.counters["steps"] = static_cast<double>(steps);
  AccManager_dealloc(manager);
}
BENCHMARK(BM_AccManagerAddAcc);

void BM_METManagerAddACC(benchmark::State &state) {
  const std::vector<Sample> samples = walkingMinute();
  METManager *manager = nullptr;
  METManager_init(&manager, "");
  size_t i = 0;
  for (auto _ : state) {
    const Sample &s = samples[i];
    METManager_addACC(manager, s.x, s.y, s.z, s.time);
    if (++i == samples.size()) {
      i = 0;
      // Keep room in the series without the cost of a summary.
      manager->acc.count = 0;
      // Cleared together with acc so both series start each pass empty. At most 1920 entries build
      // up between resets, against a capacity of 14400.
      manager->accDiff.count = 0;
    }
  }
  benchmark::DoNotOptimize(manager->changeCountX);
  state.SetItemsProcessed(state.iterations());
  METManager_dealloc(manager);
}
BENCHMARK(BM_METManagerAddACC);

// Every long series full (14400 entries), the short ones with their one entry.
void fillSeries(METManager *m) {
  for (int i = 0; i < MET_MANAGER_LONG_SERIES; ++i) {
    const double t = 1.7e9 + i / 32.0;
    // The axes span -50..50, -30..30 and -20..20. Neighbouring samples differ on all three axes:
    // entry 0 is (-50, -30, -20) and entry 1 is (-37, -23, -17).
    METManager_addACC(m, (i * 13) % 101 - 50, (i * 7) % 61 - 30, (i * 3) % 41 - 20, t);
    METManager_addGsr(m, 0.5f + static_cast<float>(i % 17) * 0.01f, t);
    METManager_addStep(m, 1, 110.0f, t);
  }
  METManager_addHr(m, 72.0f, 1.7e9);
  METManager_addTemperature(m, 33.5f, 1.7e9);
}

// Declares the series full again without rewriting an entry, so it may only follow fillSeries on
// the same manager. Otherwise the counts would cover entries nobody wrote.
void restoreCounts(METManager *m, int changeX, int changeY, int changeZ) {
  m->acc.count = m->accDiff.count = m->gsr.count = m->steps.count = MET_MANAGER_LONG_SERIES;
  m->hr.count = m->temperature.count = 1;
  m->changeCountX = changeX;
  m->changeCountY = changeY;
  m->changeCountZ = changeZ;
}

void flushFull(benchmark::State &state, const char *folder, int writeFile) {
  METManager *manager = nullptr;
  METManager_init(&manager, folder);
  manager->writeFile = writeFile;
  fillSeries(manager);
  // Read before the first flush, which resets them. Taking them from the manager avoids repeating
  // its counting rule here.
  const int cx = manager->changeCountX, cy = manager->changeCountY, cz = manager->changeCountZ;
  double t = 1.8e9;
  for (auto _ : state) {
    // The flush only resets the counts, so the stored entries can be reused.
    restoreCounts(manager, cx, cy, cz);
    // t advances before the call, so the first flush is at 1.8e9 + 60 and each later one a minute
    // after the one before.
    METManager_flushMETAtTimestamp(manager, t += 60.0);
  }
  state.SetItemsProcessed(state.iterations());
  METManager_dealloc(manager);
}

void BM_METFlushFullSeries(benchmark::State &state) { flushFull(state, "", 0); }
BENCHMARK(BM_METFlushFullSeries);

void BM_METFlushFullSeriesToFile(benchmark::State &state) {
  std::string dir = (std::filesystem::temp_directory_path() / "tavric_bench_met_XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer, and
  // dir holds the real folder name afterwards.
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  flushFull(state, dir.c_str(), 1);
  // flushFull has deallocated its manager by now, so the folder is removed only after the writer
  // is gone.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_METFlushFullSeriesToFile);

}  // namespace

BENCHMARK_MAIN();
