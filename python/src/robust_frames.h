// The breathing-rate and optical-quality results of the robust analytics as
// columns for pandas, kept apart from the module's other frames.
#ifndef TAVRIC_PYTHON_ROBUST_FRAMES_H
#define TAVRIC_PYTHON_ROBUST_FRAMES_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include <tavric/tavric.h>

namespace tavric::python {

namespace py = pybind11;

// Copies one field of every row into a new one-dimensional NumPy array, whose element type is
// whatever field returns. The rows.front() call sits inside decltype and never runs, so an empty
// vector is fine and yields a zero-length array that still has the right dtype. field must return
// by value, since a reference type cannot be an array element.
template <typename R, typename F>
auto column(const std::vector<R> &rows, F field) {
  using T = decltype(field(rows.front()));
  // The array is allocated without initial values; the loop below writes each element, so none is
  // left undefined.
  py::array_t<T> a(static_cast<py::ssize_t>(rows.size()));
  T *out = a.mutable_data();
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = field(rows[i]);
  return a;
}

// time, rate_brpm, quality, reason (name) and each signal's own rate.
inline py::dict respirationFrame(const std::vector<RobustRespirationResult> &rows) {
  // Every entry gets rows.size() elements in the same row order, so the columns line up in pandas,
  // and the insertion order here becomes the column order. The caller must hold the GIL, as Python
  // objects are created throughout.
  py::dict d;
  d["time"] = column(rows, [](const RobustRespirationResult &r) { return r.time; });
  d["rate_brpm"] = column(rows, [](const RobustRespirationResult &r) { return r.rateBrpm; });
  d["quality"] = column(rows, [](const RobustRespirationResult &r) { return r.quality; });
  // Names are text, so they go into a Python list rather than through column, which builds arrays
  // of plain C++ values.
  py::list reasons;
  for (const RobustRespirationResult &r : rows) reasons.append(RobustRespiration_reasonName(r.reason));
  d["reason"] = reasons;
  d["baseline_brpm"] = column(rows, [](const RobustRespirationResult &r) { return r.baselineBrpm; });
  d["amplitude_brpm"] = column(rows, [](const RobustRespirationResult &r) { return r.amplitudeBrpm; });
  d["interval_brpm"] = column(rows, [](const RobustRespirationResult &r) { return r.intervalBrpm; });
  d["usable_share"] = column(rows, [](const RobustRespirationResult &r) { return r.usableShare; });
  d["beats"] = column(rows, [](const RobustRespirationResult &r) { return r.beats; });
  d["baseline_quality"] = column(rows, [](const RobustRespirationResult &r) { return r.baselineQuality; });
  d["amplitude_quality"] = column(rows, [](const RobustRespirationResult &r) { return r.amplitudeQuality; });
  d["interval_quality"] = column(rows, [](const RobustRespirationResult &r) { return r.intervalQuality; });
  return d;
}

// time, sqi, class (name) and the measures behind them.
inline py::dict ppgQualityFrame(const std::vector<RobustPpgQualityResult> &rows) {
  py::dict d;
  d["time"] = column(rows, [](const RobustPpgQualityResult &r) { return r.time; });
  d["sqi"] = column(rows, [](const RobustPpgQualityResult &r) { return r.sqi; });
  py::list classes;
  // One append per row, with none skipped, keeps this list as long as the arrays beside it.
  for (const RobustPpgQualityResult &r : rows) classes.append(RobustPpgQuality_className(r.qualityClass));
  d["class"] = classes;
  d["correlation"] = column(rows, [](const RobustPpgQualityResult &r) { return r.correlation; });
  d["skewness"] = column(rows, [](const RobustPpgQualityResult &r) { return r.skewness; });
  d["missing_share"] = column(rows, [](const RobustPpgQualityResult &r) { return r.missingShare; });
  d["beats"] = column(rows, [](const RobustPpgQualityResult &r) { return r.beats; });
  d["mended_beats"] = column(rows, [](const RobustPpgQualityResult &r) { return r.mendedBeats; });
  return d;
}

}  // namespace tavric::python

#endif
