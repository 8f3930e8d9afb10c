/* Heart rate variability of an inter-beat interval series: time domain
 * (mean NN, SDNN, RMSSD, pNN50), frequency domain (LF 0.04-0.15 Hz and HF
 * 0.15-0.4 Hz power from a Lomb-Scargle periodogram, lomb_scargle.h) and the
 * Poincare plot (SD1, SD2), over the intervals fit for it: clean ones (flags
 * 0) and corrected ones (ROBUST_IBI_MISSED, _EXTRA, _ECTOPIC, counted in
 * correctedShare). Intervals with ROBUST_IBI_GAP, ROBUST_IBI_LONG_SHORT or
 * ROBUST_IBI_MOTION are left out (movement shifts the optical peak by tens of
 * ms, which would read as variability); successive differences use only
 * neighbours with no left-out interval between them. */
#ifndef TAVRIC_ROBUST_HRV_H
#define TAVRIC_ROBUST_HRV_H

#include <stdint.h>

#include "tavric/export.h"
#include "tavric/robust/beat_detector.h"

TAVRIC_BEGIN_DECLS

enum {
  ROBUST_HRV_MIN_INTERVALS = 10, /* usable intervals below which nothing is computed */
  ROBUST_HRV_MIN_SPECTRUM_SECONDS = 60 /* span below which LF, HF and LF/HF stay NaN */
};

typedef struct RobustHrvResult {
  double windowStart, windowEnd; /* s */
  int32_t intervals;             /* usable intervals the figures come from */
  float correctedShare;          /* fraction (0..1) of those that were corrected */
  float meanNnMs, sdnnMs, rmssdMs;
  float pnn50;                   /* percent (0..100) of successive differences above 50 ms */
  float lfMs2, hfMs2, lfHf;      /* band powers (ms^2) and their ratio */
  float sd1Ms, sd2Ms;
  /* s: the length the window really covered, windowEnd - windowStart: the
   * full length for a completed window, less for the last one finish
   * reports. Appended after the fields above, which keep their places; set
   * by the windowed analysis (RobustHrv_compute leaves it as it was, since a
   * caller built before it was added has no room for it). */
  double windowSeconds;
} RobustHrvResult;

/* times (s, closing beats, increasing), ibiSeconds (s) and flags of n
 * intervals. Fills out (windowStart/windowEnd: first and last time) and
 * returns 0, or nonzero when fewer than ROBUST_HRV_MIN_INTERVALS are usable
 * or an argument is null (figures NaN, intervals the usable count). Allocates
 * scratch memory for the periodogram. */
TAVRIC_API int RobustHrv_compute(const double *times, const float *ibiSeconds, const int *flags, int32_t n,
                                 RobustHrvResult *out);

typedef void (*RobustHrvCallback)(void *userData, const RobustHrvResult *r);
typedef struct RobustHrvWindow RobustHrvWindow; /* opaque */

/* Releases *p and stores a new windowed analysis: consecutive windows of
 * windowSeconds (s, 30..3600), aligned to the first interval's time, with
 * room for one interval per 0.25 s (more are left out). Null when memory is
 * short or windowSeconds is out of range. */
TAVRIC_API void RobustHrvWindow_init(RobustHrvWindow **p, double windowSeconds);
/* Null is ignored. */
TAVRIC_API void RobustHrvWindow_dealloc(RobustHrvWindow *p);
/* cb may be null. */
TAVRIC_API void RobustHrvWindow_setCallback(RobustHrvWindow *p, RobustHrvCallback cb, void *userData);
/* One interval (as the corrector reports it). An interval past the current
 * window completes it: its result is reported (figures NaN when too few
 * usable intervals), and so is every empty window skipped over (up to 1000;
 * a longer jump of the clock skips them silently). A report allocates only
 * the periodogram's scratch (lombC, a few blocks); adding an interval
 * otherwise allocates nothing. */
TAVRIC_API void RobustHrvWindow_addInterval(RobustHrvWindow *p, double time, float ibiSeconds, int flags);
/* Reports the incomplete window when it has enough usable intervals
 * (windowEnd: its last interval's time, windowSeconds below the window's
 * length), then starts afresh. */
TAVRIC_API void RobustHrvWindow_finish(RobustHrvWindow *p);

TAVRIC_END_DECLS

#endif
