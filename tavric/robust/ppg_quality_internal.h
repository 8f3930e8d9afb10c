// What the robust analytics ask of the quality index beyond the public calls.
#ifndef TAVRIC_ROBUST_PPG_QUALITY_INTERNAL_H
#define TAVRIC_ROBUST_PPG_QUALITY_INTERNAL_H

#include "tavric/robust/ppg_quality.h"

namespace tavric::robust {

// One sample as RobustPpgQuality_addPpg takes it, but judged by pulse (the
// band-passed pulse, systole up, at the raw input's scale) instead of the
// index's own band-pass of value: the signal another part read its beats
// from, such as the beat detector's motion-cancelled pulse. value and filled
// still decide which samples are missing.
void addReadPulse(RobustPpgQuality *p, float value, float pulse, double time, int filled);

}  // namespace tavric::robust

#endif
