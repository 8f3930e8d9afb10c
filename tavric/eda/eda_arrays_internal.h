// Whole-array routines of the offline decomposition: running extremes and
// order statistics over a stretch's driver. Each gives exactly the values
// of the plain reading it replaces (a monotone deque, std::nth_element),
// in fewer and branch-free passes.
#ifndef TAVRIC_EDA_EDA_ARRAYS_INTERNAL_H
#define TAVRIC_EDA_EDA_ARRAYS_INTERNAL_H

#include <cstddef>
#include <vector>

namespace tavric::eda {

// out[i] = the smallest (largest when largest is set) of x[i - w .. i + w],
// clipped to the array (no NaN among the values); out is resized to x's
// size and must not be x, scratch holds working values.
void runningExtreme(const std::vector<double> &x, int w, bool largest, std::vector<double> &out,
                    std::vector<double> &scratch);

// The value std::nth_element puts at position k of v[0, n) (k < n, no NaN
// among the values); v is left as it is, scratch holds working values.
double kthSmallest(const double *v, size_t n, size_t k, std::vector<double> &scratch);

}  // namespace tavric::eda

#endif
