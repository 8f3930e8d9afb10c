// Skin conductance from the raw EDA readings, for generation-4 wristbands
// (baseline-relative, with a per-run characterization matrix) and for the
// others (constant offset tables and piecewise-linear lines).
#include "tavric/calibration/conductance.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "tavric/calibration/conductance_internal.h"

extern "C" {
TAVRIC_API double *characterizationMatrix_voltage_Cora = nullptr;
}

// Native callers allocate the state by its six fields.
static_assert(std::is_standard_layout_v<ConductanceState> && sizeof(ConductanceState) == 24);
static_assert(offsetof(ConductanceState, deviceOffset) == 0 && offsetof(ConductanceState, adaptiveOffset) == 4 &&
              offsetof(ConductanceState, sampleCount) == 8 && offsetof(ConductanceState, cachedRow) == 12 &&
              offsetof(ConductanceState, cachedSlow) == 16 && offsetof(ConductanceState, rowSelector) == 20);

namespace tavric::calibration {

double brio_segment_value(BrioSet set, double x) {
  const auto &bounds = brioSegmentBounds[set];
  const auto &lines = brioSegmentLines[set];
  // NaN fails both comparisons and takes the last line.
  const BrioLine &line = x < bounds[0] ? lines[0] : (x < bounds[1] ? lines[1] : lines[2]);
  return static_cast<double>(line.intercept) + x * static_cast<double>(line.slope);
}

}  // namespace tavric::calibration

namespace {

namespace cal = tavric::calibration;

constexpr double kVoltsPerCount = 0.00263671875;  // 2.7 V over 1024 counts
constexpr std::uint16_t kLastMatrixSlow = static_cast<std::uint16_t>(cal::kCharacterizationMatrixSize - 1);
constexpr int kMatrixBuildFirstIncrement = 45;  // five ladder entries before the table starts

// The matrix a generation-4 converter published last. The library releases
// it when it builds the next one; no conversion reads it.
double *g_converter_matrix = nullptr;

// The process-wide calibration of the exported generation-4 converter: the
// same values as the last matrix built and the last baseline, kept here so
// that a conversion never reads through the exported pointer, whose target a
// caller may have released. The baseline is -1 V until the first build.
CoraRunCalibration g_process_calibration = {-1.0f, 0, 0, {}};

double fast_voltage(int fast) { return (static_cast<double>(fast) + 0.5) * kVoltsPerCount; }

void count_conversion(ConductanceState *state) {
  if (state->sampleCount < std::numeric_limits<std::int32_t>::max()) ++state->sampleCount;
}

// A slow reading above the matrix is taken as its last entry (4097), and a
// ladder step below 4000 + 9 uses the last known increment, so a setting the
// calibration does not cover never leaves the tables. ladder[m] is the voltage
// accumulated over m steps of 9 below ladderTop.
void build_ladder(std::uint16_t initialSlow, CoraRunCalibration &run) {
  const int s0 = std::min(initialSlow, kLastMatrixSlow);
  const int residue = s0 % 9;
  const int entries = s0 < kMatrixBuildFirstIncrement ? 5 : 5 + (s0 - kMatrixBuildFirstIncrement) / 9 + 1;
  run.ladderEntries = entries;
  run.ladderTop = residue + 9 * (entries - 1);  // s0 itself when s0 >= 45

  double sum = 0.0;
  run.ladder[0] = sum;
  for (int m = 1; m < entries; ++m) {
    if (m <= static_cast<int>(cal::kCoraFirstSteps.size())) {
      sum += cal::kCoraFirstSteps[static_cast<std::size_t>(m - 1)];
    } else {
      const int index = std::min(s0 - 9 * m, static_cast<int>(cal::kCoraStepIncrementCount) - 1);
      sum += cal::coraStepIncrements[static_cast<std::size_t>(index)];
    }
    run.ladder[m] = sum;
  }
}
static_assert(5 + (kLastMatrixSlow - kMatrixBuildFirstIncrement) / 9 + 1 == TAVRIC_CONDUCTANCE_LADDER_SIZE);

// The whole 4098-entry matrix of a ladder, for the exported pointer.
double *publish_matrix(const CoraRunCalibration &run) {
  double *matrix = static_cast<double *>(std::calloc(cal::kCharacterizationMatrixSize, sizeof(double)));
  characterizationMatrix_voltage_Cora = matrix;
  if (matrix == nullptr) return nullptr;
  for (int m = 0; m < run.ladderEntries; ++m) matrix[run.ladderTop - 9 * m] = run.ladder[m];
  return matrix;
}

// The run's offset for a slow reading. A state a caller filled with anything
// reads nothing outside its ladder.
double ladder_offset(const CoraRunCalibration &run, std::uint16_t slow) {
  const int s = std::min(slow, kLastMatrixSlow);
  const int top = run.ladderTop;
  if (top < s || top > kLastMatrixSlow || (top - s) % 9 != 0) return 0.0;
  const int m = (top - s) / 9;
  const int entries = std::clamp<int>(run.ladderEntries, 0, TAVRIC_CONDUCTANCE_LADDER_SIZE);
  return m < entries ? run.ladder[m] : 0.0;
}

float brio_matrix_offset(ConductanceState *state, std::uint16_t slow) {
  std::int32_t row = state->cachedRow;
  const bool cached = state->cachedSlow == static_cast<std::int32_t>(slow) && row >= cal::kMatrixFirstSelector &&
                      row <= cal::kMatrixLastSelector;
  if (!cached) {
    // A zero-filled state holds no row yet, even though cachedSlow 0 may match.
    state->cachedSlow = slow;
    row = std::clamp(state->rowSelector, static_cast<std::int32_t>(cal::kMatrixFirstSelector),
                     static_cast<std::int32_t>(cal::kMatrixLastSelector));
    state->cachedRow = row;
  }
  const int column = std::clamp(static_cast<int>(slow), cal::kMatrixFirstSlow, cal::kMatrixLastSlow) -
                     cal::kMatrixFirstSlow;
  return cal::brioOffsetMatrixRow(static_cast<std::size_t>(row - cal::kMatrixFirstSelector))[column];
}

// The first conversion of a run builds its calibration into `run` and
// publishes it; later ones read `run` only.
double cora_convert(ConductanceState *state, CoraRunCalibration &run, int fast, std::uint16_t slow) {
  const double v = fast_voltage(fast);
  double corrected;
  if (state->sampleCount <= 0) {
    build_ladder(slow, run);
    corrected = v - ladder_offset(run, slow);
    run.baseline = static_cast<float>(corrected);
    if (&run != &g_process_calibration) g_process_calibration = run;
    std::free(g_converter_matrix);
    g_converter_matrix = publish_matrix(run);
  } else {
    corrected = v - ladder_offset(run, slow);
  }
  count_conversion(state);

  const float g = run.baseline;
  const float m = static_cast<float>(-21.28 / (static_cast<double>(g) + 42.08));
  const float gm = g * m;
  const double result = corrected * static_cast<double>(m) - static_cast<double>(gm);
  return result < 0.0 ? 0.0 : result;
}

}  // namespace

extern "C" {

double getConductanceBrio(ConductanceState *state, int fast, std::uint16_t slow, const DeviceInfo *info) {
  if (state == nullptr) return 0.0;
  const double v = fast_voltage(fast);
  const std::int32_t revision = info != nullptr ? info->version2 : 0;
  const std::size_t tableSlow = std::min<std::size_t>(slow, cal::kBrioRevisionTableSize - 1);

  cal::BrioSet set;
  float offset;
  if (revision == 3) {
    set = cal::kBrioRev3;
    offset = cal::brioOffsetRev3[tableSlow];
  } else if (revision == 4) {
    set = cal::kBrioRev4;
    offset = cal::brioOffsetRev4[tableSlow];
  } else {
    set = cal::kBrioMatrix;
    offset = brio_matrix_offset(state, slow);
  }
  const double x = v - static_cast<double>(offset);
  count_conversion(state);
  return cal::brio_segment_value(set, x);
}

double getPositiveConductance(ConductanceState *state, double conductance) {
  if (state == nullptr) return 0.0;
  const double r =
      (static_cast<double>(state->adaptiveOffset) + conductance) + static_cast<double>(state->deviceOffset);
  if (!(r < 0.0)) return r;
  // The first samples of a run settle the front end; re-basing on them would
  // shift the whole run.
  if (state->sampleCount >= 17) state->adaptiveOffset = -static_cast<float>(conductance);
  return 0.0;
}

double getConductanceCora(ConductanceState *state, int fast, std::uint16_t slow, const DeviceInfo *info) {
  (void)info;
  if (state == nullptr) return 0.0;
  return cora_convert(state, g_process_calibration, fast, slow);
}

double getConductanceCoraForRun(ConductanceState *state, CoraRunCalibration *run, int fast, std::uint16_t slow) {
  if (run == nullptr) return getConductanceCora(state, fast, slow, nullptr);
  if (state == nullptr) return 0.0;
  return cora_convert(state, *run, fast, slow);
}

// The caller's matrix becomes the one later conversions use, as its values,
// so releasing it changes nothing for them; the baseline stays.
double *initializeCalibratedCalibrationMatrix(std::uint16_t slow) {
  const float baseline = g_process_calibration.baseline;
  build_ladder(slow, g_process_calibration);
  g_process_calibration.baseline = baseline;
  return publish_matrix(g_process_calibration);
}

}  // extern "C"
