// Per-sample cost of the signal handlers: one store into the ring, plus the
// half-ring appends amortised over the samples that fill them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tavric/recording/signal_handler.h"

namespace {

class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavric_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BenchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// range(0): ring capacity (7680 is the live BVP ring, 76800 the offline one);
// range(1): recording flag.
void addSample(benchmark::State &state, const char *name) {
  BenchFolder folder;
  if (folder.path().empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  DeviceInfo info{};
  info.generation = 4;
  SignalHandler *handler = nullptr;
  SignalHandler_init(&handler, static_cast<int>(state.range(0)), &info, folder.path().c_str(), 0);
  handler->name = name;
  handler->recording = static_cast<int>(state.range(1));
  float value = 0.0f;
  for (auto _ : state) {
    SignalHandler_addSample(handler, value);
    value += 0.25f;
    if (value > 1000.0f) value = -1000.0f;
  }
  SignalHandler_dealloc(handler);
  state.SetItemsProcessed(state.iterations());
}

void BM_SignalHandler_addSample_BVP(benchmark::State &state) { addSample(state, "BVP"); }
void BM_SignalHandler_addSample_GSR(benchmark::State &state) { addSample(state, "GSR"); }
void BM_SignalHandler_addSample_AccX(benchmark::State &state) { addSample(state, "AccX"); }

BENCHMARK(BM_SignalHandler_addSample_BVP)->Args({7680, 1})->Args({76800, 1})->Args({7680, 0});
BENCHMARK(BM_SignalHandler_addSample_GSR)->Args({480, 1})->Args({4800, 1});
BENCHMARK(BM_SignalHandler_addSample_AccX)->Args({3840, 1})->Args({38400, 1});

}  // namespace

BENCHMARK_MAIN();
