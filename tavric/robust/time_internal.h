// The sample times the robust analytics accept.
#ifndef TAVRIC_ROBUST_TIME_INTERNAL_H
#define TAVRIC_ROBUST_TIME_INTERNAL_H

#include <cmath>

namespace tavric::robust {

// Seconds since 1970 up to the year 5138. Past it a double no longer
// resolves a 1-kHz sample period, and a report grid stepping 2 s at a time
// from an ordinary start would need ages to catch up with such a time (a
// corrupt clock or an absurd sample rate makes them): those samples are
// dropped like samples that go back in time.
constexpr double kMaxTime = 1e11;

inline bool usableTime(double t) { return std::isfinite(t) && std::fabs(t) <= kMaxTime; }

}  // namespace tavric::robust

#endif
