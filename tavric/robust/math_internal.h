// Small numeric pieces the robust analytics share: one value of pi, the
// Hann window they all take their spectra under, and the median of a few
// values.
#ifndef TAVRIC_ROBUST_MATH_INTERNAL_H
#define TAVRIC_ROBUST_MATH_INTERNAL_H

#include <algorithm>
#include <cmath>

namespace tavric::robust {

// The double nearest pi, the value M_PI has, without relying on a POSIX
// macro.
constexpr double kPi = 3.14159265358979323846;

// Periodic-symmetric Hann taper sampled at the centres of n slots (k + 0.5),
// computed in double and narrowed once to the element type.
template <class T>
void hannWindow(T *w, int n) {
  for (int k = 0; k < n; ++k) w[k] = static_cast<T>(0.5 - 0.5 * std::cos(2.0 * kPi * (k + 0.5) / n));
}

// Median of v[0..n) (NaN when empty); reorders v. An even count gives the
// mean of the two middle values.
inline double median(double *v, int n) {
  if (n <= 0) return NAN;
  const int mid = n / 2;
  std::nth_element(v, v + mid, v + n);
  const double upper = v[mid];
  if (n % 2 != 0) return upper;
  return 0.5 * (upper + *std::max_element(v, v + mid));
}

}  // namespace tavric::robust

#endif
