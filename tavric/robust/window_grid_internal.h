// What the optical quality index and the breathing rate share: the grid of
// window ends they report on and the checks every optical sample passes.
#ifndef TAVRIC_ROBUST_WINDOW_GRID_INTERNAL_H
#define TAVRIC_ROBUST_WINDOW_GRID_INTERNAL_H

#include <cmath>

#include "tavric/robust/time_internal.h"

namespace tavric::robust {

// Window ends step by step from the first sample's time plus a window.
struct WindowGrid {
  double next = 0;
  bool started = false;

  void start(double time, double window) {
    started = true;
    next = time + window;
  }
  // Whether a window ends at or before upTo: the one check every sample
  // makes, cheap enough to inline where a report is rarely due.
  bool due(double upTo) const { return started && next <= upTo; }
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

// NaN, infinite, absurd or filled samples are missing signal.
inline bool missingValue(float value, int filled) {
  return filled != 0 || !std::isfinite(value) || std::fabs(value) > 1e7f;
}

// The optical input both analyses condition the same way: samples dated
// usably and later than the last, the first starting the grid a window on.
struct OpticalInput {
  WindowGrid grid;
  StuckSensor stuck;
  double firstTime = 0, lastTime = 0;

  // False for a sample to drop.
  bool accept(double time, double window) {
    if (!usableTime(time) || (grid.started && time <= lastTime)) return false;
    if (!grid.started) {
      grid.start(time, window);
      firstTime = time;
    }
    lastTime = time;
    return true;
  }
  // Filled, absurd, off the wrist or from a stuck sensor: missing signal.
  // The stuck test only counts values that pass the others.
  bool missing(float value, int filled, bool onWrist, double rate) {
    return missingValue(value, filled) || !onWrist || stuck.stuck(value, rate);
  }
};

}  // namespace tavric::robust

#endif
