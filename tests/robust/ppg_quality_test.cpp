// How the optical quality index lands on beats: a window is judged by the
// optics, not by the beats the detector missed or took in excess, and an
// interval by the signal its beats were read from (while running, the
// motion canceller's output), while optics that hold no pulse stay unusable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tavric/robust/ppg_quality.h"
#include "tavric/robust/robust_analytics.h"
#include "tools/simulator/simulator.h"

namespace {

namespace sim = tavric::sim;

constexpr double kStart = 1700000000.0;
constexpr double kRate = 64.0;

// A resting pulse in counts at 64 Hz (falls at systole, a diastolic wave
// after it) for the given beat times.
std::vector<float> restingPulse(const std::vector<double> &beats, double seconds) {
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t k = 0; k < out.size(); ++k) {
    const double t = (k + 1) / kRate;
    double pulse = 0;
    for (double b : beats) {
      const double d = t - b;
      if (d < -0.5 || d > 1.0) continue;
      pulse += std::exp(-0.5 * d * d / (0.06 * 0.06)) + 0.3 * std::exp(-0.5 * (d - 0.3) * (d - 0.3) / (0.1 * 0.1));
    }
    out[k] = static_cast<float>(std::round(24000.0 - 40.0 * pulse + noise(rng)));
  }
  return out;
}

void keep(void *userData, const RobustPpgQualityResult *r) {
  static_cast<std::vector<RobustPpgQualityResult> *>(userData)->push_back(*r);
}

// The index at rest, fed the pulse and beats a detector might report:
// missed and extra beats are the detector's faults and leave good optics
// good; a rhythm that breaks the rules on every beat, or beats on optics
// without a pulse, leave the windows unusable.
TEST(PpgQuality, AtRestTheOpticsAreJudgedNotTheDetectorsSlips) {
  std::vector<double> beats;
  for (double t = 0.5; t < 62; t += 0.8) beats.push_back(t);
  std::vector<double> irregular;  // long-short pairs, longest over shortest 2.5
  for (double t = 0.5; t < 62;) {
    irregular.push_back(t);
    t += irregular.size() % 2 == 0 ? 1.25 : 0.5;
  }
  std::vector<float> flat(static_cast<std::size_t>(60 * kRate));
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(24000.0, 20.0);
  for (float &v : flat) v = static_cast<float>(std::round(noise(rng)));
  struct Case {
    const char *name;
    std::vector<float> ppg;
    std::vector<double> reported;
    bool usable;  // every window from 12 s on good, else every one unusable
    bool mends;   // some of them only with beats added or left out
  };
  auto dropEvery = [&](int n) {
    std::vector<double> out;
    for (std::size_t i = 0; i < beats.size(); ++i)
      if (i % n != 3) out.push_back(beats[i]);
    return out;
  };
  auto withExtra = [&](int n) {
    std::vector<double> out;
    for (std::size_t i = 0; i < beats.size(); ++i) {
      out.push_back(beats[i]);
      if (i % n == 2) out.push_back(beats[i] + 0.3);  // the diastolic wave
    }
    return out;
  };
  const std::vector<float> pulse = restingPulse(beats, 60);
  const Case cases[] = {
      {"every beat", pulse, beats, true, false},
      {"one beat in five missed (feasible as it is)", pulse, dropEvery(5), true, false},
      {"two in a row missed", pulse,
       [&] {
         std::vector<double> out;
         for (std::size_t i = 0; i < beats.size(); ++i)
           if (i % 9 != 3 && i % 9 != 4) out.push_back(beats[i]);
         return out;
       }(),
       true, true},
      {"a diastolic wave taken every fifth beat", pulse, withExtra(5), true, true},
      {"an irregular rhythm", restingPulse(irregular, 60), irregular, false, false},
      {"noise with beats at a regular rate", flat, beats, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RobustPpgQualityResult> seen;
    RobustPpgQuality *q = nullptr;
    RobustPpgQuality_init(&q, kRate);
    ASSERT_NE(q, nullptr);
    RobustPpgQuality_setCallback(q, keep, &seen);
    std::size_t b = 0;
    for (std::size_t k = 0; k < c.ppg.size(); ++k) {
      const double t = (k + 1) / kRate;
      for (; b < c.reported.size() && c.reported[b] + 0.1 < t; ++b) {
        RobustPpgQuality_addBeat(q, kStart + c.reported[b]);
      }
      RobustPpgQuality_addPpg(q, c.ppg[k], kStart + t, 0);
    }
    RobustPpgQuality_finish(q);
    RobustPpgQuality_dealloc(q);
    int good = 0, unusable = 0, later = 0, mended = 0;
    for (const RobustPpgQualityResult &r : seen) {
      if (r.time - kStart < 12 || r.time - kStart > 60) continue;
      ++later;
      mended += r.mendedBeats > 0 ? 1 : 0;
      good += r.qualityClass == ROBUST_PPG_GOOD ? 1 : 0;
      unusable += r.qualityClass == ROBUST_PPG_UNUSABLE ? 1 : 0;
    }
    EXPECT_EQ(later, 24);
    EXPECT_EQ(c.usable ? good : unusable, later);
    // Windows whose beats had to be mended say so.
    EXPECT_EQ(mended > 0, c.mends) << mended;
  }
}

struct Interval {
  double time;
  float ibi;
  int flags;
  double reported;  // s: the time of the sample whose feed reported it
};

struct Analysed {
  std::vector<Interval> intervals;
  std::vector<RobustPpgQualityResult> quality;
  double feeding = 0;  // s: the sample being fed
};

Analysed analyse(const sim::Recording &rec, const std::vector<float> &green) {
  Analysed out;
  RobustAnalyticsCallbacks c{};
  c.userData = &out;
  c.interval = [](void *u, double t, float ibi, int flags) {
    auto &a = *static_cast<Analysed *>(u);
    a.intervals.push_back({t - kStart, ibi, flags, a.feeding});
  };
  c.ppgQuality = [](void *u, const RobustPpgQualityResult *r) { static_cast<Analysed *>(u)->quality.push_back(*r); };
  RobustAnalytics *a = nullptr;
  RobustAnalytics_init(&a, kRate, 32, &c);
  EXPECT_NE(a, nullptr);
  const auto &acc = rec.raw.acc;
  std::size_t j = 0;
  for (std::size_t k = 0; k < green.size(); ++k) {
    const double t = kStart + (k + 1) / kRate;
    for (; j < acc.size() && kStart + (j + 1) / 32.0 <= t; ++j)
      RobustAnalytics_addAcc(a, acc[j].x / 64.0f, acc[j].y / 64.0f, acc[j].z / 64.0f, kStart + (j + 1) / 32.0, 0);
    out.feeding = t - kStart;
    RobustAnalytics_addPpg(a, green[k], t, 0);
  }
  out.feeding = INFINITY;
  RobustAnalytics_finish(a);
  RobustAnalytics_dealloc(a);
  return out;
}

// At rest, 3.5 s without a pulse (the finger lifted) make the 8-s windows
// over them unusable, but the intervals before and after lie in windows
// that find a good pulse on every beat as well: they stay clean, and what
// spans the dropout is not.
TEST(PpgQuality, AShortDropoutLeavesTheIntervalsBesideItClean) {
  std::vector<double> beats;
  for (double t = 0.5; t < 92; t += 0.8) beats.push_back(t);
  std::vector<float> ppg = restingPulse(beats, 90);
  constexpr double kFrom = 40, kTo = 43.5;
  std::mt19937 rng(4);
  std::normal_distribution<double> noise(24000.0, 1.0);
  for (std::size_t k = static_cast<std::size_t>(kFrom * kRate); k < kTo * kRate; ++k)
    ppg[k] = static_cast<float>(std::round(noise(rng)));
  sim::Recording still;
  for (std::size_t j = 0; j < ppg.size() / 2; ++j) still.raw.acc.push_back({0, 0, 64});
  const Analysed seen = analyse(still, ppg);
  int spanning = 0;
  for (const Interval &i : seen.intervals) {
    if (i.time <= kFrom || i.time - i.ibi >= kTo) {
      EXPECT_EQ(i.flags & ROBUST_IBI_LOW_QUALITY, 0) << i.time;
    } else {
      ++spanning;
      EXPECT_NE(i.flags, 0) << "spans the dropout at " << i.time;
    }
  }
  EXPECT_GE(spanning, 1);
  EXPECT_GT(seen.intervals.size(), 100u);
  // In usable optics an interval is not held for every window that holds
  // it: the first usable one frees it, two beats and the report's second on.
  for (const Interval &i : seen.intervals) {
    if (i.time > 10 && (i.time < kFrom - 8 || i.time > kTo + 10) && i.time < 85) {
      EXPECT_LT(i.reported - i.time, 5.0) << i.time;
    }
  }
}

// Intervals whose unusable-optics flag disagrees with the published
// windows that hold them whole (flagged exactly when all are unusable).
int flagsApartFromPublished(const Analysed &a) {
  int apart = 0;
  for (const Interval &i : a.intervals) {
    int holding = 0, usable = 0;
    for (const RobustPpgQualityResult &q : a.quality) {
      const double end = q.time - kStart;
      if (end >= i.time && end - TAVRIC_PPG_QUALITY_WINDOW_SECONDS < i.time - i.ibi) {
        ++holding;
        usable += q.qualityClass != ROBUST_PPG_UNUSABLE ? 1 : 0;
      }
    }
    if (holding > 0 && ((i.flags & ROBUST_IBI_LOW_QUALITY) != 0) != (usable == 0)) ++apart;
  }
  return apart;
}

// Simulated running: the intervals the detector read after its canceller
// and checked against the tracked rate are judged by that signal, so they
// are not thrown out for the raw channel's artefact (the raw channel's index
// had flagged 60 % of them on one seed); where the optics hold only noise
// under the same swing, what comes out is flagged.
TEST(PpgQuality, CheckedRunningIntervalsAreJudgedAfterTheCanceller) {
  sim::Config config;
  config.durationSeconds = 150;
  config.scenario = sim::Scenario::Run;
  constexpr double kNoiseFrom = 60, kNoiseTo = 110;
  for (uint64_t seed : {2u, 3u}) {
    SCOPED_TRACE(seed);
    config.seed = seed;
    const sim::Recording rec = sim::simulate(config);
    std::vector<float> green;
    for (const auto &s : rec.raw.bvp) green.push_back(static_cast<float>(s.second));
    struct Case {
      const char *name;
      bool noise;
    };
    for (const Case &k : {Case{"pulse", false}, Case{"noise from 60 to 110 s", true}}) {
      SCOPED_TRACE(k.name);
      std::vector<float> ppg = green;
      if (k.noise) {
        // Pulse and artefact give way to noise about the channel's level
        // (a band lifted off the skin) while the arm swings on.
        std::mt19937 rng(static_cast<uint32_t>(seed));
        std::normal_distribution<double> noise(0.0, 20.0);
        for (std::size_t i = static_cast<std::size_t>(kNoiseFrom * kRate); i < kNoiseTo * kRate; ++i)
          ppg[i] = static_cast<float>(std::round(ppg[static_cast<std::size_t>(kNoiseFrom * kRate)] + noise(rng)));
      }
      const Analysed seen = analyse(rec, ppg);
      int checked = 0, checkedLow = 0, inNoise = 0, trustedInNoise = 0;
      for (const Interval &i : seen.intervals) {
        if (i.time < 20) continue;
        const bool noisy = k.noise && i.time > kNoiseFrom + 10 && i.time < kNoiseTo;
        const bool trusted = (i.flags & ~ROBUST_IBI_MOTION_CHECKED) == 0;
        if (noisy) {
          ++inNoise;
          trustedInNoise += trusted ? 1 : 0;
        } else if (!(k.noise && i.time > kNoiseFrom - 10 && i.time < kNoiseTo + 20) &&
                   (i.flags & ROBUST_IBI_MOTION_CHECKED) != 0) {
          ++checked;
          checkedLow += (i.flags & ROBUST_IBI_LOW_QUALITY) != 0 ? 1 : 0;
        }
      }
      // The class published is the one the intervals were judged by.
      EXPECT_EQ(flagsApartFromPublished(seen), 0) << "of " << seen.intervals.size();
      EXPECT_GT(checked, k.noise ? 100 : 250);
      EXPECT_LE(checkedLow, checked / 20) << "of " << checked << " checked intervals";
      if (!k.noise) continue;
      EXPECT_GT(inNoise, 10);
      EXPECT_EQ(trustedInNoise, 0) << "of " << inNoise;
      // The published class calls the noise unusable, though beats taken
      // from noise at the tracked rate correlate with their mean: all but a
      // window of one seed whose detector beats reached 0.61, fair.
      int windows = 0, unusable = 0;
      for (const RobustPpgQualityResult &q : seen.quality) {
        if (q.time - kStart - TAVRIC_PPG_QUALITY_WINDOW_SECONDS < kNoiseFrom + 1 || q.time - kStart > kNoiseTo)
          continue;
        ++windows;
        unusable += q.qualityClass == ROBUST_PPG_UNUSABLE ? 1 : 0;
      }
      EXPECT_GT(windows, 15);
      EXPECT_GE(unusable, windows - 1);
    }
  }
}

}  // namespace
