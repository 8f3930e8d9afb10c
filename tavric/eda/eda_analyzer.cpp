#include "tavric/eda/eda_analyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "tavric/eda/eda_core_internal.h"

using tavric::eda::Conditioner;
using tavric::eda::Detector;
using tavric::eda::Reporter;

namespace {

constexpr int kMaxWindow = 33;  // Hann length at the highest internal rate (16 Hz)
// Rates above this are averaged down in blocks to about it: skin conductance
// carries nothing above 1-2 Hz, and the deconvolution's noise grows with the
// square of the rate.
constexpr double kInternalRate = 16.0;
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
// The tonic driver follows the floor of the driver's quiet samples (those
// between bursts) over this long. It is fed only between bursts, so it need
// not span the gaps between responses; a short one keeps up with a drifting
// level, which a long one trails (6 s cost a fifth of the responses under
// 0.15 uS on the simulated recordings, through the threshold the trailing
// raised).
constexpr double kFloorS = 2.0;
constexpr int kFloorSlots = 128;  // kFloorS at 16 Hz, and room to spare
constexpr double kTonicFollowS = 1.0;
constexpr double kAfterBurstS = 1.5;
// Without a moment between bursts for this long the driver is elevated, not
// bursting (as long as the tonic driver once took to give up on the floor).
constexpr double kElevatedS = 7.5;
constexpr double kSlopeS = 20.0;
// The driver's noise, in standard deviations (sigma), sets the detection
// threshold (four sigma, as offline) and the lift of the tonic driver above
// its floor (the floor of noise sits about two sigma below its mean). Sigma
// comes from changes over half the smoothing window, far enough apart that
// the smoothing does not correlate them: the mean absolute change of white
// noise is 2 sigma / sqrt(pi) per sample, times sqrt(2) for a difference.
constexpr double kSigmaPerMeanChange = 0.6267;
constexpr double kThresholdSigmas = 4.0;
constexpr double kLiftSigmas = 2.0;
// Noise that is not white (the contact wandering slowly) hides from those
// changes: the threshold is also at least three mean deviations of the
// quiet phasic driver from its mean. Both are measured about their own
// mean, never against the threshold, so that neither can feed on itself.
constexpr double kSpreadDeviations = 3.0;
constexpr double kNoiseS = 30.0;
// A response's amplitude is scored again against the driver's level on both
// sides of its burst, as the offline variant reads the tonic driver: the
// running tonic driver has to guess across the burst, and trails a level
// drifting by up to a tenth of a uS a second by as much as a small response
// (half of the live misses of 25 % were responses under 0.1 uS, with the
// live tonic 0.05-0.2 uS off at their onsets). The level is the mean driver
// over kBaselineS of quiet samples (those the tonic driver may feed on) just
// before the burst, searched back kSearchBackS at most, and the same just
// after the burst, or after the run of bursts it belongs to; the two are
// joined by a line. That costs no delay: the response waits for its half
// recovery anyway, which comes about as late. A burst whose after-side is
// not quiet within kResolveByS of its onset is scored on the running tonic
// driver, as before, so the report's bound holds.
constexpr double kBaselineS = 1.0;
constexpr double kSearchBackS = 4.0;
constexpr double kResolveByS = 9.0;
static_assert(kResolveByS < TAVRIC_EDA_MAX_SCR_DELAY_S - 1.0);
// The driver kept for that: from kSearchBackS before a burst of up to 8 s to
// kResolveByS after its onset, at internal rates up to 24 Hz.
constexpr int kHistorySlots = 768;

}  // namespace

struct EdaAnalyzer {
  double rate;
  EdaSettings settings;
  Conditioner cond;
  Reporter rep;
  Detector det;
  int decimation;
  double dtInternal, delay;
  int window;
  std::array<double, kMaxWindow> weights, ring, uRing;
  int uHead;
  int ringHead;
  double blockSum, blockTimeSum;
  int blockCount;
  // The bridge: the last value fed and, after a flagged stretch, the offset
  // from the held value that fades out over the guard time.
  double lastFed, lastGoodTime, resumeTime, offset;
  bool inFlagged;
  // The decomposition: previous smoothed value and first inverse stage, the
  // tonic driver and its model states, the driver's quiet-time noise (mean
  // change over uRing's lag) and the quiet phasic driver's mean and spread.
  bool running;
  double startTime, sPrev, y1Prev, tonicDriver, tz1, tonic, noise, quietMean, spread, quietCount, driverTime,
      lastBetween, tonicSlope;
  double lastTime;
  bool haveTime;
  // Running minimum of the driver over kFloorS: a monotone queue of
  // (time, value), oldest first.
  std::array<double, kFloorSlots> floorTime, floorValue;
  int floorHead, floorCount;
  // The driver of the last kHistorySlots internal samples, oldest first from
  // histHead: time, driver, quiet (between bursts).
  std::array<double, kHistorySlots> histTime, histDriver;
  std::array<uint8_t, kHistorySlots> histQuiet;
  int histHead, histCount;
};

// Allocated zero-filled with calloc and released with free, never constructed
// or destroyed: nothing it holds may need a destructor.
static_assert(std::is_trivially_destructible_v<EdaAnalyzer>);
// Callers allocate the settings record: its layout is what they compiled.
static_assert(sizeof(EdaSettings) == 16 && std::is_standard_layout_v<EdaSettings>);

namespace {

void clearStream(EdaAnalyzer *p) {
  p->cond.clear();
  p->rep.clear();
  p->det.clear(0);
  p->det.heldCount = 0;
  p->histHead = p->histCount = 0;
  p->ringHead = 0;
  p->blockSum = p->blockTimeSum = 0;
  p->blockCount = 0;
  p->lastFed = p->lastGoodTime = p->resumeTime = p->offset = 0;
  p->inFlagged = false;
  p->running = false;
  p->haveTime = false;
  p->lastTime = 0;
  p->noise = p->quietMean = p->spread = p->quietCount = 0;
  p->driverTime = 0;
}

void startDecomposition(EdaAnalyzer *p, double value, double time) {
  p->running = true;
  p->startTime = time;
  p->ring.fill(value);
  p->ringHead = 0;
  p->sPrev = p->y1Prev = p->tonicDriver = p->tz1 = p->tonic = value;
  p->uRing.fill(value);
  p->uHead = 0;
  p->blockSum = p->blockTimeSum = 0;
  p->blockCount = 0;
  p->offset = 0;
  p->inFlagged = false;
  p->lastFed = value;
  p->lastGoodTime = time;
  p->driverTime = time - p->delay;
  p->det.clear(p->driverTime);
  p->histHead = p->histCount = 0;
  p->floorHead = p->floorCount = 0;
  p->lastBetween = p->driverTime;
  p->tonicSlope = 0;
}

// The floor of the samples fed over the last kFloorS (the last one fed when
// all have expired).
double driverFloor(EdaAnalyzer *p, double time, double value, bool feed) {
  auto at = [&](int i) { return static_cast<size_t>((p->floorHead + i) % kFloorSlots); };
  while (p->floorCount > 1 && p->floorTime[at(0)] < time - kFloorS) {
    p->floorHead = (p->floorHead + 1) % kFloorSlots;
    --p->floorCount;
  }
  if (!feed) return p->floorCount > 0 ? p->floorValue[at(0)] : p->tonicDriver - 0.5 * p->det.thLow;
  while (p->floorCount > 0 && p->floorValue[at(p->floorCount - 1)] >= value) --p->floorCount;
  if (p->floorCount == kFloorSlots) {
    p->floorHead = (p->floorHead + 1) % kFloorSlots;
    --p->floorCount;
  }
  p->floorTime[at(p->floorCount)] = time;
  p->floorValue[at(p->floorCount)] = value;
  ++p->floorCount;
  return p->floorValue[at(0)];
}

size_t histAt(const EdaAnalyzer *p, int i) { return static_cast<size_t>((p->histHead + i) % kHistorySlots); }

void remember(EdaAnalyzer *p, double time, double u, bool quiet) {
  if (p->histCount == kHistorySlots) {
    p->histHead = (p->histHead + 1) % kHistorySlots;
    --p->histCount;
  }
  const size_t k = histAt(p, p->histCount++);
  p->histTime[k] = time;
  p->histDriver[k] = u;
  p->histQuiet[k] = quiet ? 1 : 0;
}

struct Level {
  double time = 0, value = 0;
  int n = 0;
};

// Mean time and driver of up to n quiet samples of the history taken from
// index i on, stepping by step, while their time lies within [from, to].
Level quietLevel(const EdaAnalyzer *p, int i, int step, int n, double from, double to) {
  Level l;
  for (; i >= 0 && i < p->histCount && l.n < n; i += step) {
    const size_t k = histAt(p, i);
    if (p->histTime[k] < from || p->histTime[k] > to) break;
    if (!p->histQuiet[k]) continue;
    l.time += p->histTime[k];
    l.value += p->histDriver[k];
    ++l.n;
  }
  if (l.n > 0) {
    l.time /= l.n;
    l.value /= l.n;
  }
  return l;
}

// The held burst run through the model again against the driver's level on
// both sides of it (the running tonic driver where a side is missing).
void rescore(EdaAnalyzer *p, const Detector::Held &h) {
  const int n = std::max(1, static_cast<int>(std::lround(kBaselineS / p->dtInternal)));
  int first = p->histCount;  // first sample after the burst's start
  while (first > 0 && p->histTime[histAt(p, first - 1)] > h.a.start) --first;
  int after = first;  // first sample after the burst's end
  while (after < p->histCount && p->histTime[histAt(p, after)] <= h.end) ++after;
  const Level before = quietLevel(p, first - 1, -1, n, h.a.start - kSearchBackS, h.a.start);
  const Level behind = quietLevel(p, after, 1, n, h.end, INFINITY);
  if (before.n == 0 || behind.n == 0 || first == 0) {
    p->det.release(h.c, h.a, h.end, p->rep);
    return;
  }
  const double slope = (behind.value - before.value) / std::max(behind.time - before.time, p->dtInternal);
  tavric::eda::Acc a;
  a.start = h.a.start;
  for (int i = first; i < p->histCount; ++i) {
    const size_t k = histAt(p, i);
    if (p->histTime[k] > h.a.last) break;
    a.add(p->det.model, p->histTime[k], p->histDriver[k] - (before.value + slope * (p->histTime[k] - before.time)));
  }
  p->det.release(h.c, a, h.end, p->rep);
}

// Scores the held bursts whose after-side is known (all of them with force).
void resolveHeld(EdaAnalyzer *p, bool force) {
  const int n = std::max(1, static_cast<int>(std::lround(kBaselineS / p->dtInternal)));
  Detector &d = p->det;
  int done = 0;
  while (done < d.heldCount) {
    const Detector::Held &h = d.held[static_cast<size_t>(done)];
    if (!force && h.after < n && p->driverTime < h.c.onset + kResolveByS) break;
    rescore(p, h);
    ++done;
  }
  if (done > 0) {
    std::copy(d.held.begin() + done, d.held.begin() + d.heldCount, d.held.begin());
    d.heldCount -= done;
  }
}

void stopDecomposition(EdaAnalyzer *p) {
  if (!p->running) return;
  p->det.flush(p->rep);
  resolveHeld(p, true);
  p->running = false;
}

void internalStep(EdaAnalyzer *p, double x, double time) {
  const int n = p->window;
  p->ring[static_cast<size_t>(p->ringHead)] = x;
  p->ringHead = (p->ringHead + 1) % n;
  double s = 0;
  for (int i = 0; i < n; ++i)
    s += p->weights[static_cast<size_t>(i)] * p->ring[static_cast<size_t>((p->ringHead + i) % n)];
  // The model's two stages undone, the second first: the driver.
  const auto &m = p->det.model;
  const double y1 = (s - m.a2 * p->sPrev) / (1.0 - m.a2);
  const double u = (y1 - m.a1 * p->y1Prev) / (1.0 - m.a1);
  p->sPrev = s;
  p->y1Prev = y1;
  p->driverTime = time - p->delay;
  const double phasic = u - p->tonicDriver;
  const double dt = p->dtInternal;
  const int lag = std::max(1, (p->window - 1) / 2);
  const double du = std::fabs(u - p->uRing[static_cast<size_t>(p->uHead)]);
  p->uRing[static_cast<size_t>(p->uHead)] = u;
  p->uHead = (p->uHead + 1) % lag;
  if (!p->det.inBurst && phasic < p->det.thOn) {
    // Plain means over the first kNoiseS, then exponential ones; clipped, so
    // that the start of a burst does not inflate them.
    p->quietCount += 1.0;
    const double w = std::max(dt / kNoiseS, 1.0 / p->quietCount);
    const bool first = p->quietCount == 1.0;
    p->noise += ((first ? du : std::min(du, 4.0 * p->noise + 0.005)) - p->noise) * w;
    p->quietMean += (phasic - p->quietMean) * w;
    const double deviation = std::fabs(phasic - p->quietMean);
    p->spread += ((first ? deviation : std::min(deviation, 4.0 * p->spread + 0.005)) - p->spread) * w;
    p->det.thOn = std::max({0.02, kThresholdSigmas * kSigmaPerMeanChange * p->noise, kSpreadDeviations * p->spread});
    p->det.thLow = 0.4 * p->det.thOn;
  }
  p->det.step(p->driverTime, phasic, p->rep);
  // The tonic driver follows the floor of the driver between bursts, lifted
  // by kLiftSigmas (the floor of noise sits below its mean). The
  // second after a burst is left out: a response faster than the model
  // leaves a dip in the driver there, which a floor would keep for seconds.
  const bool between = !p->det.inBurst && p->driverTime - p->det.lastEnd > kAfterBurstS;
  if (between) {
    p->lastBetween = p->driverTime;
    for (int i = 0; i < p->det.heldCount; ++i) {
      auto &h = p->det.held[static_cast<size_t>(i)];
      if (p->driverTime > h.end) ++h.after;
    }
  }
  remember(p, p->driverTime, u, between);
  resolveHeld(p, false);
  // Without a moment between bursts for this long the driver is elevated,
  // not bursting: the tonic driver has risen, and the floor takes it as is.
  const bool stale = p->driverTime - p->lastBetween > kElevatedS;
  // On a rising tonic driver the floor is its oldest sample, kFloorS old:
  // the rise over that time, at the slope of the last kSlopeS, is added back.
  const double floor = driverFloor(p, p->driverTime, u, between || stale) +
                       kLiftSigmas * kSigmaPerMeanChange * p->noise + std::max(0.0, p->tonicSlope) * kFloorS;
  const double before = p->tonicDriver;
  p->tonicDriver += (floor - p->tonicDriver) * dt / kTonicFollowS;
  p->tonicSlope += ((p->tonicDriver - before) / dt - p->tonicSlope) * dt / kSlopeS;
  p->tz1 = m.a1 * p->tz1 + (1.0 - m.a1) * p->tonicDriver;
  p->tonic = m.a2 * p->tonic + (1.0 - m.a2) * p->tz1;
}

}  // namespace

extern "C" {

void EdaSettings_default(EdaSettings *s) {
  if (s == nullptr) return;
  s->minAmplitudeUs = 0.01f;
  s->tau1S = 0.0f;
  s->tau2S = 0.0f;
  s->bridgeS = 8.0f;
}

void EdaAnalyzer_init(EdaAnalyzer **pp, double rate, const EdaSettings *settings, const EdaCallbacks *callbacks) {
  if (pp == nullptr) return;
  EdaAnalyzer_dealloc(*pp);
  *pp = nullptr;
  EdaSettings s;
  EdaSettings_default(&s);
  if (settings != nullptr) s = *settings;
  if (!(rate >= 1.0 && rate <= 1000.0) || !tavric::eda::timeConstantsValid(s) ||
      !(s.bridgeS >= 0.0f && s.bridgeS <= 600.0f) || !(s.minAmplitudeUs >= 0.0f)) {
    return;
  }
  if (tavric::eda::fitsTimeConstants(s)) tavric::eda::fixDefaultTimeConstants(s);
  auto *p = static_cast<EdaAnalyzer *>(std::calloc(1, sizeof(EdaAnalyzer)));
  if (p == nullptr) return;
  // calloc leaves every field zero; the parts' non-zero starting values are
  // set here or by their init and clear below (span, model, minAmplitude,
  // lastEmittedMinute, lastEnd).
  p->det.thOn = 0.02;
  p->det.thLow = 0.008;
  p->rate = rate;
  p->settings = s;
  p->cond.init(rate, s.bridgeS);
  if (callbacks != nullptr) p->rep.callbacks = *callbacks;
  p->rep.minAmplitude = s.minAmplitudeUs;
  p->decimation = std::max(1, static_cast<int>(std::lround(rate / kInternalRate)));
  p->dtInternal = p->decimation / rate;
  p->window = std::min(tavric::eda::hannLength(1.0 / p->dtInternal), kMaxWindow);
  tavric::eda::hannWeights(p->window, p->weights.data());
  // The centre of the window, and half a block for the block's mean time.
  p->delay = 0.5 * (p->window - 1) * p->dtInternal;
  p->det.model.init(s.tau1S, s.tau2S, p->dtInternal);
  p->det.onsetShift = 0.25 * (p->window + 1) * p->dtInternal;
  p->det.defer = true;
  clearStream(p);
  *pp = p;
}

void EdaAnalyzer_dealloc(EdaAnalyzer *p) { std::free(p); }

void EdaAnalyzer_reset(EdaAnalyzer *p) {
  if (p != nullptr) clearStream(p);
}

void EdaAnalyzer_addEvent(EdaAnalyzer *p, double time) {
  if (p != nullptr) p->rep.addEvent(time);
}

void EdaAnalyzer_add(EdaAnalyzer *p, float valueUs, double time, uint32_t flags) {
  if (p == nullptr || !std::isfinite(time)) return;
  if (p->haveTime && !(time > p->lastTime)) return;
  const double bridge = p->settings.bridgeS;
  if (p->haveTime) {
    const double gap = time - p->lastTime;
    if (gap > bridge) {
      stopDecomposition(p);
      p->cond.clear();
    } else if (gap > 2.5 / p->rate) {
      // Samples missing without a filler: the gap is an artefact stretch.
      p->rep.artefactSample(p->lastTime, true);
      p->rep.artefactSample(time, true);
      p->rep.artefactSample(time, false);
    }
  }
  p->haveTime = true;
  p->lastTime = time;

  bool restart = false;
  uint32_t q = p->cond.classify(valueUs, flags, time, restart);
  if (restart) stopDecomposition(p);
  p->rep.artefactSample(time, (q & tavric::eda::kArtefactBits) != 0);
  if (std::isfinite(p->cond.clearedFrom)) {
    // The rise held back as a step was skin: no bridge to fade out, no
    // artefact to flag its response by.
    p->rep.unmarkFrom(p->cond.clearedFrom);
    p->inFlagged = false;
  }
  if (std::isfinite(p->cond.retroFrom)) {
    // The shift's samples are in the decomposition already, and its tonic
    // floor may hold them for as long as it holds any sample: responses
    // until then, and while the tonic driver trails that floor, are
    // flagged. The bridge fades the shifted level out.
    p->rep.markArtefact(p->cond.retroFrom, time + kFloorS + kAfterBurstS + 2.0 * kTonicFollowS);
  }

  double fed = 0;
  if (q == 0) {
    if (!p->running) startDecomposition(p, valueUs, time);
    if (p->inFlagged) {
      p->inFlagged = false;
      p->offset = p->lastFed - valueUs;
      p->resumeTime = time;
    }
    const double fade = std::max(0.0, 1.0 - (time - p->resumeTime) / tavric::eda::kGuardS);
    fed = valueUs + p->offset * fade;
    if (fade > 0 && p->offset != 0) q |= EDA_Q_BRIDGED;
    p->lastFed = fed;
    p->lastGoodTime = time;
  } else if (p->running && time - p->lastGoodTime <= bridge) {
    fed = p->lastFed;
    p->inFlagged = true;
    q |= EDA_Q_BRIDGED;
  } else {
    stopDecomposition(p);
  }

  if (!p->running) {
    if (p->rep.callbacks.sample)
      p->rep.callbacks.sample(p->rep.callbacks.userData, time, kNaNf, kNaNf, q | EDA_Q_NO_DECOMPOSITION);
    p->rep.advance(time - p->delay);
    return;
  }
  p->blockSum += fed;
  p->blockTimeSum += time;
  if (++p->blockCount == p->decimation) {
    internalStep(p, p->blockSum / p->decimation, p->blockTimeSum / p->decimation);
    p->blockSum = p->blockTimeSum = 0;
    p->blockCount = 0;
  }
  if (time - p->startTime < tavric::eda::kSettleS) q |= EDA_Q_SETTLING;
  if (p->rep.callbacks.sample) {
    p->rep.callbacks.sample(p->rep.callbacks.userData, time, static_cast<float>(p->tonic),
                            static_cast<float>(fed - p->tonic), q);
  }
  if ((q & tavric::eda::kArtefactBits) == 0) p->rep.addTonic(time, p->tonic);
  p->rep.advance(p->driverTime);
}

void EdaAnalyzer_finish(EdaAnalyzer *p) {
  if (p == nullptr) return;
  stopDecomposition(p);
  p->rep.finish();
}

}  // extern "C"
