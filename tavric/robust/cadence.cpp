#include "tavric/robust/cadence.h"

#include <cmath>
#include <cstdlib>

#include "tavric/robust/biquad_internal.h"
#include "tavric/robust/math_internal.h"
#include "tavric/robust/periodogram_internal.h"
#include "tavric/robust/time_internal.h"

// Gait is periodic with the stride (one arm-swing cycle, two steps). The
// magnitude of the specific force hardly sees the arm's rotation (gravity
// only turns), so it carries the body's bounce and the heel strikes at the
// step rate; the part of the per-axis power that the magnitude does not
// explain is transverse, mostly gravity swinging through the device axes with
// the arm at the stride rate. Scoring each step-rate hypothesis f by the
// magnitude's power at f plus the transverse power at f / 2 resolves the
// octave: a magnitude that peaks at the stride rate (an asymmetric swing)
// gets doubled because the transverse power sits at that same frequency, not
// below it, and a wrist that does not swing still counts from the magnitude
// alone. Both spectra are invariant to how the band sits on the wrist.
//
// Steps are cadence x time while a short-term activity detector says the
// wrist moves and the spectral track is valid: counting peaks loses or adds
// steps on every irregular or doubled heel strike, whereas the tracked rate
// is smooth over the window. Finding gait as a harmonic spectral line of the
// acceleration magnitude follows Urbanek et al., "Prediction of sustained
// harmonic walking in the free-living environment using raw accelerometry
// data" (Physiol. Meas. 2018); the octave rule is ours.

namespace {

using tavric::robust::Biquad;

constexpr double kReportSeconds = 2.0;
constexpr double kWindowSeconds = 8.0;
constexpr double kHopSeconds = 1.0;
constexpr double kMinStepHz = 1.2;   // 72 steps/min: slower is swaying or shuffling, not gait
constexpr double kMaxStepHz = 3.6;   // 216 steps/min: sprinting
constexpr double kMinStrideHz = 0.45;
constexpr double kPeakTolerance = 0.05;  // relative search half-width around a predicted line
constexpr double kLineHalfWidthHz = 0.2;  // a Hann line over 8 s plus the cadence's wander
// Activity detector on the band-passed magnitude, g rms. Gait at the wrist
// is 0.1 g rms and more; sitting, typing and a table stay under 0.02 g.
constexpr double kMoveOnG = 0.045;
constexpr double kMoveOffG = 0.03;
constexpr double kActivitySmoothingSeconds = 0.25;
// A bout ends when the activity falls well below the bout's own level, so a
// stop from running is seen as soon as one from walking; 0.3 keeps a change
// from running to walking (about half the level) inside the bout.
constexpr double kStopShare = 0.3;
constexpr double kLevelSeconds = 3.0;
// Gait is believed after this much activity and two agreeing estimates, so
// that handling the band or a gesture is not counted; the bout's steps are
// then credited from its start.
constexpr double kMinBoutSeconds = 3.0;
// Share of the band's power in the chosen lines: broadband arm movement
// (gesturing, handling) gives 0.1 .. 0.3, steady gait 0.5 and more.
constexpr double kMinPeriodicity = 0.4;
constexpr double kMinValidShare = 0.6;  // of the samples since the window began to fill
constexpr double kMinWindowSeconds = 4.0;  // of valid samples for an estimate
constexpr double kMaxHoldSeconds = 2.0;  // cadence carried over a gap in the signal
// Steps credited when counting starts: at a bout's start, for up to the
// window's length, the time it can need to find gait (longer would credit
// fidgeting before a walk);
// when a lost track comes back within a bout, for the time it was lost.
constexpr double kMaxOnsetCreditSeconds = 8.0;
constexpr double kMaxResumeCreditSeconds = 10.0;
constexpr int kMaxCatchUpReports = 30;  // a longer jump in time restarts the report grid
// Beyond any wrist accelerometer's range: a corrupt value, which would
// otherwise stay in the filters' state for good.
constexpr float kMaxAxisG = 16.0f;
// A new estimate this far (as a ratio) from the running track is a jump,
// an octave or more in practice, and must be confirmed by the next one
// agreeing within kConfirmShare.
constexpr double kJumpRatio = 1.5;
constexpr double kConfirmShare = 0.1;
// Band-pass of the magnitude: above posture changes and below the heel
// strike's ringing; at low sample rates the top edge and the highest step
// rate keep clear of the Nyquist frequency by these shares of the rate.
constexpr double kHighPassHz = 0.5, kLowPassHz = 5.0;
constexpr double kLowPassRateShare = 0.4, kMaxStepRateShare = 0.45;

}  // namespace

struct RobustCadence {
  double rate;
  int window;  // samples in the spectral window
  int hop;
  int bins;  // of the spectrum
  double binHz;
  double maxStepHz;
  // Ring of the last `window` samples: axes, magnitude, validity.
  float *ring[4];
  uint8_t *valid;
  int head;  // next write position
  int filledCount;  // samples written since the last reset, up to window
  int validCount;   // valid samples among the ring's
  int sinceAnalysis;
  float *hann;
  tavric::robust::PowerSpectrum spectrum;  // of a window zero-padded fourfold at least
  float *magPower, *axisPower;             // per bin

  Biquad highPass, lowPass;
  double activity;  // smoothed square of the band-passed magnitude, g^2
  double smoothing;
  double level;  // the bout's activity, g rms
  double levelSmoothing;
  bool moving;
  double movingSince;
  bool counting;  // the bout is gait and its steps are being counted
  double countedUntil;  // time of the last sample whose steps were counted

  double trackedHz;  // 0: no valid track
  double pendingHz;  // a new track or an octave jump waiting for confirmation
  // Earliest start of the gait behind pendingHz and behind the running track:
  // a full window shows gait once gait fills about half of it, so the bout
  // began no earlier than half a window before it was first seen. A window
  // still filling (after a reset) bounds nothing.
  double pendingFrom;
  double trackFrom;
  double lastValidTime;
  bool haveLastValid;

  double steps;  // accumulated, fractional
  int64_t reportedSteps;
  double nextReport;
  bool reportGrid;  // nextReport is set
  double lastTime;
  bool haveTime;
  bool onWrist;

  RobustStepCallback callback;
  void *userData;
};

namespace {

void resetTrack(RobustCadence *p) {
  for (int i = 0; i < p->window; ++i) p->valid[i] = 0;
  p->validCount = 0;
  p->filledCount = 0;
  p->sinceAnalysis = 0;
  p->highPass.reset();
  p->lowPass.reset();
  p->activity = 0;
  p->level = 0;
  p->moving = false;
  p->counting = false;
  p->trackedHz = 0;
  p->pendingHz = 0;
  p->haveLastValid = false;
}

// Power spectrum of one ring channel (mean removed, Hann window), added into
// out. Missing samples are bridged linearly from their valid neighbours: a
// lost packet left at the mean chops the gait lines into sidebands and noise.
void addPower(RobustCadence *p, const float *channel, float *out) {
  double sum = 0;
  for (int i = 0; i < p->window; ++i) {
    if (p->valid[i]) sum += channel[i];
  }
  const double mean = p->validCount > 0 ? sum / p->validCount : 0.0;
  float *frame = p->spectrum.frame;
  int lastValid = -1;  // frame index of the last valid sample
  double lastValue = 0;
  for (int k = 0; k < p->window; ++k) {
    const int i = (p->head + k) % p->window;  // oldest first
    if (!p->valid[i]) continue;
    const double v = channel[i] - mean;
    if (k - lastValid > 1) {
      const double from = lastValid >= 0 ? lastValue : v;
      for (int g = lastValid + 1; g < k; ++g) {
        const double share = static_cast<double>(g - lastValid) / (k - lastValid);
        frame[g] = static_cast<float>((from + (v - from) * share) * p->hann[g]);
      }
    }
    frame[k] = static_cast<float>(v * p->hann[k]);
    lastValid = k;
    lastValue = v;
  }
  for (int g = lastValid + 1; g < p->window; ++g) frame[g] = static_cast<float>(lastValue * p->hann[g]);
  p->spectrum.transform(p->window);
  for (int b = 0; b < p->bins; ++b) out[b] += static_cast<float>(p->spectrum.power(b));
}

double transverse(const RobustCadence *p, int b) {
  const double t = static_cast<double>(p->axisPower[b]) - p->magPower[b];
  return t > 0 ? t : 0.0;
}

int binOf(const RobustCadence *p, double hz) {
  int b = static_cast<int>(std::lround(hz / p->binHz));
  if (b < 1) b = 1;
  if (b > p->bins - 2) b = p->bins - 2;
  return b;
}

// Largest value of the magnitude (transverse: false) or transverse power
// within lo..hi Hz; *at receives its bin.
double peakIn(const RobustCadence *p, bool transversePower, double lo, double hi, int *at) {
  const int b0 = binOf(p, lo), b1 = binOf(p, hi);
  double best = 0;
  int bestBin = b0;
  for (int b = b0; b <= b1; ++b) {
    const double v = transversePower ? transverse(p, b) : p->magPower[b];
    if (v > best) {
      best = v;
      bestBin = b;
    }
  }
  if (at != nullptr) *at = bestBin;
  return best;
}

double lineNear(const RobustCadence *p, bool transversePower, double hz, int *at) {
  return peakIn(p, transversePower, hz * (1 - kPeakTolerance), hz * (1 + kPeakTolerance), at);
}

// Parabolic interpolation of a peak on the log power (exact for a Gaussian
// line, close for a Hann one), in Hz.
double refine(const RobustCadence *p, bool transversePower, int b) {
  auto value = [&](int i) {
    const double v = transversePower ? transverse(p, i) : p->magPower[i];
    return std::log(v > 1e-30 ? v : 1e-30);
  };
  const double l = value(b - 1), c = value(b), r = value(b + 1);
  const double d = l - 2 * c + r;
  double offset = d < 0 ? 0.5 * (l - r) / d : 0.0;
  if (offset > 0.5) offset = 0.5;
  if (offset < -0.5) offset = -0.5;
  return (b + offset) * p->binHz;
}

double bandSum(const RobustCadence *p, bool transversePower, double lo, double hi) {
  const int b0 = binOf(p, lo), b1 = binOf(p, hi);
  double s = 0;
  for (int b = b0; b <= b1; ++b) s += transversePower ? transverse(p, b) : p->magPower[b];
  return s;
}

// Evidence for steps at f: the magnitude's line at f and the transverse
// (arm-swing) line at f / 2, both relative to the magnitude's largest line in
// the step band so that a still arm's transverse noise weighs nothing.
double score(const RobustCadence *p, double f, double scale) {
  if (f < kMinStepHz * (1 - kPeakTolerance) || f > p->maxStepHz * (1 + kPeakTolerance)) return -1;
  return (lineNear(p, false, f, nullptr) + lineNear(p, true, f / 2, nullptr)) / scale;
}

// Step rate of the window in Hz, 0 when the window does not look like gait.
double estimate(RobustCadence *p) {
  if (p->validCount < kMinWindowSeconds * p->rate || p->validCount < kMinValidShare * p->filledCount) return 0;
  for (int b = 0; b < p->bins; ++b) p->magPower[b] = p->axisPower[b] = 0.0f;
  addPower(p, p->ring[3], p->magPower);
  for (int a = 0; a < 3; ++a) addPower(p, p->ring[a], p->axisPower);

  int mBin = 0, tBin = 0;
  const double mPeak = peakIn(p, false, kMinStepHz, p->maxStepHz, &mBin);
  if (!(mPeak > 0)) return 0;
  peakIn(p, true, kMinStrideHz, p->maxStepHz / 2, &tBin);
  const double fm = refine(p, false, mBin), fa = refine(p, true, tBin);
  const double candidates[4] = {fm, fm / 2, fm * 2, fa * 2};
  double best = -1, bestHz = 0;
  for (double f : candidates) {
    const double s = score(p, f, mPeak);
    if (s > best + 1e-9) {
      best = s;
      bestHz = f;
    }
  }
  if (!(bestHz > 0)) return 0;

  // Refine on whichever line of the hypothesis is the stronger.
  int lineBin = 0, swingBin = 0;
  const double m = lineNear(p, false, bestHz, &lineBin), t = lineNear(p, true, bestHz / 2, &swingBin);
  double hz = m >= t ? refine(p, false, lineBin) : 2 * refine(p, true, swingBin);
  if (hz < kMinStepHz || hz > p->maxStepHz) return 0;

  const double inLines = bandSum(p, false, hz - kLineHalfWidthHz, hz + kLineHalfWidthHz) +
                         bandSum(p, true, hz / 2 - kLineHalfWidthHz, hz / 2 + kLineHalfWidthHz);
  const double total = bandSum(p, false, kMinStrideHz, p->maxStepHz + kLineHalfWidthHz) +
                       bandSum(p, true, kMinStrideHz, p->maxStepHz + kLineHalfWidthHz);
  if (!(total > 0) || inLines < kMinPeriodicity * total) return 0;
  return hz;
}

// Tracks the estimate. A new track, or an octave jump against a running
// one, must be seen twice in a row before it is believed.
void track(RobustCadence *p, double hz, double time) {
  if (hz <= 0) {
    p->pendingHz = 0;
    if (p->haveLastValid && time - p->lastValidTime > kMaxHoldSeconds) p->trackedHz = 0;
    return;
  }
  const double ratio = p->trackedHz > 0 ? hz / p->trackedHz : 0;
  const bool fresh = p->trackedHz <= 0;
  if (fresh || ratio > kJumpRatio || ratio < 1 / kJumpRatio) {
    const bool confirmed = p->pendingHz > 0 && std::fabs(hz / p->pendingHz - 1) < kConfirmShare;
    if (!confirmed) {
      p->pendingHz = hz;
      p->pendingFrom = p->filledCount >= p->window ? time - 0.5 * kWindowSeconds : -HUGE_VAL;
      return;
    }
    if (fresh) p->trackFrom = p->pendingFrom;
  }
  p->pendingHz = 0;
  p->trackedHz = hz;
  p->lastValidTime = time;
  p->haveLastValid = true;
}

// Starts counting once a bout has lasted and has a track, crediting the
// steps the window needed to see it (or that a lost track missed).
void updateCounting(RobustCadence *p, double time) {
  if (!p->moving || p->trackedHz <= 0) {
    p->counting = false;
    return;
  }
  if (p->counting || time - p->movingSince < kMinBoutSeconds) return;
  p->counting = true;
  const bool resumed = p->countedUntil > p->movingSince;
  // The wrist may have been moving (fidgeting) well before the gait began.
  const double from = p->trackFrom > p->movingSince ? p->trackFrom : p->movingSince;
  double since = time - (resumed ? p->countedUntil : from);
  const double cap = resumed ? kMaxResumeCreditSeconds : kMaxOnsetCreditSeconds;
  if (since > cap) since = cap;
  p->steps += p->trackedHz * since;
}

void emitReport(RobustCadence *p, double time) {
  const auto whole = static_cast<int64_t>(std::floor(p->steps));
  int64_t n = whole - p->reportedSteps;
  if (n < 0) n = 0;
  if (n > INT32_MAX) n = INT32_MAX;
  p->reportedSteps += n;
  const float cadence = p->counting ? static_cast<float>(p->trackedHz * 60.0) : 0.0f;
  if (p->callback != nullptr) p->callback(p->userData, time, static_cast<int32_t>(n), cadence);
}

// Closes every report that falls due at or before time.
void advanceReports(RobustCadence *p, double time) {
  if (!p->reportGrid) {
    p->nextReport = time + kReportSeconds;
    p->reportGrid = true;
    return;
  }
  if (time - p->nextReport > kMaxCatchUpReports * kReportSeconds) {
    emitReport(p, p->nextReport);
    p->nextReport = time + kReportSeconds;
    return;
  }
  while (time >= p->nextReport) {
    emitReport(p, p->nextReport);
    p->nextReport += kReportSeconds;
  }
}

}  // namespace

void RobustCadence_init(RobustCadence **p, double accRate) {
  if (p == nullptr) return;
  RobustCadence_dealloc(*p);
  *p = nullptr;
  if (!(accRate >= ROBUST_CADENCE_MIN_RATE && accRate <= ROBUST_CADENCE_MAX_RATE)) return;
  auto *c = static_cast<RobustCadence *>(std::calloc(1, sizeof(RobustCadence)));
  if (c == nullptr) return;
  c->rate = accRate;
  c->window = static_cast<int>(std::lround(kWindowSeconds * accRate));
  c->hop = static_cast<int>(std::lround(kHopSeconds * accRate));
  int nfft = 1;
  while (nfft < 4 * c->window) nfft *= 2;
  c->bins = nfft / 2 + 1;
  c->binHz = accRate / nfft;
  c->maxStepHz = kMaxStepHz < kMaxStepRateShare * accRate ? kMaxStepHz : kMaxStepRateShare * accRate;
  bool ok = true;
  for (float *&r : c->ring) ok = ok && (r = static_cast<float *>(std::calloc(c->window, sizeof(float)))) != nullptr;
  ok = ok && (c->valid = static_cast<uint8_t *>(std::calloc(c->window, 1))) != nullptr;
  ok = ok && (c->hann = static_cast<float *>(std::calloc(c->window, sizeof(float)))) != nullptr;
  ok = ok && c->spectrum.allocate(nfft);
  ok = ok && (c->magPower = static_cast<float *>(std::calloc(c->bins, sizeof(float)))) != nullptr;
  ok = ok && (c->axisPower = static_cast<float *>(std::calloc(c->bins, sizeof(float)))) != nullptr;
  if (!ok) {
    RobustCadence_dealloc(c);
    return;
  }
  tavric::robust::hannWindow(c->hann, c->window);
  c->highPass = Biquad::butterworth(true, kHighPassHz, accRate);
  c->lowPass = Biquad::butterworth(
      false, kLowPassHz < kLowPassRateShare * accRate ? kLowPassHz : kLowPassRateShare * accRate, accRate);
  c->smoothing = 1.0 - std::exp(-1.0 / (kActivitySmoothingSeconds * accRate));
  c->levelSmoothing = 1.0 - std::exp(-1.0 / (kLevelSeconds * accRate));
  c->onWrist = true;
  resetTrack(c);
  *p = c;
}

void RobustCadence_dealloc(RobustCadence *p) {
  if (p == nullptr) return;
  for (float *r : p->ring) std::free(r);
  std::free(p->valid);
  std::free(p->hann);
  p->spectrum.release();
  std::free(p->magPower);
  std::free(p->axisPower);
  std::free(p);
}

void RobustCadence_setCallback(RobustCadence *p, RobustStepCallback cb, void *userData) {
  if (p == nullptr) return;
  p->callback = cb;
  p->userData = userData;
}

void RobustCadence_setOnWrist(RobustCadence *p, int onWrist) {
  if (p == nullptr) return;
  const bool on = onWrist != 0;
  if (on != p->onWrist) resetTrack(p);
  p->onWrist = on;
}

void RobustCadence_addAcc(RobustCadence *p, float xG, float yG, float zG, double time, int filled) {
  if (p == nullptr || !tavric::robust::usableTime(time)) return;
  // Time running backwards (a host clock step) neither counts nor closes reports.
  const bool forward = !p->haveTime || time > p->lastTime;
  if (!forward) return;
  advanceReports(p, time);
  const double dt = p->haveTime ? time - p->lastTime : 1.0 / p->rate;
  p->lastTime = time;
  p->haveTime = true;
  if (!p->onWrist) return;
  // The ring assumes samples at the rate: after a stretch without any, its
  // old samples no longer belong to the window, and the bout is unknown.
  if (dt > kMaxHoldSeconds) resetTrack(p);

  const bool usable = filled == 0 && std::fabs(xG) <= kMaxAxisG && std::fabs(yG) <= kMaxAxisG &&
                      std::fabs(zG) <= kMaxAxisG;  // false for NaN too
  const int slot = p->head;
  if (p->valid[slot]) --p->validCount;
  if (usable) {
    const double m = std::sqrt(static_cast<double>(xG) * xG + static_cast<double>(yG) * yG + static_cast<double>(zG) * zG);
    p->ring[0][slot] = xG;
    p->ring[1][slot] = yG;
    p->ring[2][slot] = zG;
    p->ring[3][slot] = static_cast<float>(m);
    p->valid[slot] = 1;
    ++p->validCount;
    const double band = p->lowPass.step(p->highPass.step(m));
    p->activity += p->smoothing * (band * band - p->activity);
    const double rms = std::sqrt(p->activity);
    if (!p->moving && rms > kMoveOnG) {
      p->moving = true;
      p->movingSince = time;
      p->level = rms;
    } else if (p->moving) {
      p->level += p->levelSmoothing * (rms - p->level);
      const double stop = kStopShare * p->level;
      if (rms < (stop > kMoveOffG ? stop : kMoveOffG)) p->moving = false;
    }
  } else {
    p->valid[slot] = 0;
  }
  p->head = (p->head + 1) % p->window;
  if (p->filledCount < p->window) ++p->filledCount;

  if (++p->sinceAnalysis >= p->hop) {
    p->sinceAnalysis = 0;
    track(p, estimate(p), time);
  }
  updateCounting(p, time);
  // Filled or unreadable samples keep counting at the tracked rate until the
  // track has had no estimate for the hold time.
  if (p->counting) {
    p->steps += p->trackedHz * dt;
    p->countedUntil = time;
  }
}

void RobustCadence_finish(RobustCadence *p) {
  if (p == nullptr || !p->reportGrid) return;
  emitReport(p, p->lastTime);
  p->reportGrid = false;
}

int64_t RobustCadence_totalSteps(const RobustCadence *p) {
  if (p == nullptr) return 0;
  return static_cast<int64_t>(std::floor(p->steps));
}

float RobustCadence_currentCadence(const RobustCadence *p) {
  if (p == nullptr) return 0.0f;
  return p->counting ? static_cast<float>(p->trackedHz * 60.0) : 0.0f;
}
