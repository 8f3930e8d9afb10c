// The shared pieces' shortcuts against the plain readings they stand for:
// the outputs must not move by a bit, so each is compared exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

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

}  // namespace
