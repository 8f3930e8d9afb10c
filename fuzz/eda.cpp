// The skin conductance analytics with hostile samples: NaN, infinities,
// zero, negative and huge values, random flags, times that repeat, run back
// or jump, events anywhere, rates across 1..1000 Hz, live and offline.
// Every output must be finite or NaN where the contract says, every
// response's peak at or after its onset, and nothing may crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tavric/eda/eda_analyzer.h"
#include "tavric/eda/eda_offline.h"

namespace {

// The trap ends the process at the failed check, so the fuzzer keeps the input that led there.
[[noreturn]] void fail() { __builtin_trap(); }

// Draws 6 to 12 take the default branch, so about 7 samples in 13 stay near the level and the
// hostile values arrive among plausible ones.
float sampleOf(FuzzedDataProvider &in, float level) {
  switch (in.ConsumeIntegralInRange<int>(0, 12)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return std::numeric_limits<float>::infinity();
    case 2: return -1.0f;
    case 3: return 0.0f;
    case 4: return 1e30f;
    case 5: return level * in.ConsumeFloatingPointInRange<float>(0.3f, 3.0f);
    default: return level + in.ConsumeFloatingPointInRange<float>(-0.05f, 0.3f);
  }
}

struct Checks {
  static void sample(void *, double, float tonic, float phasic, uint32_t q) {
    // A sample flagged as having no decomposition must carry NaN in both parts; without the flag
    // NaN still passes, and only infinities are refused below.
    if ((q & EDA_Q_NO_DECOMPOSITION) != 0 && !(std::isnan(tonic) && std::isnan(phasic))) fail();
    if (std::isinf(tonic) || std::isinf(phasic)) fail();
  }
  static void response(void *, const EdaScr *s) {
    // The negated comparison also fails when onset or peak is NaN, which a plain peak < onset
    // would let through.
    if (!(s->peak >= s->onset) || !std::isfinite(s->amplitudeUs) || s->amplitudeUs < 0) fail();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const double rate = in.ConsumeFloatingPointInRange<double>(0.5, 1200.0);
  const bool offline = in.ConsumeBool();
  EdaSettings settings;
  // Defaults go in first so that the fields not drawn below still hold usable values.
  EdaSettings_default(&settings);
  settings.minAmplitudeUs = in.ConsumeFloatingPointInRange<float>(0.0f, 0.2f);
  settings.bridgeS = in.ConsumeFloatingPointInRange<float>(0.0f, 20.0f);
  EdaCallbacks cb{};
  cb.sample = Checks::sample;
  cb.response = Checks::response;
  const float level = in.ConsumeFloatingPointInRange<float>(0.1f, 30.0f);
  const int n = in.ConsumeIntegralInRange<int>(1, 4000);
  std::vector<float> values(static_cast<size_t>(n));
  std::vector<uint32_t> flags(static_cast<size_t>(n));
  std::vector<double> times(static_cast<size_t>(n));
  std::vector<double> events;
  double t = 1.7e9;
  // Once the input bytes run out, each draw returns its lowest value: the remaining samples are
  // NaN with flags 0, the time stands still and every sample adds an event 5 s before it.
  for (int i = 0; i < n; ++i) {
    values[static_cast<size_t>(i)] = sampleOf(in, level);
    // ANDing two draws thins the flags: a bit is set only when both have it, about one time in
    // four, as 6 & 3 leaves 2.
    flags[static_cast<size_t>(i)] =
        in.ConsumeIntegralInRange<uint32_t>(0, 7) & in.ConsumeIntegralInRange<uint32_t>(0, 7);
    const int jump = in.ConsumeIntegralInRange<int>(0, 40);
    t += jump == 0 ? 0.0 : jump == 1 ? -0.5 : jump == 2 ? 30.0 : 1.0 / rate;
    times[static_cast<size_t>(i)] = t;
    if (in.ConsumeIntegralInRange<int>(0, 200) == 0)
      events.push_back(t + in.ConsumeFloatingPointInRange<double>(-5, 5));
  }
  if (offline) {
    // The offline call wants increasing times: the live one sorts out the rest.
    for (int i = 1; i < n; ++i) {
      // Compares with the already corrected predecessor, so one step back shifts all that follow
      // until the raw times overtake: at 4 Hz, 10, 9.5, 9.75 becomes 10, 10.25, 10.5.
      if (!(times[static_cast<size_t>(i)] > times[static_cast<size_t>(i - 1)])) {
        times[static_cast<size_t>(i)] = times[static_cast<size_t>(i - 1)] + 1.0 / rate;
      }
    }
    EdaOffline_process(values.data(), flags.data(), in.ConsumeBool() ? times.data() : nullptr, n, rate, 1.7e9,
                       events.data(), static_cast<int32_t>(events.size()), &settings, &cb);
    return 0;
  }
  EdaAnalyzer *a = nullptr;
  EdaAnalyzer_init(&a, rate, &settings, &cb);
  if (a == nullptr) return 0;
  size_t nextEvent = 0;
  for (int i = 0; i < n; ++i) {
    while (nextEvent < events.size() && i % 7 == 0) EdaAnalyzer_addEvent(a, events[nextEvent++]);
    EdaAnalyzer_add(a, values[static_cast<size_t>(i)], times[static_cast<size_t>(i)], flags[static_cast<size_t>(i)]);
    // The bool is drawn at the middle sample only; the second half then feeds a record that was
    // just reset.
    if (i == n / 2 && in.ConsumeBool()) EdaAnalyzer_reset(a);
  }
  EdaAnalyzer_finish(a);
  EdaAnalyzer_dealloc(a);
  return 0;
}
