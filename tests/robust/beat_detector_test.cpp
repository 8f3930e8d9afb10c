#include "tavric/robust/beat_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/exe_dir.h"
#include "tavric/robust/robust_analytics.h"
#include "tools/simulator/simulator.h"

namespace {

namespace sim = tavric::sim;

constexpr double kRate = 64.0;
constexpr double kStart = 1700000000.0;
constexpr double kLearn = 4.0;  // s at the start the comparison leaves to the detector's learning

struct Interval {
  double time;
  float ibi;
  int flags;
};

struct Detection {
  std::vector<double> beats;  // s since the recording start
  std::vector<int> beatFlags;
  std::vector<Interval> intervals;
};

void onBeat(void *userData, double time, int flags) {
  auto *run = static_cast<Detection *>(userData);
  run->beats.push_back(time - kStart);
  run->beatFlags.push_back(flags);
}

void onInterval(void *userData, double time, float ibi, int flags) {
  static_cast<Detection *>(userData)->intervals.push_back({time - kStart, ibi, flags});
}

struct Sample {
  float value;
  int filled;
};
using Tamper = std::function<void(size_t index, double t, Sample &)>;

// The expected rate handed to the detector: none, the truth, or a tracker
// locked on half or twice the true rate.
enum class Rate { Unknown, Truth, Half, Double };
const char *rateName(Rate r) {
  switch (r) {
    case Rate::Unknown:
      return "unknown";
    case Rate::Truth:
      return "known";
    case Rate::Half:
      return "half";
    case Rate::Double:
      return "double";
  }
  return "";
}

// Feeds a recording's raw green channel (64 Hz, sample k at (k + 1) / 64 s)
// with the on-wrist state of the truth; the expected rate comes from the
// truth or not at all, and the motion flag follows the truth's activity.
// With withAcc the acceleration (32 Hz, g) goes in too, each sample only
// once the pulse has reached its time, so the pulse waits for it.
Detection detect(const sim::Recording &rec, Rate rate, const Tamper &tamper = {}, bool withAcc = false) {
  RobustBeatDetector *d = nullptr;
  RobustBeatDetector_init(&d, kRate);
  EXPECT_NE(d, nullptr);
  Detection run;
  RobustBeatDetector_setCallback(d, onInterval, &run);
  RobustBeatDetector_setBeatCallback(d, onBeat, &run);
  bool on = true;
  int second = -1;
  size_t nextAcc = 0;
  for (size_t k = 0; k < rec.raw.bvp.size(); ++k) {
    const double t = static_cast<double>(k + 1) / kRate;
    if (rec.truth.onWristAt(t) != on) {
      on = !on;
      RobustBeatDetector_setOnWrist(d, on ? 1 : 0);
    }
    if (static_cast<int>(t) != second) {
      second = static_cast<int>(t);
      const auto &hr = rec.truth.heartRate;
      const size_t i = std::min(static_cast<size_t>(second), hr.size() - 1);
      const double factor = rate == Rate::Truth ? 1.0 : rate == Rate::Half ? 0.5 : rate == Rate::Double ? 2.0 : NAN;
      RobustBeatDetector_setExpectedRate(d, static_cast<float>(factor * hr[i].value));
      RobustBeatDetector_setMotion(d, rec.truth.activityAt(t) == sim::Activity::Rest ? 0 : 1);
    }
    for (; withAcc && nextAcc < rec.raw.acc.size() && static_cast<double>(nextAcc + 1) / 32.0 <= t; ++nextAcc) {
      const auto &a = rec.raw.acc[nextAcc];
      RobustBeatDetector_addAcc(d, static_cast<float>(a.x / 64.0), static_cast<float>(a.y / 64.0),
                                static_cast<float>(a.z / 64.0), kStart + static_cast<double>(nextAcc + 1) / 32.0, 0);
    }
    Sample s{static_cast<float>(rec.raw.bvp[k].second), 0};
    if (tamper) tamper(k, t, s);
    RobustBeatDetector_addPpg(d, s.value, kStart + t, s.filled);
  }
  RobustBeatDetector_finish(d);
  RobustBeatDetector_dealloc(d);
  return run;
}

sim::Recording restRecording(double dicroticRatio, uint64_t seed, double seconds = 180) {
  sim::Config c;
  c.durationSeconds = seconds;
  c.scenario = sim::Scenario::Rest;
  c.seed = seed;
  c.dicroticRatio = dicroticRatio;
  return sim::simulate(c);
}

double nearest(const std::vector<double> &sorted, double t) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), t);
  double best = std::numeric_limits<double>::infinity();
  if (it != sorted.end()) best = *it - t;
  if (it != sorted.begin() && std::fabs(*(it - 1) - t) < std::fabs(best)) best = *(it - 1) - t;
  return best;  // signed: nearest - t
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(q * (v.size() - 1) + 0.5)))];
}

struct Match {
  double matchedShare;  // true beats with a detected beat within 20 ms
  double extraShare;    // detected beats with no true beat within 20 ms, per true beat
  double medianErrorMs, p95ErrorMs;
};

Match compare(const sim::Recording &rec, const Detection &run) {
  const double end = rec.config.durationSeconds - 2.0;
  int truths = 0, matched = 0, extras = 0;
  std::vector<double> errors;
  for (double b : rec.truth.beatTimes) {
    if (b < kLearn || b > end) continue;
    ++truths;
    const double e = nearest(run.beats, b);
    if (std::fabs(e) <= 0.020) {
      ++matched;
      errors.push_back(1000.0 * std::fabs(e));
    }
  }
  for (double b : run.beats) {
    if (b < kLearn || b > end) continue;
    if (std::fabs(nearest(rec.truth.beatTimes, b)) > 0.020) ++extras;
  }
  return {truths > 0 ? static_cast<double>(matched) / truths : 0.0,
          truths > 0 ? static_cast<double>(extras) / truths : 1.0, percentile(errors, 0.5), percentile(errors, 0.95)};
}

// Intervals whose two beats are both true beats (within 20 ms): the error
// against the true interval, ms.
std::vector<double> intervalErrors(const sim::Recording &rec, const Detection &run, int excluded) {
  std::vector<double> errors;
  for (const Interval &i : run.intervals) {
    if ((i.flags & excluded) != 0 || i.time < kLearn) continue;
    const double close = i.time, open = i.time - i.ibi;
    const double ec = nearest(rec.truth.beatTimes, close), eo = nearest(rec.truth.beatTimes, open);
    if (std::fabs(ec) > 0.02 || std::fabs(eo) > 0.02) continue;
    errors.push_back(1000.0 * std::fabs((close + ec) - (open + eo) - i.ibi));
  }
  return errors;
}

// The pulse's reflected wave from none to half the systolic height, with no
// expected rate, the true one, and a tracker stuck at half or twice the rate:
// the slope-sum threshold keeps the diastolic upstroke out when the
// refractory period is too short, and a full-size upstroke still makes a beat
// when it is too long.
TEST(RobustBeatDetector, FindsBeatsWhateverTheDiastolicWave) {
  const double ratios[] = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5};
  for (Rate rate : {Rate::Unknown, Rate::Truth, Rate::Half, Rate::Double}) {
    for (size_t r = 0; r < std::size(ratios); ++r) {
      SCOPED_TRACE(testing::Message() << "diastolic ratio " << ratios[r] << ", expected rate " << rateName(rate));
      const sim::Recording rec = restRecording(ratios[r], 11 + r);
      const Detection run = detect(rec, rate);
      const Match m = compare(rec, run);
      std::printf("[ figures ] ratio %.1f rate %-7s matched %.2f%% extras %.2f%% beat error median %.2f p95 %.2f ms\n",
                  ratios[r], rateName(rate), 100 * m.matchedShare, 100 * m.extraShare, m.medianErrorMs, m.p95ErrorMs);
      int corrected = 0;
      for (const Interval &i : run.intervals) corrected += (i.flags & ~ROBUST_IBI_GAP) != 0;
      std::printf("[ figures ]   intervals %zu, flagged by the corrector %d\n", run.intervals.size(), corrected);
      EXPECT_GE(m.matchedShare, 0.97);
      EXPECT_LE(m.extraShare, 0.02);
      EXPECT_LE(m.p95ErrorMs, 8.0);
      EXPECT_LE(corrected,
                static_cast<int>(run.intervals.size()) / 50);  // seen: 2 of 175 (a real 74-ms shortening read as short)
    }
  }
}

// A pulse model of the tests' own, peaking at tau = 0 (s): a raised-cosine
// upstroke, an exponential runoff and a diastolic wave of the given ratio to
// the systolic peak, all scaled with the interval ibi (s).
double modelPulse(double tau, double ibi, double ratio) {
  const double s = std::clamp(std::sqrt(ibi / 0.9), 0.55, 1.2);
  const double rise = 0.12 * s;
  if (tau < -rise) return 0.0;
  if (tau < 0) return 0.5 - 0.5 * std::cos(3.14159265358979 * (tau + rise) / rise);
  const double d = (tau - 0.32 * s) / (0.06 * s);
  return std::exp(-tau / (0.18 * s)) + ratio * std::exp(-0.5 * d * d);
}

// The same across heart rates, on that model, with a diastolic wave as high
// as half the systolic peak, whose upstroke comes about two thirds of an
// interval after the systolic one at 180 per minute; with and without a
// breathing swing of 30% in pulse size, which makes some pulses half the
// size of the one before. Rates step up and down every 20 s, so the
// refractory period has to follow the detector's own intervals.
TEST(RobustBeatDetector, FindsBeatsAcrossHeartRates) {
  const double rates[] = {45, 75, 110, 150, 180};
  for (double swing : {0.0, 0.3}) {
    for (double ratio : {0.3, 0.5}) {
      for (double bpm : rates) {
        SCOPED_TRACE(testing::Message() << bpm << " per minute, diastolic ratio " << ratio << ", amplitude swing "
                                        << swing);
        std::mt19937_64 rng(static_cast<uint64_t>(bpm * 10 + ratio * 100));
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<double> beats{0.5};
        while (beats.back() < 125) {
          const double t = beats.back();
          const double rate = bpm * (1.0 + 0.08 * (static_cast<int>(t / 20) % 2));
          beats.push_back(t + 60.0 / rate * (1.0 + 0.03 * std::sin(0.3 * 2 * 3.14159265 * t) + 0.01 * gauss(rng)));
        }
        auto pulse = [&](double tau, double ibi) { return modelPulse(tau, ibi, ratio); };
        RobustBeatDetector *det = nullptr;
        RobustBeatDetector_init(&det, kRate);
        Detection run;
        RobustBeatDetector_setBeatCallback(det, onBeat, &run);
        size_t first = 0;
        for (int k = 0; k < static_cast<int>(120 * kRate); ++k) {
          const double t = (k + 1) / kRate;
          while (first < beats.size() && beats[first] < t - 3) ++first;
          double v = 0;
          for (size_t j = first; j + 1 < beats.size() && beats[j] < t + 0.3; ++j)
            v += pulse(t - beats[j], beats[j + 1] - beats[j]);
          const double breath = std::sin(2 * 3.14159265 * 0.25 * t);
          const double raw = 20000 - 200 * (1 + swing * breath) * v + 30 * breath + 1.5 * gauss(rng);
          RobustBeatDetector_addPpg(det, static_cast<float>(raw), kStart + t, 0);
        }
        RobustBeatDetector_dealloc(det);
        int truths = 0, matched = 0, extras = 0;
        std::vector<double> errors;
        for (double b : beats) {
          if (b < kLearn || b > 118) continue;
          ++truths;
          const double e = nearest(run.beats, b);
          if (std::fabs(e) <= 0.02) {
            ++matched;
            errors.push_back(1000 * std::fabs(e));
          }
        }
        for (double b : run.beats) extras += b > kLearn && b < 118 && std::fabs(nearest(beats, b)) > 0.02;
        std::printf(
            "[ figures ] model pulse %3.0f/min ratio %.1f swing %.1f: matched %.2f%% extras %.2f%% error p95 %.2f ms\n",
            bpm, ratio, swing, 100.0 * matched / truths, 100.0 * extras / truths, percentile(errors, 0.95));
        EXPECT_GE(matched, truths * 97 / 100);
        EXPECT_LE(extras, truths * 2 / 100);
      }
    }
  }
}

// Pulses that do not look like the textbook: a smooth, nearly sinusoidal one
// at a slow rate rises for almost half its period, and a stream whose level
// first climbs to the optical baseline (the wristband's running sums start
// at zero) shows the learning seconds a slope far above any pulse. Both
// once left the detector without a single beat.
TEST(RobustBeatDetector, FindsSmoothSlowPulsesAndRecoversFromAClimbingStart) {
  struct Case {
    const char *name;
    double bpm, climbSeconds;
  };
  for (const Case &c : {Case{"72/min smooth", 72, 0}, Case{"60/min smooth", 60, 0},
                        Case{"72/min after a 0.75-s climb", 72, 0.75}, Case{"90/min after a step", 90, 0.02}}) {
    SCOPED_TRACE(c.name);
    RobustBeatDetector *det = nullptr;
    RobustBeatDetector_init(&det, kRate);
    Detection run;
    RobustBeatDetector_setBeatCallback(det, onBeat, &run);
    const double seconds = 120, hz = c.bpm / 60.0;
    for (int k = 0; k < static_cast<int>(seconds * kRate); ++k) {
      const double t = (k + 1) / kRate, w = 2 * 3.14159265358979 * hz * t;
      const double level = c.climbSeconds > 0 ? 3000 * std::min(1.0, t / c.climbSeconds) : 3000;
      const double raw = level + 60 * (std::sin(w) + 0.15 * std::sin(2 * w + 0.6));
      RobustBeatDetector_addPpg(det, static_cast<float>(raw), kStart + t, 0);
    }
    RobustBeatDetector_dealloc(det);
    // One beat per period once learnt (at most the relearning time after a
    // climb), none between.
    int inSecondHalf = 0;
    for (double b : run.beats) inSecondHalf += b > seconds / 2;
    EXPECT_NEAR(inSecondHalf, seconds / 2 * hz, 2);
    EXPECT_GE(static_cast<double>(run.beats.size()), (seconds - 12) * hz);
  }
}

// Interval errors well inside the 15.6 ms sample spacing: the beat is timed
// between samples, not on them.
TEST(RobustBeatDetector, IntervalsAreSubSample) {
  std::vector<double> errors;
  for (uint64_t seed : {3u, 4u, 5u}) {
    const sim::Recording rec = restRecording(-1, seed, 240);
    const Detection run = detect(rec, Rate::Unknown);
    const std::vector<double> e = intervalErrors(rec, run, ~0);
    errors.insert(errors.end(), e.begin(), e.end());
  }
  ASSERT_GT(errors.size(), 600u);
  const double median = percentile(errors, 0.5), p95 = percentile(errors, 0.95);
  std::printf("[ figures ] clean interval error median %.2f p95 %.2f ms over %zu intervals\n", median, p95,
              errors.size());
  EXPECT_LE(median, 2.5);
  EXPECT_LE(p95, 7.0);
}

// A measured pulse of about 60 counts, as a band sends it in whole counts:
// the simulator's pulse scaled so, rounded, on a paced heart (every true
// interval the same). The top of such a pulse is often two or three equal
// counts, and a beat timed by the samples at the top alone lands on whole
// and half samples: the fractions bunch there and a steady heart shows
// variability it does not have (uniform fractions put 8 % within 0.02 of
// them; timed by the peak parabola, 34-49 % fell there and the RMSSD was
// 3.7-4.9 ms; timed by the upstroke, 5-6 % and 1.6-1.7 ms).
TEST(RobustBeatDetector, QuantisedPulseTimesAreSpreadOverTheSample) {
  for (double bpm : {72.0, 97.0}) {
    SCOPED_TRACE(testing::Message() << "paced at " << bpm << " per minute");
    sim::Config c;
    c.durationSeconds = 150;
    c.scenario = sim::Scenario::Rest;
    c.seed = 9;
    c.pacedHeartRate = bpm;
    sim::Recording rec = sim::simulate(c);
    std::vector<double> green = rec.raw.greenTarget;
    std::vector<double> sorted = green;
    std::sort(sorted.begin(), sorted.end());
    const double p5 = sorted[sorted.size() / 20], p95 = sorted[sorted.size() * 19 / 20];
    const double median = sorted[sorted.size() / 2];
    for (size_t k = 0; k < green.size(); ++k) {
      rec.raw.bvp[k].second = std::rint(24000 + 60.0 / (p95 - p5) * (green[k] - median));
    }
    const Detection run = detect(rec, Rate::Unknown);
    int near = 0, beats = 0;
    for (double b : run.beats) {
      if (b < kLearn) continue;
      const double pos = b * kRate, frac = pos - std::floor(pos);
      near += std::min(std::fabs(frac - std::rint(frac)), std::fabs(frac - 0.5)) <= 0.02;
      ++beats;
    }
    double squares = 0;
    int pairs = 0;
    for (size_t i = 1; i < run.intervals.size(); ++i) {
      const Interval &a = run.intervals[i - 1], &b = run.intervals[i];
      if (a.flags != 0 || b.flags != 0 || a.time < kLearn) continue;
      squares += (b.ibi - a.ibi) * (b.ibi - a.ibi);
      ++pairs;
    }
    ASSERT_GT(pairs, 100);
    const double nearShare = static_cast<double>(near) / beats, rmssdMs = 1000 * std::sqrt(squares / pairs);
    std::printf("[ figures ] quantised %2.0f/min: %.1f%% of beat times within 0.02 sample of .0/.5, RMSSD %.2f ms\n",
                bpm, 100 * nearShare, rmssdMs);
    EXPECT_LE(nearShare, 0.2);
    EXPECT_LE(rmssdMs, 3.0);
  }
}

// A fast heart from the first second, with the tracker's rate right, and
// pulses that alternate in size (pulsus alternans; a swing of breathing in
// step with every second beat does the same): the default interval the
// detector starts from makes a refractory period longer than the true
// interval, so it takes only the large pulses; its own intervals, then twice
// the tracker's, used to win over the tracker's rate (they are kept for a
// tracker locked on a harmonic), and the corrector learnt the doubled rhythm
// as normal. The intervals must come out at the true rate and clean. The
// same with the tracker at twice the rate and a large diastolic wave: the
// detector's own intervals must still win.
TEST(RobustBeatDetector, AFastHeartIsNotHeldAtHalfItsRate) {
  struct Case {
    double bpm, alternation, diastolic, trackerFactor;
  };
  for (const Case &c : {Case{110, 0.65, 0.3, 1}, Case{130, 0.65, 0.3, 1}, Case{150, 0.7, 0.2, 1}, Case{70, 1.0, 0.5, 2},
                        Case{90, 0.8, 0.5, 2}}) {
    SCOPED_TRACE(testing::Message() << c.bpm << " per minute, every other pulse " << c.alternation
                                    << ", diastolic ratio " << c.diastolic << ", tracker at " << c.trackerFactor
                                    << " times the rate");
    const double ibi = 60.0 / c.bpm;
    std::mt19937_64 rng(static_cast<uint64_t>(c.bpm));
    std::normal_distribution<double> gauss(0.0, 1.0);
    RobustBeatDetector *det = nullptr;
    RobustBeatDetector_init(&det, kRate);
    Detection run;
    RobustBeatDetector_setCallback(det, onInterval, &run);
    RobustBeatDetector_setExpectedRate(det, static_cast<float>(c.trackerFactor * c.bpm));
    const double seconds = 90;
    for (int k = 0; k < static_cast<int>(seconds * kRate); ++k) {
      const double t = (k + 1) / kRate;
      double v = 0;
      for (int j = std::max(0, static_cast<int>(t / ibi) - 4); j <= static_cast<int>(t / ibi) + 1; ++j) {
        v += (j % 2 == 0 ? 1.0 : c.alternation) * modelPulse(t - (0.5 + j * ibi), ibi, c.diastolic);
      }
      const double raw = std::rint(20000 - 60 * v + 0.5 * gauss(rng));
      RobustBeatDetector_addPpg(det, static_cast<float>(raw), kStart + t, 0);
    }
    RobustBeatDetector_finish(det);
    RobustBeatDetector_dealloc(det);
    int late = 0, right = 0, extra = 0;
    for (const Interval &i : run.intervals) {
      if (i.time < 30) continue;
      ++late;
      right += i.flags == 0 && std::fabs(i.ibi - ibi) <= 0.02;
      extra += (i.flags & ROBUST_IBI_EXTRA) != 0;
    }
    const int beats = static_cast<int>((seconds - 30) / ibi);
    std::printf(
        "[ figures ] %3.0f/min alternation %.2f tracker x%.0f: %d intervals after 30 s for %d beats, %d clean "
        "at the true rate, %d extra\n",
        c.bpm, c.alternation, c.trackerFactor, late, beats, right, extra);
    EXPECT_GE(right, beats * 9 / 10);
  }
}

// Holes in the signal: NaN, infinite and filled samples, and a stretch off
// the wrist. Every interval that spans one is marked as a gap; away from
// them the beats are still found.
TEST(RobustBeatDetector, IntervalsAcrossMissingSignalAreGaps) {
  sim::Config c;
  c.durationSeconds = 150;
  c.seed = 21;
  c.offWrist = {{90.0, 105.0}};
  const sim::Recording rec = sim::simulate(c);
  struct Hole {
    double start, end;
  };
  const std::vector<Hole> holes = {{30.0, 30.05}, {50.0, 52.0}, {70.0, 70.3}, {90.0, 105.0}};
  const Detection run = detect(rec, Rate::Unknown, [](size_t, double t, Sample &s) {
    if (t >= 30.0 && t < 30.05) s.value = NAN;
    if (t >= 50.0 && t < 52.0) s.filled = 1;
    if (t >= 70.0 && t < 70.3) s.value = std::numeric_limits<float>::infinity();
  });
  int gaps = 0;
  for (const Interval &i : run.intervals) {
    const double open = i.time - i.ibi;
    bool spans = false;
    for (const Hole &h : holes) spans = spans || (open < h.end && i.time > h.start);
    if (spans) {
      EXPECT_NE(i.flags & ROBUST_IBI_GAP, 0) << "interval " << open << ".." << i.time;
      ++gaps;
    }
    EXPECT_TRUE(std::isfinite(i.time));
  }
  EXPECT_GE(gaps, 4);
  for (double b : run.beats) {
    for (const Hole &h : holes) EXPECT_FALSE(b > h.start + 0.1 && b < h.end - 0.1) << "beat inside a hole at " << b;
  }
  const Match m = compare(rec, run);
  EXPECT_GE(m.matchedShare, 0.85);  // the holes, the settling after them and the stretch off the wrist cost beats
}

// Walking: the detector keeps producing intervals, and every one of them
// that overlaps the movement carries the motion flag.
TEST(RobustBeatDetector, WalkingIntervalsAreFlaggedMotion) {
  sim::Config c;
  c.durationSeconds = 240;
  c.scenario = sim::Scenario::Mixed;  // rest, walk, run, rest
  c.seed = 5;
  const sim::Recording rec = sim::simulate(c);
  const Detection run = detect(rec, Rate::Truth);
  int moving = 0, restingClean = 0;
  for (const Interval &i : run.intervals) {
    const double open = i.time - i.ibi;
    const bool overlapsMovement =
        rec.truth.activityAt(open) != sim::Activity::Rest || rec.truth.activityAt(i.time) != sim::Activity::Rest;
    const bool inside = rec.truth.activityAt(open + 1.0) != sim::Activity::Rest &&
                        rec.truth.activityAt(i.time - 1.0) != sim::Activity::Rest;
    if (inside) {
      ++moving;
      EXPECT_NE(i.flags & ROBUST_IBI_MOTION, 0) << "at " << i.time;
    }
    if (!overlapsMovement && i.time > kLearn && (i.flags & ROBUST_IBI_MOTION) == 0) ++restingClean;
  }
  int truths = 0, matched = 0;
  for (double b : rec.truth.beatTimes) {
    if (rec.truth.activityAt(b) == sim::Activity::Rest) continue;
    ++truths;
    matched += std::fabs(nearest(run.beats, b)) <= 0.02;
  }
  std::printf("[ figures ] mixed: %d intervals while moving, %d clean at rest; beats found while moving %.1f%%\n",
              moving, restingClean, 100.0 * matched / std::max(truths, 1));
  EXPECT_GE(moving, 100);  // 132 s of walking and running at 100-150 per minute
  EXPECT_GE(restingClean, 60);
}

// Running, the raw pulse is mostly the arm's. With the acceleration the
// detector reads it after cancelling what the axes explain, and intervals
// that agree with the tracked rate come out checked rather than motion;
// without acceleration, or with a tracker locked on twice the rate, none
// does. Simulated running at seed 1, 120 s: every beat after learning
// closed by a checked interval within 20 ms (over 300 s and seeds 1-4,
// tools/evaluate/evaluate_beats.py: 97.6 %, where 19 % were closed by a
// motion-flagged one before the canceller).
TEST(RobustBeatDetector, RunningIntervalsAfterTheCancellerAreChecked) {
  sim::Config c;
  c.durationSeconds = 120;
  c.scenario = sim::Scenario::Run;
  c.seed = 1;
  const sim::Recording rec = sim::simulate(c);
  struct Case {
    const char *name;
    Rate rate;
    bool acc;
    double minCovered, maxCovered;
  };
  for (const Case &k : {Case{"with acceleration", Rate::Truth, true, 0.9, 1.0},
                        Case{"without acceleration", Rate::Truth, false, 0.0, 0.0},
                        Case{"tracker on twice the rate", Rate::Double, true, 0.0, 0.02}}) {
    const Detection run = detect(rec, k.rate, {}, k.acc);
    std::vector<double> sorted = rec.truth.beatTimes;
    int covered = 0, checked = 0, inside = 0;
    for (const Interval &i : run.intervals) {
      if ((i.flags & ROBUST_IBI_MOTION_CHECKED) == 0) continue;
      ++checked;
      EXPECT_EQ(i.flags & ROBUST_IBI_MOTION, 0) << k.name << " at " << i.time;
    }
    // Truth intervals (after learning) closed by a checked interval within 20 ms.
    for (size_t b = 1; b < sorted.size(); ++b) {
      if (sorted[b] < kLearn + 10 || sorted[b] > c.durationSeconds - 5) continue;
      ++inside;
      const double truthIbi = sorted[b] - sorted[b - 1];
      for (const Interval &i : run.intervals) {
        if (i.flags != ROBUST_IBI_MOTION_CHECKED || std::fabs(i.time - sorted[b]) > 0.12) continue;
        if (std::fabs(i.ibi - truthIbi) <= 0.02) {
          ++covered;
          break;
        }
      }
    }
    const double share = static_cast<double>(covered) / std::max(inside, 1);
    std::printf("[ figures ] running, %s: %d checked intervals, %.1f%% of beats covered within 20 ms\n", k.name,
                checked, 100.0 * share);
    EXPECT_GE(share, k.minCovered) << k.name;
    EXPECT_LE(share, k.maxCovered) << k.name;
    if (k.maxCovered == 0.0) EXPECT_EQ(checked, 0) << k.name;
  }
}

// While moving, a pulse too weak for the threshold leaves an interval of two
// tracked ones, and a jolt's upstroke taken for the beat shifts it off both
// neighbours' pace. Where the cleaned pulse has a peak that mends both
// intervals, the beat is put or moved there and both come out checked;
// every eighth pulse so, on the model pulse at 120 per minute with the
// acceleration steady (the canceller takes nothing out). Without the
// tracked rate nothing is checked.
TEST(RobustBeatDetector, MovingMissedAndShiftedBeatsAreMended) {
  struct Case {
    const char *name;
    double weakShare;  // of the eighth pulse's size
    double jolt;       // size of an upstroke 0.3 intervals before it
    bool rate;
    double minCovered, maxCovered;
  };
  for (const Case &k : {Case{"steady", 1.0, 0.0, true, 0.97, 1.0}, Case{"weak pulse", 0.25, 0.0, true, 0.97, 1.0},
                        Case{"jolt", 1.0, 1.5, true, 0.97, 1.0}, Case{"jolt, no rate", 1.0, 1.5, false, 0.0, 0.0}}) {
    SCOPED_TRACE(k.name);
    const double ibi = 0.5;
    std::vector<double> beats;
    for (double t = 0.5; t < 95; t += ibi) beats.push_back(t);
    RobustBeatDetector *det = nullptr;
    RobustBeatDetector_init(&det, kRate);
    Detection run;
    RobustBeatDetector_setCallback(det, onInterval, &run);
    RobustBeatDetector_setMotion(det, 1);
    RobustBeatDetector_setExpectedRate(det, k.rate ? 120.0f : NAN);
    int acc = 0;
    for (int n = 0; n < static_cast<int>(90 * kRate); ++n) {
      const double t = (n + 1) / kRate;
      for (; (acc + 1) / 32.0 <= t; ++acc)
        RobustBeatDetector_addAcc(det, 0.0f, 0.0f, 1.0f, kStart + (acc + 1) / 32.0, 0);
      double v = 0;
      for (size_t j = 0; j < beats.size(); ++j) {
        if (std::fabs(t - beats[j]) > 1.0) continue;
        const bool odd = j % 8 == 7;
        v += (odd ? k.weakShare : 1.0) * modelPulse(t - beats[j], ibi, 0.3);
        const double tau = t - (beats[j] - 0.3 * ibi);
        if (odd && k.jolt > 0 && std::fabs(tau) < 0.04)
          v += k.jolt * (0.5 + 0.5 * std::cos(3.14159265358979 * tau / 0.04));
      }
      RobustBeatDetector_addPpg(det, static_cast<float>(20000 - 200 * v), kStart + t, 0);
    }
    RobustBeatDetector_finish(det);
    RobustBeatDetector_dealloc(det);
    int inside = 0, covered = 0, checked = 0;
    for (const Interval &i : run.intervals) checked += (i.flags & ROBUST_IBI_MOTION_CHECKED) != 0;
    for (size_t b = 1; b < beats.size(); ++b) {
      if (beats[b] < kLearn + 6 || beats[b] > 85) continue;
      ++inside;
      for (const Interval &i : run.intervals) {
        // The cleaned pulse's beats come some tens of ms after the peak.
        const double late = i.time - beats[b];
        if (i.flags == ROBUST_IBI_MOTION_CHECKED && late > -0.02 && late < 0.15 && std::fabs(i.ibi - ibi) <= 0.02) {
          ++covered;
          break;
        }
      }
    }
    const double share = static_cast<double>(covered) / std::max(inside, 1);
    std::printf("[ figures ] moving, %s: %d checked intervals, %.1f%% of beats covered within 20 ms\n", k.name, checked,
                100.0 * share);
    EXPECT_GE(share, k.minCovered);
    EXPECT_LE(share, k.maxCovered);
    if (!k.rate) EXPECT_EQ(checked, 0);
  }
}

// A minute of hostile input (NaN, infinities, huge and denormal values,
// repeated, backward and NaN times, absurd expected rates), then a minute of
// real signal: nothing crashes, what comes out is finite, and the detector
// finds the beats again.
TEST(RobustBeatDetector, RecoversFromHostileInput) {
  const sim::Recording rec = restRecording(0.2, 41, 120);
  const float specials[] = {NAN, INFINITY, -INFINITY, 3.0e38f, -3.0e38f, 1e-40f, 0.0f};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, 40);
  const Detection run = detect(rec, Rate::Unknown, [&](size_t k, double t, Sample &s) {
    if (t >= 60.0) return;
    const int r = pick(rng);
    if (r < static_cast<int>(std::size(specials))) s.value = specials[r];
    if (r == 20) s.filled = 1;
    (void)k;
  });
  int outside = 0;
  for (const Interval &i : run.intervals) {
    EXPECT_TRUE(std::isfinite(i.time));
    if ((i.flags & ROBUST_IBI_GAP) == 0) {
      EXPECT_TRUE(std::isfinite(i.ibi) && i.ibi > 0.2f && i.ibi < 3.0f) << i.ibi;
      if (i.time > 60.0) ++outside;
    }
  }
  int truths = 0, matched = 0;
  for (double b : rec.truth.beatTimes) {
    if (b < 66.0 || b > 118.0) continue;
    ++truths;
    if (std::fabs(nearest(run.beats, b)) <= 0.02) ++matched;
  }
  EXPECT_GE(matched, truths * 97 / 100);
  EXPECT_GT(outside, 40);

  RobustBeatDetector *d = nullptr;
  RobustBeatDetector_init(&d, kRate);
  for (int k = 0; k < 1000; ++k) RobustBeatDetector_addPpg(d, 1000.0f, k % 3 == 0 ? NAN : 1.0 - 0.001 * k, 0);
  RobustBeatDetector_setExpectedRate(d, 1e30f);
  RobustBeatDetector_finish(d);
  RobustBeatDetector_dealloc(d);
  RobustBeatDetector_dealloc(nullptr);
  RobustBeatDetector *bad = nullptr;
  RobustBeatDetector_init(&bad, 0.0);
  EXPECT_EQ(bad, nullptr);
  RobustBeatDetector_init(&bad, NAN);
  EXPECT_EQ(bad, nullptr);
  RobustBeatDetector_addPpg(nullptr, 1.0f, 1.0, 0);
}

// Two detectors fed alternately give what each gives alone: all state is in
// the record. The samples go through without a single allocation.
TEST(RobustBeatDetector, StateIsPerInstanceAndSamplesDoNotAllocate) {
  const sim::Recording a = restRecording(0.3, 31, 60), b = restRecording(-1, 32, 60);
  const Detection aloneA = detect(a, Rate::Unknown), aloneB = detect(b, Rate::Unknown);
  RobustBeatDetector *da = nullptr, *db = nullptr;
  RobustBeatDetector_init(&da, kRate);
  RobustBeatDetector_init(&db, kRate);
  Detection ra, rb;
  RobustBeatDetector_setCallback(da, onInterval, &ra);
  RobustBeatDetector_setCallback(db, onInterval, &rb);
  ra.intervals.reserve(1000);
  rb.intervals.reserve(1000);
  long allocations = 0;
  {
    tavric_test::AllocationScope scope;
    for (size_t k = 0; k < a.raw.bvp.size(); ++k) {
      const double t = kStart + static_cast<double>(k + 1) / kRate;
      const bool on = a.truth.onWristAt(t - kStart);
      RobustBeatDetector_setOnWrist(da, on ? 1 : 0);
      RobustBeatDetector_setOnWrist(db, b.truth.onWristAt(t - kStart) ? 1 : 0);
      RobustBeatDetector_addPpg(da, static_cast<float>(a.raw.bvp[k].second), t, 0);
      RobustBeatDetector_addPpg(db, static_cast<float>(b.raw.bvp[k].second), t, 0);
      // A still band's acceleration into one: the pulse waits in the queue,
      // read as before.
      if (k % 2 == 1) RobustBeatDetector_addAcc(da, 0.0f, 0.0f, 1.0f, t, 0);
    }
    RobustBeatDetector_finish(da);
    RobustBeatDetector_finish(db);
    allocations = scope.count();
  }
  EXPECT_EQ(allocations, 0);
  RobustBeatDetector_dealloc(da);
  RobustBeatDetector_dealloc(db);
  ASSERT_EQ(ra.intervals.size(), aloneA.intervals.size());
  ASSERT_EQ(rb.intervals.size(), aloneB.intervals.size());
  ASSERT_GT(ra.intervals.size(), 40u);
  for (size_t i = 0; i < ra.intervals.size(); ++i) {
    EXPECT_EQ(ra.intervals[i].time, aloneA.intervals[i].time);
    EXPECT_EQ(ra.intervals[i].ibi, aloneA.intervals[i].ibi);
    EXPECT_EQ(ra.intervals[i].flags, aloneA.intervals[i].flags);
  }
  for (size_t i = 0; i < rb.intervals.size(); ++i) EXPECT_EQ(rb.intervals[i].ibi, aloneB.intervals[i].ibi);
}

// The BIDMC development recordings (fingertip PPG of patients at rest) as a
// band would send them, through the robust analytics (tracker and detector
// together, as the decoder runs them), scored against R-R intervals of lead
// II: each interval is matched to the R-R interval nearest to it after the
// one delay that lines most of them up (the monitor's trace lags the R wave
// by up to an interval and more). tools/evaluate/evaluate_beats.py gives the
// same figures per recording through the encoder and decoder.
struct BidmcFixture {
  std::vector<float> ppg;  // sample k at (k + 1) / 64 s
  std::vector<double> r;   // s
};

bool readBidmc(const std::string &path, BidmcFixture *out) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char magic[8];
  int32_t n = 0, m = 0;
  bool ok = std::fread(magic, 1, 8, f) == 8 && std::memcmp(magic, "TVBIDMC1", 8) == 0 && std::fread(&n, 4, 1, f) == 1 &&
            std::fread(&m, 4, 1, f) == 1 && n > 0 && m > 0;
  if (ok) {
    out->ppg.resize(static_cast<size_t>(n));
    out->r.resize(static_cast<size_t>(m));
    ok = std::fread(out->ppg.data(), 4, out->ppg.size(), f) == out->ppg.size() &&
         std::fread(out->r.data(), 8, out->r.size(), f) == out->r.size();
  }
  std::fclose(f);
  return ok;
}

struct IntervalScore {
  double cleanWithin;  // share of clean intervals within 20 ms of their R-R interval
  double coverage;     // share of normal R-R intervals matched so by a clean one
};

IntervalScore scoreAgainstEcg(const std::vector<Interval> &intervals, const std::vector<double> &r) {
  // For one delay: the R-R interval (index of its closing R) each interval
  // matches, -1 when its two beats are not both near R peaks less the delay.
  auto match = [&](double lag, const Interval &i) -> long {
    const double close = i.time - lag, open = close - i.ibi;
    size_t j = static_cast<size_t>(std::lower_bound(r.begin(), r.end(), close) - r.begin());
    if (j >= r.size() || (j > 1 && close - r[j - 1] < r[j] - close)) --j;
    if (j < 1 || std::fabs(r[j] - close) > 0.12 || std::fabs(r[j - 1] - open) > 0.12) return -1;
    return static_cast<long>(j);
  };
  auto good = [&](double lag, const Interval &i) {
    const long j = match(lag, i);
    return j > 0 && std::fabs(i.ibi - (r[static_cast<size_t>(j)] - r[static_cast<size_t>(j) - 1])) <= 0.020;
  };
  auto agreeing = [&](double lag) {
    int n = 0;
    for (const Interval &i : intervals) n += good(lag, i);
    return n;
  };
  double lag = 0;
  int best = -1;
  for (int k = 0; k < 150; ++k) {
    const int n = agreeing(0.01 * k);
    if (n > best) best = n, lag = 0.01 * k;
  }
  const double coarse = lag;
  for (int k = -10; k <= 10; ++k) {
    const int n = agreeing(coarse + 0.001 * k);
    if (n > best) best = n, lag = coarse + 0.001 * k;
  }
  std::vector<bool> covered(r.size(), false);
  int clean = 0, within = 0;
  for (const Interval &i : intervals) {
    // Clean as a user filters them: an interval in unusable optics
    // (ROBUST_IBI_LOW_QUALITY) is not, though the detector passed it.
    if (i.flags != 0) continue;
    ++clean;
    if (good(lag, i)) {
      ++within;
      covered[static_cast<size_t>(match(lag, i))] = true;
    }
  }
  // Normal R-R intervals: within 20 % of the median of the 11 around them.
  int normal = 0, normalCovered = 0;
  const double from = intervals.front().time - lag, to = intervals.back().time - lag;
  for (size_t j = 1; j < r.size(); ++j) {
    if (r[j] < from || r[j] > to) continue;
    std::vector<double> around;
    for (size_t k = std::max<size_t>(1, j > 5 ? j - 5 : 1); k <= std::min(r.size() - 1, j + 5); ++k)
      around.push_back(r[k] - r[k - 1]);
    const double median = percentile(around, 0.5), rr = r[j] - r[j - 1];
    if (std::fabs(rr - median) > 0.2 * median) continue;
    ++normal;
    normalCovered += covered[j];
  }
  return {clean > 0 ? static_cast<double>(within) / clean : 0.0,
          normal > 0 ? static_cast<double>(normalCovered) / normal : 0.0};
}

void onRobustInterval(void *userData, double time, float ibi, int flags) {
  static_cast<std::vector<Interval> *>(userData)->push_back({time - kStart, ibi, flags});
}

TEST(RobustBeatDetector, BidmcIntervalsAgainstTheEcg) {
  const char *env = std::getenv("TAVRIC_BIDMC_DIR");
  const std::string data = env && *env ? env : "/work/shared/data/bidmc";
  if (access((data + "/bidmc_01_Signals.csv").c_str(), R_OK) != 0)
    GTEST_SKIP() << "BIDMC recordings not found in " << data << " (set TAVRIC_BIDMC_DIR)";
  const std::string fixtures = tavric_test::exeDir() + "/bidmc_fixtures";
  if (access((fixtures + "/26.bin").c_str(), R_OK) != 0) {
    if (std::system("/usr/bin/python3 -c 'import scipy.signal' 2>/dev/null") != 0)
      GTEST_SKIP() << "/usr/bin/python3 with scipy (python3-scipy) is needed to encode the recordings";
    const std::string cmd = "/usr/bin/python3 " TAVRIC_SOURCE_DIR "/tests/data/robust/encode_bidmc.py '" + data +
                            "' '" + fixtures + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  double sumWithin = 0, sumCoverage = 0, worstWithin = 1;
  int recordings = 0;
  for (int number = 1; number <= 26; ++number) {
    char name[8];
    std::snprintf(name, sizeof name, "%02d", number);
    BidmcFixture fx;
    ASSERT_TRUE(readBidmc(fixtures + "/" + name + ".bin", &fx)) << name;
    std::vector<Interval> intervals;
    RobustAnalyticsCallbacks cb{};
    cb.userData = &intervals;
    cb.interval = onRobustInterval;
    RobustAnalytics *a = nullptr;
    RobustAnalytics_init(&a, kRate, kRate / 2, &cb);
    ASSERT_NE(a, nullptr);
    for (size_t k = 0; k < fx.ppg.size(); ++k) {
      const double t = kStart + static_cast<double>(k + 1) / kRate;
      if (k % 2 == 1) RobustAnalytics_addAcc(a, 0.0f, 0.0f, 1.0f, t, 0);  // lying still
      RobustAnalytics_addPpg(a, fx.ppg[k], t, 0);
    }
    RobustAnalytics_finish(a);
    RobustAnalytics_dealloc(a);
    ASSERT_GT(intervals.size(), 100u) << name;
    const IntervalScore s = scoreAgainstEcg(intervals, fx.r);
    std::printf("[ bidmc ] %s: clean intervals within 20 ms %.3f, normal ECG intervals covered %.3f\n", name,
                s.cleanWithin, s.coverage);
    sumWithin += s.cleanWithin;
    sumCoverage += s.coverage;
    worstWithin = std::min(worstWithin, s.cleanWithin);
    ++recordings;
  }
  const double within = sumWithin / recordings, coverage = sumCoverage / recordings;
  std::printf("[ bidmc ] mean: within %.3f, covered %.3f; worst within %.3f\n", within, coverage, worstWithin);
  // Regression bounds a little under the figures measured when they were
  // set (mean 0.963 within, 0.904 covered, worst 0.820 on 19; with flag 64
  // counted, once it judged only what no usable window holds: 0.963, 0.902,
  // 0.823, where one window's verdict had given 0.856 covered); with beats
  // timed by the peak alone, evaluate_beats.py measured 0.916 and 0.840.
  EXPECT_GE(within, 0.95);
  EXPECT_GE(coverage, 0.89);
  EXPECT_GE(worstWithin, 0.78);
}

}  // namespace
