// A native host for the end-to-end tests: a device session (the packet
// handler wired to a device manager as the host bridge wires them) set up for
// a memory dump, what it hands a host, and the measures of a run against the
// simulator's truth.
#ifndef TAVRIC_TESTS_E2E_E2E_HOST_H
#define TAVRIC_TESTS_E2E_E2E_HOST_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "tavric/device/device_session.h"
#include "tools/simulator/simulator.h"

namespace e2e {

using tavric::sim::Recording;

struct Timed {
  double value;
  double time;  // s since the recording start
};
struct Coded {
  int code;
  double value;
  double time;  // s since the recording start
};

struct Outputs {
  std::vector<Timed> bvp, gsr, battery, temperature, tags;
  std::vector<double> accTimes;
  std::vector<Timed> onWrist;  // changes, as the host hears them
  std::vector<Coded> hr, ibi, steps;
  // The robust analytics, when the host enabled them: heart rate (code =
  // status, NaN value when none; time = end of the window), intervals (code =
  // flags), step reports (code = steps, value = cadence per minute).
  std::vector<Coded> robustHr, robustIbi, robustSteps;
  std::vector<RobustHrvResult> hrv;
};

enum class Analytics { Default, WithRobust };

inline std::filesystem::path scratchFolder(const std::string &name) {
  const auto p = std::filesystem::temp_directory_path() / ("tavric_e2e_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p / "run");
  std::filesystem::create_directories(p / "data");
  return p;
}

// Feeds a recording's packets in arrival order through the library, as a
// native caller does with a recorded stream, and returns what a host sees.
class Host {
 public:
  Host(const Recording &r, const std::string &name, Analytics analytics = Analytics::Default)
      : start_(r.config.startTime), folder_(scratchFolder(name)) {
    DeviceSessionCallbacks c{};
    c.userData = this;
    c.bvp = [](void *u, double t, float v, int, int) {
      if (!std::isnan(v)) self(u).out.bvp.push_back({v, self(u).rel(t)});  // the bridge sends the host no NaN
    };
    c.eda = [](void *u, double t, float g, int, int) { self(u).out.gsr.push_back({g, self(u).rel(t)}); };
    c.onWrist = [](void *u, double t, int on) { self(u).out.onWrist.push_back({static_cast<double>(on), self(u).rel(t)}); };
    c.acc = [](void *u, double t, int, int, int) { self(u).out.accTimes.push_back(self(u).rel(t)); };
    c.temperature = [](void *u, double t, float v, int) { self(u).out.temperature.push_back({v, self(u).rel(t)}); };
    c.battery = [](void *u, double t, float v, int) { self(u).out.battery.push_back({v, self(u).rel(t)}); };
    c.tag = [](void *u, double t, uint32_t) { self(u).out.tags.push_back({1, self(u).rel(t)}); };
    c.heartRate = [](void *u, double t, float hr, int q) { self(u).out.hr.push_back({q, hr, self(u).rel(t)}); };
    c.interval = [](void *u, double t, float ibi, int v) { self(u).out.ibi.push_back({v, ibi, self(u).rel(t)}); };
    c.step = [](void *u, double t, int type, float cadence) {
      self(u).out.steps.push_back({type, cadence, self(u).rel(t)});
    };
    if (analytics == Analytics::WithRobust) {
      c.robustHeartRate = [](void *u, double t, float hr, float, int status) {
        self(u).out.robustHr.push_back({status, hr, self(u).rel(t)});
      };
      c.robustInterval = [](void *u, double t, float ibi, int flags) {
        self(u).out.robustIbi.push_back({flags, ibi, self(u).rel(t)});
      };
      c.robustSteps = [](void *u, double t, int32_t steps, float cadence) {
        self(u).out.robustSteps.push_back({steps, cadence, self(u).rel(t)});
      };
      c.hrv = [](void *u, const RobustHrvResult *result) { self(u).out.hrv.push_back(*result); };
    }
    DeviceSession_init(&session_, &r.deviceInfo, kRate, &c);
    if (DeviceSession_setUpOffline(session_, (folder_ / "run").c_str(), start_) != TAVRIC_SESSION_OK) return;
    for (const auto &p : r.packets) {
      DeviceSession_handle(session_, p.payload(), TAVRIC_PACKET_PAYLOAD_SIZE, p.characteristic);
    }
    DeviceSession_finish(session_);
  }
  ~Host() {
    DeviceSession_dealloc(session_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  const std::filesystem::path &folder() const { return folder_; }
  const DeviceManager *deviceManager() const { return DeviceSession_deviceManager(session_); }
  Outputs out;

 private:
  static constexpr float kRate = 64.0f;
  static Host &self(void *u) { return *static_cast<Host *>(u); }
  double rel(double t) const { return t - start_; }

  double start_;
  std::filesystem::path folder_;
  DeviceSession *session_ = nullptr;
};

// ---- Measures against the truth ----

// Mean of the truth's heart rate over the estimator's window (t - 10, t].
inline double truthHeartRate(const Recording &r, double t) {
  double sum = 0;
  int n = 0;
  for (const auto &h : r.truth.heartRate) {
    if (h.time > t - 10 && h.time <= t) sum += h.value, ++n;
  }
  return n ? sum / n : NAN;
}

struct HeartRateError {
  double mae = NAN;
  int estimates = 0;
};

// Estimates after the first 10-second window whose window lies in one
// activity and on the wrist.
inline HeartRateError heartRateError(const Recording &r, const Outputs &o, tavric::sim::Activity activity) {
  HeartRateError e;
  double sum = 0;
  for (const Coded &h : o.hr) {
    if (h.time < 20) continue;
    bool clean = true;
    for (double s = h.time - 10; s <= h.time; s += 0.5)
      clean = clean && r.truth.activityAt(s) == activity && r.truth.onWristAt(s);
    if (!clean) continue;
    sum += std::abs(h.value - truthHeartRate(r, h.time));
    ++e.estimates;
  }
  e.mae = e.estimates ? sum / e.estimates : NAN;
  return e;
}

struct IbiMatch {
  double fraction = NAN;  // reported valid intervals within 50 ms of the true one
  int reported = 0;
  double lag = 0;  // s between the beat timeline and the reported one
};

// The reported intervals carry the running sum of detected intervals as their
// time, which trails the true beats by a constant; the lag that lines up the
// most intervals is taken, and each interval is compared with the true
// interval that ends nearest its time.
inline IbiMatch ibiMatch(const Recording &r, const Outputs &o, double from, double to) {
  std::vector<Coded> valid;
  for (const Coded &i : o.ibi)
    if (i.code == 0 && i.time >= from && i.time <= to) valid.push_back(i);
  IbiMatch best;
  best.reported = static_cast<int>(valid.size());
  if (valid.empty()) return best;
  const auto &b = r.truth.beatTimes;
  int bestCount = -1;
  for (double lag = -2.0; lag <= 2.0; lag += 0.005) {
    int count = 0;
    for (const Coded &i : valid) {
      const double t = i.time - lag;
      const auto it = std::lower_bound(b.begin() + 1, b.end(), t);
      size_t j = static_cast<size_t>(it - b.begin());
      if (j >= b.size() || (j > 1 && t - b[j - 1] < b[j] - t)) --j;
      if (j < 1) continue;
      count += std::abs(i.value - (b[j] - b[j - 1])) <= 0.050;
    }
    if (count > bestCount) bestCount = count, best.lag = lag;
  }
  best.fraction = static_cast<double>(bestCount) / valid.size();
  return best;
}

struct StepMatch {
  double cadenceError = NAN;  // relative, mean event cadence against the mean swing rate
  int events = 0;
};

inline StepMatch stepMatch(const Recording &r, const Outputs &o, tavric::sim::Activity activity) {
  StepMatch m;
  double cadence = 0, swing = 0;
  int n = 0;
  for (const Coded &s : o.steps) {
    if (s.time < 10 || s.value <= 0 || r.truth.activityAt(s.time) != activity || r.truth.activityAt(s.time - 5) != activity)
      continue;
    cadence += s.value;
    ++m.events;
    const auto sec = static_cast<size_t>(s.time);
    if (sec < r.truth.swingRate.size()) swing += r.truth.swingRate[sec].value, ++n;
  }
  if (m.events && n) m.cadenceError = std::abs(cadence / m.events - swing / n) / (swing / n);
  return m;
}

struct WristTiming {
  double offDelay = NAN;  // s from the stretch's start to the host hearing 0
  double onDelay = NAN;   // s from its end to hearing 1
};

inline WristTiming wristTiming(const Outputs &o, double start, double end) {
  WristTiming w;
  for (const Timed &c : o.onWrist) {
    if (c.value == 0 && c.time >= start && std::isnan(w.offDelay)) w.offDelay = c.time - start;
    if (c.value == 1 && c.time >= end && std::isnan(w.onDelay)) w.onDelay = c.time - end;
  }
  return w;
}

struct EdaError {
  double meanRelative = NAN, worstRelative = NAN;
  int compared = 0;
};

// Sample k of the library's EDA against sample k of the truth, away from the
// seconds around a change of wrist status and below 0.2 uS (where a relative
// error says little).
inline EdaError edaError(const Recording &r, const Outputs &o) {
  EdaError e;
  double sum = 0, worst = 0;
  const size_t n = std::min(o.gsr.size(), r.truth.conductance.size());
  for (size_t k = 0; k < n; ++k) {
    const auto &t = r.truth.conductance[k];
    if (t.time < 5 || t.value < 0.2) continue;
    bool nearChange = false;
    for (const auto &c : r.truth.onWrist) nearChange = nearChange || std::abs(t.time - c.time) < 3;
    if (nearChange) continue;
    const double rel = std::abs(o.gsr[k].value - t.value) / t.value;
    sum += rel;
    worst = std::max(worst, rel);
    ++e.compared;
  }
  if (e.compared) e.meanRelative = sum / e.compared, e.worstRelative = worst;
  return e;
}

}  // namespace e2e

#endif
