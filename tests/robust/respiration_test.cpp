// The breathing rate and the optical quality index, fed as the robust
// analytics feed them: simulated wearers breathing at known rates, and
// optics a band can send when something is wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "tavric/robust/ppg_quality.h"
#include "tavric/robust/respiration.h"
#include "tavric/robust/robust_analytics.h"
#include "tools/simulator/physiology.h"
#include "tools/simulator/simulator.h"

namespace {

namespace sim = tavric::sim;

constexpr double kStart = 1700000000.0;
constexpr double kRate = 64.0;

struct Seen {
  std::vector<RobustRespirationResult> respiration;
  std::vector<RobustPpgQualityResult> quality;
};

RobustAnalyticsCallbacks callbacksFor(Seen *s) {
  RobustAnalyticsCallbacks c{};
  c.userData = s;
  c.respiration = [](void *u, const RobustRespirationResult *r) { static_cast<Seen *>(u)->respiration.push_back(*r); };
  c.ppgQuality = [](void *u, const RobustPpgQualityResult *r) { static_cast<Seen *>(u)->quality.push_back(*r); };
  return c;
}

struct Acc {
  float x, y, z;
};

// Optical samples at 64 Hz (NaN: a lost sample, -inf: a sample never sent,
// a gap in time) with acceleration at 32 Hz (g; none: a still wrist).
Seen run(const std::vector<float> &ppg, const std::vector<Acc> &acc = {}) {
  Seen seen;
  const RobustAnalyticsCallbacks c = callbacksFor(&seen);
  RobustAnalytics *a = nullptr;
  RobustAnalytics_init(&a, kRate, 32, &c);
  EXPECT_NE(a, nullptr);
  for (std::size_t k = 0; k < ppg.size(); ++k) {
    const double t = kStart + (k + 1) / kRate;
    if (ppg[k] == -INFINITY) continue;
    if (k % 2 == 1) {
      const Acc g = k / 2 < acc.size() ? acc[k / 2] : Acc{0, 0, 1};
      RobustAnalytics_addAcc(a, g.x, g.y, g.z, t, 0);
    }
    RobustAnalytics_addPpg(a, ppg[k], t, std::isnan(ppg[k]) ? 1 : 0);
  }
  RobustAnalytics_finish(a);
  RobustAnalytics_dealloc(a);
  return seen;
}

sim::Recording simulated(double seconds, double breathsPerMinute, sim::Scenario scenario, uint64_t seed) {
  sim::Config c;
  c.scenario = scenario;
  c.durationSeconds = seconds;
  c.seed = seed;
  c.breathingRate = breathsPerMinute;
  return sim::simulate(c);
}

std::vector<float> greenOf(const sim::Recording &r) {
  std::vector<float> out;
  for (const auto &s : r.raw.bvp) out.push_back(static_cast<float>(s.second));
  return out;
}

std::vector<float> simulatedGreen(double seconds, double breathsPerMinute, sim::Scenario scenario, uint64_t seed) {
  return greenOf(simulated(seconds, breathsPerMinute, scenario, seed));
}

// A pulse train of the given beat times: a narrow systolic dip in counts
// (the channel falls at systole) on a level, breathing in all three ways.
// secondHarmonic: its share in the breath's shape (an uneven in- and
// out-breath), in the baseline and the amplitude.
std::vector<float> pulseTrain(const std::vector<double> &beats, double seconds, double breathsPerMinute, uint32_t seed,
                              double secondHarmonic = 0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  std::size_t j = 0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const double t = (k + 1) / kRate;
    const double phase = 2.0 * M_PI * breathsPerMinute / 60.0 * t;
    const double breath = std::sin(phase) + secondHarmonic * std::sin(2.0 * phase);
    while (j + 1 < beats.size() && beats[j + 1] < t - 1.0) ++j;
    double pulse = 0;
    for (std::size_t b = j; b < beats.size() && beats[b] < t + 0.5; ++b) {
      const double d = t - beats[b];
      pulse += std::exp(-0.5 * d * d / (0.06 * 0.06)) + 0.3 * std::exp(-0.5 * (d - 0.3) * (d - 0.3) / (0.1 * 0.1));
    }
    out[k] = static_cast<float>(std::round(24000.0 - 30.0 * (1.0 + 0.1 * breath) * pulse + 4.0 * breath + noise(rng)));
  }
  return out;
}

std::vector<double> beatsAt(double bpm, double seconds, double breathsPerMinute, double ectopicEvery) {
  std::vector<double> beats;
  int n = 0;
  for (double t = 0.5; t < seconds + 1; ++n) {
    beats.push_back(t);
    double ibi = 60.0 / bpm * (1.0 + 0.04 * std::sin(2.0 * M_PI * breathsPerMinute / 60.0 * t));
    // An early beat and the compensating pause after it.
    if (ectopicEvery > 0 && n % static_cast<int>(ectopicEvery) == 1) ibi *= 0.65;
    if (ectopicEvery > 0 && n % static_cast<int>(ectopicEvery) == 2) ibi *= 1.35;
    t += ibi;
  }
  return beats;
}

int rated(const Seen &s) {
  int n = 0;
  for (const RobustRespirationResult &r : s.respiration) n += std::isfinite(r.rateBrpm) ? 1 : 0;
  return n;
}

// Every window has a rate and quality together, or neither and a reason.
void expectConsistent(const Seen &s) {
  for (const RobustRespirationResult &r : s.respiration) {
    if (std::isfinite(r.rateBrpm)) {
      EXPECT_EQ(r.reason, ROBUST_RESP_OK);
      EXPECT_GE(r.rateBrpm, TAVRIC_RESPIRATION_MIN_BRPM);
      EXPECT_LE(r.rateBrpm, TAVRIC_RESPIRATION_MAX_BRPM);
      EXPECT_GT(r.quality, 0.0f);
      EXPECT_LE(r.quality, 1.0f);
    } else {
      EXPECT_NE(r.reason, ROBUST_RESP_OK);
      EXPECT_EQ(r.quality, 0.0f);
    }
  }
  for (const RobustPpgQualityResult &q : s.quality) {
    EXPECT_GE(q.sqi, 0.0f);
    EXPECT_LE(q.sqi, 1.0f);
    EXPECT_GE(q.qualityClass, ROBUST_PPG_GOOD);
    EXPECT_LE(q.qualityClass, ROBUST_PPG_UNUSABLE);
  }
}

// A simulated wearer at rest breathing at a set rate: the windows that are
// reported are near it, and most are reported. The bounds are a
// benchmark's regression limits, not a fit.
TEST(Respiration, FollowsASimulatedWearerAtRest) {
  for (double brpm : {8.0, 12.0, 18.0, 24.0}) {
    SCOPED_TRACE(brpm);
    const Seen s = run(simulatedGreen(240, brpm, sim::Scenario::Rest, 3));
    expectConsistent(s);
    ASSERT_GT(s.respiration.size(), 35u);
    double err = 0;
    int n = 0;
    for (const RobustRespirationResult &r : s.respiration) {
      if (!std::isfinite(r.rateBrpm)) continue;
      err += std::fabs(r.rateBrpm - brpm);
      ++n;
    }
    EXPECT_GE(n, static_cast<int>(0.6 * (s.respiration.size() - 6)));
    ASSERT_GT(n, 0);
    EXPECT_LT(err / n, 1.5);
  }
}

// Optics a band can send when something is wrong: no crash, the quality
// index calls it unusable, and no rate is reported for a window that saw
// it (nothing is carried over from the clean minute before).
TEST(Respiration, BadOpticsGiveNoRateAndSayWhy) {
  const std::vector<float> clean = pulseTrain(beatsAt(70, 200, 15, 0), 200, 15, 1);
  std::mt19937 rng(7);
  std::normal_distribution<float> gauss(24000.0f, 40.0f);
  struct Case {
    const char *name;
    float (*value)(std::mt19937 &, std::normal_distribution<float> &, float clean);
  };
  const Case cases[] = {
      {"flat", [](std::mt19937 &, std::normal_distribution<float> &, float) { return 24000.0f; }},
      {"saturated", [](std::mt19937 &, std::normal_distribution<float> &, float) { return 65535.0f; }},
      {"noise", [](std::mt19937 &r, std::normal_distribution<float> &g, float) { return std::round(g(r)); }},
      {"lost", [](std::mt19937 &, std::normal_distribution<float> &, float) { return NAN; }},
      {"not sent", [](std::mt19937 &, std::normal_distribution<float> &, float) { return -INFINITY; }},
      {"clipped pulse",
       [](std::mt19937 &, std::normal_distribution<float> &, float c) { return std::min(c, 23990.0f); }},
  };
  constexpr double kBadFrom = 80, kBadTo = 160;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> ppg = clean;
    for (std::size_t k = static_cast<std::size_t>(kBadFrom * kRate); k < kBadTo * kRate; ++k) {
      ppg[k] = c.value(rng, gauss, clean[k]);
    }
    const Seen s = run(ppg);
    expectConsistent(s);
    // Windows lying wholly inside the bad stretch.
    int inside = 0;
    for (const RobustRespirationResult &r : s.respiration) {
      const double end = r.time - kStart;
      if (end - TAVRIC_RESPIRATION_WINDOW_SECONDS < kBadFrom || end > kBadTo) continue;
      ++inside;
      if (std::string(c.name) != "clipped pulse") {
        EXPECT_FALSE(std::isfinite(r.rateBrpm)) << end;
        EXPECT_NE(r.reason, ROBUST_RESP_DISAGREE) << "a bad stretch is named, not left to the fusion";
      }
    }
    EXPECT_GT(inside, 5);
    int unusable = 0, qualityInside = 0;
    for (const RobustPpgQualityResult &q : s.quality) {
      const double end = q.time - kStart;
      if (end - TAVRIC_PPG_QUALITY_WINDOW_SECONDS < kBadFrom + 1 || end > kBadTo) continue;
      ++qualityInside;
      unusable += q.qualityClass == ROBUST_PPG_UNUSABLE ? 1 : 0;
    }
    ASSERT_GT(qualityInside, 20);
    if (std::string(c.name) != "clipped pulse") {
      EXPECT_EQ(unusable, qualityInside);
    }
    // The clean stretches before and after still give rates.
    EXPECT_GT(rated(s), 3);
  }
}

// Hard rhythms and rates: a rate is either near the truth or not given.
TEST(Respiration, HardRhythmsGiveTheTruthOrNothing) {
  struct Case {
    const char *name;
    double bpm, brpm, ectopicEvery;
    bool expectRates;
    double secondHarmonic;
  };
  const Case cases[] = {
      {"steady", 70, 15, 0, true, 0},
      {"very slow breathing", 70, 5, 0, false, 0},
      // Above half the heart rate the beats cannot sample it.
      {"breathing faster than the beats sample", 64, 50, 0, false, 0},
      {"ectopic beat every 4th", 70, 15, 4, false, 0},
      {"ectopic beat every 8th", 70, 15, 8, false, 0},
      // Baseline and amplitude carry a second harmonic stronger than the
      // breath itself, above resting breathing's rates.
      {"an uneven breath", 84, 18, 0, true, 1.3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Seen s = run(pulseTrain(beatsAt(c.bpm, 240, c.brpm, c.ectopicEvery), 240, c.brpm, 2, c.secondHarmonic));
    expectConsistent(s);
    ASSERT_GT(s.respiration.size(), 35u);
    for (const RobustRespirationResult &r : s.respiration) {
      if (std::isfinite(r.rateBrpm)) {
        EXPECT_NEAR(r.rateBrpm, c.brpm, 2.0) << r.time - kStart;
      }
    }
    if (c.expectRates) {
      EXPECT_GT(rated(s), static_cast<int>(s.respiration.size() / 2));
    }
  }
}

// Running, with the arm's acceleration: the beats come flagged as moving, and
// what is said is the truth (beats the detector read after its canceller at
// the tracked rate give windows where two signals agree) or nothing. The
// arm's swing is faster than the count's band, so windows with a rate may
// be many; each must be right.
TEST(Respiration, RunningGivesTheTruthOrNothing) {
  const sim::Recording r = simulated(240, 30, sim::Scenario::Run, 5);
  std::vector<Acc> acc;
  for (const auto &g : r.raw.acc) {
    acc.push_back(Acc{static_cast<float>(g.x / sim::kCountsPerG), static_cast<float>(g.y / sim::kCountsPerG),
                      static_cast<float>(g.z / sim::kCountsPerG)});
  }
  const Seen s = run(greenOf(r), acc);
  expectConsistent(s);
  for (const RobustRespirationResult &w : s.respiration) {
    if (std::isfinite(w.rateBrpm)) {
      EXPECT_NEAR(w.rateBrpm, 30.0, 2.0) << w.time - kStart;
    }
  }
}

TEST(Respiration, RefusedRatesAndNullsAreIgnored) {
  for (double rate : {0.0, 8.0, 2000.0, static_cast<double>(NAN)}) {
    RobustRespiration *r = nullptr;
    RobustPpgQuality *q = nullptr;
    RobustRespiration_init(&r, rate);
    RobustPpgQuality_init(&q, rate);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(q, nullptr);
  }
  RobustRespiration_addPpg(nullptr, 1, kStart, 0);
  RobustRespiration_addBeat(nullptr, kStart, 0);
  RobustRespiration_addQuality(nullptr, kStart, 0);
  RobustRespiration_finish(nullptr);
  RobustRespiration_dealloc(nullptr);
  RobustPpgQuality_addPpg(nullptr, 1, kStart, 0);
  RobustPpgQuality_addBeat(nullptr, kStart);
  RobustPpgQuality_finish(nullptr);
  RobustPpgQuality_dealloc(nullptr);
  EXPECT_STREQ(RobustRespiration_reasonName(ROBUST_RESP_DISAGREE), "disagree");
  EXPECT_STREQ(RobustRespiration_reasonName(99), "unknown");
  EXPECT_STREQ(RobustPpgQuality_className(ROBUST_PPG_UNUSABLE), "unusable");
}

// Off the wrist: the windows that overlap it say so, none has a rate.
TEST(Respiration, OffTheWristWindowsSaySo) {
  const std::vector<float> ppg = pulseTrain(beatsAt(70, 200, 15, 0), 200, 15, 3);
  Seen seen;
  const RobustAnalyticsCallbacks c = callbacksFor(&seen);
  RobustAnalytics *a = nullptr;
  RobustAnalytics_init(&a, kRate, 32, &c);
  for (std::size_t k = 0; k < ppg.size(); ++k) {
    const double t = (k + 1) / kRate;
    if (k == static_cast<std::size_t>(90 * kRate)) RobustAnalytics_setOnWrist(a, 0);
    if (k == static_cast<std::size_t>(110 * kRate)) RobustAnalytics_setOnWrist(a, 1);
    RobustAnalytics_addPpg(a, ppg[k], kStart + t, 0);
  }
  RobustAnalytics_finish(a);
  RobustAnalytics_dealloc(a);
  expectConsistent(seen);
  int off = 0;
  for (const RobustRespirationResult &r : seen.respiration) {
    const double end = r.time - kStart;
    if (end > 90 && end - TAVRIC_RESPIRATION_WINDOW_SECONDS < 110) {
      EXPECT_EQ(r.reason, ROBUST_RESP_OFF_WRIST) << end;
      ++off;
    }
  }
  EXPECT_GT(off, 8);
  EXPECT_GT(rated(seen), 3);
}

// While moving, a detector may hand over only some beats, or artefacts among
// them: with the tracked rate, clean optics are still judged good, and the
// same optics read at a rate they do not hold are not.
TEST(Respiration, QualityFollowsTheTrackedRateWhenBeatsAreHeldBack) {
  const std::vector<double> beats = beatsAt(75, 60, 15, 0);
  const std::vector<float> ppg = pulseTrain(beats, 60, 15, 6);
  struct Case {
    const char *name;
    float expectedBpm;
    int minGood, maxGood;  // of the windows from 20 s on
  };
  const Case cases[] = {
      {"no tracked rate: the detector's beats rule", NAN, 0, 0},
      {"the true rate", 75, 18, 20},
      {"a rate the optics do not hold", 120, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RobustPpgQuality *q = nullptr;
    RobustPpgQuality_init(&q, kRate);
    ASSERT_NE(q, nullptr);
    std::vector<RobustPpgQualityResult> seen;
    RobustPpgQuality_setCallback(
        q, [](void *u, const RobustPpgQualityResult *r) { static_cast<decltype(seen) *>(u)->push_back(*r); }, &seen);
    RobustPpgQuality_setExpectedRate(q, c.expectedBpm);
    std::size_t b = 0;
    for (std::size_t k = 0; k < ppg.size(); ++k) {
      const double t = (k + 1) / kRate;
      // Every third beat, and an artefact after each: too few and irregular.
      for (; b < beats.size() && beats[b] + 0.1 < t; ++b) {
        if (b % 3 != 0) continue;
        RobustPpgQuality_addBeat(q, kStart + beats[b]);
        RobustPpgQuality_addBeat(q, kStart + beats[b] + 0.25);
      }
      RobustPpgQuality_addPpg(q, ppg[k], kStart + t, 0);
    }
    RobustPpgQuality_finish(q);
    RobustPpgQuality_dealloc(q);
    int good = 0, later = 0;
    for (const RobustPpgQualityResult &r : seen) {
      if (r.time - kStart < 20) continue;
      ++later;
      good += r.qualityClass == ROBUST_PPG_GOOD ? 1 : 0;
    }
    EXPECT_EQ(later, 20);
    EXPECT_GE(good, c.minGood);
    EXPECT_LE(good, c.maxGood);
  }
}

// A minute of noise in a clean recording: the intervals under it are flagged
// as in unusable optics, left out of HRV, and the HRV window says how much.
TEST(PpgQuality, UnusableOpticsLeaveHrvAndSaySo) {
  std::vector<float> ppg = pulseTrain(beatsAt(70, 330, 15, 0), 330, 15, 8);
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(24000.0, 20.0);
  for (std::size_t k = 100 * 64; k < 160 * 64; ++k) ppg[k] = static_cast<float>(std::round(noise(rng)));
  struct Seen {
    std::vector<std::pair<double, int>> intervals;
    std::vector<RobustHrvResult> hrv;
    double flaggedSeconds = 0;
  } seen;
  RobustAnalyticsCallbacks c{};
  c.userData = &seen;
  c.interval = [](void *u, double time, float ibi, int flags) {
    auto &s = *static_cast<Seen *>(u);
    s.intervals.emplace_back(time - kStart, flags);
    if ((flags & ROBUST_IBI_LOW_QUALITY) != 0 && time - kStart < 300) s.flaggedSeconds += ibi;
  };
  c.hrv = [](void *u, const RobustHrvResult *r) { static_cast<Seen *>(u)->hrv.push_back(*r); };
  RobustAnalytics *a = nullptr;
  RobustAnalytics_init(&a, kRate, 32, &c);
  ASSERT_NE(a, nullptr);
  for (std::size_t k = 0; k < ppg.size(); ++k) {
    const double t = kStart + (k + 1) / kRate;
    if (k % 2 == 1) RobustAnalytics_addAcc(a, 0, 0, 1, t, 0);
    RobustAnalytics_addPpg(a, ppg[k], t, 0);
  }
  RobustAnalytics_finish(a);
  RobustAnalytics_dealloc(a);
  int inside = 0, outside = 0;
  for (const auto &[time, flags] : seen.intervals) {
    const bool low = (flags & ROBUST_IBI_LOW_QUALITY) != 0;
    if (time > 108 && time < 158) {
      EXPECT_TRUE(low) << time;
      ++inside;
    } else if (time > 20 && (time < 95 || time > 172)) {
      EXPECT_FALSE(low) << time;
      ++outside;
    }
  }
  EXPECT_GT(outside, 150);
  // The intervals come in time order, each once, up to the end.
  for (std::size_t i = 1; i < seen.intervals.size(); ++i)
    EXPECT_GT(seen.intervals[i].first, seen.intervals[i - 1].first);
  EXPECT_GT(seen.intervals.back().first, 325);
  ASSERT_EQ(seen.hrv.size(), 2u);
  EXPECT_NEAR(seen.hrv[0].excludedSeconds, seen.flaggedSeconds, 1e-3);
  EXPECT_GT(seen.hrv[0].excludedSeconds, 50.0);
  EXPECT_LT(seen.hrv[0].excludedSeconds, 80.0);
  EXPECT_EQ(seen.hrv[1].excludedSeconds, 0.0);
  EXPECT_GT(inside, 10);  // the detector takes some of the noise for beats
}

// The two records on their own, fed samples and beats for four minutes
// (every window estimated, some refused): nothing is allocated after _init.
TEST(Respiration, SamplesBeatsAndWindowsAllocateNothing) {
  const std::vector<double> beats = beatsAt(70, 240, 15, 0);
  std::vector<float> ppg = pulseTrain(beats, 240, 15, 4);
  for (std::size_t k = 100 * 64; k < 130 * 64; ++k) ppg[k] = NAN;
  RobustPpgQuality *q = nullptr;
  RobustRespiration *r = nullptr;
  RobustPpgQuality_init(&q, kRate);
  RobustRespiration_init(&r, kRate);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(r, nullptr);
  int windows = 0;
  RobustRespiration_setCallback(
      r, [](void *u, const RobustRespirationResult *) { ++*static_cast<int *>(u); }, &windows);
  long allocations = 0;
  {
    tavric_test::AllocationScope scope;
    std::size_t b = 0;
    for (std::size_t k = 0; k < ppg.size(); ++k) {
      const double t = kStart + (k + 1) / kRate;
      for (; b < beats.size() && kStart + beats[b] + 0.1 < t; ++b) {
        RobustPpgQuality_addBeat(q, kStart + beats[b]);
        RobustRespiration_addBeat(r, kStart + beats[b], 0);
      }
      RobustPpgQuality_addPpg(q, ppg[k], t, std::isnan(ppg[k]) ? 1 : 0);
      RobustRespiration_addPpg(r, ppg[k], t, std::isnan(ppg[k]) ? 1 : 0);
    }
    RobustPpgQuality_finish(q);
    RobustRespiration_finish(r);
    allocations = scope.count();
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_GT(windows, 35);
  RobustPpgQuality_dealloc(q);
  RobustRespiration_dealloc(r);
}

}  // namespace
