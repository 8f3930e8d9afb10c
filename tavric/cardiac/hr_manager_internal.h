// Shared by the heart-rate estimator's readable code (hr_manager.cpp) and
// its fast build (hr_manager_fast.cpp): sizes, the estimator's tuning
// numbers and the stages both use. Not part of the public surface.
#ifndef TAVRIC_CARDIAC_HR_MANAGER_INTERNAL_H
#define TAVRIC_CARDIAC_HR_MANAGER_INTERNAL_H

#include <kiss_fftr.h>

#include "tavric/cardiac/hr_manager.h"
#include "tavric/platform/log.h"

namespace tavric::cardiac {

inline constexpr int kWindow = HRMANAGER_WINDOW;
inline constexpr int kStep = HRMANAGER_STEP;
inline constexpr int kFft = HRMANAGER_FFT_SIZE;
inline constexpr int kHalf = kFft / 2;
inline constexpr float kWindowLength = static_cast<float>(kWindow);
inline constexpr float kRateHz = 64.0f;  // BVP and acceleration entries per second
inline constexpr int kFirstTemplateBin = 36;
inline constexpr int kLastTemplateBin = kFirstTemplateBin + HRMANAGER_TEMPLATES - 1;
inline constexpr int kMaxCandidates = 90;
inline constexpr int kPeakPasses = 20;                      // each pass halves the peak threshold
inline constexpr float kPsdScale = 3.814697265625e-06f;     // 1/(4096*64), exact in float
inline constexpr float kPowerTermScale = 0.0001220703125f;  // 1/8192, exact in float
// The peak threshold: ln(100) times the mean one-sided PSD level of white
// noise of the window's energy, cut to four decimals.
inline constexpr double kLnHundred = 4.605170185988091;
inline constexpr float kThresholdDecimals = 10000.0f;
// The heart-rate band the peaks are searched in, Hz (exclusive).
inline constexpr double kBandLowHz = 0.8;
inline constexpr double kBandHighHz = 3.6;

// The choice of branch: at most this many upward crossings of 0.01 by the
// filtered acceleration and a previous estimate below 1.5 Hz take the beat
// intervals; an acceleration variance below 0.01 counts as calm, where a
// BVP spectrum power above 0.08 or a confirmed second and third harmonic
// (within 0.02 Hz) take the strongest peak.
inline constexpr int kCalmCrossings = 15;
inline constexpr double kBeatBranchBelowHz = 1.5;
inline constexpr double kCalmVariance = 0.01;
inline constexpr double kCleanPulsePower = 0.08;
inline constexpr double kHarmonicToleranceHz = 0.02;
inline constexpr int kMaxHarmonicCandidates = 5;
// Template matching: an acceleration spectrum power above 0.4 is motion
// (else light motion). After six estimates a jump of more than 0.05 Hz from
// the previous rate takes the nearest candidate, above 1.32 Hz when the
// acceleration variance exceeds 0.45 and above 1.1 Hz from a variance of
// 0.01 (the wrist moves: the rate rises).
inline constexpr double kMotionPower = 0.4;
inline constexpr int kSettledEstimates = 6;
inline constexpr double kMaxJumpHz = 0.05;
inline constexpr double kStrongMotionVariance = 0.45;
inline constexpr double kStrongMotionFloorHz = 1.32;
inline constexpr double kMotionFloorHz = 1.1;
inline constexpr float kFallbackHz = 1.33f;    // the rate without a peak
inline constexpr float kNoMaximum = -1000.0f;  // below every autocorrelation maximum taken
inline constexpr float kNoDistance = 1000.0f;  // beyond every candidate distance

inline kiss_fft_cpx *spectrumOf(HRManager *m) { return reinterpret_cast<kiss_fft_cpx *>(m->spectrum); }

// One term of a spectrum's power: the two neighbouring bins' squares.
inline float spectrumPowerTerm(const float *psd, int i) {
  return (psd[i] * psd[i] + psd[i + 1] * psd[i + 1]) * kRateHz * kPowerTermScale;
}

// The threshold a peak's PSD must reach in the first pass, for a window of
// the given energy (sum of squares).
float peakThreshold(float energy);
// The candidate nearest to `target` among those at least `floor` Hz;
// distances are compared strictly, so the earliest of equals wins.
bool nearestCandidate(const float *candidates, int n, float target, double floor, float *out);
// Whether a calm window's few candidates (2 to 5) hold the strongest one's
// second and third harmonic.
bool harmonicsConfirmed(const float *c, int n);
// The jump rule of the template branch: the rate, moved to the nearest
// candidate when it left the previous estimate too far behind.
float followPreviousRate(const HRManager *m, const float *candidates, int n, float rate, double variance);

// The branches before template matching, the first that applies: no peak
// (the fallback rate), the beat intervals (beatBranch: few crossings and a
// low previous rate), a clean calm pulse (bvpPower() above the level) or a
// calm pulse with its harmonics: the strongest peak. Sets *rate and
// *quality; returns true when the templates must decide instead. bvpPower is
// called only where its branch is reached.
template <typename BvpPower>
bool restingBranch(const HRManager *m, const float *candidates, int n, bool beatBranch, int ibiCount, float ibiSum,
                   double var, BvpPower &&bvpPower, float *rate, int *quality) {
  *rate = kFallbackHz;
  *quality = HRMANAGER_QUALITY_NO_PEAK;
  if (n == 0) {
    tavric_log(TAVRIC_LOG_INFO, "HRManager", "No spectral peaks found at second %d.", m->estimateCount);
    return false;
  }
  if (beatBranch) {
    // Without a single beat interval in the window the beat branch has no
    // rate to offer; the spectrum decides instead.
    if (ibiCount == 0) return true;
    *rate = kRateHz / (ibiSum / static_cast<float>(ibiCount));
    *quality = HRMANAGER_QUALITY_REST;
    return false;
  }
  if (var < kCalmVariance &&
      (static_cast<double>(bvpPower()) > kCleanPulsePower || harmonicsConfirmed(candidates, n))) {
    *rate = candidates[0];
    *quality = HRMANAGER_QUALITY_REST;
    return false;
  }
  return true;
}

// One estimate over the record's windows (HRManager_estimateHR), in the
// readable code and in the fast build; both leave the record the same, byte
// for byte.
float estimateReadable(HRManager *m);
float estimateFast(HRManager *m);

// The one dispatch of the estimate: production and the tests go through it.
enum class EstimatePath { kReadable, kFast };
inline constexpr EstimatePath kEstimatePaths[] = {EstimatePath::kReadable, EstimatePath::kFast};
using EstimateStep = float (*)(HRManager *m);
EstimateStep estimateStep(EstimatePath path);
// The path HRManager_estimateHR takes: the fast build, unless the build
// pinned one (CMake TAVRIC_HR_KERNELS).
EstimatePath estimatePath();

}  // namespace tavric::cardiac

#endif
