#include "tavric/robust/robust_analytics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tavric/platform/log.h"
#include "tavric/robust/beat_detector_internal.h"
#include "tavric/robust/ppg_quality_internal.h"

namespace {

struct HeldInterval {
  double time;
  float ibi;
  int flags;
};

struct QualityWindow {
  double end;
  int qualityClass;
};

// Intervals wait for a usable quality window that holds them, or in
// unusable optics for every one that can: one window's length and its
// report delay, some 36 intervals at the fastest heart rates.
constexpr int kHeldCapacity = 64;
// The last windows reported (2 s apart): an interval arrives two beats
// after its closing one, when some windows that hold it are already out.
constexpr int kRecentWindows = 16;

}  // namespace

struct RobustAnalytics {
  double ppgRate;
  double accRate;
  RobustAnalyticsCallbacks callbacks;
  RobustHrTracker *tracker;
  RobustBeatDetector *beats;
  RobustCadence *cadence;
  RobustHrvWindow *hrv;
  RobustPpgQuality *quality;
  // The same index over the pulse the beat detector read, which while
  // moving is its motion canceller's output: it decides which intervals lie
  // in unusable optics and is the class published, since the raw channel
  // under a swinging arm says little about beats and rates read after the
  // canceller. The raw channel's class (quality) serves the breathing rate,
  // which reads the raw pulse's baseline and amplitude.
  RobustPpgQuality *readQuality;
  RobustRespiration *respiration;
  HeldInterval held[kHeldCapacity];
  int64_t heldFirst, heldEnd;  // the ring's oldest and one past its newest
  QualityWindow recent[kRecentWindows];
  int64_t recentCount;
  int onWrist;
  // Calls under way that can reach the callbacks. A callback's reset and
  // release wait until the outermost of them returns, because the parts that
  // called back are still in their step; a feed from inside is refused.
  int depth;
  int resetPending;
  int releasePending;
  int refusalSaid;
};

namespace {

// Band-passed acceleration above this (g rms over the tracker's window) means
// the wrist is moving: walking gives about 0.2 g, running 0.35, a wrist lying
// still a few thousandths and one held still while standing 0.07 or more.
// Intervals measured while moving are flagged, not dropped.
constexpr float kMovingLevel = 0.1f;

RobustAnalytics &self(void *p) { return *static_cast<RobustAnalytics *>(p); }

// The parts' callbacks below share one shape (find the record, pass the
// report on) as the device session's do, but each has its own C signature
// and most also feed another part first; a generic forwarder would hide
// that wiring, which is what a reader of this file looks for.

void onHeartRate(void *p, double time, float hrBpm, float confidence, int status) {
  RobustAnalytics &a = self(p);
  // The detector's refractory period follows the tracked rate, and only a
  // confident one: a wrong lock must not make it skip every other beat.
  RobustBeatDetector_setExpectedRate(a.beats, status == ROBUST_HR_OK ? hrBpm : NAN);
  const bool moving = RobustHrTracker_motionLevel(a.tracker) > kMovingLevel;
  RobustBeatDetector_setMotion(a.beats, moving ? 1 : 0);
  // While moving, the detector's beats would make the quality index judge
  // the detector; with the tracked rate it judges the optics. At rest its
  // beats are the rhythm (mended where a beat was missed or one too many
  // taken), and an irregular one is rightly unusable.
  const float expected = moving && status == ROBUST_HR_OK ? RobustHrTracker_currentBpm(a.tracker) : NAN;
  RobustPpgQuality_setExpectedRate(a.quality, expected);
  RobustPpgQuality_setExpectedRate(a.readQuality, expected);
  if (a.callbacks.heartRate != nullptr) a.callbacks.heartRate(a.callbacks.userData, time, hrBpm, confidence, status);
}

// An interval lies in unusable optics when every window of the index over
// what the detector read that holds it whole is unusable: one window's
// class is the whole 8 s's, and a beat dropped for 2 s makes it unusable
// while the windows beside it, which hold the same intervals, find good
// pulses on every beat (BIDMC). Without such a window, the first that
// ends at or after its closing beat judges it; without any, as measured.
struct Verdict {
  int holding, usable;
  const QualityWindow *after;
};

Verdict judge(const RobustAnalytics &a, const HeldInterval &h) {
  const double opens = h.time - h.ibi;
  Verdict v{0, 0, nullptr};
  for (int64_t k = std::max<int64_t>(0, a.recentCount - kRecentWindows); k < a.recentCount; ++k) {
    const QualityWindow &w = a.recent[k % kRecentWindows];
    if (w.end < h.time) continue;
    if (v.after == nullptr) v.after = &w;
    if (w.end - TAVRIC_PPG_QUALITY_WINDOW_SECONDS < opens) {
      ++v.holding;
      v.usable += w.qualityClass != ROBUST_PPG_UNUSABLE ? 1 : 0;
    }
  }
  return v;
}

bool inUnusableOptics(const Verdict &v) {
  if (v.holding > 0) return v.usable == 0;
  return v.after != nullptr && v.after->qualityClass == ROBUST_PPG_UNUSABLE;
}

void releaseInterval(RobustAnalytics &a) {
  const HeldInterval h = a.held[a.heldFirst % kHeldCapacity];
  ++a.heldFirst;
  const int flags = h.flags | (inUnusableOptics(judge(a, h)) ? ROBUST_IBI_LOW_QUALITY : 0);
  RobustHrvWindow_addInterval(a.hrv, h.time, h.ibi, flags);
  if (a.callbacks.interval != nullptr) a.callbacks.interval(a.callbacks.userData, h.time, h.ibi, flags);
}

// Releases, in time order, the held intervals that a usable window holds
// (no window to come can flag them) and those that no window to come can
// hold, the windows coming in time order.
void releaseJudged(RobustAnalytics &a) {
  if (a.recentCount == 0) return;
  const double latest = a.recent[(a.recentCount - 1) % kRecentWindows].end;
  while (a.heldFirst < a.heldEnd) {
    const HeldInterval &h = a.held[a.heldFirst % kHeldCapacity];
    if (judge(a, h).usable == 0 && h.time - h.ibi > latest - TAVRIC_PPG_QUALITY_WINDOW_SECONDS) return;
    releaseInterval(a);
  }
}

void onInterval(void *p, double time, float ibiSeconds, int flags) {
  RobustAnalytics &a = self(p);
  if (a.heldEnd - a.heldFirst == kHeldCapacity) releaseInterval(a);  // no windows came: judged by what there is
  a.held[a.heldEnd % kHeldCapacity] = HeldInterval{time, ibiSeconds, flags};
  ++a.heldEnd;
  releaseJudged(a);
}

void onBeat(void *p, double time, int flags) {
  RobustAnalytics &a = self(p);
  RobustPpgQuality_addBeat(a.quality, time);
  RobustPpgQuality_addBeat(a.readQuality, time);
  RobustRespiration_addBeat(a.respiration, time, flags);
}

void onQuality(void *p, const RobustPpgQualityResult *r) {
  RobustAnalytics &a = self(p);
  // Breathing is read from the detector's beats as they came, mended or
  // not: a missed or an extra beat moves a breath count's median duration
  // little, so the optics' class is what counts (on BIDMC, taking windows
  // with mended beats raised the windows with a rate from 86 % to 94 % at
  // 1.24 breaths/min against 1.20).
  RobustRespiration_addQuality(a.respiration, r->time, r->qualityClass);
}

void onRead(void *p, float value, float pulse, double time, int filled) {
  tavric::robust::addReadPulse(self(p).readQuality, value, pulse, time, filled);
}

// The published class is this one: on a moving wrist the heart rate and the
// beats come from the canceller's output, and the raw channel's class hardly
// tells their error apart (TROIKA, robust heart rate's error good / fair /
// unusable: 1.51 / 1.51 / 2.51 bpm by the raw channel, 1.28 / 1.72 / 3.06 by
// this one). At rest both read the same band-passed pulse.
void onReadQuality(void *p, const RobustPpgQualityResult *r) {
  RobustAnalytics &a = self(p);
  if (a.callbacks.ppgQuality != nullptr) a.callbacks.ppgQuality(a.callbacks.userData, r);
  a.recent[a.recentCount % kRecentWindows] = QualityWindow{r->time, r->qualityClass};
  ++a.recentCount;
  releaseJudged(a);
}

void onRespiration(void *p, const RobustRespirationResult *r) {
  RobustAnalytics &a = self(p);
  if (a.callbacks.respiration != nullptr) a.callbacks.respiration(a.callbacks.userData, r);
}

void onSteps(void *p, double time, int32_t steps, float cadenceSpm) {
  RobustAnalytics &a = self(p);
  if (a.callbacks.steps != nullptr) a.callbacks.steps(a.callbacks.userData, time, steps, cadenceSpm);
}

void onHrv(void *p, const RobustHrvResult *result) {
  RobustAnalytics &a = self(p);
  if (a.callbacks.hrv != nullptr) a.callbacks.hrv(a.callbacks.userData, result);
}

void releaseParts(RobustAnalytics *a) {
  RobustHrTracker_dealloc(a->tracker);
  RobustBeatDetector_dealloc(a->beats);
  RobustCadence_dealloc(a->cadence);
  RobustHrvWindow_dealloc(a->hrv);
  RobustPpgQuality_dealloc(a->quality);
  RobustPpgQuality_dealloc(a->readQuality);
  RobustRespiration_dealloc(a->respiration);
  a->quality = nullptr;
  a->readQuality = nullptr;
  a->respiration = nullptr;
  a->tracker = nullptr;
  a->beats = nullptr;
  a->cadence = nullptr;
  a->hrv = nullptr;
}

bool makeParts(RobustAnalytics *a) {
  RobustHrTracker_init(&a->tracker, a->ppgRate, a->accRate);
  RobustBeatDetector_init(&a->beats, a->ppgRate);
  RobustCadence_init(&a->cadence, a->accRate);
  RobustHrvWindow_init(&a->hrv, TAVRIC_ROBUST_HRV_WINDOW_SECONDS);
  RobustPpgQuality_init(&a->quality, a->ppgRate);
  RobustPpgQuality_init(&a->readQuality, a->ppgRate);
  RobustRespiration_init(&a->respiration, a->ppgRate);
  if (a->tracker == nullptr || a->beats == nullptr || a->cadence == nullptr || a->hrv == nullptr ||
      a->quality == nullptr || a->readQuality == nullptr || a->respiration == nullptr) {
    return false;
  }
  RobustHrTracker_setCallback(a->tracker, onHeartRate, a);
  RobustBeatDetector_setCallback(a->beats, onInterval, a);
  RobustCadence_setCallback(a->cadence, onSteps, a);
  RobustHrvWindow_setCallback(a->hrv, onHrv, a);
  RobustBeatDetector_setBeatCallback(a->beats, onBeat, a);
  RobustPpgQuality_setCallback(a->quality, onQuality, a);
  tavric::robust::setReadCallback(a->beats, onRead, a);
  RobustPpgQuality_setCallback(a->readQuality, onReadQuality, a);
  RobustRespiration_setCallback(a->respiration, onRespiration, a);
  a->onWrist = 1;
  a->heldFirst = a->heldEnd = 0;
  a->recentCount = 0;
  return true;
}

bool rateInRange(double rate, double low, double high) { return rate >= low && rate <= high; }

void resetNow(RobustAnalytics *p) {
  releaseParts(p);
  // Out of memory here leaves the parts null, and every call on a null part
  // is ignored: the record then reports nothing rather than failing.
  if (!makeParts(p)) releaseParts(p);
}

// One call that may reach the callbacks; what they asked for is done when
// the outermost such call returns.
class Step {
 public:
  explicit Step(RobustAnalytics *a) : a_(a) { ++a_->depth; }
  ~Step() {
    if (--a_->depth > 0) return;
    if (a_->releasePending) {
      releaseParts(a_);
      std::free(a_);
      return;
    }
    if (a_->resetPending) {
      a_->resetPending = 0;
      resetNow(a_);
    }
  }
  Step(const Step &) = delete;
  Step &operator=(const Step &) = delete;

 private:
  RobustAnalytics *a_;
};

// A feed or a finish from inside a callback would run a part's step inside
// its own step; it is refused (said once per record).
bool refusedInsideCallback(RobustAnalytics *p, const char *call) {
  if (p->depth == 0) return false;
  if (!p->refusalSaid) {
    p->refusalSaid = 1;
    tavric_log(TAVRIC_LOG_ERROR, "RobustAnalytics",
               "%s ignored: called from inside one of the record's own callbacks; only RobustAnalytics_reset "
               "and _dealloc may be called there, and they take effect when the call that made the callback "
               "returns",
               call);
  }
  return true;
}

}  // namespace

void RobustAnalytics_init(RobustAnalytics **p, double ppgRate, double accRate,
                          const RobustAnalyticsCallbacks *callbacks) {
  if (p == nullptr) return;
  RobustAnalytics_dealloc(*p);
  *p = nullptr;
  if (!rateInRange(ppgRate, ROBUST_ANALYTICS_MIN_PPG_RATE, ROBUST_ANALYTICS_MAX_PPG_RATE) ||
      !rateInRange(accRate, ROBUST_ANALYTICS_MIN_ACC_RATE, ROBUST_ANALYTICS_MAX_ACC_RATE)) {
    return;
  }
  auto *a = static_cast<RobustAnalytics *>(std::calloc(1, sizeof(RobustAnalytics)));
  if (a == nullptr) return;
  a->ppgRate = ppgRate;
  a->accRate = accRate;
  if (callbacks != nullptr) a->callbacks = *callbacks;
  if (!makeParts(a)) {
    RobustAnalytics_dealloc(a);
    return;
  }
  *p = a;
}

void RobustAnalytics_dealloc(RobustAnalytics *p) {
  if (p == nullptr) return;
  if (p->depth > 0) {
    p->releasePending = 1;
    return;
  }
  releaseParts(p);
  std::free(p);
}

void RobustAnalytics_reset(RobustAnalytics *p) {
  if (p == nullptr) return;
  if (p->depth > 0) {
    p->resetPending = 1;
    return;
  }
  resetNow(p);
}

void RobustAnalytics_addPpg(RobustAnalytics *p, float value, double time, int filled) {
  if (p == nullptr || refusedInsideCallback(p, "RobustAnalytics_addPpg")) return;
  const Step step(p);
  RobustHrTracker_addPpg(p->tracker, value, time, filled);
  // The beat detector first: a beat it finds on this sample is then
  // already in the quality index's window and the respiration's cycle.
  RobustBeatDetector_addPpg(p->beats, value, time, filled);
  RobustPpgQuality_addPpg(p->quality, value, time, filled);
  RobustRespiration_addPpg(p->respiration, value, time, filled);
}

void RobustAnalytics_addAcc(RobustAnalytics *p, float xG, float yG, float zG, double time, int filled) {
  if (p == nullptr || refusedInsideCallback(p, "RobustAnalytics_addAcc")) return;
  const Step step(p);
  RobustHrTracker_addAcc(p->tracker, xG, yG, zG, time, filled);
  RobustCadence_addAcc(p->cadence, xG, yG, zG, time, filled);
  RobustBeatDetector_addAcc(p->beats, xG, yG, zG, time, filled);
}

void RobustAnalytics_setOnWrist(RobustAnalytics *p, int onWrist) {
  if (p == nullptr || refusedInsideCallback(p, "RobustAnalytics_setOnWrist")) return;
  const Step step(p);
  const int on = onWrist != 0 ? 1 : 0;
  if (on == p->onWrist) return;
  p->onWrist = on;
  RobustHrTracker_setOnWrist(p->tracker, on);
  RobustBeatDetector_setOnWrist(p->beats, on);
  RobustCadence_setOnWrist(p->cadence, on);
  RobustPpgQuality_setOnWrist(p->quality, on);
  RobustPpgQuality_setOnWrist(p->readQuality, on);
  RobustRespiration_setOnWrist(p->respiration, on);
}

void RobustAnalytics_finish(RobustAnalytics *p) {
  if (p == nullptr || refusedInsideCallback(p, "RobustAnalytics_finish")) return;
  const Step step(p);
  // The tracker first: its last window may still be waiting for samples.
  RobustHrTracker_finish(p->tracker);
  // The detector's last samples reach the index over what it read.
  RobustBeatDetector_finish(p->beats);
  RobustCadence_finish(p->cadence);
  // Quality before respiration, which reads its classes, and before the
  // intervals still held for it go to HRV (judged by the windows there are).
  RobustPpgQuality_finish(p->quality);
  RobustPpgQuality_finish(p->readQuality);
  RobustRespiration_finish(p->respiration);
  while (p->heldFirst < p->heldEnd) releaseInterval(*p);
  RobustHrvWindow_finish(p->hrv);
}
