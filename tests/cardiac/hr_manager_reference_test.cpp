// The estimator's fast build takes its sums side by side, skips the ones the
// branch it reaches does not read, counts and scans four lanes at a time and
// transforms the acceleration first; none of that may change a bit, and the
// library's readable code may not drift either. The reference below is the
// estimator as first written, every step a plain loop in index order, one
// after the other, on a second record with the same inputs; after each
// estimate of either path the two records must be the same byte for byte
// (only the transform plans' addresses differ).
#include <gtest/gtest.h>
#include <kiss_fftr.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/log_capture.h"
#include "tavric/cardiac/hr_manager.h"
#include "tavric/cardiac/hr_manager_internal.h"
#include "tavric/dsp/dtevireo.h"

namespace {

constexpr int kWindow = HRMANAGER_WINDOW;
constexpr int kFft = HRMANAGER_FFT_SIZE;
constexpr int kHalf = kFft / 2;

void referencePowerSpectrum(HRManager *m, const float *window, float *psd) {
  std::memcpy(m->fftInput, window, sizeof(float) * kWindow);
  std::memset(m->fftInput + kWindow, 0, sizeof(float) * (kFft - kWindow));
  kiss_fftr(m->fftForward, m->fftInput, reinterpret_cast<kiss_fft_cpx *>(m->spectrum));
  for (int k = 0; k <= kHalf; ++k) {
    HRManagerComplex *bin = &m->spectrum[k];
    const float s = bin->r * bin->r + bin->i * bin->i;
    bin->r = s;
    bin->i = 0.0f;
    const float root = std::sqrt(s);
    float p = root * 3.814697265625e-06f * root;
    if (k > 0) p = p * 2.0f;
    psd[k] = p;
  }
}

float referenceSpectrumPower(const float *psd) {
  float power = 0.0f;
  for (int i = 0; i < kHalf; ++i) power += (psd[i] * psd[i] + psd[i + 1] * psd[i + 1]) * 64.0f * 0.0001220703125f;
  return power;
}

int referencePeaks(const HRManager *m, float energy, float *peaks) {
  const float *psd = m->bvpPsd;
  const float *freq = m->frequencyAxis;
  const float level = static_cast<float>(static_cast<double>(energy) * -4.605170185988091 * 2.0 * -3.814697265625e-06);
  const float threshold = std::floor(10000.0f * level) / 10000.0f;
  float powers[90];
  int count = 0;
  for (int pass = 0; pass < 20 && count == 0; ++pass) {
    const float minimum = threshold / static_cast<float>(1 << pass);
    for (int k = 1; k < kHalf && count < 90; ++k) {
      const double f = freq[k];
      if (f > 0.8 && f < 3.6 && psd[k] > psd[k - 1] && psd[k] > psd[k + 1] && psd[k] >= minimum) {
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

bool referenceNearest(const float *c, int n, float target, double floor, float *out) {
  float best = 1000.0f;
  bool found = false;
  for (int i = 0; i < n; ++i) {
    if (static_cast<double>(c[i]) < floor) continue;
    const float distance = std::fabs(c[i] - target);
    if (distance < best) {
      best = distance;
      *out = c[i];
      found = true;
    }
  }
  return found;
}

float referenceEstimate(HRManager *m) {
  float accSum = 0.0f;
  for (int i = 0; i < kWindow; ++i) accSum += m->accWindow[i];
  const float accMean = accSum / 640.0f;
  float accSquares = 0.0f;
  for (int i = 0; i < kWindow; ++i) accSquares += (m->accWindow[i] - accMean) * (m->accWindow[i] - accMean);
  const double var = accSquares / 640.0f;
  float bvpSum = 0.0f;
  for (int i = 0; i < kWindow; ++i) bvpSum += m->bvpWindow[i];
  const float mean = bvpSum / 640.0f;
  float bvpSquares = 0.0f;
  for (int i = 0; i < kWindow; ++i) bvpSquares += (m->bvpWindow[i] - mean) * (m->bvpWindow[i] - mean);
  const float deviation = std::sqrt(bvpSquares / 640.0f);
  for (int i = 0; i < kWindow; ++i) m->bvpWindow[i] = (m->bvpWindow[i] - mean) / deviation;

  referencePowerSpectrum(m, m->bvpWindow, m->bvpPsd);
  referencePowerSpectrum(m, m->accWindow, m->accPsd);

  int crossings = 0;
  for (int i = 0; i + 1 < kWindow; ++i) {
    if (static_cast<double>(m->accFilteredBuffer[i]) < 0.01 && static_cast<double>(m->accFilteredBuffer[i + 1]) >= 0.01) {
      ++crossings;
    }
  }
  float ibiSum = 0.0f;
  int ibiCount = 0;
  for (int i = 0; i < kWindow; ++i) ibiSum += static_cast<float>(m->beatIntervalPerSample[i]);
  for (int i = 0; i < kWindow; ++i) ibiCount += m->beatIntervalPerSample[i] > 0 ? 1 : 0;
  float energy = 0.0f;
  for (int i = 0; i < kWindow; ++i) energy += m->bvpWindow[i] * m->bvpWindow[i];

  float candidates[90];
  const int n = referencePeaks(m, energy, candidates);
  float rate = 1.33f;
  int quality = HRMANAGER_QUALITY_NO_PEAK;
  bool matchTemplates = false;
  if (n == 0) {
  } else if (crossings <= 15 && static_cast<double>(m->previousHr) < 1.5) {
    if (ibiCount > 0) {
      rate = 64.0f / (ibiSum / static_cast<float>(ibiCount));
      quality = HRMANAGER_QUALITY_REST;
    } else {
      matchTemplates = true;
    }
  } else if (var < 0.01 && static_cast<double>(referenceSpectrumPower(m->bvpPsd)) > 0.08) {
    rate = candidates[0];
    quality = HRMANAGER_QUALITY_REST;
  } else if (var < 0.01 && n >= 2 && n <= 5) {
    bool second = false, third = false;
    for (int i = 1; i < n; ++i) {
      if (static_cast<double>(std::fabs(2.0f * candidates[0] - candidates[i])) <= 0.02) second = true;
      if (static_cast<double>(std::fabs(3.0f * candidates[0] - candidates[i])) <= 0.02) third = true;
    }
    if (second && third) {
      rate = candidates[0];
      quality = HRMANAGER_QUALITY_REST;
    } else {
      matchTemplates = true;
    }
  } else {
    matchTemplates = true;
  }

  if (matchTemplates) {
    const double accPower = referenceSpectrumPower(m->accPsd);
    quality = accPower > 0.4 ? HRMANAGER_QUALITY_MOTION : HRMANAGER_QUALITY_LIGHT_MOTION;
    kiss_fftri(m->fftInverse, reinterpret_cast<const kiss_fft_cpx *>(m->spectrum), m->fftInput);
    float maximum = -1000.0f;
    for (int t = 0; t < kWindow; ++t) {
      m->accAutocorr[t] = m->fftInput[t];
      if (m->accAutocorr[t] > maximum) maximum = m->accAutocorr[t];
    }
    for (int t = 0; t < kWindow; ++t) m->accAutocorr[t] /= maximum;
    for (int i = 0; i < n; ++i) {
      float score = 0.0f;
      const int bin = static_cast<int>(candidates[i] * 64.0f);
      if (bin >= 36 && bin < 36 + HRMANAGER_TEMPLATES && m->frequencyAxis[bin] == candidates[i]) {
        for (int t = 0; t < kWindow; ++t) score += std::fabs(m->accAutocorr[t] * m->cosineTable[bin - 36][t]);
      }
      m->candidateScores[i] = score;
    }
    rate = candidates[0];
    m->bestScore = -1.0f;
    for (int i = 0; i < n; ++i) {
      if (m->candidateScores[i] > m->bestScore) {
        m->bestScore = m->candidateScores[i];
        rate = candidates[i];
      }
    }
    const double jump = static_cast<double>(rate - m->previousHr);
    if (m->estimateCount >= 6 && (jump < -0.05 || jump > 0.05)) {
      referenceNearest(candidates, n, m->previousHr, -HUGE_VAL, &rate);
      float moving = rate;
      if (var > 0.45) {
        if (referenceNearest(candidates, n, m->previousHr, 1.32, &moving)) rate = moving;
      } else if (var >= 0.01) {
        if (referenceNearest(candidates, n, m->previousHr, 1.1, &moving)) rate = moving;
      }
    }
  }
  m->previousHr = rate;
  m->hrQuality = quality;
  return rate;
}

// The first byte offset where the records differ, or -1; the two plan
// pointers are skipped.
long firstDifference(const HRManager *a, const HRManager *b) {
  const auto *x = reinterpret_cast<const unsigned char *>(a);
  const auto *y = reinterpret_cast<const unsigned char *>(b);
  const size_t plans = offsetof(HRManager, fftForward);
  const size_t after = offsetof(HRManager, frequencyAxis);
  for (size_t i = 0; i < sizeof(HRManager); ++i) {
    if (i >= plans && i < after) continue;
    if (x[i] != y[i]) return static_cast<long>(i);
  }
  return -1;
}

std::string fieldAt(long offset) {
  struct Field {
    const char *name;
    size_t offset;
  } fields[] = {
      {"bvpWindow", offsetof(HRManager, bvpWindow)},     {"accBuffer", offsetof(HRManager, accBuffer)},
      {"accWindow", offsetof(HRManager, accWindow)},     {"accFilteredBuffer", offsetof(HRManager, accFilteredBuffer)},
      {"accAutocorr", offsetof(HRManager, accAutocorr)}, {"cosineTable", offsetof(HRManager, cosineTable)},
      {"spectrum", offsetof(HRManager, spectrum)},       {"frequencyAxis", offsetof(HRManager, frequencyAxis)},
      {"bvpPsd", offsetof(HRManager, bvpPsd)},           {"accPsd", offsetof(HRManager, accPsd)},
      {"candidateScores", offsetof(HRManager, candidateScores)},
      {"bestScore", offsetof(HRManager, bestScore)},     {"previousHr", offsetof(HRManager, previousHr)},
      {"hrQuality", offsetof(HRManager, hrQuality)},     {"fftInput", offsetof(HRManager, fftInput)},
      {"bvpStalled", offsetof(HRManager, bvpStalled)},
  };
  std::string name = "?";
  for (const Field &f : fields) {
    if (static_cast<size_t>(offset) >= f.offset) name = f.name;
  }
  return name + " (byte " + std::to_string(offset) + ")";
}

// The inputs of one estimate. The filtered acceleration takes values at and
// around 0.01 (the crossing level in double precision), and NaN, so that the
// crossing count lands on both sides of 15.
struct Scene {
  const char *name;
  int tones;  // 0: a pulse with two harmonics; -1: all zeros; else that many tones across the band
  double heartHz;
  double bvpNoise;     // relative to the pulse
  double motionHz;     // 0: calm
  double motionLevel;  // acceleration amplitude, normalised units
  double crossingShare;
  double intervalShare;
  float previousHr;
};

void fill(HRManager *m, const Scene &s, std::mt19937 &rng, int window) {
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const float level = 0.01f;
  const float around[] = {0.0f, level, std::nextafter(level, 1.0f), std::nextafter(level, 0.0f), 0.02f, -0.5f,
                          std::numeric_limits<float>::quiet_NaN()};
  const double phase = 6.283 * uniform(rng);
  for (int i = 0; i < kWindow; ++i) {
    const double t = i / 64.0 + window;
    const double w = 6.283185307179586 * s.heartHz * t + phase;
    double bvp = 300.0 * (std::sin(w) + 0.5 * std::sin(2 * w + 0.8) + 0.25 * std::sin(3 * w + 1.6));
    if (s.tones > 0) {
      bvp = 0.0;
      for (int k = 0; k < s.tones; ++k) bvp += 100.0 * std::sin(w * (1.0 + 0.21 * k) + k);
    }
    bvp += 300.0 * s.bvpNoise * gauss(rng);
    double acc = 0.05 * gauss(rng);
    if (s.motionHz > 0) {
      bvp += 500.0 * s.motionLevel * std::sin(6.283185307179586 * s.motionHz * t);
      acc += s.motionLevel * std::sin(6.283185307179586 * s.motionHz * t);
    }
    m->bvpWindow[i] = s.tones < 0 ? 0.0f : static_cast<float>(bvp + 2000.0);
    m->accWindow[i] = static_cast<float>(acc);
    m->accFilteredBuffer[i] = uniform(rng) < s.crossingShare ? around[rng() % 7] : -0.5f;
    m->beatIntervalPerSample[i] = uniform(rng) < s.intervalShare ? 40 + static_cast<int>(rng() % 30) : 0;
  }
  m->previousHr = s.previousHr;
  m->estimateCount = window;
}

// Two estimators from HRManager_init: one stepped by the plain reference,
// one by the library.
class PlainAndFast : public ::testing::Test {
 protected:
  void SetUp() override {
    HRManager_init(&plain);
    HRManager_init(&fast);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(fast, nullptr);
  }
  void TearDown() override {
    HRManager_dealloc(plain);
    HRManager_dealloc(fast);
  }
  // The reference record takes the library's state, all but the transform
  // plans each keeps.
  void copyState() {
    std::memcpy(reinterpret_cast<char *>(plain) + offsetof(HRManager, frequencyAxis),
                reinterpret_cast<const char *>(fast) + offsetof(HRManager, frequencyAxis),
                sizeof(HRManager) - offsetof(HRManager, frequencyAxis));
    std::memcpy(plain, fast, offsetof(HRManager, fftForward));
  }
  // One estimate of `fast` along a path: the path production takes through
  // its entry point, the other through the dispatch.
  static float estimate(tavric::cardiac::EstimatePath path, HRManager *m) {
    if (path == tavric::cardiac::estimatePath()) return HRManager_estimateHR(m);
    return tavric::cardiac::estimateStep(path)(m);
  }
  static const char *nameOf(tavric::cardiac::EstimatePath path) {
    return path == tavric::cardiac::EstimatePath::kReadable ? "readable" : "fast";
  }
  HRManager *plain = nullptr;
  HRManager *fast = nullptr;
};

TEST_F(PlainAndFast, EveryEstimateLeavesTheRecordAsThePlainStepsDo) {
  // Calm and moving wrists, with and without beat intervals and crossings,
  // clean and noisy pulses (a noisy one has many candidates, more than a
  // group of eight scores), so that every branch is reached.
  const Scene scenes[] = {
      {"rest, beats, few crossings", 0, 1.1, 0.1, 0.0, 0.0, 0.01, 0.02, 1.2f},
      {"rest, no beats, few crossings", 0, 1.1, 0.1, 0.0, 0.0, 0.01, 0.0, 1.2f},
      {"rest, high previous rate", 0, 1.6, 0.1, 0.0, 0.0, 0.01, 0.02, 1.7f},
      {"rest, many crossings", 0, 1.2, 0.3, 0.0, 0.0, 0.2, 0.02, 1.2f},
      {"rest, crossings near 15", 0, 1.2, 0.3, 0.0, 0.0, 0.1, 0.02, 1.0f},
      {"noisy rest", 0, 1.3, 3.0, 0.0, 0.0, 0.2, 0.02, 1.6f},
      {"slow pulse", 0, 0.5, 0.02, 0.0, 0.0, 0.3, 0.0, 1.9f},
      {"light motion", 0, 1.4, 0.5, 1.8, 0.15, 0.2, 0.02, 2.0f},
      {"strong motion", 0, 2.2, 1.0, 2.6, 1.2, 0.3, 0.02, 2.0f},
      {"hard motion", 0, 1.5, 0.5, 2.1, 3.0, 0.3, 0.02, 2.0f},
      {"motion, beats, few crossings", 0, 1.2, 0.5, 1.0, 0.3, 0.01, 0.02, 1.0f},
      {"noise only", 0, 1.0, 20.0, 1.5, 0.8, 0.3, 0.0, 1.9f},
      {"many tones at rest", 12, 0.85, 0.05, 0.0, 0.0, 0.3, 0.02, 1.9f},
      {"many tones in motion", 14, 0.82, 0.05, 1.7, 0.5, 0.3, 0.02, 1.9f},
      {"nine tones in motion", 9, 0.85, 0.05, 1.3, 0.5, 0.3, 0.02, 1.9f},
      {"flat", -1, 0.0, 0.0, 0.0, 0.0, 0.01, 0.02, 1.2f},
  };
  std::mt19937 rng(2024);
  int qualities[4] = {0, 0, 0, 0};
  int bvpPowerBranches = 0;
  int manyCandidates = 0;
  tavric_test::captureMessages();
  for (const auto path : tavric::cardiac::kEstimatePaths) {
    SCOPED_TRACE(nameOf(path));
    for (const Scene &s : scenes) {
      SCOPED_TRACE(s.name);
      for (int window = 0; window < 25; ++window) {
        SCOPED_TRACE(window);
        fill(fast, s, rng, window);
        // Whatever a step leaves in the scratch fields must not matter, and a
        // previous estimate leaves some: both records start from the same.
        copyState();
        const float want = referenceEstimate(plain);
        const float got = estimate(path, fast);
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " vs " << want;
        const long at = firstDifference(fast, plain);
        ASSERT_EQ(at, -1) << fieldAt(at);
        ++qualities[fast->hrQuality];
        float peaks[90];
        float bvpPower = 0.0f;
        const int n = HRManager_peakFFT(fast, peaks, &bvpPower);
        if (n > 8) ++manyCandidates;
        if (fast->hrQuality == HRMANAGER_QUALITY_REST && static_cast<double>(bvpPower) > 0.08) ++bvpPowerBranches;
      }
    }
  }
  tavric_test::capturedMessages();
  for (int q = 0; q < 4; ++q) EXPECT_GT(qualities[q], 0) << "quality " << q << " never reached";
  EXPECT_GT(manyCandidates, 0);
  EXPECT_GT(bvpPowerBranches, 0);
}

// Fifteen clean upward crossings of 0.01 and a sixteenth made of values at
// the level: whether it counts decides between the beat branch (intervals of
// 50 samples: 1.28 Hz) and the spectrum, as the comparison in double does.
TEST_F(PlainAndFast, CrossingsAtTheLevelCountAsInDoublePrecision) {
  const float level = 0.01f;  // just below 0.01
  const float up = std::nextafter(level, 1.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float below, above;
    bool counts;
  } cases[] = {
      {level, 0.02f, true},
      {0.0f, level, false},
      {0.0f, up, true},
      {up, 0.5f, true},  // counted one entry earlier, from the -0.5 before it
      {nan, 0.02f, false},
      {0.0f, nan, false},
      {-0.0f, up, true},
      {std::nextafter(level, 0.0f), up, true},
  };
  for (const auto path : tavric::cardiac::kEstimatePaths)
    for (const Case &c : cases) {
      SCOPED_TRACE(nameOf(path));
      SCOPED_TRACE(std::to_string(c.below) + " -> " + std::to_string(c.above));
      for (int i = 0; i < kWindow; ++i) {
        fast->bvpWindow[i] = static_cast<float>(std::sin(6.283185307179586 * 2.0 * i / 64.0));
        fast->accWindow[i] = 0.0f;
        fast->accFilteredBuffer[i] = -0.5f;
        fast->beatIntervalPerSample[i] = i % 50 == 0 ? 50 : 0;
      }
      for (int k = 0; k < 15; ++k) fast->accFilteredBuffer[20 * k + 1] = 0.5f;
      fast->accFilteredBuffer[400] = c.below;
      fast->accFilteredBuffer[401] = c.above;
      fast->previousHr = 1.2f;
      fast->estimateCount = 10;
      copyState();
      const float want = referenceEstimate(plain);
      const float got = estimate(path, fast);
      EXPECT_EQ(want == 1.28f, !c.counts) << want;
      EXPECT_TRUE(std::memcmp(&got, &want, sizeof got) == 0) << got << " vs " << want;
      const long at = firstDifference(fast, plain);
      EXPECT_EQ(at, -1) << fieldAt(at);
    }
}

// The peak search hands back exactly its candidates: the caller's array past
// the count is not written.
TEST_F(PlainAndFast, PeakSearchWritesOnlyItsCandidates) {
  HRManager *m = fast;
  std::mt19937 rng(5);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (const double noise : {0.0, 0.3, 3.0}) {
    SCOPED_TRACE(noise);
    for (int i = 0; i < kWindow; ++i) {
      m->bvpWindow[i] = static_cast<float>(std::sin(6.283185307179586 * 1.3 * i / 64.0) + noise * gauss(rng));
    }
    HRManager_powerFFT(m);
    float energy = 0.0f;
    for (int i = 0; i < kWindow; ++i) energy += m->bvpWindow[i] * m->bvpWindow[i];
    float want[90];
    const int expected = referencePeaks(m, energy, want);
    float peaks[90];
    std::fill(std::begin(peaks), std::end(peaks), -7.0f);
    const int n = HRManager_peakFFT(m, peaks, nullptr);
    ASSERT_EQ(n, expected);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::memcmp(peaks, want, sizeof(float) * static_cast<size_t>(n)), 0);
    for (int i = n; i < 90; ++i) EXPECT_EQ(peaks[i], -7.0f) << i;
  }
}

float plainZScore(float *mean, float *variance, float x, float gain, float meanWeight, float varianceWeight, float n) {
  const float p = 1.0f / n;
  *mean = powf(1.0f - meanWeight, p) * *mean * (n - 1.0f) / n + powf(meanWeight, p) * gain * x / n;
  const float deviation = x - *mean;
  *variance = (n - 1.0f) * powf(1.0f - varianceWeight, p) * *variance / n +
              powf(varianceWeight, p) * gain * (deviation * deviation) / (n - 1.0f);
  return (x - *mean) / sqrtf(*variance);
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Each acceleration sample is normalised twice with the same n; the powers
// of the weights are taken once for both, which must not change the entries
// or the running mean and variance.
TEST_F(PlainAndFast, AccelerationEntriesAreTheRunningZScoresOfThePlainFormula) {
  HRManager *m = fast;
  std::mt19937 rng(11);
  std::normal_distribution<double> gauss(0.0, 1.0);
  float mean = 0.0f;
  float variance = 1.0f;
  for (int s = 0; s < 600; ++s) {
    float a[3] = {static_cast<float>(std::round(30 * gauss(rng))), static_cast<float>(std::round(5 * gauss(rng))),
                  static_cast<float>(std::round(64 + 20 * gauss(rng)))};
    const float magnitude = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const float n = static_cast<float>(static_cast<double>(m->accNormCount) + 2.0);
    const int at = m->accCount;
    HRManager_averageHrFromBvpAcc(m, a, 0, nullptr);
    for (int k = 0; k < 2; ++k) {
      const float want = plainZScore(&mean, &variance, magnitude, 1.0f, 0.9f, 0.1f, n);
      ASSERT_TRUE(sameBits(m->accBuffer[at + k], want)) << s << "," << k;
    }
    ASSERT_TRUE(sameBits(m->normMean, mean)) << s;
    ASSERT_TRUE(sameBits(m->normVariance, variance)) << s;
  }
}

// The exported step shares the weights code: weights that are each other's
// complement (whose powers are shared) and weights that are not, -0 against
// 1 - 1 (equal, but not the same bits), and gains other than 1.
TEST(HRManagerReference, RecursiveNormalisationExportMatchesThePlainFormula) {
  struct Case {
    float meanWeight, varianceWeight, gain;
  } cases[] = {{0.9f, 0.1f, 1.0f}, {0.7f, 0.2f, 1.0f}, {0.25f, 0.75f, 2.5f},
               {0.1f, 0.9f, 0.5f}, {-0.0f, 1.0f, 1.0f}, {0.0f, 1.0f, 1.0f}, {0.5f, 0.5f, 1.0f}};
  std::mt19937 rng(3);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.meanWeight) + "/" + std::to_string(c.varianceWeight));
    float mean = 0.0f, variance = 1.0f, plainMean = 0.0f, plainVariance = 1.0f;
    for (int i = 0; i < 300; ++i) {
      const float x = static_cast<float>(10.0 + 3.0 * gauss(rng));
      const float n = static_cast<float>(i) + 2.0f;
      const float got = DTEvireo_recursiveNormalization(&mean, &variance, x, c.gain, c.meanWeight, c.varianceWeight, n);
      const float want = plainZScore(&plainMean, &plainVariance, x, c.gain, c.meanWeight, c.varianceWeight, n);
      ASSERT_TRUE(sameBits(got, want)) << i << ": " << got << " vs " << want;
      ASSERT_TRUE(sameBits(mean, plainMean)) << i;
      ASSERT_TRUE(sameBits(variance, plainVariance)) << i;
    }
  }
}

}  // namespace
