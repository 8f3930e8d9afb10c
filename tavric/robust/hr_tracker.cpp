// Motion-robust heart-rate tracker. The method, per 8-s window every 2 s:
//
// 1. Both streams are band-passed at their own rates by the same filter
//    (the same phase at a given frequency, so a lag bank can line them up)
//    and kept in timestamped rings; a window is read back from the rings by
//    linear interpolation onto a common 32 Hz grid, which is also where the
//    two independently dated streams get aligned.
// 2. Motion cancellation: the PPG is regressed, by ridge least squares over
//    the window, on the three axes at lags -4..4 samples (+-125 ms), and the
//    residual kept. This is adaptive noise cancellation with the
//    acceleration as the noise reference (B. Widrow et al., Proc. IEEE
//    63(12), 1975), solved as a block problem per window instead of by an
//    LMS/RLS recursion: with no adaptation speed to choose, it follows a
//    change of gait at once.
// 3. Spectrum of the residual (Hann, zero-padded to 2048 points, 0.94 bpm
//    bins); each bin's evidence adds a share of the power at its double, so
//    the fundamental wins over its own second harmonic. Bins at the
//    acceleration's dominant frequencies and their doubles are down-weighted
//    unless the track is already there, in the spirit of the spectral peak
//    verification of TROIKA (Z. Zhang, Z. Pi, B. Liu, IEEE TBME 62(2), 2015)
//    and JOSS (Z. Zhang, IEEE TBME 62(8), 2015), and so is the comb of the
//    lowest of them (the swing's third to sixth harmonics); the swing line
//    itself, recognised by the step line at its double, is down-weighted
//    over its whole main lobe and never taken back: on one channel under a
//    strong swing its harmonics are what a tracker locks onto.
// 4. A forward Viterbi recursion over the bins 40..200 bpm: a Gaussian step
//    prior with a bounded jump (wide for the first steps, the acquisition),
//    plus a fixed-cost jump from anywhere so that a wrong lock can be left.
//    Only the forward pass runs: the estimate is the best state now, never
//    revised. The confidence combines the share of usable samples, clipped
//    acceleration, how much of the band's power sits at the estimate, how
//    the estimate stands against the window's strongest evidence and how
//    steadily it has moved.

#include "tavric/robust/hr_tracker.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tavric/robust/hr_tracker_internal.h"
#include "tavric/robust/biquad_internal.h"
#include "tavric/robust/time_internal.h"

namespace {

using tavric::robust::Biquad;

using tavric::robust::HrTrackerDiagnostics;
using tavric::robust::HrTrackerParams;

constexpr double kAnalysisRate = 32.0;
constexpr int kWindow = 256;  // 8 s at 32 Hz
constexpr double kWindowSeconds = 8.0;
constexpr double kStepSeconds = 2.0;
// A step waits this long past its window's end for the later stream.
constexpr double kHoldoffSeconds = 1.0;
// Steps lagging the clock by more than this (a gap in both streams) are
// reported once, not one by one.
constexpr double kCatchUpSeconds = 20.0;
constexpr double kRingSeconds = 14.0;
constexpr int kMaxLags = 16;
constexpr int kMaxLeads = 8;
constexpr int kMaxRegressors = 3 * (kMaxLags + kMaxLeads + 1);
constexpr int kAccGrid = kMaxLags + kWindow + kMaxLeads;
constexpr int kFft = 2048;
constexpr int kSpectrum = kFft / 2 + 1;
constexpr double kBinHz = kAnalysisRate / kFft;
constexpr double kBinBpm = 60.0 * kBinHz;
// The heart rates tracked: an adult's, resting to a hard run.
constexpr double kLoBpm = 40.0;
constexpr double kHiBpm = 200.0;
constexpr int kLoBin = static_cast<int>(kLoBpm / kBinBpm + 0.999);  // first bin at or above kLoBpm
constexpr int kHiBin = static_cast<int>(kHiBpm / kBinBpm);
constexpr int kStates = kHiBin - kLoBin + 1;
// Concentration counts the power within kNearBpm of the estimate: the main
// lobe of an 8-s Hann window (4 bins of 0.125 Hz) with the rate's drift
// over the window.
constexpr double kNearBpm = 7.5;
constexpr int kNearBins = static_cast<int>(kNearBpm / kBinBpm + 0.5);
static_assert(2 * kHiBin < kSpectrum, "second harmonic of the top bin must be in the spectrum");
// Acceleration peaks are looked for over 0.5..4.5 Hz: a slow walk's arm
// swing to a sprint's steps.
constexpr double kAccLoHz = 0.5;
constexpr double kAccHiHz = 4.5;
constexpr int kAccLoBin = static_cast<int>(kAccLoHz / kBinHz);
constexpr int kAccHiBin = static_cast<int>(kAccHiHz / kBinHz);
constexpr int kMotionPeaks = 3;
// A dominant acceleration frequency is a local peak of at least this share
// of the strongest one in 0.5..4.5 Hz.
constexpr double kMotionPeakShare = 0.3;
// Each peak and its double, and the comb of the lowest line (or of the swing
// below it) up to its sixth harmonic (motionCombHarmonics' default).
constexpr int kMaxCombLines = 6;
constexpr int kMaxMotionLines = 2 * kMotionPeaks + kMaxCombLines;
// The pedal line's odd half-multiples within the band: 1.5 to 6.5 times a
// line of at least 30 bpm (the acceleration's lowest frequency).
constexpr int kMaxHalfLines = 6;
// A pedalling wrist stays so while at least this share of recent windows
// showed the stroke's double.
constexpr double kPedalDoubledShare = 0.5;
// Window shares of usable PPG: below the first nothing is estimated, below
// the second a fresh acquisition does not start (steady packet loss of a
// quarter of the samples must not keep it from starting).
constexpr double kMinValidShare = 0.5;
constexpr double kAcquireValidShare = 0.7;
// A window needs this share of its rows (PPG with every acceleration tap)
// for the canceller, and of its acceleration for the motion lines: half,
// as for the PPG itself.
constexpr int kMinRows = kWindow / 2;
// An axis sitting on a rail of the wristband's int8 encoding (64 counts
// per g: -128 and 127 counts) was clipped; the tolerance is far below one
// count (1/64 g) and far above float rounding.
constexpr float kRailHighG = 127.0f / 64.0f;
constexpr float kRailLowG = -2.0f;
constexpr float kRailToleranceG = 1e-4f;
bool atRail(float g) {
  return std::fabs(g - kRailHighG) < kRailToleranceG || std::fabs(g - kRailLowG) < kRailToleranceG;
}
// Inputs beyond these are not measurements (the optical value has 24 bits
// at most): treated as missing, which also keeps every filter far from
// overflow.
constexpr float kMaxPpgCounts = 1e7f;
constexpr float kMaxAccG = 16.0f;
// Band-passed PPG rms below this (counts) is a flat signal.
constexpr double kFlatRms = 1e-3;
// Band-passed acceleration energy below this per sample (g^2) is no motion
// to cancel: far below the rails' quantisation (1/64 g).
constexpr double kMinMotionEnergy = 1e-9;
// Resampling: a grid point between two samples further apart than this
// many sample periods lies in a gap (one lost sample is bridged, two not).
constexpr double kMaxSpacingSamples = 2.5;
// Input: a stream silent for more than this many sample periods restarts
// its filters; a PPG value unchanged for kStuckSeconds is a stuck sensor;
// losses up to kHoldSeconds run the filters on the last value.
constexpr double kRestartGapSamples = 3.0;
constexpr double kStuckSeconds = 0.5;
constexpr double kHoldSeconds = 0.25;
// Times within this of each other are the same instant (s): far below a
// sample period at the highest rate, far above the rounding of times since
// 1970 in a double.
constexpr double kTimeEps = 1e-6;
// Rings hold this many entries beyond kRingSeconds at the stream's rate.
constexpr int kRingSlack = 8;
// The agreement (continuity) and the recent quality after a reset: unknown,
// half way.
constexpr double kUnknownAgreement = 0.5;
// During acquisition the step prior's Gaussian spreads over this share of
// its bound (acquisitionJumpBpm), so that wide moves cost little.
constexpr double kAcquisitionSigmaShare = 0.5;
// Confidence terms. Continuity: a move of the estimate up to kSteadyBpm per
// step counts as steady, beyond it the agreement falls by e every
// kMoveScaleBpm, averaged with the last steps' (weight kRecentWeight on the
// new one, as for the recent quality). Concentration reaches full marks at
// kFullConcentration of the band's power near the estimate; a window wholly
// on the acceleration's rails keeps half its confidence.
constexpr double kSteadyBpm = 2.0;
constexpr double kMoveScaleBpm = 6.0;
constexpr double kRecentWeight = 0.5;
constexpr double kFullConcentration = 0.4;
constexpr double kSaturatedLoss = 0.5;

constexpr uint8_t kValid = 1;
constexpr uint8_t kSaturated = 2;

// Quality factors of the two sections of a 4th-order Butterworth filter,
// 1 / (2 cos(pi/8)) and 1 / (2 cos(3 pi/8)).
constexpr double kButterworth4Q1 = 0.54119610;
constexpr double kButterworth4Q2 = 1.30656296;
// The low-pass corner is kept below this share of the sampling rate (the
// bilinear design warps beyond it).
constexpr double kMaxLowPassShare = 0.45;

// 4th-order Butterworth high-pass (two sections) and 2nd-order low-pass.
// The first input after a restart becomes the DC offset, so a restart on a
// large optical level starts without a step.
struct BandPass {
  Biquad s[3];
  double offset;
  bool primed;
  void design(double fs, double hp, double lp) {
    lp = std::min(lp, kMaxLowPassShare * fs);
    s[0] = Biquad::design(true, hp, fs, kButterworth4Q1);
    s[1] = Biquad::design(true, hp, fs, kButterworth4Q2);
    s[2] = Biquad::butterworth(false, lp, fs);
    primed = false;
  }
  void restart() {
    for (Biquad &b : s) b.reset();
    primed = false;
  }
  double step(double x) {
    if (!primed) {
      offset = x;
      primed = true;
    }
    double v = x - offset;
    for (Biquad &b : s) v = b.step(v);
    return v;
  }
};

// Timestamped ring of band-passed samples, channels values per entry.
struct Ring {
  double *time;
  float *value;  // [capacity][channels]
  uint8_t *flags;
  int capacity;
  int channels;
  int head;  // next write
  int count;

  bool allocate(int cap, int ch) {
    capacity = cap;
    channels = ch;
    time = static_cast<double *>(std::calloc(static_cast<size_t>(cap), sizeof(double)));
    value = static_cast<float *>(std::calloc(static_cast<size_t>(cap) * ch, sizeof(float)));
    flags = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(cap), 1));
    return time && value && flags;
  }
  void release() {
    std::free(time);
    std::free(value);
    std::free(flags);
  }
  int physical(int i) const {
    int k = head - count + i;
    if (k < 0) k += capacity;
    return k;
  }
  void push(double t, const float *v, uint8_t f) {
    time[head] = t;
    for (int c = 0; c < channels; ++c) value[head * channels + c] = v[c];
    flags[head] = f;
    head = head + 1 == capacity ? 0 : head + 1;
    if (count < capacity) ++count;
  }
};

// Reads channels of ring onto the grid t0 + n / kAnalysisRate, n = 0..n-1.
// A grid point is valid when the samples on both sides are valid and no
// further apart than maxSpacing; flagsOut collects kSaturated from either.
void resample(const Ring &ring, double t0, int n, double maxSpacing, float *out, uint8_t *flagsOut) {
  const int ch = ring.channels;
  int j = 0;
  const double eps = kTimeEps;
  for (int g = 0; g < n; ++g) {
    const double t = t0 + g / kAnalysisRate;
    for (int c = 0; c < ch; ++c) out[g * ch + c] = 0.0f;
    flagsOut[g] = 0;
    while (j < ring.count && ring.time[ring.physical(j)] < t - eps) ++j;
    if (j == ring.count) continue;
    const int b = ring.physical(j);
    if (ring.time[b] <= t + eps) {
      if (ring.flags[b] & kValid) {
        for (int c = 0; c < ch; ++c) out[g * ch + c] = ring.value[b * ch + c];
        flagsOut[g] = ring.flags[b];
      }
      continue;
    }
    if (j == 0) continue;
    const int a = ring.physical(j - 1);
    const double span = ring.time[b] - ring.time[a];
    if (span > maxSpacing || !(ring.flags[a] & kValid) || !(ring.flags[b] & kValid)) continue;
    const double u = (t - ring.time[a]) / span;
    for (int c = 0; c < ch; ++c) {
      const double va = ring.value[a * ch + c];
      const double vb = ring.value[b * ch + c];
      out[g * ch + c] = static_cast<float>(va + u * (vb - va));
    }
    flagsOut[g] = static_cast<uint8_t>(kValid | ((ring.flags[a] | ring.flags[b]) & kSaturated));
  }
}

// Solves (gram + ridge I) x = b by Cholesky, for gram n x n (row-major)
// of which only the upper triangle is read; factor receives the lower
// triangle of the factor. False when the matrix is not positive definite.
bool choleskySolve(const double *gram, double ridge, int n, const double *b, double *factor, double *x) {
  for (int j = 0; j < n; ++j) {
    double d = gram[j * n + j] + ridge;
    for (int k = 0; k < j; ++k) d -= factor[j * n + k] * factor[j * n + k];
    if (!(d > 0)) return false;
    d = std::sqrt(d);
    factor[j * n + j] = d;
    for (int i = j + 1; i < n; ++i) {
      double s = gram[j * n + i];
      for (int k = 0; k < j; ++k) s -= factor[i * n + k] * factor[j * n + k];
      factor[i * n + j] = s / d;
    }
  }
  // Forward substitution into x, then back substitution in place.
  for (int i = 0; i < n; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= factor[i * n + k] * x[k];
    x[i] = s / factor[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = x[i];
    for (int k = i + 1; k < n; ++k) s -= factor[k * n + i] * x[k];
    x[i] = s / factor[i * n + i];
  }
  return true;
}

// The acceleration's lines of one window, as bins of the spectrum.
struct MotionLines {
  int peak[kMotionPeaks];  // dominant frequencies
  int found;
  int line[kMaxMotionLines];  // the peaks, their doubles and the comb
  int count;
  int lowest;  // the lowest peak, or the swing found below it (0: none)
  bool swing;  // lowest is an arm swing or pedal stroke (its double is a line)
  int half[kMaxHalfLines];  // while pedalling: 1.5, 2.5, ... times the stroke
  int halves;
};

// Scratch of one estimate step, in the order the stages fill it. Each array
// holds one thing for the whole step; nothing in it outlives the step.
struct EstimateScratch {
  // The window on the 32 Hz grid (0 where a point could not be filled).
  float ppgGrid[kWindow];
  uint8_t ppgFlags[kWindow];
  float accGrid[kAccGrid * 4];  // x, y, z, magnitude, from kMaxLags before the window
  uint8_t accFlags[kAccGrid];
  // Canceller.
  double axis[3][kAccGrid];                        // acceleration per axis, de-interleaved
  uint8_t usable[kWindow];                         // rows with PPG and every acceleration tap
  double target[kWindow];                          // PPG on usable rows, 0 elsewhere
  double gram[kMaxRegressors * kMaxRegressors];    // of the lagged axes, upper triangle
  double rhs[kMaxRegressors];                      // lagged axes . target
  double row[kMaxRegressors];                      // the regressors of one row
  double factor[kMaxRegressors * kMaxRegressors];  // Cholesky factor of gram + ridge, lower triangle
  double weights[kMaxRegressors];                  // the least-squares solution
  double fit[kWindow];                             // what the acceleration explains of the PPG
  double residual[kWindow];  // PPG less the fit on usable rows, the PPG elsewhere (0 where missing)
  // Spectra (Hann, zero-padded).
  float fftIn[kFft];
  kiss_fft_cpx fftOut[kSpectrum];
  double residualPower[kSpectrum];
  double accPower[kSpectrum];  // summed over the three axes
  double rawPower[kSpectrum];  // PPG before the canceller, once rawReady
  bool rawReady;
  // Per bin of the band.
  double evidence[kStates];  // residual power with its harmonic's share
  double emission[kStates];  // evidence over its maximum, weighed against the motion lines
  double pairPower[kStates];  // residual power times that at the double, off the motion lines
  MotionLines lines;         // count 0 unless the motion lines were weighed
  double nextScore[kStates];
  double jumpCost[kStates];
};

}  // namespace

// Allocated zero-filled by RobustHrTracker_init, which sets every field
// whose start is not zero (initialState); released with free.
struct RobustHrTracker {
  double ppgRate, accRate;
  HrTrackerParams params;
  HrTrackerDiagnostics diagnostics;
  RobustHrCallback callback;
  void *userData;

  // Input side.
  BandPass ppgFilter;
  BandPass accFilter[3];
  BandPass magFilter;
  Ring ppgRing;  // band-passed PPG, negated (systole up)
  Ring accRing;  // band-passed x, y, z, magnitude
  double ppgLast;
  double accLast;
  double ppgHold;  // last valid raw value, fed through short losses
  float accHold[3];
  int ppgMissingRun, accMissingRun;
  int ppgFlatRun;  // consecutive PPG samples equal to the one before
  bool ppgHaveHold, accHaveHold;
  bool ppgRestart, accRestart;

  // Step clock: window k ends at anchor + 2 k.
  bool anchored;
  double anchor;
  int64_t nextStep;
  bool onWrist;
  double resumeTime;

  // Tracking state.
  bool acquiring;  // a fresh acquisition needs a nearly complete window
  bool fresh;      // the Viterbi scores hold nothing
  bool verified;   // the first lock since the reset has been confirmed
  int agreeing;    // confident, steady estimates in a row until then
  int stepsSinceReset;
  double continuity;
  double quality;  // recent confidence
  float lastBpm;
  double trackBpm;  // where the recursion stands, reported or not
  float lastConfidence;
  int lastStatus;
  float motion;
  double score[kStates];
  int pedalRun;         // windows in a row that show a stroke
  bool pedalling;       // since pedalRun reached pedalSteps
  int pedalBin;         // the stroke's line
  int pedalLast;        // the last window's stroke line (0: it showed none)
  double pedalDoubled;  // recent share of windows that showed a stroke
  // What stepLineCap averages over the windows with a step line since the
  // reset (offStepWindows of them): the residual's verification spectrum
  // and the step line's transfer ratio.
  double offStepAvg[kStates];
  double stepTransfer;
  int offStepWindows;

  EstimateScratch work;
  float hann[kWindow];
  kiss_fftr_cfg fft;
};

// calloc makes the record (an aggregate) and free ends it: nothing to
// construct or destroy.
static_assert(std::is_aggregate_v<RobustHrTracker> && std::is_trivially_destructible_v<RobustHrTracker>);

namespace {

void resetTracking(RobustHrTracker *p) {
  p->acquiring = true;
  p->fresh = true;
  p->verified = false;
  p->agreeing = 0;
  p->stepsSinceReset = 0;
  p->continuity = kUnknownAgreement;
  p->quality = kUnknownAgreement;
  p->trackBpm = NAN;
  p->offStepWindows = 0;
}

// The fields of a zero-filled record that do not start at zero.
void initialState(RobustHrTracker *p, double ppgRate, double accRate) {
  p->ppgRate = ppgRate;
  p->accRate = accRate;
  p->params = HrTrackerParams();
  p->diagnostics = HrTrackerDiagnostics();
  p->ppgLast = p->accLast = -std::numeric_limits<double>::infinity();
  p->nextStep = 1;
  p->onWrist = true;
  p->resumeTime = -std::numeric_limits<double>::infinity();
  resetTracking(p);
  p->lastBpm = NAN;
  p->lastStatus = ROBUST_HR_ACQUIRING;
}

void designFilters(RobustHrTracker *p) {
  const HrTrackerParams &q = p->params;
  p->ppgFilter.design(p->ppgRate, q.highPassHz, q.lowPassHz);
  for (BandPass &f : p->accFilter) f.design(p->accRate, q.highPassHz, q.lowPassHz);
  p->magFilter.design(p->accRate, q.highPassHz, q.lowPassHz);
}

void report(RobustHrTracker *p, double time, float bpm, float confidence, int status) {
  p->lastBpm = bpm;
  p->lastConfidence = confidence;
  p->lastStatus = status;
  if (p->callback) p->callback(p->userData, time, bpm, confidence, status);
}

// Power spectrum of x[n * stride] (n < kWindow) under the Hann window, into
// power or added to it. fftIn beyond kWindow must hold zeros.
void hannPower(const float *x, int stride, RobustHrTracker *p, double *power, bool accumulate) {
  for (int n = 0; n < kWindow; ++n) p->work.fftIn[n] = x[n * stride] * p->hann[n];
  kiss_fftr(p->fft, p->work.fftIn, p->work.fftOut);
  for (int k = 0; k < kSpectrum; ++k) {
    const double v = static_cast<double>(p->work.fftOut[k].r) * p->work.fftOut[k].r +
                     static_cast<double>(p->work.fftOut[k].i) * p->work.fftOut[k].i;
    power[k] = accumulate ? power[k] + v : v;
  }
}

// Sum of x[n] y[n] over a window, in four interleaved partial sums: a
// single running sum would wait on every add.
double dot(const double *x, const double *y) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int n = 0; n < kWindow; n += 4) {
    s0 += x[n] * y[n];
    s1 += x[n + 1] * y[n + 1];
    s2 += x[n + 2] * y[n + 2];
    s3 += x[n + 3] * y[n + 3];
  }
  return (s0 + s1) + (s2 + s3);
}

// Ridge least-squares canceller; writes p->work.residual. Returns false (residual
// = PPG) when too few rows have the acceleration they need.
//
// Regressor (a, t) at row n is axis a at grid point n + base - t, i.e. the
// acceleration t - leads samples before the PPG sample.
bool cancelMotion(RobustHrTracker *p) {
  const int lags = p->params.lags;
  const int leads = p->params.leads;
  const int taps = lags + leads + 1;
  const int m = 3 * taps;
  const int base = kMaxLags + leads;
  for (int a = 0; a < 3; ++a)
    for (int n = 0; n < kAccGrid; ++n) p->work.axis[a][n] = p->work.accGrid[n * 4 + a];
  int rows = 0;
  for (int n = 0; n < kWindow; ++n) {
    bool ok = (p->work.ppgFlags[n] & kValid) != 0;
    for (int t = 0; t < taps && ok; ++t) ok = (p->work.accFlags[n + base - t] & kValid) != 0;
    p->work.usable[n] = ok;
    rows += ok;
  }
  if (rows < kMinRows) return false;
  double energy = 0;
  for (int a = 0; a < 3; ++a) energy += dot(p->work.axis[a] + base, p->work.axis[a] + base);
  if (!(energy > kMinMotionEnergy * kWindow)) return false;  // no motion to speak of
  std::fill(p->work.gram, p->work.gram + m * m, 0.0);
  // Rows left out count as zeros on the PPG side.
  for (int n = 0; n < kWindow; ++n) p->work.target[n] = p->work.usable[n] ? p->work.ppgGrid[n] : 0.0;
  for (int a = 0; a < 3; ++a)
    for (int t = 0; t < taps; ++t) p->work.rhs[a * taps + t] = dot(p->work.axis[a] + base - t, p->work.target);
  if (rows == kWindow) {
    // Every row present: the lagged columns are shifts of one another, so
    // only the products with tap 0 are summed in full and the rest follow
    // by adding the sample that enters and removing the one that leaves.
    for (int a = 0; a < 3; ++a)
      for (int b = a; b < 3; ++b) {
        const double *xa = p->work.axis[a] + base, *xb = p->work.axis[b] + base;
        for (int t = 0; t < taps; ++t) {
          p->work.gram[(a * taps) * m + b * taps + t] = dot(xa, xb - t);  // (a,0) x (b,t)
          p->work.gram[(a * taps + t) * m + b * taps] = dot(xa - t, xb);  // (a,t) x (b,0)
        }
        for (int t1 = 1; t1 < taps; ++t1)
          for (int t2 = 1; t2 < taps; ++t2)
            p->work.gram[(a * taps + t1) * m + b * taps + t2] =
                p->work.gram[(a * taps + t1 - 1) * m + b * taps + t2 - 1] + xa[-t1] * xb[-t2] -
                xa[kWindow - t1] * xb[kWindow - t2];
      }
  } else {
    for (int n = 0; n < kWindow; ++n) {
      if (!p->work.usable[n]) continue;
      for (int a = 0; a < 3; ++a)
        for (int t = 0; t < taps; ++t) p->work.row[a * taps + t] = p->work.axis[a][n + base - t];
      for (int i = 0; i < m; ++i) {
        const double xi = p->work.row[i];
        double *g = p->work.gram + i * m;
        for (int j = i; j < m; ++j) g[j] += xi * p->work.row[j];
      }
    }
  }
  // The blocks above filled the upper triangle (a <= b), which is all the
  // solve reads.
  double trace = 0;
  for (int i = 0; i < m; ++i) trace += p->work.gram[i * m + i];
  if (!(trace > 0)) return false;
  const double ridge = p->params.ridge * trace / m;
  if (!choleskySolve(p->work.gram, ridge, m, p->work.rhs, p->work.factor, p->work.weights)) return false;
  // The fit column by column: each row's sum is independent of the others.
  std::fill(p->work.fit, p->work.fit + kWindow, 0.0);
  for (int a = 0; a < 3; ++a)
    for (int t = 0; t < taps; ++t) {
      const double w = p->work.weights[a * taps + t];
      const double *x = p->work.axis[a] + base - t;
      for (int n = 0; n < kWindow; ++n) p->work.fit[n] += w * x[n];
    }
  double before = 0, after = 0;
  for (int n = 0; n < kWindow; ++n) {
    if (!p->work.usable[n]) continue;
    p->work.residual[n] = p->work.ppgGrid[n] - p->work.fit[n];
    before += static_cast<double>(p->work.ppgGrid[n]) * p->work.ppgGrid[n];
    after += p->work.residual[n] * p->work.residual[n];
  }
  p->diagnostics.residualShare = before > 0 ? after / before : 1;
  return true;
}

double bpmOf(double bin) { return bin * kBinBpm; }

// Stage: the acceleration's spectrum and its dominant frequencies (the
// motion lines): each peak and its double, the comb of the lowest of them
// (or of the swing below it), and whether that lowest is a swing. Fills
// p->work.lines.
void findMotionLines(RobustHrTracker *p) {
  const HrTrackerParams &q = p->params;
  MotionLines &m = p->work.lines;
  const double *acc = p->work.accPower;
  std::fill(p->work.fftIn + kWindow, p->work.fftIn + kFft, 0.0f);
  for (int a = 0; a < 3; ++a) hannPower(p->work.accGrid + kMaxLags * 4 + a, 4, p, p->work.accPower, a > 0);
  double peak = 0;
  for (int k = kAccLoBin; k <= kAccHiBin; ++k) peak = std::max(peak, acc[k]);
  m.found = 0;
  for (int k = kAccLoBin; k <= kAccHiBin && peak > 0; ++k) {
    const double v = acc[k];
    if (v < kMotionPeakShare * peak || v < acc[k - 1] || v < acc[k + 1]) continue;
    if (m.found < kMotionPeaks) {
      m.peak[m.found++] = k;
    } else {
      int weakest = 0;
      for (int i = 1; i < kMotionPeaks; ++i)
        if (acc[m.peak[i]] < acc[m.peak[weakest]]) weakest = i;
      if (v > acc[m.peak[weakest]]) m.peak[weakest] = k;
    }
  }
  const int width = static_cast<int>(std::ceil(q.motionMaskBpm / kBinBpm));
  p->diagnostics.motionPeaks = m.found;
  for (int i = 0; i < m.found; ++i) p->diagnostics.motionPeakBpm[i] = bpmOf(m.peak[i]);
  // The lines to distrust: each dominant frequency and its double, and the
  // comb of the lowest of them (the arm swing while walking or running,
  // whose third and fourth harmonics the canceller leaves behind as often
  // as not), as far as the band goes.
  m.count = 0;
  for (int i = 0; i < m.found; ++i)
    for (int h = 1; h <= 2; ++h) m.line[m.count++] = m.peak[i] * h;
  int lowest = m.found > 0 ? m.peak[0] : 0;
  for (int i = 1; i < m.found; ++i) lowest = std::min(lowest, m.peak[i]);
  // The swing is half the step rate and often the weaker line at the
  // wrist: a local peak at half the lowest line, though below the share
  // that makes a dominant frequency, is the swing and the lowest line its
  // step line.
  if (q.swingBelow && lowest / 2 - width >= kAccLoBin) {
    int half = lowest / 2;
    for (int k = lowest / 2 - width; k <= lowest / 2 + width; ++k)
      if (acc[k] > acc[half]) half = k;
    if (acc[half] >= q.swingDoubleShare * peak && acc[half] >= acc[half - 1] && acc[half] >= acc[half + 1])
      lowest = half;
  }
  for (int h = 1; lowest > 0 && h <= q.motionCombHarmonics && lowest * h <= kHiBin + width; ++h) {
    bool known = false;
    for (int i = 0; i < m.count && !known; ++i) known = std::abs(m.line[i] - lowest * h) <= width;
    if (!known && m.count < kMaxMotionLines) m.line[m.count++] = lowest * h;
  }
  m.lowest = lowest;
  // A lowest line with the step line at its double is the arm swing (or
  // the pedal stroke): a pulse does not sit at the swing rate while the
  // arms swing (it runs near or above the step rate when walking or
  // running, above the pedal rate on a bike), so the swing's whole main
  // lobe is down-weighted hard and never restored.
  m.swing = false;
  for (int k = 2 * lowest - width; lowest > 0 && k <= 2 * lowest + width; ++k)
    m.swing |= acc[k] >= q.swingDoubleShare * peak;
}

// Stage: a bin whose double sits on a motion line (up to twice the band's
// top: the swing's third harmonic under a 1.4 Hz swing is at 252 bpm) takes
// no harmonic evidence from there: that power is the motion's, and it would
// otherwise seat the track at one and a half times the swing.
void dropMotionHarmonics(RobustHrTracker *p, double maxEvidence) {
  const HrTrackerParams &q = p->params;
  const MotionLines &m = p->work.lines;
  const int width = static_cast<int>(std::ceil(q.motionMaskBpm / kBinBpm));
  const int reach = static_cast<int>(std::ceil(q.combMaskBpm / kBinBpm));
  for (int s = 0; s < kStates; ++s) {
    const int d = 2 * (kLoBin + s);
    bool onLine = false;
    if (m.lowest > 0) {
      const int h = (d + m.lowest / 2) / m.lowest;
      onLine = h >= 1 && std::abs(d - h * m.lowest) <= reach;
    }
    for (int i = 0; i < m.found && !onLine; ++i)
      onLine = std::abs(d - m.peak[i]) <= width || std::abs(d - 2 * m.peak[i]) <= width;
    if (onLine) p->work.emission[s] = std::min(p->work.emission[s], p->work.residualPower[kLoBin + s] / maxEvidence);
  }
}

// Stage: the motion lines down-weighted in p->work.emission where the
// track is not (emission holds the residual's evidence over the band,
// normalised to maxEvidence); cancelled: the canceller ran on this window.
void weighMotionLines(RobustHrTracker *p, double maxEvidence, bool cancelled, double stepFill) {
  const HrTrackerParams &q = p->params;
  const MotionLines &m = p->work.lines;
  const int width = static_cast<int>(std::ceil(q.motionMaskBpm / kBinBpm));
  bool &haveRaw = p->work.rawReady;  // rawPower is filled once, when a line needs it
  for (int i = 0; i < m.count; ++i) {
    const int centre = m.line[i];
    const double centreBpm = bpmOf(centre);
    if (m.swing && q.swingPenalty < 1 && centre == m.lowest) {
      const int lobe = static_cast<int>(std::ceil(q.swingMaskBpm / kBinBpm));
      for (int k = centre - lobe; k <= centre + lobe; ++k) {
        const int s = k - kLoBin;
        if (s >= 0 && s < kStates) p->work.emission[s] *= q.swingPenalty;
      }
      continue;
    }
    // Beside the swing, the step line at its double is where a walking or
    // running pulse most often sits (the heart follows the cadence), so
    // it stays a hypothesis whether or not the track is there.
    const bool stepLine = q.stepHypothesis && m.swing && std::abs(centre - 2 * m.lowest) <= width;
    if (stepLine || (std::isfinite(p->trackBpm) && std::fabs(centreBpm - p->trackBpm) <= q.motionSupportBpm)) {
      // The track sits on the motion frequency (or may): the canceller has
      // notched the pulse out together with the artefact, so the evidence
      // there comes back from the PPG before cancellation, capped so that
      // it holds the track without outbidding a clear peak elsewhere.
      if (q.supportedFill > 0 && cancelled) {
        if (!haveRaw) {
          hannPower(p->work.ppgGrid, 1, p, p->work.rawPower, false);
          haveRaw = true;
        }
        // A raised step line keeps the shape of its raw peak (a flat cap
        // over the mask would seat the track on the mask's edge nearest
        // whatever lies beside the line).
        const double cap = stepLine ? stepFill : q.supportedFill;
        double rawTop = 0;
        for (int k = centre - width; k <= centre + width && cap > q.supportedFill; ++k)
          rawTop = std::max(rawTop, p->work.rawPower[k] + q.harmonicWeight * p->work.rawPower[2 * k]);
        for (int k = centre - width; k <= centre + width; ++k) {
          const int s = k - kLoBin;
          if (s < 0 || s >= kStates) continue;
          const double rawK = p->work.rawPower[k] + q.harmonicWeight * p->work.rawPower[2 * k];
          const double fill =
              rawTop > 0 ? std::min(cap, rawTop / maxEvidence) * (rawK / rawTop) : std::min(cap, rawK / maxEvidence);
          p->work.emission[s] = std::max(p->work.emission[s], fill);
        }
      }
      continue;
    }
    // Beyond the peaks and their doubles: the comb the canceller leaves,
    // which, once the swing is known, is every line from its third
    // harmonic up (the step line's double among them).
    const bool comb = m.swing ? centre >= 3 * m.lowest - width : i >= 2 * m.found;
    const double penalty = comb ? q.combPenalty : q.motionPenalty;
    const int reach = comb ? static_cast<int>(std::ceil(q.combMaskBpm / kBinBpm)) : width;
    for (int k = centre - reach; k <= centre + reach; ++k) {
      const int s = k - kLoBin;
      if (s >= 0 && s < kStates) p->work.emission[s] *= penalty;
    }
  }
}

// Whether bin lies within reach bins of a motion line (beyond the band:
// of a harmonic of the lowest one).
bool nearMotionLine(const MotionLines &m, int bin, int reach) {
  for (int i = 0; i < m.count; ++i)
    if (std::abs(bin - m.line[i]) <= reach) return true;
  return m.lowest > 0 && bin > kHiBin && std::abs(bin - m.lowest * ((bin + m.lowest / 2) / m.lowest)) <= reach;
}

// Stage: the cap of the step line's evidence from before the canceller
// (supportedFill or above).
//
// Running, the heart often sits at the cadence itself, where the canceller
// takes it out with the step artefact and leaves only noise and side-lobes
// 10-15 bpm either side of the line, on which the track then sits; at other
// times it runs 10-15 bpm beside the line, where the residual shows it
// window after window. Nothing within one window tells the two apart: over
// a minute, the PPG at the step line is as phase-locked to the acceleration
// with the heart there as without it. Two things over several windows do:
// - A heart beside the line stands as a ridge in the residual's spectrum
//   averaged over the recent windows (weight offStepMemory on the newest),
//   where noise and side-lobes scatter and average out flat: the spectral
//   peak verification over successive windows of JOSS (Z. Zhang, IEEE TBME
//   62(8), 2015) and WFPV (A. Temko, IEEE TBME 64(9), 2017). The spectrum
//   averaged is each bin's power times that at its double (geometric
//   mean), which a pulse with its second harmonic keeps and noise does
//   not; bins on a motion line, or whose double is one, do not count.
//   A ridge offStepRidge times its mean or more: the heart is beside the
//   line.
// - A heart at the cadence adds its pulse to the artefact at the step line:
//   the PPG before the canceller holds more of its power there, against
//   its strongest line, than the acceleration does against its own (a
//   ratio averaged like the ridge); a step line that the PPG shows less
//   than the motion does holds the artefact alone.
// Without a ridge, and while the wrist moves as in a run (magnitude at
// least gaitMinG: walking and pedalling keep the weighing as it was), the
// step line becomes the standing hypothesis, as the state that follows the
// motion line in the finite state machine of H. Chung et al. (IEEE JBHI
// 22(6), 2018): stepFill, and stepHoldFill while the track is on it, so that
// a heart that merged with the cadence stays there until it re-emerges
// beside it; each raised from supportedFill in proportion to the ratio
// between stepTransferFloor and stepTransferFull.
double stepLineCap(RobustHrTracker *p) {
  const HrTrackerParams &q = p->params;
  const MotionLines &m = p->work.lines;
  if (!m.swing) return q.supportedFill;
  const int reach = static_cast<int>(std::ceil(std::max(q.motionMaskBpm, q.combMaskBpm) / kBinBpm));
  const double *r = p->work.residualPower;
  double *pair = p->work.pairPower;
  double peak = 0;
  for (int s = 0; s < kStates; ++s) {
    const int k = kLoBin + s;
    const bool lined = nearMotionLine(m, k, reach) || nearMotionLine(m, 2 * k, reach);
    pair[s] = lined ? 0.0 : std::sqrt(r[k] * std::max({r[2 * k - 1], r[2 * k], r[2 * k + 1]}));
    peak = std::max(peak, pair[s]);
  }
  const bool first = p->offStepWindows == 0;
  const double w = q.offStepMemory;
  double top = 0, sum = 0;
  int counted = 0;
  for (int s = 0; s < kStates; ++s) {
    const double v = peak > 0 ? pair[s] / peak : 0.0;
    double &avg = p->offStepAvg[s];
    avg = first ? v : (1 - w) * avg + w * v;
    if (avg > 0) {
      top = std::max(top, avg);
      sum += avg;
      ++counted;
    }
  }
  const double ridge = sum > 0 ? top * counted / sum : 0;
  p->diagnostics.offStepRidge = ridge;
  if (!p->work.rawReady) {
    hannPower(p->work.ppgGrid, 1, p, p->work.rawPower, false);
    p->work.rawReady = true;
  }
  const int width = static_cast<int>(std::ceil(q.motionMaskBpm / kBinBpm));
  double line = 0, strongest = 0, accLine = 0, accStrongest = 0;
  for (int k = kLoBin; k <= kHiBin; ++k) strongest = std::max(strongest, p->work.rawPower[k]);
  for (int k = kAccLoBin; k <= kAccHiBin; ++k) accStrongest = std::max(accStrongest, p->work.accPower[k]);
  for (int k = 2 * m.lowest - width; k <= 2 * m.lowest + width; ++k) {
    line = std::max(line, p->work.rawPower[k]);
    accLine = std::max(accLine, p->work.accPower[k]);
  }
  const double transfer = strongest > 0 && accLine > 0 ? (line / strongest) * (accStrongest / accLine) : 0;
  p->stepTransfer = first ? transfer : (1 - w) * p->stepTransfer + w * transfer;
  ++p->offStepWindows;
  if (ridge >= q.offStepRidge || p->motion < q.gaitMinG) return q.supportedFill;
  const double share =
      std::clamp((p->stepTransfer - q.stepTransferFloor) / (q.stepTransferFull - q.stepTransferFloor), 0.0, 1.0);
  const bool onStep = std::isfinite(p->trackBpm) && std::fabs(bpmOf(2 * m.lowest) - p->trackBpm) <= q.motionSupportBpm;
  const double raised = onStep ? std::max(q.stepFill, q.stepHoldFill) : q.stepFill;
  return q.supportedFill + std::max(0.0, raised - q.supportedFill) * share;
}

// Whether bin lies within motionMaskBpm of a line weighMotionLines weighed
// this step.
bool onMotionLine(const RobustHrTracker *p, int bin) {
  const int width = static_cast<int>(std::ceil(p->params.motionMaskBpm / kBinBpm));
  for (int i = 0; i < p->work.lines.count; ++i)
    if (std::abs(bin - p->work.lines.line[i]) <= width) return true;
  return false;
}

// Stage: whether the wrist pedals (see HrTrackerParams::pedalSteps), and
// the stroke's line. A window shows a stroke when the axes move, the lowest
// line has its double at a pedal cadence (pedalMinBpm and up) and the
// magnitude stays below pedalMaxG (below pedalStayG at the stroke already
// followed). Sets p->pedalling and p->pedalBin; axesMotion: the window's
// band-passed axes (g rms).
void followPedalling(RobustHrTracker *p, double axesMotion) {
  const HrTrackerParams &q = p->params;
  const MotionLines &m = p->work.lines;
  const int width = static_cast<int>(std::ceil(q.motionMaskBpm / kBinBpm));
  const bool atStroke = p->pedalling && std::abs(m.lowest - p->pedalBin) <= width;
  const bool stroke = q.pedalSteps > 0 && axesMotion >= q.motionMinG && m.swing && bpmOf(m.lowest) >= q.pedalMinBpm &&
                      (p->motion < q.pedalMaxG || (atStroke && p->motion < q.pedalStayG));
  // A sway slower than the stroke, added to it for a while, takes the
  // lowest line while the stroke's own line stays among the dominant ones:
  // the stroke goes on.
  bool beneath = false;
  for (int i = 0; i < m.found && p->pedalling && m.lowest < p->pedalBin - width; ++i)
    beneath |= std::abs(m.peak[i] - p->pedalBin) <= width;
  beneath = beneath && axesMotion >= q.motionMinG && p->motion < q.pedalStayG;
  p->pedalDoubled =
      (1 - q.pedalDoubledWeight) * p->pedalDoubled + q.pedalDoubledWeight * (stroke || beneath ? 1.0 : 0.0);
  p->pedalRun = stroke ? std::min(p->pedalRun + 1, q.pedalSteps) : 0;
  // A cadence is steady: once pedalling, the stroke moves to a line seen in
  // two windows in a row (or beside it), not to a sway's line for one
  // window. A window whose lowest line is a slower sway, or lacks its
  // double, leaves the stroke where it was, and ends the pedalling only
  // when most recent windows are such.
  const bool steady = stroke && p->pedalLast > 0 && std::abs(m.lowest - p->pedalLast) <= width;
  if (stroke && (!p->pedalling || steady || atStroke)) p->pedalBin = m.lowest;
  p->pedalLast = stroke ? m.lowest : 0;
  p->pedalling =
      q.pedalSteps > 0 && axesMotion >= q.motionMinG && p->motion < q.pedalStayG &&
      (p->pedalRun >= q.pedalSteps || (p->pedalling && (stroke || beneath || p->pedalDoubled >= kPedalDoubledShare)));
}

// Stage: while pedalling, the odd half-multiples of the stroke's line (its
// sub-harmonic's comb: 1.5, 2.5, ... times it) into p->work.lines.half.
// The PPG shows them (from the grip or the forearm, perhaps) where the
// acceleration shows them weakly or not at all, so the canceller leaves
// them in the residual.
void findHalfLines(RobustHrTracker *p) {
  MotionLines &m = p->work.lines;
  m.halves = 0;
  if (!p->pedalling || p->pedalBin <= 0) return;
  const int reach = static_cast<int>(std::ceil(p->params.combMaskBpm / kBinBpm));
  for (int h = 3; m.halves < kMaxHalfLines; h += 2) {
    const int bin = (p->pedalBin * h + 1) / 2;
    if (bin > kHiBin + reach) break;
    m.half[m.halves++] = bin;
  }
}

// Whether the estimate at state best, while pedalling, lies on the stroke's
// comb with no evidence of its own there: at or below the stroke (a pulse
// on a bike runs above the cadence), near a half line (which the canceller
// cannot tell from a pulse, the acceleration showing it weakly), or near h
// times the stroke (h >= 2) where the residual holds less than
// pedalVerifyShare of the window's strongest evidence (what stands there
// is the uncancelled PPG's). See HrTrackerParams::pedalSteps.
bool unverifiedOnPedalComb(const RobustHrTracker *p, int best, double maxEvidence) {
  const HrTrackerParams &q = p->params;
  const MotionLines &m = p->work.lines;
  const int bin = kLoBin + best;
  const int stroke = p->pedalBin;
  if (!p->pedalling || stroke <= 0) return false;
  if (q.pedalBelowStroke && bin <= stroke + static_cast<int>(std::ceil(q.motionMaskBpm / kBinBpm))) return true;
  const int reach = static_cast<int>(std::ceil(q.combMaskBpm / kBinBpm));
  for (int i = 0; i < m.halves; ++i)
    if (std::abs(bin - m.half[i]) <= reach) return true;
  const int h = (bin + stroke / 2) / stroke;
  const int width = static_cast<int>(std::ceil(h * q.motionMaskBpm / kBinBpm));
  return h >= 2 && std::abs(bin - h * stroke) <= width && !(p->work.evidence[best] >= q.pedalVerifyShare * maxEvidence);
}

// Stage: one forward Viterbi step of the scores over the bins on
// p->work.emission; returns the best state now (scores are left relative to it).
int viterbiStep(RobustHrTracker *p) {
  const HrTrackerParams &q = p->params;
  int best = 0;
  if (p->fresh) {
    for (int s = 0; s < kStates; ++s) p->score[s] = std::log(std::max(p->work.emission[s], q.emissionFloor));
    p->fresh = false;
    p->stepsSinceReset = 1;
  } else {
    const bool acquisition = p->stepsSinceReset < q.acquisitionSteps;
    const double jumpBpm = acquisition ? q.acquisitionJumpBpm : q.maxJumpBpm;
    const double sigma = (acquisition ? q.acquisitionJumpBpm * kAcquisitionSigmaShare : q.sigmaBpm) / kBinBpm;
    const int reach = std::min(kStates - 1, static_cast<int>(jumpBpm / kBinBpm));
    for (int d = 0; d <= reach; ++d) p->work.jumpCost[d] = 0.5 * (d / sigma) * (d / sigma);
    double top = p->score[0];
    for (int s = 1; s < kStates; ++s) top = std::max(top, p->score[s]);
    for (int j = 0; j < kStates; ++j) {
      double m = top - q.teleportCost;
      const int lo = std::max(0, j - reach), hi = std::min(kStates - 1, j + reach);
      for (int i = lo; i <= hi; ++i) m = std::max(m, p->score[i] - p->work.jumpCost[std::abs(i - j)]);
      p->work.nextScore[j] = m + std::log(std::max(p->work.emission[j], q.emissionFloor));
    }
    std::copy(p->work.nextScore, p->work.nextScore + kStates, p->score);
    ++p->stepsSinceReset;
  }
  for (int s = 1; s < kStates; ++s)
    if (p->score[s] > p->score[best]) best = s;
  const double top = p->score[best];
  for (int s = 0; s < kStates; ++s) p->score[s] -= top;
  return best;
}

// What a window's samples hold before any spectrum is taken.
struct WindowLevels {
  int valid;          // PPG grid points with a sample
  double ppgSumSq;    // their band-passed energy
  int accValid;       // acceleration grid points with a sample, over the window
  int saturated;      // of which with an axis on a rail
  double axesMotion;  // g rms of the band-passed axes
};

// Stage: the window [start, start + 8 s) of both rings on the analysis
// grid, the acceleration from kMaxLags before to kMaxLeads after.
void readWindow(RobustHrTracker *p, double start) {
  resample(p->ppgRing, start, kWindow, kMaxSpacingSamples / p->ppgRate, p->work.ppgGrid, p->work.ppgFlags);
  resample(p->accRing, start - kMaxLags / kAnalysisRate, kAccGrid, kMaxSpacingSamples / p->accRate, p->work.accGrid,
           p->work.accFlags);
}

// Stage: the window's levels, and p->motion; the residual starts as the
// PPG (0 where missing), which is what stays where the canceller cannot run.
WindowLevels measureWindow(RobustHrTracker *p) {
  WindowLevels w{};
  for (int n = 0; n < kWindow; ++n) {
    if (p->work.ppgFlags[n] & kValid) {
      ++w.valid;
      w.ppgSumSq += static_cast<double>(p->work.ppgGrid[n]) * p->work.ppgGrid[n];
      p->work.residual[n] = p->work.ppgGrid[n];
    } else {
      p->work.residual[n] = 0;
    }
  }
  double magSq = 0, axesSq = 0;
  // (resample leaves 0 at every grid point it could not fill)
  for (int n = kMaxLags; n < kWindow + kMaxLags; ++n) {
    if (!(p->work.accFlags[n] & kValid)) continue;
    ++w.accValid;
    if (p->work.accFlags[n] & kSaturated) ++w.saturated;
    magSq += static_cast<double>(p->work.accGrid[n * 4 + 3]) * p->work.accGrid[n * 4 + 3];
    for (int a = 0; a < 3; ++a) axesSq += static_cast<double>(p->work.accGrid[n * 4 + a]) * p->work.accGrid[n * 4 + a];
  }
  p->motion = w.accValid > 0 ? static_cast<float>(std::sqrt(magSq / w.accValid)) : 0.0f;
  // Pedalling turns the wrist more than it shakes it: the axes move while
  // the magnitude hardly does, so the motion lines are looked for on the
  // axes' level.
  w.axesMotion = w.accValid > 0 ? std::sqrt(axesSq / w.accValid) : 0.0;
  return w;
}

// Stage: power spectrum of the residual into residualPower.
void residualSpectrum(RobustHrTracker *p) {
  for (int n = 0; n < kWindow; ++n) p->work.fftIn[n] = static_cast<float>(p->work.residual[n] * p->hann[n]);
  std::fill(p->work.fftIn + kWindow, p->work.fftIn + kFft, 0.0f);
  kiss_fftr(p->fft, p->work.fftIn, p->work.fftOut);
  for (int k = 0; k < kSpectrum; ++k)
    p->work.residualPower[k] = static_cast<double>(p->work.fftOut[k].r) * p->work.fftOut[k].r +
                               static_cast<double>(p->work.fftOut[k].i) * p->work.fftOut[k].i;
}

// Stage: each bin's evidence from the residual's spectrum; returns its
// largest value.
double weighEvidence(RobustHrTracker *p, double pairWeight) {
  const HrTrackerParams &q = p->params;
  const double *power = p->work.residualPower;
  double *evidence = p->work.evidence;
  for (int s = 0; s < kStates; ++s) {
    const int k = kLoBin + s;
    evidence[s] = power[k] + q.harmonicWeight * power[2 * k] + pairWeight * std::min(power[k], power[2 * k]);
  }
  // A slope that runs into the band from outside (baseline wander below
  // 40 bpm, mostly) is the skirt of a peak that is not a heart rate: flatten
  // it down to the first dip so that the band's edge bin cannot win.
  if (power[kLoBin - 1] > power[kLoBin]) {
    int s = 0;
    while (s + 1 < kStates && evidence[s + 1] <= evidence[s]) ++s;
    for (int i = 0; i < s; ++i) evidence[i] = evidence[s];
  }
  if (power[kHiBin + 1] > power[kHiBin]) {
    int s = kStates - 1;
    while (s > 0 && evidence[s - 1] <= evidence[s]) --s;
    for (int i = kStates - 1; i > s; --i) evidence[i] = evidence[s];
  }
  double maxEvidence = 0;
  for (int s = 0; s < kStates; ++s) maxEvidence = std::max(maxEvidence, evidence[s]);
  return maxEvidence;
}

// Stage: the emission, evidence over its maximum (the strongest bin at 1).
void normaliseEmission(RobustHrTracker *p, double maxEvidence) {
  for (int s = 0; s < kStates; ++s) {
    p->work.emission[s] = p->work.evidence[s] / maxEvidence;
    if (p->work.emission[s] == 1.0) p->diagnostics.strongestBpm = bpmOf(kLoBin + s);
  }
}

// Stage: the chosen bin refined to a fraction by a parabola through the
// emission around it (a vertex at most half a bin away).
double refineBin(const RobustHrTracker *p, int best) {
  double bin = kLoBin + best;
  if (best > 0 && best < kStates - 1) {
    const double l = p->work.emission[best - 1], c = p->work.emission[best], r = p->work.emission[best + 1];
    const double den = l - 2 * c + r;
    if (c >= l && c >= r && den < 0) bin += std::clamp(0.5 * (l - r) / den, -0.5, 0.5);
  }
  return bin;
}

// Stage: the confidence of the estimate at bin best (estimateBpm refined);
// moves the continuity and the track on to it.
double confidenceOf(RobustHrTracker *p, int best, double estimateBpm, const WindowLevels &w) {
  // Concentration: power near the chosen bin over the band's power.
  double near = 0, band = 0;
  for (int k = kLoBin; k <= kHiBin; ++k) {
    band += p->work.residualPower[k];
    if (std::abs(k - (kLoBin + best)) <= kNearBins) near += p->work.residualPower[k];
  }
  const double concentration = band > 0 ? near / band : 0;
  p->diagnostics.concentration = concentration;

  // Continuity: a pulse moves a few bpm per step, the strongest peak of
  // noise wanders anywhere. Moves beyond kSteadyBpm lower it, averaged over
  // the last few steps; unknown after a reset.
  const double move = std::isfinite(p->trackBpm) ? std::fabs(estimateBpm - p->trackBpm) : NAN;
  p->continuity = std::isfinite(move) ? (1 - kRecentWeight) * p->continuity +
                                            kRecentWeight * std::exp(-std::max(0.0, move - kSteadyBpm) / kMoveScaleBpm)
                                      : kUnknownAgreement;
  p->trackBpm = estimateBpm;

  const double validShare = static_cast<double>(w.valid) / kWindow;
  const double saturatedShare = w.accValid > 0 ? static_cast<double>(w.saturated) / w.accValid : 0;
  const double confidence = validShare * (1.0 - kSaturatedLoss * saturatedShare) *
                            std::min(1.0, concentration / kFullConcentration) *
                            std::sqrt(std::clamp(p->work.emission[best], 0.0, 1.0)) * p->continuity;
  return std::clamp(confidence, 0.0, 1.0);
}

// One estimate over the window [end - 8 s, end), stage by stage.
void estimate(RobustHrTracker *p, double end) {
  const HrTrackerParams &q = p->params;
  const double start = end - kWindowSeconds;
  if (!p->onWrist) {
    resetTracking(p);
    report(p, end, NAN, 0, ROBUST_HR_OFF_WRIST);
    return;
  }

  readWindow(p, start);
  const WindowLevels w = measureWindow(p);
  const double validShare = static_cast<double>(w.valid) / kWindow;
  p->diagnostics = HrTrackerDiagnostics();
  p->diagnostics.validShare = validShare;
  if (validShare < kMinValidShare || std::sqrt(w.ppgSumSq / std::max(w.valid, 1)) < kFlatRms) {
    resetTracking(p);
    report(p, end, NAN, 0, ROBUST_HR_NO_SIGNAL);
    return;
  }
  if (p->acquiring) {
    if (validShare < kAcquireValidShare || start < p->resumeTime - kTimeEps) {
      report(p, end, NAN, 0, ROBUST_HR_ACQUIRING);
      return;
    }
    p->acquiring = false;
  }

  const bool cancelled = q.cancel && w.accValid >= kMinRows && cancelMotion(p);
  residualSpectrum(p);

  // A pulse whose second harmonic outgrows the fundamental (a strong
  // dicrotic wave) still has both: the pair counts for the fundamental,
  // which the double, with nothing at its own double, cannot claim. Only
  // on a still wrist: under motion the swing and its step line are such a
  // pair too.
  const double motionLevel = q.linesOnAxes ? w.axesMotion : p->motion;
  const double maxEvidence = weighEvidence(p, motionLevel < q.motionMinG ? q.pairWeight : 0.0);
  if (!(maxEvidence > 0)) {
    resetTracking(p);
    report(p, end, NAN, 0, ROBUST_HR_NO_SIGNAL);
    return;
  }
  normaliseEmission(p, maxEvidence);

  p->work.lines.count = 0;
  p->work.lines.halves = 0;
  p->work.rawReady = false;
  if (motionLevel >= q.motionMinG && w.accValid >= kMinRows) {
    findMotionLines(p);
    followPedalling(p, w.axesMotion);
    findHalfLines(p);
    if (q.combHarmonicsOnly) dropMotionHarmonics(p, maxEvidence);
    const double stepCap = stepLineCap(p);
    if (p->work.lines.swing) p->diagnostics.stepCap = stepCap;
    weighMotionLines(p, maxEvidence, cancelled, stepCap);
  } else {
    p->pedalling = false;
    p->pedalRun = 0;
    p->pedalLast = 0;
    p->pedalDoubled = 0;
  }

  const int best = viterbiStep(p);
  const double estimateBpm = bpmOf(refineBin(p, best));
  const double move = std::fabs(estimateBpm - p->trackBpm);  // NaN after a reset
  double confidence = confidenceOf(p, best, estimateBpm, w);
  // The recursion keeps running through a poor stretch (restarting it would
  // throw away the one thing that knows where the pulse was); only the
  // report is withheld while the recent confidence stays low.
  p->quality = (1 - kRecentWeight) * p->quality + kRecentWeight * confidence;
  if (p->quality < q.lowQuality) {
    report(p, end, NAN, 0, ROBUST_HR_LOW_QUALITY);
    return;
  }
  // On a pedalling wrist the pulse shows weakly, and a track on the pedal
  // line's comb is more often the motion than the heart: nothing is
  // reported there, while the recursion runs on and the report returns
  // once the track leaves the comb, as the spectral verification of JOSS
  // (Zhang, IEEE TBME 62(8), 2015) and the finite-state tracker of Chung
  // et al. (2018) give up a candidate the motion explains rather
  // than vouch for it.
  if (unverifiedOnPedalComb(p, best, maxEvidence)) {
    report(p, end, NAN, 0, ROBUST_HR_LOW_QUALITY);
    return;
  }
  // Under motion the first lock is often a motion line or a side-lobe that
  // later estimates walk away from: it is reported once it holds, as the
  // multiple-hypothesis trackers verify a candidate over several windows
  // before trusting it (Zhang 2015 JOSS; Temko 2017 WFPV), or after
  // acquireMaxSteps whatever it does, so that a report returns in 20 s.
  if (!p->verified) {
    p->agreeing = confidence >= q.acquireQuality && !(move > q.acquireMoveBpm) ? p->agreeing + 1 : 0;
    if (motionLevel >= q.motionMinG && p->agreeing < q.acquireSteps && p->stepsSinceReset <= q.acquireMaxSteps) {
      report(p, end, NAN, 0, ROBUST_HR_ACQUIRING);
      return;
    }
    p->verified = true;
  }
  // An estimate on a motion line cannot be told from the motion by its
  // spectrum: it may be the heart at the cadence or the artefact itself, so
  // its report does not claim more than onLineConfidence, however steady.
  // (The recent quality above keeps the unscaled value: a heart at the
  // cadence is reported, only not vouched for.)
  if (onMotionLine(p, kLoBin + best)) confidence *= q.onLineConfidence;
  report(p, end, static_cast<float>(estimateBpm), static_cast<float>(confidence), ROBUST_HR_OK);
}

bool hasSamplesIn(const Ring &ring, double from, double to) {
  for (int i = ring.count - 1; i >= 0; --i) {
    const double t = ring.time[ring.physical(i)];
    if (t < from) return false;
    if (t < to) return true;
  }
  return false;
}

// flush: the streams have ended, so a window the samples reach to its end
// runs without waiting for later samples.
void runSteps(RobustHrTracker *p, bool flush = false) {
  if (!p->anchored) return;
  for (;;) {
    const double end = p->anchor + kStepSeconds * static_cast<double>(p->nextStep);
    const double clock = std::max(p->ppgLast, p->accLast);
    const double accNeeded = end + p->params.leads / kAnalysisRate;
    const double covered = std::max(p->ppgLast + 1.0 / p->ppgRate, p->accLast + 1.0 / p->accRate);
    const bool ready = (p->ppgLast >= end && p->accLast >= accNeeded) || clock >= accNeeded + kHoldoffSeconds ||
                       (flush && covered >= end - kTimeEps);
    if (!ready) return;
    if (clock - end > kCatchUpSeconds && !hasSamplesIn(p->ppgRing, end - kWindowSeconds, end) &&
        !hasSamplesIn(p->accRing, end - kWindowSeconds, end)) {
      // Both streams were silent for long: this report stands for every
      // empty window up to the recent past, so that a long silence does not
      // come out as a burst of callbacks.
      resetTracking(p);
      report(p, end, NAN, 0, p->onWrist ? ROBUST_HR_NO_SIGNAL : ROBUST_HR_OFF_WRIST);
      // (times are bounded, so the count cannot overflow)
      const double recent = std::ceil((clock - kCatchUpSeconds - p->anchor) / kStepSeconds);
      p->nextStep = std::max(p->nextStep + 1, static_cast<int64_t>(recent));
      continue;
    }
    ++p->nextStep;
    if (end - p->anchor < kWindowSeconds - kTimeEps) {
      report(p, end, NAN, 0, p->onWrist ? ROBUST_HR_ACQUIRING : ROBUST_HR_OFF_WRIST);
      continue;
    }
    estimate(p, end);
  }
}

void anchorAt(RobustHrTracker *p, double time) {
  if (p->anchored) return;
  p->anchored = true;
  p->anchor = time;
  p->resumeTime = time;
}

}  // namespace

namespace tavric::robust {

void runHrTrackerEstimate(RobustHrTracker *p, double windowEnd) {
  if (p) estimate(p, windowEnd);
}

const HrTrackerDiagnostics &hrTrackerDiagnostics(const RobustHrTracker *p) { return p->diagnostics; }

bool setHrTrackerParams(RobustHrTracker *p, const HrTrackerParams &params) {
  if (!p) return false;
  if (params.lags < 0 || params.lags > kMaxLags || params.leads < 0 || params.leads > kMaxLeads ||
      !(params.ridge >= 0) || !(params.highPassHz > 0) || !(params.lowPassHz > params.highPassHz) ||
      !(params.sigmaBpm > 0) || !(params.maxJumpBpm >= 0) || !(params.acquisitionJumpBpm > 0) ||
      !(params.emissionFloor > 0) || !(params.lowQuality >= 0) || !(params.acquireQuality >= 0) ||
      params.acquireSteps < 0 || !(params.acquireMoveBpm >= 0) || params.acquireMaxSteps < 0 ||
      !(params.onLineConfidence >= 0 && params.onLineConfidence <= 1) || params.pedalSteps < 0 ||
      !(params.pedalMaxG >= 0) || !(params.pedalStayG >= 0) || !(params.pedalVerifyShare >= 0) ||
      !(params.pedalDoubledWeight >= 0 && params.pedalDoubledWeight <= 1) || !(params.pedalMinBpm >= 0) ||
      !(params.stepFill >= 0) || !(params.stepHoldFill >= 0) || !(params.gaitMinG >= 0) ||
      !(params.offStepMemory > 0 && params.offStepMemory <= 1) || !(params.offStepRidge >= 0) ||
      !(params.stepTransferFull > params.stepTransferFloor) || !(params.stepTransferFloor >= 0))
    return false;
  p->params = params;
  designFilters(p);
  p->ppgRestart = p->accRestart = true;
  resetTracking(p);
  return true;
}

}  // namespace tavric::robust

extern "C" {

void RobustHrTracker_init(RobustHrTracker **p, double ppgRate, double accRate) {
  if (!p) return;
  RobustHrTracker_dealloc(*p);
  *p = nullptr;
  constexpr double kMin = ROBUST_HR_TRACKER_MIN_RATE, kMax = ROBUST_HR_TRACKER_MAX_RATE;
  if (!(ppgRate >= kMin && ppgRate <= kMax && accRate >= kMin && accRate <= kMax)) return;
  auto *t = static_cast<RobustHrTracker *>(std::calloc(1, sizeof(RobustHrTracker)));
  if (!t) return;
  initialState(t, ppgRate, accRate);
  const bool ok = t->ppgRing.allocate(static_cast<int>(std::ceil(ppgRate * kRingSeconds)) + kRingSlack, 1) &&
                  t->accRing.allocate(static_cast<int>(std::ceil(accRate * kRingSeconds)) + kRingSlack, 4) &&
                  (t->fft = kiss_fftr_alloc(kFft, 0, nullptr, nullptr)) != nullptr;
  if (!ok) {
    RobustHrTracker_dealloc(t);
    return;
  }
  for (int n = 0; n < kWindow; ++n)
    t->hann[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * tavric::robust::kPi * (n + 0.5) / kWindow));
  designFilters(t);
  *p = t;
}

void RobustHrTracker_dealloc(RobustHrTracker *p) {
  if (!p) return;
  p->ppgRing.release();
  p->accRing.release();
  kiss_fftr_free(p->fft);
  std::free(p);
}

void RobustHrTracker_setCallback(RobustHrTracker *p, RobustHrCallback cb, void *userData) {
  if (!p) return;
  p->callback = cb;
  p->userData = userData;
}

void RobustHrTracker_addPpg(RobustHrTracker *p, float value, double time, int filled) {
  if (!p || !tavric::robust::usableTime(time) || time <= p->ppgLast) return;
  if (time - p->ppgLast > kRestartGapSamples / p->ppgRate) p->ppgRestart = true;
  bool valid = !filled && std::fabs(value) <= kMaxPpgCounts;  // false for NaN too
  // A value that does not move for half a second is a stuck or saturated
  // sensor, not a pulse: treated as missing.
  if (valid && p->ppgHaveHold && value == p->ppgHold) {
    if (++p->ppgFlatRun >= p->ppgRate * kStuckSeconds) valid = false;
  } else if (valid) {
    p->ppgFlatRun = 0;
  }
  float out = 0;
  if (valid) {
    if (p->ppgRestart) {
      p->ppgFilter.restart();
      p->ppgRestart = false;
    }
    // Negated so systole points up, as in a blood-volume trace.
    out = static_cast<float>(-p->ppgFilter.step(value));
    p->ppgHold = value;
    p->ppgHaveHold = true;
    p->ppgMissingRun = 0;
  } else {
    // Short losses keep the filter running on the last value; longer ones
    // restart it when the signal returns (the level may have moved).
    if (p->ppgHaveHold && !p->ppgRestart && ++p->ppgMissingRun <= p->ppgRate * kHoldSeconds) {
      p->ppgFilter.step(p->ppgHold);
    } else {
      p->ppgRestart = true;
    }
  }
  p->ppgRing.push(time, &out, valid ? kValid : 0);
  p->ppgLast = time;
  anchorAt(p, time);
  runSteps(p);
}

void RobustHrTracker_addAcc(RobustHrTracker *p, float xG, float yG, float zG, double time, int filled) {
  if (!p || !tavric::robust::usableTime(time) || time <= p->accLast) return;
  if (time - p->accLast > kRestartGapSamples / p->accRate) p->accRestart = true;
  const bool valid = !filled && std::fabs(xG) <= kMaxAccG && std::fabs(yG) <= kMaxAccG && std::fabs(zG) <= kMaxAccG;
  float out[4] = {0, 0, 0, 0};
  uint8_t flags = 0;
  if (valid) {
    if (p->accRestart) {
      for (BandPass &f : p->accFilter) f.restart();
      p->magFilter.restart();
      p->accRestart = false;
    }
    const float in[3] = {xG, yG, zG};
    for (int a = 0; a < 3; ++a) {
      out[a] = static_cast<float>(p->accFilter[a].step(in[a]));
      p->accHold[a] = in[a];
    }
    const double mag = std::sqrt(static_cast<double>(xG) * xG + static_cast<double>(yG) * yG +
                                 static_cast<double>(zG) * zG);
    out[3] = static_cast<float>(p->magFilter.step(mag));
    flags = kValid;
    if (atRail(xG) || atRail(yG) || atRail(zG)) flags |= kSaturated;
    p->accHaveHold = true;
    p->accMissingRun = 0;
  } else if (p->accHaveHold && !p->accRestart && ++p->accMissingRun <= p->accRate * kHoldSeconds) {
    for (int a = 0; a < 3; ++a) p->accFilter[a].step(p->accHold[a]);
    p->magFilter.step(std::sqrt(static_cast<double>(p->accHold[0]) * p->accHold[0] +
                                static_cast<double>(p->accHold[1]) * p->accHold[1] +
                                static_cast<double>(p->accHold[2]) * p->accHold[2]));
  } else {
    p->accRestart = true;
  }
  p->accRing.push(time, out, flags);
  p->accLast = time;
  anchorAt(p, time);
  runSteps(p);
}

void RobustHrTracker_setOnWrist(RobustHrTracker *p, int onWrist) {
  if (!p) return;
  const bool on = onWrist != 0;
  if (on && !p->onWrist) {
    // The window must not reach back into the off-wrist stretch, and the
    // optical level jumps when the band is put back on.
    p->resumeTime = std::max(p->ppgLast, p->accLast);
    p->ppgRestart = true;
    resetTracking(p);
  }
  p->onWrist = on;
}

void RobustHrTracker_finish(RobustHrTracker *p) {
  if (p) runSteps(p, true);
}

float RobustHrTracker_currentBpm(const RobustHrTracker *p) { return p ? p->lastBpm : NAN; }

float RobustHrTracker_motionLevel(const RobustHrTracker *p) { return p ? p->motion : 0.0f; }

float RobustHrTracker_currentConfidence(const RobustHrTracker *p) { return p ? p->lastConfidence : 0.0f; }

int RobustHrTracker_status(const RobustHrTracker *p) { return p ? p->lastStatus : ROBUST_HR_NO_SIGNAL; }

}  // extern "C"
