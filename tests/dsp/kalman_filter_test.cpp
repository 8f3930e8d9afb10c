#include "tavric/dsp/kalman_filter.h"
#include "tavric/dsp/kalman_filter_v1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "support/alloc_counter.h"
#include "tavric/dsp/kalman_fast_internal.h"

namespace {

struct KalmanHolder {
  KalmanFilter *filter = nullptr;
  KalmanHolder(int steps, int n, double noise) { KalmanFilter_init(&filter, steps, n, noise); }
  ~KalmanHolder() { KalmanFilter_dealloc(filter); }
};

TEST(KalmanFilter, InitSetsTheNoiseRange) {
  KalmanHolder h(64, 9, 5e-14);
  KalmanFilter *k = h.filter;
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->weightCount, 9);
  EXPECT_EQ(k->processNoise, 5e-14);
  EXPECT_EQ(k->processNoiseMin, 5e-14);
  EXPECT_DOUBLE_EQ(k->processNoiseMax, 2.5e-9);
  EXPECT_DOUBLE_EQ(k->processNoiseStep, (2.5e-9 - 5e-14) / 64);
  EXPECT_EQ(k->covarianceScale, 0.992f);
  EXPECT_EQ(k->warmupCount, 9);
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) {
      EXPECT_EQ(k->identity[i * 9 + j], i == j ? 1.0f : 0.0f);
      EXPECT_EQ(k->processNoiseMatrix[i * 9 + j], i == j ? 5e-14 : 0.0);
    }
}

TEST(KalmanFilter, WarmUpThenFirstAdaptingStep) {
  KalmanHolder h(64, 9, 5e-14);
  KalmanFilter *k = h.filter;
  for (int t = 0; t < 9; ++t) {
    EXPECT_EQ(KalmanFilter_evaluate(k, 100.0f + t, 1000.0f * t), 0.0f) << t;
    EXPECT_EQ(k->motionScore, 0.0f);
    for (int i = 0; i < 81; ++i) ASSERT_EQ(k->covariance[i], 0.0f);
    for (int i = 0; i < 9; ++i) ASSERT_EQ(k->weights[i], 0.0f);
  }
  EXPECT_EQ(k->warmupCount, 0);
  // P = 0 gives D = 1, k = 0: the result is -d[n/2]; signals 100..109 put 105 there.
  EXPECT_EQ(KalmanFilter_evaluate(k, 109.0f, 9000.0f), -105.0f);
  EXPECT_EQ(k->motionScore, 1.0f);  // reference steps of 1000
  const float q = static_cast<float>(k->processNoise);
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) EXPECT_EQ(k->covariance[i * 9 + j], i == j ? q : 0.0f);
  EXPECT_EQ(k->warmupCount, 0);  // stays there instead of counting down forever
}

TEST(KalmanFilter, StrongMotionRaisesNoiseOneStepAtATimeToTheMaximum) {
  struct Case {
    const char *name;
    float reference_step;  // per sample; the change over two samples is twice this
    float signal_step;     // per sample; the window of 9 spans 8 steps
  };
  const Case cases[] = {{"reference change above 80", 41.0f, 0.0f}, {"signal range above 540", 0.0f, 68.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KalmanHolder h(64, 9, 5e-14);
    KalmanFilter *k = h.filter;
    int t = 0;
    for (; t < 9; ++t) (void)KalmanFilter_evaluate(k, c.signal_step * t, c.reference_step * t);
    double previous = k->processNoise;
    for (int i = 0; i < 70; ++i, ++t) {
      (void)KalmanFilter_evaluate(k, c.signal_step * t, c.reference_step * t);
      const double want = std::min(previous + k->processNoiseStep, k->processNoiseMax);
      ASSERT_EQ(k->processNoise, want) << i;
      ASSERT_EQ(k->processNoiseMatrix[40], want);
      previous = k->processNoise;
    }
    EXPECT_EQ(k->processNoise, k->processNoiseMax);
    EXPECT_EQ(k->motionScore, 1.0f);
  }
}

TEST(KalmanFilter, MotionScoreHoldsUntilNoiseIsBackDownThenDecaysToZero) {
  KalmanHolder h(64, 9, 5e-14);
  KalmanFilter *k = h.filter;
  float reference = 0.0f;
  for (int t = 0; t < 9; ++t) (void)KalmanFilter_evaluate(k, 50.0f, reference);
  // Strong motion for 10 samples: q climbs 10 steps.
  for (int t = 0; t < 10; ++t) (void)KalmanFilter_evaluate(k, 50.0f, reference += 100.0f);
  ASSERT_GT(k->processNoise, k->processNoiseMin + 9 * k->processNoiseStep);
  // A moderate change (15 per sample, 30 over two) refreshes the score while q
  // falls, once the last strong step has left the two-sample span.
  (void)KalmanFilter_evaluate(k, 50.0f, reference += 15.0f);
  for (int t = 0; t < 4; ++t) {
    const double before = k->processNoise;
    (void)KalmanFilter_evaluate(k, 50.0f, reference += 15.0f);
    EXPECT_LT(k->processNoise, before);
    EXPECT_EQ(k->motionScore, 1.0f);
  }
  // Calm: the score holds while q is above its minimum...
  int calm_above_minimum = 0;
  while (true) {
    (void)KalmanFilter_evaluate(k, 50.0f, reference);
    if (k->processNoise == k->processNoiseMin) break;
    ASSERT_EQ(k->motionScore, 1.0f);
    ++calm_above_minimum;
  }
  EXPECT_GT(calm_above_minimum, 0);
  // ...and decays by 0.005 per calm sample at the minimum, the one just taken included.
  int at_minimum = 1;
  EXPECT_EQ(k->motionScore, static_cast<float>(1.0 - 0.005));
  while (at_minimum < 200) {
    (void)KalmanFilter_evaluate(k, 50.0f, reference);
    ++at_minimum;
  }
  EXPECT_GT(k->motionScore, 0.0f);  // single precision leaves a little after 200
  EXPECT_LT(k->motionScore, 1e-4f);
  (void)KalmanFilter_evaluate(k, 50.0f, reference);
  EXPECT_EQ(k->motionScore, 0.0f);  // exactly 0 on the 201st
}

// The canceller learns a signal that is a linear map of the reference: with
// the noise held up by constant motion the prediction error dies out.
TEST(KalmanFilter, CancelsASignalThatTheReferencePredicts) {
  KalmanHolder h(64, 9, 5e-14);
  KalmanFilter *k = h.filter;
  float last = 0.0f;
  float first_error = 0.0f;
  for (int t = 0; t < 6000; ++t) {
    const float u = static_cast<float>(4000.0 * std::sin(0.37 * t) + 2500.0 * std::sin(0.11 * t + 1.0));
    last = KalmanFilter_evaluate(k, 0.5f * u, u);
    if (t == 12) first_error = std::fabs(last);
  }
  EXPECT_GT(first_error, 100.0f);
  EXPECT_LT(std::fabs(last), 0.01f * first_error);
  EXPECT_TRUE(std::isfinite(k->weights[4]));
}

TEST(KalmanFilter, SmallAndEmptyFiltersStayInsideTheirWindows) {
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    KalmanHolder h(64, n, 5e-14);
    ASSERT_EQ(h.filter->weightCount, n);
    float y = 0.0f;
    for (int t = 0; t < 50; ++t) y = KalmanFilter_evaluate(h.filter, 10.0f * t, t % 7 == 0 ? 60.0f : 0.0f);
    EXPECT_TRUE(std::isfinite(y));
    KalmanFilter_addInput(h.filter, 1.0f, 2.0f);
    EXPECT_EQ(h.filter->referenceWindow[n - 1], 2.0f);
  }
  // Two weights: the reference change spans the two-sample window.
  KalmanHolder two(64, 2, 5e-14);
  for (int t = 0; t < 3; ++t) (void)KalmanFilter_evaluate(two.filter, 0.0f, 0.0f);
  (void)KalmanFilter_evaluate(two.filter, 0.0f, 30.0f);
  EXPECT_EQ(two.filter->motionScore, 1.0f);

  for (int n : {0, -4}) {
    KalmanHolder empty(64, n, 5e-14);
    ASSERT_NE(empty.filter, nullptr);
    EXPECT_EQ(empty.filter->weightCount, 0);
    EXPECT_EQ(KalmanFilter_evaluate(empty.filter, 1.0f, 1.0f), 0.0f);
    KalmanFilter_addInput(empty.filter, 1.0f, 1.0f);
  }
  EXPECT_EQ(KalmanFilter_evaluate(nullptr, 1.0f, 1.0f), 0.0f);
  KalmanFilter_dealloc(nullptr);
}

TEST(KalmanFilter, AddInputOnlyShiftsTheWindows) {
  KalmanHolder h(64, 3, 5e-14);
  for (int t = 1; t <= 4; ++t) KalmanFilter_addInput(h.filter, static_cast<float>(t), static_cast<float>(-t));
  EXPECT_EQ(std::vector<float>(h.filter->signalWindow, h.filter->signalWindow + 3), (std::vector<float>{2, 3, 4}));
  EXPECT_EQ(std::vector<float>(h.filter->referenceWindow, h.filter->referenceWindow + 3),
            (std::vector<float>{-2, -3, -4}));
  EXPECT_EQ(h.filter->warmupCount, 3);
}

TEST(KalmanFilter, EvaluateAllocatesNothing) {
  KalmanHolder h(64, 9, 5e-14);
  tavric_test::AllocationScope scope;
  for (int t = 0; t < 640; ++t) (void)KalmanFilter_evaluate(h.filter, 1000.0f * std::sin(0.3f * t), 200.0f * t);
  EXPECT_EQ(scope.count(), 0);
}

struct V1Holder {
  KalmanFilter_v1 *filter = nullptr;
  V1Holder(int n, int M, float noise) { KalmanFilter_v1_init(&filter, n, M, noise); }
  ~V1Holder() { KalmanFilter_v1_dealloc(filter); }
};

TEST(KalmanFilterV1, RegressorHoldsBlockMeans) {
  V1Holder h(3, 2, 1e-3f);
  ASSERT_EQ(h.filter->weightCount, 3);
  for (int t = 1; t <= 10; ++t) KalmanFilter_v1_addSignal(h.filter, 2.0f * t, static_cast<float>(t));
  // Blocks of 2 ending 4, 2 and 0 samples before the newest (10).
  EXPECT_EQ(h.filter->regressor[0], 5.5f);
  EXPECT_EQ(h.filter->regressor[1], 7.5f);
  EXPECT_EQ(h.filter->regressor[2], 9.5f);
  EXPECT_EQ(h.filter->signalMean, 19.0f);
}

TEST(KalmanFilterV1, CancelsASignalThatTheReferencePredicts) {
  V1Holder h(4, 3, 1e-4f);
  float last = 0.0f;
  float early = 0.0f;
  for (int t = 0; t < 4000; ++t) {
    const float u = static_cast<float>(3.0 * std::sin(0.21 * t) + 2.0 * std::sin(0.05 * t));
    last = KalmanFilter_v1_evaluate(h.filter, 0.5f * u, u);
    if (t == 5) early = std::fabs(last);
  }
  EXPECT_GT(early, 0.1f);
  EXPECT_LT(std::fabs(last), 0.01f * early);
}

TEST(KalmanFilterV1, EmptyFilters) {
  for (auto [n, M] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{-2, -2}}) {
    V1Holder h(n, M, 1.0f);
    ASSERT_NE(h.filter, nullptr);
    EXPECT_EQ(h.filter->weightCount, 0);
    EXPECT_EQ(KalmanFilter_v1_evaluate(h.filter, 1.0f, 1.0f), 0.0f);
    KalmanFilter_v1_addSignal(h.filter, 1.0f, 1.0f);
  }
  KalmanFilter_v1_dealloc(nullptr);
}

bool sameBits(float a, float b) { return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof a) == 0; }

void expectSameBits(const char *what, const float *got, const float *want, size_t count) {
  for (size_t j = 0; j < count; ++j) {
    ASSERT_TRUE(sameBits(got[j], want[j])) << what << " entry " << j << ": " << got[j] << " vs " << want[j];
  }
}

// Random operands of the nine-weight kernels of three kinds: of order one;
// spread over 2^-40 .. 2^40 in magnitude, so that the sums cancel and round
// at every step while nothing overflows or goes subnormal; of order one with
// one value that takes another path through the arithmetic (signed zeros,
// subnormals, infinities, NaN, near overflow); a matrix and noise of negative
// zeros, where only a sum that starts from +0 as the plain loops do gives +0.
enum class Spread { kUnit, kWide, kSpecial, kNegativeZeros };

struct NineOperands {
  std::vector<float> p = std::vector<float>(81), identity = std::vector<float>(81, 0.0f), gain = std::vector<float>(9),
                     u = std::vector<float>(9), d = std::vector<float>(9), w = std::vector<float>(9);
  std::vector<double> noise = std::vector<double>(81);

  NineOperands(Spread spread, std::mt19937 &random, int trial) {
    std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
    std::uniform_real_distribution<float> exponent(-40.0f, 40.0f);
    std::bernoulli_distribution negative(0.5);
    auto draw = [&]() -> float {
      if (spread != Spread::kWide) return unit(random);
      const float magnitude = std::exp2(exponent(random));
      return negative(random) ? -magnitude : magnitude;
    };
    for (auto *v : {&p, &gain, &u, &d, &w})
      for (float &x : *v) x = draw();
    // A full noise matrix that uses every bit of a double, so that adding it
    // in the wrong precision would show.
    for (double &q : noise) q = static_cast<double>(draw()) * (1.0 + std::ldexp(1.0, -40) * unit(random));
    for (size_t i = 0; i < 9; ++i) identity[i * 9 + i] = 1.0f;
    if (spread == Spread::kNegativeZeros) {
      for (float &x : p) x = -0.0f;
      for (double &q : noise) q = -0.0;
      for (float &x : u) x = std::fabs(x);
      // No gain leaves x = scale I, no negative entry: every product is -0.
      if (trial % 2 == 0) std::fill(gain.begin(), gain.end(), 0.0f);
    }
    if (spread == Spread::kSpecial) {
      const float special[] = {0.0f, -0.0f, 1e-40f, -1e-40f, INFINITY, -INFINITY, NAN, 3e38f};
      const auto at = static_cast<size_t>(trial);
      const float value = special[(at / 4) % 8];
      switch (trial % 4) {
        case 0: p[at % 81] = value; break;
        case 1: u[at % 9] = value; break;
        case 2: noise[at % 81] = static_cast<double>(value); break;
        case 3: gain[at % 9] = value; break;
      }
    }
  }
};

// The canceller's step in the plain loops: the product, gain, error and
// weights in the order KalmanFilter_evaluate takes for any size, then the
// general update.
float plainAdapt(const float *p, float *next, const float *identity, const double *noise, const float *u,
                 const float *d, float *gain, float *w, float scale) {
  constexpr size_t n = 9;
  tavric::dsp::multiply_matrix_vector(p, u, gain, n);
  float denominator = 1.0f;
  for (size_t i = 0; i < n; ++i) denominator += gain[i] * u[i];
  float error = d[n / 2];
  for (size_t i = 0; i < n; ++i) {
    gain[i] = gain[i] / denominator;
    error = error - u[i] * w[i];
  }
  for (size_t i = 0; i < n; ++i) w[i] = w[i] + gain[i] * error;
  std::vector<float> covariance(p, p + n * n), row(n);
  tavric::dsp::update_covariance_any(covariance.data(), next, identity, noise, gain, u, row.data(), scale, true, n);
  return error;
}

// Every path of the nine-weight step this processor can run, through the
// dispatch the canceller takes.
std::vector<std::pair<const char *, const tavric::dsp::NineKernels *>> runnableNineBuilds() {
  using tavric::dsp::NinePath;
  std::vector<std::pair<const char *, const tavric::dsp::NineKernels *>> builds;
  for (auto [name, path] : {std::pair{"readable", NinePath::kReadable}, std::pair{"baseline", NinePath::kBaseline},
                            std::pair{"avx2", NinePath::kAvx2}}) {
    if (const auto *kernels = tavric::dsp::nine_kernels(path)) builds.emplace_back(name, kernels);
  }
  return builds;
}

TEST(KalmanCovariance, EveryBuildThisProcessorHasIsAvailable) {
  EXPECT_NE(tavric::dsp::nine_kernels(tavric::dsp::NinePath::kReadable), nullptr);
  EXPECT_NE(tavric::dsp::nine_kernels(tavric::dsp::NinePath::kBaseline), nullptr);
#if defined(__x86_64__) && defined(__GNUC__)
  EXPECT_EQ(tavric::dsp::nine_kernels(tavric::dsp::NinePath::kAvx2) != nullptr, __builtin_cpu_supports("avx2") != 0);
#endif
  // The canceller runs a path the dispatch offers.
  EXPECT_NE(tavric::dsp::nine_kernels(tavric::dsp::nine_path()), nullptr);
}

// Each build's product and update against the plain loops, to the bit, with
// and without the scale.
TEST(KalmanCovariance, NineWeightKernelsGiveThePlainLoopsBits) {
  const struct {
    const char *name;
    Spread spread;
  } spreads[] = {{"unit", Spread::kUnit},
                 {"wide", Spread::kWide},
                 {"special", Spread::kSpecial},
                 {"negative zeros", Spread::kNegativeZeros}};
  for (const auto &[build, kernels] : runnableNineBuilds()) {
    SCOPED_TRACE(build);
    std::mt19937 random(11);
    for (const auto &spread : spreads) {
      SCOPED_TRACE(spread.name);
      for (int trial = 0; trial < 400; ++trial) {
        SCOPED_TRACE(trial);
        const NineOperands x(spread.spread, random, trial);
        const bool scaled = trial % 2 == 0;
        std::vector<float> got(81, -1.0f), want(81), row(9), covariance = x.p;
        kernels->update(x.p.data(), got.data(), x.identity.data(), x.noise.data(), x.gain.data(), x.u.data(), 0.992f,
                        scaled);
        tavric::dsp::update_covariance_any(covariance.data(), want.data(), x.identity.data(), x.noise.data(),
                                           x.gain.data(), x.u.data(), row.data(), 0.992f, scaled, 9);
        expectSameBits("update", got.data(), want.data(), 81);
        std::vector<float> gotProduct(9, -1.0f), wantProduct(9);
        kernels->multiply(x.p.data(), x.u.data(), gotProduct.data());
        tavric::dsp::multiply_matrix_vector(x.p.data(), x.u.data(), wantProduct.data(), 9);
        expectSameBits("product", gotProduct.data(), wantProduct.data(), 9);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// A whole step of each build against the plain loops: gain, weights, the
// updated matrix and the error.
TEST(KalmanCovariance, NineWeightStepGivesThePlainLoopsBits) {
  for (const auto &[build, kernels] : runnableNineBuilds()) {
    SCOPED_TRACE(build);
    std::mt19937 random(12);
    for (Spread spread : {Spread::kUnit, Spread::kWide, Spread::kSpecial, Spread::kNegativeZeros}) {
      for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        const NineOperands x(spread, random, trial);
        std::vector<float> gotNext(81), wantNext(81), gotGain(9), wantGain(9), gotW = x.w, wantW = x.w;
        const float got = kernels->adapt(x.p.data(), gotNext.data(), x.identity.data(), x.noise.data(), x.u.data(),
                                         x.d.data(), gotGain.data(), gotW.data(), 0.992f);
        const float want = plainAdapt(x.p.data(), wantNext.data(), x.identity.data(), x.noise.data(), x.u.data(),
                                      x.d.data(), wantGain.data(), wantW.data(), 0.992f);
        ASSERT_TRUE(sameBits(got, want)) << got << " vs " << want;
        expectSameBits("gain", gotGain.data(), wantGain.data(), 9);
        expectSameBits("weights", gotW.data(), wantW.data(), 9);
        expectSameBits("covariance", gotNext.data(), wantNext.data(), 81);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The canceller as the device runs it (the build the loader picked, the
// noise on the diagonal refreshed in place, the matrices swapped): through
// rest and motion, every output and every step of its state is the plain
// loops' step from the state before.
TEST(KalmanCovariance, NineWeightCancellerStepsAsThePlainLoops) {
  KalmanHolder h(64, 9, 5e-14);
  KalmanFilter *k = h.filter;
  std::mt19937 random(13);
  std::normal_distribution<float> jitter(0.0f, 3.0f);
  for (int t = 0; t < 4000; ++t) {
    SCOPED_TRACE(t);
    // Calm stretches and bursts of motion, so that the noise climbs to its
    // maximum and falls back to its minimum.
    const bool moving = (t / 500) % 2 == 1;
    const float reference = (moving ? 300.0f : 5.0f) * std::sin(0.05f * t) + jitter(random);
    const float signal = 2000.0f + 40.0f * std::sin(0.2f * t) + 0.3f * reference + jitter(random);
    const std::vector<float> p(k->covariance, k->covariance + 81), w(k->weights, k->weights + 9);
    const bool adapting = k->warmupCount == 0;
    const float got = KalmanFilter_evaluate(k, signal, reference);
    if (!adapting) continue;
    std::vector<float> next(81), gain(9), weights = w;
    const float error = plainAdapt(p.data(), next.data(), k->identity, k->processNoiseMatrix, k->referenceWindow,
                                   k->signalWindow, gain.data(), weights.data(), k->covarianceScale);
    ASSERT_TRUE(sameBits(got, -error)) << got << " vs " << -error;
    expectSameBits("gain", k->gainVector, gain.data(), 9);
    expectSameBits("weights", k->weights, weights.data(), 9);
    expectSameBits("covariance", k->covariance, next.data(), 81);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(k->processNoise, k->processNoiseMin);
}

// The fixed-size update that the first canceller and other sizes use, against
// the general one, for both kinds of process noise.
template <typename Noise>
void expectFixedUpdateMatchesGeneral(uint32_t seed) {
  constexpr size_t n = 9;
  std::mt19937 random(seed);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const NineOperands x(trial % 3 == 0 ? Spread::kSpecial : Spread::kWide, random, trial);
    const std::vector<Noise> noise(x.noise.begin(), x.noise.end());
    const bool scaled = trial % 2 == 0;
    std::vector<float> fixedP = x.p, fixedNext(n * n), anyP = x.p, anyNext(n * n), row(n);
    tavric::dsp::update_covariance_fixed<n>(fixedP.data(), fixedNext.data(), x.identity.data(), noise.data(),
                                            x.gain.data(), x.u.data(), 0.992f, scaled);
    tavric::dsp::update_covariance_any(anyP.data(), anyNext.data(), x.identity.data(), noise.data(), x.gain.data(),
                                       x.u.data(), row.data(), 0.992f, scaled, n);
    expectSameBits("fixed update", fixedP.data(), anyP.data(), n * n);
    std::vector<float> fixedGain(n), anyGain(n);
    tavric::dsp::multiply_matrix_vector_fixed<n>(x.p.data(), x.u.data(), fixedGain.data());
    tavric::dsp::multiply_matrix_vector(x.p.data(), x.u.data(), anyGain.data(), n);
    expectSameBits("fixed product", fixedGain.data(), anyGain.data(), n);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(KalmanCovariance, FixedSizeKernelGivesTheGeneralUpdatesBits) {
  expectFixedUpdateMatchesGeneral<double>(3);
  expectFixedUpdateMatchesGeneral<float>(4);
}

}  // namespace
