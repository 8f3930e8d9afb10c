/*
 * Turns a stream of BVP samples into beat intervals, one sample per call, keeping only the last
 * two inputs, the last two filtered levels and a pending beat time. A public step runs one of two
 * detectors: a peak candidate closed by a downward zero crossing of a leaky integral, or a peak
 * closed by a trough of the band-passed input. Both use the same history fields with different
 * contents, so one detector object should stay with one kind of step. Samples must arrive in time
 * order, since intervals are differences of the timestamps passed in.
 */
#include "tavric/cardiac/real_time_hr.h"

#include <cfloat>
#include <cstdlib>
#include <type_traits>

#include "tavric/platform/record_layout_internal.h"

static_assert(std::is_standard_layout_v<RealTimeHR>);

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(RealTimeHR, lastSampleTime) == 0);
static_assert(offsetof(RealTimeHR, peakLevel) == 8);
static_assert(offsetof(RealTimeHR, troughLevel) == 12);
static_assert(offsetof(RealTimeHR, candidateTime) == 16);
static_assert(offsetof(RealTimeHR, lastBeatTime) == 24);
static_assert(offsetof(RealTimeHR, bandPass) == 32);
static_assert(laid_out(offsetof(RealTimeHR, previousSamples), 40, 36));
static_assert(laid_out(offsetof(RealTimeHR, previousLevels), 48, 44));
static_assert(laid_out_at_least(sizeof(RealTimeHR), 56, 52));

extern "C" {

TAVRIC_API float integratorState = 0.0f;

}  // extern "C"

namespace {

// The shared detector step; returns the interval it closed (s), 0 if none.
float detectorStep(RealTimeHR *d, float x, double t) {
  // Zero means "no sample yet", so the first interval is measured from the first sample's time.
  if (d->lastBeatTime == 0.0) d->lastBeatTime = t;
  const float x1 = d->previousSamples[1];
  const float x2 = d->previousSamples[0];
  // x1 is a local maximum once the current x has dropped below it, so a peak is recognised one
  // sample late and dated with that later sample.
  if (x > d->peakLevel && x < x1 && x1 > x2) {
    d->peakLevel = x1;
    d->candidateTime = t;
  }
  // A reference, so the update below lands in whichever integrator persists between calls. The sum
  // loses 30% per sample: a constant input of 1 settles near 1 / (1 - 0.7) = 3.33.
  float &integrator = d->usesOwnIntegrator != 0 ? d->ownIntegrator : integratorState;
  integrator = static_cast<float>(static_cast<double>(x) + 0.7 * static_cast<double>(integrator));
  const float g = integrator;
  float interval = 0.0f;
  if (d->candidateTime > 0.0 && g <= 0.0f && d->previousLevels[1] >= 0.0f) {
    interval = static_cast<float>(d->candidateTime - d->lastBeatTime);
    d->lastBeatTime = d->candidateTime;
    // No finite input exceeds FLT_MAX, so after the first beat the pending time comes from
    // crossings alone. With a start at 100.0, a peak at 100.5 and crossings at 100.7, 101.5 and
    // 102.3, the intervals are 0.5, 0.2 and 0.8 s.
    d->peakLevel = FLT_MAX;
    d->candidateTime = t;
  }
  d->previousLevels[0] = d->previousLevels[1];
  d->previousLevels[1] = g;
  d->previousSamples[0] = d->previousSamples[1];
  d->previousSamples[1] = x;
  d->lastSampleTime = t;
  return interval;
}

// The alternative detector: a peak candidate of the input followed by a
// trough of its 0.9-1.1 Hz band-pass closes the interval.
RealTimeHRBeat bandPassTroughStep(RealTimeHR *detector, float x, double t) {
  RealTimeHRBeat beat{0.0f, 0.0};
  if (detector == nullptr) return beat;
  RealTimeHR *d = detector;
  if (d->lastBeatTime == 0.0) d->lastBeatTime = t;
  const float x1 = d->previousSamples[1];
  const float x2 = d->previousSamples[0];
  if (x > d->peakLevel && x < x1 && x1 > x2) {
    d->peakLevel = x1;
    // The previous sample's time, which is that of the peak x1 itself.
    d->candidateTime = d->lastSampleTime;
    d->troughLevel = FLT_MAX;
  }
  const float filtered = d->bandPass != nullptr ? ButterFilter_filtOnlineDouble(d->bandPass, static_cast<double>(x)) : 0.0f;
  // The zero-filled troughLevel lies below this shifted output unless the filter gives less than
  // -500, so no trough counts until a peak has raised troughLevel to FLT_MAX.
  const float y = filtered + 500.0f;
  const float y1 = d->previousLevels[1];
  const float y2 = d->previousLevels[0];
  if (d->troughLevel > y && y > y1 && y1 < y2) {
    d->troughLevel = y;
    beat.interval = static_cast<float>(d->candidateTime - d->lastBeatTime);
    d->lastBeatTime = d->candidateTime;
    d->peakLevel = FLT_MIN;
    d->candidateTime = t;
  }
  d->previousLevels[0] = y1;
  d->previousLevels[1] = y;
  d->previousSamples[0] = x1;
  d->previousSamples[1] = x;
  d->lastSampleTime = t;
  beat.lastBeatTime = d->lastBeatTime;
  return beat;
}

}  // namespace

extern "C" {

void RealTimeHR_dealloc(RealTimeHR *detector) {
  if (detector == nullptr) return;
  ButterFilter_dealloc(detector->bandPass);
  std::free(detector);
}

void RealTimeHR_init(RealTimeHR **handle) {
  if (handle == nullptr) return;
  if (*handle != nullptr) {
    RealTimeHR_dealloc(*handle);
    *handle = nullptr;
  }
  // Zero filling matters: both steps read a zero lastBeatTime as "not started", and detectorStep
  // reads a zero candidateTime as "nothing pending".
  auto *d = static_cast<RealTimeHR *>(std::calloc(1, sizeof(RealTimeHR)));
  if (d == nullptr) return;
  ButterFilter_init(&d->bandPass);
  // A detector is handed out only with its filter; otherwise *handle stays null.
  if (d->bandPass == nullptr) {
    std::free(d);
    return;
  }
  ButterFilter_setBandPassFromHr(d->bandPass, 1.0f, 64.0f);
  *handle = d;
}

void RealTimeHR_keepOwnIntegrator(RealTimeHR *detector) {
  if (detector == nullptr) return;
  detector->usesOwnIntegrator = 1;
  detector->ownIntegrator = 0.0f;
}

void RealTimeHR_setBandPass(RealTimeHR *detector) {
  if (detector == nullptr || detector->bandPass == nullptr) return;
  ButterFilter_setBandPassFromHr(detector->bandPass, 1.0f, 64.0f);
}

float RealTimeHR_hrFromBvp(RealTimeHR *detector, float x, double t) {
  if (detector == nullptr) return 0.0f;
  const float interval = detectorStep(detector, x, t);
  // An interval of 0.8 s gives 75 beats per minute; zero and negative intervals give 0.
  return interval > 0.0f ? 60.0f / interval : 0.0f;
}

RealTimeHRBeat RealTimeHR_detectHeartBeat(RealTimeHR *detector, float x, double t) {
  RealTimeHRBeat beat{0.0f, 0.0};
  if (detector == nullptr) return beat;
  beat.interval = detectorStep(detector, x, t);
  beat.lastBeatTime = detector->lastBeatTime;
  return beat;
}

RealTimeHRBeat ORIGINAL_RealTimeHR_detectHeartBeat(RealTimeHR *detector, float x, double t) {
  return bandPassTroughStep(detector, x, t);
}

}  // extern "C"
