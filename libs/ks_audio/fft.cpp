/*
 * Runs a forward real transform through FFmpeg over two buffers the object owns. The constructor
 * allocates and zeroes them and sets up the context; the caller fills the input, calls forward()
 * and reads the bins. A failed setup throws nothing: the context stays null and forward() returns
 * false.
 */
#include "ks_audio/fft.hpp"

#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

namespace ks_audio::fft {

// The library writes its own complex type into memory held as Bin, so the layouts must agree.
static_assert(sizeof(Bin) == sizeof(AVComplexFloat) && alignof(Bin) == alignof(AVComplexFloat));

RealFft::RealFft(std::size_t n) : n_(n) {
  input_ = static_cast<float*>(av_malloc(n * sizeof(float)));
  // Two spare bins past the N ÷ 2 + 1 that are read: the library's SIMD kernels run outside the
  // sanitizers' sight, so a small margin is cheap insurance.
  output_ = static_cast<Bin*>(av_malloc((n / 2 + 3) * sizeof(Bin)));
  if (input_ == nullptr || output_ == nullptr) {
    release();
    return;
  }
  std::memset(input_, 0, n * sizeof(float));
  std::memset(static_cast<void*>(output_), 0, (n / 2 + 3) * sizeof(Bin));
  // Refused sizes keep their zeroed buffers but get no context. The upper bound keeps the cast to
  // int in range.
  if (n < 2 || n % 2 != 0 || n > static_cast<std::size_t>(1) << 30) return;
  const float scale = 1.0f;
  av_tx_fn fn = nullptr;
  AVTXContext* ctx = nullptr;
  if (av_tx_init(&ctx, &fn, AV_TX_FLOAT_RDFT, 0, static_cast<int>(n), &scale, 0) < 0 || fn == nullptr) {
    av_tx_uninit(&ctx);
    return;
  }
  ctx_ = ctx;
  fn_ = fn;
}

RealFft::RealFft(RealFft&& other) noexcept
    : n_(other.n_),
      ctx_(std::exchange(other.ctx_, nullptr)),
      fn_(std::exchange(other.fn_, nullptr)),
      input_(std::exchange(other.input_, nullptr)),
      output_(std::exchange(other.output_, nullptr)) {}

RealFft& RealFft::operator=(RealFft&& other) noexcept {
  if (this != &other) {
    release();
    n_ = other.n_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    fn_ = std::exchange(other.fn_, nullptr);
    input_ = std::exchange(other.input_, nullptr);
    output_ = std::exchange(other.output_, nullptr);
  }
  return *this;
}

RealFft::~RealFft() { release(); }

void RealFft::release() noexcept {
  // These calls accept null and reset the pointer, so releasing twice or after a move does
  // nothing.
  av_tx_uninit(&ctx_);
  fn_ = nullptr;
  av_freep(&input_);
  av_freep(&output_);
}

bool RealFft::forward() noexcept {
  if (ctx_ == nullptr) return false;
  fn_(ctx_, output_, input_, static_cast<std::ptrdiff_t>(sizeof(float)));
  return true;
}

}  // namespace ks_audio::fft
