/*
 * Gives the interval statistics in tavric::cardiac a C interface: the statistics entry points
 * forward their arguments unchanged, and none of them needs a MatlabHelper block to exist.
 */
#include "tavric/cardiac/matlab_helper.h"

#include <cstdlib>
#include <type_traits>

#include "tavric/cardiac/hrv_bands_internal.h"

static_assert(std::is_standard_layout_v<MatlabHelper>);

extern "C" {

void MatlabHelper_init(MatlabHelper **handle) {
  if (handle == nullptr) return;
  // The old block is freed before the new one is stored, so *handle must be null or come from an
  // earlier call.
  std::free(*handle);
  *handle = static_cast<MatlabHelper *>(std::calloc(1, sizeof(MatlabHelper)));
}

void MatlabHelper_dealloc(MatlabHelper *helper) { std::free(helper); }

double MatlabHelper_meanFrequency(const double *values, int n) { return tavric::cardiac::inverseOfMean(values, n); }

float MatlabHelper_std(const double *values, int n) {
  return static_cast<float>(tavric::cardiac::populationStd(values, n));
}

void MatlabHelper_hamming(int n, double *w) { tavric::cardiac::hammingWindow(n, w); }

void MatlabHelper_frequencyBands(double *ibis, int n, double *lf, double *hf, double *lfPlusHf,
                                 double *stressIndex) {
  tavric::cardiac::hrvFrequencyBands(ibis, n, lf, hf, lfPlusHf, stressIndex);
}

}  // extern "C"
