#include "tavric/robust/respiration.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tavric/robust/beat_detector.h"
#include "tavric/robust/biquad_internal.h"
#include "tavric/robust/math_internal.h"
#include "tavric/robust/periodogram_internal.h"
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
// The baseline's spectrum: the window's 128 grid values, not padded: bins of
// 1.875 breaths/min, refined by a parabola through the log power at the peak
// (the Hann window's main lobe is close to a Gaussian).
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
// Breaths are counted on each series band-passed between the range's
// bottom (4 breaths/min) and kCountUpper. 0.5 Hz (30 breaths/min, the top of
// resting breathing) keeps the breathing's harmonics, which a baseline's
// uneven in- and out-breath puts at twice the rate, from passing for
// breaths. Faster breathing opens the band to kFastMargin times its rate
// (up to kGridCeiling): for the baseline, a spectral peak above the band
// holding at least kFastPurity of the band's power; for the others, a count
// above kFastShare of the band's top.
constexpr double kCountLower = kMinBrpm / 60.0, kCountUpper = 0.5;  // Hz
constexpr double kFastPurity = 0.5, kFastShare = 0.8, kFastMargin = 1.5, kGridCeiling = 0.95 * 0.5 * kGridRate;
// Odd-extension samples (at 4 Hz) at each end before the forward and
// backward passes: 4 s, over which the filters settle.
constexpr int kPad = 16;
// An extremum pair whose height differs by less than this share of the
// upper quartile of all extremum-to-extremum heights is a ripple, not a
// breath.
constexpr double kRippleShare = 0.1;
// How far (share of the rate) a spectral peak or a second count may lie from
// the first count and still be taken for the same breathing.
constexpr double kRefineShare = 0.15;
// The settings chosen on the 26 BIDMC recordings, scored leave-one-recording-
// out (tools/evaluate/evaluate_resp.py): kCountUpper and kRippleShare; a
// still wrist's baseline alone when its breaths are regular to at least
// kSoloRegularity (1 less the coefficient of variation of the breath
// durations); otherwise signals regular to at least kMinRegularity that lie
// within kAgreeBrpm of each other (fixed on the simulator: at 2, loosely
// agreeing signals were averaged in while walking).
constexpr double kMinRegularity = 0.7, kAgreeBrpm = 1.0, kSoloRegularity = 0.6;
constexpr int kPointCapacity = 256;   // 38 s at 240 bpm with room
constexpr int kQualityCapacity = 32;  // 64 s of 2-s windows
constexpr int kBuckets = 64;          // 1-s counts of present and missing samples
constexpr int kMaxSkippedWindows = 1000;

// kMoving: moved, and the beat is not vouched for; kMovedChecked: moved, but
// the detector read the beat after its canceller at the tracked rate.
enum PointFlags : uint8_t { kCycle = 1, kMoving = 2, kMovedChecked = 4 };

// A beat's amplitude and interval. Its baseline is not kept: the baseline
// series is read off the raw samples on the grid (baselineSeries).
struct Point {
  double time;
  float amplitude, interval;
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

// Two doubles side by side (GCC and Clang vector extensions; SSE2 on x86-64,
// NEON on ARM64, plain pairs elsewhere): amplitude and interval go through
// the count's filter together. The operations are the IEEE ones of each
// lane alone, so the results match the scalar path's.
using Pair = double __attribute__((vector_size(16)));

// A Butterworth section in direct form I, its numerator a gain times
// (1 +- z^-1)^2: four multiplications a sample instead of five. Its state
// (SectionState) is of double or Pair.
struct Section {
  double gain = 0, sign = 0, a1 = 0, a2 = 0;  // sign: +1 low-pass, -1 high-pass

  static Section design(bool highPass, double fc, double fs, double q) {
    const tavric::robust::Biquad b = tavric::robust::Biquad::design(highPass, fc, fs, q);
    return Section{b.b0, highPass ? -1.0 : 1.0, b.a1, b.a2};
  }
};

template <typename T>
struct SectionState {
  T x1{}, x2{}, y1{}, y2{};

  T step(const Section &c, T x) {
    const T y = c.gain * (x + c.sign * (x1 + x1) + x2) - c.a2 * y2 - c.a1 * y1;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// The count's band: Butterworth high-pass at kCountLower and low-pass at
// upperHz, both of order 2, for samples at rate. Taken forward and backward,
// each edge falls at 24 dB per octave. (Order 4 each side gave 1.17
// breaths/min on BIDMC against 1.20, for twice the filter's time.)
struct CountBand {
  Section high, low;
  double upperHz, rate;

  static CountBand design(double upperHz, double rate) {
    return CountBand{Section::design(true, kCountLower, rate, M_SQRT1_2),
                     Section::design(false, upperHz, rate, M_SQRT1_2), upperHz, rate};
  }
};

}  // namespace

struct RobustRespiration {
  double rate;
  RobustRespirationCallback callback;
  void *userData;
  tavric::robust::TimedRing ring;  // of the raw samples
  // The samples low-passed, systole up: on whole counts a small pulse's top
  // and bottom are flat steps, and its height read there jumps by a count
  // from beat to beat.
  float *smooth;
  tavric::robust::Biquad lowPass;
  double level;  // the value the low-pass started from
  bool lowPassLive;
  // Running sums up to and including each sample: of the raw values, systole
  // up (missing ones as 0), and of the missing samples, so an interval's
  // mean is two reads.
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
  // Scratch of the breath count: the padded, filtered series and its
  // extrema (grid indices) with their heights.
  double padded[kGrid + 2 * kPad];
  double lanes[2][kGrid / 2 + kPad];  // amplitude and interval, halved, in the usual band
  Pair pairs[kGrid / 2 + kPad];
  int extrema[kGrid];
  double heights[kGrid];
  double sorted[kGrid];
  CountBand usual;                         // up to kCountUpper at half the grid's rate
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
  double trough = INFINITY, peak = -INFINITY;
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
    trough = std::min(trough, static_cast<double>(r.smooth[s]));
    ++count;
  }
  if (!reachedStart || count < 2 || !std::isfinite(peak)) return false;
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

// A spectral peak's rate (breaths/min), refined by a parabola through the
// log power at the peak bin and its neighbours.
double interpolatedBrpm(const double *power, int bin) {
  const double tiny = 1e-30;
  const double before = std::log(power[bin - 1] + tiny), best = std::log(power[bin] + tiny),
               after = std::log(power[bin + 1] + tiny);
  const double denominator = before - 2.0 * best + after;
  const double shift = denominator < 0 ? std::clamp(0.5 * (before - after) / denominator, -0.5, 0.5) : 0.0;
  return (bin + shift) * kBinBrpm;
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
  const double brpm = interpolatedBrpm(power, bestBin);
  if (brpm < kMinBrpm || brpm > maxBrpm) return NAN;
  double inBand = 0, nearPeak = 0;
  for (int b = first; b <= last; ++b) {
    inBand += power[b];
    if (std::abs(b - bestBin) <= kPeakBins) nearPeak += power[b];
  }
  *quality = inBand > 0 ? static_cast<float>(nearPeak / inBand) : 0.0f;
  return static_cast<float>(brpm);
}

// A series readied for the count's band, which is taken forward and backward
// (no phase shift; the window is all past samples, so this stays causal):
// extended by kPad odd-mirrored samples at each end so that the filters
// settle outside the window, and, below kCountUpper, first halved, since
// 2 Hz holds the band at half the cost. Returns the window's samples, which
// start at y[kPad / factor].
int prepare(const double *x, int factor, double *y) {
  const int samples = kGrid / factor, pad = kPad / factor;
  if (factor == 1) {
    std::copy(x, x + kGrid, y + pad);
  } else {
    // Every other sample of the series smoothed by (1, 2, 1) / 4: a zero at
    // the grid's Nyquist rate keeps what lies above the new one (an arm's
    // swing at a run's cadence) from folding down into the band.
    for (int k = 0; k < samples; ++k) {
      const int i = 2 * k + 1;
      y[pad + k] = 0.25 * (x[i - 1] + x[i] + x[i] + x[std::min(i + 1, kGrid - 1)]);
    }
  }
  const double first = y[pad], last = y[pad + samples - 1];
  for (int k = 1; k <= pad; ++k) {
    y[pad - k] = 2.0 * first - y[pad + k];
    y[pad + samples - 1 + k] = 2.0 * last - y[pad + samples - 1 - k];
  }
  return samples;
}

// n prepared samples (double or Pair) filtered in place, forward then
// backward, each pass starting from rest at the first sample it meets.
template <typename T>
void filterBand(const CountBand &band, T *y, int n) {
  for (int pass = 0; pass < 2; ++pass) {
    const int from = pass == 0 ? 0 : n - 1, step = pass == 0 ? 1 : -1;
    SectionState<T> a, b;
    const T level = y[from];
    for (int i = 0, k = from; i < n; ++i, k += step) y[k] = b.step(band.low, a.step(band.high, y[k] - level));
  }
}

// Insertion sort: the arrays here hold a few tens of values, where it
// costs less than the library's general sorts.
void sortSmall(double *v, int n) {
  for (int i = 1; i < n; ++i) {
    const double x = v[i];
    int j = i;
    for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
    v[j] = x;
  }
}

// An extremum's position refined by the parabola through it and its two
// neighbours: breath durations are not rounded to the grid.
double peakAt(const double *y, int k) {
  const double denominator = y[k - 1] - 2.0 * y[k] + y[k + 1];
  if (denominator == 0) return k;
  return k + std::clamp(0.5 * (y[k - 1] - y[k + 1]) / denominator, -0.5, 0.5);
}

// Breaths counted in one evenly sampled series (breaths/min), after
// Schafer and Kratky's "count-adv" ("Estimation of breathing rate from
// respiratory sinus arrhythmia: comparison of various methods", Ann. Biomed.
// Eng. 36(3), 2008), one of the best time-domain estimators in Charlton et
// al.'s benchmark (2016): the band-passed series' local maxima and minima;
// the neighbouring pair whose heights differ least is dropped while that
// difference is under kRippleShare of the upper quartile of all differences;
// the rate is 60 over the median duration of the whole breaths left, peak to
// peak and trough to trough (a missed or split breath moves a median less
// than a mean). *regularity: 1 less the durations' coefficient of variation
// (0..1). NaN when fewer than two breaths are left or the rate is out of
// range.
float countFiltered(RobustRespiration &r, const double *y, int samples, double rate, float *regularity) {
  *regularity = NAN;
  int *at = r.extrema;
  int m = 0;
  // Without branches: whether a sample turns is a coin toss to a predictor.
  for (int k = 1; k + 1 < samples; ++k) {
    const bool peak = (y[k] > y[k - 1]) & (y[k] >= y[k + 1]), trough = (y[k] < y[k - 1]) & (y[k] <= y[k + 1]);
    at[m] = k;
    m += static_cast<int>(peak | trough);
  }
  if (m < 3) return NAN;
  double *h = r.heights;
  for (int i = 0; i + 1 < m; ++i) h[i] = std::fabs(y[at[i + 1]] - y[at[i]]);
  // The upper quartile, interpolated between order statistics.
  const double position = 0.75 * (m - 2);
  const auto below = static_cast<int>(position);
  sortSmall(h, m - 1);
  const double quartile = h[below] + (position - below) * (h[std::min(below + 1, m - 2)] - h[below]);
  const double ripple = kRippleShare * quartile;
  // Extrema alternate; dropping a neighbouring pair keeps them alternating.
  while (m >= 3) {
    int weakest = 0;
    double least = INFINITY;
    for (int i = 0; i + 1 < m; ++i) {
      const double d = std::fabs(y[at[i + 1]] - y[at[i]]);
      if (d < least) {
        least = d;
        weakest = i;
      }
    }
    if (least >= ripple) break;
    std::copy(at + weakest + 2, at + m, at + weakest);
    m -= 2;
  }
  double *where = r.sorted;
  for (int i = 0; i < m; ++i) where[i] = peakAt(y, at[i]);
  double sum = 0, squares = 0;
  int count = 0;
  for (int i = 0; i + 2 < m; ++i) {
    const double d = (where[i + 2] - where[i]) / rate;
    h[count++] = d;
    sum += d;
    squares += d * d;
  }
  if (count < 2) return NAN;
  const double mean = sum / count;
  const double spread = std::sqrt(std::max(0.0, squares / count - mean * mean));
  sortSmall(h, count);
  const double typical = count % 2 == 1 ? h[count / 2] : 0.5 * (h[count / 2 - 1] + h[count / 2]);
  const double brpm = 60.0 / typical;
  if (!(brpm >= kMinBrpm && brpm <= kMaxBrpm)) return NAN;
  *regularity = static_cast<float>(std::clamp(1.0 - spread / mean, 0.0, 1.0));
  return static_cast<float>(brpm);
}

// Breaths counted in one series in the band up to upperHz.
float countBreaths(RobustRespiration &r, const double *x, double upperHz, float *regularity) {
  const int factor = upperHz <= kCountUpper ? 2 : 1;
  const double rate = kGridRate / factor;
  const int samples = prepare(x, factor, r.padded);
  const CountBand band = factor == 2 && upperHz == kCountUpper ? r.usual : CountBand::design(upperHz, rate);
  filterBand(band, r.padded, samples + 2 * (kPad / factor));
  return countFiltered(r, r.padded + kPad / factor, samples, rate, regularity);
}

// One signal's rate: breaths counted in the band up to kCountUpper; NaN
// above maxBrpm (half the heart rate for the signals the beats sample). A
// count near the band's top may be faster breathing the band holds back:
// it is counted again with the band opened to kFastMargin times that rate,
// and the new count kept when it is near the first (a harmonic that the
// wider band lets in would not be).
// usual: x already in the usual band (at half the grid's rate).
float signalRate(RobustRespiration &r, const double *x, const double *usual, double maxBrpm, float *regularity) {
  const double cap = std::min(maxBrpm / 60.0, kGridCeiling);
  float counted = countFiltered(r, usual, kGrid / 2, 0.5 * kGridRate, regularity);
  if (std::isfinite(counted) && counted > kFastShare * 60.0 * kCountUpper && kCountUpper < cap) {
    float wide = NAN;
    const float again = countBreaths(r, x, std::min(kFastMargin * counted / 60.0, cap), &wide);
    if (std::isfinite(again) && again > counted && std::fabs(again - counted) <= kRefineShare * counted) {
      counted = again;
      *regularity = wide;
    }
  }
  if (std::isfinite(counted) && counted > maxBrpm) {
    *regularity = NAN;
    return NAN;
  }
  return counted;
}

// The baseline's rate. Its spectrum (the baseline is not sampled by the
// beats, so it holds breathing up to the range's top) says where to count:
// a clear peak above kCountUpper opens the band to kFastMargin times it;
// then the count picks the right peak and the spectrum dates it finer: the
// highest local maximum within kRefineShare (at least a bin) of the count,
// read between bins. A moving wrist's swing is as clear a peak: the band is
// not opened for it.
float baselineRate(RobustRespiration &r, double *x, bool moving, float *regularity) {
  float purity = NAN;
  const float peak = spectralRate(r, x, kMaxBrpm, &purity);
  float counted = NAN;
  if (!moving && std::isfinite(peak) && peak > 60.0 * kCountUpper && purity >= kFastPurity) {
    counted = countBreaths(r, x, std::min(kFastMargin * peak / 60.0, kGridCeiling), regularity);
  } else {
    counted = countBreaths(r, x, kCountUpper, regularity);
    if (std::isfinite(counted) && counted > kFastShare * 60.0 * kCountUpper) {
      float wide = NAN;
      const float again = countBreaths(r, x, std::min(kFastMargin * counted / 60.0, kGridCeiling), &wide);
      if (std::isfinite(again) && again > counted && std::fabs(again - counted) <= kRefineShare * counted) {
        counted = again;
        *regularity = wide;
      }
    }
  }
  if (!std::isfinite(counted) || !std::isfinite(peak)) return counted;
  const double reach = std::max(kRefineShare * counted, kBinBrpm);
  const int from = std::max(1, static_cast<int>(std::ceil((counted - reach) / kBinBrpm)));
  const int to = std::min(kFft / 2 - 1, static_cast<int>(std::floor((counted + reach) / kBinBrpm)));
  const double *p = r.power;
  int best = -1;
  for (int b = from; b <= to; ++b) {
    if (p[b] > p[b - 1] && p[b] >= p[b + 1] && (best < 0 || p[b] > p[best])) best = b;
  }
  if (best < 0) return counted;
  const double brpm = interpolatedBrpm(p, best);
  return std::fabs(brpm - counted) <= reach ? static_cast<float>(brpm) : counted;
}

struct Fused {
  float brpm;
  double regularity;  // mean regularity of the signals it comes from
};

// The three signals' rates fused, after Karlen et al.'s smart fusion
// ("Multiparameter respiratory rate estimation from the photoplethysmogram",
// IEEE Trans. Biomed. Eng. 60(7), 2013): the signals regular enough that
// agree within kAgreeBrpm are averaged, weighted by regularity. The baseline
// leads: on BIDMC (tools/evaluate/evaluate_resp.py) amplitude and interval
// alone are off by two to three times as much, and two of them agreeing
// without it are often both wrong. So a set with the baseline comes first;
// then a still wrist's baseline alone when its breaths are regular; then a
// set without it; NaN when nothing is left.
// While the wrist moves, one signal alone is not trusted: the swing of the
// arm modulates the optics at its own steady rate.
// The baseline is not sampled by the beats: when it breathes faster than
// half the heart rate, amplitude and interval can only show an alias, and
// two aliases agree with each other.
Fused fuse(const float (&rates)[3], const float (&regularity)[3], bool moving, double beatBrpm) {
  const bool aliased = std::isfinite(rates[0]) && regularity[0] >= kMinRegularity && rates[0] > beatBrpm;
  int kept[3], n = 0;
  for (int s = 0; s < 3; ++s) {
    if (std::isfinite(rates[s]) && regularity[s] >= kMinRegularity && (s == 0 || !aliased)) kept[n++] = s;
  }
  // The agreeing subset of two or more with the highest summed regularity,
  // one with the baseline before any without it.
  double bestWeight = 0;
  bool bestHasBaseline = false;
  Fused best{NAN, 0};
  for (int mask = 1; mask < (1 << n); ++mask) {
    double lo = INFINITY, hi = -INFINITY, weight = 0, sum = 0;
    int members = 0;
    bool hasBaseline = false;
    for (int i = 0; i < n; ++i) {
      if ((mask & (1 << i)) == 0) continue;
      const int s = kept[i];
      lo = std::min(lo, static_cast<double>(rates[s]));
      hi = std::max(hi, static_cast<double>(rates[s]));
      weight += regularity[s];
      sum += regularity[s] * rates[s];
      ++members;
      hasBaseline = hasBaseline || s == 0;
    }
    if (members < 2 || hi - lo > kAgreeBrpm || (bestHasBaseline && !hasBaseline)) continue;
    if (weight > bestWeight || (hasBaseline && !bestHasBaseline)) {
      bestWeight = weight;
      bestHasBaseline = hasBaseline;
      best = Fused{static_cast<float>(sum / weight), weight / members};
    }
  }
  if (bestHasBaseline) return best;
  if (!moving && std::isfinite(rates[0]) && regularity[0] >= kSoloRegularity) return Fused{rates[0], regularity[0]};
  return best;
}

// Amplitude and interval on the grid, into out[1] and out[2].
void resample(const Point *used[], int n, double start, double (&out)[3][kGrid]) {
  int j = 0;
  for (int k = 0; k < kGrid; ++k) {
    const double t = start + (k + 0.5) / kGridRate;
    while (j + 1 < n && used[j + 1]->time < t) ++j;
    const Point &a = *used[j];
    const Point &b = *used[std::min(j + 1, n - 1)];
    double u = 0;
    if (b.time > a.time) u = std::clamp((t - a.time) / (b.time - a.time), 0.0, 1.0);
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
    float rates[3] = {NAN, NAN, NAN}, regularity[3] = {NAN, NAN, NAN};
    if (baselineSeries(r, end - kWindow, intervalSum / n, r.series[0])) {
      rates[0] = baselineRate(r, r.series[0], anyMoving, &regularity[0]);
    }
    // Amplitude and interval through the usual band side by side.
    constexpr int kPadded = kGrid / 2 + kPad;
    const int samples = prepare(r.series[1], 2, r.lanes[0]);
    prepare(r.series[2], 2, r.lanes[1]);
    for (int k = 0; k < kPadded; ++k) r.pairs[k] = Pair{r.lanes[0][k], r.lanes[1][k]};
    filterBand(r.usual, r.pairs, kPadded);
    for (int k = 0; k < kPadded; ++k) {
      r.lanes[0][k] = r.pairs[k][0];
      r.lanes[1][k] = r.pairs[k][1];
    }
    for (int s = 1; s < 3; ++s) {
      rates[s] = signalRate(r, r.series[s], r.lanes[s - 1] + kPad / 2, beatBrpm, &regularity[s]);
    }
    (void)samples;
    out.baselineBrpm = rates[0];
    out.amplitudeBrpm = rates[1];
    out.intervalBrpm = rates[2];
    out.baselineQuality = regularity[0];
    out.amplitudeQuality = regularity[1];
    out.intervalQuality = regularity[2];
    const Fused f = fuse(rates, regularity, anyMoving, beatBrpm);
    if (std::isfinite(f.brpm)) {
      out.rateBrpm = f.brpm;
      out.quality = static_cast<float>(f.regularity * out.usableShare);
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
  r->smooth = static_cast<float *>(std::calloc(capacity, sizeof(float)));
  r->cum = static_cast<double *>(std::calloc(capacity, sizeof(double)));
  r->cumMissing = static_cast<int64_t *>(std::calloc(capacity, sizeof(int64_t)));
  const bool spectrum = r->spectrum.allocate(kFft);
  r->lowPass = tavric::robust::Biquad::butterworth(false, std::min(kAmplitudeLowPass, 0.45 * ppgRate), ppgRate);
  if (!ring || r->smooth == nullptr || r->cum == nullptr || r->cumMissing == nullptr || !spectrum) {
    RobustRespiration_dealloc(r);
    return;
  }
  tavric::robust::hannWindow(r->hann, kGrid);
  r->usual = CountBand::design(kCountUpper, 0.5 * kGridRate);
  for (Bucket &b : r->buckets) b.second = INT64_MIN;
  r->onWrist = 1;
  r->backOnTime = -INFINITY;
  *p = r;
}

void RobustRespiration_dealloc(RobustRespiration *p) {
  if (p == nullptr) return;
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
  const float up = missing ? 0.0f : -value;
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
  // The running sums in registers: stores through the value arrays could
  // alias the record, and reading them back would wait on every store.
  const double cumTotal = r.cumTotal + up;
  const int64_t missingTotal = r.missingTotal + (missing ? 1 : 0);
  r.cumTotal = cumTotal;
  r.missingTotal = missingTotal;
  r.cum[s] = cumTotal;
  r.cumMissing[s] = missingTotal;
  countSample(r, time, missing);
  if (r.input.grid.due(time - kReportDelay)) reportUpTo(r, time - kReportDelay);
}

void RobustRespiration_addBeat(RobustRespiration *p, double time, int flags) {
  if (p == nullptr || !tavric::robust::usableTime(time)) return;
  RobustRespiration &r = *p;
  if (r.haveBeat && time <= r.lastBeat) return;
  Point pt{time, 0, 0, 0};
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
