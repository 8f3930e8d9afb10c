// Pieces shared by the two Kalman cancellers.
#pragma once

#include <cstddef>
#include <cstdlib>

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

// next = scale * (I - k u^T) * P + Q, one row at a time through `row`; the
// product sums in single precision, adding Q is done in double.
template <typename Noise>
void update_covariance(float *covariance, float *next, const float *identity, const Noise *noise, const float *gain,
                       const float *u, float *row, float scale, bool scaled, std::size_t n) {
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

}  // namespace tavric::dsp
