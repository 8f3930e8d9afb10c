/*
 * Computes quantiles of Student's t distribution, mostly by numerically inverting the regularised
 * incomplete beta function. studentTQuantile sorts out special arguments, then uses a tangent for
 * nu = 1, the expansion in cornishFisher from nu = 1000 on, and solveIncompleteBeta otherwise.
 * That search calls regularizedIncompleteBeta on every pass, which multiplies betaFront by
 * betaContinuedFraction. normalQuantile feeds both the expansion and one of the two starting
 * guesses. Invalid arguments and a fraction that does not settle come back as NaN and pass through
 * the callers.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "tavric/numerics/rt_nonfinite.h"
#include "tavric/numerics/student_t_internal.h"

namespace tavric::numerics {

namespace {

constexpr double kPi = 3.141592653589793;
// Replaces near-zero denominators in the fraction and is the lowest start of the root search, so
// neither a reciprocal nor log(u) meets zero.
constexpr double kTiny = 1e-300;
constexpr int kMaxTerms = 1000;
// Smaller than the gap between 1.0 and its nearest double (about 1.1e-16), so the fraction ends
// only when a step factor is exactly 1.0.
constexpr double kFractionTolerance = 1e-16;

// Works in logarithms because the gamma function itself overflows a double above about 171, while
// a reaches nearly 500 here.
double logBeta(double a, double b) { return std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b); }

// Lentz's evaluation of the continued fraction of I_x(a, b).
double betaContinuedFraction(double a, double b, double x) {
  const double qab = a + b;
  const double qap = a + 1.0;
  const double qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 - qab * x / qap;
  if (std::fabs(d) < kTiny) d = kTiny;
  d = 1.0 / d;
  double h = d;
  // Each pass applies two terms of the fraction, and convergence is tested only after the second.
  // For a = b = 1 and x = 0.25, h starts at 1 / 0.75 = 1.3333, the first pass leaves it unchanged,
  // and the front factor 0.1875 times 1.3333 gives I_x = 0.25.
  for (int m = 1; m <= kMaxTerms; ++m) {
    const double dm = m;
    const double m2 = 2.0 * dm;
    double aa = dm * (b - dm) * x / ((qam + m2) * (a + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    h *= d * c;
    aa = -(a + dm) * (qab + dm) * x / ((a + m2) * (qap + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1.0) < kFractionTolerance) return h;
  }
  // Running out of terms gives NaN instead of a half-converged value; solveIncompleteBeta tests
  // for it.
  return rtNaN;
}

// x^a (1-x)^b / B(a, b), the factor in front of the fraction.
double betaFront(double a, double b, double x, double lbeta) {
  // Summing logarithms before the single exp avoids underflow of the separate powers, and log1p
  // keeps the digits of 1 - x when x is tiny.
  return std::exp(a * std::log(x) + b * std::log1p(-x) - lbeta);
}

// Root u in (0, 0.5] of I_u(a, b) = target by Newton steps on log u, kept
// inside a shrinking bracket (bisection when a step leaves it).
double solveIncompleteBeta(double a, double b, double target, double guess) {
  const double lbeta = logBeta(a, b);
  double lo = 0.0;
  // The root must not lie above 0.5; studentTQuantile ensures this by choosing which tail to solve
  // for.
  double hi = 0.5;
  double u = std::clamp(guess, kTiny, hi);
  for (int iter = 0; iter < 200; ++iter) {
    const double g = regularizedIncompleteBeta(a, b, u) - target;
    if (std::isnan(g)) return rtNaN;
    if (g == 0.0) return u;
    // I_u grows with u, so a negative difference puts the root above u and a positive one below
    // it.
    if (g < 0.0) {
      lo = u;
    } else {
      hi = u;
    }
    const double density = std::exp((a - 1.0) * std::log(u) + (b - 1.0) * std::log1p(-u) - lbeta);
    // The derivative with respect to log u is u * density, and stepping through exp keeps the new
    // u from going negative.
    double next = u * std::exp(-g / (u * density));
    // Written as a negation so that a NaN step also falls back to bisection.
    if (!(next > lo && next < hi)) {
      // A wide bracket is split at its geometric mean: 1e-8 and 1e-2 give 1e-5, where the plain
      // midpoint would be about 5e-3. While lo is still 0 there is no such mean; hi then equals u,
      // so halving u stays inside the bracket.
      next = (lo > 0.0 && hi > 2.0 * lo) ? std::sqrt(lo * hi) : 0.5 * (lo + hi);
      if (lo == 0.0) next = 0.5 * u;
    }
    if (std::fabs(next - u) <= 1e-15 * u) return next;
    u = next;
  }
  return u;
}

// Large nu: the Cornish-Fisher expansion about the normal quantile.
double cornishFisher(double z, double nu) {
  const double z2 = z * z;
  const double z3 = z2 * z;
  const double z5 = z3 * z2;
  const double z7 = z5 * z2;
  const double z9 = z7 * z2;
  // Correction terms in rising powers of 1 / nu. For z = 2 and nu = 1000 the first one is 10 /
  // 4000 = 0.0025.
  return z + (z3 + z) / (4.0 * nu) + (5.0 * z5 + 16.0 * z3 + 3.0 * z) / (96.0 * nu * nu) +
         (3.0 * z7 + 19.0 * z5 + 17.0 * z3 - 15.0 * z) / (384.0 * nu * nu * nu) +
         (79.0 * z9 + 776.0 * z7 + 1482.0 * z5 - 1920.0 * z3 - 945.0 * z) / (92160.0 * nu * nu * nu * nu);
}

// Horner's scheme from the highest power down; c[k] is the coefficient of r^k.
double polynomial(const double (&c)[8], double r) {
  double s = c[7];
  for (int k = 6; k >= 0; --k) s = s * r + c[k];
  return s;
}

}  // namespace

double regularizedIncompleteBeta(double a, double b, double x) {
  if (std::isnan(a) || std::isnan(b) || std::isnan(x) || !(a > 0.0) || !(b > 0.0) || x < 0.0 || x > 1.0) {
    return rtNaN;
  }
  // The end points return early because the logarithms in betaFront would be infinite there.
  if (x == 0.0) return 0.0;
  if (x == 1.0) return 1.0;
  const double lbeta = logBeta(a, b);
  // The fraction converges quickly on the side of the mean that holds x.
  if (x < (a + 1.0) / (a + b + 2.0)) return betaFront(a, b, x, lbeta) * betaContinuedFraction(a, b, x) / a;
  // Uses I_x(a, b) = 1 - I_(1-x)(b, a). The front factor is unchanged by that swap, so only the
  // fraction and the divisor exchange their arguments.
  return 1.0 - betaFront(a, b, x, lbeta) * betaContinuedFraction(b, a, 1.0 - x) / b;
}

double normalQuantile(double p) {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return rtNaN;
  if (p == 0.0) return rtMinusInf;
  if (p == 1.0) return rtInf;
  static constexpr double a[8] = {3.3871328727963666080e0, 1.3314166789178437745e+2, 1.9715909503065514427e+3,
                                  1.3731693765509461125e+4, 4.5921953931549871457e+4, 6.7265770927008700853e+4,
                                  3.3430575583588128105e+4, 2.5090809287301226727e+3};
  static constexpr double b[8] = {1.0,
                                  4.2313330701600911252e+1,
                                  6.8718700749205790830e+2,
                                  5.3941960214247511077e+3,
                                  2.1213794301586595867e+4,
                                  3.9307895800092710610e+4,
                                  2.8729085735721942674e+4,
                                  5.2264952788528545610e+3};
  static constexpr double c[8] = {1.42343711074968357734e0, 4.63033784615654529590e0, 5.76949722146069140550e0,
                                  3.64784832476320460504e0, 1.27045825245236838258e0, 2.41780725177450611770e-1,
                                  2.27238449892691845833e-2, 7.74545014278341407640e-4};
  static constexpr double d[8] = {1.0,
                                  2.05319162663775882187e0,
                                  1.67638483018380384940e0,
                                  6.89767334985100004550e-1,
                                  1.48103976427480074590e-1,
                                  1.51986665636164571966e-2,
                                  5.47593808499534494600e-4,
                                  1.05075007164441684324e-9};
  static constexpr double e[8] = {6.65790464350110377720e0, 5.46378491116411436990e0, 1.78482653991729133580e0,
                                  2.96560571828504891230e-1, 2.65321895265761230930e-2, 1.24266094738807843860e-3,
                                  2.71155556874348757815e-5, 2.01033439929228813265e-7};
  static constexpr double f[8] = {1.0,
                                  5.99832206555887937690e-1,
                                  1.36929880922735805310e-1,
                                  1.48753612908506148525e-2,
                                  7.86869131145613259100e-4,
                                  1.84631831751005468180e-5,
                                  1.42151175831644588870e-7,
                                  2.04426310338993978564e-15};
  const double q = p - 0.5;
  double z;
  // Central range, p from 0.075 to 0.925. Since 0.180625 is 0.425 squared, r runs from 0 at the
  // edges to 0.180625 at the median.
  if (std::fabs(q) <= 0.425) {
    const double r = 0.180625 - q * q;
    z = q * polynomial(a, r) / polynomial(b, r);
  } else {
    // Both tails share one fit on the smaller tail probability. The limit r = 5 corresponds to a
    // tail of exp(-25), about 1.4e-11.
    double r = std::sqrt(-std::log(q < 0.0 ? p : 1.0 - p));
    if (r <= 5.0) {
      r -= 1.6;
      z = polynomial(c, r) / polynomial(d, r);
    } else {
      r -= 5.0;
      z = polynomial(e, r) / polynomial(f, r);
    }
    if (q < 0.0) z = -z;
  }
  // One Newton step on the tail that p is in removes the last rounding.
  const double tail = z < 0.0 ? 0.5 * std::erfc(-z / std::sqrt(2.0)) - p : (1.0 - p) - 0.5 * std::erfc(z / std::sqrt(2.0));
  const double density = std::exp(-0.5 * z * z) / std::sqrt(2.0 * kPi);
  // Either form of tail equals the normal CDF at z minus p, so one subtraction serves both signs.
  // The step is skipped where the density underflows to zero.
  if (density > 0.0 && std::isfinite(tail)) z -= tail / density;
  return z;
}

double studentTQuantile(double p, double nu) {
  if (std::isnan(p) || std::isnan(nu) || !(nu > 0.0) || p < 0.0 || p > 1.0) return rtNaN;
  if (p == 0.0) return rtMinusInf;
  if (p == 1.0) return rtInf;
  if (p == 0.5) return 0.0;
  // With one degree of freedom this is the Cauchy distribution, which has a closed form: p = 0.75
  // gives tan(pi / 4) = 1.
  if (nu == 1.0) return std::tan((p - 0.5) * kPi);
  if (nu >= 1000.0) return cornishFisher(normalQuantile(p), nu);
  const bool upper = p > 0.5;
  const double alpha = 2.0 * (upper ? 1.0 - p : p);  // two-sided tail probability
  const double a = 0.5 * nu;
  const double b = 0.5;
  double t;
  // P(|T| > t) = I_x(nu/2, 1/2) with x = nu / (nu + t^2). Solve for whichever
  // of x and 1 - x is small, so t keeps its relative accuracy.
  if (alpha <= regularizedIncompleteBeta(a, b, 0.5)) {
    // Near zero I_x(a, b) is about x^a / (a B(a, b)); solving that for x gives the start.
    const double guess = std::exp((std::log(alpha * a) + logBeta(a, b)) / a);
    const double x = solveIncompleteBeta(a, b, alpha, guess);
    // For p = 0.975 and nu = 2, alpha is 0.05, x comes out as 0.0975 and t as sqrt(2 * 0.9025 /
    // 0.0975), about 4.303.
    t = std::sqrt(nu * ((1.0 - x) / x));
  } else {
    const double z = normalQuantile(1.0 - 0.5 * alpha);
    // The first correction term of cornishFisher is enough for a start, which the next line turns
    // into y = t^2 / (nu + t^2), that is 1 - x.
    const double t0 = z + (z * z * z + z) / (4.0 * nu);
    const double y = solveIncompleteBeta(b, a, 1.0 - alpha, (t0 * t0) / (nu + t0 * t0));
    t = std::sqrt(nu * (y / (1.0 - y)));
  }
  return upper ? t : -t;
}

}  // namespace tavric::numerics
