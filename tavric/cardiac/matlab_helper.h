/* Heart-rate-variability band powers of an inter-beat-interval series and
 * the small statistics behind them, under the names native callers already
 * link. The routines are stateless; the MatlabHelper block exists for callers
 * that hold one. */
#ifndef TAVRIC_CARDIAC_MATLAB_HELPER_H
#define TAVRIC_CARDIAC_MATLAB_HELPER_H

#include <stdint.h>

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

typedef struct MatlabHelper {
  int32_t reserved; /* unused; the routines keep no state */
} MatlabHelper;

/* Frees *handle (if any) and stores a new zero-filled block (null when out of memory). */
TAVRIC_API void MatlabHelper_init(MatlabHelper **handle);
/* Frees the block; null is ignored. */
TAVRIC_API void MatlabHelper_dealloc(MatlabHelper *helper);

/* LF and HF power of an interval series from its Lomb-Scargle periodogram.
 * ibis : n intervals in seconds, artefacts negative; overwritten (the retained
 *     intervals in milliseconds are compacted to the front)
 * lf, hf : band powers in ms^2 of 0.04-0.15 Hz and 0.15-0.4 Hz; lfPlusHf their sum
 * stressIndex : log10(lf + hf) + 10 ln(hf / lf + 1) + a rate term above 114 bpm;
 *     empty bands give infinite or NaN values. Null outputs are skipped. */
TAVRIC_API void MatlabHelper_frequencyBands(double *ibis, int n, double *lf, double *hf,
                                            double *lfPlusHf, double *stressIndex);
/* 1 / mean of values[0..n-1] (sum in index order); in Hz for intervals in s. */
TAVRIC_API double MatlabHelper_meanFrequency(const double *values, int n);
/* Population standard deviation (divisor n) computed in double; NaN for n < 1. */
TAVRIC_API float MatlabHelper_std(const double *values, int n);
/* Hamming window of n points into w[0..n-1]; writes nothing for n < 2. */
TAVRIC_API void MatlabHelper_hamming(int n, double *w);

TAVRIC_END_DECLS

#endif
