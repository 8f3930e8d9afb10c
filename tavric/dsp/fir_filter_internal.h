// A pair of FIR filters stepped together, for the device path's two dense
// filters of one sample; internal, the umbrella header leaves it out.
#pragma once

#include "tavric/dsp/fir_filter.h"

namespace tavric::dsp {

// *ya = FirFilter_filter(a, xa), then *yb = FirFilter_filter(b, xb), to the
// bit: each sum is still its own chain over the taps in order, but the two
// chains advance side by side where the filters allow it (dense kernels of
// one length at one ring position), so that each waits on its additions
// while the other's run.
void filterPair(FirFilter *a, float xa, FirFilter *b, float xb, float *ya, float *yb);

}  // namespace tavric::dsp
