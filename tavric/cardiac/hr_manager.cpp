#include "tavric/cardiac/hr_manager.h"

#include <kiss_fftr.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "tavric/dsp/filter_steps_internal.h"
#include "tavric/dsp/filter_tables.h"
#include "tavric/platform/log.h"

static_assert(std::is_standard_layout_v<HRManager>);
static_assert(sizeof(HRManagerComplex) == sizeof(kiss_fft_cpx));
static_assert(sizeof(((HRManager *)nullptr)->beatIntervalPerSample) / sizeof(int) == HRMANAGER_INTERVAL_SLOTS);
static_assert(HRMANAGER_STREAM_LIMIT <= HRMANAGER_INTERVAL_SLOTS && HRMANAGER_STREAM_LIMIT <= HRMANAGER_BUFFER_SIZE);
static_assert(HRMANAGER_STREAM_LIMIT >= HRMANAGER_WINDOW + HRMANAGER_STEP);
static_assert(HRMANAGER_STREAM_LIMIT % 2 == 0, "acceleration entries come in pairs");

namespace {

constexpr int kWindow = HRMANAGER_WINDOW;
constexpr int kStep = HRMANAGER_STEP;
constexpr int kFft = HRMANAGER_FFT_SIZE;
constexpr int kHalf = kFft / 2;
constexpr int kFirstTemplateBin = 36;
constexpr int kLastTemplateBin = kFirstTemplateBin + HRMANAGER_TEMPLATES - 1;
constexpr int kMaxCandidates = 90;
constexpr int kPeakPasses = 20;
constexpr int kMinBeatSpacing = 18;
constexpr float kPsdScale = 3.814697265625e-06f;  // 1/(4096*64), exact in float
constexpr float kFallbackHz = 1.33f;

kiss_fft_cpx *spectrumOf(HRManager *m) { return reinterpret_cast<kiss_fft_cpx *>(m->spectrum); }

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

// One bin of the power spectrum: |X|^2 stays in the spectrum for the
// autocorrelation. The square root is kept: the square of a rounded root is
// not always the value it came from.
inline void powerBin(HRManagerComplex *bin, float *psd, bool oneSided) {
  const float re = bin->r;
  const float im = bin->i;
  const float s = re * re + im * im;
  bin->r = s;
  bin->i = 0.0f;
  const float root = std::sqrt(s);
  float p = root * kPsdScale * root;
  if (oneSided) p = p * 2.0f;
  *psd = p;
}

// The transform writes bins 0..kHalf only. The bins above stay zero from
// HRManager_init (0 squared is 0), and so do their PSD entries, so only the
// written bins are worked on.
// paddingIsZero: the caller knows fftInput[kWindow..] still holds the zeros
// of the last transform (the forward transform only reads its input; the
// inverse one in HRManager_xcorr writes over them).
void powerSpectrum(HRManager *m, const float *window, float *psd, bool paddingIsZero = false) {
  std::memcpy(m->fftInput, window, sizeof(float) * kWindow);
  if (!paddingIsZero) std::memset(m->fftInput + kWindow, 0, sizeof(float) * (kFft - kWindow));
  kiss_fftr(m->fftForward, m->fftInput, spectrumOf(m));
  HRManagerComplex *bins = m->spectrum;
  powerBin(&bins[0], &psd[0], false);
  int k = 1;
#if defined(__SSE2__)
  // Four bins at a time: each lane multiplies, adds and takes its square
  // root as the scalar code does (sqrtps rounds correctly, as sqrtss does).
  const __m128 scale = _mm_set1_ps(kPsdScale);
  const __m128 two = _mm_set1_ps(2.0f);
  const __m128 zero = _mm_setzero_ps();
  for (; k + 4 <= kHalf + 1; k += 4) {
    float *pair = reinterpret_cast<float *>(bins + k);  // re, im of four bins
    const __m128 lo = _mm_loadu_ps(pair);
    const __m128 hi = _mm_loadu_ps(pair + 4);
    const __m128 re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 im = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 sq = _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
    _mm_storeu_ps(pair, _mm_unpacklo_ps(sq, zero));
    _mm_storeu_ps(pair + 4, _mm_unpackhi_ps(sq, zero));
    const __m128 root = _mm_sqrt_ps(sq);
    _mm_storeu_ps(psd + k, _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(root, scale), root), two));
  }
#endif
  for (; k <= kHalf; ++k) powerBin(&bins[k], &psd[k], true);
}

inline float spectrumPowerTerm(const float *psd, int i) {
  return (psd[i] * psd[i] + psd[i + 1] * psd[i + 1]) * 64.0f * 0.0001220703125f;
}

float spectrumPower(const float *psd) {
  float power = 0.0f;
  for (int i = 0; i < kHalf; ++i) power += spectrumPowerTerm(psd, i);
  return power;
}

// The bins whose frequency k/64 lies strictly inside the heart-rate band
// (0.8, 3.6) Hz; the peak search looks at no others.
constexpr int kFirstBandBin = 52;
constexpr int kLastBandBin = 230;
static_assert(static_cast<double>(kFirstBandBin - 1) / 64.0 <= 0.8 && static_cast<double>(kFirstBandBin) / 64.0 > 0.8);
static_assert(static_cast<double>(kLastBandBin) / 64.0 < 3.6 && static_cast<double>(kLastBandBin + 1) / 64.0 >= 3.6);
static_assert(kLastBandBin + 1 < kHalf);

// HRManager_peakFFT once the energy of bvpWindow (its sum of squares in
// index order) is known.
int peakCandidates(const HRManager *m, float *peaks, float energy) {
  const float *psd = m->bvpPsd;
  const float *freq = m->frequencyAxis;
  // ln(100) times the mean one-sided PSD level of white noise of that energy.
  const float level = static_cast<float>(static_cast<double>(energy) * -4.605170185988091 * 2.0 * -3.814697265625e-06);
  const float threshold = std::floor(10000.0f * level) / 10000.0f;

  // The local maxima in the band do not depend on the pass: found once, in
  // bin order, each pass keeps those at or above its own minimum. Only the
  // band's bins are visited; the frequency test stays for each of them.
  int maxima[kLastBandBin - kFirstBandBin + 1];
  int found = 0;
  for (int k = kFirstBandBin; k <= kLastBandBin; ++k) {
    const double f = freq[k];
    if (f > 0.8 && f < 3.6 && psd[k] > psd[k - 1] && psd[k] > psd[k + 1]) maxima[found++] = k;
  }
  float powers[kMaxCandidates];
  int count = 0;
  for (int pass = 0; pass < kPeakPasses && count == 0; ++pass) {
    const float minimum = threshold / static_cast<float>(1 << pass);
    for (int j = 0; j < found && count < kMaxCandidates; ++j) {
      const int k = maxima[j];
      if (psd[k] >= minimum) {
        peaks[count] = freq[k];
        powers[count] = psd[k];
        ++count;
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    for (int j = i + 1; j < count; ++j) {
      if (powers[j] > powers[i]) {
        const float p = powers[i];
        powers[i] = powers[j];
        powers[j] = p;
        const float q = peaks[i];
        peaks[i] = peaks[j];
        peaks[j] = q;
      }
    }
  }
  return count;
}

// The population variance of the acceleration window and HRManager_stat of
// the BVP window at once: every sum is still its own chain in index order, and
// the two windows' chains run side by side instead of one after the other.
void windowMoments(const float *acc, const float *bvp, float *accVariance, float *bvpStat) {
  constexpr int n = kWindow;
  float accSum = 0.0f;
  float bvpSum = 0.0f;
  for (int i = 0; i < n; ++i) {
    accSum += acc[i];
    bvpSum += bvp[i];
  }
  const float accMean = accSum / static_cast<float>(n);
  const float bvpMean = bvpSum / static_cast<float>(n);
  float accSquares = 0.0f;
  float bvpSquares = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float a = acc[i] - accMean;
    accSquares += a * a;
    const float b = bvp[i] - bvpMean;
    bvpSquares += b * b;
  }
  *accVariance = accSquares / static_cast<float>(n);
  bvpStat[0] = bvpMean;
  bvpStat[1] = std::sqrt(bvpSquares / static_cast<float>(n));
}

// The candidate nearest to `target` among those at least `floor` Hz;
// distances are compared strictly, so the earliest of equals wins.
bool nearestCandidate(const float *candidates, int n, float target, double floor, float *out) {
  float best = 1000.0f;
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

// Each candidate's score is its own sum over t ascending; four of them
// advance side by side, so that their chains of additions overlap instead of
// each waiting on the one before.
void templateScores(HRManager *m, const float *candidates, int n) {
  const float *rows[kMaxCandidates];
  int owners[kMaxCandidates];
  int count = 0;
  for (int i = 0; i < n; ++i) {
    m->candidateScores[i] = 0.0f;
    // Candidates are bin frequencies k/64, so the bin is exact.
    const int bin = static_cast<int>(candidates[i] * 64.0f);
    if (bin >= kFirstTemplateBin && bin <= kLastTemplateBin && m->frequencyAxis[bin] == candidates[i]) {
      rows[count] = m->cosineTable[bin - kFirstTemplateBin];
      owners[count++] = i;
    }
  }
  const float *a = m->accAutocorr;
  int r = 0;
  for (; r + 4 <= count; r += 4) {
    const float *r0 = rows[r], *r1 = rows[r + 1], *r2 = rows[r + 2], *r3 = rows[r + 3];
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (int t = 0; t < kWindow; ++t) {
      s0 += std::fabs(a[t] * r0[t]);
      s1 += std::fabs(a[t] * r1[t]);
      s2 += std::fabs(a[t] * r2[t]);
      s3 += std::fabs(a[t] * r3[t]);
    }
    m->candidateScores[owners[r]] = s0;
    m->candidateScores[owners[r + 1]] = s1;
    m->candidateScores[owners[r + 2]] = s2;
    m->candidateScores[owners[r + 3]] = s3;
  }
  // The last one to three as a group of three, missing rows standing in for
  // the first and their sums dropped: the chains take as long together as
  // one alone.
  if (r < count) {
    const float *r0 = rows[r];
    const float *r1 = r + 1 < count ? rows[r + 1] : r0;
    const float *r2 = r + 2 < count ? rows[r + 2] : r0;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f;
    for (int t = 0; t < kWindow; ++t) {
      s0 += std::fabs(a[t] * r0[t]);
      s1 += std::fabs(a[t] * r1[t]);
      s2 += std::fabs(a[t] * r2[t]);
    }
    m->candidateScores[owners[r]] = s0;
    if (r + 1 < count) m->candidateScores[owners[r + 1]] = s1;
    if (r + 2 < count) m->candidateScores[owners[r + 2]] = s2;
  }
}

float templateMatch(HRManager *m, const float *candidates, int n) {
  HRManager_xcorr(m);
  templateScores(m, candidates, n);
  float rate = candidates[0];
  m->bestScore = -1.0f;
  for (int i = 0; i < n; ++i) {
    const float score = m->candidateScores[i];
    if (score > m->bestScore) {
      m->bestScore = score;
      rate = candidates[i];
    }
  }
  return rate;
}

bool harmonicsConfirmed(const float *c, int n) {
  if (n < 2 || n > 5) return false;
  bool second = false;
  bool third = false;
  for (int i = 1; i < n; ++i) {
    if (static_cast<double>(std::fabs(2.0f * c[0] - c[i])) <= 0.02) second = true;
    if (static_cast<double>(std::fabs(3.0f * c[0] - c[i])) <= 0.02) third = true;
  }
  return second && third;
}

int truncateToInt(float value) {
  if (!(value > -2147483648.0f && value < 2147483648.0f)) return 0;
  return static_cast<int>(value);
}

}  // namespace

extern "C" {

void HRManager_dealloc(HRManager *manager) {
  tavric_log(TAVRIC_LOG_DEBUG, "HRManager", "[HRManager_dealloc] %p\n", static_cast<void *>(manager));
  if (manager == nullptr) return;
  std::free(manager->fftForward);
  std::free(manager->fftInverse);
  std::free(manager);
}

void HRManager_init(HRManager **handle) {
  tavric_log(TAVRIC_LOG_DEBUG, "HRManager", "[HRManager_init] %p\n", static_cast<void *>(handle));
  if (handle == nullptr) return;
  if (*handle != nullptr) {
    HRManager_dealloc(*handle);
    *handle = nullptr;
  }
  auto *m = static_cast<HRManager *>(std::calloc(1, sizeof(HRManager)));
  if (m == nullptr) return;
  m->normVariance = 1.0f;
  for (int k = 0; k < kFft; ++k) {
    m->frequencyAxis[k] = static_cast<float>(static_cast<double>(k * 64) * 0.000244140625);
  }
  for (int r = 0; r < HRMANAGER_TEMPLATES; ++r) {
    const float omega = m->frequencyAxis[kFirstTemplateBin + r] * 6.2831855f;
    for (int j = 0; j < kWindow; ++j) {
      const float phase = (static_cast<float>(j) * omega) * 0.015625f;
      m->cosineTable[r][j] = static_cast<float>(std::cos(static_cast<double>(phase)));
    }
  }
  m->fftForward = kiss_fftr_alloc(kFft, 0, nullptr, nullptr);
  m->fftInverse = kiss_fftr_alloc(kFft, 1, nullptr, nullptr);
  if (m->fftForward == nullptr || m->fftInverse == nullptr) {
    std::free(m->fftForward);
    std::free(m->fftInverse);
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
  float maximum = -1000.0f;
  for (int t = 0; t < kWindow; ++t) {
    manager->accAutocorr[t] = manager->fftInput[t];
    if (manager->accAutocorr[t] > maximum) maximum = manager->accAutocorr[t];
  }
  for (int t = 0; t < kWindow; ++t) manager->accAutocorr[t] /= maximum;
}

float HRManager_estimateHR(HRManager *manager) {
  if (manager == nullptr) return 0.0f;
  HRManager *m = manager;
  float accVar = 0.0f;
  float stat[2];
  windowMoments(m->accWindow, m->bvpWindow, &accVar, stat);
  for (int i = 0; i < kWindow; ++i) m->bvpWindow[i] = (m->bvpWindow[i] - stat[0]) / stat[1];

  // BVP first, so that the spectrum scratch ends up holding the acceleration.
  powerSpectrum(m, m->bvpWindow, m->bvpPsd);
  powerSpectrum(m, m->accWindow, m->accPsd, true);

  // One pass over three serial sums, each its own chain in index order: the
  // BVP window's energy, the interval sum and the acceleration spectrum's
  // power (read only where the templates are matched, which is most
  // seconds; the spectra do not change until then). Side by side they take
  // as long as the longest alone. The counts are taken without branches (the
  // comparisons go either way at random) in the same pass.
  const float *filtered = m->accFilteredBuffer;
  const int *intervals = m->beatIntervalPerSample;
  const float *bvp = m->bvpWindow;
  const float *accPsd = m->accPsd;
  int crossings = 0;
  float ibiSum = 0.0f;
  int ibiCount = 0;
  float energy = 0.0f;
  float accPower = 0.0f;
  int i = 0;
  for (; i < kWindow; ++i) {
    if (i < kWindow - 1) {
      crossings += static_cast<int>(static_cast<double>(filtered[i]) < 0.01) &
                   static_cast<int>(static_cast<double>(filtered[i + 1]) >= 0.01);
    }
    ibiSum += static_cast<float>(intervals[i]);
    ibiCount += static_cast<int>(intervals[i] > 0);
    energy += bvp[i] * bvp[i];
    accPower += spectrumPowerTerm(accPsd, i);
  }
  for (; i < kHalf; ++i) accPower += spectrumPowerTerm(accPsd, i);
  static_assert(kWindow <= kHalf);

  float candidates[kMaxCandidates];
  const int n = peakCandidates(m, candidates, energy);

  const double var = accVar;
  float rate = kFallbackHz;
  int quality = HRMANAGER_QUALITY_NO_PEAK;
  bool matchTemplates = false;
  if (n == 0) {
    tavric_log(TAVRIC_LOG_INFO, "HRManager", "No spectral peaks found at second %d.\n", m->estimateCount);
  } else if (crossings <= 15 && static_cast<double>(m->previousHr) < 1.5) {
    // Without a single beat interval in the window the beat branch has no
    // rate to offer; the spectrum decides instead.
    if (ibiCount > 0) {
      rate = 64.0f / (ibiSum / static_cast<float>(ibiCount));
      quality = HRMANAGER_QUALITY_REST;
    } else {
      matchTemplates = true;
    }
  } else if (var < 0.01 && static_cast<double>(spectrumPower(m->bvpPsd)) > 0.08) {
    rate = candidates[0];
    quality = HRMANAGER_QUALITY_REST;
  } else if (var < 0.01 && harmonicsConfirmed(candidates, n)) {
    rate = candidates[0];
    quality = HRMANAGER_QUALITY_REST;
  } else {
    matchTemplates = true;
  }

  if (matchTemplates) {
    quality = static_cast<double>(accPower) > 0.4 ? HRMANAGER_QUALITY_MOTION : HRMANAGER_QUALITY_LIGHT_MOTION;
    rate = templateMatch(m, candidates, n);
    const double jump = static_cast<double>(rate - m->previousHr);
    if (m->estimateCount >= 6 && (jump < -0.05 || jump > 0.05)) {
      nearestCandidate(candidates, n, m->previousHr, -HUGE_VAL, &rate);
      float moving = rate;
      if (var > 0.45) {
        if (nearestCandidate(candidates, n, m->previousHr, 1.32, &moving)) rate = moving;
      } else if (var >= 0.01) {
        if (nearestCandidate(candidates, n, m->previousHr, 1.1, &moving)) rate = moving;
      }
    }
  }

  m->previousHr = rate;
  m->hrQuality = quality;
  return rate;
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
  for (int k = 0; k < 2; ++k) {
    m->accBuffer[m->accCount] =
        tavric::dsp::runningZScore(&m->normMean, &m->normVariance, magnitude, 1.0f, 0.9f, 0.1f, n);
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
