// The constant calibration data of the conductance converters. Internal to
// the calibration subsystem; calibration_tables.cpp explains where the data
// comes from.
#ifndef TAVRIC_CALIBRATION_CALIBRATION_TABLES_INTERNAL_H
#define TAVRIC_CALIBRATION_CALIBRATION_TABLES_INTERNAL_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavric::calibration {

// Offset voltages of the revision-3 and revision-4 sets, indexed by the slow
// reading 0..2048.
inline constexpr std::size_t kBrioRevisionTableSize = 2049;
extern const std::array<float, kBrioRevisionTableSize> brioOffsetRev3;
extern const std::array<float, kBrioRevisionTableSize> brioOffsetRev4;

// Offset matrix of every other revision: rows by row selector 1440..3504,
// columns by slow reading 1700..2051.
inline constexpr int kMatrixFirstSelector = 1440;
inline constexpr int kMatrixLastSelector = 3504;
inline constexpr int kMatrixFirstSlow = 1700;
inline constexpr int kMatrixLastSlow = 2051;
inline constexpr std::size_t kMatrixRows = kMatrixLastSelector - kMatrixFirstSelector + 1;
inline constexpr std::size_t kMatrixColumns = kMatrixLastSlow - kMatrixFirstSlow + 1;
static_assert(kMatrixRows == 2065 && kMatrixColumns == 352);

// Row `row` (0..kMatrixRows-1, i.e. selector - 1440) of the offset matrix:
// kMatrixColumns floats that never change once returned. Rows are produced
// from the model on first use, so the first call for a row costs a few
// microseconds and later calls a load and a branch. Not thread-safe (the
// library has no threads). `row` outside the matrix is clamped.
const float *brioOffsetMatrixRow(std::size_t row);

// Calibration sets of the generation-3 path, in this order.
enum BrioSet : std::size_t { kBrioRev3 = 0, kBrioRev4 = 1, kBrioMatrix = 2, kBrioSetCount = 3 };

struct BrioLine {
  float slope;
  float intercept;
};
// Lower and upper bound of the middle segment, per set.
extern const std::array<std::array<double, 2>, kBrioSetCount> brioSegmentBounds;
// Lines below the lower bound, between the bounds, at or above the upper bound.
extern const std::array<std::array<BrioLine, 3>, kBrioSetCount> brioSegmentLines;

// Voltage of the ladder step from slow reading s + 9 down to s, s = 0..4000.
inline constexpr std::size_t kCoraStepIncrementCount = 4001;
extern const std::array<double, kCoraStepIncrementCount> coraStepIncrements;

// Volts of the first four steps of 9 below the initial slow reading.
inline constexpr std::array<double, 4> kCoraFirstSteps = {0.7151, 0.9019, 0.9837, 1.005};

}  // namespace tavric::calibration

#endif
