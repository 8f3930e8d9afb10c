/* Digital Butterworth design by the bilinear transform, any order.
 *
 * Frequencies are normalised to the Nyquist frequency (1.0 = half the
 * sampling rate), 0 < f < 1 and 0 < f1 < f2 < 1. The difference equation is
 * a0*y[n] = b0*x[n] + b1*x[n-1] + ... - a1*y[n-1] - ...; every denominator
 * has a0 = 1. A design's numerator is its ccof_ result times its sf_ factor.
 *
 * Every routine that returns an array returns storage the caller owns and
 * releases with free(), or NULL when the order is below 1 or memory is not
 * available. Complex arrays hold the real part at 2k, the imaginary at 2k+1. */
#ifndef TAVRIC_DSP_BUTTERWORTH_H
#define TAVRIC_DSP_BUTTERWORTH_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

/* p: n complex numbers p0..p(n-1). Returns 2n doubles: the complex c0..c(n-1)
 * of (x + p0)(x + p1)...(x + p(n-1)) = x^n + c0 x^(n-1) + ... + c(n-1). */
TAVRIC_API double *binomial_mult(int n, const double *p);

/* b, c: n complex numbers each. Returns 4n doubles: the 2n complex
 * coefficients of the product of (x^2 + bk x + ck), leading 1 omitted. */
TAVRIC_API double *trinomial_mult(int n, const double *b, const double *c);

/* Denominators. Low-/high-pass: 2n doubles, the first n+1 are a0..an.
 * Band-pass/-stop: 4n doubles, the first 2n+1 are a0..a2n. */
TAVRIC_API double *dcof_bwlp(int n, double f);
TAVRIC_API double *dcof_bwhp(int n, double f);
TAVRIC_API double *dcof_bwbp(int n, double f1, double f2);
TAVRIC_API double *dcof_bwbs(int n, double f1, double f2);

/* Unscaled numerators. Low-/high-pass: n+1 ints; band-pass: 2n+1 ints.
 * NULL also when a binomial coefficient of that order does not fit an int
 * (orders above 33). */
TAVRIC_API int *ccof_bwlp(int n);
TAVRIC_API int *ccof_bwhp(int n);
TAVRIC_API int *ccof_bwbp(int n);
/* Band-stop: 2n+1 doubles, (1 + alpha x + x^2)^n in ascending powers. */
TAVRIC_API double *ccof_bwbs(int n, double f1, double f2);

/* Numerator scaling factors (unit gain in the pass band). */
TAVRIC_API double sf_bwlp(int n, double f);
TAVRIC_API double sf_bwhp(int n, double f);
TAVRIC_API double sf_bwbp(int n, double f1, double f2);
TAVRIC_API double sf_bwbs(int n, double f1, double f2);

TAVRIC_END_DECLS

#endif
