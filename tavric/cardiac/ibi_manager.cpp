/*
 * Screens inter-beat intervals, keeps them in a raw ring buffer, passes confirmed runs on to a
 * good one and analyses the latter periodically. The checked paths use either a ratio check or a
 * rate-band check; both rewrite the shared reference and consecutiveValid, so a rejected interval
 * can shift what is accepted next. The good buffer receives nothing until several valid intervals
 * have followed each other. Set the starting timestamp before adding, since beat times and the
 * analysis schedule count from it.
 */
#include "tavric/cardiac/ibi_manager.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "tavric/cardiac/hrv_bands_internal.h"
#include "tavric/platform/record_layout_internal.h"

static_assert(std::is_standard_layout_v<IBIManager>);

using tavric::platform::laid_out;
using tavric::platform::laid_out_at_least;

// Native callers read these fields in place, and some fill them: each stays
// where the record has always had it, on 64-bit targets and on 32-bit ARM
// (the second figure). New fields go after the last of them.
static_assert(offsetof(IBIManager, rawBuffer) == 0);
static_assert(laid_out(offsetof(IBIManager, goodBuffer), 8, 4));
static_assert(laid_out(offsetof(IBIManager, hrvEnabled), 16, 8));
static_assert(laid_out(offsetof(IBIManager, consecutiveValid), 20, 12));
static_assert(laid_out(offsetof(IBIManager, pending), 24, 16));
static_assert(laid_out(offsetof(IBIManager, referenceFilter), 72, 64));
// pending takes 3 x 16 = 48 bytes, so referenceFilter follows at 72 or 64. On 32-bit ARM that
// pointer ends at 68 and the double's alignment moves this field to 72.
static_assert(laid_out(offsetof(IBIManager, startTimestamp), 80, 72));
static_assert(laid_out(offsetof(IBIManager, currentTime), 88, 80));
static_assert(laid_out(offsetof(IBIManager, reference), 96, 88));
static_assert(laid_out(offsetof(IBIManager, tolerance), 100, 92));
static_assert(laid_out(offsetof(IBIManager, lastHrvTime), 104, 96));
static_assert(laid_out(offsetof(IBIManager, userData), 112, 104));
static_assert(laid_out(offsetof(IBIManager, onIbi), 120, 108));
static_assert(laid_out(offsetof(IBIManager, onHrv), 128, 112));
// Only a minimum: both figures are the end of onHrv (128 + 8 and 112 + 4), so fields appended
// after it may enlarge the record.
static_assert(laid_out_at_least(sizeof(IBIManager), 136, 116));

namespace {

constexpr double kHrvSeconds = IBIMANAGER_HRV_SECONDS;
constexpr float kInitialReference = 80.0f;
constexpr int kSettleLimit = 100000;  // the reference filter settles in a few dozen steps

void report(IBIManager *m, int validity, float ibi, double time) {
  if (m->onIbi != nullptr) m->onIbi(m->userData, validity, ibi, time);
}

void acceptIntoGood(IBIManager *m, const IbiStruct &s) {
  IBICircularBuffer_pushIBI(m->goodBuffer, s);
  report(m, s.validity, s.ibi, s.timestamp);
}

// Reads all three slots, so call it only when the run count has just reached 3. The slots are not
// cleared; the next run overwrites them.
void releasePending(IBIManager *m) {
  for (const IbiStruct &p : m->pending) acceptIntoGood(m, p);
}

// Both limits are strict. With a start at 1000, a time of 1300 does nothing, 1300.5 runs the
// analysis with window start 1000.5, and the next one needs a time above 1600.5.
void hrvTrigger(IBIManager *m, double now) {
  if (m->hrvEnabled == 0) return;
  if (now > m->startTimestamp + kHrvSeconds && now - m->lastHrvTime > kHrvSeconds) {
    IBICircularBuffer_shrinkBufferToLastSeconds(m->goodBuffer, static_cast<float>(kHrvSeconds));
    IBIManager_lombScargle(m, m->goodBuffer, now - kHrvSeconds);
    m->lastHrvTime = now;
  }
}

// Converting NaN or an out-of-range float to int is undefined, so those become INT32_MAX, which
// the settling loop takes as not settled yet.
int truncated(float value) {
  if (!(value > -2147483648.0f && value < 2147483648.0f)) return INT32_MAX;
  return static_cast<int>(value);
}

// Turns a cutoff in hertz into a fraction of half the beat rate, reading reference as beats per
// minute. At 80 half the rate is 0.667 per second, so 0.15 gives 0.225 and 0.0375 gives 0.05625.
void setCutoff(IBIManager *m, double numerator) {
  ButterFilter_setLowPassNormalizedFrequency(m->referenceFilter, 0,
                                             static_cast<float>(numerator / ((m->reference / 60) * 0.5)));
}

// Asks for at least one element, because calloc of zero bytes may return NULL and an empty window
// would then look like a failed allocation.
double *zeroed(int n) { return static_cast<double *>(std::calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(double))); }

// The tolerance-band check of a bare interval, timed at the manager's clock.
int rateBandValidityAtCurrentTime(IBIManager *m, float ibi) {
  if (m == nullptr) return IBI_OUT_OF_BAND;
  return IBIManager_isIbiStructValid(m, IbiStruct{m->currentTime, ibi, 0});
}

}  // namespace

extern "C" {

void IBIManager_dealloc(IBIManager *manager) {
  if (manager == nullptr) return;
  IBICircularBuffer_dealloc(manager->rawBuffer);
  IBICircularBuffer_dealloc(manager->goodBuffer);
  ButterFilter_dealloc(manager->referenceFilter);
  std::free(manager);
}

void IBIManager_init(IBIManager **handle, int kind) {
  if (handle == nullptr) return;
  if (*handle != nullptr) {
    IBIManager_dealloc(*handle);
    *handle = nullptr;
  }
  // The handle stays NULL until the manager is complete, so a failed setup never exposes a partly
  // built one.
  auto *m = static_cast<IBIManager *>(std::calloc(1, sizeof(IBIManager)));
  if (m == nullptr) return;
  m->kind = kind;
  IBICircularBuffer_init(&m->rawBuffer, IBIMANAGER_CAPACITY);
  IBICircularBuffer_init(&m->goodBuffer, IBIMANAGER_CAPACITY);
  ButterFilter_init(&m->referenceFilter);
  if (m->rawBuffer == nullptr || m->goodBuffer == nullptr || m->referenceFilter == nullptr ||
      m->rawBuffer->capacity == 0 || m->goodBuffer->capacity == 0) {
    IBIManager_dealloc(m);
    return;
  }
  ButterFilter_setLowPassNormalizedFrequency(m->referenceFilter, 0, 0.225f);
  // Truncation turns a gap of 1.9 into 1, so the loop ends once the output is less than 2 away
  // from the target.
  for (int step = 0; step < kSettleLimit; ++step) {
    const int gap = truncated(kInitialReference - ButterFilter_filtOnline(m->referenceFilter, kInitialReference));
    if (gap >= -1 && gap <= 1) break;
  }
  m->reference = ButterFilter_filtOnline(m->referenceFilter, kInitialReference);
  m->tolerance = 0.2f * m->reference;
  m->hrvEnabled = 0;
  *handle = m;
}

void IBIManager_setStartingTimestamp(IBIManager *manager, double t) {
  if (manager == nullptr) return;
  manager->startTimestamp = t;
  manager->lastHrvTime = t;
  manager->currentTime = t;
  if (manager->rawBuffer != nullptr) manager->rawBuffer->startTime = t;
  if (manager->goodBuffer != nullptr) manager->goodBuffer->startTime = t;
}

int IBIManager_IBIValidity(IBIManager *manager, float ibi) {
  if (manager == nullptr) return IBI_IMPLAUSIBLE;
  // The rate limits admit intervals from 0.3 to 2 s. Zero gives an infinite rate and a negative
  // interval a negative one, so both are rejected before the reference is touched.
  const float rate = 60.0f / ibi;
  // A NaN interval would otherwise pass every comparison and poison the
  // reference, after which nothing could be rejected again.
  if (std::isnan(rate) || rate > 200.0f || rate < 30.0f) return IBI_IMPLAUSIBLE;
  const double up = static_cast<double>(manager->reference / ibi);
  const double down = static_cast<double>(ibi / manager->reference);
  // Testing both quotients tightens the lower limit: up <= 1.3 requires ibi to be at least 0.769
  // of the reference, not 0.7.
  const bool outside = up < 0.7 || up > 1.3 || down < 0.7 || down > 1.3;
  // Moves even when the ratio fails, so a lasting change is soon accepted. With reference 0.8, an
  // ibi of 1.1 is rejected (1.375) and leaves 0.95; a second 1.1 passes (1.158).
  manager->reference = (manager->reference + ibi) * 0.5f;
  if (outside) return IBI_RATIO;
  manager->consecutiveValid += 1;
  return IBI_VALID;
}

int IBIManager_addRawIbiWithValidity(IBIManager *manager, int validity, float ibi) {
  if (manager == nullptr) return IBI_IMPLAUSIBLE;
  IBIManager *m = manager;
  // Runs even when the caller supplies a code, so the reference follows this interval too. A
  // positive code then resets the run count that the check may have raised.
  int code = IBIManager_IBIValidity(m, ibi);
  if (validity != 0) code = validity;
  if (code > 0) m->consecutiveValid = 0;
  m->currentTime += static_cast<double>(ibi);
  // The running beat time is already absolute (run start plus intervals), so
  // the raw file rows come out as seconds since the run start like the others.
  IBICircularBuffer_pushIBIWithValidity(m->rawBuffer, code, ibi, m->currentTime);
  if (code == 0) {
    // The first three intervals of a run stay in the raw buffer only and skip the HRV trigger;
    // this path does not release them later.
    if (m->consecutiveValid < 4) return IBI_NOT_YET;
    acceptIntoGood(m, IbiStruct{m->currentTime, ibi, 0});
  }
  hrvTrigger(m, m->currentTime);
  return code;
}

void IBIManager_addRawRR(IBIManager *manager, float time, float ibi) {
  if (manager == nullptr || manager->rawBuffer == nullptr || !(ibi > 0.0f)) return;
  // File rows print time minus startTime, so the offset is added here: with startTime 1000, a time
  // of 12.5 is stored as 1012.5 and printed as 12.5.
  IBICircularBuffer_pushIBI(manager->rawBuffer,
                            IbiStruct{static_cast<double>(time) + manager->rawBuffer->startTime, ibi, 0});
}

// Leaves currentTime, the reference and the run count alone, so successive calls share one time
// stamp until another path moves the clock.
void IBIManager_addRawIbiFromRR(IBIManager *manager, float ibi) {
  if (manager == nullptr || !(ibi > 0.0f)) return;
  IBICircularBuffer_pushIBI(manager->rawBuffer, IbiStruct{manager->currentTime, ibi, 0});
  report(manager, IBI_FLAGGED, ibi, manager->currentTime);
}

void IBIManager_addRawIbi(IBIManager *manager, float ibi) {
  if (manager == nullptr) return;
  IBIManager *m = manager;
  const int code = IBIManager_IBIValidity(m, ibi);
  if (code > 0) m->consecutiveValid = 0;
  // Stamped before the clock advances, so the raw entry carries the interval's start. With
  // currentTime 100 and ibi 0.8, raw gets 100 while pending or good gets 100.8.
  IBICircularBuffer_pushIBIWithValidity(m->rawBuffer, code, ibi, m->currentTime);
  m->currentTime += static_cast<double>(ibi);
  if (code == 0) {
    // This path holds back the first three valid intervals itself, each
    // timed at its end, and releases them once the third confirms the run.
    if (m->consecutiveValid >= 1 && m->consecutiveValid <= 3) {
      m->pending[m->consecutiveValid - 1] = IbiStruct{m->currentTime, ibi, 0};
    }
    if (m->consecutiveValid == 3) {
      releasePending(m);
    } else if (m->consecutiveValid >= 4) {
      acceptIntoGood(m, IbiStruct{m->currentTime, ibi, 0});
    }
  }
  hrvTrigger(m, m->currentTime);
}

int IBIManager_isIbiStructValid(IBIManager *manager, IbiStruct s) {
  // A caller's code returns before any state changes, so the reference, tolerance and run count
  // stay as they were.
  if (s.validity != 0) return s.validity;
  if (manager == nullptr) return IBI_OUT_OF_BAND;
  IBIManager *m = manager;
  const float rate = 60.0f / s.ibi;
  if (std::isnan(rate)) {  // would poison the filtered reference
    m->consecutiveValid = 0;
    return IBI_OUT_OF_BAND;
  }
  // The band is lopsided: one tolerance upwards, one and a half downwards. With reference 80 and
  // tolerance 16, rates from 56 to 96 pass.
  if (rate - m->reference > m->tolerance ||
      static_cast<double>(m->reference - rate) > 1.5 * static_cast<double>(m->tolerance)) {
    m->consecutiveValid = 0;
    setCutoff(m, 0.0375);
    // The filter gets a step of one tolerance towards the rejected rate, not the rate itself, so
    // an infinite rate from a zero interval cannot ruin the reference. At 80 and 16, a rate of 150
    // feeds 96. The factor 0.1 below then narrows the band until a valid interval restores 0.2.
    const float target = rate > m->reference ? m->reference + m->tolerance : m->reference - m->tolerance;
    m->reference = ButterFilter_filtOnline(m->referenceFilter, target);
    m->tolerance = 0.1f * m->reference;
    return IBI_OUT_OF_BAND;
  }
  setCutoff(m, 0.15);
  m->reference = ButterFilter_filtOnline(m->referenceFilter, rate);
  m->tolerance = 0.2f * m->reference;
  const int before = m->consecutiveValid;
  if (before >= 0 && before <= 2) m->pending[before] = IbiStruct{s.timestamp, s.ibi, 0};
  m->consecutiveValid += 1;
  // The third valid interval returns IBI_VALID with the count at 3, which is the cue for
  // IBIManager_addRawIbiStruct to release all three slots.
  return before < 2 ? IBI_FLAGGED : IBI_VALID;
}

int IBIManager_addRawIbiStruct(IBIManager *manager, IbiStruct s) {
  if (manager == nullptr) return IBI_OUT_OF_BAND;
  IBIManager *m = manager;
  const int code = IBIManager_isIbiStructValid(m, s);
  IBICircularBuffer_pushIBI(m->rawBuffer, s);
  // Runs before acceptance, so an analysis started here does not yet include s. The clock is
  // s.timestamp, as this path leaves currentTime alone.
  hrvTrigger(m, s.timestamp);
  if (code != 0) return code;
  if (m->consecutiveValid == 3) {
    releasePending(m);
  } else if (m->consecutiveValid >= 4) {
    acceptIntoGood(m, s);
  }
  return 0;
}

int ORIGINAL_IBIManager_IBIValidity(IBIManager *manager, float ibi) {
  // Not a plain query: it moves the reference and the run count and may fill a pending slot.
  return rateBandValidityAtCurrentTime(manager, ibi);
}

void IBIManager_lombScargle(IBIManager *manager, IBICircularBuffer *window, double windowStart) {
  if (manager == nullptr || window == nullptr) return;
  const int n = IBICircularBuffer_actualDimension(window);
  double *intervals = zeroed(n);
  double *times = zeroed(n);
  double *trend = zeroed(n);
  ButterFilter *filter = nullptr;
  ButterFilter_init(&filter);
  if (intervals == nullptr || times == nullptr || trend == nullptr || filter == nullptr) {
    std::free(intervals);
    std::free(times);
    std::free(trend);
    ButterFilter_dealloc(filter);
    return;
  }
  const int m = IBICircularBuffer_copyBufferForLombScargle(window, intervals, times);

  float sumIbi = 0.0f;
  for (int i = 0; i < m; ++i) sumIbi = static_cast<float>(static_cast<double>(sumIbi) + intervals[i]);
  const double meanFreq = tavric::cardiac::inverseOfMean(intervals, m);

  // The series is treated as sampled at meanFreq, so 0.15 Hz is scaled by half of that; a meanFreq
  // of 1.25 gives 0.24.
  ButterFilter_setLowPassNormalizedFrequency(filter, 0, static_cast<float>(0.15 / (0.5 * meanFreq)));
  ButterFilter_filtFiltDouble(filter, intervals, m, trend);

  // For meanFreq 1.25, r is 0.8 and p 0.512, giving a7 0.358, a4 0.205, a2 1.024 and b -0.2, all
  // compared with the deviation from the trend.
  const double r = 1.0 / meanFreq;
  const double p = r * r * r;
  const double a7 = static_cast<float>(0.7 * p);
  const double a4 = static_cast<float>(0.4 * p);
  const double a2 = static_cast<float>(2.0 * p);
  const double b = static_cast<float>(-0.25 * r);
  auto d = [&](int i) { return intervals[i] - trend[i]; };
  // Marks suspect intervals by negating them, which keeps their length and position. Opposite
  // deviations two apart are tried first, then neighbours, then a single outlier. With the limits
  // above, +0.25 followed by -0.25 misses a7 but exceeds a4, so both are negated. The index skips
  // what was marked, so d never reads a negated value.
  for (int i = 0; i < m;) {
    const double di = d(i);
    const bool has1 = i + 1 < m;
    const bool has2 = i + 2 < m;
    if (has2 && ((di > a7 && d(i + 2) < -a7) || (di < -a7 && d(i + 2) > a7))) {
      intervals[i] = -intervals[i];
      intervals[i + 1] = -intervals[i + 1];
      intervals[i + 2] = -intervals[i + 2];
      i += 3;
    } else if (has1 && ((di > a4 && d(i + 1) < -a4) || (di < -a4 && d(i + 1) > a4))) {
      intervals[i] = -intervals[i];
      intervals[i + 1] = -intervals[i + 1];
      i += 2;
    } else {
      if (di > a2 || di < b) intervals[i] = -intervals[i];
      i += 1;
    }
  }

  double lf = 0.0;
  double hf = 0.0;
  double lfPlusHf = 0.0;
  double stressIndex = 0.0;
  tavric::cardiac::hrvFrequencyBands(intervals, m, &lf, &hf, &lfPlusHf, &stressIndex);
  if (manager->onHrv != nullptr) {
    // sumIbi was taken before the marking, so marked intervals still count: 300 intervals
    // totalling 240 s average 0.8 s and give 75 per minute.
    const float meanHr = 60.0f / (sumIbi / static_cast<float>(m));
    manager->onHrv(manager->userData, IBIMANAGER_HRV_SECONDS, m, 0, stressIndex, lf, hf, meanHr, lfPlusHf, 0.0,
                   windowStart);
  }
  std::free(intervals);
  std::free(times);
  std::free(trend);
  ButterFilter_dealloc(filter);
}

void IBIManager_flushToFile(IBIManager *manager) {
  if (manager == nullptr) return;
  // The good buffer is not flushed here; its rows go out through the flushes its own pushes
  // trigger.
  IBICircularBuffer_flushToFile(manager->rawBuffer);
}

}  // extern "C"
