#include "tavric/robust/hr_tracker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "tavric/robust/hr_tracker_internal.h"
#include "tools/simulator/simulator.h"

namespace {

namespace sim = tavric::sim;
using tavric::robust::HrTrackerParams;

constexpr double kPpgRate = 64.0;
constexpr double kAccRate = 32.0;
constexpr double kStart = 1700000000.0;
constexpr double kPi = 3.14159265358979323846;

struct Report {
  double time;
  float bpm;
  float confidence;
  int status;
};

void record(void *userData, double time, float hrBpm, float confidence, int status) {
  auto *reports = static_cast<std::vector<Report> *>(userData);
  // Never grows inside an allocation-counting scope: reserved up front.
  if (reports->size() < reports->capacity()) reports->push_back({time, hrBpm, confidence, status});
}

struct Tracker {
  RobustHrTracker *t = nullptr;
  std::vector<Report> reports;
  explicit Tracker(double ppgRate = kPpgRate, double accRate = kAccRate) {
    RobustHrTracker_init(&t, ppgRate, accRate);
    reports.reserve(1 << 16);
    RobustHrTracker_setCallback(t, record, &reports);
  }
  ~Tracker() { RobustHrTracker_dealloc(t); }
  Tracker(const Tracker &) = delete;
  Tracker &operator=(const Tracker &) = delete;
};

// One recording in the wristband's encoding, in time order per stream:
// PPG in counts at ppgTime, acceleration in g at accTime.
struct Streams {
  std::vector<double> ppgTime;
  std::vector<float> ppg;
  std::vector<double> accTime;
  std::vector<float> acc;  // x, y, z per sample
  std::vector<double> offFrom, offTo;  // stretches the caller declares off the wrist
};

// Sample-level tampering: may change a value, set filled, or drop (return false).
using PpgTamper = std::function<bool(size_t index, double &time, float &value, int &filled)>;
using AccTamper = std::function<bool(size_t index, double &time, float *xyz, int &filled)>;

// Feeds both streams interleaved by time, with the caller's on-wrist calls.
void feed(Tracker &tracker, const Streams &s, const PpgTamper &ppgTamper = {}, const AccTamper &accTamper = {}) {
  size_t ia = 0;
  int wrist = 1;
  auto wristAt = [&](double t) {
    for (size_t i = 0; i < s.offFrom.size(); ++i)
      if (t >= s.offFrom[i] && t < s.offTo[i]) return 0;
    return 1;
  };
  auto pushAcc = [&](size_t j) {
    double t = s.accTime[j];
    float a[3] = {s.acc[3 * j], s.acc[3 * j + 1], s.acc[3 * j + 2]};
    int filled = 0;
    if (accTamper && !accTamper(j, t, a, filled)) return;
    RobustHrTracker_addAcc(tracker.t, a[0], a[1], a[2], t, filled);
  };
  for (size_t k = 0; k < s.ppg.size(); ++k) {
    while (ia < s.accTime.size() && s.accTime[ia] <= s.ppgTime[k]) pushAcc(ia++);
    double t = s.ppgTime[k];
    const int on = wristAt(t);
    if (on != wrist) {
      RobustHrTracker_setOnWrist(tracker.t, on);
      wrist = on;
    }
    float v = s.ppg[k];
    int filled = 0;
    if (ppgTamper && !ppgTamper(k, t, v, filled)) continue;
    RobustHrTracker_addPpg(tracker.t, v, t, filled);
  }
  while (ia < s.accTime.size()) pushAcc(ia++);
  RobustHrTracker_finish(tracker.t);
}

// Simulated wear period: the raw green channel at 64 Hz and the int8
// acceleration counts over 64 at 32 Hz, dated as the simulator dates them.
struct SimRun {
  Streams streams;
  sim::Recording rec;
};

SimRun simulated(sim::Scenario scenario, double seconds, uint64_t seed) {
  sim::Config c;
  c.scenario = scenario;
  c.durationSeconds = seconds;
  c.seed = seed;
  SimRun r;
  r.rec = sim::simulate(c);
  Streams &s = r.streams;
  for (size_t k = 0; k < r.rec.raw.bvp.size(); ++k) {
    s.ppgTime.push_back(kStart + (k + 1) / kPpgRate);
    s.ppg.push_back(static_cast<float>(r.rec.raw.bvp[k].second));
  }
  for (size_t j = 0; j < r.rec.raw.acc.size(); ++j) {
    s.accTime.push_back(kStart + (j + 1) / kAccRate);
    const auto &a = r.rec.raw.acc[j];
    s.acc.insert(s.acc.end(), {a.x / 64.0f, a.y / 64.0f, a.z / 64.0f});
  }
  // The caller follows the truth's on-wrist state, as the app would from the device.
  const auto &w = r.rec.truth.onWrist;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i].value != 0) continue;
    s.offFrom.push_back(kStart + w[i].time);
    s.offTo.push_back(kStart + (i + 1 < w.size() ? w[i + 1].time : 1e9));
  }
  return r;
}

// Mean of the simulator's 1 Hz heart rate over a window (s since kStart).
double truthRate(const sim::Recording &rec, double from, double to) {
  double sum = 0;
  int n = 0;
  for (const sim::TimedValue &v : rec.truth.heartRate)
    if (v.time >= from && v.time < to) {
      sum += v.value;
      ++n;
    }
  return n ? sum / n : NAN;
}

bool wornThroughout(const sim::Recording &rec, double from, double to) {
  for (double t = from; t < to; t += 0.25)
    if (!rec.truth.onWristAt(t)) return false;
  return true;
}

struct Score {
  double mae = NAN;
  int scored = 0;
  int missing = 0;  // OK expected (worn window) but no estimate
};

// Scores the estimates of windows worn throughout and at least 10 s after
// the band went on (the first window after donning is ACQUIRING by design).
Score scoreSimulated(const Tracker &tr, const sim::Recording &rec) {
  Score s;
  double sum = 0;
  for (const Report &r : tr.reports) {
    const double end = r.time - kStart;
    if (end < 8 || !wornThroughout(rec, end - 10, end)) continue;
    if (!std::isfinite(r.bpm)) {
      ++s.missing;
      continue;
    }
    sum += std::fabs(r.bpm - truthRate(rec, end - 8, end));
    ++s.scored;
  }
  if (s.scored) s.mae = sum / s.scored;
  return s;
}

// A synthetic wrist: pulse train (falling optical value at systole, with a
// second harmonic) at hr(t), arm swing in the acceleration, and an artefact
// in the PPG that is a lagged linear mix of the acceleration.
struct Synthetic {
  double seconds = 120;
  std::function<double(double)> hr = [](double) { return 72.0; };
  double swingHz = 0;      // arm-swing frequency (0: still)
  double swingG = 0.6;     // amplitude of the swing on x
  double artefact = 0;     // PPG counts per g of the artefact
  double pulseCounts = 30;
  double noiseCounts = 0.5;
  double secondHarmonic = 0.4;  // of the pulse, relative to its fundamental
  // Third harmonic of the swing in the PPG artefact, relative to its
  // fundamental: a non-linear coupling the acceleration does not carry, so
  // no linear canceller removes it.
  double thirdArtefact = 0;
  // Swing amplitude on x from this time on (s; before it the arm is still).
  double swingFrom = 0;
  // The step line (twice the swing) in the acceleration and the artefact,
  // relative to the swing.
  double stepShare = 0.3;
  // A line at 1.5 times the swing in the PPG alone (counts), as a pedalling
  // wrist's PPG shows it while the acceleration does not.
  double halfLineCounts = 0;
  // A slower sway in the acceleration alone (with its double at half its
  // amplitude), for swayOn seconds of every swayEvery from swayFrom on.
  double swayHz = 0, swayG = 0, swayFrom = 0, swayOn = 0, swayEvery = 1;
  uint64_t seed = 1;
};

Streams synthesize(const Synthetic &p) {
  Streams s;
  std::mt19937_64 rng(p.seed);
  std::normal_distribution<double> noise(0, 1);
  double phase = 0;
  const int n = static_cast<int>(p.seconds * kPpgRate);
  for (int k = 0; k < n; ++k) {
    const double t = k / kPpgRate;
    phase += 2 * kPi * p.hr(t) / 60.0 / kPpgRate;
    const double pulse = std::sin(phase) + p.secondHarmonic * std::sin(2 * phase + 0.7);
    // The artefact follows the swing with a 60 ms delay.
    const double td = t - 0.06;
    const double g = td >= p.swingFrom ? p.swingG : 0.0;
    const double swing = g * std::sin(2 * kPi * p.swingHz * td) +
                         p.stepShare * g * std::sin(4 * kPi * p.swingHz * td + 1) +
                         p.thirdArtefact * g * std::sin(6 * kPi * p.swingHz * td + 2);
    s.ppgTime.push_back(kStart + t);
    const double half = td >= p.swingFrom ? p.halfLineCounts * std::sin(3 * kPi * p.swingHz * td + 0.5) : 0.0;
    s.ppg.push_back(
        static_cast<float>(20000 - p.pulseCounts * pulse + p.artefact * swing + half + p.noiseCounts * noise(rng)));
  }
  const int m = static_cast<int>(p.seconds * kAccRate);
  for (int j = 0; j < m; ++j) {
    const double t = j / kAccRate;
    const double w = 2 * kPi * p.swingHz * t;
    const double g = t >= p.swingFrom ? p.swingG : 0.0;
    const double ws = 2 * kPi * p.swayHz * t;
    const bool swaying = t >= p.swayFrom && std::fmod(t - p.swayFrom, p.swayEvery) < p.swayOn;
    const double x = g * std::sin(w) + p.stepShare * g * std::sin(2 * w + 1) +
                     (swaying ? p.swayG * (std::sin(ws) + 0.5 * std::sin(2 * ws + 2)) : 0.0);
    s.accTime.push_back(kStart + t);
    s.acc.insert(s.acc.end(), {static_cast<float>(x + 0.01 * noise(rng)), static_cast<float>(0.3 * x + 0.01 * noise(rng)),
                               static_cast<float>(1.0 + 0.01 * noise(rng))});
  }
  return s;
}

double meanAbsError(const std::vector<Report> &reports, const std::function<double(double)> &hr, double from,
                    int *scored = nullptr) {
  double sum = 0;
  int n = 0;
  for (const Report &r : reports) {
    const double end = r.time - kStart;
    if (end < from || !std::isfinite(r.bpm)) continue;
    // Mean of the rate over the window, on a fine grid.
    double truth = 0;
    for (int i = 0; i < 80; ++i) truth += hr(end - 8 + (i + 0.5) * 0.1);
    sum += std::fabs(r.bpm - truth / 80);
    ++n;
  }
  if (scored) *scored = n;
  return n ? sum / n : NAN;
}

const Report *reportAt(const std::vector<Report> &reports, double end) {
  for (const Report &r : reports)
    if (std::fabs(r.time - end) < 1e-3) return &r;
  return nullptr;
}

TEST(RobustHrTracker, InitRejectsBadRatesAndNullIsHarmless) {
  const double rates[][2] = {{0, 32}, {64, 0}, {7.9, 32}, {64, 1001}, {NAN, 32}, {64, INFINITY}};
  for (const auto &r : rates) {
    SCOPED_TRACE(testing::Message() << r[0] << " / " << r[1]);
    RobustHrTracker *t = nullptr;
    RobustHrTracker_init(&t, r[0], r[1]);
    EXPECT_EQ(t, nullptr);
  }
  RobustHrTracker_init(nullptr, 64, 32);
  RobustHrTracker_addPpg(nullptr, 1, 1, 0);
  RobustHrTracker_addAcc(nullptr, 0, 0, 1, 1, 0);
  RobustHrTracker_setOnWrist(nullptr, 1);
  RobustHrTracker_setCallback(nullptr, record, nullptr);
  RobustHrTracker_finish(nullptr);
  RobustHrTracker_dealloc(nullptr);
  EXPECT_TRUE(std::isnan(RobustHrTracker_currentBpm(nullptr)));

  // _init releases what the handle held.
  RobustHrTracker *t = nullptr;
  RobustHrTracker_init(&t, 64, 32);
  ASSERT_NE(t, nullptr);
  RobustHrTracker_init(&t, 128, 25);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(RobustHrTracker_status(t), ROBUST_HR_ACQUIRING);
  EXPECT_TRUE(std::isnan(RobustHrTracker_currentBpm(t)));
  RobustHrTracker_dealloc(t);
}

// Steps every 2 s at the window's end, aligned to the first sample: ACQUIRING
// until a full window exists, then estimates.
TEST(RobustHrTracker, ReportsEveryTwoSecondsAtWindowEnd) {
  Synthetic p;
  p.seconds = 30;
  Tracker tr;
  feed(tr, synthesize(p));
  ASSERT_EQ(tr.reports.size(), 15u);  // window ends 2, 4, ..., 30 s
  for (size_t i = 0; i < tr.reports.size(); ++i) {
    SCOPED_TRACE(i);
    const Report &r = tr.reports[i];
    EXPECT_NEAR(r.time - kStart, 2.0 * (i + 1), 1e-9);
    if (i < 3) {
      EXPECT_EQ(r.status, ROBUST_HR_ACQUIRING);
      EXPECT_TRUE(std::isnan(r.bpm));
      EXPECT_EQ(r.confidence, 0.0f);
    } else {
      EXPECT_EQ(r.status, ROBUST_HR_OK);
      EXPECT_NEAR(r.bpm, 72.0, 1.0);
      // Confidence starts at half (no history to agree with) and rises as
      // the estimate holds still.
      if (i == 3) {
        EXPECT_NEAR(r.confidence, 0.5f, 0.05f);
      }
      if (i >= 7) {
        EXPECT_GT(r.confidence, 0.9f);
      }
      EXPECT_LE(r.confidence, 1.0f);
    }
  }
  EXPECT_NEAR(RobustHrTracker_currentBpm(tr.t), 72.0, 1.0);
  EXPECT_LT(RobustHrTracker_motionLevel(tr.t), 0.02f);
}

// A rate that ramps and a rate that steps: the tracker follows within a bpm
// or two, across the 40..200 band.
TEST(RobustHrTracker, FollowsChangingRate) {
  struct Case {
    const char *name;
    std::function<double(double)> hr;
    double bound;
  } cases[] = {
      {"ramp 60 to 180", [](double t) { return 60 + t; }, 1.5},
      {"slow 45", [](double) { return 45.0; }, 1.0},
      {"fast 190", [](double) { return 190.0; }, 1.0},
      {"steps of 8 bpm", [](double t) { return 90 + 8.0 * std::floor(t / 30); }, 2.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Synthetic p;
    p.hr = c.hr;
    Tracker tr;
    feed(tr, synthesize(p));
    int n = 0;
    EXPECT_LT(meanAbsError(tr.reports, c.hr, 8, &n), c.bound);
    EXPECT_EQ(n, 57);
  }
}

// The canceller is what keeps a strong motion artefact off the estimate:
// with it the pulse is found, without it the artefact wins.
TEST(RobustHrTracker, CancellerRemovesLinearMotionArtefact) {
  Synthetic p;
  p.hr = [](double) { return 84.0; };
  p.swingHz = 1.3;  // 78 bpm swing, 156 bpm second harmonic
  p.artefact = 120; // counts per g: the artefact is several times the pulse
  const Streams s = synthesize(p);
  Tracker with;
  feed(with, s);
  EXPECT_LT(meanAbsError(with.reports, p.hr, 16), 1.5);
  EXPECT_GT(RobustHrTracker_motionLevel(with.t), 0.05f);
  EXPECT_LT(tavric::robust::hrTrackerDiagnostics(with.t).residualShare, 0.2);

  Tracker without;
  HrTrackerParams q;
  q.cancel = 0;
  q.motionPenalty = 1;  // nor the prior against motion frequencies
  ASSERT_TRUE(tavric::robust::setHrTrackerParams(without.t, q));
  feed(without, s);
  EXPECT_GT(meanAbsError(without.reports, p.hr, 16), 5.0);
}

// Acceleration beyond the int8 range (about 2 g) is clipped by the
// wristband, so the canceller sees a distorted copy of the motion: the
// estimate must hold, with a lower confidence than from the same motion
// unclipped.
TEST(RobustHrTracker, SaturatedAccelerationLowersConfidence) {
  Synthetic p;
  p.hr = [](double) { return 96.0; };
  p.swingHz = 1.3;
  p.swingG = 3.0;
  p.artefact = 20;
  const Streams s = synthesize(p);
  Tracker open, clipped;
  feed(open, s);
  feed(clipped, s, {}, [](size_t, double &, float *a, int &) {
    for (int i = 0; i < 3; ++i) a[i] = std::clamp(std::round(a[i] * 64.0f), -128.0f, 127.0f) / 64.0f;
    return true;
  });
  auto meanConfidence = [](const std::vector<Report> &reports) {
    double sum = 0;
    int n = 0;
    for (const Report &r : reports)
      if (r.status == ROBUST_HR_OK) {
        sum += r.confidence;
        ++n;
      }
    return n ? sum / n : 0.0;
  };
  const double errOpen = meanAbsError(open.reports, p.hr, 16), errClipped = meanAbsError(clipped.reports, p.hr, 16);
  std::printf("[ saturation ] MAE %.2f bpm unclipped, %.2f clipped; confidence %.2f, %.2f\n", errOpen, errClipped,
              meanConfidence(open.reports), meanConfidence(clipped.reports));
  EXPECT_LT(errOpen, 1.0);
  EXPECT_LT(errClipped, 2.0);
  EXPECT_LT(meanConfidence(clipped.reports), meanConfidence(open.reports) - 0.1);
}

// Acceleration and PPG dated independently: acceleration starting later,
// arriving in late packets, or at another rate gives the same figures as a
// perfectly interleaved feed; the alignment is by time, not by arrival.
TEST(RobustHrTracker, AlignsStreamsByTime) {
  Synthetic p;
  p.hr = [](double t) { return 100 + 0.2 * t; };
  p.swingHz = 1.4;
  p.artefact = 60;
  const Streams s = synthesize(p);
  Tracker ref;
  feed(ref, s);

  // Packets: PPG in 0.5 s blocks, acceleration in 0.25 s blocks arriving
  // 0.5 s late (within the tracker's 1 s wait for the later stream).
  Tracker late;
  size_t k = 0, j = 0;
  for (double clock = 0; k < s.ppg.size() || j < s.accTime.size(); clock += 0.25) {
    while (k < s.ppg.size() && s.ppgTime[k] - kStart < std::floor(clock / 0.5) * 0.5) {
      RobustHrTracker_addPpg(late.t, s.ppg[k], s.ppgTime[k], 0);
      ++k;
    }
    while (j < s.accTime.size() && s.accTime[j] - kStart < std::floor((clock - 0.5) / 0.25) * 0.25) {
      RobustHrTracker_addAcc(late.t, s.acc[3 * j], s.acc[3 * j + 1], s.acc[3 * j + 2], s.accTime[j], 0);
      ++j;
    }
  }
  RobustHrTracker_finish(late.t);
  ASSERT_EQ(late.reports.size(), ref.reports.size());
  for (size_t i = 0; i < ref.reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(late.reports[i].time, ref.reports[i].time);
    EXPECT_EQ(late.reports[i].status, ref.reports[i].status);
    if (std::isfinite(ref.reports[i].bpm)) {
      EXPECT_EQ(late.reports[i].bpm, ref.reports[i].bpm);
    }
  }

  // Acceleration begins 5 s after the PPG, at 50 Hz, timestamps offset.
  Streams shifted = s;
  shifted.accTime.clear();
  shifted.acc.clear();
  for (int jj = 0; jj < static_cast<int>(p.seconds * 50); ++jj) {
    const double t = 5.0 + 0.013 + jj / 50.0;
    const double w = 2 * kPi * p.swingHz * t;
    const double g = t >= p.swingFrom ? p.swingG : 0.0;
    const double x = g * std::sin(w) + p.stepShare * g * std::sin(2 * w + 1);
    shifted.accTime.push_back(kStart + t);
    shifted.acc.insert(shifted.acc.end(), {static_cast<float>(x), static_cast<float>(0.3 * x), 1.0f});
  }
  Tracker other(kPpgRate, 50.0);
  feed(other, shifted);
  EXPECT_LT(meanAbsError(other.reports, p.hr, 16), 1.5);
}

// Bad inputs: each tampering of a simulated walk keeps the tracker alive,
// never reports a stale value where it has no data, and estimates again
// afterwards.
TEST(RobustHrTracker, SurvivesBadInput) {
  SimRun walk = simulated(sim::Scenario::Walk, 240, 3);
  Tracker clean;
  feed(clean, walk.streams);
  const Score reference = scoreSimulated(clean, walk.rec);
  ASSERT_GT(reference.scored, 80);

  struct Case {
    const char *name;
    PpgTamper ppg;
    AccTamper acc;
    double bound;  // MAE on worn windows with an estimate
  };
  std::mt19937_64 rng(5);
  std::vector<uint8_t> hit(walk.streams.ppg.size() + walk.streams.accTime.size());
  for (auto &h : hit) h = (rng() % 100) < 3;  // 3 % of samples
  const Case cases[] = {
      {"NaN and inf samples",
       [&](size_t k, double &, float &v, int &) {
         if (hit[k]) v = (k & 1) ? NAN : INFINITY;
         return true;
       },
       [&](size_t j, double &, float *a, int &) {
         if (hit[walk.streams.ppg.size() + j]) a[j % 3] = (j & 1) ? -INFINITY : NAN;
         return true;
       },
       reference.mae + 1.0},
      {"filled samples",
       [&](size_t k, double &t, float &v, int &f) {
         // A quarter of every second made up, carrying a strong false rhythm
         // (120 bpm): used, it would take the estimate over.
         if (k % 64 < 16) {
           f = 1;
           v += static_cast<float>(400 * std::sin(2 * kPi * 2.0 * t));
         }
         return true;
       },
       {}, reference.mae + 1.0},
      {"saturated acceleration",
       {},
       [&](size_t, double &, float *a, int &) {
         for (int i = 0; i < 3; ++i) a[i] = std::clamp(a[i] * 4.0f, -2.0f, 127.0f / 64.0f);
         return true;
       },
       reference.mae + 2.0},
      {"samples out of order and NaN times dropped",
       [&](size_t k, double &t, float &, int &) {
         if (hit[k]) t = (k & 1) ? t - 5.0 : NAN;
         return true;
       },
       {}, reference.mae + 1.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Tracker tr;
    feed(tr, walk.streams, c.ppg, c.acc);
    const Score s = scoreSimulated(tr, walk.rec);
    std::printf("[ bad input ] %s: MAE %.2f bpm over %d windows (clean %.2f over %d)\n", c.name, s.mae, s.scored,
                reference.mae, reference.scored);
    EXPECT_GE(s.scored, reference.scored - 5);
    EXPECT_LT(s.mae, c.bound);
    for (const Report &r : tr.reports) {
      ASSERT_TRUE(std::isfinite(r.confidence));
      ASSERT_GE(r.confidence, 0.0f);
      ASSERT_LE(r.confidence, 1.0f);
      ASSERT_EQ(std::isfinite(r.bpm), r.status == ROBUST_HR_OK);
    }
  }
}

// A gap in both streams, a stretch off the wrist, a PPG stream that stops
// while the acceleration goes on, and a flat PPG: NaN with the right status
// during, ACQUIRING for a window after, then estimates again.
TEST(RobustHrTracker, ReacquiresAfterLoss) {
  Synthetic p;
  p.seconds = 150;
  p.hr = [](double t) { return t < 75 ? 80.0 : 95.0; };  // the rate moved while unseen
  const Streams s = synthesize(p);
  struct Case {
    const char *name;
    int lostStatus;
    PpgTamper ppg;
    AccTamper acc;
    bool offWrist;
  } cases[] = {
      {"gap in both streams", ROBUST_HR_NO_SIGNAL,
       [](size_t, double &t, float &, int &) { return t - kStart < 60 || t - kStart >= 90; },
       [](size_t, double &t, float *, int &) { return t - kStart < 60 || t - kStart >= 90; }, false},
      {"off the wrist", ROBUST_HR_OFF_WRIST,
       [](size_t k, double &t, float &v, int &) {
         if (t - kStart >= 60 && t - kStart < 90) v = static_cast<float>(500 + (k % 7));  // ambient light
         return true;
       },
       {}, true},
      {"PPG stops, acceleration goes on", ROBUST_HR_NO_SIGNAL,
       [](size_t, double &t, float &, int &) { return t - kStart < 60 || t - kStart >= 90; }, {}, false},
      {"flat PPG", ROBUST_HR_NO_SIGNAL,
       [](size_t, double &t, float &v, int &) {
         if (t - kStart >= 60 && t - kStart < 90) v = 32767;
         return true;
       },
       {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Streams fed = s;
    if (c.offWrist) {
      fed.offFrom = {kStart + 60};
      fed.offTo = {kStart + 90};
    }
    Tracker tr;
    feed(tr, fed, c.ppg, c.acc);
    // Windows at least half in [60, 90) have no estimate; every step is
    // reported, also those that fell due while nothing arrived.
    for (double end = 62; end < 98; end += 2) {
      SCOPED_TRACE(end);
      const Report *r = reportAt(tr.reports, kStart + end);
      ASSERT_NE(r, nullptr);
      if ((end >= 66 || c.offWrist) && end < 96) {
        EXPECT_TRUE(std::isnan(r->bpm));
        EXPECT_EQ(r->confidence, 0.0f);
      }
      if ((end >= 70 || c.offWrist) && end <= 88) {
        EXPECT_EQ(r->status, c.lostStatus);
      }
      // Then ACQUIRING until a window is mostly usable again (96 s: 75 %).
      if (end >= 90 && end < 96) {
        EXPECT_TRUE(r->status == ROBUST_HR_ACQUIRING || r->status == c.lostStatus) << r->status;
      }
    }
    // The first window wholly after the loss is estimated, and right.
    const Report *back = reportAt(tr.reports, kStart + 98);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->status, ROBUST_HR_OK);
    EXPECT_NEAR(back->bpm, 95.0, 1.5);
    EXPECT_LT(meanAbsError(tr.reports, p.hr, 98), 1.0);
    EXPECT_EQ(tr.reports.size(), 75u);
  }
}

// Hostile callers: random mixes of absurd values, time jumps either way,
// duplicate and NaN times, filled flags and on/off-wrist calls. Nothing
// crashes and every report keeps the contract.
TEST(RobustHrTracker, HostileInputKeepsContract) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  const float odd[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 1e-40f, 0.0f, 3e7f, 16.5f, -2.0f, 127.0f / 64};
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    Tracker tr;
    double tp = (run == 3) ? 0.0 : kStart, ta = tp;
    for (int i = 0; i < 200000; ++i) {
      const double r = u(rng);
      if (r < 0.0005) {
        RobustHrTracker_setOnWrist(tr.t, static_cast<int>(rng() % 2));
      } else if (r < 0.0008) {
        tp += (u(rng) < 0.5 ? -1 : 1) * u(rng) * 100;  // jump either way
      } else if (r < 0.0009) {
        ta += u(rng) * 1e6;
      } else if (r < 0.6) {
        tp += 1 / kPpgRate;
        float v = static_cast<float>(20000 + 30 * std::sin(tp * 7.5));
        if (u(rng) < 0.1) v = odd[rng() % (sizeof(odd) / sizeof(odd[0]))];
        const double t = u(rng) < 0.01 ? NAN : tp;
        RobustHrTracker_addPpg(tr.t, v, t, u(rng) < 0.05);
      } else {
        ta += 1 / kAccRate;
        float a[3] = {static_cast<float>(std::sin(ta * 9)), 0.1f, 1.0f};
        if (u(rng) < 0.1) a[rng() % 3] = odd[rng() % (sizeof(odd) / sizeof(odd[0]))];
        RobustHrTracker_addAcc(tr.t, a[0], a[1], a[2], ta, u(rng) < 0.05);
      }
    }
    RobustHrTracker_finish(tr.t);
    EXPECT_GT(tr.reports.size(), 10u);
    for (const Report &rep : tr.reports) {
      ASSERT_TRUE(std::isfinite(rep.time));
      ASSERT_GE(rep.status, ROBUST_HR_OK);
      ASSERT_LE(rep.status, ROBUST_HR_LOW_QUALITY);
      ASSERT_EQ(std::isfinite(rep.bpm), rep.status == ROBUST_HR_OK);
      if (rep.status == ROBUST_HR_OK) {
        ASSERT_GE(rep.bpm, 40.0f);
        ASSERT_LE(rep.bpm, 200.0f);
      }
      ASSERT_GE(rep.confidence, 0.0f);
      ASSERT_LE(rep.confidence, 1.0f);
    }
    for (size_t i = 1; i < tr.reports.size(); ++i) ASSERT_GT(tr.reports[i].time, tr.reports[i - 1].time);
  }
}

// Bounded memory and no allocation on the sample path or in the estimate
// step, over hours of input including losses and off-wrist stretches.
TEST(RobustHrTracker, AllocatesNothingAfterInit) {
  Synthetic p;
  p.seconds = 600;
  p.swingHz = 1.5;
  p.artefact = 40;
  const Streams s = synthesize(p);
  Tracker tr;
  tavric_test::AllocationScope scope;
  for (int round = 0; round < 3; ++round) {
    const double shift = round * 700.0;  // a 100 s silence between rounds
    size_t j = 0;
    for (size_t k = 0; k < s.ppg.size(); ++k) {
      while (j < s.accTime.size() && s.accTime[j] <= s.ppgTime[k]) {
        RobustHrTracker_addAcc(tr.t, s.acc[3 * j], s.acc[3 * j + 1], s.acc[3 * j + 2], s.accTime[j] + shift, 0);
        ++j;
      }
      if (k == 20000) RobustHrTracker_setOnWrist(tr.t, 0);
      if (k == 22000) RobustHrTracker_setOnWrist(tr.t, 1);
      RobustHrTracker_addPpg(tr.t, (k % 5000 < 300) ? NAN : s.ppg[k], s.ppgTime[k] + shift, 0);
    }
  }
  RobustHrTracker_finish(tr.t);
  EXPECT_EQ(scope.count(), 0);
  EXPECT_GT(tr.reports.size(), 800u);
}

// Simulated rest, walk and run through the same raw channels the wristband
// sends (green optical value, int8 acceleration), against the simulator's
// heart rate. Bounds sit a little above what was measured.
TEST(RobustHrTracker, SimulatedScenarios) {
  struct Case {
    sim::Scenario scenario;
    double bound;
  } cases[] = {{sim::Scenario::Rest, 1.0}, {sim::Scenario::Walk, 1.0}, {sim::Scenario::Run, 1.0},
               {sim::Scenario::Mixed, 1.5}};
  for (const Case &c : cases) {
    for (uint64_t seed : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << sim::scenarioName(c.scenario) << " seed " << seed);
      SimRun run = simulated(c.scenario, 300, seed);
      Tracker tr;
      feed(tr, run.streams);
      const Score s = scoreSimulated(tr, run.rec);
      std::printf("[ simulator ] %-6s seed %llu: MAE %.2f bpm over %d windows, %d without estimate\n",
                  sim::scenarioName(c.scenario), static_cast<unsigned long long>(seed), s.mae, s.scored, s.missing);
      EXPECT_GT(s.scored, 100);
      EXPECT_LE(s.missing, 2);
      EXPECT_LT(s.mae, c.bound);
    }
  }
}

// ---- Development recordings (TROIKA), encoded as the wristband sends them.

struct Troika {
  std::string name;
  std::vector<float> ppg;  // 64 Hz, sample k at k / 64 s
  std::vector<float> acc;  // 32 Hz, x y z
  std::vector<float> bpm;  // window i = [2i, 2i + 8) s
};

bool readFixture(const std::string &path, Troika *out, const char *expected = "TVTROIKA") {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char magic[8];
  int32_t h[4];
  bool ok = std::fread(magic, 1, 8, f) == 8 && std::memcmp(magic, expected, 8) == 0 &&
            std::fread(h, sizeof(int32_t), 4, f) == 4 && h[0] > 0 && h[1] > 0 && h[2] > 0;
  if (ok) {
    out->ppg.resize(h[0]);
    out->acc.resize(static_cast<size_t>(h[1]) * 3);
    out->bpm.resize(h[2]);
    ok = std::fread(out->ppg.data(), 4, out->ppg.size(), f) == out->ppg.size() &&
         std::fread(out->acc.data(), 4, out->acc.size(), f) == out->acc.size() &&
         std::fread(out->bpm.data(), 4, out->bpm.size(), f) == out->bpm.size();
  }
  std::fclose(f);
  return ok;
}

std::string exeDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string s(buf);
  return s.substr(0, s.rfind('/'));
}

TEST(RobustHrTracker, TroikaDevelopmentSet) {
  const char *env = std::getenv("TAVRIC_TROIKA_DIR");
  const std::string data = env && *env ? env : "/work/shared/data/troika";
  if (access((data + "/REF_01_TYPE01.mat").c_str(), R_OK) != 0)
    GTEST_SKIP() << "TROIKA recordings not found in " << data << " (set TAVRIC_TROIKA_DIR)";
  const std::string fixtures = exeDir() + "/troika_fixtures";
  const char *names[] = {"01_TYPE01", "02_TYPE02", "03_TYPE02", "04_TYPE01", "04_TYPE02", "05_TYPE02",
                         "06_TYPE02", "07_TYPE02", "08_TYPE02", "10_TYPE02", "11_TYPE02", "12_TYPE02"};
  if (access((fixtures + "/12_TYPE02.bin").c_str(), R_OK) != 0) {
    if (std::system("/usr/bin/python3 -c 'import scipy.io, scipy.signal' 2>/dev/null") != 0)
      GTEST_SKIP() << "/usr/bin/python3 with scipy (python3-scipy) is needed to encode the recordings";
    const std::string cmd = "/usr/bin/python3 " TAVRIC_SOURCE_DIR "/tests/data/robust/encode_troika.py '" + data +
                            "' '" + fixtures + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  double sumMae = 0, worst = 0;
  int nan = 0;
  for (const char *name : names) {
    Troika r;
    ASSERT_TRUE(readFixture(fixtures + "/" + name + ".bin", &r)) << name;
    Streams s;
    for (size_t k = 0; k < r.ppg.size(); ++k) s.ppgTime.push_back(k / kPpgRate);
    s.ppg = r.ppg;
    for (size_t j = 0; j < r.acc.size() / 3; ++j) s.accTime.push_back(j / kAccRate);
    s.acc = r.acc;
    Tracker tr;
    feed(tr, s);
    // The estimate at window end t = 2i + 8 s is scored against BPM0[i].
    double sum = 0;
    int scored = 0, lost = 0, seen = 0;
    for (const Report &rep : tr.reports) {
      const double i = (rep.time - 8) / 2;
      if (i < 0 || i >= r.bpm.size()) continue;
      ++seen;
      if (!std::isfinite(rep.bpm)) {
        ++lost;
        continue;
      }
      sum += std::fabs(rep.bpm - r.bpm[static_cast<size_t>(i)]);
      ++scored;
    }
    EXPECT_EQ(seen, static_cast<int>(r.bpm.size())) << name << ": every reference window gets a report";
    const double mae = sum / scored;
    std::printf("[ troika ] %s: MAE %5.2f bpm over %3d windows, %d without estimate\n", name, mae, scored, lost);
    sumMae += mae;
    worst = std::max(worst, mae);
    nan += lost;
  }
  const double mean = sumMae / 12;
  std::printf("[ troika ] mean MAE %.2f bpm, worst %.2f, %d windows without estimate\n", mean, worst, nan);
  // Regression bounds a little above the measured figures (mean 1.74,
  // worst 3.34 on 10_TYPE02, no window withheld, when these were set; the
  // withheld windows since are the first lock's confirmation, 37 of them,
  // about three per recording, and 18 more, mostly in the slow walk at the
  // start, which the pedalling stage takes for pedalling in places: 55).
  EXPECT_LT(mean, 1.85);
  EXPECT_LT(worst, 3.7);
  EXPECT_LE(nan, 65);
}

// Running on wrists it was never tuned on (../shared/data/wrist-exercise):
// in s4_run the heart sits at the cadence the whole run, where the canceller
// notches it out with the step artefact and the track sat on the noise
// 10-15 bpm beside the line; in s3_run and s5_run it runs 10-12 bpm below
// and above the line. Each with the step line's standing hypothesis
// (stepLineCap) and with it switched off (both caps at supportedFill),
// scored as tavric-evaluate-hr scores them from the window each estimate
// saw. Bounds a little above the measured figures (with: 4.29, 2.79, 7.67
// bpm; without: 4.29, 9.27, 8.65).
TEST(RobustHrTracker, RunningWithTheHeartAtOrBesideTheCadence) {
  const char *env = std::getenv("TAVRIC_WRIST_EXERCISE_DIR");
  const std::string data = env && *env ? env : "/work/shared/data/wrist-exercise";
  if (access((data + "/edf/s4_run.edf").c_str(), R_OK) != 0)
    GTEST_SKIP() << "wrist-exercise recordings not found in " << data << " (set TAVRIC_WRIST_EXERCISE_DIR)";
  struct Case {
    const char *name;
    double withBound, withoutAbove;  // NaN: no bound
  };
  const Case cases[] = {{"s3_run", 4.6, NAN}, {"s4_run", 3.3, 7.0}, {"s5_run", 8.2, NAN}};
  const std::string fixtures = exeDir() + "/wrist_fixtures";
  if (access((fixtures + "/s5_run.bin").c_str(), R_OK) != 0) {
    if (std::system("/usr/bin/python3 -c 'import scipy.signal' 2>/dev/null") != 0)
      GTEST_SKIP() << "/usr/bin/python3 with scipy (python3-scipy) is needed to encode the recordings";
    std::string cmd =
        "/usr/bin/python3 " TAVRIC_SOURCE_DIR "/tests/data/robust/encode_wrist.py '" + data + "' '" + fixtures + "'";
    for (const Case &c : cases) cmd += std::string(" ") + c.name;
    ASSERT_EQ(std::system((cmd + " > /dev/null").c_str()), 0) << cmd;
  }
  double sum = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Troika r;
    ASSERT_TRUE(readFixture(fixtures + "/" + c.name + ".bin", &r, "TVWRIST1"));
    Streams s;
    for (size_t k = 0; k < r.ppg.size(); ++k) s.ppgTime.push_back((k + 1) / kPpgRate);
    s.ppg = r.ppg;
    for (size_t j = 0; j < r.acc.size() / 3; ++j) s.accTime.push_back((j + 1) / kAccRate);
    s.acc = r.acc;
    double mae[2];
    for (int with = 0; with < 2; ++with) {
      Tracker tr;
      HrTrackerParams q;
      if (!with) q.stepFill = q.stepHoldFill = q.supportedFill;
      ASSERT_TRUE(tavric::robust::setHrTrackerParams(tr.t, q));
      feed(tr, s);
      // Window i = round((t - 8) / 2) against the ECG's rate over it.
      double err = 0;
      int scored = 0;
      for (const Report &rep : tr.reports) {
        const long i = std::lround((rep.time - 8) / 2);
        if (!std::isfinite(rep.bpm) || i < 0 || i >= static_cast<long>(r.bpm.size()) || !std::isfinite(r.bpm[i]))
          continue;
        err += std::fabs(rep.bpm - r.bpm[i]);
        ++scored;
      }
      ASSERT_GT(scored, static_cast<int>(r.bpm.size()) / 2);
      mae[with] = err / scored;
    }
    std::printf("[ wrist  ] %s: MAE %.2f bpm with the step hypothesis, %.2f without\n", c.name, mae[1], mae[0]);
    EXPECT_LT(mae[1], c.withBound);
    if (std::isfinite(c.withoutAbove)) EXPECT_GT(mae[0], c.withoutAbove);
    sum += mae[1];
  }
  // The running figure of the issue: at most 5 bpm over the three.
  EXPECT_LT(sum / 3, 5.0);
}

// Stress cases with their truth: what locks a one-channel tracker on real
// wrists (a rate crossing the step line, a fast rise as the swing starts, a
// strong second harmonic, a weak pulse under a strong swing whose third
// harmonic the canceller cannot remove, a pedalling wrist that hardly moves).
// Scored after the first 10 s: mean error of the reports, share of windows
// more than 10 bpm off, share of windows reported. Bounds sit above what
// was measured (MAE 0.66, 0.57, 2.15, 0.24, none reported, none reported,
// 0.79 bpm; no window off; every window reported but under the weak pulse
// and at the cadence under a weak swing, where the tracker says LOW_QUALITY
// throughout rather than a value: it read 126 and 168 there, the swing's
// comb, before).
TEST(RobustHrTracker, StressCases) {
  struct Case {
    const char *name;
    Synthetic p;
    double maeBound, offBound, minReported;
  };
  auto make = [](auto edit) {
    Synthetic p;
    p.seconds = 150;
    edit(p);
    return p;
  };
  const Case cases[] = {
      // step line at 120 bpm (swing 1 Hz)
      {"rising across the step rate", make([](Synthetic &p) {
         p.hr = [](double t) { return 100 + 40 * t / 150; };
         p.swingHz = 1.0, p.artefact = 40, p.thirdArtefact = 0.5;
       }),
       1.5, 0.02, 0.95},
      {"falling across the step rate", make([](Synthetic &p) {
         p.hr = [](double t) { return 140 - 40 * t / 150; };
         p.swingHz = 1.0, p.artefact = 40, p.thirdArtefact = 0.5;
       }),
       1.5, 0.02, 0.95},
      {"fast rise as running starts", make([](Synthetic &p) {
         p.hr = [](double t) { return t < 20 ? 75 : std::min(160.0, 75 + 1.5 * (t - 20)); };
         p.swingHz = 1.35, p.swingFrom = 20, p.artefact = 40, p.thirdArtefact = 0.5;
       }),
       3.5, 0.02, 0.95},
      {"strong second harmonic", make([](Synthetic &p) {
         p.hr = [](double) { return 65.0; };
         p.secondHarmonic = 1.3;
       }),
       1.0, 0.02, 0.95},
      {"weak pulse under a strong swing", make([](Synthetic &p) {
         p.hr = [](double t) { return 150 + 10 * std::sin(t / 25); };
         p.swingHz = 1.4, p.pulseCounts = 8, p.artefact = 120, p.thirdArtefact = 0.6;
       }),
       5.0, 0.02, 0.0},
      // a walk whose heart beats at the cadence (84 steps a minute), the
      // swing weaker at the wrist than the step line
      {"heart at the cadence, weak swing", make([](Synthetic &p) {
         p.hr = [](double) { return 84.0; };
         p.swingHz = 0.7, p.stepShare = 2.5, p.swingG = 0.25, p.artefact = 60, p.thirdArtefact = 0.5;
       }),
       5.0, 0.02, 0.0},
      {"pedalling, arms still", make([](Synthetic &p) {
         p.hr = [](double t) { return 120 + 10 * t / 150; };
         p.swingHz = 1.0, p.swingG = 0.06, p.artefact = 60, p.thirdArtefact = 0.3;
       }),
       2.0, 0.02, 0.95},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Tracker tr;
    feed(tr, synthesize(c.p));
    int windows = 0, reported = 0, off = 0;
    double sum = 0;
    for (const Report &r : tr.reports) {
      const double end = r.time - kStart;
      if (end < 18) continue;  // acquisition, and 10 s to settle
      ++windows;
      if (!std::isfinite(r.bpm)) continue;
      double truth = 0;
      for (int i = 0; i < 80; ++i) truth += c.p.hr(end - 8 + (i + 0.5) * 0.1);
      const double err = std::fabs(r.bpm - truth / 80);
      sum += err;
      off += err > 10;
      ++reported;
    }
    const double mae = reported ? sum / reported : NAN;
    std::printf("[ stress ] %-32s MAE %.2f bpm, %.3f off by > 10, %.3f reported\n", c.name, mae,
                static_cast<double>(off) / windows, static_cast<double>(reported) / windows);
    if (reported > 0) EXPECT_LT(mae, c.maeBound);
    EXPECT_LE(static_cast<double>(off) / windows, c.offBound);
    EXPECT_GE(static_cast<double>(reported) / windows, c.minReported);
  }
}

// On a pedalling wrist (arms still, 1.2 Hz stroke) the PPG carries a line
// at 1.5 times the stroke (108 bpm) that the acceleration does not. Over a
// weak pulse at 125 bpm the tracker without the pedalling stage reports
// that line as the heart rate throughout; with it, nothing is reported
// while the track sits there. Over a clear pulse both report the pulse in
// every window: the stage costs no coverage there.
TEST(RobustHrTracker, PedallingHalfLineIsNotReported) {
  struct Case {
    const char *name;
    double pulseCounts;
    bool pulseFound;  // without the stage
  };
  const Case cases[] = {{"weak pulse", 10, false}, {"clear pulse", 14, true}};
  HrTrackerParams off;
  off.pedalSteps = 0;
  for (const Case &c : cases) {
    Synthetic p;
    p.seconds = 150;
    p.hr = [](double) { return 125.0; };
    p.swingHz = 1.2, p.swingG = 0.06, p.stepShare = 0.5, p.artefact = 60, p.halfLineCounts = 12;
    p.pulseCounts = c.pulseCounts;
    const Streams s = synthesize(p);
    int reported[2] = {}, onLine[2] = {}, wrong[2] = {}, windows = 0;
    for (const bool stage : {false, true}) {
      Tracker tr;
      if (!stage) {
        ASSERT_TRUE(tavric::robust::setHrTrackerParams(tr.t, off));
      }
      feed(tr, s);
      for (const Report &r : tr.reports) {
        if (r.time - kStart < 18) continue;
        windows += stage;
        if (!std::isfinite(r.bpm)) continue;
        ++reported[stage];
        onLine[stage] += std::fabs(r.bpm - 108.0) <= 3;
        wrong[stage] += std::fabs(r.bpm - 125.0) > 10;
      }
    }
    std::printf("[ pedal ] %-12s of %d windows: without the stage %d reported, %d on the half line; with it %d, %d\n",
                c.name, windows, reported[0], onLine[0], reported[1], onLine[1]);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrong[1], 0);
    if (c.pulseFound) {
      EXPECT_EQ(reported[1], windows);
      EXPECT_EQ(reported[0], windows);
    } else {
      EXPECT_GT(onLine[0], windows / 2);
      EXPECT_EQ(onLine[1], 0);
    }
  }
}

// A slow sway with its double under a still magnitude (the first half
// minute of TROIKA, a treadmill at 1-2 km/h) is no pedal stroke: at 33 bpm
// its comb covers most of the band, so taken for pedalling it withheld a
// clear pulse at 3.5 times it. The lowest cadence keeps the stage off; a
// stroke at a pedal cadence under the same pulse still turns it on.
TEST(RobustHrTracker, SlowSwayIsNotPedalling) {
  struct Case {
    const char *name;
    double swingHz;
    double hr;
    double minBpm;
    bool allReported;
  };
  const double minBpm = HrTrackerParams().pedalMinBpm;
  const Case cases[] = {{"sway at 33 bpm", 0.55, 115, minBpm, true},
                        {"sway at 33 bpm, no lowest cadence", 0.55, 115, 0, false},
                        {"stroke at 46 bpm", 0.77, 115, minBpm, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Synthetic p;
    p.seconds = 150;
    p.hr = [&c](double) { return c.hr; };
    p.swingHz = c.swingHz, p.swingG = 0.06, p.stepShare = 0.5, p.artefact = 60;
    HrTrackerParams q;
    q.pedalMinBpm = c.minBpm;
    Tracker tr;
    ASSERT_TRUE(tavric::robust::setHrTrackerParams(tr.t, q));
    feed(tr, synthesize(p));
    int windows = 0, reported = 0, wrong = 0;
    for (const Report &r : tr.reports) {
      if (r.time - kStart < 18) continue;
      ++windows;
      if (!std::isfinite(r.bpm)) continue;
      ++reported;
      wrong += std::fabs(r.bpm - c.hr) > 5;
    }
    std::printf("[ pedal ] %-34s %d of %d windows reported\n", c.name, reported, windows);
    EXPECT_EQ(wrong, 0);
    if (c.allReported) {
      EXPECT_EQ(reported, windows);
    } else {
      EXPECT_LT(reported, windows / 2);
    }
  }
}

// While pedalling the wrist sways now and then: a slower line with its
// double becomes the lowest for a few windows. The stroke's comb stays on
// the stroke, so the PPG's line at 1.5 times it (108 bpm, over a weak pulse
// at 125) is still not reported in those windows; and a sway slower than a
// pedal cadence does not end the pedalling.
TEST(RobustHrTracker, PedalStrokeOutlastsASway) {
  Synthetic p;
  p.seconds = 150;
  p.hr = [](double) { return 125.0; };
  p.swingHz = 1.2, p.swingG = 0.06, p.stepShare = 0.5, p.artefact = 60, p.halfLineCounts = 12;
  p.pulseCounts = 10;
  p.swayHz = 0.55, p.swayG = 0.12, p.swayFrom = 40, p.swayOn = 8, p.swayEvery = 30;
  Tracker tr;
  feed(tr, synthesize(p));
  int windows = 0, onLine = 0, wrong = 0;
  for (const Report &r : tr.reports) {
    if (r.time - kStart < 18) continue;
    ++windows;
    if (!std::isfinite(r.bpm)) continue;
    onLine += std::fabs(r.bpm - 108.0) <= 3;
    wrong += std::fabs(r.bpm - 125.0) > 10;
  }
  std::printf("[ pedal ] stroke with sways: of %d windows %d on the half line, %d off the pulse\n", windows, onLine,
              wrong);
  EXPECT_EQ(onLine, 0);
  EXPECT_EQ(wrong, 0);
}

// A heart at the step rate cannot be told from the step artefact by its
// spectrum, so its reports stay at or below onLineConfidence however steady
// they are; without that scaling, or with the swing elsewhere, the same
// pulse is vouched for well above it.
TEST(RobustHrTracker, EstimateOnMotionLineIsNotVouchedFor) {
  struct Case {
    const char *name;
    double swingHz;  // step line at twice it
    double onLineConfidence;
    bool capped;
  };
  const double cap = HrTrackerParams().onLineConfidence;
  const Case cases[] = {{"heart at the step rate", 0.7, cap, true},
                        {"heart at the step rate, unscaled", 0.7, 1.0, false},
                        {"heart beside the motion", 1.15, cap, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Synthetic p;
    p.hr = [](double) { return 84.0; };
    p.swingHz = c.swingHz, p.swingG = 0.25, p.artefact = 20;
    Tracker tr;
    HrTrackerParams q;
    q.onLineConfidence = c.onLineConfidence;
    ASSERT_TRUE(tavric::robust::setHrTrackerParams(tr.t, q));
    feed(tr, synthesize(p));
    double top = 0;
    for (const Report &r : tr.reports)
      if (r.status == ROBUST_HR_OK && r.time - kStart >= 18) top = std::max(top, static_cast<double>(r.confidence));
    EXPECT_LT(meanAbsError(tr.reports, p.hr, 18), 2.0);
    if (c.capped)
      EXPECT_LE(top, cap + 1e-6);
    else
      EXPECT_GT(top, cap + 0.1);
  }
}

// Under motion the first lock is reported once confirmed over several
// steady estimates, and after acquireMaxSteps estimates whatever they do;
// the confirmation costs no accuracy on a clear pulse.
TEST(RobustHrTracker, FirstLockUnderMotionWaitsForConfirmation) {
  const HrTrackerParams d;
  struct Case {
    const char *name;
    int steps;
    double quality;
    double minDelay, maxDelay;  // s after the first estimate, not confirmed
  };
  const Case cases[] = {
      {"confirmed", d.acquireSteps, d.acquireQuality, 2.0 * (d.acquireSteps - 1), 2.0 * d.acquireMaxSteps},
      {"never confident", d.acquireSteps, 1.01, 2.0 * d.acquireMaxSteps, 2.0 * d.acquireMaxSteps}};
  auto firstOk = [](const Tracker &tr) {
    for (const Report &r : tr.reports)
      if (r.status == ROBUST_HR_OK) return r.time;
    return std::numeric_limits<double>::infinity();
  };
  Synthetic p;
  p.hr = [](double) { return 96.0; };
  p.swingHz = 1.15, p.swingG = 0.25, p.artefact = 20;
  const Streams s = synthesize(p);
  Tracker first;
  HrTrackerParams off;
  off.acquireSteps = 0;
  ASSERT_TRUE(tavric::robust::setHrTrackerParams(first.t, off));
  feed(first, s);
  const double t0 = firstOk(first);
  ASSERT_TRUE(std::isfinite(t0));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Tracker tr;
    HrTrackerParams q;
    q.acquireSteps = c.steps, q.acquireQuality = c.quality;
    ASSERT_TRUE(tavric::robust::setHrTrackerParams(tr.t, q));
    feed(tr, s);
    const double delay = firstOk(tr) - t0;
    EXPECT_GE(delay, c.minDelay - 1e-6);
    EXPECT_LE(delay, c.maxDelay + 1e-6);
    EXPECT_LT(meanAbsError(tr.reports, p.hr, 30), 2.0);
  }
}

// Dating: a rate that steps at t0 moves the estimate halfway when the
// window [end - 8, end) holds as much of the new rate as of the old, i.e.
// when it is centred on the step (end = t0 + 4 s), plus the band-pass
// filters' delay. With the continuity prior opened wide the estimate answers
// its window alone, so its crossing dates the window; with the default prior
// the crossing is later by the tracker's own lag, which is bounded here too.
// Steps up and down, at a few offsets against the 2-s report grid.
TEST(RobustHrTracker, EstimateDatedAtTheEndOfTheWindowItSaw) {
  struct Case {
    double from, to;
  } cases[] = {{72, 84}, {84, 72}, {100, 110}};
  HrTrackerParams free;  // no continuity to speak of: each window on its own
  free.sigmaBpm = 60;
  free.maxJumpBpm = 100;
  free.harmonicWeight = 0;
  for (const Case &c : cases) {
    for (double t0 : {40.0, 40.5, 41.0, 41.5}) {
      for (bool tracking : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.from << " to " << c.to << " at " << t0 << (tracking ? " tracking" : ""));
        Synthetic p;
        p.seconds = 70;
        p.hr = [&](double t) { return t < t0 ? c.from : c.to; };
        Tracker tr;
        if (!tracking) ASSERT_TRUE(tavric::robust::setHrTrackerParams(tr.t, free));
        feed(tr, synthesize(p));
        const double mid = 0.5 * (c.from + c.to);
        double crossing = NAN;
        for (size_t i = 1; i < tr.reports.size() && std::isnan(crossing); ++i) {
          const Report &a = tr.reports[i - 1], &b = tr.reports[i];
          if (!std::isfinite(a.bpm) || !std::isfinite(b.bpm)) continue;
          if ((a.bpm - mid) * (b.bpm - mid) <= 0 && a.bpm != b.bpm)
            crossing = a.time + (b.time - a.time) * (mid - a.bpm) / (b.bpm - a.bpm) - kStart;
        }
        // Measured: 4.0-4.5 s alone (the filters' delay at these rates is
        // about 0.1-0.2 s), 4.7-5.1 s tracking.
        if (tracking) {
          EXPECT_GE(crossing - t0, 4.0);
          EXPECT_LE(crossing - t0, 5.5);
        } else {
          EXPECT_GE(crossing - t0, 3.75);
          EXPECT_LE(crossing - t0, 4.75);
        }
      }
    }
  }
}

}  // namespace
