/* Sample-by-sample beat detector on the processed BVP (64 Hz): a peak
 * candidate followed by a downward zero crossing of a leaky integral of the
 * signal closes an interval. Independent of the spectral estimator. */
#ifndef TAVRIC_CARDIAC_REAL_TIME_HR_H
#define TAVRIC_CARDIAC_REAL_TIME_HR_H

#include <stdint.h>

#include "tavric/export.h"
#include "tavric/dsp/butter_filter.h"

TAVRIC_BEGIN_DECLS

typedef struct RealTimeHR {
  double lastSampleTime;     /* timestamp of the previous call, s */
  float peakLevel;           /* latest peak candidate; FLT_MAX after a beat */
  float troughLevel;         /* trough tracker of the alternative detector */
  double candidateTime;      /* time of the pending beat; 0 before the first candidate */
  double lastBeatTime;       /* time of the last beat; first sample's time at the start */
  ButterFilter *bandPass;    /* 0.9..1.1 Hz band-pass, alternative detector only */
  float previousSamples[2];  /* two previous inputs, older first */
  float previousLevels[2];   /* two previous integrator (filtered) values, older first */
  /* Nonzero after RealTimeHR_keepOwnIntegrator: the detector feeds
   * ownIntegrator instead of the process-wide integratorState. */
  int32_t usesOwnIntegrator;
  float ownIntegrator;
} RealTimeHR;

/* Result of the interval-returning detector steps. */
typedef struct RealTimeHRBeat {
  float interval;      /* s; 0 when this sample closed no interval */
  double lastBeatTime; /* the detector's lastBeatTime after the step, s */
} RealTimeHRBeat;

/* Leaky integrator shared by every detector, 0 at load and never reset by the
 * library: two detectors alive at once (two device managers) feed the same
 * one, and a run starts from where the last run left it. A caller that
 * decodes runs one after another gives each run's detector an integrator of
 * its own instead (RealTimeHR_keepOwnIntegrator; the device session's offline
 * set-up does), so that a run decodes the same alone or after another. */
TAVRIC_API extern float integratorState;

/* Releases *handle, stores a new detector with its band-pass set for 1 Hz at
 * 64 Hz. *handle is NULL when memory is not available. */
TAVRIC_API void RealTimeHR_init(RealTimeHR **handle);
/* Releases the detector and its filter; NULL is ignored. */
TAVRIC_API void RealTimeHR_dealloc(RealTimeHR *detector);
/* From now on the detector feeds an integrator of its own, starting at 0,
 * which gives the bits of resetting integratorState to 0 and running this
 * detector alone; null is ignored. */
TAVRIC_API void RealTimeHR_keepOwnIntegrator(RealTimeHR *detector);
/* Designs the band-pass again (1 Hz at 64 Hz). */
TAVRIC_API void RealTimeHR_setBandPass(RealTimeHR *detector);

/* One step: x the processed BVP value, t its timestamp (s). Returns 60/interval
 * (beats per minute) when this sample closes a positive interval, else 0. */
TAVRIC_API float RealTimeHR_hrFromBvp(RealTimeHR *detector, float x, double t);
/* The same step, returning the interval (s) instead of the rate. */
TAVRIC_API RealTimeHRBeat RealTimeHR_detectHeartBeat(RealTimeHR *detector, float x, double t);
/* Alternative step: a peak of x followed by a trough of its 0.9-1.1 Hz band-pass closes an interval. */
TAVRIC_API RealTimeHRBeat ORIGINAL_RealTimeHR_detectHeartBeat(RealTimeHR *detector, float x, double t);

TAVRIC_END_DECLS

#endif
