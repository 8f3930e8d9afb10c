// Counts heap allocations made while an AllocationScope is alive, so tests can
// show that a hot path allocates nothing. Exactly one translation unit of a
// test program defines TAVRIC_ALLOC_COUNTER_DEFINE before including this.
//
// Plain builds interpose malloc/calloc/realloc (operator new goes through
// malloc in libstdc++); sanitizer builds cannot replace malloc without
// breaking the sanitizer, so they use its allocation hooks instead.
#ifndef TAVRIC_TESTS_SUPPORT_ALLOC_COUNTER_H
#define TAVRIC_TESTS_SUPPORT_ALLOC_COUNTER_H

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace tavric_test {

inline std::atomic<long> g_allocations{0};
inline std::atomic<bool> g_counting{false};

class AllocationScope {
 public:
  AllocationScope() {
    g_allocations = 0;
    g_counting = true;
  }
  ~AllocationScope() { g_counting = false; }
  AllocationScope(const AllocationScope &) = delete;
  AllocationScope &operator=(const AllocationScope &) = delete;
  long count() const { return g_allocations.load(); }
};

inline void note_allocation() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tavric_test

#ifdef TAVRIC_ALLOC_COUNTER_DEFINE

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIC_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIC_TEST_UNDER_ASAN 1
#endif

#ifdef TAVRIC_TEST_UNDER_ASAN
#include <sanitizer/allocator_interface.h>
namespace {
void tavric_test_malloc_hook(const volatile void *, size_t) { tavric_test::note_allocation(); }
void tavric_test_free_hook(const volatile void *) {}
const int tavric_test_hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(tavric_test_malloc_hook, tavric_test_free_hook);
}  // namespace
#else
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t n) noexcept {
  tavric_test::note_allocation();
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) noexcept {
  tavric_test::note_allocation();
  return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) noexcept {
  tavric_test::note_allocation();
  return __libc_realloc(p, n);
}
}
#endif

#endif

#endif
