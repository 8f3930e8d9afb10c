// Kernels built twice on x86-64: for the SSE2 baseline every such processor
// has, and for AVX2. Neither build may fuse a multiply with an add
// (-ffp-contract=off; AVX2 alone brings no FMA), and every lane does the
// scalar operation, so both give the same bits; the wider one only does
// fewer loads and moves. Internal, the umbrella header leaves it out.
#ifndef TAVRIC_DSP_AVX2_BUILDS_INTERNAL_H
#define TAVRIC_DSP_AVX2_BUILDS_INTERNAL_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVRIC_AVX2_BUILDS 1
#endif

// A kernel is inlined wherever it is used, so that a caller built for wider
// vectors gets it built so too.
#define TAVRIC_KERNEL inline __attribute__((always_inline))

namespace tavric::dsp {

#if defined(TAVRIC_AVX2_BUILDS)
// Whether this processor runs the AVX2 builds: asked once, when the library
// is loaded, so that the per-sample calls read a plain flag. A call made
// before that (from another library's start-up) sees false and takes the
// baseline build, which gives the same bits.
inline const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
inline bool hasAvx2() { return kHasAvx2; }
#else
constexpr bool hasAvx2() { return false; }
#endif

}  // namespace tavric::dsp

#endif
