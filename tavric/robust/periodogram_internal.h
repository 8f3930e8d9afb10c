// The power spectrum the robust analytics take of a windowed frame: a real
// transform (KISS FFT) over a zero-padded frame and the power of each bin.
#ifndef TAVRIC_ROBUST_PERIODOGRAM_INTERNAL_H
#define TAVRIC_ROBUST_PERIODOGRAM_INTERNAL_H

#include <kiss_fftr.h>

#include <cstdlib>

namespace tavric::robust {

// Lives inside a calloc'ed record: all members start zero, allocate() fills
// them and release() gives them back (both safe on a zeroed or half-made
// one), so the owner's _init and _dealloc stay its only way in and out.
struct PowerSpectrum {
  int size;                // transform length, even
  int bins;                // size / 2 + 1
  float *frame;            // [size]: the caller writes the windowed samples
  kiss_fft_cpx *spectrum;  // [bins]
  kiss_fftr_cfg fft;

  // False when memory is short; the owner then releases it with the rest.
  bool allocate(int n) {
    size = n;
    bins = n / 2 + 1;
    frame = static_cast<float *>(std::calloc(static_cast<size_t>(n), sizeof(float)));
    spectrum = static_cast<kiss_fft_cpx *>(std::calloc(static_cast<size_t>(bins), sizeof(kiss_fft_cpx)));
    fft = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    return frame != nullptr && spectrum != nullptr && fft != nullptr;
  }
  void release() {
    std::free(frame);
    std::free(spectrum);
    kiss_fftr_free(fft);
    frame = nullptr;
    spectrum = nullptr;
    fft = nullptr;
  }
  // Transforms frame[0..filled) with zeros after it.
  void transform(int filled) {
    for (int k = filled; k < size; ++k) frame[k] = 0.0f;
    kiss_fftr(fft, frame, spectrum);
  }
  // |X_b|^2, the single-precision transform squared in double.
  double power(int b) const {
    const double re = spectrum[b].r, im = spectrum[b].i;
    return re * re + im * im;
  }
};

}  // namespace tavric::robust

#endif
