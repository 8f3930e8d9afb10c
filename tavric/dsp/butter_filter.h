/* First-order Butterworth low-pass or band-pass IIR filter, optionally
 * preceded by a moving average, driven sample by sample (online) or over a
 * whole array. Single- and double-precision operations keep separate
 * histories; drive one filter with one precision. */
#ifndef TAVRIC_DSP_BUTTER_FILTER_H
#define TAVRIC_DSP_BUTTER_FILTER_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

typedef struct ButterFilter {
  double *denominator;       /* a0, a1 (low-pass) or a0, a1, a2 (band-pass); room for 3 */
  double *numerator;         /* b0, b1 or b0, b1, b2; room for 3 */
  double *inputHistory;      /* x[n], x[n-1], x[n-2] of the double operations */
  double *outputHistory;     /* y[n], y[n-1], y[n-2] of the double operations */
  float *inputHistoryFloat;  /* the same for the float operations */
  float *outputHistoryFloat;
  int isBandPass;            /* 0: first-order low-pass; nonzero: first-order band-pass */
  int averageLength;         /* moving-average length before the online steps; <= 0: none */
  float *averageRing;        /* the last averageLength inputs, NULL when there is none */
  int averageIndex;          /* slot of the oldest input in averageRing */
  float averageSum;          /* running sum of averageRing */
} ButterFilter;

/* Releases the filter in *slot, then stores a new one with all-zero
 * coefficients and histories. It can be driven safely before a setter runs,
 * but a0 = 0 makes every output NaN until then. *slot is NULL if memory is
 * not available. */
TAVRIC_API void ButterFilter_init(ButterFilter **slot);
/* Releases the filter and everything it owns; NULL is ignored. */
TAVRIC_API void ButterFilter_dealloc(ButterFilter *filter);

/* First-order low-pass at cutoff (fraction of Nyquist, 0 < cutoff < 1).
 * averageLength > 0 puts a fresh zero-filled moving average of that length in
 * front of the online operations; give it once, right after init. If a
 * design or the ring cannot be obtained, the coefficients stay as they were
 * (and the moving average is switched off when its ring is missing). */
TAVRIC_API void ButterFilter_setLowPassNormalizedFrequency(ButterFilter *filter, int averageLength, float cutoff);
/* First-order band-pass from 0.9 to 1.1 times heartRate (Hz) at sampleRate
 * (Hz). The moving average is left as it is. On missing memory the
 * coefficients stay as they were. */
TAVRIC_API void ButterFilter_setBandPassFromHr(ButterFilter *filter, float heartRate, float sampleRate);

/* One sample through the moving average (if any) and the filter. */
TAVRIC_API float ButterFilter_filtOnline(ButterFilter *filter, float x);
/* The same in double precision; the result is rounded to float. */
TAVRIC_API float ButterFilter_filtOnlineDouble(ButterFilter *filter, double x);

/* Whole-array filtering of count samples from in to out (may be the same
 * array), no moving average. direction 1: backward, from in[count-1] down to
 * in[0], continuing the online histories. Any other direction: forward pass
 * from cleared histories after a 3-sample warm-up on 2*in[0] - in[j]; it
 * writes nothing when count < 3. */
TAVRIC_API void ButterFilter_filt(ButterFilter *filter, const float *in, int count, float *out, int direction);
TAVRIC_API void ButterFilter_filtDouble(ButterFilter *filter, const double *in, int count, double *out, int direction);

/* Two forward passes with the same arguments: equal to one forward pass when
 * in and out differ; with in == out the second pass filters the first. */
TAVRIC_API void ButterFilter_filtFilt(ButterFilter *filter, const float *in, int count, float *out);
TAVRIC_API void ButterFilter_filtFiltDouble(ButterFilter *filter, const double *in, int count, double *out);

TAVRIC_END_DECLS

#endif
