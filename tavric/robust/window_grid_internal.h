// What the optical quality index and the breathing rate share: the grid of
// window ends they report on, and the test for a stuck optical sensor.
#ifndef TAVRIC_ROBUST_WINDOW_GRID_INTERNAL_H
#define TAVRIC_ROBUST_WINDOW_GRID_INTERNAL_H

#include <cmath>

namespace tavric::robust {

// Window ends step by step from the first sample's time plus a window.
struct WindowGrid {
  double next = 0;
  bool started = false;

  void start(double time, double window) {
    started = true;
    next = time + window;
  }
  // Calls report(end) for every end at or before upTo. A jump of the clock
  // past maxSkipped windows skips all but the last maxSkipped silently: the
  // rings hold nothing older than the jump anyway.
  template <class Report>
  void reportUpTo(double upTo, double step, int maxSkipped, Report report) {
    if (!started) return;
    if (upTo - next > maxSkipped * step) next += std::floor((upTo - next) / step - maxSkipped) * step;
    while (next <= upTo) {
      report(next);
      next += step;
    }
  }
};

// A raw value that stays exactly the same for half a second comes from a
// saturated or dark sensor, not from a pulse.
struct StuckSensor {
  float last = 0;
  int same = 0;

  bool stuck(float value, double rate) {
    same = value == last ? same + 1 : 0;
    last = value;
    return same >= 0.5 * rate;
  }
};

// Ring sizes are powers of two, so that a sample number becomes its slot by
// a mask: the windows read every sample of the ring several times over.
inline int ringSize(double samples) {
  int n = 1;
  while (n < samples) n *= 2;
  return n;
}

// NaN, infinite, absurd or filled samples are missing signal.
inline bool missingValue(float value, int filled) {
  return filled != 0 || !std::isfinite(value) || std::fabs(value) > 1e7f;
}

}  // namespace tavric::robust

#endif
