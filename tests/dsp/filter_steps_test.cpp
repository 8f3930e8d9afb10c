#include "tavric/dsp/filter_steps_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using Step = float (*)(const float *, const float *, float *, int, float);

struct Build {
  const char *name;
  Step step;
};

// Every build this processor can run, and the one the library picks.
std::vector<Build> buildsHere() {
  std::vector<Build> builds = {{"chosen", tavric::dsp::transposedDirectFormStep},
                               {"narrow", tavric::dsp::transposedDirectFormStepNarrow}};
#if defined(TAVRIC_AVX2_BUILDS)
  if (__builtin_cpu_supports("avx2")) builds.push_back({"wide", tavric::dsp::transposedDirectFormStepWide});
#endif
  return builds;
}

// The step as one scalar line per state entry, in the order of k.
float plainStep(const float *a, const float *b, float *state, int order, float x) {
  const float y = b[0] * x + state[0];
  for (int k = 1; k < order; ++k) state[k - 1] = (b[k] * x + state[k]) - a[k] * y;
  return y;
}

bool sameBits(float u, float v) { return std::memcmp(&u, &v, sizeof u) == 0; }

// Each build against the scalar line for every order from 1 to 50 (vectors of
// eight, of four and single entries, and their mixes), over random
// coefficients and inputs, with an infinity fed in part-way through so that
// NaNs run through the state: outputs and state to the bit, and nothing
// written outside the state.
TEST(TransposedDirectFormStep, EveryBuildMatchesTheScalarLineForEveryOrder) {
  constexpr float kGuard = 12345.0f;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> coefficient(-1.5f, 1.5f);
  std::uniform_real_distribution<float> sample(-500.0f, 500.0f);
  for (const Build &build : buildsHere()) {
    for (int order = 1; order <= 50; ++order) {
      SCOPED_TRACE(testing::Message() << build.name << ", order " << order);
      std::vector<float> a(static_cast<size_t>(order)), b(static_cast<size_t>(order));
      for (float &v : a) v = coefficient(random);
      for (float &v : b) v = coefficient(random) / static_cast<float>(order);
      // One guard entry each side of the state the build steps.
      std::vector<float> state(static_cast<size_t>(order) + 2, 0.0f), want(static_cast<size_t>(order), 0.0f);
      state.front() = state.back() = kGuard;
      for (int t = 0; t < 120; ++t) {
        const float x = t == 90 ? INFINITY : sample(random);
        const float expected = plainStep(a.data(), b.data(), want.data(), order, x);
        const float got = build.step(a.data(), b.data(), state.data() + 1, order, x);
        if (std::isnan(expected)) {
          ASSERT_TRUE(std::isnan(got)) << t;
        } else {
          ASSERT_TRUE(sameBits(got, expected)) << t << ": " << got << " vs " << expected;
        }
        for (int k = 0; k < order; ++k) {
          const float s = state[static_cast<size_t>(k) + 1];
          const float w = want[static_cast<size_t>(k)];
          ASSERT_TRUE(std::isnan(w) ? std::isnan(s) : sameBits(s, w)) << t << ", state " << k;
        }
        ASSERT_EQ(state.front(), kGuard) << t;
        ASSERT_EQ(state.back(), kGuard) << t;
      }
    }
  }
}

// The estimator's two filters, stepped as it steps them (a band-pass of order
// 5 into the 50-entry matched filter), stay on the scalar line's bits over a
// long run of calls on kept state.
TEST(TransposedDirectFormStep, EveryBuildFollowsTheScalarLineOverALongRun) {
  std::mt19937 random(9);
  std::uniform_real_distribution<float> sample(-3000.0f, 3000.0f);
  std::vector<float> x(5000);
  for (float &v : x) v = sample(random);
  std::vector<float> a5(5), b5(5), a50(50, 0.0f), b50(50);
  const float band[][5] = {{1.0f, -3.2f, 3.9f, -2.1f, 0.43f}, {0.02f, 0.0f, -0.04f, 0.0f, 0.02f}};
  for (int k = 0; k < 5; ++k) a5[static_cast<size_t>(k)] = band[0][k], b5[static_cast<size_t>(k)] = band[1][k];
  for (int k = 0; k < 50; ++k) b50[static_cast<size_t>(k)] = std::sin(0.3f * static_cast<float>(k)) / 25.0f;
  a50[0] = 1.0f;
  std::vector<float> wantOut;
  {
    std::vector<float> s5(5, 0.0f), s50(50, 0.0f);
    for (float v : x) wantOut.push_back(plainStep(a50.data(), b50.data(), s50.data(), 50, plainStep(a5.data(), b5.data(), s5.data(), 5, v)));
  }
  for (const Build &build : buildsHere()) {
    SCOPED_TRACE(build.name);
    std::vector<float> s5(5, 0.0f), s50(50, 0.0f);
    for (size_t t = 0; t < x.size(); ++t) {
      const float got = build.step(a50.data(), b50.data(), s50.data(), 50, build.step(a5.data(), b5.data(), s5.data(), 5, x[t]));
      ASSERT_TRUE(sameBits(got, wantOut[t])) << t << ": " << got << " vs " << wantOut[t];
    }
    EXPECT_EQ(s50[49], 0.0f);
  }
}

TEST(TransposedDirectFormStep, EveryBuildRefusesMissingArraysAndOrders) {
  const float a[] = {1.0f, 0.5f};
  const float b[] = {2.0f, 1.0f};
  for (const Build &build : buildsHere()) {
    SCOPED_TRACE(build.name);
    float state[2] = {0.25f, 0.0f};
    EXPECT_EQ(build.step(a, b, state, 0, 3.0f), 0.0f);
    EXPECT_EQ(build.step(a, nullptr, state, 2, 3.0f), 0.0f);
    EXPECT_EQ(build.step(a, b, nullptr, 2, 3.0f), 0.0f);
    EXPECT_EQ(build.step(nullptr, b, state, 2, 3.0f), 0.0f);
    EXPECT_EQ(state[0], 0.25f);
    // Order 1 needs no a and changes no state.
    EXPECT_EQ(build.step(nullptr, b, state, 1, 3.0f), 6.25f);
    EXPECT_EQ(state[0], 0.25f);
  }
}

}  // namespace
