#include "tavric/robust/respiration.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tavric/robust/beat_detector.h"
#include "tavric/robust/biquad_internal.h"
#include "tavric/robust/math_internal.h"
#include "tavric/robust/power_spectrum_internal.h"
#include "tavric/robust/ppg_quality.h"
#include "tavric/robust/time_internal.h"
#include "tavric/robust/timed_ring_internal.h"
#include "tavric/robust/window_grid_internal.h"

namespace {

constexpr double kWindow = TAVRIC_RESPIRATION_WINDOW_SECONDS;
constexpr double kStep = TAVRIC_RESPIRATION_STEP_SECONDS;
constexpr double kMinBrpm = TAVRIC_RESPIRATION_MIN_BRPM, kMaxBrpm = TAVRIC_RESPIRATION_MAX_BRPM;
constexpr double kGridRate = 4.0;  // Hz
constexpr int kGrid = static_cast<int>(kWindow * kGridRate);
// The window's 128 grid values, not padded: bins of 1.875 breaths/min,
// refined by a parabola through the log power at the peak (the Hann
// window's main lobe is close to a Gaussian). Padding to 256 gave the same
// accuracy on BIDMC (2.85 breaths/min against 2.80) at twice the cost.
constexpr int kFft = 128;
constexpr double kBinBrpm = 60.0 * kGridRate / kFft;
// The Hann main lobe is 4 bins wide: the peak and a bin each side hold
// nearly all of a pure tone's power.
constexpr int kPeakBins = 1;
// A quality window is centred this far after the beat it judges, and
// reported kQualityDelay after its end.
constexpr double kQualityCentre = 0.5 * TAVRIC_PPG_QUALITY_WINDOW_SECONDS;
constexpr double kQualityDelay = 1.0;
constexpr double kReportDelay = kQualityCentre + kQualityDelay + 1.0;
// Raw samples kept: a window, the report delay, a step and a beat interval.
constexpr double kSampleSeconds = kWindow + kReportDelay + kStep + 3.0;
constexpr double kMinCycle = 0.25, kMaxCycle = 2.5;  // s (240 and 24 bpm)
// A beat is dated near its systolic peak; the peak itself is looked for this
// far (s) to either side, among the samples that have arrived.
constexpr double kPeakSearch = 0.15;
// Hz: keeps the pulse's first harmonics, smooths the counts' steps.
constexpr double kAmplitudeLowPass = 5.0;
constexpr double kMaxLeftOut = 0.25;
// s: beats in the first heart-rate window carry no motion flag, since
// movement is judged over that window; a wrist moving from the start would
// pass for a still one there.
constexpr double kMotionUnknown = 8.0;
constexpr int kMinBeats = 16;
// The fusion's settings, chosen leave-one-recording-out on the 26 BIDMC
// recordings (tools/evaluate/evaluate_resp.py): a signal counts when its
// spectral quality is at least kMinPurity; signals that count and lie within
// kAgreeBrpm of each other are averaged; failing that, the purest one alone
// when its quality is at least kSoloPurity.
constexpr double kMinPurity = 0.3, kAgreeBrpm = 1.0, kSoloPurity = 0.4;
constexpr int kPointCapacity = 256;   // 38 s at 240 bpm with room
constexpr int kQualityCapacity = 32;  // 64 s of 2-s windows
constexpr int kBuckets = 64;          // 1-s counts of present and missing samples
constexpr int kMaxSkippedWindows = 1000;

// kMoving: moved, and the beat is not vouched for; kMovedChecked: moved, but
// the detector read the beat after its canceller at the tracked rate.
enum PointFlags : uint8_t { kCycle = 1, kMoving = 2, kMovedChecked = 4 };

struct Point {
  double time;
  float baseline, amplitude, interval;
  uint8_t flags;
};

struct QualityMark {
  double time;
  int32_t qualityClass;
};

struct Bucket {
  int64_t second;
  int32_t samples, missing;
};

}  // namespace

struct RobustRespiration {
  double rate;
  RobustRespirationCallback callback;
  void *userData;
  tavric::robust::TimedRing ring;  // of the raw samples
  float *values;                   // systole up
  // The same, low-passed: on whole counts a small pulse's top and bottom are
  // flat steps, and its height read there jumps by a count from beat to beat.
  float *smooth;
  tavric::robust::Biquad lowPass;
  double level;  // the value the low-pass started from
  bool lowPassLive;
  // Running sums up to and including each sample: of the values (missing
  // ones as 0) and of the missing samples, so an interval's mean is two reads.
  double *cum;
  int64_t *cumMissing;
  double cumTotal;
  int64_t missingTotal;
  Point points[kPointCapacity];
  int64_t pointCount;
  double lastBeat;
  bool haveBeat;
  QualityMark quality[kQualityCapacity];
  int64_t qualityCount;
  Bucket buckets[kBuckets];
  Bucket *bucket;  // the current second's
  double bucketEnd;
  double hann[kGrid];
  double series[3][kGrid];
  tavric::robust::PowerSpectrum spectrum;  // kFft points
  double power[kFft / 2 + 1];
  tavric::robust::OpticalInput input;
  int onWrist;
  double backOnTime;  // when the band last went back on (-inf: never off)
  double offSince;    // when it last came off (valid while onWrist is 0)
};

namespace {

int slot(const RobustRespiration &r, int64_t n) { return r.ring.slot(n); }

// kBuckets is a power of two: the low bits of the second, negative ones too.
int bucketOf(int64_t second) { return static_cast<int>(static_cast<uint64_t>(second) & (kBuckets - 1)); }

void countSample(RobustRespiration &r, double time, bool missing) {
  // Times only increase: a new bucket starts once a whole second is passed.
  if (r.bucket == nullptr || time >= r.bucketEnd) {
    const auto second = static_cast<int64_t>(std::floor(time));
    r.bucket = &r.buckets[bucketOf(second)];
    if (r.bucket->second != second) *r.bucket = Bucket{second, 0, 0};
    r.bucketEnd = static_cast<double>(second) + 1.0;
  }
  ++r.bucket->samples;
  r.bucket->missing += missing ? 1 : 0;
}

double missingShare(const RobustRespiration &r, double end) {
  const auto from = static_cast<int64_t>(std::floor(end - kWindow)), to = static_cast<int64_t>(std::floor(end));
  int64_t present = 0;
  for (int64_t s = from; s < to; ++s) {
    const Bucket &b = r.buckets[bucketOf(s)];
    if (b.second == s) present += b.samples - b.missing;
  }
  return 1.0 - std::min(1.0, static_cast<double>(present) / (kWindow * r.rate));
}

// A beat's values from the raw samples of its cycle (previous beat, beat]:
// false when a sample of it is missing or not held.
bool cycleValues(const RobustRespiration &r, double from, double to, Point &pt) {
  const int64_t oldest = r.ring.oldest();
  double sum = 0, trough = INFINITY, peak = -INFINITY;
  int count = 0;
  const double nearPeak = kPeakSearch;
  bool reachedStart = false;
  for (int64_t n = r.ring.written - 1; n >= oldest; --n) {
    const int s = slot(r, n);
    const double t = r.ring.times[s];
    if (t <= from) {
      reachedStart = true;
      break;
    }
    if (std::fabs(t - to) <= nearPeak && r.ring.missing[s] == 0)
      peak = std::max(peak, static_cast<double>(r.smooth[s]));
    if (t > to) continue;
    if (r.ring.missing[s] != 0) return false;
    sum += r.values[s];
    trough = std::min(trough, static_cast<double>(r.smooth[s]));
    ++count;
  }
  if (!reachedStart || count < 2 || !std::isfinite(peak)) return false;
  pt.baseline = static_cast<float>(sum / count);
  pt.amplitude = static_cast<float>(peak - trough);
  pt.interval = static_cast<float>(to - from);
  return true;
}

// The class of the quality window centred on a beat; good when none has
// been given (a caller without the quality index). Beats come in time
// order, as do the marks: *mark carries the search on from the last beat.
int classAt(const RobustRespiration &r, double beat, int64_t *mark) {
  const double centre = beat + kQualityCentre;
  const double tolerance = 0.5 * TAVRIC_PPG_QUALITY_STEP_SECONDS + 1e-6;
  *mark = std::max(*mark, r.qualityCount - kQualityCapacity);
  for (; *mark < r.qualityCount; ++*mark) {
    const QualityMark &m = r.quality[*mark % kQualityCapacity];
    if (m.time < centre - tolerance) continue;
    return m.time <= centre + tolerance ? m.qualityClass : ROBUST_PPG_GOOD;
  }
  return ROBUST_PPG_GOOD;
}

// Spectral peak (breaths/min) of one evenly sampled series between kMinBrpm
// and maxBrpm; NaN when the series is flat or has no peak inside the band.
// *quality: the share of the band's power within kPeakBins of the peak, the
// spectral purity a respiratory signal is judged by (Charlton et al.,
// "Breathing rate estimation from the electrocardiogram and
// photoplethysmogram: a review", IEEE Rev. Biomed. Eng. 11, 2018).
float spectralRate(RobustRespiration &r, double *x, double maxBrpm, float *quality) {
  *quality = NAN;
  // Least-squares line off, then the Hann window.
  double st = 0, sx = 0, stt = 0, stx = 0;
  for (int k = 0; k < kGrid; ++k) {
    st += k;
    sx += x[k];
    stt += static_cast<double>(k) * k;
    stx += k * x[k];
  }
  const double slope = (kGrid * stx - st * sx) / (kGrid * stt - st * st);
  const double offset = (sx - slope * st) / kGrid;
  double energy = 0;
  for (int k = 0; k < kGrid; ++k) {
    x[k] = (x[k] - offset - slope * k) * r.hann[k];
    energy += x[k] * x[k];
  }
  if (!(energy > 0)) return NAN;
  // Scaled to unit energy before narrowing to single precision.
  const double scale = 1.0 / std::sqrt(energy);
  for (int k = 0; k < kGrid; ++k) r.spectrum.frame[k] = static_cast<float>(x[k] * scale);
  r.spectrum.transform(kGrid);
  double *power = r.power;
  for (int b = 0; b <= kFft / 2; ++b) power[b] = r.spectrum.power(b);
  const int first = static_cast<int>(std::ceil(kMinBrpm / kBinBrpm));
  const int last = std::min(kFft / 2 - 1, static_cast<int>(std::floor(maxBrpm / kBinBrpm)));
  // The highest local maximum inside the band: a slope that falls from an
  // edge is drift below the band (or a rhythm above it) leaking in, not a
  // breathing rate.
  int bestBin = -1;
  for (int b = std::max(1, first); b <= last; ++b) {
    if (power[b] > power[b - 1] && power[b] >= power[b + 1] && (bestBin < 0 || power[b] > power[bestBin])) bestBin = b;
  }
  if (bestBin < 0) return NAN;
  const double tiny = 1e-30;
  const double before = std::log(power[bestBin - 1] + tiny), best = std::log(power[bestBin] + tiny),
               after = std::log(power[bestBin + 1] + tiny);
  const double denominator = before - 2.0 * best + after;
  const double shift = denominator < 0 ? std::clamp(0.5 * (before - after) / denominator, -0.5, 0.5) : 0.0;
  const double brpm = (bestBin + shift) * kBinBrpm;
  if (brpm < kMinBrpm || brpm > maxBrpm) return NAN;
  double inBand = 0, nearPeak = 0;
  for (int b = first; b <= last; ++b) {
    inBand += power[b];
    if (std::abs(b - bestBin) <= kPeakBins) nearPeak += power[b];
  }
  *quality = inBand > 0 ? static_cast<float>(nearPeak / inBand) : 0.0f;
  return static_cast<float>(brpm);
}

struct Fused {
  float brpm;
  double purity;  // mean spectral quality of the signals it comes from
};

// Quality-weighted fusion of the three signals' rates: a signal whose own
// spectrum has no clear peak is dropped and the rest are fused when they
// agree, after the fusions that Charlton et al. (2016, 2018) benchmark, in
// place of Karlen et al.'s rule (2013: all three within a standard
// deviation of 4 breaths/min), which on fingertip pulses at rest refuses
// most windows because amplitude and interval rarely carry the breathing
// well. NaN when nothing is clear enough.
// While the wrist moves, one signal alone is not trusted: the swing of the
// arm modulates the optics at its own steady rate, which a spectrum shows as
// clearly as breathing.
// The baseline is not sampled by the beats: when it clearly breathes faster
// than half the heart rate, amplitude and interval can only show an alias,
// and two aliases agree with each other.
Fused fuse(const float (&rates)[3], const float (&purity)[3], bool moving, double beatBrpm) {
  const bool aliased = std::isfinite(rates[0]) && purity[0] >= kMinPurity && rates[0] > beatBrpm;
  int kept[3], n = 0;
  for (int s = 0; s < 3; ++s) {
    if (std::isfinite(rates[s]) && purity[s] >= kMinPurity && (s == 0 || !aliased)) kept[n++] = s;
  }
  // The agreeing subset of two or more with the highest summed quality.
  double bestWeight = 0;
  Fused best{NAN, 0};
  for (int mask = 1; mask < (1 << n); ++mask) {
    double lo = INFINITY, hi = -INFINITY, weight = 0, sum = 0;
    int members = 0;
    for (int i = 0; i < n; ++i) {
      if ((mask & (1 << i)) == 0) continue;
      const int s = kept[i];
      lo = std::min(lo, static_cast<double>(rates[s]));
      hi = std::max(hi, static_cast<double>(rates[s]));
      weight += purity[s];
      sum += purity[s] * rates[s];
      ++members;
    }
    if (members >= 2 && hi - lo <= kAgreeBrpm && weight > bestWeight) {
      bestWeight = weight;
      best = Fused{static_cast<float>(sum / weight), weight / members};
    }
  }
  if (std::isfinite(best.brpm)) return best;
  int purest = -1;
  for (int s = 0; s < 3; ++s) {
    if (std::isfinite(rates[s]) && (s == 0 || !aliased) && (purest < 0 || purity[s] > purity[purest])) purest = s;
  }
  if (!moving && purest >= 0 && purity[purest] >= kSoloPurity) return Fused{rates[purest], purity[purest]};
  return Fused{NAN, 0};
}

void resample(const Point *used[], int n, double start, double (&out)[3][kGrid]) {
  int j = 0;
  for (int k = 0; k < kGrid; ++k) {
    const double t = start + (k + 0.5) / kGridRate;
    while (j + 1 < n && used[j + 1]->time < t) ++j;
    const Point &a = *used[j];
    const Point &b = *used[std::min(j + 1, n - 1)];
    double u = 0;
    if (b.time > a.time) u = std::clamp((t - a.time) / (b.time - a.time), 0.0, 1.0);
    out[0][k] = a.baseline + u * (b.baseline - a.baseline);
    out[1][k] = a.amplitude + u * (b.amplitude - a.amplitude);
    out[2][k] = a.interval + u * (b.interval - a.interval);
  }
}

// The baseline on the grid: the mean of the raw channel over one beat
// interval ending at each grid time. Averaging over a whole interval takes
// out the pulse, as the per-beat mean does, but the grid samples breathing at
// 4 Hz where the beats would sample it at the heart rate: breathing faster
// than half the heart rate then shows at its own rate here and aliased in
// the amplitude and interval, so the fusion sees them disagree instead of
// all three agreeing on an alias. False when a quarter of the grid has
// missing samples under it.
// The newest sample dated at or before t, searched from hint (oldest - 1
// when every sample held is newer).
int64_t sampleAtOrBefore(const RobustRespiration &r, int64_t hint, double t) {
  const int64_t oldest = r.ring.oldest();
  int64_t n = std::clamp(hint, oldest, r.ring.written - 1);
  while (n + 1 < r.ring.written && r.ring.time(n + 1) <= t) ++n;
  while (n >= oldest && r.ring.time(n) > t) --n;
  return n;
}

bool baselineSeries(const RobustRespiration &r, double start, double interval, double *out) {
  const int64_t oldest = r.ring.oldest();
  // Samples are nearly evenly spaced: each search starts where the rate
  // says the sample is and moves a step or two.
  const auto perGrid = static_cast<int64_t>(std::llround(r.rate / kGridRate));
  const auto perInterval = static_cast<int64_t>(std::llround(r.rate * interval));
  int64_t hi =
      sampleAtOrBefore(r, r.ring.written - 1 - static_cast<int64_t>((r.input.lastTime - start) * r.rate), start);
  int held = 0;
  double last = NAN;
  for (int k = 0; k < kGrid; ++k) {
    const double t = start + (k + 0.5) / kGridRate;
    hi = sampleAtOrBefore(r, hi + perGrid, t);
    const int64_t lo = sampleAtOrBefore(r, hi - perInterval, t - interval);
    // (lo, hi]: the samples of one interval ending at t, all still held.
    if (lo >= oldest && hi > lo && r.cumMissing[slot(r, hi)] == r.cumMissing[slot(r, lo)]) {
      last = (r.cum[slot(r, hi)] - r.cum[slot(r, lo)]) / static_cast<double>(hi - lo);
    } else {
      ++held;
    }
    out[k] = last;
  }
  if (held > kMaxLeftOut * kGrid) return false;
  // Grid points before the first full interval take its value.
  int first = 0;
  while (first < kGrid && !std::isfinite(out[first])) ++first;
  if (first == kGrid) return false;
  for (int k = 0; k < first; ++k) out[k] = out[first];
  return true;
}

void estimate(RobustRespiration &r, double end) {
  RobustRespirationResult out{};
  out.time = end;
  out.rateBrpm = out.baselineBrpm = out.amplitudeBrpm = out.intervalBrpm = NAN;
  out.baselineQuality = out.amplitudeQuality = out.intervalQuality = NAN;
  const Point *used[kPointCapacity];
  int n = 0, total = 0, gaps = 0, moving = 0, unusable = 0;
  double intervalSum = 0;
  bool anyMoving = false;
  int64_t mark = 0;
  for (int64_t i = std::max<int64_t>(0, r.pointCount - kPointCapacity); i < r.pointCount; ++i) {
    const Point &p = r.points[i % kPointCapacity];
    if (p.time <= end - kWindow || p.time > end) continue;
    ++total;
    const int quality = classAt(r, p.time, &mark);
    if ((p.flags & kCycle) == 0) {
      ++gaps;
    } else if ((p.flags & kMoving) != 0 && quality != ROBUST_PPG_GOOD) {
      // Movement matters where it reaches the optics: a beat whose window
      // still has clean pulse shapes is kept.
      ++moving;
    } else if (quality == ROBUST_PPG_UNUSABLE) {
      ++unusable;
    } else {
      used[n++] = &p;
      intervalSum += p.interval;
      anyMoving = anyMoving || (p.flags & (kMoving | kMovedChecked)) != 0;
    }
  }
  out.beats = total;
  out.usableShare = total > 0 ? static_cast<float>(n) / total : 0.0f;
  const int leftOut = total - n;
  if (end - kWindow < r.input.firstTime + kMotionUnknown) {
    out.reason = ROBUST_RESP_ACQUIRING;
  } else if ((r.onWrist == 0 && r.offSince <= end) || r.backOnTime > end - kWindow) {
    // Windows are estimated a few seconds after their end: one that ended
    // before the band came off was still worn throughout.
    out.reason = ROBUST_RESP_OFF_WRIST;
  } else if (missingShare(r, end) > kMaxLeftOut) {
    out.reason = ROBUST_RESP_NO_SIGNAL;
  } else if (leftOut > kMaxLeftOut * total) {
    // Named after the largest part of what was left out.
    out.reason = gaps >= moving && gaps >= unusable ? ROBUST_RESP_NO_SIGNAL
                 : moving >= unusable               ? ROBUST_RESP_MOTION
                                                    : ROBUST_RESP_LOW_QUALITY;
  } else if (n < kMinBeats) {
    out.reason = ROBUST_RESP_FEW_BEATS;
  } else {
    resample(used, n, end - kWindow, r.series);
    // The beats sample amplitude and interval: nothing above half their
    // rate is seen there.
    const double beatBrpm = std::min(kMaxBrpm, 0.5 * 60.0 * n / intervalSum);
    float rates[3] = {NAN, NAN, NAN}, purity[3] = {NAN, NAN, NAN};
    if (baselineSeries(r, end - kWindow, intervalSum / n, r.series[0])) {
      rates[0] = spectralRate(r, r.series[0], kMaxBrpm, &purity[0]);
    }
    for (int s = 1; s < 3; ++s) rates[s] = spectralRate(r, r.series[s], beatBrpm, &purity[s]);
    out.baselineBrpm = rates[0];
    out.amplitudeBrpm = rates[1];
    out.intervalBrpm = rates[2];
    out.baselineQuality = purity[0];
    out.amplitudeQuality = purity[1];
    out.intervalQuality = purity[2];
    const Fused f = fuse(rates, purity, anyMoving, beatBrpm);
    if (std::isfinite(f.brpm)) {
      out.rateBrpm = f.brpm;
      out.quality = static_cast<float>(f.purity * out.usableShare);
    }
    out.reason = std::isfinite(out.rateBrpm) ? ROBUST_RESP_OK : ROBUST_RESP_DISAGREE;
  }
  if (r.callback != nullptr) r.callback(r.userData, &out);
}

void reportUpTo(RobustRespiration &r, double upTo) {
  r.input.grid.reportUpTo(upTo, kStep, kMaxSkippedWindows, [&r](double end) { estimate(r, end); });
}

}  // namespace

void RobustRespiration_init(RobustRespiration **p, double ppgRate) {
  if (p == nullptr) return;
  RobustRespiration_dealloc(*p);
  *p = nullptr;
  if (!(ppgRate >= 16.0 && ppgRate <= 1024.0)) return;
  auto *r = static_cast<RobustRespiration *>(std::calloc(1, sizeof(RobustRespiration)));
  if (r == nullptr) return;
  r->rate = ppgRate;
  const bool ring = r->ring.allocate(kSampleSeconds * ppgRate);
  const int capacity = r->ring.capacity;
  r->values = static_cast<float *>(std::calloc(capacity, sizeof(float)));
  r->smooth = static_cast<float *>(std::calloc(capacity, sizeof(float)));
  r->cum = static_cast<double *>(std::calloc(capacity, sizeof(double)));
  r->cumMissing = static_cast<int64_t *>(std::calloc(capacity, sizeof(int64_t)));
  const bool spectrum = r->spectrum.allocate(kFft);
  r->lowPass = tavric::robust::Biquad::butterworth(false, std::min(kAmplitudeLowPass, 0.45 * ppgRate), ppgRate);
  if (!ring || r->values == nullptr || r->smooth == nullptr || r->cum == nullptr || r->cumMissing == nullptr ||
      !spectrum) {
    RobustRespiration_dealloc(r);
    return;
  }
  tavric::robust::hannWindow(r->hann, kGrid);
  for (Bucket &b : r->buckets) b.second = INT64_MIN;
  r->onWrist = 1;
  r->backOnTime = -INFINITY;
  *p = r;
}

void RobustRespiration_dealloc(RobustRespiration *p) {
  if (p == nullptr) return;
  std::free(p->values);
  std::free(p->smooth);
  std::free(p->cum);
  std::free(p->cumMissing);
  p->ring.release();
  p->spectrum.release();
  std::free(p);
}

void RobustRespiration_setCallback(RobustRespiration *p, RobustRespirationCallback cb, void *userData) {
  if (p == nullptr) return;
  p->callback = cb;
  p->userData = userData;
}

void RobustRespiration_addPpg(RobustRespiration *p, float value, double time, int filled) {
  if (p == nullptr || !p->input.accept(time, kWindow)) return;
  RobustRespiration &r = *p;
  const bool missing = r.input.missing(value, filled, r.onWrist != 0, r.rate);
  const int s = r.ring.push(time, missing);
  r.values[s] = missing ? 0.0f : -value;
  if (missing) {
    r.lowPassLive = false;
    r.smooth[s] = 0.0f;
  } else {
    if (!r.lowPassLive) {
      r.lowPass.reset();
      r.level = -value;
      r.lowPassLive = true;
    }
    r.smooth[s] = static_cast<float>(r.lowPass.step(-value - r.level));
  }
  r.cumTotal += r.values[s];
  r.missingTotal += missing ? 1 : 0;
  r.cum[s] = r.cumTotal;
  r.cumMissing[s] = r.missingTotal;
  countSample(r, time, missing);
  reportUpTo(r, time - kReportDelay);
}

void RobustRespiration_addBeat(RobustRespiration *p, double time, int flags) {
  if (p == nullptr || !tavric::robust::usableTime(time)) return;
  RobustRespiration &r = *p;
  if (r.haveBeat && time <= r.lastBeat) return;
  Point pt{time, 0, 0, 0, 0};
  const double cycle = time - r.lastBeat;
  if (r.haveBeat && (flags & ROBUST_IBI_GAP) == 0 && cycle >= kMinCycle && cycle <= kMaxCycle &&
      cycleValues(r, r.lastBeat, time, pt)) {
    pt.flags |= kCycle;
  }
  if ((flags & ROBUST_IBI_MOTION) != 0) pt.flags |= kMoving;
  if ((flags & ROBUST_IBI_MOTION_CHECKED) != 0) pt.flags |= kMovedChecked;
  r.points[r.pointCount % kPointCapacity] = pt;
  ++r.pointCount;
  r.lastBeat = time;
  r.haveBeat = true;
}

void RobustRespiration_addQuality(RobustRespiration *p, double time, int qualityClass) {
  if (p == nullptr || !std::isfinite(time)) return;
  p->quality[p->qualityCount % kQualityCapacity] = QualityMark{time, qualityClass};
  ++p->qualityCount;
}

void RobustRespiration_setOnWrist(RobustRespiration *p, int onWrist) {
  if (p == nullptr) return;
  const int on = onWrist != 0 ? 1 : 0;
  if (on == 1 && p->onWrist == 0) p->backOnTime = p->input.grid.started ? p->input.lastTime : -INFINITY;
  if (on == 0 && p->onWrist == 1) p->offSince = p->input.grid.started ? p->input.lastTime : -INFINITY;
  p->onWrist = on;
}

void RobustRespiration_finish(RobustRespiration *p) {
  if (p == nullptr) return;
  reportUpTo(*p, p->input.lastTime);
}

const char *RobustRespiration_reasonName(int reason) {
  switch (reason) {
    case ROBUST_RESP_OK: return "ok";
    case ROBUST_RESP_ACQUIRING: return "acquiring";
    case ROBUST_RESP_OFF_WRIST: return "off_wrist";
    case ROBUST_RESP_NO_SIGNAL: return "no_signal";
    case ROBUST_RESP_MOTION: return "motion";
    case ROBUST_RESP_LOW_QUALITY: return "low_quality";
    case ROBUST_RESP_FEW_BEATS: return "few_beats";
    case ROBUST_RESP_DISAGREE: return "disagree";
    default: return "unknown";
  }
}
