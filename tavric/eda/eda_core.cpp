#include "tavric/eda/eda_core_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tavric::eda {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A response whose half recovery lies further out is reported without one.
constexpr double kHalfSearchS = 60.0;
// A burst of the driver longer than this is no single response: it is closed,
// and the tonic driver may follow again.
constexpr double kMaxBurstS = 8.0;
constexpr double kMaxRiseS = 4.0;
}  // namespace

void Conditioner::init(double r, double bridge) {
  rate = r;
  bridgeS = bridge;
  span = std::clamp(static_cast<int>(std::lround(kSpanS * r)), 1, kMaxSpan - 1);
  clear();
}

void Conditioner::clear() {
  count = head = 0;
  shifted = false;
  suspect = false;
  tentative = rising = false;
  goodSince = std::numeric_limits<double>::quiet_NaN();
  preLevel = jump = shiftStart = 0;
}

uint32_t Conditioner::classify(float value, uint32_t inputFlags, double time, bool &restart) {
  restart = false;
  retroFrom = clearedFrom = std::numeric_limits<double>::quiet_NaN();
  if (suspect && time - suspectTime > bridgeS) suspect = false;
  const double v = value;
  const uint32_t q = valueFlags(v, inputFlags);
  if (q != 0) {
    tentative = false;
    goodSince = std::numeric_limits<double>::quiet_NaN();
    return q;
  }
  if (tentative && keptRising(v, time)) {
    keep(v, time);
    return 0;
  }
  if (shifted && stillShifted(v, time, restart)) {
    goodSince = std::numeric_limits<double>::quiet_NaN();
    return EDA_Q_STEP;
  }
  if (rising && (v < risingValue || time - risingSince > kRiseAtMostS)) rising = false;
  risingValue = v;
  if (count > 0 && jumped(v, time)) {
    // A rise on probation keeps the run; should it prove a step, the next
    // sample ends it.
    if (!tentative) goodSince = std::numeric_limits<double>::quiet_NaN();
    return EDA_Q_STEP;
  }
  if (!(goodSince <= time)) goodSince = time;
  keep(v, time);
  return 0;
}

// The sample after a rise flagged for its share of the level: true when the
// level still rises as a response does, and the rise was skin.
bool Conditioner::keptRising(double v, double time) {
  tentative = false;
  const double rate = (v - jumpValue) / std::max(time - jumpTime, 1e-9);
  if (!(rate >= kStillRisingShare * jumpRate)) return false;
  shifted = false;
  clearedFrom = shiftStart;
  rising = true;
  risingValue = v;
  risingSince = shiftStart;
  // Should the level fall back to where it was within the bridge, the rise
  // was the band after all.
  suspect = true;
  suspectTime = shiftStart;
  suspectPre = preLevel;
  suspectSize = v - preLevel;
  return true;
}

// What the sample says of itself: the input's flags, and values no skin gives.
uint32_t Conditioner::valueFlags(double v, uint32_t inputFlags) {
  uint32_t q = 0;
  if (inputFlags & EDA_INPUT_FILLED) q |= EDA_Q_FILLED;
  if (inputFlags & EDA_INPUT_OFF_WRIST) q |= EDA_Q_OFF_WRIST;
  if (!std::isfinite(v) || v <= 0.0) {
    q |= EDA_Q_INVALID;
  } else if ((inputFlags & EDA_INPUT_AT_LIMIT) || v < kMinUs || v > kMaxUs) {
    q |= EDA_Q_RANGE;
  }
  return q;
}

// After a step: true while the sample still belongs to it.
bool Conditioner::stillShifted(double v, double time, bool &restart) {
  if (std::fabs(v - preLevel) <= 0.3 * std::fabs(jump)) {
    // Back where it was: this sample still belongs to the returning edge.
    shifted = false;
    return true;
  }
  if (!(time - shiftStart >= bridgeS)) return true;
  // The contact settled at a new level: the skin is read afresh from here.
  clear();
  restart = true;
  return false;
}

// Whether the sample jumps from the level before it (a step, or the return
// from a rise too small to flag); notes such a small rise as suspect.
bool Conditioner::jumped(double v, double time) {
  // The oldest good sample of the ring lies about one span back; after a
  // flagged stretch it may lie far back, and the newest good one (the
  // level before the stretch) is the reference.
  const int slots = span + 1;
  const int oldest = count < slots ? 0 : head;
  const int newest = count < slots ? count - 1 : (head + slots - 1) % slots;
  const int at = time - times[static_cast<size_t>(oldest)] <= 2.0 * kSpanS ? oldest : newest;
  const double ref = values[static_cast<size_t>(at)];
  const double since = time - times[static_cast<size_t>(at)];
  const double dt = std::max(since, kSpanS);
  const double change = v - ref;
  // A relative jump counts over a bridgeable stretch too: the level cannot
  // move by that much unseen in so short a time.
  const bool near = since <= kNearS;
  // A step is over within a sample; a response's rise is spread over the
  // span, so a relative rise whose last sample brings little of it is skin.
  const double last = v - values[static_cast<size_t>(newest)];
  const double lastRate = last / std::max(time - times[static_cast<size_t>(newest)], 1e-9);
  const bool settled = time - goodSince >= kSettleS;
  const bool steep = change / dt > kRiseUsPerS;
  const bool relative = near && change > kRiseRelative * ref;
  if (settled && relative && !steep && at != newest && last < kStepShare * change && !rising) {
    rising = true;
    risingSince = time;
  }
  const bool rise = steep || (relative && !rising);
  // The same holds for falls: a recovery falls at a like rate sample after
  // sample, and over a span's two intervals at 4 Hz a large response on a
  // low level loses more than the share a step down is flagged at.
  const bool fallSpread = settled && at != newest && -last < kStepShare * -change;
  const bool fall = -change / dt > kFallUsPerS || (near && -change > kFallRelative * ref && !fallSpread);
  if (fall && suspect && std::fabs(v - suspectPre) <= 0.4 * suspectSize) {
    // Back to the level before a rise too small to flag: that rise was the
    // band shifting too, and everything since belongs to the shift.
    retroFrom = suspectTime;
    suspect = false;
    // The span's samples were the shifted level: this one is the reference now.
    count = 1;
    head = 0;
    values[0] = v;
    times[0] = time;
    return true;
  }
  if (rise || fall) {
    shifted = true;
    // The level before the edge began: the oldest of the span.
    preLevel = ref;
    jump = change;
    shiftStart = time;
    tentative = settled && rise && !steep;
    jumpRate = lastRate;
    jumpValue = v;
    jumpTime = time;
    rising = false;
    return true;
  }
  if (near && change > kSuspectRelative * ref && (!suspect || change > suspectSize)) {
    suspect = true;
    suspectTime = times[static_cast<size_t>(at)];
    suspectPre = ref;
    suspectSize = change;
  }
  return false;
}

// The good sample joins the ring of the last span + 1.
void Conditioner::keep(double v, double time) {
  const int slots = span + 1;
  if (count < slots) {
    values[static_cast<size_t>(count)] = v;
    times[static_cast<size_t>(count)] = time;
    ++count;
  } else {
    values[static_cast<size_t>(head)] = v;
    times[static_cast<size_t>(head)] = time;
    head = (head + 1) % slots;
  }
}

void Model::init(double t1, double t2, double step) {
  tau1 = t1;
  tau2 = t2;
  dt = step;
  a1 = std::exp(-dt / tau1);
  a2 = std::exp(-dt / tau2);
}

namespace {
constexpr double kStep = 0.02;  // s, the resolution of the response's times
}  // namespace

double Model::fallDelay(double z1, double z2, double level) const {
  const double c = tau1 / (tau1 - tau2);
  for (double s = 0; s <= kHalfSearchS; s += kStep) {
    if (z2 * std::exp(-s / tau2) + z1 * c * (std::exp(-s / tau1) - std::exp(-s / tau2)) <= level) return s;
  }
  return kNaN;
}

namespace {

// The response alone from stage states z1, z2 at delay s (zero input since).
double responseAt(double tau1, double tau2, double c, double z1, double z2, double s) {
  const double e2 = std::exp(-s / tau2);
  return z2 * e2 + z1 * c * (std::exp(-s / tau1) - e2);
}

constexpr int kBlock = 8;  // steps of the grid skipped at once

}  // namespace

void Model::continuationByStep(double z1, double z2, double &peak, double &peakDelay, double &halfDelay) const {
  const double c = tau1 / (tau1 - tau2);
  peak = z2;
  peakDelay = 0;
  for (double s = kStep; s <= 20.0; s += kStep) {
    const double y = responseAt(tau1, tau2, c, z1, z2, s);
    if (y < peak) break;
    peak = y;
    peakDelay = s;
  }
  halfDelay = kNaN;
  for (double h = peakDelay + kStep; h <= peakDelay + kHalfSearchS; h += kStep) {
    if (responseAt(tau1, tau2, c, z1, z2, h) <= 0.5 * peak) {
      halfDelay = h - peakDelay;
      break;
    }
  }
}

void Model::continuation(double z1, double z2, double &peak, double &peakDelay, double &halfDelay) const {
  // Zero input from here: z1 decays with tau1 and feeds z2, which decays with
  // tau2. From states z1, z2 >= 0 the response rises to one peak (or falls
  // from the start) and falls from there on, so whether it still rises, or
  // is still above half its peak, changes once along the grid. The grid is
  // walked kBlock steps at a time, reading the response only at each
  // block's end, and step by step only through the block where that
  // changes: the same grid points, the same values and the same answer as
  // reading every step (the response's three exponentials at every step
  // were a tenth of the offline decomposition's cost).
  if (!(z1 >= 0 && z2 >= 0 && std::isfinite(z1) && std::isfinite(z2))) {
    continuationByStep(z1, z2, peak, peakDelay, halfDelay);
    return;
  }
  const double c = tau1 / (tau1 - tau2);
  auto at = [&](double s) { return responseAt(tau1, tau2, c, z1, z2, s); };
  std::array<double, kBlock> s{};
  peak = z2;
  peakDelay = 0;
  bool falls = false;
  for (double from = 0; !falls;) {
    int count = 0;
    for (double x = from; count < kBlock;) {
      x += kStep;
      if (!(x <= 20.0)) break;
      s[static_cast<size_t>(count++)] = x;
    }
    if (count == 0) break;
    const double last = at(s[static_cast<size_t>(count - 1)]);
    const double beforeLast = count >= 2 ? at(s[static_cast<size_t>(count - 2)]) : peak;
    if (count == kBlock && !(last < beforeLast)) {
      peak = last;
      peakDelay = from = s[static_cast<size_t>(count - 1)];
      continue;
    }
    for (int i = 0; i < count; ++i) {
      const double y = i == count - 1 ? last : i == count - 2 ? beforeLast : at(s[static_cast<size_t>(i)]);
      if (y < peak) {
        falls = true;
        break;
      }
      peak = y;
      peakDelay = s[static_cast<size_t>(i)];
    }
    if (count < kBlock) break;
  }
  halfDelay = kNaN;
  const double half = 0.5 * peak, end = peakDelay + kHalfSearchS;
  for (double from = peakDelay;;) {
    int count = 0;
    for (double x = from; count < kBlock;) {
      x += kStep;
      if (!(x <= end)) break;
      s[static_cast<size_t>(count++)] = x;
    }
    if (count == 0) return;
    const double last = at(s[static_cast<size_t>(count - 1)]);
    if (count == kBlock && !(last <= half)) {
      from = s[static_cast<size_t>(count - 1)];
      continue;
    }
    for (int i = 0; i < count; ++i) {
      if ((i == count - 1 ? last : at(s[static_cast<size_t>(i)])) <= half) {
        halfDelay = s[static_cast<size_t>(i)] - peakDelay;
        return;
      }
    }
    return;
  }
}

void Reporter::clear() {
  pendingCount = 0;
  eventCount = 0;
  artCount = artHead = 0;
  inArtefact = false;
  minutes = {};
  lastEmittedMinute = INT64_MIN;
}

void Reporter::artefactSample(double time, bool artefact) {
  if (!artefact) {
    inArtefact = false;
    return;
  }
  if (inArtefact && artCount > 0) {
    artEnd[static_cast<size_t>((artHead + artCount - 1) % kArtefacts)] = time;
    return;
  }
  inArtefact = true;
  if (artCount == kArtefacts) {
    artHead = (artHead + 1) % kArtefacts;
    --artCount;
  }
  const size_t at = static_cast<size_t>((artHead + artCount) % kArtefacts);
  artStart[at] = artEnd[at] = time;
  ++artCount;
}

void Reporter::unmarkFrom(double from) {
  while (artCount > 0 && artStart[static_cast<size_t>((artHead + artCount - 1) % kArtefacts)] >= from) --artCount;
  inArtefact = false;
}

void Reporter::markArtefact(double from, double to) {
  if (artCount == kArtefacts) {
    artHead = (artHead + 1) % kArtefacts;
    --artCount;
  }
  const size_t at = static_cast<size_t>((artHead + artCount) % kArtefacts);
  artStart[at] = from;
  artEnd[at] = to;
  ++artCount;
}

bool Reporter::overlapsArtefact(double from, double to) const {
  for (int i = 0; i < artCount; ++i) {
    const size_t k = static_cast<size_t>((artHead + i) % kArtefacts);
    if (artStart[k] <= to && artEnd[k] + kGuardS >= from) return true;
  }
  return false;
}

bool Reporter::insideArtefact(double time) const {
  for (int i = 0; i < artCount; ++i) {
    const size_t k = static_cast<size_t>((artHead + i) % kArtefacts);
    if (artStart[k] <= time && time <= artEnd[k]) return true;
  }
  return false;
}

void Reporter::addEvent(double time) {
  if (!std::isfinite(time)) return;
  if (eventCount == kEvents) {
    // The oldest unresolved event is given up as without a response.
    if (callbacks.event) callbacks.event(callbacks.userData, events[0], nullptr);
    std::copy(events.begin() + 1, events.begin() + eventCount, events.begin());
    --eventCount;
  }
  int i = eventCount;
  while (i > 0 && events[static_cast<size_t>(i - 1)] > time) {
    events[static_cast<size_t>(i)] = events[static_cast<size_t>(i - 1)];
    --i;
  }
  events[static_cast<size_t>(i)] = time;
  ++eventCount;
}

void Reporter::addCandidate(const Candidate &c) {
  if (!(c.amplitude >= minAmplitude)) return;
  // Responses rise within about 1-3 s (Dawson, Schell & Filion 2007); a
  // burst that takes longer to peak is the slow tail of a recovery the model
  // misreads, or the level itself moving.
  if (c.peak - c.onset > kMaxRiseS) return;
  // A burst that starts inside a flagged stretch is made by the bridge or the
  // artefact, not by skin.
  if (insideArtefact(c.onset)) return;
  onsetSeen(c.onset);
  if (pendingCount == kPending) {
    emit(pending[0]);
    std::copy(pending.begin() + 1, pending.end(), pending.begin());
    --pendingCount;
  }
  pending[static_cast<size_t>(pendingCount++)] = c;
}

void Reporter::onsetSeen(double time) {
  // A later onset before a pending response's half recovery cuts it short.
  for (int i = 0; i < pendingCount; ++i) {
    Candidate &p = pending[static_cast<size_t>(i)];
    if (!(p.halfAt < time)) p.halfAt = kNaN;
  }
}

Reporter::Minute *Reporter::minute(double time) {
  const auto index = static_cast<int64_t>(std::floor(time / 60.0));
  if (index <= lastEmittedMinute) return nullptr;
  Minute &m = minutes[static_cast<size_t>(((index % kMinutes) + kMinutes) % kMinutes)];
  if (m.used && m.index != index) {
    if (m.index > index) return nullptr;  // too old to keep
    closeMinutes(static_cast<double>(m.index + 1) * 60.0 + 1e-9);
  }
  if (!m.used) {
    m = Minute{};
    m.index = index;
    m.used = true;
  }
  return &m;
}

void Reporter::addTonic(double time, double tonic) {
  if (!std::isfinite(tonic)) return;
  if (Minute *m = minute(time)) {
    m->sclSum += tonic;
    ++m->sclCount;
  }
}

void Reporter::emit(const Candidate &c) {
  EdaScr s{};
  s.onset = c.onset;
  s.peak = c.peak;
  s.amplitudeUs = static_cast<float>(c.amplitude);
  s.riseS = static_cast<float>(c.peak - c.onset);
  s.halfRecoveryS = static_cast<float>(std::isfinite(c.halfAt) ? c.halfAt - c.peak : kNaN);
  s.flags = overlapsArtefact(c.onset - 1.0, c.peak) ? EDA_SCR_ARTEFACT : 0u;
  if (callbacks.response) callbacks.response(callbacks.userData, &s);
  if (s.flags != 0) return;
  bool specific = false;
  for (int i = 0; i < eventCount;) {
    const double e = events[static_cast<size_t>(i)];
    if (c.onset >= e + 1.0 && c.onset <= e + 4.0) {
      specific = true;
      if (callbacks.event) callbacks.event(callbacks.userData, e, &s);
      std::copy(events.begin() + i + 1, events.begin() + eventCount, events.begin() + i);
      --eventCount;
    } else {
      ++i;
    }
  }
  if (!specific) {
    if (Minute *m = minute(c.onset)) {
      ++m->scrs;
      m->ampSum += c.amplitude;
    }
  }
}

void Reporter::closeMinutes(double upTo) {
  for (;;) {
    Minute *first = nullptr;
    for (Minute &m : minutes) {
      if (m.used && (first == nullptr || m.index < first->index)) first = &m;
    }
    if (first == nullptr || static_cast<double>(first->index + 1) * 60.0 > upTo) return;
    if (callbacks.minute) {
      const float scl = first->sclCount > 0 ? static_cast<float>(first->sclSum / static_cast<double>(first->sclCount))
                                            : std::numeric_limits<float>::quiet_NaN();
      callbacks.minute(callbacks.userData, static_cast<double>(first->index) * 60.0, scl, first->scrs,
                       static_cast<float>(first->ampSum));
    }
    lastEmittedMinute = first->index;
    first->used = false;
  }
}

void Reporter::advance(double time) {
  int n = 0;
  while (n < pendingCount) {
    const Candidate &c = pending[static_cast<size_t>(n)];
    // Wait for the half recovery (or the onset that cuts it), a second more
    // for a late-detected onset, but never past the bound on the delay.
    const double due = std::isfinite(c.halfAt) ? c.halfAt + 1.0 : c.peak + 1.5;
    if (time < std::min(due, c.onset + TAVRIC_EDA_MAX_SCR_DELAY_S)) break;
    Candidate out = c;
    if (time < due) out.halfAt = kNaN;
    emit(out);
    ++n;
  }
  if (n > 0) {
    std::copy(pending.begin() + n, pending.begin() + pendingCount, pending.begin());
    pendingCount -= n;
  }
  while (eventCount > 0 && events[0] + 4.0 + TAVRIC_EDA_MAX_SCR_DELAY_S + 1.0 < time) {
    if (callbacks.event) callbacks.event(callbacks.userData, events[0], nullptr);
    std::copy(events.begin() + 1, events.begin() + eventCount, events.begin());
    --eventCount;
  }
  closeMinutes(time - TAVRIC_EDA_MAX_SCR_DELAY_S - 2.0);
}

void Reporter::finish() {
  for (int i = 0; i < pendingCount; ++i) emit(pending[static_cast<size_t>(i)]);
  pendingCount = 0;
  for (int i = 0; i < eventCount; ++i) {
    if (callbacks.event) callbacks.event(callbacks.userData, events[static_cast<size_t>(i)], nullptr);
  }
  eventCount = 0;
  closeMinutes(std::numeric_limits<double>::infinity());
}

void Detector::clear(double time) {
  cur = sinceValley = atValley = Acc{};
  cur.start = time;
  inBurst = descending = false;
  peakP = valleyP = 0;
  valleyTime = lastTime = time;
  lastEnd = -1e300;
  bn = valleyIndex = 0;
}

void Acc::add(const Model &m, double time, double p) {
  z1 = m.a1 * z1 + (1.0 - m.a1) * p;
  z2 = m.a2 * z2 + (1.0 - m.a2) * z1;
  if (z2 > zMax) {
    zMax = z2;
    tMax = time;
  }
  last = time;
}

void responseOf(const Model &m, const Acc &a, double endTime, Candidate &c) {
  double peak = 0, delay = 0, half = kNaN;
  m.continuation(a.z1, a.z2, peak, delay, half);
  if (a.zMax > peak) {
    // The response peaked while its burst still ran (a long burst).
    c.peak = a.tMax;
    c.amplitude = a.zMax;
    const double fall = m.fallDelay(a.z1, a.z2, 0.5 * a.zMax);
    c.halfAt = std::isfinite(fall) ? endTime + fall : kNaN;
  } else {
    c.peak = endTime + delay;
    c.amplitude = peak;
    c.halfAt = std::isfinite(half) ? c.peak + half : kNaN;
  }
}

void Detector::record(double time, double p) {
  if (bn < kBurstSamples) {
    bt[static_cast<size_t>(bn)] = time;
    bp[static_cast<size_t>(bn)] = p;
    ++bn;
  }
}

void Detector::finalize(const Acc &a, double endTime, int from, int to, Reporter &out) {
  Candidate c;
  // The onset: where the driver first reaches half the burst's height.
  from = std::clamp(from, 0, bn);
  to = std::clamp(to, from, bn);
  c.onset = a.start;
  if (to > from) {
    double top = 0;
    for (int i = from; i < to; ++i) top = std::max(top, bp[static_cast<size_t>(i)]);
    for (int i = from; i < to; ++i) {
      const double pi = bp[static_cast<size_t>(i)];
      if (pi < 0.5 * top) continue;
      double t = bt[static_cast<size_t>(i)];
      if (i > from) {
        const double p0 = bp[static_cast<size_t>(i - 1)], t0 = bt[static_cast<size_t>(i - 1)];
        if (pi > p0) t = t0 + (t - t0) * (0.5 * top - p0) / (pi - p0);
      }
      c.onset = t + onsetShift;
      break;
    }
  }
  if (!defer) {
    release(c, a, endTime, out);
    return;
  }
  // The response is worked out once it is scored, not twice.
  if (heldCount == kHeld) {
    release(held[0].c, held[0].a, held[0].end, out);
    std::copy(held.begin() + 1, held.end(), held.begin());
    --heldCount;
  }
  held[static_cast<size_t>(heldCount++)] = Held{c, a, endTime, 0};
}

void Detector::release(Candidate c, const Acc &a, double endTime, Reporter &out) const {
  responseOf(model, a, endTime, c);
  c.onset = std::min(c.onset, c.peak);
  out.addCandidate(c);
}

void Detector::step(double time, double p, Reporter &out) {
  lastTime = time;
  // A quiet sample starts the next burst's record afresh.
  auto quiet = [&] {
    cur = Acc{};
    cur.start = time;
    bn = 0;
    record(time, p);
  };
  // This sample is the lowest since the burst's peak: a second response
  // would be split off here.
  auto valley = [&] {
    valleyP = p;
    valleyTime = time;
    valleyIndex = bn - 1;
    atValley = cur;
    sinceValley = Acc{};
    sinceValley.start = time;
  };
  if (!inBurst) {
    if (p <= thLow) {
      quiet();
      return;
    }
    cur.add(model, time, p);
    record(time, p);
    if (p > thOn) {
      inBurst = true;
      descending = false;
      peakP = valleyP = p;
      announced = false;
    }
    return;
  }
  if (p <= thLow || time - cur.start > kMaxBurstS || bn >= kBurstSamples) {
    finalize(cur, time, 0, bn, out);
    inBurst = false;
    lastEnd = time;
    quiet();
    return;
  }
  cur.add(model, time, p);
  record(time, p);
  if (!announced && cur.z2 >= out.minAmplitude) {
    // Big enough to be reported whatever follows: it cuts short the pending
    // responses whose half recovery lies beyond its start.
    out.onsetSeen(cur.start);
    announced = true;
  }
  if (!descending) {
    if (p > peakP) peakP = p;
    if (p < 0.6 * peakP) {
      descending = true;
      valley();
    }
    return;
  }
  sinceValley.add(model, time, p);
  if (p < valleyP) {
    valley();
    return;
  }
  if (p - valleyP > std::max(thOn, 0.25 * peakP)) {
    // A second response starts in the valley: close the first there and
    // keep the second's samples from the valley on.
    finalize(atValley, valleyTime, 0, valleyIndex + 1, out);
    announced = false;
    const int keep = bn - valleyIndex;
    for (int i = 0; i < keep; ++i) {
      bt[static_cast<size_t>(i)] = bt[static_cast<size_t>(valleyIndex + i)];
      bp[static_cast<size_t>(i)] = bp[static_cast<size_t>(valleyIndex + i)];
    }
    bn = keep;
    cur = sinceValley;
    descending = false;
    peakP = p;
  }
}

void Detector::flush(Reporter &out) {
  if (inBurst) finalize(cur, lastTime, 0, bn, out);
  clear(lastTime);
}

int hannLength(double internalRate) {
  int n = static_cast<int>(std::lround(internalRate));
  if (n % 2 == 0) ++n;
  return std::max(n, 3);
}

// Kept here: robust's hannWindow is sampled half a step off the ends and
// unscaled, dsp's hannWindowAt has this shape but in float, and this layer
// links neither; either would give other weights.
void hannWeights(int length, double *w) {
  // Hann of length + 2 without its zero end points.
  double sum = 0;
  for (int i = 0; i < length; ++i) {
    w[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 1) / (length + 1));
    sum += w[i];
  }
  for (int i = 0; i < length; ++i) w[i] /= sum;
}

}  // namespace tavric::eda
