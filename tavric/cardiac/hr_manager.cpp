#include "tavric/cardiac/hr_manager.h"

#include <kiss_fftr.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "tavric/cardiac/hr_manager_internal.h"
#include "tavric/dsp/filter_steps_internal.h"
#include "tavric/dsp/filter_tables.h"
#include "tavric/platform/log.h"
#include "tavric/platform/record_layout_internal.h"

static_assert(std::is_standard_layout_v<HRManager>);
static_assert(sizeof(HRManagerComplex) == sizeof(kiss_fft_cpx));

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(HRManager, bvpBuffer) == 0);
static_assert(offsetof(HRManager, bvpWindow) == 256000);
static_assert(offsetof(HRManager, accBuffer) == 258560);
static_assert(offsetof(HRManager, accWindow) == 514560);
static_assert(offsetof(HRManager, accFilteredBuffer) == 517120);
static_assert(offsetof(HRManager, bvpCount) == 773120);
static_assert(offsetof(HRManager, bvpTotal) == 773124);
static_assert(offsetof(HRManager, accCount) == 773128);
static_assert(offsetof(HRManager, estimateCount) == 773132);
static_assert(offsetof(HRManager, accNormCount) == 773136);
static_assert(offsetof(HRManager, accAutocorr) == 773140);
static_assert(offsetof(HRManager, cosineTable) == 775700);
static_assert(offsetof(HRManager, spectrum) == 1341460);
static_assert(laid_out(offsetof(HRManager, fftForward), 1374232, 1374228));
static_assert(laid_out(offsetof(HRManager, fftInverse), 1374240, 1374232));
static_assert(laid_out(offsetof(HRManager, frequencyAxis), 1374248, 1374236));
static_assert(laid_out(offsetof(HRManager, bvpPsd), 1390632, 1390620));
static_assert(laid_out(offsetof(HRManager, accPsd), 1407016, 1407004));
static_assert(laid_out(offsetof(HRManager, candidateScores), 1423400, 1423388));
static_assert(laid_out(offsetof(HRManager, bestScore), 1424284, 1424272));
static_assert(laid_out(offsetof(HRManager, previousHr), 1424288, 1424276));
static_assert(laid_out(offsetof(HRManager, lastAcc), 1424292, 1424280));
static_assert(laid_out(offsetof(HRManager, accFilterState), 1424304, 1424292));
static_assert(laid_out(offsetof(HRManager, ppgFilterState), 1424324, 1424312));
static_assert(laid_out(offsetof(HRManager, matchFilterState), 1424344, 1424332));
static_assert(laid_out(offsetof(HRManager, peakHistory), 1424544, 1424532));
static_assert(laid_out(offsetof(HRManager, beatIntervalPerSample), 1424560, 1424548));
static_assert(laid_out(offsetof(HRManager, lastBeatSample), 1429680, 1429668));
static_assert(laid_out(offsetof(HRManager, beatIntervals), 1429684, 1429672));
static_assert(laid_out(offsetof(HRManager, hrBpm), 1429696, 1429684));
static_assert(laid_out(offsetof(HRManager, beatIbiSeconds), 1429700, 1429688));
static_assert(laid_out(offsetof(HRManager, beatTimeSeconds), 1429704, 1429692));
static_assert(laid_out(offsetof(HRManager, samplesSinceBeat), 1429708, 1429696));
static_assert(laid_out(offsetof(HRManager, hrQuality), 1429712, 1429700));
static_assert(laid_out(offsetof(HRManager, normVariance), 1429716, 1429704));
static_assert(laid_out(offsetof(HRManager, normMean), 1429720, 1429708));
static_assert(laid_out_at_least(sizeof(HRManager), 1429724, 1429712));
static_assert(sizeof(((HRManager *)nullptr)->beatIntervalPerSample) / sizeof(int) == HRMANAGER_INTERVAL_SLOTS);
static_assert(HRMANAGER_STREAM_LIMIT <= HRMANAGER_INTERVAL_SLOTS && HRMANAGER_STREAM_LIMIT <= HRMANAGER_BUFFER_SIZE);
static_assert(HRMANAGER_STREAM_LIMIT >= HRMANAGER_WINDOW + HRMANAGER_STEP);
static_assert(HRMANAGER_STREAM_LIMIT % 2 == 0, "acceleration entries come in pairs");

namespace tavric::cardiac {
namespace {

constexpr int kMinBeatSpacing = 18;

// Counts and totals run for a whole streaming run; wrapping them keeps the
// arithmetic defined where a plain signed increment would not be.
int wrappingAdd(int value, int delta) {
  return static_cast<int>(static_cast<unsigned>(value) + static_cast<unsigned>(delta));
}

int wrappingDifference(int later, int earlier) {
  return static_cast<int>(static_cast<unsigned>(later) - static_cast<unsigned>(earlier));
}

// Drops the oldest `step` entries; the vacated tail keeps its old contents,
// which the estimator may still read as the window's last entries.
template <typename T>
void dropOldest(T *buffer, int *count, int step) {
  if (*count <= step) {
    *count = 0;
    return;
  }
  std::memmove(buffer, buffer + step, static_cast<size_t>(*count - step) * sizeof(T));
  *count -= step;
}

void dropOldestBvp(HRManager *m, int step) {
  int count = m->bvpCount;
  dropOldest(m->bvpBuffer, &count, step);
  int intervals = m->bvpCount;
  dropOldest(m->beatIntervalPerSample, &intervals, step);
  m->bvpCount = count;
}

void dropOldestAcc(HRManager *m, int step) {
  int count = m->accCount;
  dropOldest(m->accBuffer, &count, step);
  int filtered = m->accCount;
  dropOldest(m->accFilteredBuffer, &filtered, step);
  m->accCount = count;
}

// One stream has run past the limit while the other holds less than a window.
// If the other stream has not arrived since the last time, it is missing:
// both drop their oldest second, so entry i keeps meaning the same moment in
// both streams for as long as the missing stream still holds anything; once
// it has nothing left it is marked stalled, its next entries will be "now",
// and the running stream's held past has no partner any more.
// If the other stream is still arriving, the two only stand apart (a loss
// the sequence numbers cannot show, or one stream starting later); dropping
// both would keep that offset for ever and no window would ever fill, so the
// full stream drops its oldest entries down to the other's count, which lines
// up their newest entries again.
template <void (*DropFull)(HRManager *, int), void (*DropOther)(HRManager *, int)>
void makeRoom(HRManager *m, int HRManager::*fullCount, int HRManager::*otherCount, int HRManager::*otherStalled,
              bool otherArriving) {
  if (otherArriving && m->*otherCount < kWindow) {
    DropFull(m, m->*fullCount - m->*otherCount);
    return;
  }
  DropFull(m, kStep);
  if (m->*otherCount > kStep) {
    DropOther(m, kStep);
  } else {
    m->*otherCount = 0;
    m->*otherStalled = 1;
  }
}

void makeRoomInBvp(HRManager *m) {
  const bool accArriving = m->accNormCount != m->accNormCountAtBvpLimit;
  m->accNormCountAtBvpLimit = m->accNormCount;
  makeRoom<dropOldestBvp, dropOldestAcc>(m, &HRManager::bvpCount, &HRManager::accCount, &HRManager::accStalled,
                                         accArriving);
}

void makeRoomInAcc(HRManager *m) {
  const bool bvpArriving = m->bvpTotal != m->bvpTotalAtAccLimit;
  m->bvpTotalAtAccLimit = m->bvpTotal;
  makeRoom<dropOldestAcc, dropOldestBvp>(m, &HRManager::accCount, &HRManager::bvpCount, &HRManager::bvpStalled,
                                         bvpArriving);
}

// The power spectrum of a window: its transform (zero padded to kFft) into
// the record's spectrum, each bin 0..kHalf left holding |X|^2 for the
// autocorrelation and its one-sided PSD |X| * scale * |X| in psd (the square
// root is kept: the square of a rounded root is not always the value it came
// from). The bins above kHalf stay zero from HRManager_init.
void powerSpectrum(HRManager *m, const float *window, float *psd) {
  std::memcpy(m->fftInput, window, sizeof(float) * kWindow);
  std::memset(m->fftInput + kWindow, 0, sizeof(float) * (kFft - kWindow));
  kiss_fftr(m->fftForward, m->fftInput, spectrumOf(m));
  for (int k = 0; k <= kHalf; ++k) {
    HRManagerComplex *bin = &m->spectrum[k];
    const float s = bin->r * bin->r + bin->i * bin->i;
    bin->r = s;
    bin->i = 0.0f;
    const float root = std::sqrt(s);
    float p = root * kPsdScale * root;
    if (k > 0) p = p * 2.0f;
    psd[k] = p;
  }
}

float spectrumPower(const float *psd) {
  float power = 0.0f;
  for (int i = 0; i < kHalf; ++i) power += spectrumPowerTerm(psd, i);
  return power;
}

// The local maxima of the BVP PSD inside the band, strongest first: the
// first of up to kPeakPasses passes, each with half the threshold of the
// one before, that finds any. Returns how many (at most kMaxCandidates) were
// written to peaks.
int peakCandidates(const HRManager *m, float *peaks, float energy) {
  const float *psd = m->bvpPsd;
  const float *freq = m->frequencyAxis;
  const float threshold = peakThreshold(energy);
  float powers[kMaxCandidates];
  int count = 0;
  for (int pass = 0; pass < kPeakPasses && count == 0; ++pass) {
    const float minimum = threshold / static_cast<float>(1 << pass);
    for (int k = 1; k < kHalf && count < kMaxCandidates; ++k) {
      const double f = freq[k];
      if (f > kBandLowHz && f < kBandHighHz && psd[k] > psd[k - 1] && psd[k] > psd[k + 1] && psd[k] >= minimum) {
        peaks[count] = freq[k];
        powers[count] = psd[k];
        ++count;
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    for (int j = i + 1; j < count; ++j) {
      if (powers[j] > powers[i]) {
        std::swap(powers[i], powers[j]);
        std::swap(peaks[i], peaks[j]);
      }
    }
  }
  return count;
}

// Each candidate's score: the sum over the window of |autocorrelation x
// cosine template| of its bin (0 for a candidate without a template), into
// candidateScores; the best-scoring candidate is the rate (the earliest of
// equals, the strongest peak without any score above -1).
float templateMatch(HRManager *m, const float *candidates, int n) {
  HRManager_xcorr(m);
  for (int i = 0; i < n; ++i) {
    float score = 0.0f;
    // Candidates are bin frequencies k/64, so the bin is exact.
    const int bin = static_cast<int>(candidates[i] * kRateHz);
    if (bin >= kFirstTemplateBin && bin <= kLastTemplateBin && m->frequencyAxis[bin] == candidates[i]) {
      const float *row = m->cosineTable[bin - kFirstTemplateBin];
      for (int t = 0; t < kWindow; ++t) score += std::fabs(m->accAutocorr[t] * row[t]);
    }
    m->candidateScores[i] = score;
  }
  float rate = candidates[0];
  m->bestScore = -1.0f;
  for (int i = 0; i < n; ++i) {
    if (m->candidateScores[i] > m->bestScore) {
      m->bestScore = m->candidateScores[i];
      rate = candidates[i];
    }
  }
  return rate;
}

// The moments of the windows: the acceleration's variance, and the BVP
// window normalised in place to zero mean and unit deviation.
double accelerationVariance(const HRManager *m) {
  float sum = 0.0f;
  for (int i = 0; i < kWindow; ++i) sum += m->accWindow[i];
  const float mean = sum / kWindowLength;
  float squares = 0.0f;
  for (int i = 0; i < kWindow; ++i) squares += (m->accWindow[i] - mean) * (m->accWindow[i] - mean);
  return squares / kWindowLength;
}

void normaliseBvp(HRManager *m) {
  float sum = 0.0f;
  for (int i = 0; i < kWindow; ++i) sum += m->bvpWindow[i];
  const float mean = sum / kWindowLength;
  float squares = 0.0f;
  for (int i = 0; i < kWindow; ++i) squares += (m->bvpWindow[i] - mean) * (m->bvpWindow[i] - mean);
  const float deviation = std::sqrt(squares / kWindowLength);
  for (int i = 0; i < kWindow; ++i) m->bvpWindow[i] = (m->bvpWindow[i] - mean) / deviation;
}

// Upward crossings of 0.01 by the filtered acceleration, each entry taken
// in double precision.
constexpr double kCrossingLevel = 0.01;

int upwardCrossings(const float *filtered) {
  int crossings = 0;
  for (int i = 0; i + 1 < kWindow; ++i) {
    if (static_cast<double>(filtered[i]) < kCrossingLevel && static_cast<double>(filtered[i + 1]) >= kCrossingLevel) {
      ++crossings;
    }
  }
  return crossings;
}

int truncateToInt(float value) {
  if (!(value > -2147483648.0f && value < 2147483648.0f)) return 0;
  return static_cast<int>(value);
}

}  // namespace

float peakThreshold(float energy) {
  const float level =
      static_cast<float>(static_cast<double>(energy) * -kLnHundred * 2.0 * -static_cast<double>(kPsdScale));
  return std::floor(kThresholdDecimals * level) / kThresholdDecimals;
}

bool nearestCandidate(const float *candidates, int n, float target, double floor, float *out) {
  float best = kNoDistance;
  bool found = false;
  for (int i = 0; i < n; ++i) {
    if (static_cast<double>(candidates[i]) < floor) continue;
    const float distance = std::fabs(candidates[i] - target);
    if (distance < best) {
      best = distance;
      *out = candidates[i];
      found = true;
    }
  }
  return found;
}

bool harmonicsConfirmed(const float *c, int n) {
  if (n < 2 || n > kMaxHarmonicCandidates) return false;
  bool second = false;
  bool third = false;
  for (int i = 1; i < n; ++i) {
    if (static_cast<double>(std::fabs(2.0f * c[0] - c[i])) <= kHarmonicToleranceHz) second = true;
    if (static_cast<double>(std::fabs(3.0f * c[0] - c[i])) <= kHarmonicToleranceHz) third = true;
  }
  return second && third;
}

float followPreviousRate(const HRManager *m, const float *candidates, int n, float rate, double variance) {
  const double jump = static_cast<double>(rate - m->previousHr);
  if (m->estimateCount < kSettledEstimates || (jump >= -kMaxJumpHz && jump <= kMaxJumpHz)) return rate;
  nearestCandidate(candidates, n, m->previousHr, -HUGE_VAL, &rate);
  float moving = rate;
  if (variance > kStrongMotionVariance) {
    if (nearestCandidate(candidates, n, m->previousHr, kStrongMotionFloorHz, &moving)) rate = moving;
  } else if (variance >= kCalmVariance) {
    if (nearestCandidate(candidates, n, m->previousHr, kMotionFloorHz, &moving)) rate = moving;
  }
  return rate;
}

EstimateStep estimateStep(EstimatePath path) {
  switch (path) {
    case EstimatePath::kReadable: return estimateReadable;
    case EstimatePath::kFast: return estimateFast;
  }
  return estimateReadable;
}

EstimatePath estimatePath() {
#if defined(TAVRIC_HR_PATH)
  // A build that pins the path, to measure what the fast build is worth.
  return static_cast<EstimatePath>(TAVRIC_HR_PATH);
#else
  return EstimatePath::kFast;
#endif
}

// The estimate as the library defines it, every step a plain loop in index
// order: the window moments, both power spectra (the acceleration's last, so
// the record's spectrum and transform input hold it for the
// autocorrelation), the counts, the peaks, then the first branch that
// applies.
float estimateReadable(HRManager *m) {
  const double var = accelerationVariance(m);
  normaliseBvp(m);
  powerSpectrum(m, m->bvpWindow, m->bvpPsd);
  powerSpectrum(m, m->accWindow, m->accPsd);

  const int crossings = upwardCrossings(m->accFilteredBuffer);
  float ibiSum = 0.0f;
  int ibiCount = 0;
  for (int i = 0; i < kWindow; ++i) ibiSum += static_cast<float>(m->beatIntervalPerSample[i]);
  for (int i = 0; i < kWindow; ++i) ibiCount += m->beatIntervalPerSample[i] > 0 ? 1 : 0;
  float energy = 0.0f;
  for (int i = 0; i < kWindow; ++i) energy += m->bvpWindow[i] * m->bvpWindow[i];

  float candidates[kMaxCandidates];
  const int n = peakCandidates(m, candidates, energy);
  const bool beatBranch = crossings <= kCalmCrossings && static_cast<double>(m->previousHr) < kBeatBranchBelowHz;
  float rate = kFallbackHz;
  int quality = HRMANAGER_QUALITY_NO_PEAK;
  const bool matchTemplates = restingBranch(
      m, candidates, n, beatBranch, ibiCount, ibiSum, var, [m] { return spectrumPower(m->bvpPsd); }, &rate, &quality);
  if (matchTemplates) {
    const double accPower = spectrumPower(m->accPsd);
    quality = accPower > kMotionPower ? HRMANAGER_QUALITY_MOTION : HRMANAGER_QUALITY_LIGHT_MOTION;
    rate = followPreviousRate(m, candidates, n, templateMatch(m, candidates, n), var);
  }
  m->previousHr = rate;
  m->hrQuality = quality;
  return rate;
}

}  // namespace tavric::cardiac

using namespace tavric::cardiac;

namespace {

// The bin axis and the template table depend on nothing but the window and
// transform sizes. 141,440 cosines take milliseconds, which a process that
// starts many runs (a study's batch, a fuzzer) paid for every run; they are
// made once, on first use (thread-safe), read-only after, and copied into
// each record, whose layout keeps its own copy.
// Filled where it lives (static storage): 570 KB is too much for a stack.
struct Tables {
  Tables() {
    for (int k = 0; k < kFft; ++k) frequencyAxis[k] = static_cast<float>(static_cast<double>(k * 64) * 0.000244140625);
    for (int r = 0; r < HRMANAGER_TEMPLATES; ++r) {
      const float omega = frequencyAxis[kFirstTemplateBin + r] * 6.2831855f;
      for (int j = 0; j < kWindow; ++j) {
        const float phase = (static_cast<float>(j) * omega) * 0.015625f;
        cosineTable[r][j] = static_cast<float>(std::cos(static_cast<double>(phase)));
      }
    }
  }
  float frequencyAxis[kFft];
  float cosineTable[HRMANAGER_TEMPLATES][kWindow];
};
static_assert(sizeof(Tables::frequencyAxis) == sizeof(HRManager::frequencyAxis));
static_assert(sizeof(Tables::cosineTable) == sizeof(HRManager::cosineTable));

const Tables &sharedTables() {
  static const Tables tables;
  return tables;
}

// The estimate every window takes, chosen once when the library loads.
const EstimateStep kEstimate = estimateStep(estimatePath());

}  // namespace

extern "C" {

void HRManager_dealloc(HRManager *manager) {
  tavric_log(TAVRIC_LOG_DEBUG, "HRManager", "[HRManager_dealloc] %p", static_cast<void *>(manager));
  if (manager == nullptr) return;
  kiss_fftr_free(manager->fftForward);
  kiss_fftr_free(manager->fftInverse);
  std::free(manager);
}

void HRManager_init(HRManager **handle) {
  tavric_log(TAVRIC_LOG_DEBUG, "HRManager", "[HRManager_init] %p", static_cast<void *>(handle));
  if (handle == nullptr) return;
  if (*handle != nullptr) {
    HRManager_dealloc(*handle);
    *handle = nullptr;
  }
  auto *m = static_cast<HRManager *>(std::calloc(1, sizeof(HRManager)));
  if (m == nullptr) return;
  m->normVariance = 1.0f;
  const Tables &tables = sharedTables();
  std::memcpy(m->frequencyAxis, tables.frequencyAxis, sizeof(m->frequencyAxis));
  std::memcpy(m->cosineTable, tables.cosineTable, sizeof(m->cosineTable));
  m->fftForward = kiss_fftr_alloc(kFft, 0, nullptr, nullptr);
  m->fftInverse = kiss_fftr_alloc(kFft, 1, nullptr, nullptr);
  if (m->fftForward == nullptr || m->fftInverse == nullptr) {
    kiss_fftr_free(m->fftForward);
    kiss_fftr_free(m->fftInverse);
    std::free(m);
    return;
  }
  *handle = m;
}

void HRManager_stat(const float *x, int n, float *out) {
  if (out == nullptr) return;
  if (x == nullptr || n <= 0) {
    out[0] = 0.0f;
    out[1] = 0.0f;
    return;
  }
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += x[i];
  const float mean = sum / static_cast<float>(n);
  float squares = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float d = x[i] - mean;
    squares += d * d;
  }
  out[0] = mean;
  out[1] = std::sqrt(squares / static_cast<float>(n));
}

void HRManager_powerFFT(HRManager *manager) {
  if (manager == nullptr) return;
  powerSpectrum(manager, manager->bvpWindow, manager->bvpPsd);
}

void HRManager_powerFFT_ACM(HRManager *manager) {
  if (manager == nullptr) return;
  powerSpectrum(manager, manager->accWindow, manager->accPsd);
}

float HRManager_periodACM(HRManager *manager) {
  if (manager == nullptr) return 0.0f;
  return spectrumPower(manager->accPsd);
}

int HRManager_peakFFT(HRManager *manager, float *peaks, float *bvpPower) {
  if (manager == nullptr || peaks == nullptr) return 0;
  if (bvpPower != nullptr) *bvpPower = spectrumPower(manager->bvpPsd);
  float energy = 0.0f;
  for (int i = 0; i < kWindow; ++i) energy += manager->bvpWindow[i] * manager->bvpWindow[i];
  return peakCandidates(manager, peaks, energy);
}

void HRManager_xcorr(HRManager *manager) {
  if (manager == nullptr) return;
  // The inverse transform's output goes to the (free) transform input buffer.
  kiss_fftri(manager->fftInverse, spectrumOf(manager), manager->fftInput);
  std::memcpy(manager->accAutocorr, manager->fftInput, sizeof(manager->accAutocorr));
  float maximum = kNoMaximum;
  for (int t = 0; t < kWindow; ++t) {
    if (manager->accAutocorr[t] > maximum) maximum = manager->accAutocorr[t];
  }
  for (int t = 0; t < kWindow; ++t) manager->accAutocorr[t] /= maximum;
}

float HRManager_estimateHR(HRManager *manager) {
  if (manager == nullptr) return 0.0f;
  // Null only before this file's initialisers ran: the readable code, of
  // the same bits, stands in.
  return kEstimate != nullptr ? kEstimate(manager) : estimateReadable(manager);
}

int HRManager_findPPGpeak(HRManager *manager, float ppg) {
  if (manager == nullptr) return 0;
  HRManager *m = manager;
  if (m->samplesSinceBeat < INT_MAX) ++m->samplesSinceBeat;
  const float band = tavric::dsp::transposedDirectFormStep(aPPG, bPPG, m->ppgFilterState, 5, ppg);
  const float y = tavric::dsp::transposedDirectFormStep(aMATCH, bMATCH, m->matchFilterState, 50, band);
  float *h = m->peakHistory;
  int result = 0;
  if (h[1] >= h[0] && h[2] >= h[1] && h[2] >= h[3] && h[3] >= y && m->samplesSinceBeat >= kMinBeatSpacing) {
    const int interval = wrappingDifference(m->bvpTotal, m->lastBeatSample);
    const long long sum = static_cast<long long>(m->beatIntervals[0]) + m->beatIntervals[1] + m->beatIntervals[2] + interval;
    result = static_cast<int>(sum / 4);
    m->beatIntervals[0] = m->beatIntervals[1];
    m->beatIntervals[1] = m->beatIntervals[2];
    m->beatIntervals[2] = interval;
    m->lastBeatSample = m->bvpTotal;
    m->samplesSinceBeat = 0;
  }
  h[0] = h[1];
  h[1] = h[2];
  h[2] = h[3];
  h[3] = y;
  return result;
}

int HRManager_averageHrFromBvpAcc(HRManager *manager, float *sample, int isBvp, int *qualityOut) {
  if (qualityOut != nullptr) *qualityOut = 0;
  if (manager == nullptr || sample == nullptr) return 0;
  HRManager *m = manager;
  if (m->bvpCount < 0 || m->accCount < 0) return 0;

  if (isBvp == 1) {
    if (m->bvpStalled) {
      m->accCount = 0;
      m->bvpStalled = 0;
    }
    if (m->bvpCount >= HRMANAGER_STREAM_LIMIT) makeRoomInBvp(m);
    m->bvpBuffer[m->bvpCount] = sample[0];
    const int g = HRManager_findPPGpeak(m, sample[1]);
    m->beatIntervalPerSample[m->bvpCount] = g;
    m->beatIbiSeconds = static_cast<float>(g) * 0.015625f;
    m->beatTimeSeconds = static_cast<float>(m->bvpTotal) * 0.015625f;
    ++m->bvpCount;
    m->bvpTotal = wrappingAdd(m->bvpTotal, 1);

    int h = 0;
    if (m->bvpCount >= kWindow && m->accCount >= kWindow) {
      std::memcpy(m->bvpWindow, m->bvpBuffer, sizeof(m->bvpWindow));
      std::memcpy(m->accWindow, m->accBuffer, sizeof(m->accWindow));
      dropOldestBvp(m, kStep);
      dropOldestAcc(m, kStep);
      const float r = HRManager_estimateHR(m);
      h = truncateToInt(r * 60.0f);
      m->hrBpm = static_cast<float>(h);
      if (qualityOut != nullptr) *qualityOut = m->hrQuality;
      m->estimateCount = wrappingAdd(m->estimateCount, 1);
    }
    if (h == 0 && g == 0) return 0;
    if (h > 0 && g == 0) return 1;
    if (h == 0 && g > 0) return 2;
    if (h > 0 && g > 0) return 3;
    return 0;
  }

  if (m->accStalled) {
    m->bvpCount = 0;
    m->accStalled = 0;
  }
  if (m->accCount + 2 > HRMANAGER_STREAM_LIMIT) makeRoomInAcc(m);
  const float magnitude = std::sqrt(sample[0] * sample[0] + sample[1] * sample[1] + sample[2] * sample[2]);
  const float n = static_cast<float>(static_cast<double>(m->accNormCount) + 2.0);
  // Both entries are normalised with the same n, so the powers of the
  // weights are taken once for the two.
  const tavric::dsp::ZScoreWeights weights = tavric::dsp::zScoreWeights(0.9f, 0.1f, n);
  for (int k = 0; k < 2; ++k) {
    m->accBuffer[m->accCount] =
        tavric::dsp::runningZScore(&m->normMean, &m->normVariance, magnitude, 1.0f, weights, n);
    ++m->accCount;
  }
  for (int axis = 0; axis < 3; ++axis) {
    const float d = sample[axis] - m->lastAcc[axis];
    if (static_cast<double>(d) > -1.1 && static_cast<double>(d) < 1.1) {
      sample[axis] = m->lastAcc[axis];
    } else {
      m->lastAcc[axis] = sample[axis];
    }
  }
  const float held = std::sqrt(sample[0] * sample[0] + sample[1] * sample[1] + sample[2] * sample[2]);
  m->accFilteredBuffer[m->accCount - 2] = tavric::dsp::transposedDirectFormStep(aACC, bACC, m->accFilterState, 5, held);
  m->accFilteredBuffer[m->accCount - 1] = tavric::dsp::transposedDirectFormStep(aACC, bACC, m->accFilterState, 5, held);
  m->accNormCount = wrappingAdd(m->accNormCount, 2);
  return 0;
}

}  // extern "C"
