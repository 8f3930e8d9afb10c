// The offline decomposition: the live path's conditioning and detector over
// a whole array, with what only an array allows: flagged stretches bridged
// linearly from both sides, smoothing without phase lag, and the tonic
// driver read from the quiet driver on either side of each moment (the
// inter-impulse fit of continuous decomposition analysis, Benedek & Kaernbach
// 2010, as a local mean of the driver where it sits at its local floor).
// The model's time constants are fitted to the recording's own isolated
// responses first, as continuous decomposition analysis fits them per
// recording: a response that recovers faster than the model leaves a dip in
// the driver after it, which pulls the tonic driver down and the response's
// amplitude up (up to ~40 % for a recovery constant of 1.5 s against 2 s).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "tavric/eda/eda_offline.h"

#include "tavric/eda/eda_arrays_internal.h"
#include "tavric/eda/eda_core_internal.h"

namespace {

using tavric::eda::Conditioner;
using tavric::eda::Detector;
using tavric::eda::Reporter;

constexpr double kInternalRate = 16.0;
constexpr uint32_t kBreakBefore = 1u << 31;  // working bit: a restart before this sample
constexpr double kFloorWindowS = 2.0;        // half-width of the driver's local floor
constexpr double kTonicWindowS = 4.0;        // half-width of the tonic driver's local mean
// The time-constant fit. A response is fitted over [onset - kFitBeforeS,
// onset + kFitAfterS] (two recovery constants of a slow 4-s recovery) when
// it is at least kFitMinUs, no other response of more than kFitOverlap of
// its size starts from kFitClearS before it (an earlier one's tail still
// bends the level) to the window's end, and the window holds no flagged
// sample; the largest kFitResponses such are fitted, every
// rate / kFitRate-th sample, and at least kFitLeast must fit.
constexpr double kFitBeforeS = 1.0, kFitAfterS = 8.0, kFitClearS = 8.0;
constexpr double kFitMinUs = 0.1, kFitOverlap = 0.1, kFitRate = 4.0;
constexpr size_t kFitResponses = 16, kFitLeast = 3;
// Largest residual (RMS) of a fit kept: this share of the amplitude, plus noise.
constexpr double kFitResidual = 0.02, kFitNoiseUs = 0.003;

// Working arrays are given back as soon as they are read, so that a day's
// stretch holds as few of them at once as it can.
void release(std::vector<double> &v) { std::vector<double>().swap(v); }

struct Segment {
  int64_t begin, end;  // input samples [begin, end)
};

// Time constants searched: tau1 0.3-1.6 s, tau2 1-8 s, both on a geometric
// grid, and the onset within +-0.75 s of the rise's (read off the smoothed
// level) in steps of 0.047 s.
constexpr int kFitTau1 = 15, kFitTau2 = 17, kFitShifts = 33;
constexpr double kFitShiftS = 0.75;
double fitTau1(int k) { return 0.3 * std::pow(1.6 / 0.3, k / double(kFitTau1 - 1)); }
double fitTau2(int k) { return 1.0 * std::pow(8.0, k / double(kFitTau2 - 1)); }
double fitShift(int k) { return -kFitShiftS + 2.0 * kFitShiftS * k / double(kFitShifts - 1); }

// What the kernel of every grid point needs apart from the window's times:
// the same for every response, so worked out once per recording rather than
// at each of the ~450 points searched per response (the powers, logarithms
// and exponentials were a third of the fit's cost at 4 Hz).
struct FitGrid {
  std::array<double, kFitTau1> tau1{};
  std::array<double, kFitTau2> tau2{};
  // 1 / the peak of exp(-t / tau2) - exp(-t / tau1); 0 where tau2 < 1.3 tau1
  // (too close to tell apart: not searched).
  std::array<std::array<double, kFitTau2>, kFitTau1> norm{};
  std::array<std::array<double, kFitShifts>, kFitTau1> lead1{};  // exp(shift / tau1)
  std::array<std::array<double, kFitShifts>, kFitTau2> lead2{};  // exp(shift / tau2)

  FitGrid() {
    for (int k = 0; k < kFitTau1; ++k) tau1[static_cast<size_t>(k)] = fitTau1(k);
    for (int k = 0; k < kFitTau2; ++k) tau2[static_cast<size_t>(k)] = fitTau2(k);
    for (size_t k1 = 0; k1 < tau1.size(); ++k1) {
      const double a1 = tau1[k1];
      for (size_t k2 = 0; k2 < tau2.size(); ++k2) {
        const double a2 = tau2[k2];
        if (a2 < 1.3 * a1) continue;
        const double tp = std::log(a2 / a1) * a1 * a2 / (a2 - a1);
        norm[k1][k2] = 1.0 / (std::exp(-tp / a2) - std::exp(-tp / a1));
      }
      for (int ks = 0; ks < kFitShifts; ++ks) lead1[k1][static_cast<size_t>(ks)] = std::exp(fitShift(ks) / a1);
    }
    for (size_t k2 = 0; k2 < tau2.size(); ++k2) {
      for (int ks = 0; ks < kFitShifts; ++ks) lead2[k2][static_cast<size_t>(ks)] = std::exp(fitShift(ks) / tau2[k2]);
    }
  }
};

// One response's window, y at t (s from its detected onset), fitted by
// least squares with y = c0 + c1 t + c2 t^2 + a bateman(t - shift; tau1,
// tau2), a > 0. The quadratic takes the level it rides on: a tonic level
// swinging over a minute bends by up to ~0.1 uS over the window, which a
// straight line leaves to the response's tail (tau1 read 0.3 s slow and
// tau2 20 % fast on the benchmark, measured). The linear coefficients are
// solved for each grid point (against an orthonormal basis of the
// quadratic); the grid is searched at every second point, then around the
// best at every point. Returns false when no grid point gives a rising
// response or the best leaves more than noise unexplained.
bool fitResponse(const FitGrid &grid, const std::vector<double> &t, const std::vector<double> &y, double &tau1,
                 double &tau2) {
  const size_t n = t.size();
  if (n < 8) return false;
  // Orthonormal 1, u, u^2 (Gram-Schmidt; u = t - mean, 0.5 s scale).
  double tm = 0;
  for (double v : t) tm += v;
  tm /= static_cast<double>(n);
  std::vector<double> basis(3 * n);
  for (size_t i = 0; i < n; ++i) {
    const double u = (t[i] - tm) * 0.5;
    basis[i] = 1.0;
    basis[n + i] = u;
    basis[2 * n + i] = u * u;
  }
  for (size_t k = 0; k < 3; ++k) {
    double *bk = &basis[k * n];
    for (size_t j = 0; j < k; ++j) {
      const double *bj = &basis[j * n];
      double dot = 0;
      for (size_t i = 0; i < n; ++i) dot += bk[i] * bj[i];
      for (size_t i = 0; i < n; ++i) bk[i] -= dot * bj[i];
    }
    double norm = 0;
    for (size_t i = 0; i < n; ++i) norm += bk[i] * bk[i];
    if (!(norm > 1e-12)) return false;
    norm = 1.0 / std::sqrt(norm);
    for (size_t i = 0; i < n; ++i) bk[i] *= norm;
  }
  // y less the baseline: what the response has to explain.
  std::vector<double> r(y);
  for (size_t k = 0; k < 3; ++k) {
    const double *bk = &basis[k * n];
    double dot = 0;
    for (size_t i = 0; i < n; ++i) dot += r[i] * bk[i];
    for (size_t i = 0; i < n; ++i) r[i] -= dot * bk[i];
  }
  double rr = 0;
  for (double v : r) rr += v * v;
  // exp(-t / tau) for every tau of both grids, once.
  std::vector<double> e1(static_cast<size_t>(kFitTau1) * n), e2(static_cast<size_t>(kFitTau2) * n);
  for (int k = 0; k < kFitTau1; ++k)
    for (size_t i = 0; i < n; ++i)
      e1[static_cast<size_t>(k) * n + i] = std::exp(-t[i] / grid.tau1[static_cast<size_t>(k)]);
  for (int k = 0; k < kFitTau2; ++k)
    for (size_t i = 0; i < n; ++i)
      e2[static_cast<size_t>(k) * n + i] = std::exp(-t[i] / grid.tau2[static_cast<size_t>(k)]);
  // The first sample after each shifted onset.
  std::array<size_t, kFitShifts> firstAfter{};
  for (int ks = 0; ks < kFitShifts; ++ks)
    firstAfter[static_cast<size_t>(ks)] =
        static_cast<size_t>(std::upper_bound(t.begin(), t.end(), fitShift(ks)) - t.begin());
  // The part of the residual's energy the response explains (num^2 / den,
  // den the response's energy beyond the baseline), 0 when it would fall.
  double lastDen = 1;
  auto explained = [&](int k1, int k2, int ks) {
    const double norm = grid.norm[static_cast<size_t>(k1)][static_cast<size_t>(k2)];
    if (norm == 0.0) return 0.0;
    const double f1 = norm * grid.lead1[static_cast<size_t>(k1)][static_cast<size_t>(ks)];
    const double f2 = norm * grid.lead2[static_cast<size_t>(k2)][static_cast<size_t>(ks)];
    const double *p1 = &e1[static_cast<size_t>(k1) * n], *p2 = &e2[static_cast<size_t>(k2) * n];
    const double *q0 = &basis[0], *q1 = &basis[n], *q2 = &basis[2 * n];
    double bb = 0, rb = 0, d0 = 0, d1 = 0, d2 = 0;
    for (size_t i = firstAfter[static_cast<size_t>(ks)]; i < n; ++i) {
      const double b = f2 * p2[i] - f1 * p1[i];
      bb += b * b;
      rb += r[i] * b;
      d0 += q0[i] * b;
      d1 += q1[i] * b;
      d2 += q2[i] * b;
    }
    const double den = bb - d0 * d0 - d1 * d1 - d2 * d2;
    lastDen = den;
    return rb > 0 && den > 0 ? rb * rb / den : 0.0;
  };
  double best = 0, bestDen = 1;
  int b1 = -1, b2 = -1, bs = -1;
  auto consider = [&](int k1, int k2, int ks) {
    if (k1 < 0 || k1 >= kFitTau1 || k2 < 0 || k2 >= kFitTau2 || ks < 0 || ks >= kFitShifts) return;
    const double v = explained(k1, k2, ks);
    if (v > best) {
      best = v;
      bestDen = lastDen;
      b1 = k1;
      b2 = k2;
      bs = ks;
    }
  };
  for (int k1 = 0; k1 < kFitTau1; k1 += 2)
    for (int k2 = 0; k2 < kFitTau2; k2 += 2)
      for (int ks = 0; ks < kFitShifts; ks += 8) consider(k1, k2, ks);
  if (b1 < 0) return false;
  // The onset matters most: at 4 Hz a rise misplaced by 0.1 s was read with
  // a tau1 0.3 s slow. Its step halves down to 0.047 s while the time
  // constants move by one grid step around the best.
  for (int step = 4; step >= 1; step /= 2) {
    const int c1 = b1, c2 = b2, cs = bs;
    for (int k1 = c1 - 1; k1 <= c1 + 1; ++k1)
      for (int k2 = c2 - 1; k2 <= c2 + 1; ++k2)
        for (int ks = cs - step; ks <= cs + step; ks += step) consider(k1, k2, ks);
  }
  // A window the model does not fit (a second response in it, or the tail
  // of an earlier one bending the level) says nothing of the time constants.
  const double rest = std::max(0.0, rr - best);
  const double amp = std::sqrt(best / bestDen);
  if (!(std::sqrt(rest / static_cast<double>(n)) <= kFitResidual * amp + kFitNoiseUs)) return false;
  tau1 = grid.tau1[static_cast<size_t>(b1)];
  tau2 = grid.tau2[static_cast<size_t>(b2)];
  return true;
}

// The weighted median of v: the value where the weights of the values
// below and above it both stay under half.
double weightedMedian(const std::vector<double> &v, const std::vector<double> &w) {
  std::vector<size_t> order(v.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
  double total = 0, run = 0;
  for (double x : w) total += x;
  for (size_t i : order) {
    run += w[i];
    if (run >= 0.5 * total) return v[i];
  }
  return v[order.back()];
}

class Offline {
 public:
  Offline(const float *v, const uint32_t *f, const double *times, int64_t n, double rate, double t0,
          const EdaSettings &s, const EdaCallbacks &cb)
      : v_(v), f_(f), times_(times), n_(n), rate_(rate), t0_(t0), s_(s), fit_(tavric::eda::fitsTimeConstants(s)) {
    if (fit_) tavric::eda::fixDefaultTimeConstants(s_);
    rep_.callbacks = cb;
    rep_.minAmplitude = s.minAmplitudeUs;
    decimation_ = std::max(1, static_cast<int>(std::lround(rate / kInternalRate)));
    dt_ = decimation_ / rate;
    det_.model.init(s_.tau1S, s_.tau2S, dt_);
    det_.onsetShift = 0.25 * (tavric::eda::hannLength(1.0 / dt_) + 1) * dt_;
  }

  EdaModelUsed used_{};

  void run(const double *events, int32_t eventCount) {
    fed_.assign(static_cast<size_t>(n_), 0.0);
    tonic_.assign(static_cast<size_t>(n_), std::numeric_limits<double>::quiet_NaN());
    q_.assign(static_cast<size_t>(n_), 0u);
    condition();
    bridge();
    for (const Segment &seg : segments_) drivers_.push_back(smoothed(seg));
    used_.tau1S = s_.tau1S;
    used_.tau2S = s_.tau2S;
    used_.source = fit_ ? EDA_TAU_DEFAULT : EDA_TAU_GIVEN;
    double tau1 = 0, tau2 = 0;
    int fitted = 0;
    if (fit_ && fitModel(tau1, tau2, fitted)) {
      det_.model.init(tau1, tau2, dt_);
      used_.tau1S = static_cast<float>(tau1);
      used_.tau2S = static_cast<float>(tau2);
      used_.source = EDA_TAU_FITTED;
      used_.responsesFitted = fitted;
    }
    for (size_t k = 0; k < segments_.size(); ++k) split(segments_[k], drivers_[k]);
    for (auto &w : work_) release(w);
    report(events, eventCount);
  }

 private:
  struct SegmentDriver {
    std::vector<double> times, smoothed, phasic;
    double thOn = 0.02;
    int64_t endSample = 0;
  };

  double timeOf(int64_t i) const { return times_ ? times_[i] : t0_ + static_cast<double>(i) / rate_; }

  void condition() {
    Conditioner c;
    c.init(rate_, s_.bridgeS);
    for (int64_t i = 0; i < n_; ++i) {
      bool restart = false;
      const double ti = timeOf(i);
      // A gap longer than the bridge, or time running back, starts afresh.
      const bool gap = i > 0 && !(ti - timeOf(i - 1) > 0 && ti - timeOf(i - 1) <= s_.bridgeS);
      if (gap) c.clear();
      uint32_t q = c.classify(v_[i], f_ ? f_[i] : 0u, ti, restart);
      if (restart || gap) q |= kBreakBefore;
      if (std::isfinite(c.clearedFrom)) {
        for (int64_t k = i - 1; k >= 0 && timeOf(k) >= c.clearedFrom; --k) q_[static_cast<size_t>(k)] &= ~EDA_Q_STEP;
      }
      if (std::isfinite(c.retroFrom)) {
        for (int64_t k = i - 1; k >= 0 && timeOf(k) >= c.retroFrom; --k) q_[static_cast<size_t>(k)] |= EDA_Q_STEP;
      }
      q_[static_cast<size_t>(i)] = q;
      fed_[static_cast<size_t>(i)] = v_[i];
    }
  }

  struct Rise {
    double onset, amplitude;
    bool single;  // one onset: the rate of rise climbs to one peak and falls
  };

  // Whether v's rise over [from, to] has one peak in its rate: a second
  // response starting during the first's rise shows as a second one,
  // kSecondRate of the highest rate above the dip between them.
  static bool single(const std::vector<double> &v, size_t from, size_t to) {
    constexpr double kSecondRate = 0.2;
    if (to <= from + 1) return true;
    size_t top = from + 1;
    for (size_t j = from + 1; j <= to; ++j)
      if (v[j] - v[j - 1] > v[top] - v[top - 1]) top = j;
    const double margin = kSecondRate * (v[top] - v[top - 1]);
    double low = v[top] - v[top - 1];
    for (size_t j = top + 1; j <= to; ++j) {
      const double r = v[j] - v[j - 1];
      if (r > low + margin) return false;
      low = std::min(low, r);
    }
    low = v[top] - v[top - 1];
    for (size_t j = top; j-- > from + 1;) {
      const double r = v[j] - v[j - 1];
      if (r > low + margin) return false;
      low = std::min(low, r);
    }
    return true;
  }

  // The rises of the smoothed level: from each trough to the next peak,
  // extremes that stand kRiseHysteresisUs above noise, taking at most
  // kMaxRiseS (longer ones are the level moving). Peak minus trough stands
  // for the amplitude (less than the response's on a falling level); enough
  // to choose responses to fit without decomposing.
  std::vector<Rise> rises() const {
    constexpr double kRiseHysteresisUs = 0.005, kMaxRiseS = 4.0;
    std::vector<Rise> out;
    for (const SegmentDriver &sd : drivers_) {
      const std::vector<double> &v = sd.smoothed;
      bool climbing = false;
      size_t lo = 0, hi = 0;
      for (size_t j = 1; j < v.size(); ++j) {
        if (!climbing) {
          if (v[j] < v[lo])
            lo = j;
          else if (v[j] > v[lo] + kRiseHysteresisUs)
            climbing = true, hi = j;
        } else if (v[j] > v[hi]) {
          hi = j;
        } else if (v[j] < v[hi] - kRiseHysteresisUs) {
          // The trough may lie anywhere in a quiet stretch before the rise:
          // the onset is where the rise passes a tenth of its height.
          size_t on = hi;
          while (on > lo && v[on - 1] > v[lo] + 0.1 * (v[hi] - v[lo])) --on;
          if (sd.times[hi] - sd.times[on] <= kMaxRiseS) out.push_back({sd.times[on], v[hi] - v[lo], single(v, on, hi)});
          climbing = false;
          lo = j;
        }
      }
    }
    return out;
  }

  // The first sample at or after time t in the segment, or seg.end.
  int64_t indexAt(const Segment &seg, double t) const {
    int64_t lo = seg.begin, hi = seg.end;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (timeOf(mid) < t)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  // Fits the model's time constants to the isolated rises of the smoothed
  // level (each on its own window of the bridged input),
  // and takes the median of each; false when fewer than kFitLeast fit.
  bool fitModel(double &tau1, double &tau2, int &fitted) const {
    const std::vector<Rise> found = rises();
    std::vector<size_t> chosen;
    for (size_t i = 0; i < found.size(); ++i) {
      const double o = found[i].onset, a = found[i].amplitude;
      if (!(a >= kFitMinUs) || !found[i].single) continue;
      bool alone = true;
      // Rises are in time order within a segment: look at the neighbours.
      for (size_t j = i; j-- > 0 && alone && found[j].onset > o - kFitClearS;)
        alone = !(found[j].onset < o && found[j].amplitude > kFitOverlap * a);
      for (size_t j = i + 1; j < found.size() && alone && found[j].onset < o + kFitAfterS; ++j)
        alone = !(found[j].onset > o && found[j].amplitude > kFitOverlap * a);
      if (alone) chosen.push_back(i);
    }
    std::sort(chosen.begin(), chosen.end(),
              [&](size_t a, size_t b) { return found[a].amplitude > found[b].amplitude; });
    const int step = std::max(1, static_cast<int>(std::lround(rate_ / kFitRate)));
    constexpr uint32_t kUnclean = tavric::eda::kArtefactBits | EDA_Q_BRIDGED | EDA_Q_NO_DECOMPOSITION | EDA_Q_SETTLING;
    std::vector<double> t1s, t2s, weights, t, y;
    const FitGrid grid;
    for (size_t i : chosen) {
      if (t1s.size() >= kFitResponses) break;
      const double o = found[i].onset;
      const Segment *seg = nullptr;
      for (const Segment &sg : segments_) {
        if (timeOf(sg.begin) <= o - kFitBeforeS && timeOf(sg.end - 1) >= o + kFitAfterS) seg = &sg;
      }
      if (seg == nullptr) continue;
      const int64_t a = indexAt(*seg, o - kFitBeforeS), b = indexAt(*seg, o + kFitAfterS);
      bool clean = true;
      for (int64_t k = a; k < b && clean; ++k) clean = (q_[static_cast<size_t>(k)] & kUnclean) == 0;
      if (!clean) continue;
      t.clear();
      y.clear();
      // Every step-th sample as it is: a block mean would smooth the rise
      // and read tau1 slow (0.1-0.25 s at 16 Hz, measured).
      for (int64_t k = a; k < b; k += step) {
        t.push_back(timeOf(k) - o);
        y.push_back(fed_[static_cast<size_t>(k)]);
      }
      double f1 = 0, f2 = 0;
      if (fitResponse(grid, t, y, f1, f2)) {
        t1s.push_back(f1);
        t2s.push_back(f2);
        weights.push_back(found[i].amplitude);
      }
    }
    fitted = static_cast<int>(t1s.size());
    if (t1s.size() < kFitLeast) return false;
    tau1 = weightedMedian(t1s, weights);
    tau2 = std::max(weightedMedian(t2s, weights), 1.3 * tau1);
    return true;
  }

  // Bridges flagged stretches no longer than the bridge length between good
  // samples; longer ones, and restarts, split the array into segments.
  void bridge() {
    int64_t segBegin = -1, i = 0;
    auto closeSegment = [&](int64_t end) {
      if (segBegin >= 0 && end > segBegin) segments_.push_back({segBegin, end});
      segBegin = -1;
    };
    while (i < n_) {
      const uint32_t qi = q_[static_cast<size_t>(i)];
      if (qi & kBreakBefore) closeSegment(i);
      if ((qi & ~kBreakBefore) == 0) {
        if (segBegin < 0) segBegin = i;
        ++i;
        continue;
      }
      int64_t j = i;
      while (j < n_ && (q_[static_cast<size_t>(j)] & ~kBreakBefore) != 0) ++j;
      const bool before = i > 0 && segBegin >= 0, after = j < n_;
      bool breaks = false;
      for (int64_t k = i + 1; k <= std::min(j, n_ - 1); ++k) breaks |= (q_[static_cast<size_t>(k)] & kBreakBefore) != 0;
      const double from = before ? timeOf(i - 1) : timeOf(i), to = after ? timeOf(j) : timeOf(j - 1);
      if (to - from <= s_.bridgeS && !breaks && (before || after)) {
        const double a = before ? fed_[static_cast<size_t>(i - 1)] : fed_[static_cast<size_t>(j)];
        const double b = after ? fed_[static_cast<size_t>(j)] : a;
        for (int64_t k = i; k < j; ++k) {
          const double w = static_cast<double>(k - i + 1) / static_cast<double>(j - i + 1);
          fed_[static_cast<size_t>(k)] = a + (b - a) * w;
          q_[static_cast<size_t>(k)] |= EDA_Q_BRIDGED;
        }
        if (segBegin < 0) segBegin = i;
      } else {
        closeSegment(i);
        for (int64_t k = i; k < j; ++k) q_[static_cast<size_t>(k)] |= EDA_Q_NO_DECOMPOSITION;
      }
      i = j;
    }
    closeSegment(n_);
    for (auto &q : q_) q &= ~kBreakBefore;
  }

  // One segment's block means at the internal rate, smoothed, with their
  // times; split turns them into tonic and phasic once the model is known.
  SegmentDriver smoothed(const Segment &seg) {
    SegmentDriver sd;
    std::vector<double> &x = work_[0];
    blockMeans(seg, x, sd.times);
    sd.smoothed = smooth(x);
    sd.endSample = seg.end;
    return sd;
  }

  // The segment's driver from its smoothed level through the model, split
  // into tonic and phasic drivers with the segment's own threshold; the
  // smoothed level is given back once read.
  void split(const Segment &seg, SegmentDriver &sd) {
    // The smoothed level's array becomes the driver, then the phasic
    // driver: each pass reads a value before it writes its place, and a day
    // at 16 Hz holds one array less per stage (fewer pages to fault in).
    std::vector<double> &d = sd.smoothed;
    toDriver(d);
    double thOn = std::max(0.02, 4.0 * changeNoise(d));
    std::vector<double> &td = tonicDriver(d, thOn);
    for (size_t j = 0; j < d.size(); ++j) d[j] = d[j] - td[j];
    sd.phasic = std::move(d);
    release(sd.smoothed);
    spreadTonic(seg, sd.times, td);
    sd.thOn = std::max(thOn, 4.0 * 1.4826 * medianDeviation(sd.phasic));
  }

  // The segment's samples averaged in blocks of decimation_, with their mean times.
  void blockMeans(const Segment &seg, std::vector<double> &x, std::vector<double> &t) const {
    const int64_t len = seg.end - seg.begin;
    const int64_t m = (len + decimation_ - 1) / decimation_;
    x.assign(static_cast<size_t>(m), 0.0);
    t.assign(static_cast<size_t>(m), 0.0);
    for (int64_t j = 0; j < m; ++j) {
      const int64_t a = seg.begin + j * decimation_, b = std::min(seg.end, a + decimation_);
      double sum = 0, ts = 0;
      for (int64_t k = a; k < b; ++k) {
        sum += fed_[static_cast<size_t>(k)];
        ts += timeOf(k);
      }
      x[static_cast<size_t>(j)] = sum / static_cast<double>(b - a);
      t[static_cast<size_t>(j)] = ts / static_cast<double>(b - a);
    }
  }

  // Zero-phase smoothing: the live window centred, renormalised at the ends.
  std::vector<double> smooth(const std::vector<double> &x) const {
    const int64_t m = static_cast<int64_t>(x.size());
    const int window = tavric::eda::hannLength(1.0 / dt_);
    std::vector<double> w(static_cast<size_t>(window));
    tavric::eda::hannWeights(window, w.data());
    const int half = window / 2;
    std::vector<double> s(static_cast<size_t>(m));
    // Inside, the whole window: four outputs at once, each summed in the
    // window's order as at the ends, so that their additions overlap
    // instead of waiting on one another.
    double whole = 0;
    for (int k = 0; k < window; ++k) whole += w[static_cast<size_t>(k)];
    const int64_t inEnd = m - half;
    int64_t j0 = half;
    for (; j0 + 4 <= inEnd; j0 += 4) {
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      const double *xp = &x[static_cast<size_t>(j0 - half)];
      for (int k = 0; k < window; ++k) {
        const double wk = w[static_cast<size_t>(k)];
        s0 += wk * xp[k];
        s1 += wk * xp[k + 1];
        s2 += wk * xp[k + 2];
        s3 += wk * xp[k + 3];
      }
      s[static_cast<size_t>(j0)] = s0 / whole;
      s[static_cast<size_t>(j0 + 1)] = s1 / whole;
      s[static_cast<size_t>(j0 + 2)] = s2 / whole;
      s[static_cast<size_t>(j0 + 3)] = s3 / whole;
    }
    const int64_t doneFrom = half, doneTo = j0 > half ? j0 : half;
    for (int64_t j = 0; j < m; ++j) {
      if (j >= doneFrom && j < doneTo) continue;
      double sum = 0, ws = 0;
      for (int k = -half; k <= half; ++k) {
        const int64_t idx = j + k;
        if (idx < 0 || idx >= m) continue;
        sum += w[static_cast<size_t>(k + half)] * x[static_cast<size_t>(idx)];
        ws += w[static_cast<size_t>(k + half)];
      }
      s[static_cast<size_t>(j)] = sum / ws;
    }
    return s;
  }

  // The driver: the smoothed level through the model's two inverse stages,
  // in place.
  void toDriver(std::vector<double> &s) const {
    const auto &model = det_.model;
    double sPrev = s[0], y1Prev = s[0];
    for (size_t j = 0; j < s.size(); ++j) {
      const double sj = s[j];
      const double y1 = (sj - model.a2 * sPrev) / (1.0 - model.a2);
      s[j] = (y1 - model.a1 * y1Prev) / (1.0 - model.a1);
      sPrev = sj;
      y1Prev = y1;
    }
  }

  // The driver's noise from its sample-to-sample changes (median, robust
  // to the bursts); 0 for a single sample.
  double changeNoise(const std::vector<double> &d) {
    if (d.size() < 2) return 0;
    std::vector<double> &diffs = work_[0];
    diffs.resize(d.size() - 1);
    for (size_t j = 1; j < d.size(); ++j) diffs[j - 1] = std::fabs(d[j] - d[j - 1]);
    return 1.4826 * tavric::eda::kthSmallest(diffs.data(), diffs.size(), diffs.size() / 2, work_[1]) / std::sqrt(2.0);
  }

  // The tonic driver: the local mean of the driver where it lies within
  // half the detection threshold of its floor. The floor is the driver's
  // morphological opening (minimum, then maximum, over 2 * kFloorWindowS),
  // which removes bursts shorter than that and follows a sloping tonic
  // driver without lag, where a running minimum would trail it.
  // In work_[3]; the other working arrays are taken.
  std::vector<double> &tonicDriver(const std::vector<double> &d, double thOn) {
    const int64_t m = static_cast<int64_t>(d.size());
    std::vector<double> &eroded = work_[0], &floor = work_[2];
    const int fw = std::max(1, static_cast<int>(std::lround(kFloorWindowS / dt_)));
    tavric::eda::runningExtreme(d, fw, false, eroded, work_[1]);
    tavric::eda::runningExtreme(eroded, fw, true, floor, work_[1]);
    std::vector<double> &cs = work_[0], &cn = work_[1];
    cs.assign(static_cast<size_t>(m + 1), 0.0);
    cn.assign(static_cast<size_t>(m + 1), 0.0);
    for (int64_t j = 0; j < m; ++j) {
      const bool quiet = d[static_cast<size_t>(j)] <= floor[static_cast<size_t>(j)] + 0.5 * thOn;
      cs[static_cast<size_t>(j + 1)] = cs[static_cast<size_t>(j)] + (quiet ? d[static_cast<size_t>(j)] : 0.0);
      cn[static_cast<size_t>(j + 1)] = cn[static_cast<size_t>(j)] + (quiet ? 1.0 : 0.0);
    }
    const int64_t wt = std::max<int64_t>(1, std::lround(kTonicWindowS / dt_));
    std::vector<double> &td = work_[3];
    td.assign(static_cast<size_t>(m), 0.0);
    for (int64_t j = 0; j < m; ++j) {
      const int64_t a = std::max<int64_t>(0, j - wt), b = std::min(m, j + wt + 1);
      const double count = cn[static_cast<size_t>(b)] - cn[static_cast<size_t>(a)];
      td[static_cast<size_t>(j)] =
          count > 0 ? (cs[static_cast<size_t>(b)] - cs[static_cast<size_t>(a)]) / count : floor[static_cast<size_t>(j)];
    }
    return td;
  }

  // The tonic level (the tonic driver through the model, started settled,
  // in place) interpolated back to the segment's samples, whose first
  // kSettleS after a restart are marked settling.
  void spreadTonic(const Segment &seg, const std::vector<double> &t, std::vector<double> &td) {
    const auto &model = det_.model;
    const int64_t m = static_cast<int64_t>(td.size());
    std::vector<double> &tonic = td;
    double z1 = td[0], z2 = td[0];
    for (int64_t j = 0; j < m; ++j) {
      z1 = model.a1 * z1 + (1.0 - model.a1) * td[static_cast<size_t>(j)];
      z2 = model.a2 * z2 + (1.0 - model.a2) * z1;
      tonic[static_cast<size_t>(j)] = z2;
    }
    const double start = timeOf(seg.begin);
    for (int64_t k = seg.begin; k < seg.end; ++k) {
      const double tk = timeOf(k);
      const int64_t j = std::clamp<int64_t>((k - seg.begin) / decimation_, 0, m - 1);
      const int64_t j2 = tk >= t[static_cast<size_t>(j)] ? std::min(j + 1, m - 1) : std::max<int64_t>(j - 1, 0);
      const double ta = t[static_cast<size_t>(j)], tb = t[static_cast<size_t>(j2)];
      const double f = tb != ta ? (tk - ta) / (tb - ta) : 0.0;
      tonic_[static_cast<size_t>(k)] =
          tonic[static_cast<size_t>(j)] + f * (tonic[static_cast<size_t>(j2)] - tonic[static_cast<size_t>(j)]);
      if (tk - start < tavric::eda::kSettleS && seg.begin > 0) q_[static_cast<size_t>(k)] |= EDA_Q_SETTLING;
    }
  }

  // Median absolute deviation of the phasic driver. Noise that is not white
  // (slow wander of the contact, mains or motion folded down) hides from the
  // sample-to-sample changes: the threshold is also at least four robust
  // deviations of the phasic driver itself (the bursts are too sparse to
  // move it).
  double medianDeviation(const std::vector<double> &phasic) {
    using tavric::eda::kthSmallest;
    const size_t n = phasic.size(), mid = n / 2;
    const double median = kthSmallest(phasic.data(), n, mid, work_[1]);
    std::vector<double> &spread = work_[0];
    spread.resize(n);
    for (size_t j = 0; j < n; ++j) spread[j] = std::fabs(phasic[j] - median);
    return kthSmallest(spread.data(), n, mid, work_[1]);
  }

  // Samples, responses, minutes and events in time order, through the same
  // reporter as the live path.
  void report(const double *events, int32_t eventCount) {
    std::vector<double> ev;
    if (events != nullptr && eventCount > 0) ev.assign(events, events + eventCount);
    std::sort(ev.begin(), ev.end());
    size_t nextEvent = 0, seg = 0, j = 0;
    bool started = false;
    for (int64_t i = 0; i < n_; ++i) {
      const double ti = timeOf(i);
      while (nextEvent < ev.size() && ev[nextEvent] <= ti + 1.0) rep_.addEvent(ev[nextEvent++]);
      const uint32_t q = q_[static_cast<size_t>(i)];
      rep_.artefactSample(ti, (q & tavric::eda::kArtefactBits) != 0);
      const bool none = (q & EDA_Q_NO_DECOMPOSITION) != 0;
      const double tonic = tonic_[static_cast<size_t>(i)];
      if (rep_.callbacks.sample) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        rep_.callbacks.sample(rep_.callbacks.userData, ti, none ? nan : static_cast<float>(tonic),
                              none ? nan : static_cast<float>(fed_[static_cast<size_t>(i)] - tonic), q);
      }
      if (!none && (q & tavric::eda::kArtefactBits) == 0) rep_.addTonic(ti, tonic);
      // The segments' driver up to this sample's time; a segment's last
      // sample closes its detector.
      while (seg < drivers_.size()) {
        const SegmentDriver &sd = drivers_[seg];
        if (!started) {
          det_.clear(sd.times.front());
          det_.thOn = sd.thOn;
          det_.thLow = 0.4 * sd.thOn;
          started = true;
        }
        const bool last = i + 1 >= sd.endSample;
        while (j < sd.times.size() && (last || sd.times[j] <= ti)) {
          det_.step(sd.times[j], sd.phasic[j], rep_);
          ++j;
        }
        if (!last) break;
        det_.flush(rep_);
        ++seg;
        j = 0;
        started = false;
      }
      rep_.advance(ti);
    }
    while (nextEvent < ev.size()) rep_.addEvent(ev[nextEvent++]);
    rep_.finish();
  }

  const float *v_;
  const uint32_t *f_;
  const double *times_;
  int64_t n_;
  double rate_, t0_;
  EdaSettings s_;
  bool fit_;
  int decimation_ = 1;
  double dt_ = 0.25;
  Reporter rep_;
  Detector det_;
  std::vector<double> fed_, tonic_;
  std::vector<uint32_t> q_;
  std::vector<Segment> segments_;
  std::vector<SegmentDriver> drivers_;
  // Working arrays of a stretch's passes, kept from one to the next.
  std::array<std::vector<double>, 4> work_;
};

}  // namespace

static_assert(sizeof(EdaModelUsed) == 16, "EdaModelUsed is read by native callers");

extern "C" int EdaOffline_process(const float *valuesUs, const uint32_t *flags, const double *times, int64_t count,
                                  double rate, double t0, const double *events, int32_t eventCount,
                                  const EdaSettings *settings, const EdaCallbacks *callbacks) {
  return EdaOffline_processWithModel(valuesUs, flags, times, count, rate, t0, events, eventCount, settings, callbacks,
                                     nullptr);
}

extern "C" int EdaOffline_processWithModel(const float *valuesUs, const uint32_t *flags, const double *times,
                                           int64_t count, double rate, double t0, const double *events,
                                           int32_t eventCount, const EdaSettings *settings,
                                           const EdaCallbacks *callbacks, EdaModelUsed *model) {
  if (model != nullptr) *model = EdaModelUsed{};
  if (valuesUs == nullptr || count <= 0 || !(rate >= 1.0 && rate <= 1000.0) ||
      (times == nullptr && !std::isfinite(t0)) || (events == nullptr && eventCount > 0) || eventCount < 0) {
    return -1;
  }
  EdaSettings s;
  EdaSettings_default(&s);
  if (settings != nullptr) s = *settings;
  if (!tavric::eda::timeConstantsValid(s) || !(s.bridgeS >= 0.0f) || !(s.minAmplitudeUs >= 0.0f)) {
    return -1;
  }
  EdaCallbacks cb{};
  if (callbacks != nullptr) cb = *callbacks;
  try {
    Offline o(valuesUs, flags, times, count, rate, t0, s, cb);
    o.run(events, eventCount);
    if (model != nullptr) *model = o.used_;
  } catch (const std::bad_alloc &) {
    return -2;
  }
  return 0;
}
