/* Signal-quality index of the optical pulse over 8-s windows, every 2 s:
 * which stretches of the raw channel are fit to read at all.
 *
 * Per window, from the band-passed pulse (0.5-8 Hz, systole up) and the
 * beats found in it:
 * - beat-template correlation: each beat's segment (one median interval
 *   wide, centred on its systolic peak) correlated with the window's mean
 *   beat, averaged over the beats (Orphanidou et al., "Signal-quality indices
 *   for the electrocardiogram and photoplethysmogram: derivation and
 *   applications to wireless monitoring", IEEE J. Biomed. Health Inform.
 *   19(3), 2015), after their feasibility rules: rate 40..180 bpm, no
 *   interval over 3 s, longest over shortest interval below 2.2;
 * - skewness of the pulse (Elgendi, "Optimal signal quality index for
 *   photoplethysmogram signals", Bioengineering 3(4), 2016): a clean pulse,
 *   narrow systolic peaks over a broad diastole, skews positive.
 *
 * Where the beats break the feasibility rules only because one was missed
 * (an interval of two or three) or a diastolic wave was taken for one (two
 * short intervals that make one), and such mends touch at most a third of
 * the intervals, the window is judged at the mended beats.
 *
 * Classes: good (correlation at least 0.86, the threshold of Orphanidou et
 * al., and positive skewness), unusable (more than a fifth of the window
 * missing, fewer than three beats, the feasibility rules broken or
 * correlation below 0.5, or below 0.7 for beats taken from the pulse at an
 * expected rate, which noise reaches), fair otherwise. Missing: gaps, filled, NaN or
 * infinite samples, a value stuck for 0.5 s (saturated or dark sensor), the
 * second after each of those while the filter settles, and time off the
 * wrist.
 *
 * Causal: the window ending at t is reported once the samples pass t + 1 s,
 * so that the beats near its end have arrived. All memory is sized at _init;
 * the per-sample calls allocate nothing. */
#ifndef TAVRIC_ROBUST_PPG_QUALITY_H
#define TAVRIC_ROBUST_PPG_QUALITY_H

#include <stdint.h>

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

#define TAVRIC_PPG_QUALITY_WINDOW_SECONDS 8.0
#define TAVRIC_PPG_QUALITY_STEP_SECONDS 2.0

typedef enum RobustPpgClass { ROBUST_PPG_GOOD = 0, ROBUST_PPG_FAIR = 1, ROBUST_PPG_UNUSABLE = 2 } RobustPpgClass;

typedef struct RobustPpgQualityResult {
  double time;          /* end of the window (s) */
  float sqi;            /* 0..1: the correlation (0 if negative) times the share of samples present,
                         * under 0.5 when the rhythm or noise-like beats make the window unusable */
  float correlation;    /* mean beat-template correlation, -1..1; NaN with fewer than three beats */
  float skewness;       /* of the band-passed pulse; NaN when nothing is present */
  float missingShare;   /* 0..1 of the window's samples */
  int32_t beats;        /* beats in the window */
  int32_t qualityClass; /* a RobustPpgClass */
  int32_t mendedBeats;  /* beats the judgement added for missed ones or left out as extra (0: as reported) */
} RobustPpgQualityResult;

typedef void (*RobustPpgQualityCallback)(void *userData, const RobustPpgQualityResult *r);

typedef struct RobustPpgQuality RobustPpgQuality; /* opaque */

/* Releases *p and stores a new index for samples at ppgRate (Hz, 16..1024);
 * null for other rates or when memory is short. On the wrist. */
TAVRIC_API void RobustPpgQuality_init(RobustPpgQuality **p, double ppgRate);
/* Null is ignored. */
TAVRIC_API void RobustPpgQuality_dealloc(RobustPpgQuality *p);
/* cb may be null. Called from inside addPpg and finish. */
TAVRIC_API void RobustPpgQuality_setCallback(RobustPpgQuality *p, RobustPpgQualityCallback cb, void *userData);
/* One raw sample (counts, falls at systole), its time (s, increasing; older
 * samples are dropped) and filled (nonzero: made up for a loss). */
TAVRIC_API void RobustPpgQuality_addPpg(RobustPpgQuality *p, float value, double time, int filled);
/* A beat's systolic peak (s), as the beat detector reports it. */
TAVRIC_API void RobustPpgQuality_addBeat(RobustPpgQuality *p, double time);
/* The heart rate a tracker follows while the wearer moves (beats per
 * minute, 30..240; NaN or anything else: none, the default). With a rate,
 * a window whose beats break the feasibility rules or number under three
 * quarters of those the rate implies (a detector that holds beats back or
 * takes artefacts for beats while moving) takes its beats from the pulse
 * instead: the highest point in the first interval, then in each stretch of
 * 0.7..1.3 expected intervals after the last, so that the window is judged
 * by its optics, not by the detector. */
TAVRIC_API void RobustPpgQuality_setExpectedRate(RobustPpgQuality *p, float hrBpm);
/* 0: off the wrist; samples count as missing until it is set again. */
TAVRIC_API void RobustPpgQuality_setOnWrist(RobustPpgQuality *p, int onWrist);
/* End of the stream: reports every window the samples reach to its end. */
TAVRIC_API void RobustPpgQuality_finish(RobustPpgQuality *p);
/* "good", "fair" or "unusable"; "unknown" for other values. */
TAVRIC_API const char *RobustPpgQuality_className(int qualityClass);

TAVRIC_END_DECLS

#endif
