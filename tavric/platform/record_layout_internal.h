// Checks of the public records' layouts: native callers compile against the
// records' field order and read (some allocate) them, so a field that moves
// must fail the build, not a caller. Internal; the umbrella leaves it out.
#ifndef TAVRIC_PLATFORM_RECORD_LAYOUT_INTERNAL_H
#define TAVRIC_PLATFORM_RECORD_LAYOUT_INTERNAL_H

#include <cstddef>

namespace tavric::platform {

namespace layout_detail {
struct DoubleSlot {
  char before;
  double value;
};
}  // namespace layout_detail

// The data models the library ships for: 64-bit pointers (x86-64, arm64) and
// 32-bit ARM (4-byte pointers, doubles aligned to 8 inside records).
inline constexpr bool kLp64 = sizeof(void *) == 8 && offsetof(layout_detail::DoubleSlot, value) == 8;
inline constexpr bool kArm32 = sizeof(void *) == 4 && offsetof(layout_detail::DoubleSlot, value) == 8;

// True when an offset or size is the one worked out for this data model:
// lp64 on 64-bit targets, arm32 on 32-bit ARM. Other data models (i386 packs
// doubles to 4 bytes) have no worked-out figures and pass.
constexpr bool laid_out(std::size_t actual, std::size_t lp64, std::size_t arm32) {
  if (kLp64) return actual == lp64;
  if (kArm32) return actual == arm32;
  return true;
}

// The same for the size of a record the library allocates, which may have
// grown past its listed fields.
constexpr bool laid_out_at_least(std::size_t actual, std::size_t lp64, std::size_t arm32) {
  if (kLp64) return actual >= lp64;
  if (kArm32) return actual >= arm32;
  return true;
}

}  // namespace tavric::platform

#endif
