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
 *     and storage grows when needed. Fewer than one sample gives M = 0. */
TAVRIC_API void lombC(emxArray_real_T *x, const emxArray_real_T *t, emxArray_real_T *P,
                      emxArray_real_T *f);

TAVRIC_END_DECLS

#endif
