// Scalar helpers with the exact rounding and special-value rules the
// numerical routines share.
#ifndef TAVRIC_NUMERICS_NUMERICS_MATH_INTERNAL_H
#define TAVRIC_NUMERICS_NUMERICS_MATH_INTERNAL_H

#include <cmath>

namespace tavric::numerics {

// Half away from zero; magnitudes from 2^52 up are already integers.
inline double roundHalfAway(double u) {
  if (!(std::fabs(u) < 4503599627370496.0)) return u;
  if (u >= 0.5) return std::floor(u + 0.5);
  if (u > -0.5) return u * 0.0;
  return std::ceil(u - 0.5);
}

// atan2 whose special cases do not depend on the C library: NaN in, NaN
// out; two infinities give the angle of their signs; a zero x gives
// +-pi/2 or 0 by the sign of y.
inline double atan2Checked(double y, double x) {
  if (std::isnan(y) || std::isnan(x)) return std::nan("");
  if (std::isinf(y) && std::isinf(x)) return std::atan2(y > 0.0 ? 1.0 : -1.0, x > 0.0 ? 1.0 : -1.0);
  if (x == 0.0) {
    if (y > 0.0) return 1.5707963267948966;
    if (y < 0.0) return -1.5707963267948966;
    return 0.0;
  }
  return std::atan2(y, x);
}

}  // namespace tavric::numerics

#endif
