// Parts of the conductance converters that the calibration subsystem and its
// tests share; not exported.
#ifndef TAVRIC_CALIBRATION_CONDUCTANCE_INTERNAL_H
#define TAVRIC_CALIBRATION_CONDUCTANCE_INTERNAL_H

#include <cstddef>

#include "tavric/calibration/calibration_tables_internal.h"

namespace tavric::calibration {

inline constexpr std::size_t kCharacterizationMatrixSize = 4098;

// The segment line of `set` for x = voltage - offset, evaluated in double.
double brio_segment_value(BrioSet set, double x);

}  // namespace tavric::calibration

#endif
