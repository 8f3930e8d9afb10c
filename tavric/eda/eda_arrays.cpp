#include "tavric/eda/eda_arrays_internal.h"

#include <algorithm>
#include <limits>

namespace tavric::eda {

namespace {

// van Herk 1992 (Pattern Recognit Lett 13:517-521) and Gil & Werman 1993:
// over the array padded with w neutral values at both ends, in blocks of
// the window's length, the extreme from each sample to its block's end (h)
// and from its block's start to each sample (g). A window of that length
// spans at most two blocks, so its extreme is that of h at its start and g
// at its end: two comparisons per sample whatever the data, where a
// monotone deque's branches follow the data and mispredict.
template <typename Pick>
void vanHerk(const std::vector<double> &x, size_t w, double neutral, std::vector<double> &out, std::vector<double> &h,
             Pick pick) {
  const size_t n = x.size();
  out.resize(n);
  if (n == 0) return;
  const size_t width = 2 * w + 1, total = n + 2 * w;
  auto at = [&](size_t j) { return j >= w && j < n + w ? x[j - w] : neutral; };
  if (h.capacity() < total) h.clear();  // nothing in it to keep
  h.resize(total);
  size_t pos = (total - 1) % width;  // j's place in its block
  for (size_t j = total; j-- > 0;) {
    h[j] = pos == width - 1 || j == total - 1 ? at(j) : pick(at(j), h[j + 1]);
    pos = pos == 0 ? width - 1 : pos - 1;
  }
  double g = neutral;
  pos = 0;
  for (size_t j = 0; j < total; ++j) {
    g = pos == 0 ? at(j) : pick(g, at(j));
    pos = pos + 1 == width ? 0 : pos + 1;
    if (j >= 2 * w) out[j - 2 * w] = pick(h[j - 2 * w], g);
  }
}

}  // namespace

void runningExtreme(const std::vector<double> &x, int w, bool largest, std::vector<double> &out,
                    std::vector<double> &scratch) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const auto half = static_cast<size_t>(std::max(0, w));
  if (largest) {
    vanHerk(x, half, -kInf, out, scratch, [](double a, double b) { return std::max(a, b); });
  } else {
    vanHerk(x, half, kInf, out, scratch, [](double a, double b) { return std::min(a, b); });
  }
}

double kthSmallest(const double *v, size_t n, size_t k, std::vector<double> &scratch) {
  // Floyd & Rivest 1975 (CACM 18:165-172): the sorted values of an evenly
  // spaced sample bracket the k-th value with the k-th's expected share of
  // the sample +- 4 standard deviations; one pass counts the values below
  // the brackets and keeps those between them, from which the k-th is
  // selected. Should the brackets miss (a sample in step with a period of
  // the data), the whole array is selected from.
  constexpr size_t kSample = 1024, kMargin = 64, kSmall = 4096;
  if (n >= kSmall) {
    scratch.resize(kSample);
    for (size_t i = 0; i < kSample; ++i) scratch[i] = v[i * n / kSample];
    std::sort(scratch.begin(), scratch.end());
    const size_t at = k * kSample / n;
    const double lo = scratch[at >= kMargin ? at - kMargin : 0];
    const double hi = scratch[std::min(kSample - 1, at + kMargin)];
    scratch.resize(n + 1);
    size_t below = 0, kept = 0, above = 0;
    for (size_t i = 0; i < n; ++i) {
      const double x = v[i];
      scratch[kept] = x;
      below += x < lo;
      above += x > hi;
      kept += x >= lo && x <= hi;
    }
    if (below + kept + above == n && k >= below && k < below + kept) {
      const auto nth = scratch.begin() + static_cast<std::ptrdiff_t>(k - below);
      std::nth_element(scratch.begin(), nth, scratch.begin() + static_cast<std::ptrdiff_t>(kept));
      return *nth;
    }
  }
  scratch.assign(v, v + n);
  const auto nth = scratch.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(scratch.begin(), nth, scratch.end());
  return *nth;
}

}  // namespace tavric::eda
