#include "tavric/dsp/kalman_filter.h"
#include "tavric/dsp/kalman_filter_v1.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "support/alloc_counter.h"
#include "tavric/dsp/kalman_internal.h"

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

// The nine-weight kernel against the general update, to the bit, on random
// covariances with the values that take other paths through the arithmetic:
// signed zeros, subnormals, infinities and NaN, with and without the scale,
// and for both kinds of process noise.
template <typename Noise>
void expectFixedKernelMatchesGeneral(uint32_t seed) {
  constexpr size_t n = 9;
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  const float special[] = {0.0f, -0.0f, 1e-40f, -1e-40f, INFINITY, -INFINITY, NAN, 3e38f};
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<float> p(n * n), identity(n * n, 0.0f), gain(n), u(n), row(n);
    std::vector<Noise> noise(n * n);
    for (float &x : p) x = value(random);
    for (float &x : gain) x = value(random);
    for (float &x : u) x = value(random);
    // A full noise matrix with every bit of its type used, so that adding
    // it in the wrong precision would show.
    std::uniform_real_distribution<double> small(-1e-2, 1e-2);
    for (Noise &q : noise) q = static_cast<Noise>(small(random));
    for (size_t i = 0; i < n; ++i) identity[i * n + i] = 1.0f;
    if (trial % 4 == 1) p[static_cast<size_t>(trial) % (n * n)] = special[trial % 8];
    if (trial % 4 == 2) u[static_cast<size_t>(trial) % n] = special[(trial / 4) % 8];
    if (trial % 4 == 3) noise[static_cast<size_t>(trial) % (n * n)] = static_cast<Noise>(special[(trial / 4) % 8]);
    const bool scaled = trial % 2 == 0;
    std::vector<float> fixedP = p, fixedNext(n * n), anyP = p, anyNext(n * n);
    tavric::dsp::update_covariance_fixed<n>(fixedP.data(), fixedNext.data(), identity.data(), noise.data(), gain.data(),
                                            u.data(), 0.992f, scaled);
    tavric::dsp::update_covariance_any(anyP.data(), anyNext.data(), identity.data(), noise.data(), gain.data(),
                                       u.data(), row.data(), 0.992f, scaled, n);
    // The gain's product P * u, on the same values.
    std::vector<float> fixedGain(n), anyGain(n);
    tavric::dsp::multiply_matrix_vector_fixed<n>(p.data(), u.data(), fixedGain.data());
    tavric::dsp::multiply_matrix_vector(p.data(), u.data(), anyGain.data(), n);
    // The device's canceller runs the build its processor picks (with
    // double noise only); this checks the one this processor picks.
    std::vector<float> nineP, nineNext(n * n), nineGain(n);
    if constexpr (std::is_same_v<Noise, double>) {
      tavric::dsp::update_nine(p.data(), nineNext.data(), identity.data(), noise.data(), gain.data(), u.data(),
                               0.992f, scaled);
      nineP = nineNext;
      tavric::dsp::multiply_nine(p.data(), u.data(), nineGain.data());
    } else {
      nineP = anyP;
      nineGain = anyGain;
    }
    const struct {
      const char *what;
      const std::vector<float> &got;
      const std::vector<float> &want;
    } cases[] = {{"fixed update", fixedP, anyP},
                 {"nine-weight update", nineP, anyP},
                 {"fixed product", fixedGain, anyGain},
                 {"nine-weight product", nineGain, anyGain}};
    for (const auto &c : cases) {
      for (size_t j = 0; j < c.want.size(); ++j) {
        if (std::isnan(c.want[j])) {
          ASSERT_TRUE(std::isnan(c.got[j])) << c.what << " " << trial << " " << j;
        } else {
          ASSERT_EQ(std::memcmp(&c.got[j], &c.want[j], sizeof(float)), 0)
              << c.what << " " << trial << " " << j << ": " << c.got[j] << " vs " << c.want[j];
        }
      }
    }
  }
}

TEST(KalmanCovariance, NineWeightKernelGivesTheGeneralUpdatesBits) {
  expectFixedKernelMatchesGeneral<double>(3);
  expectFixedKernelMatchesGeneral<float>(4);
}

}  // namespace
