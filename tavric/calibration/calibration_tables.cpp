// Calibration data of the conductance converters.
//
// Where the numbers come from
// ---------------------------
// brioOffsetRev3, the segment bounds and lines and the first Cora ladder steps
// are measured calibration values, copied as they were delivered.
//
// For brioOffsetRev4, brioOffsetMatrix and coraStepIncrements the delivered
// calibration consists of reference points only (the "knots" below: every
// value the calibration fixes, and for coraStepIncrements[955] the value that
// a worked ladder sum fixes, 4.635748837550279 - 3.6056999999999997). The
// tables in between are a smooth model through those knots: monotone
// piecewise-cubic Hermite interpolation (Fritsch-Carlson slopes; the same
// method as scipy.interpolate.PchipInterpolator). It was chosen because
//   - it passes through every knot exactly (a knot returns its own value),
//   - between two knots it never overshoots them, so a table that falls
//     through its knots falls everywhere, a sign that the knots keep is kept,
//     and every value stays within the range of its neighbouring knots,
//   - it is C1 (no kinks), and
//   - it needs only +, -, *, / in double precision, which IEEE 754 rounds
//     identically on every platform (the build forbids fused multiply-adds),
//     so every device computes bit-identical tables.
// Float tables are evaluated in double and rounded to float once.
//
//   brioOffsetRev4[8k], k = 0..255: the cubic in k through the ten knots; the
//     other entries (not multiples of 8, and 2048) are 0.
//   coraStepIncrements[s], s = 0..4000: the cubic in s through ten knots.
//   brioOffsetMatrix[selector][slow]: the calibration fixes four rows
//     (selectors 1440, 2000, 3100, 3504) at ten slow readings (1700, 1750,
//     1800, 1850, 1900, 1950, 1999, 2000, 2001, 2050). For a selector, each of
//     those ten columns is first interpolated across the four rows (a cubic in
//     the selector), then the row is the cubic in the slow reading through the
//     ten values so obtained. Column 2000 is 0 in every known row, hence 0 in
//     every row; the values fall through the knots, hence along every row;
//     column 2051 is 0 by definition of the table (no calibration there).
//
// tests/calibration checks every stated property over whole tables, and
// tests/data/calibration/make_model_reference.py evaluates the same model with
// scipy for an independent comparison.
//
// Storage: the two one-dimensional tables are computed at compile time
// (constinit, read-only data, 8 KB + 32 KB). The matrix would be 2.9 MB of
// read-only data in the shipped library, of which a device uses one row (the
// selector never changes from 3100), so the library computes each row from the
// model the first time it is used into static storage that is never written
// again: no build-time tool (which would have to run on the build host when
// cross-compiling for a phone), no megabytes in the package, and a page or two resident
// instead of 2.9 MB.
#include "tavric/calibration/calibration_tables_internal.h"

#include <algorithm>

namespace tavric::calibration {
namespace {

constexpr double abs_of(double v) { return v < 0.0 ? -v : v; }
constexpr int sign_of(double v) { return (v > 0.0) - (v < 0.0); }

// Monotone cubic Hermite interpolant through N knots with increasing x.
template <std::size_t N>
struct MonotoneCubic {
  static_assert(N >= 3);
  std::array<double, N> x{};
  std::array<double, N> y{};
  std::array<double, N> slope{};

  constexpr double operator()(double t) const {
    std::size_t k = 0;
    while (k + 2 < N && t >= x[k + 1]) ++k;
    if (t == x[k]) return y[k];
    if (t == x[N - 1]) return y[N - 1];
    const double h = x[k + 1] - x[k];
    const double secant = (y[k + 1] - y[k]) / h;
    const double bend = (slope[k] + slope[k + 1] - 2.0 * secant) / h;
    const double c3 = bend / h;
    const double c2 = (secant - slope[k]) / h - bend;
    const double s = t - x[k];
    return ((c3 * s + c2) * s + slope[k]) * s + y[k];
  }
};

// One-sided three-point slope at an end, limited so the end interval stays
// monotone.
constexpr double end_slope(double h0, double h1, double m0, double m1) {
  double d = ((2.0 * h0 + h1) * m0 - h0 * m1) / (h0 + h1);
  if (sign_of(d) != sign_of(m0)) {
    d = 0.0;
  } else if (sign_of(m0) != sign_of(m1) && abs_of(d) > abs_of(3.0 * m0)) {
    d = 3.0 * m0;
  }
  return d;
}

template <std::size_t N>
constexpr MonotoneCubic<N> monotone_cubic(const std::array<double, N> &x, const std::array<double, N> &y) {
  MonotoneCubic<N> c;
  c.x = x;
  c.y = y;
  std::array<double, N - 1> h{};
  std::array<double, N - 1> m{};
  for (std::size_t k = 0; k + 1 < N; ++k) {
    h[k] = x[k + 1] - x[k];
    m[k] = (y[k + 1] - y[k]) / h[k];
  }
  for (std::size_t k = 1; k + 1 < N; ++k) {
    if (sign_of(m[k - 1]) != sign_of(m[k]) || m[k - 1] == 0.0 || m[k] == 0.0) {
      c.slope[k] = 0.0;  // a local extremum or a flat piece stays flat
    } else {
      // Weighted harmonic mean of the neighbouring secants.
      const double w1 = 2.0 * h[k] + h[k - 1];
      const double w2 = h[k] + 2.0 * h[k - 1];
      c.slope[k] = (w1 + w2) / (w1 / m[k - 1] + w2 / m[k]);
    }
  }
  c.slope[0] = end_slope(h[0], h[1], m[0], m[1]);
  c.slope[N - 1] = end_slope(h[N - 2], h[N - 3], m[N - 2], m[N - 3]);
  return c;
}

template <std::size_t N>
constexpr std::array<double, N> widened(const std::array<float, N> &v) {
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<double>(v[i]);
  return out;
}

// ---- revision 3: delivered values at slow readings 0, 32, ..., 2016 ----

constexpr std::array<float, 64> kRev3Values = {
    61.253f,    60.295338f, 59.337948f, 58.380558f, 57.42317f,  56.46578f,  55.50839f,  54.551f,
    53.59361f,  52.636215f, 51.678825f, 50.721436f, 49.755753f, 48.798767f, 47.841503f, 46.87968f,
    45.911022f, 44.96625f,  44.013252f, 43.066303f, 42.104115f, 41.15472f,  40.203648f, 39.251904f,
    38.288017f, 37.3377f,   36.380795f, 35.427296f, 34.459137f, 33.499653f, 32.54067f,  31.580564f,
    30.613834f, 29.66417f,  28.713451f, 27.760946f, 26.79465f,  25.83615f,  24.87671f,  23.922522f,
    22.95273f,  21.995262f, 21.037258f, 20.077982f, 19.106958f, 18.148027f, 17.191732f, 16.232944f,
    15.257668f, 14.308929f, 13.359247f, 12.41076f,  11.449341f, 10.491915f, 9.544109f,  8.585503f,
    7.620551f,  6.677578f,  5.735593f,  4.790367f,  3.830601f,  2.877202f,  1.919593f,  0.965662f,
};

constexpr std::array<float, kBrioRevisionTableSize> make_rev3() {
  std::array<float, kBrioRevisionTableSize> t{};
  for (std::size_t k = 0; k < kRev3Values.size(); ++k) t[32 * k] = kRev3Values[k];
  return t;
}

// ---- revision 4: knots at k = slow / 8 ----

constexpr std::array<double, 10> kRev4KnotK = {0, 1, 2, 125, 128, 207, 208, 225, 250, 255};
constexpr std::array<float, 10> kRev4KnotValues = {262.85858f, 261.8607f,  260.86252f, 136.3656f, 133.28635f,
                                                   51.466125f, 50.373074f, 32.62348f,  6.330509f, 1.151962f};

constexpr std::array<float, kBrioRevisionTableSize> make_rev4() {
  constexpr auto curve = monotone_cubic(kRev4KnotK, widened(kRev4KnotValues));
  std::array<float, kBrioRevisionTableSize> t{};
  for (std::size_t k = 0; k < 256; ++k) t[8 * k] = static_cast<float>(curve(static_cast<double>(k)));
  return t;
}

// ---- Cora step increments: knots at the slow reading s ----

constexpr std::array<double, 10> kStepKnotS = {0, 1, 2, 8, 9, 955, 1000, 2000, 3000, 4000};
constexpr std::array<double, 10> kStepKnotValues = {
    1.03056461339211, 1.0272576268098,  1.02778448335524, 1.03106674147221, 1.03134785697027,
    1.0300488375502797, 1.03183357725987, 1.03185778491186, 1.03151700824921, 1.00413287774698,
};

constexpr std::array<double, kCoraStepIncrementCount> make_step_increments() {
  constexpr auto curve = monotone_cubic(kStepKnotS, kStepKnotValues);
  std::array<double, kCoraStepIncrementCount> t{};
  for (std::size_t s = 0; s < t.size(); ++s) t[s] = curve(static_cast<double>(s));
  return t;
}

// ---- offset matrix: four known rows at ten slow readings ----

constexpr std::array<double, 4> kMatrixKnotSelectors = {1440, 2000, 3100, 3504};
constexpr std::array<double, 10> kMatrixKnotSlow = {1700, 1750, 1800, 1850, 1900, 1950, 1999, 2000, 2001, 2050};
constexpr std::array<std::array<float, 10>, 4> kMatrixKnotRows = {{
    {70.01222f, 42.233868f, 22.247889f, 10.372304f, 4.186353f, 1.251063f, 0.015741f, 0.0f, -0.015447f, -0.543319f},
    {87.89132f, 55.300762f, 31.008759f, 15.38553f, 6.504362f, 2.006693f, 0.026164f, 0.0f, -0.025646f, -0.921269f},
    {128.51979f, 88.44412f, 56.188667f, 31.762552f, 15.111267f, 5.119181f, 0.070349f, 0.0f, -0.0692f, -2.635197f},
    {149.69238f, 105.67539f, 69.470505f, 41.07345f, 20.527876f, 7.259037f, 0.102351f, 0.0f, -0.100704f, -3.85861f},
}};

// Each knot column as a function of the selector.
constexpr std::array<MonotoneCubic<4>, 10> make_matrix_columns() {
  std::array<MonotoneCubic<4>, 10> columns{};
  for (std::size_t j = 0; j < 10; ++j) {
    std::array<double, 4> y{};
    for (std::size_t i = 0; i < 4; ++i) y[i] = static_cast<double>(kMatrixKnotRows[i][j]);
    columns[j] = monotone_cubic(kMatrixKnotSelectors, y);
  }
  return columns;
}
constexpr auto kMatrixColumnCurves = make_matrix_columns();

void fill_matrix_row(std::size_t row, float *out) {
  const double selector = static_cast<double>(kMatrixFirstSelector + static_cast<int>(row));
  std::array<double, 10> knots{};
  for (std::size_t j = 0; j < knots.size(); ++j) knots[j] = kMatrixColumnCurves[j](selector);
  const auto curve = monotone_cubic(kMatrixKnotSlow, knots);
  for (std::size_t c = 0; c + 1 < kMatrixColumns; ++c) {
    out[c] = static_cast<float>(curve(static_cast<double>(kMatrixFirstSlow + static_cast<int>(c))));
  }
  out[kMatrixColumns - 1] = 0.0f;
}

float g_matrix[kMatrixRows][kMatrixColumns];
bool g_matrix_row_ready[kMatrixRows];

}  // namespace

constinit const std::array<float, kBrioRevisionTableSize> brioOffsetRev3 = make_rev3();
constinit const std::array<float, kBrioRevisionTableSize> brioOffsetRev4 = make_rev4();
constinit const std::array<double, kCoraStepIncrementCount> coraStepIncrements = make_step_increments();

constinit const std::array<std::array<double, 2>, kBrioSetCount> brioSegmentBounds = {{
    {-27.63, -0.3641},
    {-27.87, -0.3713},
    {-24.1, 0.8},
}};

constinit const std::array<std::array<BrioLine, 3>, kBrioSetCount> brioSegmentLines = {{
    {{{-0.2044f, 1.35f}, {-0.3467285f, 1.35f}, {0.4158983f, 0.422761f}}},
    {{{-0.3628643f, -0.1144795f}, {-0.3455851f, 0.3670911f}, {-0.2878097f, 0.3885431f}}},
    {{{-0.3651619f, 1.3289974f}, {-0.3651619f, 1.3289974f}, {-0.3651619f, 1.3289974f}}},
}};

const float *brioOffsetMatrixRow(std::size_t row) {
  row = std::min(row, kMatrixRows - 1);
  if (!g_matrix_row_ready[row]) {
    fill_matrix_row(row, g_matrix[row]);
    g_matrix_row_ready[row] = true;
  }
  return g_matrix[row];
}

}  // namespace tavric::calibration
