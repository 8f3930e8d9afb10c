#include "tavric/numerics/rt_nonfinite.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Bit patterns rather than arithmetic, so the constants are ready at load
// time (constant initialisation) and the NaN carries its sign bit exactly.
constexpr double kNaN = std::bit_cast<double>(UINT64_C(0xFFF8000000000000));
constexpr float kNaNF = std::bit_cast<float>(UINT32_C(0xFFC00000));
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();

}  // namespace

extern "C" {

double rtNaN = kNaN;
float rtNaNF = kNaNF;
double rtInf = kInf;
float rtInfF = kInfF;
double rtMinusInf = -kInf;
float rtMinusInfF = -kInfF;

bool rtIsNaN(double value) { return std::isnan(value); }
bool rtIsNaNF(float value) { return std::isnan(value); }
bool rtIsInf(double value) { return std::isinf(value); }
bool rtIsInfF(float value) { return std::isinf(value); }

double rtGetInf(void) { return kInf; }
float rtGetInfF(void) { return kInfF; }
double rtGetMinusInf(void) { return -kInf; }
float rtGetMinusInfF(void) { return -kInfF; }
double rtGetNaN(void) { return kNaN; }
float rtGetNaNF(void) { return kNaNF; }

void rt_InitInfAndNaN(void) {
  rtNaN = kNaN;
  rtNaNF = kNaNF;
  rtInf = kInf;
  rtInfF = kInfF;
  rtMinusInf = -kInf;
  rtMinusInfF = -kInfF;
}

}  // extern "C"
