/* Normalised Lomb-Scargle periodogram of an unevenly sampled series. */
#ifndef TAVRIC_NUMERICS_LOMB_SCARGLE_H
#define TAVRIC_NUMERICS_LOMB_SCARGLE_H

#include "tavric/export.h"
#include "tavric/numerics/emx_array.h"

TAVRIC_BEGIN_DECLS

/* x : samples, n = first dimension length; centred in place (mean removed)
 * t : sample times in seconds, increasing, at least n of them (only the first
 *     min(n, length of t) samples are used)
 * P, f : outputs, M = round(1.6 * (t[n-1] - t[0])) power values and
 *     frequencies f[k-1] = k / (4 * span) in Hz; shape[0] of each becomes M
 *     and storage grows when needed. Fewer than one sample gives M = 0.
 *     A span that would need M > TAVRIC_LOMB_GRID_BASE +
 *     TAVRIC_LOMB_GRID_PER_SAMPLE * n (samples far sparser than the grid's
 *     0.4 Hz can resolve) is refused: P and f are left empty, x as it was.
 * Any of the arrays may be the same record or share storage with another:
 * the inputs are read before an output grows (an output that is also an
 * input then holds the output). */
#define TAVRIC_LOMB_GRID_BASE 4096
#define TAVRIC_LOMB_GRID_PER_SAMPLE 64
TAVRIC_API void lombC(emxArray_real_T *x, const emxArray_real_T *t, emxArray_real_T *P,
                      emxArray_real_T *f);

TAVRIC_END_DECLS

#endif
