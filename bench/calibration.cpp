// One EDA sample converted to conductance, per calibration path, as the
// device manager does it; and the generation-4 matrix build of a run's first
// sample.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "tavric/calibration/conductance.h"

namespace {

ConductanceState new_state() {
  ConductanceState s{};
  s.rowSelector = TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR;
  return s;
}

// Slow readings step by 9 now and then, as the front end does.
std::uint16_t slow_for(std::uint32_t i) { return static_cast<std::uint16_t>(1990 - 9 * ((i >> 6) % 30)); }

void brio(benchmark::State &st, int version2) {
  DeviceInfo info{};
  info.generation = 3;
  info.version2 = version2;
  ConductanceState state = new_state();
  std::uint32_t i = 0;
  for (auto _ : st) {
    const int fast = static_cast<int>(800 + (i & 1023));
    benchmark::DoNotOptimize(getPositiveConductance(&state, getConductanceBrio(&state, fast, slow_for(i), &info)));
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_BrioRevision3(benchmark::State &st) { brio(st, 3); }
void BM_BrioRevision4(benchmark::State &st) { brio(st, 4); }
void BM_BrioMatrix(benchmark::State &st) { brio(st, 0); }

void BM_Cora(benchmark::State &st) {
  ConductanceState state = new_state();
  getConductanceCora(&state, 1000, 1990, nullptr);
  std::uint32_t i = 0;
  for (auto _ : st) {
    const int fast = static_cast<int>(800 + (i & 1023));
    benchmark::DoNotOptimize(getConductanceCora(&state, fast, slow_for(i), nullptr));
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
}

// The first sample of a run: allocates and fills the 4098-entry matrix.
void BM_CoraFirstSampleOfARun(benchmark::State &st) {
  for (auto _ : st) {
    ConductanceState state = new_state();
    benchmark::DoNotOptimize(getConductanceCora(&state, 1000, 4045, nullptr));
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_BrioRevision3);
BENCHMARK(BM_BrioRevision4);
BENCHMARK(BM_BrioMatrix);
BENCHMARK(BM_Cora);
BENCHMARK(BM_CoraFirstSampleOfARun);

}  // namespace

BENCHMARK_MAIN();
