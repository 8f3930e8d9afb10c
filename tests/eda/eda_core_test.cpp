// The shared pieces' shortcuts against the plain readings they stand for:
// the outputs must not move by a bit, so each is compared exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tavric/eda/eda_arrays_internal.h"
#include "tavric/eda/eda_core_internal.h"

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Stage states as bursts leave them (a rising, a peaking and a falling
// response, tiny and large), under the fitted grid's time constants and
// given ones up to the longest allowed; the states a burst cannot leave
// (negative, not finite) take the plain reading.
TEST(EdaModel, ContinuationSkipsToTheSameAnswerAsEveryStep) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double fixedStates[][2] = {{0, 0},    {1, 0},    {0, 1},   {1, 1},   {2, 1},    {1e-9, 0},     {1e3, 2e3},
                                   {-0.5, 1}, {1, -0.2}, {NAN, 1}, {1, NAN}, {5e-3, 0}, {0.3, 0.2999}, {INFINITY, 1.0}};
  for (int k = 0; k < 4000; ++k) {
    tavric::eda::Model m;
    const double tau1 = k % 3 == 0 ? 0.06 + 40 * unit(rng) : 0.3 + 1.3 * unit(rng);
    const double tau2 = k % 3 == 0 ? tau1 + (99.9 - tau1) * unit(rng) : std::max(1.3 * tau1, 1.0 + 7 * unit(rng));
    m.init(tau1, tau2, k % 2 ? 0.0625 : 0.25);
    double z1, z2;
    if (k < static_cast<int>(std::size(fixedStates))) {
      z1 = fixedStates[k][0];
      z2 = fixedStates[k][1];
    } else {
      const double scale = std::pow(10.0, -3 + 4 * unit(rng));
      z1 = scale * unit(rng);
      z2 = scale * unit(rng) * (k % 5 == 0 ? 0.01 : 1.0);
    }
    double peak, delay, half, peakRef, delayRef, halfRef;
    m.continuation(z1, z2, peak, delay, half);
    m.continuationByStep(z1, z2, peakRef, delayRef, halfRef);
    SCOPED_TRACE("tau " + std::to_string(tau1) + " " + std::to_string(tau2) + " z " + std::to_string(z1) + " " +
                 std::to_string(z2));
    EXPECT_TRUE(sameBits(peak, peakRef)) << peak << " " << peakRef;
    EXPECT_TRUE(sameBits(delay, delayRef)) << delay << " " << delayRef;
    EXPECT_TRUE(sameBits(half, halfRef) || (std::isnan(half) && std::isnan(halfRef))) << half << " " << halfRef;
  }
}

// Arrays a stretch's driver can be (noise, bursts on a slope, ties, runs
// up and down, periods, one in step with the selection's sample) at lengths
// around the routines' block and sample sizes: the same values as a window
// read element by element and as std::nth_element.
TEST(EdaArrays, ExtremesAndOrderStatisticsAsTheirPlainReadings) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const std::vector<std::function<double(size_t)>> shapes = {
      [&](size_t) { return unit(rng); },
      [&](size_t i) { return 0.001 * static_cast<double>(i) + (i % 97 < 9 ? 1.0 + unit(rng) : 0.01 * unit(rng)); },
      [&](size_t i) { return std::round(3 * unit(rng)) + 0 * static_cast<double>(i); },
      [](size_t i) { return static_cast<double>(i); },
      [](size_t i) { return -static_cast<double>(i); },
      [](size_t) { return 2.5; },
      [](size_t i) { return i % 64 == 0 ? 100.0 : static_cast<double>(i % 7); },
      [](size_t i) { return i % 4 == 0 ? 0.0 : 1.0; },
  };
  std::vector<double> out, scratch, sorted;
  for (size_t shape = 0; shape < shapes.size(); ++shape) {
    for (const size_t n : {1, 2, 5, 64, 65, 4095, 4096, 20000}) {
      std::vector<double> x(n);
      for (size_t i = 0; i < n; ++i) x[i] = shapes[shape](i);
      SCOPED_TRACE("shape " + std::to_string(shape) + " n " + std::to_string(n));
      for (const int w : {0, 1, 3, 32, 70000}) {
        for (const bool largest : {false, true}) {
          tavric::eda::runningExtreme(x, w, largest, out, scratch);
          ASSERT_EQ(out.size(), n);
          for (size_t i = 0; i < n; i += 1 + n / 500) {
            const size_t a = i >= static_cast<size_t>(w) ? i - static_cast<size_t>(w) : 0;
            const size_t b = std::min(n - 1, i + static_cast<size_t>(w));
            const auto from = x.begin() + static_cast<std::ptrdiff_t>(a),
                       to = x.begin() + static_cast<std::ptrdiff_t>(b) + 1;
            ASSERT_EQ(out[i], largest ? *std::max_element(from, to) : *std::min_element(from, to))
                << "w " << w << " largest " << largest << " at " << i;
          }
        }
      }
      for (const size_t k : {size_t{0}, n / 2, n - 1, n / 3}) {
        sorted = x;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
        EXPECT_EQ(tavric::eda::kthSmallest(x.data(), n, k, scratch), sorted[k]) << "k " << k;
      }
    }
  }
}

}  // namespace
