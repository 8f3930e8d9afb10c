/* Breathing rate from the optical pulse's beats. Breathing modulates the
 * pulse three ways, and each beat gives one value of each:
 * - baseline (respiratory-induced intensity variation): the mean of the raw
 *   channel over a beat interval;
 * - amplitude (amplitude variation): systolic peak less the cycle's trough;
 * - interval (frequency variation, respiratory sinus arrhythmia).
 * Each series is resampled at 4 Hz (linear interpolation between beats) and
 * every 5 s the last 32 s give one rate per series: its breaths counted
 * (Schafer and Kratky's "count-adv", Ann. Biomed. Eng. 36(3), 2008) on the
 * series band-passed between 4 and 30 breaths/min (wider when the breathing
 * is clearly faster), 60 over the median breath duration; for amplitude and
 * interval never above half the heart rate, which samples them. The
 * baseline's count is dated finer by the nearest peak of its spectrum. The
 * baseline is taken on the 4-Hz grid itself, as the mean over one beat
 * interval before each grid time, so that it is not sampled by the beats.
 * The amplitude is read on the pulse low-passed at 5 Hz. Each rate comes
 * with the regularity of its breaths (1 less the coefficient of variation of
 * their durations). The fusion averages, weighted by regularity, the signals
 * regular to at least 0.7 that agree within 1 breath/min, a set with the
 * baseline first; failing that, the baseline alone when its breaths are
 * regular to at least 0.6 and the wrist was still; otherwise a set without
 * the baseline; otherwise there is no estimate. When the baseline breathes
 * faster than half the heart rate, amplitude and interval (aliases then)
 * are left out. After Karlen et al.'s smart fusion ("Multiparameter
 * respiratory rate estimation from the photoplethysmogram", IEEE Trans.
 * Biomed. Eng. 60(7), 2013) and the estimators and fusions Charlton et al.
 * benchmark (2016, 2018).
 *
 * Beats are left out when their cycle holds missing signal, when the quality
 * window centred on them (addQuality) is unusable, or when the wearer moved
 * (the beat detector's ROBUST_IBI_MOTION) and that window is not good;
 * beats the detector checked while moving (ROBUST_IBI_MOTION_CHECKED) are
 * kept, but the wrist counts as moving for the fusion. A window with more
 * than a quarter of its beats or samples left out reports no rate and says
 * why.
 * Nothing is carried from one window to the next: no estimate is ever a
 * stale one.
 *
 * Causal: the window ending at t is estimated once the samples pass t + 6 s
 * (its beats' quality windows reach 4 s past them and are reported 1 s after
 * their end). All memory is sized at _init; nothing is allocated per sample
 * or per estimate. */
#ifndef TAVRIC_ROBUST_RESPIRATION_H
#define TAVRIC_ROBUST_RESPIRATION_H

#include <stdint.h>

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

#define TAVRIC_RESPIRATION_WINDOW_SECONDS 32.0
#define TAVRIC_RESPIRATION_STEP_SECONDS 5.0
#define TAVRIC_RESPIRATION_MIN_BRPM 4.0
#define TAVRIC_RESPIRATION_MAX_BRPM 60.0

/* Why a window has no rate (ROBUST_RESP_OK when it has one). */
typedef enum RobustRespirationReason {
  ROBUST_RESP_OK = 0,
  ROBUST_RESP_ACQUIRING = 1,   /* the window reaches back into the first 8 s of samples */
  ROBUST_RESP_OFF_WRIST = 2,   /* the band was off the wrist during the window */
  ROBUST_RESP_NO_SIGNAL = 3,   /* over a quarter of the samples missing (gap, filled, stuck) */
  ROBUST_RESP_MOTION = 4,      /* over a quarter of the beats while moving, in optics not classed good */
  ROBUST_RESP_LOW_QUALITY = 5, /* over a quarter of the beats in unusable optical signal */
  ROBUST_RESP_FEW_BEATS = 6,   /* fewer than 16 usable beats */
  ROBUST_RESP_DISAGREE = 7     /* no two clear signals agree and none is clear enough alone */
} RobustRespirationReason;

typedef struct RobustRespirationResult {
  double time;        /* end of the 32-s window (s) */
  float rateBrpm;     /* fused rate (breaths/min) or NaN */
  float quality;      /* 0..1: mean regularity of the signals fused times the share of beats used; 0 when NaN */
  int32_t reason;     /* a RobustRespirationReason */
  float baselineBrpm; /* each signal's own rate; NaN when it has none or the window is left out */
  float amplitudeBrpm;
  float intervalBrpm;
  float usableShare; /* 0..1: share of the window's beats used */
  int32_t beats;     /* beats in the window */
  /* Each signal's regularity, 0..1: 1 less the coefficient of variation of
   * the durations of the breaths counted; NaN when it has no rate. */
  float baselineQuality;
  float amplitudeQuality;
  float intervalQuality;
} RobustRespirationResult;

typedef void (*RobustRespirationCallback)(void *userData, const RobustRespirationResult *r);

typedef struct RobustRespiration RobustRespiration; /* opaque */

/* Releases *p and stores a new estimator for samples at ppgRate (Hz,
 * 16..1024); null for other rates or when memory is short. */
TAVRIC_API void RobustRespiration_init(RobustRespiration **p, double ppgRate);
/* Null is ignored. */
TAVRIC_API void RobustRespiration_dealloc(RobustRespiration *p);
/* cb may be null. Called from inside addPpg and finish. */
TAVRIC_API void RobustRespiration_setCallback(RobustRespiration *p, RobustRespirationCallback cb, void *userData);
/* One raw sample (counts, falls at systole), its time (s, increasing; older
 * samples are dropped) and filled (nonzero: made up for a loss). */
TAVRIC_API void RobustRespiration_addPpg(RobustRespiration *p, float value, double time, int filled);
/* A beat as the beat detector reports it (RobustBeatCallback): systolic
 * peak time (s) and flags (ROBUST_IBI_MOTION, _MOTION_CHECKED, _GAP). Call it after
 * the samples up to that time. */
TAVRIC_API void RobustRespiration_addBeat(RobustRespiration *p, double time, int flags);
/* The class (RobustPpgClass) of the optical quality window ending at time. */
TAVRIC_API void RobustRespiration_addQuality(RobustRespiration *p, double time, int qualityClass);
/* 0: off the wrist. */
TAVRIC_API void RobustRespiration_setOnWrist(RobustRespiration *p, int onWrist);
/* End of the stream: estimates every window the samples reach to its end. */
TAVRIC_API void RobustRespiration_finish(RobustRespiration *p);
/* Short name of a reason ("ok", "acquiring", "off_wrist", "no_signal",
 * "motion", "low_quality", "few_beats", "disagree"); "unknown" otherwise. */
TAVRIC_API const char *RobustRespiration_reasonName(int reason);

TAVRIC_END_DECLS

#endif
