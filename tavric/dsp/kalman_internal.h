// Pieces shared by the two Kalman cancellers.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace tavric::dsp {

template <typename T>
T *zeroed_array(std::size_t count) {
  return static_cast<T *>(std::calloc(count, sizeof(T)));
}

// g = P * u, each entry summed in single precision over its row.
inline void multiply_matrix_vector(const float *matrix, const float *vector, float *out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float *row = matrix + i * n;
    float sum = 0.0f;
    for (std::size_t m = 0; m < n; ++m) sum += row[m] * vector[m];
    out[i] = sum;
  }
}

// out[c] = sum over m of row[m] * matrix[m * n + c] for c < W, each in its own
// single-precision accumulator, m ascending.
template <std::size_t W>
inline void sum_columns(const float *row, const float *matrix, float *out, std::size_t n) {
  float acc[W] = {};
  for (std::size_t m = 0; m < n; ++m) {
    const float r = row[m];
    const float *c = matrix + m * n;
    for (std::size_t j = 0; j < W; ++j) acc[j] += r * c[j];
  }
  for (std::size_t j = 0; j < W; ++j) out[j] = acc[j];
}

// Four single-precision lanes (SSE on x86-64, NEON on ARM64, plain scalar
// code elsewhere): a lane's multiply and add round exactly as the scalar ones
// do, and with -ffp-contract=off they stay two operations.
typedef float float4 __attribute__((vector_size(16)));
typedef double double4 __attribute__((vector_size(32)));

inline float4 load4(const float *p) {
  float4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// The covariance update for a size known when compiling: all of a row's
// sums advance together in one pass over m, four outputs per lane group, each
// lane still its own sum over m ascending from 0, so every output rounds as
// the plain dot product does. Lanes past N compute nothing that is kept.
template <std::size_t N, typename Noise>
void update_covariance_fixed(float *covariance, float *next, const float *identity, const Noise *noise,
                             const float *gain, const float *u, float scale, bool scaled) {
  constexpr std::size_t kBlocks = (N + 3) / 4;
  constexpr std::size_t kWhole = N / 4;  // blocks that can be loaded in place
  for (std::size_t i = 0; i < N; ++i) {
    float4 acc[kBlocks] = {};
    // Unrolled whole, so that the sums stay in registers.
#pragma GCC unroll 16
    for (std::size_t m = 0; m < N; ++m) {
      const float t = identity[i * N + m] - gain[i] * u[m];
      const float x = scaled ? t * scale : t;
      const float *c = covariance + m * N;
#pragma GCC unroll 8
      for (std::size_t b = 0; b < kWhole; ++b) acc[b] += x * load4(c + 4 * b);
      if constexpr (kWhole < kBlocks) {
        // The partial block holds only the row's own entries, so the last
        // row is never read past its end.
        float4 v = {};
        for (std::size_t j = 0; 4 * kWhole + j < N; ++j) v[j] = c[4 * kWhole + j];
        acc[kWhole] += x * v;
      }
    }
    float *sums = next + i * N;
    const Noise *q = noise + i * N;
    // Widening is exact and each lane adds and narrows once, as the scalar
    // conversion does.
    for (std::size_t b = 0; b < kWhole; ++b) {
      double4 wide;
      if constexpr (std::is_same_v<Noise, double>) {
        __builtin_memcpy(&wide, q + 4 * b, sizeof wide);
      } else {
        wide = __builtin_convertvector(load4(q + 4 * b), double4);
      }
      const float4 sum = __builtin_convertvector(__builtin_convertvector(acc[b], double4) + wide, float4);
      __builtin_memcpy(sums + 4 * b, &sum, sizeof sum);
    }
    for (std::size_t j = 4 * kWhole; j < N; ++j) {
      sums[j] = static_cast<float>(static_cast<double>(acc[j / 4][j % 4]) + static_cast<double>(q[j]));
    }
  }
  std::memcpy(covariance, next, sizeof(float) * N * N);
}

// next = scale * (I - k u^T) * P + Q for any size, one row at a time
// through `row`; the product sums in single precision, adding Q is done in
// double.
template <typename Noise>
void update_covariance_any(float *covariance, float *next, const float *identity, const Noise *noise,
                           const float *gain, const float *u, float *row, float scale, bool scaled, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t m = 0; m < n; ++m) {
      const float t = identity[i * n + m] - gain[i] * u[m];
      row[m] = scaled ? t * scale : t;
    }
    // Every entry of the output row is its own running sum over m, in the
    // order a dot product takes; several advance side by side in registers
    // instead of one dependent chain at a time. Same roundings.
    float *sums = next + i * n;
    std::size_t l = 0;
    for (; l + 8 <= n; l += 8) sum_columns<8>(row, covariance + l, sums + l, n);
    for (; l + 4 <= n; l += 4) sum_columns<4>(row, covariance + l, sums + l, n);
    for (; l < n; ++l) {
      float sum = 0.0f;
      for (std::size_t m = 0; m < n; ++m) sum += row[m] * covariance[m * n + l];
      sums[l] = sum;
    }
    for (std::size_t j = 0; j < n; ++j) {
      sums[j] = static_cast<float>(static_cast<double>(sums[j]) + static_cast<double>(noise[i * n + j]));
    }
  }
  for (std::size_t j = 0; j < n * n; ++j) covariance[j] = next[j];
}

// The same update; the device's canceller (nine weights) takes the fixed-size
// kernel, which gives the same bits.
template <typename Noise>
void update_covariance(float *covariance, float *next, const float *identity, const Noise *noise, const float *gain,
                       const float *u, float *row, float scale, bool scaled, std::size_t n) {
  if (n == 9) return update_covariance_fixed<9>(covariance, next, identity, noise, gain, u, scale, scaled);
  update_covariance_any(covariance, next, identity, noise, gain, u, row, scale, scaled, n);
}

}  // namespace tavric::dsp
