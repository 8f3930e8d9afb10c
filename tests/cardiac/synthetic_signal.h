// Synthetic wrist signals with a known ground truth for the cardiac tests:
// a pulse-shaped BVP (fundamental plus decaying harmonics, a dicrotic-like
// phase offset and Gaussian noise) at 64 Hz, and acceleration at 32 Hz that
// is either calm (gravity only) or carries a periodic arm swing.
#ifndef TAVRIC_TESTS_CARDIAC_SYNTHETIC_SIGNAL_H
#define TAVRIC_TESTS_CARDIAC_SYNTHETIC_SIGNAL_H

#include <cmath>
#include <random>

namespace cardiac_test {

constexpr double kPi = 3.14159265358979323846;
constexpr double kBvpRate = 64.0;
constexpr double kAccRate = 32.0;

class SyntheticPulse {
 public:
  SyntheticPulse(double heartRateBpm, double noiseStd, unsigned seed = 7)
      : hz_(heartRateBpm / 60.0), noise_(0.0, noiseStd), rng_(seed) {}

  // Processed BVP value (counts) of BVP sample index i, optionally with a
  // motion artefact of the given frequency and amplitude (counts).
  float bvp(long i, double motionHz = 0.0, double motionAmplitude = 0.0) {
    const double t = static_cast<double>(i) / kBvpRate;
    const double w = 2.0 * kPi * hz_ * t;
    const double shape = std::sin(w) + 0.5 * std::sin(2.0 * w + 0.8) + 0.25 * std::sin(3.0 * w + 1.6);
    const double motion = motionHz > 0.0 ? motionAmplitude * std::sin(2.0 * kPi * motionHz * t + 0.4) : 0.0;
    return static_cast<float>(120.0 * shape + motion + noise_(rng_));
  }

  // Raw green PPG value: a large offset with the inverted pulse on top.
  float green(float bvpValue) const { return 20000.0f - bvpValue; }

 private:
  double hz_;
  std::normal_distribution<double> noise_;
  std::mt19937 rng_;
};

struct Acc {
  float x, y, z;
};

// Gravity along z; with swingHz > 0 the arm swings in x with the given
// amplitude (raw counts), rounded to whole counts as the sensor reports.
inline Acc acceleration(long i, double swingHz, double amplitude) {
  const double t = static_cast<double>(i) / kAccRate;
  double x = 0.0;
  double z = 64.0;
  if (swingHz > 0.0) {
    x = amplitude * std::sin(2.0 * kPi * swingHz * t);
    z = 64.0 + 0.5 * amplitude * std::sin(4.0 * kPi * swingHz * t + 0.3);
  }
  return Acc{static_cast<float>(std::round(x)), 0.0f, static_cast<float>(std::round(z))};
}

}  // namespace cardiac_test

#include "tavric/cardiac/hr_manager.h"

#include <vector>

namespace cardiac_test {

struct Estimate {
  long second;  // BVP time of the estimate, s
  int bpm;
  int quality;
  int status;   // result of HRManager_averageHrFromBvpAcc
};

// Feeds one BVP sample and, on every second BVP sample, one acceleration
// sample (32 Hz), as the device path interleaves them; collects estimates.
struct Feeder {
  HRManager *manager;
  SyntheticPulse pulse;
  long bvpIndex = 0;
  long accIndex = 0;
  std::vector<Estimate> estimates;

  // motion: arm swing at swingHz with amplitude (counts) in the acceleration
  // and an artefact of artefactAmplitude at the same cadence in the BVP.
  void run(double seconds, double swingHz = 0.0, double amplitude = 0.0, double artefactAmplitude = 0.0,
           bool withBvp = true, bool withAcc = true) {
    const long end = bvpIndex + static_cast<long>(seconds * kBvpRate);
    for (; bvpIndex < end; ++bvpIndex) {
      if (withBvp) {
        const float b = pulse.bvp(bvpIndex, swingHz, artefactAmplitude);
        float sample[2] = {b, pulse.green(b)};
        int quality = -1;
        const int status = HRManager_averageHrFromBvpAcc(manager, sample, 1, &quality);
        if (status & 1) estimates.push_back({bvpIndex / 64, static_cast<int>(manager->hrBpm), quality, status});
      }
      if (withAcc && bvpIndex % 2 == 1) {
        const Acc a = acceleration(accIndex++, swingHz, amplitude);
        float sample[3] = {a.x, a.y, a.z};
        int quality = -1;
        HRManager_averageHrFromBvpAcc(manager, sample, 0, &quality);
      }
    }
  }
};

}  // namespace cardiac_test

#endif
