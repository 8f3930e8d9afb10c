// Distribution functions behind the prediction intervals of
// locallyWeightedRegression.
#ifndef TAVRIC_NUMERICS_STUDENT_T_INTERNAL_H
#define TAVRIC_NUMERICS_STUDENT_T_INTERNAL_H

namespace tavric::numerics {

// Regularised incomplete beta I_x(a, b) for a, b > 0 and 0 <= x <= 1, by a
// continued fraction of at most 1000 terms; NaN when it does not converge.
double regularizedIncompleteBeta(double a, double b, double x);

// Standard normal quantile (Wichura's AS 241 with one Newton polish).
double normalQuantile(double p);

// Quantile of Student's t distribution with real nu degrees of freedom:
// NaN for nu <= 0 or NaN arguments, +-infinity at p = 1 and p = 0.
// Accurate to about 1e-12 relative for 0.5 <= nu <= 1e6.
double studentTQuantile(double p, double nu);

}  // namespace tavric::numerics

#endif
