// ks_audio/fft.hpp: the forward real FFT behind the colour analysis (4096 points) and the
// spectrograms (2048 points). Each owner plans its own transform once, at construction, and
// reuses it for every frame; a transform is not shared between threads.
//
//   ks_audio::fft::RealFft fft(4096);
//   std::ranges::copy(frame, fft.input().begin());
//   if (!fft.forward()) ...  // planning failed: the caller's frame counts as silent
//   use(fft.spectrum()[k].re, fft.spectrum()[k].im);
//
// Bins are unnormalised: bin k is the sum over j of x_j e^(−2πi kj / N).
#pragma once

#include <cstddef>
#include <span>

struct AVTXContext;

namespace ks_audio::fft {

// One complex bin, laid out as FFmpeg's AVComplexFloat.
struct Bin {
  float re = 0.0f;
  float im = 0.0f;
};

class RealFft {
 public:
  // Plans an N-point transform (N even, at least 2). A failed plan is not an error here: the
  // object stays usable, forward() reports false and the spectrum reads as zeros.
  explicit RealFft(std::size_t n);
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  ~RealFft();

  [[nodiscard]] std::size_t size() const noexcept { return n_; }
  [[nodiscard]] bool ok() const noexcept { return ctx_ != nullptr; }

  // N samples, aligned for the SIMD kernels. Its contents after forward() are unspecified:
  // fill it again before the next transform.
  [[nodiscard]] std::span<float> input() noexcept { return {input_, input_ != nullptr ? n_ : 0}; }

  // Transforms input() into spectrum(). False, with the spectrum untouched, when the plan failed.
  [[nodiscard]] bool forward() noexcept;

  // N ÷ 2 + 1 bins, DC first and Nyquist last (empty when the buffers could not be allocated).
  [[nodiscard]] std::span<const Bin> spectrum() const noexcept {
    return {output_, output_ != nullptr ? n_ / 2 + 1 : 0};
  }

 private:
  void release() noexcept;

  std::size_t n_ = 0;
  AVTXContext* ctx_ = nullptr;
  void (*fn_)(AVTXContext*, void*, void*, std::ptrdiff_t) = nullptr;
  float* input_ = nullptr;  // av_malloc: SIMD alignment
  Bin* output_ = nullptr;
};

}  // namespace ks_audio::fft
