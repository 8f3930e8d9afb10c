/* Artefact correction of an inter-beat interval series, after Lipponen and
 * Tarvainen, "A robust algorithm for heart rate variability time series
 * artefact correction using novel beat classification", J. Med. Eng.
 * Technol. 43(3), 2019: successive differences and deviations from the local
 * median, each scaled by a threshold from their quartile deviation over the
 * last 91 intervals, classify ectopic, missed, extra and long/short beats.
 * Run causally: each interval is decided once the two after it are known, so
 * intervals come out two beats late. Every correction is flagged; nothing is
 * dropped silently. */
#ifndef TAVRIC_ROBUST_IBI_CORRECTOR_H
#define TAVRIC_ROBUST_IBI_CORRECTOR_H

#include <stdint.h>

#include "tavric/export.h"
#include "tavric/robust/beat_detector.h"

TAVRIC_BEGIN_DECLS

typedef struct RobustIbiCorrector RobustIbiCorrector; /* opaque */

/* Releases *p and stores a new corrector (null when memory is short). */
TAVRIC_API void RobustIbiCorrector_init(RobustIbiCorrector **p);
/* Null is ignored. */
TAVRIC_API void RobustIbiCorrector_dealloc(RobustIbiCorrector *p);
/* cb receives the corrected intervals in time order; may be null. */
TAVRIC_API void RobustIbiCorrector_setCallback(RobustIbiCorrector *p, RobustIbiCallback cb, void *userData);
/* One measured interval: time (s) of its closing beat, ibiSeconds (s) and
 * the detector's flags (ROBUST_IBI_MOTION, ROBUST_IBI_GAP). An interval with
 * ROBUST_IBI_GAP, or not finite or outside 0.2..3 s, is not corrected: it
 * breaks the series and comes out with ROBUST_IBI_GAP. */
TAVRIC_API void RobustIbiCorrector_addInterval(RobustIbiCorrector *p, double time, float ibiSeconds, int flags);
/* Decides and reports the intervals still held; the history is kept. */
TAVRIC_API void RobustIbiCorrector_finish(RobustIbiCorrector *p);

TAVRIC_END_DECLS

#endif
