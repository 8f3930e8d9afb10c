// Synthetic wrist acceleration of walking: an arm swing at a known rate on
// top of how the wrist is held, plus sensor noise, in raw signed 8-bit counts
// at 32 samples per second.
#ifndef TAVRIC_TESTS_ACTIVITY_WALKING_H
#define TAVRIC_TESTS_ACTIVITY_WALKING_H

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace activity_test {

struct Event {
  int type;
  float cadence;
  double time;
};

// A step callback that keeps every event in the std::vector<Event> behind userData.
inline void recordEvent(void *userData, int type, float cadence, double time) {
  static_cast<std::vector<Event> *>(userData)->push_back({type, cadence, time});
}

constexpr double kSampleRate = 32.0;

struct Axis {
  double offset;  // gravity share for the held orientation
  double swing;   // amplitude of the arm swing on this axis
};

struct Walk {
  Axis x, y, z;
  double swingHz;
  double noise;  // standard deviation of the sensor noise
};

struct Sample {
  int x, y, z;
  double time;
};

class WalkingSignal {
 public:
  WalkingSignal(const Walk &walk, double startTime, unsigned seed = 1) : walk_(walk), start_(startTime), rng_(seed) {}

  Sample next() {
    const double t = static_cast<double>(n_) / kSampleRate;
    const double phase = std::sin(2.0 * 3.14159265358979323846 * walk_.swingHz * t);
    Sample s{axis(walk_.x, phase), axis(walk_.y, phase), axis(walk_.z, phase), start_ + t};
    ++n_;
    return s;
  }

 private:
  int axis(const Axis &a, double phase) {
    const double v = a.offset + a.swing * phase + noise_(rng_) * walk_.noise;
    return static_cast<int>(std::clamp(std::lround(v), -128L, 127L));
  }

  Walk walk_;
  double start_;
  long n_ = 0;
  std::mt19937 rng_;
  std::normal_distribution<double> noise_{0.0, 1.0};
};

}  // namespace activity_test

#endif
