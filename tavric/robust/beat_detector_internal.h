// What the robust analytics ask of the beat detector beyond the public calls.
#ifndef TAVRIC_ROBUST_BEAT_DETECTOR_INTERNAL_H
#define TAVRIC_ROBUST_BEAT_DETECTOR_INTERNAL_H

#include "tavric/robust/beat_detector.h"

namespace tavric::robust {

// Each pulse sample as the detector reads it, after any beat it found on
// that sample was reported: the raw value and filled flag as given, and
// pulse, the band-passed pulse (systole up) it searched, which while moving
// is the motion canceller's output (0 before the filters start). Samples
// come in time order, up to 2 s behind addPpg while the detector waits for
// acceleration.
using ReadCallback = void (*)(void *userData, float value, float pulse, double time, int filled);
void setReadCallback(RobustBeatDetector *p, ReadCallback cb, void *userData);

}  // namespace tavric::robust

#endif
