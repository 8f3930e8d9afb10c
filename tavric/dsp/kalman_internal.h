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
    for (std::size_t l = 0; l < n; ++l) {
      float sum = 0.0f;
      for (std::size_t m = 0; m < n; ++m) sum += row[m] * covariance[m * n + l];
      next[i * n + l] = static_cast<float>(static_cast<double>(sum) + static_cast<double>(noise[i * n + l]));
    }
  }
  for (std::size_t j = 0; j < n * n; ++j) covariance[j] = next[j];
}

}  // namespace tavric::dsp
