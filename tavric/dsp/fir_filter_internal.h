// A pair of FIR filters stepped together, for the device path's two dense
// filters of one sample, and the builds of the spread kernel's check;
// internal, the umbrella header leaves it out.
#ifndef TAVRIC_DSP_FIR_FILTER_INTERNAL_H
#define TAVRIC_DSP_FIR_FILTER_INTERNAL_H

#include "tavric/dsp/avx2_builds_internal.h"
#include "tavric/dsp/fir_filter.h"

namespace tavric::dsp {

// *ya = FirFilter_filter(a, xa), then *yb = FirFilter_filter(b, xb), to the
// bit: each sum is still its own chain over the taps in order, but the two
// chains advance side by side where the filters allow it (dense kernels of
// one length at one ring position), so that each waits on its additions
// while the other's run.
void filterPair(FirFilter *a, float xa, FirFilter *b, float xb, float *ya, float *yb);

// True when every entry of taps[0..length) off the multiples of stride is +0
// or -0 and every ring[0..length) is finite, so that a sum over the strided
// taps alone gives the dense sum's bits. length > 0, stride > 1. Four lanes,
// for every processor.
bool sparseAndFiniteNarrow(const float *taps, const float *ring, int length, int stride);
#if defined(TAVRIC_AVX2_BUILDS)
// The same with eight lanes; only on a processor with AVX2.
bool sparseAndFiniteWide(const float *taps, const float *ring, int length, int stride);
#endif

}  // namespace tavric::dsp

#endif
