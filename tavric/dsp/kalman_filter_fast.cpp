// Faster builds of the device canceller's nine-weight step, behind the one
// dispatch (nine_kernels) that KalmanFilter_evaluate and the tests share.
// Every path gives the bits of the readable code in kalman_internal.h.
#include <cstddef>

#include "tavric/dsp/kalman_fast_internal.h"

// The nine-weight kernels. Every output is its own single-precision sum over
// m ascending from 0, as in the readable loops of kalman_internal.h; only
// which sums share a vector changes. Columns 0..7 of a row fill eight lanes
// exactly (two blocks of four in the baseline build); the ninth column of
// rows 0..7 is one more vector whose lanes are the rows, and (8, 8) is
// summed alone.
// Blocks along the rows instead spend a whole block on the ninth column:
// 162 vector multiply-add pairs per update where 90 do.
namespace {

using tavric::dsp::float4;
using tavric::dsp::float8;

constexpr std::size_t kNine = 9;

template <std::size_t W>
using Lane = typename tavric::dsp::Lanes<W>::F;
template <std::size_t W>
using WideLane = typename tavric::dsp::Lanes<W>::D;

// Rows 0..7, columns 0..7 of a nine-column matrix held as blocks of W lanes
// (rows[i][b]: row i, columns W b ..), turned into the same blocks of its
// columns (columns[m][h]: column m, rows W h ..). Moves only.
TAVRIC_KERNEL void transpose_block(const float4 (&rows)[8][2], float4 (&columns)[8][2]) {
#pragma GCC unroll 16
  for (std::size_t h = 0; h < 2; ++h) {
#pragma GCC unroll 16
    for (std::size_t b = 0; b < 2; ++b) {
      const float4 &r0 = rows[4 * h][b], &r1 = rows[4 * h + 1][b], &r2 = rows[4 * h + 2][b], &r3 = rows[4 * h + 3][b];
      const float4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
      const float4 t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
      const float4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
      const float4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
      columns[4 * b][h] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
      columns[4 * b + 1][h] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
      columns[4 * b + 2][h] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
      columns[4 * b + 3][h] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    }
  }
}

TAVRIC_KERNEL void transpose_block(const float8 (&rows)[8][1], float8 (&columns)[8][1]) {
  float8 t[8], s[8];
#pragma GCC unroll 16
  for (std::size_t p = 0; p < 4; ++p) {
    t[2 * p] = __builtin_shufflevector(rows[2 * p][0], rows[2 * p + 1][0], 0, 8, 1, 9, 4, 12, 5, 13);
    t[2 * p + 1] = __builtin_shufflevector(rows[2 * p][0], rows[2 * p + 1][0], 2, 10, 3, 11, 6, 14, 7, 15);
  }
#pragma GCC unroll 16
  for (std::size_t q = 0; q < 2; ++q) {
    // s[4 q + j] holds columns j and j + 4 of rows 4 q .. 4 q + 3.
    const float8 &a = t[4 * q], &b = t[4 * q + 1], &c = t[4 * q + 2], &d = t[4 * q + 3];
    s[4 * q] = __builtin_shufflevector(a, c, 0, 1, 8, 9, 4, 5, 12, 13);
    s[4 * q + 1] = __builtin_shufflevector(a, c, 2, 3, 10, 11, 6, 7, 14, 15);
    s[4 * q + 2] = __builtin_shufflevector(b, d, 0, 1, 8, 9, 4, 5, 12, 13);
    s[4 * q + 3] = __builtin_shufflevector(b, d, 2, 3, 10, 11, 6, 7, 14, 15);
  }
#pragma GCC unroll 16
  for (std::size_t j = 0; j < 4; ++j) {
    columns[j][0] = __builtin_shufflevector(s[j], s[4 + j], 0, 1, 2, 3, 8, 9, 10, 11);
    columns[j + 4][0] = __builtin_shufflevector(s[j], s[4 + j], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// Makes the compiler read the object from memory again. With AVX2 a float
// broadcast from memory is one load, from a register two shuffles, which
// compete with the additions for their port; SSE2 has no such load, and NEON
// multiplies by a lane directly.
template <typename T>
TAVRIC_KERNEL void from_memory(T &object) {
  __asm__("" : "+m"(object));
}

// Column 8 of rows W h .. W h + W - 1.
template <std::size_t W>
TAVRIC_KERNEL void load_last_column(Lane<W> &v, const float *matrix, std::size_t h) {
#pragma GCC unroll 16
  for (std::size_t l = 0; l < W; ++l) v[l] = matrix[(W * h + l) * kNine + 8];
}

// acc[h], whose lanes are rows W h .. W h + W - 1 of a nine-column block of
// rows 0..7, = the sum over m ascending of column m times scalars[m *
// stride], each lane its own chain from +0: columns 0..7 from the block's
// transpose, column 8 from ninth.
template <std::size_t W>
TAVRIC_KERNEL void sum_columns_of_rows(const Lane<W> (&columns)[8][8 / W], const Lane<W> (&ninth)[8 / W],
                                       const float *scalars, std::size_t stride, Lane<W> (&acc)[8 / W]) {
  constexpr std::size_t kBlocks = 8 / W;
#pragma GCC unroll 16
  for (std::size_t h = 0; h < kBlocks; ++h) acc[h] = Lane<W>{};
#pragma GCC unroll 16
  for (std::size_t m = 0; m < kNine; ++m) {
    const float s = scalars[m * stride];
#pragma GCC unroll 16
    for (std::size_t h = 0; h < kBlocks; ++h) acc[h] += (m < 8 ? columns[m][h] : ninth[h]) * s;
  }
}

// out = P u.
template <std::size_t W>
TAVRIC_KERNEL void multiply_nine_kernel(const float *matrix, const float *vector, float *out) {
  typedef Lane<W> F;
  constexpr std::size_t kBlocks = 8 / W;
  F rows[8][kBlocks], columns[8][kBlocks];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 8; ++i) {
#pragma GCC unroll 16
    for (std::size_t b = 0; b < kBlocks; ++b) __builtin_memcpy(&rows[i][b], matrix + i * kNine + W * b, sizeof(F));
  }
  transpose_block(rows, columns);
  F ninth[kBlocks];
#pragma GCC unroll 16
  for (std::size_t h = 0; h < kBlocks; ++h) load_last_column<W>(ninth[h], matrix, h);
  F acc[kBlocks];
  sum_columns_of_rows<W>(columns, ninth, vector, 1, acc);
#pragma GCC unroll 16
  for (std::size_t h = 0; h < kBlocks; ++h) __builtin_memcpy(out + W * h, &acc[h], sizeof(F));
  float last = 0.0f;
#pragma GCC unroll 16
  for (std::size_t m = 0; m < kNine; ++m) last += matrix[8 * kNine + m] * vector[m];
  out[8] = last;
}

// next = scale (I - k u^T) P + Q.
template <std::size_t W>
TAVRIC_KERNEL void update_nine_kernel(const float *covariance, float *next, const float *identity, const double *noise,
                                      const float *gain, const float *u, float scale, bool scaled) {
  typedef Lane<W> F;
  typedef WideLane<W> D;
  constexpr std::size_t kBlocks = 8 / W;
  // x = scale (I - k u^T), each lane the scalar expression.
  F uBlocks[kBlocks];
#pragma GCC unroll 16
  for (std::size_t b = 0; b < kBlocks; ++b) __builtin_memcpy(&uBlocks[b], u + W * b, sizeof(F));
  F x[kNine][kBlocks];
  float xLast[kNine];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kNine; ++i) {
#pragma GCC unroll 16
    for (std::size_t b = 0; b < kBlocks; ++b) {
      F id;
      __builtin_memcpy(&id, identity + i * kNine + W * b, sizeof(F));
      const F t = id - gain[i] * uBlocks[b];
      x[i][b] = scaled ? t * scale : t;
    }
    const float t = identity[i * kNine + 8] - gain[i] * u[8];
    xLast[i] = scaled ? t * scale : t;
  }
  // x once more by rows in memory, for the broadcasts of the row sums.
  float xRows[kNine][kNine];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kNine; ++i) {
#pragma GCC unroll 16
    for (std::size_t b = 0; b < kBlocks; ++b) __builtin_memcpy(&xRows[i][W * b], &x[i][b], sizeof(F));
    xRows[i][8] = xLast[i];
  }
  if constexpr (W == 8) from_memory(xRows);

    // Columns 0..7, a row at a time.
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kNine; ++i) {
    F acc[kBlocks] = {};
#pragma GCC unroll 16
    for (std::size_t m = 0; m < kNine; ++m) {
      const float xm = xRows[i][m];
#pragma GCC unroll 16
      for (std::size_t b = 0; b < kBlocks; ++b) {
        F p;
        __builtin_memcpy(&p, covariance + m * kNine + W * b, sizeof(F));
        acc[b] += xm * p;
      }
    }
    // Widening is exact and each lane adds and narrows once, as the scalar
    // conversion does.
#pragma GCC unroll 16
    for (std::size_t b = 0; b < kBlocks; ++b) {
      D q;
      __builtin_memcpy(&q, noise + i * kNine + W * b, sizeof(D));
      const F sum = __builtin_convertvector(__builtin_convertvector(acc[b], D) + q, F);
      __builtin_memcpy(next + i * kNine + W * b, &sum, sizeof(F));
    }
  }

  // Column 8 of rows 0..7: the lanes are the rows, so x is needed by columns.
  F rows[8][kBlocks], xColumns[8][kBlocks];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 8; ++i) {
#pragma GCC unroll 16
    for (std::size_t b = 0; b < kBlocks; ++b) rows[i][b] = x[i][b];
  }
  transpose_block(rows, xColumns);
  F xNinth[kBlocks];
#pragma GCC unroll 16
  for (std::size_t h = 0; h < kBlocks; ++h) __builtin_memcpy(&xNinth[h], xLast + W * h, sizeof(F));
  F acc[kBlocks];
  sum_columns_of_rows<W>(xColumns, xNinth, covariance + 8, kNine, acc);
#pragma GCC unroll 16
  for (std::size_t h = 0; h < kBlocks; ++h) {
#pragma GCC unroll 16
    for (std::size_t l = 0; l < W; ++l) {
      const std::size_t at = (W * h + l) * kNine + 8;
      next[at] = static_cast<float>(static_cast<double>(acc[h][l]) + noise[at]);
    }
  }
  float last = 0.0f;
#pragma GCC unroll 16
  for (std::size_t m = 0; m < kNine; ++m) {
    last += xRows[8][m] * covariance[m * kNine + 8];
  }
  next[80] = static_cast<float>(static_cast<double>(last) + noise[80]);
}

// The canceller's step up to the update, the order of every sum as in the
// general path of KalmanFilter_evaluate: the gain into gain and k, the
// weights moved, u copied into uu for the update; returns the error. The gain
// stays in registers for the update; it is stored once, for the caller.
template <std::size_t W>
TAVRIC_KERNEL float gain_nine_kernel(const float *covariance, const float *u, const float *d, float *gain,
                                     float *weights, float (&k)[kNine], float (&uu)[kNine]) {
  float w[kNine];
  __builtin_memcpy(uu, u, sizeof uu);
  __builtin_memcpy(w, weights, sizeof w);
  multiply_nine_kernel<W>(covariance, uu, k);
  float denominator = 1.0f;
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kNine; ++i) denominator += k[i] * uu[i];
  float error = d[kNine / 2];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kNine; ++i) {
    k[i] = k[i] / denominator;
    error = error - uu[i] * w[i];
  }
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kNine; ++i) w[i] = w[i] + k[i] * error;
  __builtin_memcpy(gain, k, sizeof k);
  __builtin_memcpy(weights, w, sizeof w);
  return error;
}

template <std::size_t W>
TAVRIC_KERNEL float adapt_nine_kernel(const float *covariance, float *next, const float *identity, const double *noise,
                                      const float *u, const float *d, float *gain, float *weights, float scale) {
  float k[kNine], uu[kNine];
  const float error = gain_nine_kernel<W>(covariance, u, d, gain, weights, k, uu);
  update_nine_kernel<W>(covariance, next, identity, noise, k, uu, scale, true);
  return error;
}

}  // namespace

namespace tavric::dsp {
namespace {

constexpr std::size_t kNineWeights = 9;

void multiply_nine_readable(const float *matrix, const float *vector, float *out) {
  multiply_matrix_vector(matrix, vector, out, kNineWeights);
}
void update_nine_readable(const float *covariance, float *next, const float *identity, const double *noise,
                          const float *gain, const float *u, float scale, bool scaled) {
  float row[kNineWeights];
  update_covariance_plain(covariance, next, identity, noise, gain, u, row, scale, scaled, kNineWeights);
}
float adapt_nine_readable(const float *covariance, float *next, const float *identity, const double *noise,
                          const float *u, const float *d, float *gain, float *weights, float scale) {
  float row[kNineWeights];
  return adapt_readable(covariance, next, identity, noise, u, d, gain, weights, row, scale, kNineWeights);
}

void multiply_nine_baseline(const float *matrix, const float *vector, float *out) {
  multiply_nine_kernel<4>(matrix, vector, out);
}
void update_nine_baseline(const float *covariance, float *next, const float *identity, const double *noise,
                          const float *gain, const float *u, float scale, bool scaled) {
  update_nine_kernel<4>(covariance, next, identity, noise, gain, u, scale, scaled);
}
float adapt_nine_baseline(const float *covariance, float *next, const float *identity, const double *noise,
                          const float *u, const float *d, float *gain, float *weights, float scale) {
  return adapt_nine_kernel<4>(covariance, next, identity, noise, u, d, gain, weights, scale);
}

#if defined(TAVRIC_AVX2_BUILDS)
// (An AVX-512 build, a whole row in one sixteen-lane block, measured slower
// than this one.)
__attribute__((target("avx2"))) void multiply_nine_avx2(const float *matrix, const float *vector, float *out) {
  multiply_nine_kernel<8>(matrix, vector, out);
}
__attribute__((target("avx2"))) void update_nine_avx2(const float *covariance, float *next, const float *identity,
                                                      const double *noise, const float *gain, const float *u,
                                                      float scale, bool scaled) {
  update_nine_kernel<8>(covariance, next, identity, noise, gain, u, scale, scaled);
}
__attribute__((target("avx2"))) float adapt_nine_avx2(const float *covariance, float *next, const float *identity,
                                                      const double *noise, const float *u, const float *d, float *gain,
                                                      float *weights, float scale) {
  return adapt_nine_kernel<8>(covariance, next, identity, noise, u, d, gain, weights, scale);
}
#endif

const NineKernels kReadableNine = {multiply_nine_readable, update_nine_readable, adapt_nine_readable};
const NineKernels kBaselineNine = {multiply_nine_baseline, update_nine_baseline, adapt_nine_baseline};
#if defined(TAVRIC_AVX2_BUILDS)
const NineKernels kAvx2Nine = {multiply_nine_avx2, update_nine_avx2, adapt_nine_avx2};
#endif

}  // namespace

const NineKernels *nine_kernels(NinePath path) {
  switch (path) {
    case NinePath::kReadable: return &kReadableNine;
    case NinePath::kBaseline: return &kBaselineNine;
    case NinePath::kAvx2:
#if defined(TAVRIC_AVX2_BUILDS)
      if (hasAvx2()) return &kAvx2Nine;
#endif
      return nullptr;
  }
  return nullptr;
}

NinePath nine_path() {
#if defined(TAVRIC_KALMAN_PATH)
  // A build that pins the path, to measure what each kernel is worth.
  const auto pinned = static_cast<NinePath>(TAVRIC_KALMAN_PATH);
  if (nine_kernels(pinned) != nullptr) return pinned;
#endif
  return nine_kernels(NinePath::kAvx2) != nullptr ? NinePath::kAvx2 : NinePath::kBaseline;
}

}  // namespace tavric::dsp
