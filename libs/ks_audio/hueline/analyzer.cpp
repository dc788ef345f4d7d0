/*
 * Interleaved samples are split into one ring per channel; whenever a window is due, push() calls
 * measure(), which adds up the channels' power spectra, groups them into bands and stores each
 * band's share as a byte. finish() fills the frames no window was centred on and moves the bytes
 * out, so it comes last. color_so_far() reads the same bytes while the pass is still running. The
 * rings share one write position and the FFT buffers are reused for each channel in turn.
 */
#include "ks_audio/hueline/analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "ks_audio/hueline/hueline.hpp"
#include "ks_core/numeric.hpp"

namespace ks_audio::hueline::analyzer {

namespace {

constexpr double kLowHz = 40.0;
constexpr double kHighHz = 20000.0;
constexpr double kSilenceDb = -72.0;
constexpr double kEnergyExponent = 0.75;
constexpr float kWindowGain = 0.8164966f;  // √(2/3) in single precision

std::uint8_t channel_byte(double x) { return ks_core::saturating_round<std::uint8_t>(x * 255.0); }

Rgb8 to_rgb8(const Rgb& c) { return {channel_byte(c.r), channel_byte(c.g), channel_byte(c.b)}; }

}  // namespace

std::array<BinRange, kBands> band_bin_ranges(double sample_rate) {
  std::array<BinRange, kBands> out{};
  const double r = sample_rate;
  const double hi = std::min(r * 0.5, kHighHz);
  // Written as a negation so that a NaN rate also ends here, with every range empty.
  if (!(hi > kLowHz)) return out;
  const double n = static_cast<double>(kFftSize);
  std::array<std::int64_t, kBands + 1> edge{};
  for (std::size_t i = 0; i <= kBands; ++i) {
    const double e = kLowHz * std::pow(hi / kLowHz, static_cast<double>(i) / static_cast<double>(kBands));
    const double pos = e * n / r;
    // At 192000 Hz edges 1 and 2 fall at bins 1.11 and 1.43 and both round up to 2; the second is
    // then raised to 3, so band 1 is [2, 3). The lowest edge starts at 1 to keep DC out.
    std::int64_t b = ks_core::saturating_cast<std::int64_t>(i == 0 ? std::floor(pos) : std::ceil(pos));
    // Logarithmic edges crowd together at the bottom: each edge keeps one bin above the last.
    const std::int64_t floor_bin = i == 0 ? 1 : edge[i - 1] + 1;
    // Inner edges stop at 2047 so the last band still has a bin; 2048 is an exclusive end,
    // matching the size of power_.
    const std::int64_t ceiling = i == kBands ? 2048 : 2047;
    b = std::min(std::max(b, floor_bin), ceiling);
    edge[i] = b;
  }
  for (std::size_t i = 0; i < kBands; ++i)
    out[i] = {static_cast<std::uint32_t>(edge[i]), static_cast<std::uint32_t>(edge[i + 1])};
  return out;
}

namespace {

// The shares of one frame's bytes: each byte is the square root of its band's share.
std::array<float, kBands> shares(const std::uint8_t* b) {
  std::array<float, kBands> v{};
  float total = 0.0f;
  for (std::size_t i = 0; i < kBands; ++i) {
    const float x = static_cast<float>(b[i]) / 255.0f;
    v[i] = x * x;
    total += v[i];
  }
  // Dividing by the total removes the rounding error of the bytes from the sum; a silent frame
  // stays all zero instead of dividing by zero.
  if (total > 0.0f)
    for (float& x : v) x /= total;
  return v;
}

}  // namespace

std::array<float, kBands> HuelineFrames::distribution(std::uint64_t frame) const {
  if (frame >= frame_count()) return {};
  return shares(bytes.data() + frame * kBands);
}

std::vector<std::uint8_t> HuelineFrames::colors() const {
  std::vector<std::uint8_t> out;
  out.reserve(frame_count() * 3);
  for (std::size_t f = 0; f < frame_count(); ++f) {
    const auto d = distribution(f);
    const Rgb8 c = to_rgb8(spectral_color(d));
    out.insert(out.end(), {c.r, c.g, c.b});
  }
  return out;
}

// bands_ is computed from rate_, so rate_ must stay declared before it. A rate of 0 becomes 1,
// which leaves every band empty.
Analyzer::Analyzer(std::uint32_t sample_rate, std::size_t channels)
    : sample_rate_(sample_rate),
      rate_(std::max<std::uint32_t>(sample_rate, 1)),
      channels_(channels),
      bands_(band_bin_ranges(static_cast<double>(rate_))),
      fft_(kFftSize),
      window_(kFftSize),
      rings_(kFftSize * channels),
      power_(kFftSize / 2) {
  for (std::size_t j = 0; j < kFftSize; ++j) {
    // Dividing by 4096 rather than 4095 makes the window periodic over the transform length, with
    // its peak at j = 2048.
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / 4096.0);
    window_[j] = static_cast<float>(hann) * kWindowGain;
  }
}

void Analyzer::push(std::span<const float> samples) {
  if (channels_ == 0) return;
  const std::size_t frames = samples.size() / channels_;
  const float* s = samples.data();
  // Run by run up to the next ring wrap or measurement, whichever comes first.
  for (std::size_t f = 0; f < frames;) {
    // Frames left until the next measurement: the rest of the first window, then the rest of the
    // hop. It is at least 1 here, because a measurement resets since_last_ at once, so the loop
    // always advances.
    const std::size_t due = valid_ < kFftSize ? kFftSize - valid_ : static_cast<std::size_t>(kHop - since_last_);
    const std::size_t run = std::min({frames - f, kFftSize - write_, due});
    for (std::size_t c = 0; c < channels_; ++c) {
      float* ring = rings_.data() + c * kFftSize + write_;
      const float* x = s + f * channels_ + c;
      for (std::size_t j = 0; j < run; ++j) ring[j] = x[j * channels_];
    }
    f += run;
    write_ = (write_ + run) % kFftSize;
    valid_ = std::min(valid_ + run, kFftSize);
    since_last_ += run;
    total_ += run;
    // The first window is complete at 4096 frames and gets index 2, the next at 5120 gets 3;
    // indices 0 and 1 are left to finish().
    if (valid_ == kFftSize && (!measured_ || since_last_ >= kHop)) {
      since_last_ = 0;
      measured_ = true;
      // The window's centre lies 2048 frames back: frame index (total − 2048) ÷ 1024.
      const double r = static_cast<double>(rate_);
      const double t = static_cast<double>(total_) / r - 2048.0 / r;
      if (t < 0.0) continue;
      const double index = std::round(r / 1024.0 * t);
      if (index < 0.0) continue;
      measure(ks_core::saturating_cast<std::uint64_t>(index));
    }
  }
}

void Analyzer::measure(std::uint64_t index) {
  // Recorded before the silence test, so a silent frame counts as measured and finish() does not
  // paint a neighbour over it.
  if (!first_index_) first_index_ = index;
  last_index_ = std::max(last_index_, index);

  // Channels are added as power, not as samples, so that opposite phases do not cancel.
  std::fill(power_.begin(), power_.end(), 0.0f);
  float peak = 0.0f;
  const auto in = fft_.input();
  for (std::size_t c = 0; c < channels_; ++c) {
    const float* ring = rings_.data() + c * kFftSize;
    // Eight running peaks instead of one: the same maximum without one long dependency chain.
    std::array<float, 8> lanes{};
    for (std::size_t j = 0; j < kFftSize; j += lanes.size())
      for (std::size_t l = 0; l < lanes.size(); ++l) {
        const float a = std::fabs(ring[j + l]);
        lanes[l] = a > lanes[l] ? a : lanes[l];  // a NaN never wins
      }
    for (const float a : lanes) peak = a > peak ? a : peak;
    if (!fft_.ok()) return;  // no plan: the frame stays silent
    // Oldest sample first: the ring from the write position on, then its start.
    const std::size_t older = kFftSize - write_;
    for (std::size_t j = 0; j < older; ++j) in[j] = ring[write_ + j] * window_[j];
    for (std::size_t j = 0; j < write_; ++j) in[older + j] = ring[j] * window_[older + j];
    if (!fft_.forward()) return;
    const auto bins = fft_.spectrum();
    // DC and Nyquist are left out. The factor 2, like the window gain and the division by channels
    // below, scales all bands alike and cancels in the shares.
    for (std::size_t k = 1; k < kFftSize / 2; ++k) {
      const float re = 2.0f * bins[k].re;
      const float im = 2.0f * bins[k].im;
      power_[k] += re * re + im * im;
    }
  }
  // The peak over all channels decides: below about 0.00025 of full scale the frame stays silent.
  // Testing for zero first keeps log10 away from it.
  if (!(peak > 0.0f) || 20.0 * std::log10(static_cast<double>(peak)) < kSilenceDb) return;

  std::array<float, kBands> energy{};
  const float ch = static_cast<float>(channels_);
  for (std::size_t b = 0; b < kBands; ++b) {
    const auto [first, end] = bands_[b];
    if (first >= end) continue;
    float sum = 0.0f;
    for (std::uint32_t k = first; k < end; ++k) sum += power_[k] / ch;
    // Also turns a NaN sum into 0, so one bad band cannot spoil the total.
    if (!(sum > 0.0f)) sum = 0.0f;
    // The exponent narrows the gap between loud and quiet bands: 16 times the power counts 8
    // times.
    energy[b] = static_cast<float>(std::pow(static_cast<double>(sum), kEnergyExponent));
  }
  float total = 0.0f;
  for (const float e : energy) total += e;
  if (!(total > 0.0f)) return;

  const std::size_t need = (static_cast<std::size_t>(index) + 1) * kBands;
  // Frames skipped as silent before this one are filled with zeros by the same resize.
  if (bytes_.size() < need) bytes_.resize(need, 0);
  std::uint8_t* out = bytes_.data() + static_cast<std::size_t>(index) * kBands;
  for (std::size_t b = 0; b < kBands; ++b) {
    float share = energy[b] / total;
    if (!(share > 0.0f)) share = 0.0f;
    // The square root spends more byte steps on small shares: 0.04 is stored as 51, where a linear
    // byte would hold 10.
    out[b] = ks_core::saturating_cast<std::uint8_t>(std::round(std::sqrt(share) * 255.0f));
  }
}

HuelineFrames Analyzer::finish() && {
  if (!measured_ && total_ > 0 && channels_ > 0 && valid_ > 0 && valid_ < kFftSize) {
    // A sound shorter than one window: centre it between zero padding and measure it once.
    const std::size_t shift = (kFftSize - valid_) / 2;
    for (std::size_t c = 0; c < channels_; ++c) {
      auto ring = std::span(rings_).subspan(c * kFftSize, kFftSize);
      std::rotate(ring.begin(), ring.end() - static_cast<std::ptrdiff_t>(shift), ring.end());
    }
    write_ = 0;
    measure(0);
  }
  // For 10000 frames n is 10, giving 11 frames; windows measured 2 to 7, so 0 and 1 copy frame 2,
  // and 8 to 10 copy frame 7.
  const std::uint64_t n = total_ / kHop + (total_ % kHop != 0 ? 1 : 0);
  bytes_.resize(static_cast<std::size_t>(n + 1) * kBands, 0);
  if (first_index_) {
    const auto copy_frame = [&](std::uint64_t from, std::uint64_t to) {
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(from * kBands), kBands,
                  bytes_.begin() + static_cast<std::ptrdiff_t>(to * kBands));
    };
    const std::uint64_t head = std::min(*first_index_, n);
    for (std::uint64_t f = 0; f < head; ++f) copy_frame(head, f);
    const std::uint64_t tail = std::min(n, last_index_);
    for (std::uint64_t f = tail + 1; f <= n; ++f) copy_frame(tail, f);
  }
  HuelineFrames out{std::move(bytes_), sample_rate_};
  return out;
}

std::optional<Rgb8> Analyzer::color_so_far(std::uint64_t frame) const {
  if (!first_index_ || frame < *first_index_ || frame > last_index_) return std::nullopt;
  // bytes_ grows only when a frame has sound, so silent frames at the current end have no bytes to
  // read yet.
  if ((frame + 1) * kBands > bytes_.size()) return std::nullopt;
  return to_rgb8(spectral_color(shares(bytes_.data() + frame * kBands)));
}

}  // namespace ks_audio::hueline::analyzer
