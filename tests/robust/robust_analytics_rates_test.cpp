// The composite's accepted rates are those every part it feeds accepts: at
// the edges of each range the composite and all its parts start, just
// outside it the composite refuses (instead of starting with a part that
// refused and returning null from init as if memory were short).
#include <gtest/gtest.h>

#include "tavric/robust/robust_analytics.h"

namespace {

struct Rates {
  double ppg, acc;
  bool accepted;
};

bool partsStart(double ppg, double acc) {
  RobustHrTracker *tracker = nullptr;
  RobustBeatDetector *beats = nullptr;
  RobustCadence *cadence = nullptr;
  RobustHrTracker_init(&tracker, ppg, acc);
  RobustBeatDetector_init(&beats, ppg);
  RobustCadence_init(&cadence, acc);
  const bool all = tracker != nullptr && beats != nullptr && cadence != nullptr;
  RobustHrTracker_dealloc(tracker);
  RobustBeatDetector_dealloc(beats);
  RobustCadence_dealloc(cadence);
  return all;
}

TEST(RobustAnalyticsRates, TheEdgesOfEveryRangeAreThePartsOwn) {
  EXPECT_EQ(ROBUST_ANALYTICS_MIN_PPG_RATE, 16.0);
  EXPECT_EQ(ROBUST_ANALYTICS_MAX_PPG_RATE, 1000.0);
  EXPECT_EQ(ROBUST_ANALYTICS_MIN_ACC_RATE, 8.0);
  EXPECT_EQ(ROBUST_ANALYTICS_MAX_ACC_RATE, 256.0);
  constexpr double kMinPpg = ROBUST_ANALYTICS_MIN_PPG_RATE, kMaxPpg = ROBUST_ANALYTICS_MAX_PPG_RATE;
  constexpr double kMinAcc = ROBUST_ANALYTICS_MIN_ACC_RATE, kMaxAcc = ROBUST_ANALYTICS_MAX_ACC_RATE;
  const Rates cases[] = {
      {64, 32, true},       {kMinPpg, 32, true},      {kMaxPpg, 32, true},      {64, kMinAcc, true},
      {64, kMaxAcc, true},  {kMinPpg, kMinAcc, true}, {kMaxPpg, kMaxAcc, true}, {15.99, 32, false},
      {1000.01, 32, false}, {1024, 32, false},  // once documented as accepted; the tracker refuses it
      {64, 7.99, false},    {64, 4, false},     // likewise; the cadence counter and the tracker refuse it
      {64, 256.01, false},  {64, 1024, false},
  };
  for (const Rates &c : cases) {
    SCOPED_TRACE(testing::Message() << "ppg " << c.ppg << " Hz, acc " << c.acc << " Hz");
    RobustAnalytics *a = nullptr;
    RobustAnalytics_init(&a, c.ppg, c.acc, nullptr);
    EXPECT_EQ(a != nullptr, c.accepted);
    EXPECT_EQ(partsStart(c.ppg, c.acc), c.accepted);
    RobustAnalytics_dealloc(a);
  }
}

}  // namespace
