// The Kalman cancellers' arithmetic as the library defines it: plain loops,
// each sum in the order written, the code of record that every faster
// kernel (kalman_filter_fast.cpp) must reproduce bit for bit. Internal, the
// umbrella header leaves it out.
#ifndef TAVRIC_DSP_KALMAN_INTERNAL_H
#define TAVRIC_DSP_KALMAN_INTERNAL_H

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

// next = scale * (I - k u^T) * P + Q (scale only when `scaled`); row holds
// n floats of scratch. Each entry is one single-precision sum over m
// ascending from +0; adding Q is done in double and narrowed once.
template <typename Noise>
void update_covariance_plain(const float *covariance, float *next, const float *identity, const Noise *noise,
                             const float *gain, const float *u, float *row, float scale, bool scaled, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t m = 0; m < n; ++m) {
      const float t = identity[i * n + m] - gain[i] * u[m];
      row[m] = scaled ? t * scale : t;
    }
    for (std::size_t j = 0; j < n; ++j) {
      float sum = 0.0f;
      for (std::size_t m = 0; m < n; ++m) sum += row[m] * covariance[m * n + j];
      next[i * n + j] = static_cast<float>(static_cast<double>(sum) + static_cast<double>(noise[i * n + j]));
    }
  }
}

// The same, the updated matrix also copied back into covariance.
template <typename Noise>
void update_covariance_any(float *covariance, float *next, const float *identity, const Noise *noise, const float *gain,
                           const float *u, float *row, float scale, bool scaled, std::size_t n) {
  update_covariance_plain(covariance, next, identity, noise, gain, u, row, scale, scaled, n);
  for (std::size_t j = 0; j < n * n; ++j) covariance[j] = next[j];
}

// One adapting step of the canceller (kalman_filter.cpp) after its noise has
// been set, for n weights: the gain k = P u / (1 + u^T P u) into gain, the
// prediction error e = d[n / 2] - u^T w, the weights moved by k e, and
// scale (I - k u^T) P + Q into next (covariance keeps the matrix before).
// Returns e.
inline float adapt_readable(const float *covariance, float *next, const float *identity, const double *noise,
                            const float *u, const float *d, float *gain, float *weights, float *row, float scale,
                            std::size_t n) {
  multiply_matrix_vector(covariance, u, gain, n);
  float denominator = 1.0f;
  for (std::size_t i = 0; i < n; ++i) denominator += gain[i] * u[i];
  float error = d[n / 2];
  for (std::size_t i = 0; i < n; ++i) {
    gain[i] = gain[i] / denominator;
    error = error - u[i] * weights[i];
  }
  for (std::size_t i = 0; i < n; ++i) weights[i] = weights[i] + gain[i] * error;
  update_covariance_plain(covariance, next, identity, noise, gain, u, row, scale, true, n);
  return error;
}

// The device canceller's nine weights, one step of the readable code or of a
// faster build of it (kalman_filter_fast.cpp); every path gives the
// readable code's bits.
//   multiply: out = P u.
//   update: next = scale (I - k u^T) P + Q, left in next (the canceller swaps
//     the two matrices instead of copying).
//   adapt: adapt_readable for nine weights.
struct NineKernels {
  void (*multiply)(const float *matrix, const float *vector, float *out);
  void (*update)(const float *covariance, float *next, const float *identity, const double *noise, const float *gain,
                 const float *u, float scale, bool scaled);
  float (*adapt)(const float *covariance, float *next, const float *identity, const double *noise, const float *u,
                 const float *d, float *gain, float *weights, float scale);
};

// The paths: the readable code, the vector kernels built for the SSE2
// baseline (NEON on ARM64, plain scalar code elsewhere), and for AVX2.
enum class NinePath { kReadable, kBaseline, kAvx2 };
inline constexpr NinePath kNinePaths[] = {NinePath::kReadable, NinePath::kBaseline, NinePath::kAvx2};

// The one dispatch: the kernels of a path, null when the path is not part of
// this library or the processor lacks it. Production and the tests both go
// through it.
const NineKernels *nine_kernels(NinePath path);
// The path the canceller takes: the widest this processor runs, unless the
// build pinned one (CMake TAVRIC_KALMAN_KERNELS).
NinePath nine_path();

}  // namespace tavric::dsp

#endif
