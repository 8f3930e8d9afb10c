// EDA readings of any value through both conductance converters, as one or
// more streaming runs: a state is driven across many samples (so the row
// cache, the sample counter's thresholds and its saturation are reached),
// generation-3 results go through getPositiveConductance as the device path
// does, and a native caller's matrix builds are interleaved with the runs.
//
// Input: records of 5 bytes (operation, fast reading as int16, slow reading
// as uint16, little-endian), read until the data runs out. The state's
// rowSelector, deviceOffset and starting sampleCount are fuzzed per run.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "tavric/calibration/conductance.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

ConductanceState freshState(FuzzedDataProvider &in) {
  ConductanceState s{};
  s.rowSelector = TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 1: s.rowSelector = in.ConsumeIntegral<int32_t>(); break;  // clamped when used
    case 2: s.sampleCount = std::numeric_limits<int32_t>::max() - in.ConsumeIntegralInRange<int32_t>(0, 4); break;
    case 3: s.deviceOffset = static_cast<float>(in.ConsumeIntegralInRange<int>(-200, 200)) / 10.0f; break;
    default: break;
  }
  return s;
}

void checkState(const ConductanceState &s, int32_t countBefore) {
  if (s.cachedRow != 0 && (s.cachedRow < 1440 || s.cachedRow > 3504)) fail();
  if (s.sampleCount < countBefore) fail();  // counts up and saturates, never wraps
}

// The matrix a caller builds is theirs. The conversions never read the
// exported pointer, so it could be released at once; it is kept until a run's
// first generation-4 conversion has replaced the pointer, so that the pointer
// a caller might read stays valid.
double *callerMatrix = nullptr;

void releaseCallerMatrixIfReplaced() {
  if (callerMatrix != nullptr && characterizationMatrix_voltage_Cora != callerMatrix) {
    std::free(callerMatrix);
    callerMatrix = nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  DeviceInfo info{};
  info.generation = in.ConsumeIntegralInRange<int>(0, 5);
  info.version2 = in.ConsumeIntegral<int8_t>();  // 3, 4 and everything else
  ConductanceState state = freshState(in);

  while (in.remaining_bytes() >= 5) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    const int fast = in.ConsumeIntegral<int16_t>();
    const uint16_t slow = in.ConsumeIntegral<uint16_t>();
    const int32_t before = state.sampleCount;
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {  // generation-3 sample as the device path converts it
        const double c = getConductanceBrio(&state, fast, slow, (op & 0x10) ? nullptr : &info);
        const double positive = getPositiveConductance(&state, c);
        if (positive < 0.0) fail();
        if (!std::isnan(c) && std::isnan(positive)) fail();
        break;
      }
      case 3:
      case 4:
      case 5: {
        const double c = getConductanceCora(&state, fast, slow, &info);
        if (c < 0.0) fail();
        break;
      }
      case 6: {  // any double through the positive clamp
        const double raw = static_cast<double>(fast) * std::ldexp(1.0, static_cast<int>(slow % 64) - 32);
        const double positive = getPositiveConductance(&state, (op & 0x80) ? raw : -raw);
        if (positive < 0.0) fail();
        break;
      }
      case 7:
        if (op & 0x40) {
          // A native caller builds a matrix for itself.
          std::free(callerMatrix);
          callerMatrix = nullptr;
          callerMatrix = initializeCalibratedCalibrationMatrix(slow);
          if (callerMatrix == nullptr || characterizationMatrix_voltage_Cora != callerMatrix) fail();
          for (int k = 0; k < 4098; ++k) {
            if (!std::isfinite(callerMatrix[k])) fail();
          }
        } else {
          state = freshState(in);  // the next run
        }
        break;
    }
    if ((op % 8) != 7) checkState(state, before);
    releaseCallerMatrixIfReplaced();
  }
  // Hand the pointer back to a converter-owned matrix before releasing ours.
  if (callerMatrix != nullptr) {
    ConductanceState rebuild{};
    rebuild.rowSelector = TAVRIC_CONDUCTANCE_DEFAULT_ROW_SELECTOR;
    getConductanceCora(&rebuild, 0, 0, nullptr);
    releaseCallerMatrixIfReplaced();
  }
  // Null states are refused without touching anything.
  if (getConductanceBrio(nullptr, 1, 1, &info) != 0.0 || getConductanceCora(nullptr, 1, 1, &info) != 0.0 ||
      getPositiveConductance(nullptr, -1.0) != 0.0)
    fail();
  return 0;
}
