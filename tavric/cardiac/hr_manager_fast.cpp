// The heart-rate estimator's fast build: the readable estimate of
// hr_manager.cpp with independent sums side by side, only the sums the
// reachable branch reads, four lanes at a time where SSE2 is there, and the
// acceleration transformed first. None of it may change a bit; a test
// compares the whole record after every estimate of both paths.
#include <kiss_fftr.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tavric/cardiac/hr_manager_internal.h"
#include "tavric/platform/log.h"

namespace tavric::cardiac {
namespace {

// One bin of the power spectrum; with keepSquare, |X|^2 stays in the bin
// for the autocorrelation. The square root is kept: the square of a rounded
// root is not always the value it came from.
template <bool keepSquare>
inline void powerBin(HRManagerComplex *bin, float *psd, bool oneSided) {
  const float re = bin->r;
  const float im = bin->i;
  const float s = re * re + im * im;
  if constexpr (keepSquare) {
    bin->r = s;
    bin->i = 0.0f;
  }
  const float root = std::sqrt(s);
  float p = root * kPsdScale * root;
  if (oneSided) p = p * 2.0f;
  *psd = p;
}

// The one-sided power spectrum of the transform bins 0..kHalf.
template <bool keepSquares>
void powerBins(HRManagerComplex *bins, float *psd) {
  powerBin<keepSquares>(&bins[0], &psd[0], false);
  int k = 1;
#if defined(__SSE2__)
  // Four bins at a time: each lane multiplies, adds and takes its square
  // root as the scalar code does (sqrtps rounds correctly, as sqrtss does).
  const __m128 scale = _mm_set1_ps(kPsdScale);
  const __m128 two = _mm_set1_ps(2.0f);
  [[maybe_unused]] const __m128 zero = _mm_setzero_ps();
  for (; k + 4 <= kHalf + 1; k += 4) {
    float *pair = reinterpret_cast<float *>(bins + k);  // re, im of four bins
    const __m128 lo = _mm_loadu_ps(pair);
    const __m128 hi = _mm_loadu_ps(pair + 4);
    const __m128 re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 im = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 sq = _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
    if constexpr (keepSquares) {
      _mm_storeu_ps(pair, _mm_unpacklo_ps(sq, zero));
      _mm_storeu_ps(pair + 4, _mm_unpackhi_ps(sq, zero));
    }
    const __m128 root = _mm_sqrt_ps(sq);
    _mm_storeu_ps(psd + k, _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(root, scale), root), two));
  }
#endif
  for (; k <= kHalf; ++k) powerBin<keepSquares>(&bins[k], &psd[k], true);
}

// The transform writes bins 0..kHalf only. The bins above stay zero from
// HRManager_init (0 squared is 0), and so do their PSD entries, so only the
// written bins are worked on.
void powerSpectrumFast(HRManager *m, const float *window, float *psd) {
  std::memcpy(m->fftInput, window, sizeof(float) * kWindow);
  std::memset(m->fftInput + kWindow, 0, sizeof(float) * (kFft - kWindow));
  kiss_fftr(m->fftForward, m->fftInput, spectrumOf(m));
  powerBins<true>(m->spectrum, psd);
}

// The terms of spectrumPower, each computed as there; only their sum is a
// chain, so they are worked out ahead of it (and four lanes at a time where
// the compiler can).
void spectrumPowerTerms(const float *psd, float *terms) {
  for (int i = 0; i < kHalf; ++i) terms[i] = spectrumPowerTerm(psd, i);
}

// The bins whose frequency k/64 lies strictly inside the heart-rate band
// (0.8, 3.6) Hz; the peak search looks at no others.
constexpr int kFirstBandBin = 52;
constexpr int kLastBandBin = 230;
static_assert(static_cast<double>(kFirstBandBin - 1) / 64.0 <= 0.8 && static_cast<double>(kFirstBandBin) / 64.0 > 0.8);
static_assert(static_cast<double>(kLastBandBin) / 64.0 < 3.6 && static_cast<double>(kLastBandBin + 1) / 64.0 >= 3.6);
static_assert(kLastBandBin + 1 < kHalf);

// The peak search of the readable code once the energy of bvpWindow (its
// sum of squares in index order) is known.
int peakCandidatesFast(const HRManager *m, float *peaks, float energy) {
  const float *psd = m->bvpPsd;
  const float *freq = m->frequencyAxis;
  const float threshold = peakThreshold(energy);

  // The local maxima in the band do not depend on the pass: found once, in
  // bin order, each pass keeps those at or above its own minimum. Only the
  // band's bins are visited; the frequency test stays for each of them.
  // Whether a bin is a maximum is close to random, so both scans store every
  // visited entry and advance only past those that count, instead of
  // branching (maxima's spare last slot takes the stores of rejected bins).
  int maxima[kLastBandBin - kFirstBandBin + 2];
  int found = 0;
  for (int k = kFirstBandBin; k <= kLastBandBin; ++k) {
    const double f = freq[k];
    maxima[found] = k;
    found += static_cast<int>(f > kBandLowHz) & static_cast<int>(f < kBandHighHz) &
             static_cast<int>(psd[k] > psd[k - 1]) & static_cast<int>(psd[k] > psd[k + 1]);
  }
  float frequencies[kMaxCandidates];
  float powers[kMaxCandidates];
  int count = 0;
  for (int pass = 0; pass < kPeakPasses && count == 0; ++pass) {
    const float minimum = threshold / static_cast<float>(1 << pass);
    for (int j = 0; j < found && count < kMaxCandidates; ++j) {
      const int k = maxima[j];
      frequencies[count] = freq[k];
      powers[count] = psd[k];
      count += static_cast<int>(psd[k] >= minimum);
    }
  }
  for (int i = 0; i < count; ++i) {
    for (int j = i + 1; j < count; ++j) {
      if (powers[j] > powers[i]) {
        const float p = powers[i];
        powers[i] = powers[j];
        powers[j] = p;
        const float q = frequencies[i];
        frequencies[i] = frequencies[j];
        frequencies[j] = q;
      }
    }
  }
  // Only the candidates reach the caller's array, as many as were found.
  std::memcpy(peaks, frequencies, sizeof(float) * static_cast<size_t>(count));
  return count;
}

// (double)x < 0.01 exactly when x < kCrossingLevel, and (double)x >= 0.01
// exactly when x >= kCrossingLevel (NaN is neither): the smallest float not
// below 0.01, so the crossing test can stay in single precision.
constexpr float kCrossingLevel = std::bit_cast<float>(std::bit_cast<uint32_t>(0.01f) + 1u);
static_assert(static_cast<double>(0.01f) < 0.01 && static_cast<double>(kCrossingLevel) >= 0.01);

// The integer counts of a window: upward crossings of 0.01 in the filtered
// acceleration and the samples that carry a beat interval. They decide which
// of the serial sums below an estimate needs.
void windowCounts(const float *filtered, const int *intervals, int *crossings, int *intervalCount) {
  int c = 0;
  int n = 0;
  int i = 0;
#if defined(__SSE2__)
  // Counts do not depend on the order they are taken in: four lanes each
  // count their own share, as 0 or -1 per entry.
  const __m128 level = _mm_set1_ps(kCrossingLevel);
  const __m128i none = _mm_setzero_si128();
  __m128i cs = none;
  __m128i ns = none;
  for (; i + 4 <= kWindow - 1; i += 4) {
    const __m128 below = _mm_cmplt_ps(_mm_loadu_ps(filtered + i), level);
    const __m128 above = _mm_cmpge_ps(_mm_loadu_ps(filtered + i + 1), level);
    cs = _mm_sub_epi32(cs, _mm_castps_si128(_mm_and_ps(below, above)));
    const __m128i beat = _mm_loadu_si128(reinterpret_cast<const __m128i *>(intervals + i));
    ns = _mm_sub_epi32(ns, _mm_cmpgt_epi32(beat, none));
  }
  alignas(16) int lanes[8];
  _mm_store_si128(reinterpret_cast<__m128i *>(lanes), cs);
  _mm_store_si128(reinterpret_cast<__m128i *>(lanes + 4), ns);
  c = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  n = lanes[4] + lanes[5] + lanes[6] + lanes[7];
#endif
  for (int k = i; k < kWindow - 1; ++k) {
    c += static_cast<int>(filtered[k] < kCrossingLevel) & static_cast<int>(filtered[k + 1] >= kCrossingLevel);
  }
  for (int k = i; k < kWindow; ++k) n += static_cast<int>(intervals[k] > 0);
  *crossings = c;
  *intervalCount = n;
}

// The serial sums of one estimate. Each is its own chain of additions in
// index order; the loops below only place chains that do not depend on each
// other side by side, so that they overlap instead of waiting one for the
// other. The acceleration spectrum's power (2048 terms) is the longest; it
// runs beside the BVP and acceleration sums, their squares and the energy.
struct WindowSums {
  float accSum = 0.0f;
  float bvpSum = 0.0f;
  float accSquares = 0.0f;
  float bvpSquares = 0.0f;
  float ibiSum = 0.0f;
  float energy = 0.0f;
  float accPower = 0.0f;
  float bvpPower = 0.0f;
};

// Plain sums of both windows and, beside them, the first kWindow terms of
// the acceleration power (withAcc) or else the interval sum.
template <bool withAcc>
void windowSums(const float *acc, const float *bvp, const int *intervals, const float *accTerms, WindowSums *s) {
  float accSum = 0.0f, bvpSum = 0.0f, other = 0.0f;
  for (int i = 0; i < kWindow; ++i) {
    accSum += acc[i];
    bvpSum += bvp[i];
    if constexpr (withAcc) {
      other += accTerms[i];
    } else {
      other += static_cast<float>(intervals[i]);
    }
  }
  s->accSum = accSum;
  s->bvpSum = bvpSum;
  if constexpr (withAcc) {
    s->accPower = other;
  } else {
    s->ibiSum = other;
  }
}

// Sums of squared deviations and, beside them, the next kWindow terms of the
// acceleration power.
template <bool withAcc>
void windowSquares(const float *acc, const float *bvp, float accMean, float bvpMean, const float *accTerms,
                   WindowSums *s) {
  float accSquares = 0.0f, bvpSquares = 0.0f, accPower = s->accPower;
  for (int i = 0; i < kWindow; ++i) {
    const float a = acc[i] - accMean;
    accSquares += a * a;
    const float b = bvp[i] - bvpMean;
    bvpSquares += b * b;
    if constexpr (withAcc) accPower += accTerms[kWindow + i];
  }
  s->accSquares = accSquares;
  s->bvpSquares = bvpSquares;
  s->accPower = accPower;
}

// The energy of the normalised BVP window and, beside it, the rest of the
// acceleration power and (withBvp) the BVP spectrum's power.
template <bool withAcc, bool withBvp>
void energyAndPowers(const float *bvp, const float *accTerms, const float *bvpPsd, WindowSums *s) {
  constexpr int accRest = kHalf - 2 * kWindow;
  static_assert(accRest >= kWindow && accRest <= kHalf);
  float energy = 0.0f, accPower = s->accPower, bvpPower = 0.0f;
  int i = 0;
  for (; i < kWindow; ++i) {
    energy += bvp[i] * bvp[i];
    if constexpr (withAcc) accPower += accTerms[2 * kWindow + i];
    if constexpr (withBvp) bvpPower += spectrumPowerTerm(bvpPsd, i);
  }
  if constexpr (withAcc || withBvp) {
    for (; i < accRest; ++i) {
      if constexpr (withAcc) accPower += accTerms[2 * kWindow + i];
      if constexpr (withBvp) bvpPower += spectrumPowerTerm(bvpPsd, i);
    }
  }
  if constexpr (withBvp) {
    for (; i < kHalf; ++i) bvpPower += spectrumPowerTerm(bvpPsd, i);
  }
  s->energy = energy;
  s->accPower = accPower;
  s->bvpPower = bvpPower;
}

// The build of energyAndPowers that takes just the sums asked for.
void energyAndPowersFor(bool withAcc, bool withBvp, const float *bvp, const float *accTerms, const float *bvpPsd,
                        WindowSums *s) {
  if (withAcc && withBvp) return energyAndPowers<true, true>(bvp, accTerms, bvpPsd, s);
  if (withAcc) return energyAndPowers<true, false>(bvp, accTerms, bvpPsd, s);
  if (withBvp) return energyAndPowers<false, true>(bvp, accTerms, bvpPsd, s);
  energyAndPowers<false, false>(bvp, accTerms, bvpPsd, s);
}

// The largest of x[0..kWindow-1] above -1000 as a scan in index order
// finds it (x[t] > maximum: NaNs are passed over, and of equal values the
// first is kept), else -1000.
float windowMaximumInOrder(const float *x) {
  float maximum = kNoMaximum;
  for (int t = 0; t < kWindow; ++t) {
    if (x[t] > maximum) maximum = x[t];
  }
  return maximum;
}

float windowMaximum(const float *x) {
#if defined(__SSE2__)
  // Four lanes each scan every fourth entry (maxps(x, m) is x > m ? x : m,
  // the scan's own step), then the lanes are scanned. The set of values
  // considered is the same, so the maximum is too; only among equal values
  // could another one be kept, and equal floats have the same bits unless
  // they are zeros of either sign: a zero maximum is found again in order.
  __m128 lanes = _mm_set1_ps(-1000.0f);
  for (int t = 0; t < kWindow; t += 4) lanes = _mm_max_ps(_mm_loadu_ps(x + t), lanes);
  alignas(16) float m[4];
  _mm_store_ps(m, lanes);
  float maximum = m[0];
  for (int k = 1; k < 4; ++k) {
    if (m[k] > maximum) maximum = m[k];
  }
  static_assert(kWindow % 4 == 0);
  if (maximum != 0.0f) return maximum;
#endif
  return windowMaximumInOrder(x);
}

// HRManager_xcorr, with the fast maximum.
void autocorrelation(HRManager *m) {
  // The inverse transform's output goes to the (free) transform input buffer.
  kiss_fftri(m->fftInverse, spectrumOf(m), m->fftInput);
  std::memcpy(m->accAutocorr, m->fftInput, sizeof(m->accAutocorr));
  const float maximum = windowMaximum(m->accAutocorr);
  for (int t = 0; t < kWindow; ++t) m->accAutocorr[t] /= maximum;
}

#if defined(__SSE2__)
// Scores of 4 * groups template rows, one candidate per lane: each lane
// adds |a[t] * row[t]| for t ascending, as the scalar sum does. Four
// products of a row come from one multiplication across t and are then
// transposed so that lane j holds row j's product; the groups' chains run
// side by side.
template <int groups>
void scoreRowsSideBySide(const float *a, const float *const *rows, float *scores) {
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 sums[groups];
  for (int g = 0; g < groups; ++g) sums[g] = _mm_setzero_ps();
  static_assert(kWindow % 4 == 0);
  for (int t = 0; t < kWindow; t += 4) {
    const __m128 at = _mm_loadu_ps(a + t);
    for (int g = 0; g < groups; ++g) {
      const float *const *r = rows + 4 * g;
      __m128 p0 = _mm_and_ps(_mm_mul_ps(at, _mm_loadu_ps(r[0] + t)), magnitude);
      __m128 p1 = _mm_and_ps(_mm_mul_ps(at, _mm_loadu_ps(r[1] + t)), magnitude);
      __m128 p2 = _mm_and_ps(_mm_mul_ps(at, _mm_loadu_ps(r[2] + t)), magnitude);
      __m128 p3 = _mm_and_ps(_mm_mul_ps(at, _mm_loadu_ps(r[3] + t)), magnitude);
      _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
      sums[g] = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(sums[g], p0), p1), p2), p3);
    }
  }
  for (int g = 0; g < groups; ++g) _mm_storeu_ps(scores + 4 * g, sums[g]);
}
#endif

// Each candidate's score is its own sum over t ascending; several of them
// advance side by side, so that their chains of additions overlap instead of
// each waiting on the one before.
void templateScores(HRManager *m, const float *candidates, int n) {
  const float *rows[kMaxCandidates + 8];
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
#if defined(__SSE2__)
  // Eight at a time, the last five to seven as eight and the last one to
  // four as four: missing rows stand in for the first and their sums are
  // dropped, since the chains take as long together as one alone.
  for (int r = 0; r < count;) {
    const int take = count - r >= 5 ? 8 : 4;
    for (int k = count; k < r + take; ++k) rows[k] = rows[r];
    float scores[8];
    if (take == 8) {
      scoreRowsSideBySide<2>(a, rows + r, scores);
    } else {
      scoreRowsSideBySide<1>(a, rows + r, scores);
    }
    for (int k = 0; k < take && r + k < count; ++k) m->candidateScores[owners[r + k]] = scores[k];
    r += take;
  }
#else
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
#endif
}

float templateMatch(HRManager *m, const float *candidates, int n) {
  autocorrelation(m);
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

}  // namespace

float estimateFast(HRManager *m) {
  constexpr float windowLength = kWindowLength;

  // Which branch can be reached is known from the counts and the previous
  // estimate alone (and, for the BVP power, the acceleration variance):
  // only the sums a branch reads are taken. The acceleration power is read
  // where the templates are matched, the interval sum only by the beat
  // branch, so exactly one of the two is needed.
  int crossings = 0;
  int ibiCount = 0;
  windowCounts(m->accFilteredBuffer, m->beatIntervalPerSample, &crossings, &ibiCount);
  const bool beatBranch = crossings <= kCalmCrossings && static_cast<double>(m->previousHr) < kBeatBranchBelowHz;
  const bool withAcc = !(beatBranch && ibiCount > 0);

  // The acceleration's transform first: it does not depend on the BVP
  // moments, so its power's long chain can run beside them. The spectrum
  // scratch and fftInput end up holding the acceleration, as
  // HRManager_xcorr and every caller expect.
  powerSpectrumFast(m, m->accWindow, m->accPsd);
  float accTerms[kHalf];
  if (withAcc) spectrumPowerTerms(m->accPsd, accTerms);

  WindowSums sums;
  if (withAcc) {
    windowSums<true>(m->accWindow, m->bvpWindow, m->beatIntervalPerSample, accTerms, &sums);
  } else {
    windowSums<false>(m->accWindow, m->bvpWindow, m->beatIntervalPerSample, accTerms, &sums);
  }
  const float accMean = sums.accSum / windowLength;
  const float bvpMean = sums.bvpSum / windowLength;
  if (withAcc) {
    windowSquares<true>(m->accWindow, m->bvpWindow, accMean, bvpMean, accTerms, &sums);
  } else {
    windowSquares<false>(m->accWindow, m->bvpWindow, accMean, bvpMean, accTerms, &sums);
  }
  const float accVar = sums.accSquares / windowLength;
  const float bvpDeviation = std::sqrt(sums.bvpSquares / windowLength);
  // The BVP's transform goes to bins of its own; fftInput's zero padding is
  // shared, its window part takes the normalised window on the way and is
  // given back to the acceleration after the transform.
  for (int i = 0; i < kWindow; ++i) {
    const float z = (m->bvpWindow[i] - bvpMean) / bvpDeviation;
    m->bvpWindow[i] = z;
    m->fftInput[i] = z;
  }
  HRManagerComplex bvpBins[kHalf + 1];
  kiss_fftr(m->fftForward, m->fftInput, reinterpret_cast<kiss_fft_cpx *>(bvpBins));
  std::memcpy(m->fftInput, m->accWindow, sizeof(float) * kWindow);
  powerBins<false>(bvpBins, m->bvpPsd);

  const double var = accVar;
  const bool withBvp = !beatBranch && var < kCalmVariance;
  energyAndPowersFor(withAcc, withBvp, m->bvpWindow, accTerms, m->bvpPsd, &sums);
  const float energy = sums.energy;
  const float ibiSum = sums.ibiSum;
  const float accPower = sums.accPower;

  float candidates[kMaxCandidates];
  const int n = peakCandidatesFast(m, candidates, energy);

  float rate = kFallbackHz;
  int quality = HRMANAGER_QUALITY_NO_PEAK;
  const bool matchTemplates = restingBranch(
      m, candidates, n, beatBranch, ibiCount, ibiSum, var, [&sums] { return sums.bvpPower; }, &rate, &quality);
  if (matchTemplates) {
    quality = static_cast<double>(accPower) > kMotionPower ? HRMANAGER_QUALITY_MOTION : HRMANAGER_QUALITY_LIGHT_MOTION;
    rate = followPreviousRate(m, candidates, n, templateMatch(m, candidates, n), var);
  }

  m->previousHr = rate;
  m->hrQuality = quality;
  return rate;
}

}  // namespace tavric::cardiac
