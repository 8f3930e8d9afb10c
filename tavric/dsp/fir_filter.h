/* Circular-buffer FIR filter whose kernel can be spread with zeros between
 * its taps (stride), plus a variant that also adds a delayed second signal. */
#ifndef TAVRIC_DSP_FIR_FILTER_H
#define TAVRIC_DSP_FIR_FILTER_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

typedef struct FirFilter {
  float *samples;       /* ring of the last length inputs, zero at the start */
  float *secondSamples; /* ring of the second input of FirFilter_filterAndSum */
  float *taps;          /* spread kernel: tap i at entry i*stride, zeros between */
  int stride;
  int length;           /* tapCount * stride; 0 for an empty filter */
  int position;         /* ring slot of the next input */
} FirFilter;

/* Releases the filter in *slot and stores a new one. With taps (tapCount
 * values, copied) and tapCount, stride > 0 the kernel is spread to
 * tapCount*stride entries; without taps, with a non-positive count or stride,
 * or when memory is short the filter is empty (length 0). *slot is NULL only
 * if the record itself cannot be obtained. */
TAVRIC_API void FirFilter_init(FirFilter **slot, int tapCount, const float *taps, int stride);
/* Releases the filter and its arrays; NULL is ignored. */
TAVRIC_API void FirFilter_dealloc(FirFilter *filter);

/* Pushes x; returns sum_k taps[k] * ring[(position + k) % length] after the
 * push, so the first tap weights the oldest sample and the last tap x.
 * An empty filter returns 0. */
TAVRIC_API float FirFilter_filter(FirFilter *filter, float x);
/* Pushes x and second; returns the kernel applied with the first tap on x
 * itself, plus the second input of (length - length/2 + 3) pushes ago taken
 * modulo length (117 taps: 62 pushes ago). An empty filter returns 0. */
TAVRIC_API float FirFilter_filterAndSum(FirFilter *filter, float x, float second);

TAVRIC_END_DECLS

#endif
