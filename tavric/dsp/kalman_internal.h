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
    // order a dot product takes; four of them advance side by side in
    // registers instead of one dependent chain at a time. Same roundings.
    float *sums = next + i * n;
    std::size_t l = 0;
    for (; l + 4 <= n; l += 4) {
      float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
      for (std::size_t m = 0; m < n; ++m) {
        const float r = row[m];
        const float *c = covariance + m * n + l;
        s0 += r * c[0];
        s1 += r * c[1];
        s2 += r * c[2];
        s3 += r * c[3];
      }
      sums[l] = s0;
      sums[l + 1] = s1;
      sums[l + 2] = s2;
      sums[l + 3] = s3;
    }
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
