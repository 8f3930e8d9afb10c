// Vector kernels of the Kalman cancellers, each giving the bits of the
// readable loops of kalman_internal.h: every output is still its own
// single-precision sum over m ascending from 0, only which sums share a
// vector changes. Internal, the umbrella header leaves it out.
#ifndef TAVRIC_DSP_KALMAN_FAST_INTERNAL_H
#define TAVRIC_DSP_KALMAN_FAST_INTERNAL_H

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "tavric/dsp/avx2_builds_internal.h"
#include "tavric/dsp/kalman_internal.h"

namespace tavric::dsp {

// The same product for a size known when compiling: unrolled whole, the
// vector stays in registers and the rows' sums, each still its own chain
// over m ascending, run side by side instead of behind a loop counter.
template <std::size_t N>
TAVRIC_KERNEL void multiply_matrix_vector_fixed(const float *matrix, const float *vector, float *out) {
  float v[N];
  for (std::size_t m = 0; m < N; ++m) v[m] = vector[m];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < N; ++i) {
    const float *row = matrix + i * N;
    float sum = 0.0f;
#pragma GCC unroll 16
    for (std::size_t m = 0; m < N; ++m) sum += row[m] * v[m];
    out[i] = sum;
  }
}

// Four single-precision lanes (SSE on x86-64, NEON on ARM64, plain scalar
// code elsewhere): a lane's multiply and add round exactly as the scalar ones
// do, and with -ffp-contract=off they stay two operations.
typedef float float4 __attribute__((vector_size(16)));
typedef double double4 __attribute__((vector_size(32)));

TAVRIC_KERNEL float4 load4(const float *p) {
  float4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// Eight lanes, for a caller built for AVX2 (the nine-weight kernels); built for less,
// the compiler splits them into pairs of four.
typedef float float8 __attribute__((vector_size(32)));
typedef double double8 __attribute__((vector_size(64)));

template <std::size_t W>
struct Lanes;
template <>
struct Lanes<4> {
  typedef float4 F;
  typedef double4 D;
};
template <>
struct Lanes<8> {
  typedef float8 F;
  typedef double8 D;
};

// Block b of W lanes of an N-entry row, zeros past its end; the partial
// block reads only the row's own entries, so the last row of a matrix is
// never read past its end.
// (Through a reference: returning eight lanes by value would be an AVX
// calling convention in code built for less.)
template <std::size_t N, std::size_t W>
TAVRIC_KERNEL void load_block(typename Lanes<W>::F &v, const float *row, std::size_t b) {
  if (W * b + W <= N) {
    __builtin_memcpy(&v, row + W * b, sizeof v);
    return;
  }
  v = typename Lanes<W>::F{};
  for (std::size_t j = 0; W * b + j < N; ++j) v[j] = row[W * b + j];
}

// Row i of the covariance update for a size known when compiling: all of
// the row's sums advance together in one pass over m, W outputs per lane
// group, each lane still its own sum over m ascending from 0, so every
// output rounds as the plain dot product does, whatever W. Lanes past N
// compute nothing that is kept. (Two rows at a time, sharing the loads of P,
// measured slower: more registers spilled than latency hidden.)
template <std::size_t N, typename Noise, std::size_t W>
TAVRIC_KERNEL void update_covariance_row(const float *covariance, float *next, const float *identity,
                                         const Noise *noise, const float *gain, const typename Lanes<W>::F *uBlocks,
                                         float scale, bool scaled, std::size_t i) {
  typedef typename Lanes<W>::F F;
  typedef typename Lanes<W>::D D;
  constexpr std::size_t kBlocks = (N + W - 1) / W;
  constexpr std::size_t kWhole = N / W;  // blocks that can be loaded in place
  // Row i of scale * (I - k u^T), W entries at a time: each lane multiplies,
  // subtracts and scales as the scalar expression does.
  F xBlocks[kBlocks];
  for (std::size_t b = 0; b < kBlocks; ++b) {
    F id;
    load_block<N, W>(id, identity + i * N, b);
    const F t = id - gain[i] * uBlocks[b];
    xBlocks[b] = scaled ? t * scale : t;
  }
  F acc[kBlocks] = {};
  // Unrolled whole, so that the sums stay in registers.
#pragma GCC unroll 16
  for (std::size_t m = 0; m < N; ++m) {
    const float x = xBlocks[m / W][m % W];
    const float *c = covariance + m * N;
#pragma GCC unroll 8
    for (std::size_t b = 0; b < kBlocks; ++b) {
      F v;
      load_block<N, W>(v, c, b);
      acc[b] += x * v;
    }
  }
  float *sums = next + i * N;
  const Noise *q = noise + i * N;
  // Widening is exact and each lane adds and narrows once, as the scalar
  // conversion does.
  for (std::size_t b = 0; b < kWhole; ++b) {
    D wide;
    if constexpr (std::is_same_v<Noise, double>) {
      __builtin_memcpy(&wide, q + W * b, sizeof wide);
    } else {
      F narrow;
      load_block<N, W>(narrow, q, b);
      wide = __builtin_convertvector(narrow, D);
    }
    const F sum = __builtin_convertvector(__builtin_convertvector(acc[b], D) + wide, F);
    __builtin_memcpy(sums + W * b, &sum, sizeof sum);
  }
  for (std::size_t j = W * kWhole; j < N; ++j) {
    sums[j] = static_cast<float>(static_cast<double>(acc[j / W][j % W]) + static_cast<double>(q[j]));
  }
}

// The whole update; the updated matrix is left in next.
template <std::size_t N, typename Noise, std::size_t W = 4>
TAVRIC_KERNEL void update_covariance_into(const float *covariance, float *next, const float *identity,
                                          const Noise *noise, const float *gain, const float *u, float scale,
                                          bool scaled) {
  typedef typename Lanes<W>::F F;
  constexpr std::size_t kBlocks = (N + W - 1) / W;
  F uBlocks[kBlocks];
  for (std::size_t b = 0; b < kBlocks; ++b) load_block<N, W>(uBlocks[b], u, b);
  for (std::size_t i = 0; i < N; ++i) {
    update_covariance_row<N, Noise, W>(covariance, next, identity, noise, gain, uBlocks, scale, scaled, i);
  }
}

// The same, with the updated matrix copied back into covariance.
template <std::size_t N, typename Noise>
TAVRIC_KERNEL void update_covariance_fixed(float *covariance, float *next, const float *identity, const Noise *noise,
                                           const float *gain, const float *u, float scale, bool scaled) {
  update_covariance_into<N>(covariance, next, identity, noise, gain, u, scale, scaled);
  std::memcpy(covariance, next, sizeof(float) * N * N);
}

// The update for any size, nine weights through the fixed-size kernel (the
// first canceller's path; the device's takes nine_kernels instead).
template <typename Noise>
void update_covariance(float *covariance, float *next, const float *identity, const Noise *noise, const float *gain,
                       const float *u, float *row, float scale, bool scaled, std::size_t n) {
  if (n == 9) return update_covariance_fixed<9>(covariance, next, identity, noise, gain, u, scale, scaled);
  update_covariance_any(covariance, next, identity, noise, gain, u, row, scale, scaled, n);
}

}  // namespace tavric::dsp

#endif
