#include "tavric/robust/ibi_corrector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "support/alloc_counter.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kCorrections = ROBUST_IBI_MISSED | ROBUST_IBI_EXTRA | ROBUST_IBI_ECTOPIC | ROBUST_IBI_LONG_SHORT;

struct Out {
  double time;
  float ibi;
  int flags;
};

void collect(void *userData, double time, float ibi, int flags) {
  static_cast<std::vector<Out> *>(userData)->push_back({time, ibi, flags});
}

// True beats of a resting heart: about 70 per minute with breathing (0.25 Hz)
// and slower (0.1 Hz) modulation and beat-to-beat noise.
std::vector<double> trueBeats(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.008);
  std::vector<double> beats{1000.0};
  while (static_cast<int>(beats.size()) < n) {
    const double t = beats.back();
    beats.push_back(t + 0.85 + 0.03 * std::sin(2 * kPi * 0.25 * t) + 0.02 * std::sin(2 * kPi * 0.1 * t) + noise(rng));
  }
  return beats;
}

std::vector<Out> correct(const std::vector<double> &beats, const std::vector<int> &flags = {}) {
  RobustIbiCorrector *c = nullptr;
  RobustIbiCorrector_init(&c);
  EXPECT_NE(c, nullptr);
  std::vector<Out> out;
  RobustIbiCorrector_setCallback(c, collect, &out);
  for (size_t k = 1; k < beats.size(); ++k)
    RobustIbiCorrector_addInterval(c, beats[k], static_cast<float>(beats[k] - beats[k - 1]),
                                   flags.empty() ? 0 : flags[k]);
  RobustIbiCorrector_finish(c);
  RobustIbiCorrector_dealloc(c);
  return out;
}

const Out *closingAt(const std::vector<Out> &out, double t, double tolerance) {
  const Out *best = nullptr;
  for (const Out &o : out) {
    if (std::fabs(o.time - t) <= tolerance && (best == nullptr || std::fabs(o.time - t) < std::fabs(best->time - t)))
      best = &o;
  }
  return best;
}

// Every output interval opens where the one before it closed: the corrected
// series covers the input's time with nothing dropped or doubled.
void expectContiguous(const std::vector<Out> &out) {
  for (size_t i = 1; i < out.size(); ++i) {
    if ((out[i].flags & ROBUST_IBI_GAP) != 0) continue;
    EXPECT_NEAR(out[i].time - out[i].ibi, out[i - 1].time, 1e-4) << "output " << i;
  }
}

enum class Artefact { Missed, Extra, Ectopic, Delayed };

struct Case {
  const char *name;
  Artefact artefact;
  double size;  // missed: beats removed in a row; extra: where the extra beat falls; ectopic: prematurity
  int expectedFlag;
};

// Artefacts every 23 beats in a 500-beat series, one kind per case: each is
// found and flagged at its place, the corrected values come close to the
// truth, and clean beats are rarely touched.
TEST(RobustIbiCorrector, CorrectsMissedExtraAndEctopicBeats) {
  const Case cases[] = {
      {"one missed beat", Artefact::Missed, 1, ROBUST_IBI_MISSED},
      {"two missed beats in a row", Artefact::Missed, 2, ROBUST_IBI_MISSED},
      {"extra beat at a third (diastolic wave)", Artefact::Extra, 0.33, ROBUST_IBI_EXTRA},
      {"extra beat halfway", Artefact::Extra, 0.5, ROBUST_IBI_EXTRA},
      {"premature beat, 25% early", Artefact::Ectopic, 0.25, ROBUST_IBI_ECTOPIC},
      {"premature beat, 40% early", Artefact::Ectopic, 0.40, ROBUST_IBI_ECTOPIC},
      {"late beat, 30% late", Artefact::Ectopic, -0.30, ROBUST_IBI_ECTOPIC},
      {"pause: one interval 45% long", Artefact::Delayed, 0.45, ROBUST_IBI_LONG_SHORT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> truth = trueBeats(500, 17);
    std::vector<double> observed;
    struct Target {
      double place;    // where the corrected series closes the disturbed interval
      double trueIbi;  // its true value (NaN: left as measured)
    };
    std::vector<Target> targets;
    double shift = 0;
    for (size_t k = 0; k < truth.size(); ++k) {
      const bool here = k > 30 && k % 23 == 0 && k + 5 < truth.size();
      if (!here) {
        observed.push_back(truth[k] + shift);
        continue;
      }
      switch (c.artefact) {
        case Artefact::Missed:
          targets.push_back({truth[k], truth[k] - truth[k - 1]});
          k += static_cast<size_t>(c.size) - 1;  // beats k .. k + size - 1 are lost
          break;
        case Artefact::Extra:
          targets.push_back({truth[k + 1], truth[k + 1] - truth[k]});
          observed.push_back(truth[k]);
          observed.push_back(truth[k] + c.size * (truth[k + 1] - truth[k]));
          break;
        case Artefact::Ectopic:
          targets.push_back({truth[k], truth[k] - truth[k - 1]});
          observed.push_back(truth[k] - c.size * (truth[k] - truth[k - 1]));
          break;
        case Artefact::Delayed:
          shift += c.size * (truth[k] - truth[k - 1]);
          targets.push_back({truth[k] + shift, NAN});
          observed.push_back(truth[k] + shift);
          break;
      }
    }
    const std::vector<Out> out = correct(observed);
    expectContiguous(out);

    int found = 0, flaggedOthers = 0;
    std::vector<double> valueErrors;
    for (const Target &target : targets) {
      const Out *o = closingAt(out, target.place, 0.06);
      if (o == nullptr || (o->flags & c.expectedFlag) == 0) continue;
      ++found;
      if (std::isfinite(target.trueIbi)) valueErrors.push_back(1000.0 * std::fabs(o->ibi - target.trueIbi));
    }
    for (const Out &o : out) {
      bool near = false;
      for (const Target &target : targets) near = near || std::fabs(o.time - target.place) < 2.5;
      if (!near && (o.flags & kCorrections) != 0) ++flaggedOthers;
    }
    std::sort(valueErrors.begin(), valueErrors.end());
    const double worst = valueErrors.empty() ? 0 : valueErrors.back();
    std::printf("[ figures ] %-40s found %d/%zu, corrected value error max %.1f ms, clean intervals flagged %d/%zu\n",
                c.name, found, targets.size(), worst, flaggedOthers, out.size());
    EXPECT_EQ(found, static_cast<int>(targets.size()));
    EXPECT_LE(worst, 45.0);
    EXPECT_LE(flaggedOthers, 2);
  }
}

// An extra beat comes out exactly as the interval it split; the extra beat's
// time is gone from the series.
TEST(RobustIbiCorrector, MergedIntervalIsExact) {
  const std::vector<double> truth = trueBeats(60, 3);
  std::vector<double> observed = truth;
  observed.insert(observed.begin() + 41, truth[40] + 0.3);
  const std::vector<Out> out = correct(observed);
  const Out *o = closingAt(out, truth[41], 1e-6);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->flags, ROBUST_IBI_EXTRA);
  EXPECT_NEAR(o->ibi, truth[41] - truth[40], 1e-6);
  EXPECT_EQ(closingAt(out, truth[40] + 0.3, 0.01), nullptr);
  EXPECT_EQ(out.size(), truth.size() - 1);  // finish reported the two held back
}

// A gap breaks the series (passed on flagged, not corrected and no correction
// across it); motion rides along on the intervals, corrected or not;
// unusable values come out as gaps rather than vanish.
TEST(RobustIbiCorrector, GapsBreakTheSeriesAndFlagsPassThrough) {
  std::vector<double> truth = trueBeats(120, 5);
  std::vector<int> flags(truth.size(), 0);
  flags[50] = ROBUST_IBI_GAP;
  for (size_t k = 70; k < 90; ++k) flags[k] = ROBUST_IBI_MOTION;
  truth.erase(truth.begin() + 80);  // a missed beat while moving
  flags.erase(flags.begin() + 80);
  std::vector<Out> out = correct(truth, flags);
  expectContiguous(out);
  const Out *gap = closingAt(out, truth[50], 1e-6);
  ASSERT_NE(gap, nullptr);
  EXPECT_EQ(gap->flags, ROBUST_IBI_GAP);
  const Out *missed = closingAt(out, truth[80], 1e-6);
  ASSERT_NE(missed, nullptr);
  EXPECT_EQ(missed->flags, ROBUST_IBI_MISSED | ROBUST_IBI_MOTION);
  int corrected = 0;
  for (const Out &o : out) corrected += (o.flags & kCorrections) != 0;
  EXPECT_EQ(corrected, 2);  // the two halves of the missed interval, nothing else

  RobustIbiCorrector *c = nullptr;
  RobustIbiCorrector_init(&c);
  out.clear();
  RobustIbiCorrector_setCallback(c, collect, &out);
  const float bad[] = {NAN, INFINITY, -1.0f, 0.0f, 0.1f, 7.0f};
  double t = 10;
  for (float v : bad) {
    t += 1;
    RobustIbiCorrector_addInterval(c, t, v, 0);
  }
  RobustIbiCorrector_finish(c);
  RobustIbiCorrector_dealloc(c);
  ASSERT_EQ(out.size(), std::size(bad));
  for (const Out &o : out) EXPECT_EQ(o.flags, ROBUST_IBI_GAP);
  RobustIbiCorrector_addInterval(nullptr, 1, 1, 0);
  RobustIbiCorrector_finish(nullptr);
  RobustIbiCorrector_dealloc(nullptr);
}

TEST(RobustIbiCorrector, IntervalsDoNotAllocate) {
  const std::vector<double> beats = trueBeats(400, 9);
  RobustIbiCorrector *c = nullptr;
  RobustIbiCorrector_init(&c);
  std::vector<Out> out;
  out.reserve(beats.size() + 10);
  RobustIbiCorrector_setCallback(c, collect, &out);
  long allocations = 0;
  {
    tavric_test::AllocationScope scope;
    for (size_t k = 1; k < beats.size(); ++k) {
      const double ibi = k % 50 == 0 ? 2 * (beats[k] - beats[k - 1]) : beats[k] - beats[k - 1];
      RobustIbiCorrector_addInterval(c, beats[k], static_cast<float>(ibi), 0);
    }
    RobustIbiCorrector_finish(c);
    allocations = scope.count();
  }
  RobustIbiCorrector_dealloc(c);
  EXPECT_EQ(allocations, 0);
  EXPECT_GT(out.size(), 390u);
}

}  // namespace
