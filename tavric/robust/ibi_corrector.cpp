#include "tavric/robust/ibi_corrector.h"
#include "tavric/robust/ibi_corrector_internal.h"
#include "tavric/robust/math_internal.h"
#include "tavric/robust/time_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace {

using tavric::robust::median;

// Lipponen & Tarvainen 2019: thresholds are 5.2 quartile deviations over 91
// intervals, the local median spans 11, and the ectopic regions of the
// (S11, S12) plane are bounded by S12 = -c1 S11 -+ c2.
constexpr int kStatsLength = 91;
constexpr double kThresholdScale = 5.2;
constexpr int kMedianHistory = 8;  // plus the interval and its two successors: 11
constexpr double kC1 = 0.13;
constexpr double kC2 = 0.17;
constexpr double kLongShortMedianLimit = 3.0;
// Decisions wait for this many successors (S22 and the extra-beat merge).
constexpr int kLookAhead = 2;
constexpr int kPendingCapacity = 8;
constexpr int kMaxSplit = 4;
// A perfectly regular series has no spread at all; below these the
// thresholds would flag the timing noise of the detector itself.
constexpr double kThresholdFloor = 0.02;      // s
constexpr int kSettledStats = 16;             // intervals before the quartiles are trusted
constexpr double kEarlyThresholdShare = 0.1;  // of the median, until then
constexpr double kMinIbi = 0.2;
constexpr double kMaxIbi = 3.0;

struct Item {
  double time;
  double rr;
  int flags;
};

template <int N>
struct Ring {
  std::array<double, N> values{};
  int next = 0;
  int count = 0;
  void push(double v) {
    values[static_cast<size_t>(next)] = v;
    next = (next + 1) % N;
    count = std::min(count + 1, N);
  }
};

// Quartile deviation, (Q3 - Q1) / 2, with the quartiles at the nearest ranks.
double quartileDeviation(const Ring<kStatsLength> &ring, std::array<double, kStatsLength> &scratch) {
  const int n = ring.count;
  if (n < 2) return 0.0;
  std::copy_n(ring.values.begin(), n, scratch.begin());
  double *v = scratch.data();
  const int q1 = (n - 1) / 4;
  const int q3 = (3 * (n - 1)) / 4;
  std::nth_element(v, v + q3, v + n);
  const double upper = v[q3];
  std::nth_element(v, v + q1, v + q3);
  return 0.5 * (upper - v[q1]);
}

}  // namespace

struct RobustIbiCorrector {
  RobustIbiCallback callback;
  void *userData;
  std::array<Item, kPendingCapacity> pending;
  int pendingCount;
  Ring<kMedianHistory> recent;     // accepted intervals, for the local median
  Ring<kStatsLength> differences;  // |dRR| of accepted intervals
  Ring<kStatsLength> deviations;   // |mRR| of accepted intervals
  std::array<double, kStatsLength> scratch;
  bool haveLast;
  double lastRr;  // last accepted interval: the reference of the next dRR
};

namespace {

// The flags an interval keeps through a correction: how it was measured.
// Merged with an interval that moved unchecked, a checked one is not.
int carried(int flags) {
  flags &= ROBUST_IBI_MOTION | ROBUST_IBI_MOTION_CHECKED;
  return (flags & ROBUST_IBI_MOTION) != 0 ? ROBUST_IBI_MOTION : flags;
}

void emit(RobustIbiCorrector &c, double time, double rr, int flags) {
  if ((flags & ROBUST_IBI_MOTION) != 0) flags &= ~ROBUST_IBI_MOTION_CHECKED;
  if (c.callback != nullptr) c.callback(c.userData, time, static_cast<float>(rr), flags);
}

// Takes an accepted value into the statistics the next decisions use.
void accept(RobustIbiCorrector &c, double rr, double med) {
  if (c.haveLast) c.differences.push(std::fabs(rr - c.lastRr));
  if (std::isfinite(med)) {
    const double m = rr - med;
    c.deviations.push(std::fabs(m < 0 ? 2.0 * m : m));
  }
  c.recent.push(rr);
  c.lastRr = rr;
  c.haveLast = true;
}

void pop(RobustIbiCorrector &c, int n) {
  std::copy(c.pending.begin() + n, c.pending.begin() + c.pendingCount, c.pending.begin());
  c.pendingCount -= n;
}

double threshold(RobustIbiCorrector &c, const Ring<kStatsLength> &ring, double med) {
  double th = std::max(kThresholdScale * quartileDeviation(ring, c.scratch), kThresholdFloor);
  if (ring.count < kSettledStats && std::isfinite(med)) th = std::max(th, kEarlyThresholdShare * med);
  return th;
}

// Decides the oldest pending interval with whatever successors are there.
// What the decision on the oldest held interval reads: the interval and up
// to two successors, the local median, both thresholds, and the
// differences normalised by them.
struct Decision {
  Item first;
  int ahead;  // successors held
  double rr0, rr1, rr2;
  double med, th1, th2;
  double d0, d1, d2, m0;
};

Decision measure(RobustIbiCorrector &c) {
  Decision d{};
  d.first = c.pending[0];
  d.ahead = c.pendingCount - 1;
  d.rr0 = d.first.rr;
  d.rr1 = d.ahead >= 1 ? c.pending[1].rr : NAN;
  d.rr2 = d.ahead >= 2 ? c.pending[2].rr : NAN;

  std::array<double, kMedianHistory + 1 + kLookAhead> window{};
  int n = 0;
  for (int k = 0; k < c.recent.count; ++k) window[static_cast<size_t>(n++)] = c.recent.values[static_cast<size_t>(k)];
  for (int k = 0; k <= std::min(d.ahead, kLookAhead); ++k)
    window[static_cast<size_t>(n++)] = c.pending[static_cast<size_t>(k)].rr;
  d.med = median(window.data(), n);
  d.th1 = threshold(c, c.differences, d.med);
  d.th2 = threshold(c, c.deviations, d.med);

  // Normalised successive differences; missing ones count as no change.
  d.d0 = c.haveLast ? (d.rr0 - c.lastRr) / d.th1 : 0.0;
  d.d1 = d.ahead >= 1 ? (d.rr1 - d.rr0) / d.th1 : 0.0;
  d.d2 = d.ahead >= 2 ? (d.rr2 - d.rr1) / d.th1 : 0.0;
  d.m0 = d.rr0 - d.med;
  if (d.m0 < 0) d.m0 *= 2.0;
  d.m0 /= d.th2;
  return d;
}

// Ectopic beat: the paper's (S11, S12) test at the successor, so that the
// short-long (or long-short) pair is still held and both intervals can be
// replaced. Their mean keeps the beats around the pair where they were.
// The test also passes one interval early when the normal interval before
// the pair happens to differ a little from its predecessor; the jump inside
// a real pair is the largest of the three, which tells the two apart.
// True when the pair was replaced.
bool replaceEctopicPair(RobustIbiCorrector &c, const Decision &d) {
  if (d.ahead < 2) return false;
  const double s11 = d.d1;
  const double s12 = s11 > 0 ? std::max(d.d0, d.d2) : std::min(d.d0, d.d2);
  const bool pattern = (s11 > 1 && s12 < -kC1 * s11 - kC2) || (s11 < -1 && s12 > -kC1 * s11 + kC2);
  if (!(pattern && std::fabs(d.d1) >= std::fabs(d.d2))) return false;
  const double mean = 0.5 * (d.rr0 + d.rr1);
  const int flags = ROBUST_IBI_ECTOPIC | carried(d.first.flags | c.pending[1].flags);
  const double second = c.pending[1].time;
  pop(c, 2);
  emit(c, second - mean, mean, flags);
  accept(c, mean, d.med);
  emit(c, second, mean, flags);
  accept(c, mean, d.med);
  return true;
}

// Long or short interval: a long one that is a whole number of median
// intervals is split (missed beats), a short one that makes a median
// interval with its successor is merged (an extra beat), anything else is
// left as measured and flagged. True when the interval was long or short.
bool mendLongShort(RobustIbiCorrector &c, const Decision &d) {
  const double s21 = d.d0;
  const double s22 = s21 >= 0 ? std::min(d.d1, d.d2) : std::max(d.d1, d.d2);
  // An interval no farther from the local median than the threshold is not
  // long or short itself, whatever the pattern: the S22 term looks two
  // intervals ahead and would otherwise blame a normal interval for the
  // artefact that follows it.
  const bool longShort =
      (std::fabs(d.d0) > 1 && std::fabs(d.m0) > 1 && ((s21 > 1 && s22 < -1) || (s21 < -1 && s22 > 1))) ||
      std::fabs(d.m0) > kLongShortMedianLimit;
  if (!longShort) return false;
  const Item &first = d.first;
  const double rr0 = d.rr0, med = d.med;
  if (rr0 > med) {
    const int parts = static_cast<int>(std::lround(rr0 / med));
    if (parts >= 2 && parts <= kMaxSplit && std::fabs(rr0 / parts - med) < d.th2) {
      const double part = rr0 / parts;
      const int flags = ROBUST_IBI_MISSED | carried(first.flags);
      pop(c, 1);
      for (int k = 1; k <= parts; ++k) {
        emit(c, first.time - rr0 + k * part, part, flags);
        accept(c, part, med);
      }
      return true;
    }
  } else if (d.ahead >= 1 && std::fabs(rr0 + d.rr1 - med) < d.th2) {
    // The merged interval is decided again, so a run of extra beats merges
    // step by step, and a merge that still looks wrong is caught.
    c.pending[1].rr = rr0 + d.rr1;
    c.pending[1].flags |= ROBUST_IBI_EXTRA | carried(first.flags);
    pop(c, 1);
    return true;
  }
  pop(c, 1);
  emit(c, first.time, rr0, first.flags | ROBUST_IBI_LONG_SHORT);
  // Left as measured, so kept out of the statistics; the next difference
  // is taken against the local median instead.
  if (std::isfinite(med)) {
    c.lastRr = med;
    c.haveLast = true;
  }
  return true;
}

void decideOldest(RobustIbiCorrector &c) {
  const Decision d = measure(c);
  if (replaceEctopicPair(c, d) || mendLongShort(c, d)) return;
  pop(c, 1);
  emit(c, d.first.time, d.rr0, d.first.flags);
  accept(c, d.rr0, d.med);
}

void drain(RobustIbiCorrector &c, int keep) {
  while (c.pendingCount > keep) decideOldest(c);
}

}  // namespace

namespace tavric::robust {

void forgetRhythm(RobustIbiCorrector *p) {
  if (p == nullptr) return;
  drain(*p, 0);
  p->recent = {};
  p->differences = {};
  p->deviations = {};
  p->haveLast = false;
}

}  // namespace tavric::robust

extern "C" {

void RobustIbiCorrector_init(RobustIbiCorrector **p) {
  if (p == nullptr) return;
  RobustIbiCorrector_dealloc(*p);
  *p = static_cast<RobustIbiCorrector *>(std::calloc(1, sizeof(RobustIbiCorrector)));
}

void RobustIbiCorrector_dealloc(RobustIbiCorrector *p) { std::free(p); }

void RobustIbiCorrector_setCallback(RobustIbiCorrector *p, RobustIbiCallback cb, void *userData) {
  if (p == nullptr) return;
  p->callback = cb;
  p->userData = userData;
}

void RobustIbiCorrector_addInterval(RobustIbiCorrector *p, double time, float ibiSeconds, int flags) {
  if (p == nullptr) return;
  const double rr = ibiSeconds;
  const bool usable =
      std::isfinite(rr) && tavric::robust::usableTime(time) && rr >= kMinIbi && rr <= kMaxIbi && (flags & ROBUST_IBI_GAP) == 0;
  if (!usable) {
    // The series breaks here: what is held is decided without successors.
    drain(*p, 0);
    emit(*p, time, rr, flags | ROBUST_IBI_GAP);
    p->haveLast = false;
    return;
  }
  p->pending[static_cast<size_t>(p->pendingCount++)] = {time, rr, carried(flags)};
  drain(*p, kLookAhead);
}

void RobustIbiCorrector_finish(RobustIbiCorrector *p) {
  if (p == nullptr) return;
  drain(*p, 0);
}

}  // extern "C"
