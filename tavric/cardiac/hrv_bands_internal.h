// Heart-rate-variability band powers of an inter-beat-interval series and the
// small statistics behind them, for the IBI manager; internal, the umbrella
// header leaves it out.
#ifndef TAVRIC_CARDIAC_HRV_BANDS_INTERNAL_H
#define TAVRIC_CARDIAC_HRV_BANDS_INTERNAL_H

namespace tavric::cardiac {

// Band powers of n intervals (s, artefacts negative) by the Lomb-Scargle
// periodogram of the detrended, Hamming-windowed series, scaled so that it
// integrates to the series' variance. ibis is overwritten: the retained
// intervals in ms are compacted to the front. lf, hf: ms^2 in 0.04-0.15 Hz and
// 0.15-0.4 Hz; lfPlusHf their sum; stressIndex log10(lf + hf) +
// 10 ln(hf / lf + 1) + a rate term above 114 bpm. Empty bands give infinite or
// NaN values; null outputs are skipped; every output is NaN when memory is
// short.
void hrvFrequencyBands(double *ibis, int n, double *lf, double *hf, double *lfPlusHf, double *stressIndex);

// 1 / mean of values[0..n-1], summed in index order: the mean rate in Hz of
// intervals in s. NaN for null values with n > 0.
double inverseOfMean(const double *values, int n);

// Population standard deviation (divisor n) in double; NaN for n < 1 or null.
double populationStd(const double *values, int n);

// Symmetric Hamming window of n points into w[0..n-1]; writes nothing for
// n < 2 or a null w.
void hammingWindow(int n, double *w);

}  // namespace tavric::cardiac

#endif
