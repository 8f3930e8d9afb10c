// Parts of the conductance converters that the calibration subsystem and its
// tests share; not exported.
#pragma once

#include <cstddef>

#include "tavric/calibration/calibration_tables_internal.h"

namespace tavric::calibration {

// Offset-corrected voltage of the first generation-4 sample of the run
// (process-wide); -1 before the first build.
extern float coraBaselineVoltage;

inline constexpr std::size_t kCharacterizationMatrixSize = 4098;

// The segment line of `set` for x = voltage - offset, evaluated in double.
double brio_segment_value(BrioSet set, double x);

}  // namespace tavric::calibration
