// Skin conductance from the raw EDA readings, for generation-4 wristbands
// (baseline-relative, with a per-run characterization matrix) and for the
// others (constant offset tables and piecewise-linear lines).
#include "tavric/calibration/conductance.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "tavric/calibration/conductance_internal.h"

extern "C" {
TAVRIC_API double *characterizationMatrix_voltage_Cora = nullptr;
}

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

// The matrix the generation-4 converter published for the last run that
// started. The library releases it when it builds the next one; no conversion
// reads it.
double *g_converter_matrix = nullptr;

double fast_voltage(int fast) { return (static_cast<double>(fast) + 0.5) * kVoltsPerCount; }

void count_conversion(ConductanceState *state) {
  if (state->sampleCount < std::numeric_limits<std::int32_t>::max()) ++state->sampleCount;
}

// A slow reading above the matrix is taken as its last entry (4097), and a
// ladder step below 4000 + 9 uses the last known increment, so a setting the
// calibration does not cover never leaves the tables. ladder[m] is the voltage
// accumulated over m steps of 9 below the returned top; entries are written.
int build_ladder(std::uint16_t initialSlow, double (&ladder)[TAVRIC_CONDUCTANCE_LADDER_SIZE], int &entries) {
  const int s0 = std::min(initialSlow, kLastMatrixSlow);
  const int residue = s0 % 9;
  entries = s0 < kMatrixBuildFirstIncrement ? 5 : 5 + (s0 - kMatrixBuildFirstIncrement) / 9 + 1;
  const int top = residue + 9 * (entries - 1);  // s0 itself when s0 >= 45

  double sum = 0.0;
  ladder[0] = sum;
  for (int m = 1; m < entries; ++m) {
    if (m <= static_cast<int>(cal::kCoraFirstSteps.size())) {
      sum += cal::kCoraFirstSteps[static_cast<std::size_t>(m - 1)];
    } else {
      const int index = std::min(s0 - 9 * m, static_cast<int>(cal::kCoraStepIncrementCount) - 1);
      sum += cal::coraStepIncrements[static_cast<std::size_t>(index)];
    }
    ladder[m] = sum;
  }
  return top;
}
static_assert(5 + (kLastMatrixSlow - kMatrixBuildFirstIncrement) / 9 + 1 == TAVRIC_CONDUCTANCE_LADDER_SIZE);

// The whole 4098-entry matrix of a ladder, for the exported pointer.
double *build_characterization_matrix(std::uint16_t initialSlow) {
  double *matrix = static_cast<double *>(std::calloc(cal::kCharacterizationMatrixSize, sizeof(double)));
  characterizationMatrix_voltage_Cora = matrix;
  if (matrix == nullptr) return nullptr;
  double ladder[TAVRIC_CONDUCTANCE_LADDER_SIZE];
  int entries = 0;
  const int top = build_ladder(initialSlow, ladder, entries);
  for (int m = 0; m < entries; ++m) matrix[top - 9 * m] = ladder[m];
  return matrix;
}

// The run's offset for a slow reading. A state a caller filled with anything
// reads nothing outside its ladder.
double ladder_offset(const ConductanceState *state, std::uint16_t slow) {
  const int s = std::min(slow, kLastMatrixSlow);
  const int top = state->coraLadderTop;
  if (top < s || top > kLastMatrixSlow || (top - s) % 9 != 0) return 0.0;
  const int m = (top - s) / 9;
  const int entries = std::clamp<int>(state->coraLadderEntries, 0, TAVRIC_CONDUCTANCE_LADDER_SIZE);
  return m < entries ? state->coraLadder[m] : 0.0;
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
  const double v = fast_voltage(fast);
  double corrected;
  if (state->sampleCount <= 0) {
    int entries = 0;
    state->coraLadderTop = build_ladder(slow, state->coraLadder, entries);
    state->coraLadderEntries = entries;
    corrected = v - ladder_offset(state, slow);
    state->coraBaseline = static_cast<float>(corrected);
    // Published for callers only: no run reads it, so it may be replaced or
    // released under a running conversion.
    std::free(g_converter_matrix);
    g_converter_matrix = build_characterization_matrix(slow);
  } else {
    corrected = v - ladder_offset(state, slow);
  }
  count_conversion(state);

  const float g = state->coraBaseline;
  const float m = static_cast<float>(-21.28 / (static_cast<double>(g) + 42.08));
  const float gm = g * m;
  const double result = corrected * static_cast<double>(m) - static_cast<double>(gm);
  return result < 0.0 ? 0.0 : result;
}

double *initializeCalibratedCalibrationMatrix(std::uint16_t slow) { return build_characterization_matrix(slow); }

}  // extern "C"
