// Butterworth design by the bilinear transform. Complex values are kept as
// interleaved (re, im) doubles because that is the layout the exported
// polynomial routines promise their callers.
#include "tavric/dsp/butterworth.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numbers>

namespace {

constexpr double kPi = std::numbers::pi;

double *zeroed_doubles(std::size_t count) { return static_cast<double *>(std::calloc(count, sizeof(double))); }

int *zeroed_ints(std::size_t count) { return static_cast<int *>(std::calloc(count, sizeof(int))); }

// Pole angle phi_k = pi * (2k + 1) / (2n).
double pole_angle(int k, int n) { return kPi * (2.0 * k + 1.0) / (2.0 * n); }

// acc += x * y on interleaved complex numbers.
void add_product(double *acc, const double *x, const double *y) {
  acc[0] += x[0] * y[0] - x[1] * y[1];
  acc[1] += x[0] * y[1] + x[1] * y[0];
}

// Binomial coefficients C(n, 0..n) by the exact integer recurrence; false when
// one of them does not fit an int.
bool binomials(int n, int *out) {
  out[0] = 1;
  if (n == 0) return true;
  out[1] = n;
  for (int k = 2; k <= n / 2; ++k) {
    const std::uint64_t next = static_cast<std::uint64_t>(n - k + 1) * static_cast<std::uint64_t>(out[k - 1]) /
                               static_cast<std::uint64_t>(k);
    if (next > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
    out[k] = static_cast<int>(next);
  }
  for (int k = n / 2 + 1; k <= n; ++k) out[k] = out[n - k];
  return true;
}

// Keeps the real parts of the complex coefficients behind a leading 1:
// out[0] = 1, out[k] = Re c(k-1) for k = 1..count, in place.
void real_parts_after_one(double *c, int count) {
  for (int k = 1; k <= count; ++k) c[k] = c[2 * (k - 1)];
  c[0] = 1.0;
}

double *bandpass_like_denominator(int n, double f1, double f2, bool stop) {
  if (n < 1) return nullptr;
  const std::size_t size = 2 * static_cast<std::size_t>(n);
  double *r = zeroed_doubles(size);
  double *t = zeroed_doubles(size);
  if (r == nullptr || t == nullptr) {
    std::free(r);
    std::free(t);
    return nullptr;
  }
  const double cp = std::cos(kPi * (f2 + f1) / 2.0);
  const double theta = kPi * (f2 - f1) / 2.0;
  const double st = std::sin(theta);
  const double ct = std::cos(theta);
  const double s2 = 2.0 * st * ct;
  const double c2 = 2.0 * ct * ct - 1.0;
  for (int k = 0; k < n; ++k) {
    const double phi = pole_angle(k, n);
    const double sp = std::sin(phi);
    const double cq = std::cos(phi);
    const double d = 1.0 + s2 * sp;
    r[2 * k] = c2 / d;
    r[2 * k + 1] = (stop ? -s2 : s2) * cq / d;
    t[2 * k] = -2.0 * cp * (ct + st * sp) / d;
    t[2 * k + 1] = stop ? 2.0 * cp * st * cq / d : -2.0 * cp * st * cq / d;
  }
  double *c = trinomial_mult(n, t, r);
  std::free(r);
  std::free(t);
  if (c != nullptr) real_parts_after_one(c, 2 * n);
  return c;
}

double bandpass_like_scale(int n, double g) {
  double re = 1.0;
  double im = 0.0;
  for (int k = 0; k < n; ++k) {
    const double phi = pole_angle(k, n);
    const double xr = g + std::sin(phi);
    const double xi = -std::cos(phi);
    const double nr = re * xr - im * xi;
    const double ni = re * xi + im * xr;
    re = nr;
    im = ni;
  }
  return 1.0 / re;
}

double lowpass_like_scale(int n, double f, bool high) {
  const double omega = kPi * f;
  const double so = std::sin(omega);
  double d = 1.0;
  for (int k = 0; k < n / 2; ++k) d *= 1.0 + so * std::sin(pole_angle(k, n));
  const double sh = std::sin(omega / 2.0);
  const double ch = std::cos(omega / 2.0);
  if (n % 2 != 0) d *= high ? ch + sh : sh + ch;
  return std::pow(high ? ch : sh, n) / d;
}

}  // namespace

extern "C" {

double *binomial_mult(int n, const double *p) {
  if (n < 1 || p == nullptr) return nullptr;
  double *c = zeroed_doubles(2 * static_cast<std::size_t>(n));
  if (c == nullptr) return nullptr;
  // Multiplying the degree-i product by (x + p_i): c_j += p_i * c_(j-1) from
  // the highest j down, so each update still sees the old lower coefficient.
  for (int i = 0; i < n; ++i) {
    const double *pi = p + 2 * i;
    for (int j = i; j > 0; --j) add_product(c + 2 * j, pi, c + 2 * (j - 1));
    c[0] += pi[0];
    c[1] += pi[1];
  }
  return c;
}

double *trinomial_mult(int n, const double *b, const double *c) {
  if (n < 1 || b == nullptr || c == nullptr) return nullptr;
  double *r = zeroed_doubles(4 * static_cast<std::size_t>(n));
  if (r == nullptr) return nullptr;
  // Multiplying the degree-2i product by (x^2 + b_i x + c_i):
  // r_j += b_i r_(j-1) + c_i r_(j-2), with r_(-1) the leading 1.
  for (int i = 0; i < n; ++i) {
    const double *bi = b + 2 * i;
    const double *ci = c + 2 * i;
    for (int j = 2 * i + 1; j > 1; --j) {
      add_product(r + 2 * j, bi, r + 2 * (j - 1));
      add_product(r + 2 * j, ci, r + 2 * (j - 2));
    }
    add_product(r + 2, bi, r);
    r[2] += ci[0];
    r[3] += ci[1];
    r[0] += bi[0];
    r[1] += bi[1];
  }
  return r;
}

double *dcof_bwlp(int n, double f) {
  if (n < 1) return nullptr;
  double *p = zeroed_doubles(2 * static_cast<std::size_t>(n));
  if (p == nullptr) return nullptr;
  const double theta = kPi * f;
  const double st = std::sin(theta);
  const double ct = std::cos(theta);
  for (int k = 0; k < n; ++k) {
    const double phi = pole_angle(k, n);
    const double d = 1.0 + st * std::sin(phi);
    p[2 * k] = -ct / d;
    p[2 * k + 1] = -st * std::cos(phi) / d;
  }
  double *c = binomial_mult(n, p);
  std::free(p);
  if (c != nullptr) real_parts_after_one(c, n);
  return c;
}

double *dcof_bwhp(int n, double f) { return dcof_bwlp(n, f); }

double *dcof_bwbp(int n, double f1, double f2) { return bandpass_like_denominator(n, f1, f2, false); }

double *dcof_bwbs(int n, double f1, double f2) { return bandpass_like_denominator(n, f1, f2, true); }

int *ccof_bwlp(int n) {
  if (n < 1) return nullptr;
  int *c = zeroed_ints(static_cast<std::size_t>(n) + 1);
  if (c == nullptr) return nullptr;
  if (!binomials(n, c)) {
    std::free(c);
    return nullptr;
  }
  return c;
}

int *ccof_bwhp(int n) {
  int *c = ccof_bwlp(n);
  if (c == nullptr) return nullptr;
  for (int k = 1; k <= n; k += 2) c[k] = -c[k];
  return c;
}

int *ccof_bwbp(int n) {
  int *half = ccof_bwhp(n);
  if (half == nullptr) return nullptr;
  int *c = zeroed_ints(2 * static_cast<std::size_t>(n) + 1);
  if (c != nullptr) {
    for (int k = 0; k <= n; ++k) c[2 * k] = half[k];
  }
  std::free(half);
  return c;
}

double *ccof_bwbs(int n, double f1, double f2) {
  if (n < 1) return nullptr;
  double *c = zeroed_doubles(2 * static_cast<std::size_t>(n) + 1);
  if (c == nullptr) return nullptr;
  const double alpha = -2.0 * std::cos(kPi * (f2 + f1) / 2.0) / std::cos(kPi * (f2 - f1) / 2.0);
  // Multiply by (1 + alpha x + x^2) n times, highest power first.
  c[0] = 1.0;
  for (int i = 0; i < n; ++i) {
    const int degree = 2 * i;
    for (int j = degree + 2; j >= 0; --j) {
      double v = c[j];
      if (j >= 1) v += alpha * c[j - 1];
      if (j >= 2) v += c[j - 2];
      c[j] = v;
    }
  }
  return c;
}

double sf_bwlp(int n, double f) { return lowpass_like_scale(n, f, false); }

double sf_bwhp(int n, double f) { return lowpass_like_scale(n, f, true); }

double sf_bwbp(int n, double f1, double f2) { return bandpass_like_scale(n, 1.0 / std::tan(kPi * (f2 - f1) / 2.0)); }

double sf_bwbs(int n, double f1, double f2) { return bandpass_like_scale(n, std::tan(kPi * (f2 - f1) / 2.0)); }

}  // extern "C"
