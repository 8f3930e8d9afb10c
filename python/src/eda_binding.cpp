// tavric._core.eda_process: the skin conductance analytics over a NumPy
// array, live or offline, collected in memory and handed over as arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <tavric/tavric.h>

namespace py = pybind11;

namespace {

// Runs the skin conductance analysis over one array and returns a dict of NumPy arrays. edaProcess
// checks its arguments, fills the settings and points the library's callbacks at one Collected on
// its stack; the callbacks append to its vectors, and toArray then hands each vector's memory to
// NumPy. The vectors fall into four groups of equal length: per sample, per response, per minute
// and per event. The library runs without the interpreter's lock, which works because the
// callbacks touch only C++ vectors; Python objects are built once the lock is back.
struct Collected {
  std::vector<float> tonic, phasic;
  std::vector<uint32_t> quality;
  std::vector<double> onset, peak;
  std::vector<float> amplitude, rise, half;
  std::vector<uint32_t> flags;
  std::vector<double> minuteStart;
  std::vector<float> scl, minuteAmp;
  std::vector<int32_t> minuteCount;
  std::vector<double> eventTime, eventOnset, eventPeak;
  std::vector<float> eventAmp;
  std::vector<double> reported;  // live: time of the last sample given when a response came
  double now = 0;
};

template <typename T>
py::array_t<T> toArray(std::vector<T> &&v) {
  // The vector moves to the heap so that the capsule can own it: NumPy keeps the capsule as the
  // array's base, and the deleter runs when the last reference goes. Without the base argument the
  // array constructor would copy the data.
  auto *owned = new std::vector<T>(std::move(v));
  py::capsule free(owned, [](void *p) { delete static_cast<std::vector<T> *>(p); });
  return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), free);
}

// The forcecast arrays are converted on entry to contiguous buffers of these element types where
// the caller's differ, so a float64 array is narrowed to float. The parameters hold them for the
// whole call, which keeps the raw pointers taken below valid while the interpreter's lock is
// released.
py::dict edaProcess(py::array_t<float, py::array::c_style | py::array::forcecast> values, double rate,
                    std::optional<py::array_t<uint32_t, py::array::c_style | py::array::forcecast>> flags,
                    std::optional<py::array_t<double, py::array::c_style | py::array::forcecast>> events,
                    const std::string &method, double minAmplitude, std::optional<double> tau1,
                    std::optional<double> tau2) {
  if (values.ndim() != 1) throw py::value_error("conductance must be one-dimensional");
  const auto n = static_cast<int64_t>(values.size());
  if (flags && flags->size() != values.size()) throw py::value_error("flags must have one entry per sample");
  if (method != "offline" && method != "live") throw py::value_error("method is 'offline' or 'live'");
  EdaSettings s;
  EdaSettings_default(&s);
  s.minAmplitudeUs = static_cast<float>(minAmplitude);
  // Time constants given keep the model as given (the other at its
  // usual value); none given let the offline variant fit them.
  if (tau1 || tau2) {
    // With only tau1 = 1.0 given, the model gets 1.0 and 2.0.
    s.tau1S = static_cast<float>(tau1.value_or(0.75));
    s.tau2S = static_cast<float>(tau2.value_or(2.0));
  }
  Collected c;
  c.tonic.reserve(static_cast<size_t>(n));
  c.phasic.reserve(static_cast<size_t>(n));
  c.quality.reserve(static_cast<size_t>(n));
  EdaCallbacks cb{};
  cb.userData = &c;
  cb.sample = [](void *u, double, float tonic, float phasic, uint32_t q) {
    auto &k = *static_cast<Collected *>(u);
    k.tonic.push_back(tonic);
    k.phasic.push_back(phasic);
    k.quality.push_back(q);
  };
  cb.response = [](void *u, const EdaScr *r) {
    auto &k = *static_cast<Collected *>(u);
    k.onset.push_back(r->onset);
    k.peak.push_back(r->peak);
    k.amplitude.push_back(r->amplitudeUs);
    k.rise.push_back(r->riseS);
    k.half.push_back(r->halfRecoveryS);
    k.flags.push_back(r->flags);
    // In live mode now is the time of the sample being added, so the distance from onset to this
    // shows how late the response was reported. Offline the column is overwritten afterwards.
    k.reported.push_back(k.now);
  };
  cb.minute = [](void *u, double start, float scl, int32_t count, float amp) {
    auto &k = *static_cast<Collected *>(u);
    k.minuteStart.push_back(start);
    k.scl.push_back(scl);
    k.minuteCount.push_back(count);
    k.minuteAmp.push_back(amp);
  };
  cb.event = [](void *u, double e, const EdaScr *r) {
    auto &k = *static_cast<Collected *>(u);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    k.eventTime.push_back(e);
    // A null r still adds a row, with NaN in the three response columns, so the four event vectors
    // stay aligned.
    k.eventOnset.push_back(r ? r->onset : nan);
    k.eventPeak.push_back(r ? r->peak : nan);
    k.eventAmp.push_back(r ? r->amplitudeUs : static_cast<float>(nan));
  };
  const float *v = values.data();
  const uint32_t *f = flags ? flags->data() : nullptr;
  const double *e = events ? events->data() : nullptr;
  const auto eventCount = events ? static_cast<int32_t>(events->size()) : 0;
  if (method == "offline") {
    int rc;
    {
      py::gil_scoped_release release;
      rc = EdaOffline_process(v, f, nullptr, n, rate, 0.0, e, eventCount, &s, &cb);
    }
    if (rc == -2) throw std::bad_alloc();
    // An offline run has no moment of reporting, so each response gets NaN; the length follows
    // onset.
    c.reported.assign(c.onset.size(), std::numeric_limits<double>::quiet_NaN());
    if (rc != 0) throw py::value_error("rate must be 1..1000 Hz, the array non-empty and the settings in range");
  } else {
    EdaAnalyzer *a = nullptr;
    EdaAnalyzer_init(&a, rate, &s, &cb);
    if (a == nullptr) throw py::value_error("rate must be 1..1000 Hz and the settings in range");
    {
      py::gil_scoped_release release;
      for (int32_t i = 0; i < eventCount; ++i) EdaAnalyzer_addEvent(a, e[i]);
      for (int64_t i = 0; i < n; ++i) {
        // Dividing the index, rather than adding up steps, keeps rounding errors from growing over
        // a long recording: sample 10 at 4 Hz is 2.5 s.
        c.now = static_cast<double>(i) / rate;
        EdaAnalyzer_add(a, v[i], c.now, f ? f[i] : 0u);
      }
      // Responses that come only out of finish get infinity as their reported time, which tells
      // them from those reported during the stream.
      c.now = std::numeric_limits<double>::infinity();
      EdaAnalyzer_finish(a);
    }
    EdaAnalyzer_dealloc(a);
  }
  py::dict out;
  out["tonic_us"] = toArray(std::move(c.tonic));
  out["phasic_us"] = toArray(std::move(c.phasic));
  out["quality"] = toArray(std::move(c.quality));
  out["onset_s"] = toArray(std::move(c.onset));
  out["peak_s"] = toArray(std::move(c.peak));
  out["amplitude_us"] = toArray(std::move(c.amplitude));
  out["rise_s"] = toArray(std::move(c.rise));
  out["half_recovery_s"] = toArray(std::move(c.half));
  out["flag"] = toArray(std::move(c.flags));
  out["reported_s"] = toArray(std::move(c.reported));
  out["minute_start_s"] = toArray(std::move(c.minuteStart));
  out["scl_us"] = toArray(std::move(c.scl));
  out["scr_count"] = toArray(std::move(c.minuteCount));
  out["scr_amplitude_sum_us"] = toArray(std::move(c.minuteAmp));
  out["event_s"] = toArray(std::move(c.eventTime));
  out["event_onset_s"] = toArray(std::move(c.eventOnset));
  out["event_peak_s"] = toArray(std::move(c.eventPeak));
  out["event_amplitude_us"] = toArray(std::move(c.eventAmp));
  return out;
}

}  // namespace

void bind_eda(py::module_ &m) {
  // None reaches edaProcess as an empty optional, so a caller can give one time constant and leave
  // out the other.
  m.def("eda_process", &edaProcess, py::arg("values"), py::arg("rate"), py::arg("flags") = py::none(),
        py::arg("events") = py::none(), py::arg("method") = "offline", py::arg("min_amplitude") = 0.01,
        py::arg("tau1") = py::none(), py::arg("tau2") = py::none());
}
