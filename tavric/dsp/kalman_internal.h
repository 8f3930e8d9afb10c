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
    // Each entry still sums over m in ascending order; running m in the outer
    // loop walks P by rows and lets the l loop vectorise.
    float *out = next + i * n;
    for (std::size_t l = 0; l < n; ++l) out[l] = 0.0f;
    for (std::size_t m = 0; m < n; ++m) {
      const float tm = row[m];
      const float *pm = covariance + m * n;
      for (std::size_t l = 0; l < n; ++l) out[l] += tm * pm[l];
    }
    for (std::size_t l = 0; l < n; ++l)
      out[l] = static_cast<float>(static_cast<double>(out[l]) + static_cast<double>(noise[i * n + l]));
  }
  for (std::size_t j = 0; j < n * n; ++j) covariance[j] = next[j];
}

}  // namespace tavric::dsp
