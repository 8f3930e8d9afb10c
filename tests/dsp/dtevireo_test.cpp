#include "tavric/dsp/dtevireo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tavric/dsp/filter_tables.h"

namespace {

TEST(DTEvireoFilter, WorkedFirCase) {
  const float a[] = {1, 0, 0};
  const float b[] = {1, 1, 1};
  float state[3] = {0, 0, 0};
  const float want[] = {1, 1, 1, 0};
  const float x[] = {1, 0, 0, 0};
  for (int t = 0; t < 4; ++t) EXPECT_EQ(DTEvireo_filter(a, b, state, 3, x[t]), want[t]) << t;
  EXPECT_EQ(state[2], 0.0f);
}

TEST(DTEvireoFilter, OrderOneTouchesNoState) {
  const float b[] = {2};
  float state[1] = {0.5f};
  EXPECT_EQ(DTEvireo_filter(nullptr, b, state, 1, 3), 6.5f);
  EXPECT_EQ(state[0], 0.5f);
  EXPECT_EQ(DTEvireo_filter(nullptr, b, state, 0, 3), 0.0f);
  EXPECT_EQ(DTEvireo_filter(nullptr, b, state, 2, 3), 0.0f);
}

TEST(DTEvireoFilter, MatchedTableIsAFiftyTapFir) {
  std::vector<float> state(50, 0.0f);
  for (int t = 0; t < 60; ++t) {
    const float y = DTEvireo_filter(aMATCH, bMATCH, state.data(), 50, t == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(y, t < 50 ? bMATCH[t] : 0.0f) << t;
  }
  EXPECT_EQ(state[49], 0.0f);
}

// The transposed form against the direct-form difference equation in double,
// on the PPG band-pass over a signal fed in two runs with kept state.
TEST(DTEvireoFilter, AgreesWithTheDifferenceEquation) {
  std::vector<float> state(5, 0.0f);
  std::vector<double> x;
  std::vector<double> y;
  for (int t = 0; t < 400; ++t) x.push_back(100.0 * std::sin(0.2 * t) + 20.0 * std::sin(1.9 * t));
  for (int t = 0; t < 400; ++t) {
    double v = 0.0;
    for (int k = 0; k < 5; ++k)
      if (t - k >= 0) v += static_cast<double>(bPPG[k]) * static_cast<float>(x[t - k]);
    for (int k = 1; k < 5; ++k)
      if (t - k >= 0) v -= static_cast<double>(aPPG[k]) * y[t - k];
    y.push_back(v);
  }
  for (int t = 0; t < 400; ++t) {
    const float got = DTEvireo_filter(aPPG, bPPG, state.data(), 5, static_cast<float>(x[t]));
    ASSERT_NEAR(got, y[t], 0.1) << t;  // float state: 1e-3 of the input amplitude
  }
}

TEST(DTEvireoNormalization, FirstStepWorkedValues) {
  float mean = 0.0f;
  float variance = 0.0f;
  const float z = DTEvireo_recursiveNormalization(&mean, &variance, 1.0f, 1.0f, 0.9f, 0.1f, 2.0f);
  // n = 2: mean = sqrt(0.9)/2, variance = sqrt(0.1) (1 - mean)^2, z = 0.1^(-1/4)
  const double m = std::sqrt(0.9) / 2;
  EXPECT_NEAR(mean, m, 1e-6);
  EXPECT_NEAR(variance, std::sqrt(0.1) * (1 - m) * (1 - m), 1e-6);
  EXPECT_NEAR(z, std::pow(0.1, -0.25), 1e-5);
}

// For a constant input x and large n the steps settle where
// m (1 + ln(1/(1 - meanWeight))) = x and z^2 = 1 + ln(1/(1 - varianceWeight)):
// with the weights 0.9 and 0.1, m = 0.3028 x and z = 1.0514, not the plain
// cumulative average x.
TEST(DTEvireoNormalization, ConstantInputSettlesWhereTheStepsLead) {
  const float x = 3.0f;
  float mean = 0.0f;
  float variance = 0.0f;
  float z = 0.0f;
  for (int counter = 0; counter < 200000; ++counter)
    z = DTEvireo_recursiveNormalization(&mean, &variance, x, 1.0f, 0.9f, 0.1f, static_cast<float>(counter) + 2.0f);
  EXPECT_NEAR(mean / x, 1.0 / (1.0 + std::log(10.0)), 2e-3);
  EXPECT_NEAR(z, std::sqrt(1.0 + std::log(1.0 / 0.9)), 1e-2);
}

TEST(DTEvireoHanning, WindowValues) {
  EXPECT_FLOAT_EQ(DTEvireo_hanning(0, 1), 1.0f);
  const float length = 4;
  for (int i = 0; i < 4; ++i) {
    const double want = 0.5 * (1.0 - std::cos(2.0 * M_PI * (i + 1) / 5.0));
    EXPECT_FLOAT_EQ(DTEvireo_hanning(static_cast<float>(i), length), static_cast<float>(want)) << i;
    EXPECT_FLOAT_EQ(DTEvireo_hanning(static_cast<float>(i), length),
                    DTEvireo_hanning(static_cast<float>(3 - i), length));
  }
}

}  // namespace
