/*
 * Checks the routines that design Butterworth filters of low-pass, high-pass, band-pass and
 * band-stop type. A design comes in three parts, the denominator (dcof), the unscaled numerator
 * (ccof) and a scale factor (sf), which a helper joins into b and a for comparison with a
 * reference table. Closed forms, small hand-multiplied polynomials and limits on the order cover
 * the parts on their own. Band edges are fractions of Nyquist, and the coefficient arrays belong
 * to the caller, with null meaning the order was refused.
 */
#include "tavric/dsp/butterworth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The arrays come from C-style allocation and must go back through std::free; the default deleter
// of unique_ptr would use delete on them.
struct Freer {
  void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

// One filter with its coefficients, b for the numerator and a for the denominator with a[0] = 1.
// Low-pass and high-pass use f1 alone. Empty vectors stand for a design that was refused.
struct Design {
  std::string kind;
  int order = 0;
  double f1 = 0.0;
  double f2 = 0.0;
  std::vector<double> b;
  std::vector<double> a;
};

std::vector<Design> load_reference() {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/dsp/butterworth_reference.txt");
  std::vector<Design> designs;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Design d;
    size_t nb = 0;
    size_t na = 0;
    // A line holds kind, order, f1, f2, the count of b and its values, then the count of a and its
    // values.
    fields >> d.kind >> d.order >> d.f1 >> d.f2 >> nb;
    d.b.resize(nb);
    for (double &v : d.b) fields >> v;
    fields >> na;
    d.a.resize(na);
    for (double &v : d.a) fields >> v;
    // A line that ends early or has a malformed number is dropped here, and the count of designs
    // in the test then comes out short.
    if (fields) designs.push_back(d);
  }
  return designs;
}

// 1e-9 relative on every coefficient; zeros must be exact.
void expect_close(const std::vector<double> &want, const std::vector<double> &got, const char *what) {
  // Has to stop the helper before the loop, since a refused design brings empty vectors that must
  // not be indexed.
  ASSERT_EQ(want.size(), got.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    const double tolerance = 1e-9 * std::fabs(want[i]);
    EXPECT_NEAR(got[i], want[i], tolerance) << what << "[" << i << "]";
  }
}

Design design(const Design &ref) {
  Design d = ref;
  const int n = ref.order;
  Owned<double> den;
  std::vector<double> num;
  if (ref.kind == "lowpass" || ref.kind == "highpass") {
    const bool low = ref.kind == "lowpass";
    den.reset(low ? dcof_bwlp(n, ref.f1) : dcof_bwhp(n, ref.f1));
    Owned<int> c(low ? ccof_bwlp(n) : ccof_bwhp(n));
    const double s = low ? sf_bwlp(n, ref.f1) : sf_bwhp(n, ref.f1);
    if (den == nullptr || c == nullptr) return {};
    // Order n gives n + 1 taps, whole numbers times one scale: for order 1 at 0.2, {1, 1} times
    // 0.245237.
    for (int k = 0; k <= n; ++k) num.push_back(c.get()[k] * s);
  } else if (ref.kind == "bandpass") {
    den.reset(dcof_bwbp(n, ref.f1, ref.f2));
    Owned<int> c(ccof_bwbp(n));
    const double s = sf_bwbp(n, ref.f1, ref.f2);
    if (den == nullptr || c == nullptr) return {};
    // A band design has twice the order of its prototype, hence 2n + 1 taps: 7 for order 3.
    for (int k = 0; k <= 2 * n; ++k) num.push_back(c.get()[k] * s);
  } else {
    den.reset(dcof_bwbs(n, ref.f1, ref.f2));
    // Band-stop zeros sit at a frequency between the edges, so these taps are real numbers that
    // depend on f1 and f2, unlike the integer ones above.
    Owned<double> c(ccof_bwbs(n, ref.f1, ref.f2));
    const double s = sf_bwbs(n, ref.f1, ref.f2);
    if (den == nullptr || c == nullptr) return {};
    for (int k = 0; k <= 2 * n; ++k) num.push_back(c.get()[k] * s);
  }
  d.b = num;
  // Numerator and denominator have equal length, so the filled num tells how many values to copy
  // from the bare pointer.
  d.a.assign(den.get(), den.get() + num.size());
  return d;
}

TEST(ButterworthDesign, MatchesScipyForOrdersOneToEightOfEveryType) {
  const std::vector<Design> reference = load_reference();
  // Without this count a missing file would leave the loop empty and the test would pass.
  ASSERT_EQ(reference.size(), 80u);
  for (const Design &ref : reference) {
    SCOPED_TRACE(ref.kind + " order " + std::to_string(ref.order) + " f1 " + std::to_string(ref.f1) + " f2 " +
                 std::to_string(ref.f2));
    const Design got = design(ref);
    expect_close(ref.a, got.a, "a");
    expect_close(ref.b, got.b, "b");
  }
}

TEST(ButterworthDesign, OrderOneClosedForms) {
  for (double f : {0.05, 0.2, 0.625, 0.9}) {
    SCOPED_TRACE(f);
    const double theta = M_PI * f;
    const double s = std::sin(theta / 2) / (std::sin(theta / 2) + std::cos(theta / 2));
    Owned<double> den(dcof_bwlp(1, f));
    ASSERT_NE(den, nullptr);
    EXPECT_DOUBLE_EQ(den.get()[0], 1.0);
    EXPECT_NEAR(den.get()[1], -std::cos(theta) / (1 + std::sin(theta)), 1e-15);
    EXPECT_NEAR(sf_bwlp(1, f), s, 1e-15);
  }
  const double f1 = 0.028125;
  const double f2 = 0.034375;
  const double cp = std::cos(M_PI * (f1 + f2) / 2);
  const double theta = M_PI * (f2 - f1) / 2;
  // s2 and c2 are the sine and cosine of twice theta, by the double-angle formulas. With these
  // edges a1 = -2 * 0.995185 * 1.009769 / 1.019634 = -1.971113.
  const double s2 = 2 * std::sin(theta) * std::cos(theta);
  const double c2 = 2 * std::cos(theta) * std::cos(theta) - 1;
  Owned<double> den(dcof_bwbp(1, f1, f2));
  ASSERT_NE(den, nullptr);
  EXPECT_DOUBLE_EQ(den.get()[0], 1.0);
  EXPECT_NEAR(den.get()[1], -2 * cp * (std::cos(theta) + std::sin(theta)) / (1 + s2), 1e-15);
  EXPECT_NEAR(den.get()[2], c2 / (1 + s2), 1e-15);
  EXPECT_NEAR(sf_bwbp(1, f1, f2), 1 / (1 + 1 / std::tan(theta)), 1e-15);
}

TEST(ButterworthDesign, NumeratorCoefficients) {
  Owned<int> lp4(ccof_bwlp(4));
  ASSERT_NE(lp4, nullptr);
  // The taps expand (1 + z)^4 here, (1 - z)^5 for the high-pass and (1 - z^2)^2 for the band-pass,
  // where z stands for a delay of one sample.
  EXPECT_EQ(std::vector<int>(lp4.get(), lp4.get() + 5), (std::vector<int>{1, 4, 6, 4, 1}));
  Owned<int> hp5(ccof_bwhp(5));
  ASSERT_NE(hp5, nullptr);
  EXPECT_EQ(std::vector<int>(hp5.get(), hp5.get() + 6), (std::vector<int>{1, -5, 10, -10, 5, -1}));
  Owned<int> bp2(ccof_bwbp(2));
  ASSERT_NE(bp2, nullptr);
  EXPECT_EQ(std::vector<int>(bp2.get(), bp2.get() + 5), (std::vector<int>{1, 0, -2, 0, 1}));

  const double f1 = 0.2;
  const double f2 = 0.4;
  const double alpha = -2 * std::cos(M_PI * (f1 + f2) / 2) / std::cos(M_PI * (f2 - f1) / 2);
  Owned<double> bs2(ccof_bwbs(2, f1, f2));
  ASSERT_NE(bs2, nullptr);
  // Square of 1 + alpha z + z^2. For edges 0.2 and 0.4 alpha is about -1.236068, giving 1,
  // -2.472136, 3.527864, -2.472136, 1.
  const std::vector<double> want = {1, 2 * alpha, alpha * alpha + 2, 2 * alpha, 1};
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(bs2.get()[k], want[k], 1e-15) << k;
}

TEST(ButterworthDesign, LargestOrderWhoseBinomialsFitAnInt) {
  Owned<int> c33(ccof_bwlp(33));
  ASSERT_NE(c33, nullptr);
  // The two middle values of row 33 are equal and fit below 2147483647; their sum is the middle of
  // row 34, which does not.
  EXPECT_EQ(c33.get()[16], 1166803110);
  EXPECT_EQ(c33.get()[17], 1166803110);
  EXPECT_EQ(c33.get()[33], 1);
  // C(34, 17) = 2333606220 does not fit: refused rather than wrapped.
  EXPECT_EQ(ccof_bwlp(34), nullptr);
  EXPECT_EQ(ccof_bwbp(34), nullptr);
}

TEST(ButterworthDesign, PolynomialProducts) {
  // (x + 1)(x + i) = x^2 + (1 + i) x + i
  const double p[] = {1, 0, 0, 1};
  // Numbers go in and out as pairs, real part then imaginary. The leading 1 of the product is left
  // out, so order 2 returns two pairs.
  Owned<double> c(binomial_mult(2, p));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::vector<double>(c.get(), c.get() + 4), (std::vector<double>{1, 1, 0, 1}));
  // (x^2 + 2x + 3)(x^2 - x + i) = x^4 + x^3 + (1 + i) x^2 + (-3 + 2i) x + 3i
  const double bq[] = {2, 0, -1, 0};
  const double cq[] = {3, 0, 0, 1};
  // Two quadratics give four pairs after the omitted leading 1. The x term, for instance, is 2 * i
  // + 3 * (-1) = -3 + 2i.
  Owned<double> t(trinomial_mult(2, bq, cq));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::vector<double>(t.get(), t.get() + 8), (std::vector<double>{1, 0, 1, 1, -3, 2, 0, 3}));
}

TEST(ButterworthDesign, OrdersBelowOneGiveNull) {
  // One pair is enough, because an order below one must be refused before the coefficients are
  // read.
  const double p[] = {1, 0};
  for (int n : {0, -1}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(binomial_mult(n, p), nullptr);
    EXPECT_EQ(trinomial_mult(n, p, p), nullptr);
    EXPECT_EQ(dcof_bwlp(n, 0.2), nullptr);
    EXPECT_EQ(dcof_bwhp(n, 0.2), nullptr);
    EXPECT_EQ(dcof_bwbp(n, 0.2, 0.3), nullptr);
    EXPECT_EQ(dcof_bwbs(n, 0.2, 0.3), nullptr);
    EXPECT_EQ(ccof_bwlp(n), nullptr);
    EXPECT_EQ(ccof_bwhp(n), nullptr);
    EXPECT_EQ(ccof_bwbp(n), nullptr);
    EXPECT_EQ(ccof_bwbs(n, 0.2, 0.3), nullptr);
  }
}

}  // namespace
