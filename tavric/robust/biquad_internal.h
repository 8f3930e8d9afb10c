// Second-order IIR sections shared by the robust analytics' band-passes.
#ifndef TAVRIC_ROBUST_BIQUAD_INTERNAL_H
#define TAVRIC_ROBUST_BIQUAD_INTERNAL_H

#include <cmath>

#include "tavric/robust/math_internal.h"

namespace tavric::robust {

// Transposed direct form II in double: the robust path filters raw optical
// counts with a DC level far above the pulse, where single precision would
// lose the pulse in the state's rounding.
struct Biquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double z1 = 0, z2 = 0;

  // Bilinear-transform high- or low-pass of quality q at cutoff fc for
  // samples at fs (R. Bristow-Johnson, "Cookbook formulae for audio EQ
  // biquad filter coefficients"); q = 1/sqrt(2) is a Butterworth section.
  static Biquad design(bool highPass, double fc, double fs, double q) {
    const double w0 = 2.0 * kPi * fc / fs;
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    Biquad s;
    if (highPass) {
      s.b0 = (1.0 + c) / 2.0 / a0;
      s.b1 = -(1.0 + c) / a0;
    } else {
      s.b0 = (1.0 - c) / 2.0 / a0;
      s.b1 = (1.0 - c) / a0;
    }
    s.b2 = s.b0;
    s.a1 = -2.0 * c / a0;
    s.a2 = (1.0 - alpha) / a0;
    return s;
  }
  static Biquad butterworth(bool highPass, double fc, double fs) { return design(highPass, fc, fs, M_SQRT1_2); }

  double step(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
  void reset() { z1 = z2 = 0; }
};

}  // namespace tavric::robust

#endif
