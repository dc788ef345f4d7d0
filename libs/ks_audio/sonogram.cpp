/*
 * Turns interleaved audio into a picture of level by time and frequency, one byte per cell. Pushed
 * samples are mixed to mono and buffered; whenever a full window is available, one column is
 * transformed, reduced to logarithmically spaced rows and appended to the output. Column k is
 * centred on frame k × hop, which is why the buffer starts with half a window of silence and is
 * padded again at the end. Finishing hands the collected data over, so it comes last and ends the
 * builder's use.
 */
#include "ks_audio/sonogram.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "ks_core/numeric.hpp"

namespace ks_audio::spectro {

namespace {

constexpr float kTwoPi = 6.2831855f;  // 2π in single precision, as the window is defined
constexpr std::size_t kCompactStep = 32768;

// round(x) for x in 0..255, halves away from zero, without a call into libm: x − ⌊x⌋ is exact
// in that range.
std::uint8_t round_byte(float x) {
  const auto whole = static_cast<std::uint32_t>(x);
  const std::uint32_t r = whole + (x - static_cast<float>(whole) >= 0.5f ? 1u : 0u);
  return static_cast<std::uint8_t>(r > 255 ? 255 : r);
}

// Row frequencies spaced logarithmically from min_hz up to half the rate, each row reading the
// bins between the geometric midpoints to its neighbours. Single precision throughout.
std::vector<BinRange> make_row_bins(std::uint32_t sample_rate, std::size_t rows, std::size_t n, float min_hz) {
  const float r = static_cast<float>(sample_rate);
  // The ratio of top to bottom frequency is held at 2 or more, so the rows still rise when half
  // the rate is close to or below min_hz. min_hz is a divisor and must be above 0.
  const float base = std::max(r * 0.5f, 2.0f * min_hz) / min_hz;
  const float d = static_cast<float>(std::max<std::size_t>(rows, 2) - 1);
  std::vector<float> f(rows);
  for (std::size_t i = 0; i < rows; ++i) f[i] = min_hz * std::pow(base, static_cast<float>(i) / d);
  const auto bins = static_cast<std::int64_t>(n / 2 + 1);
  const float per_hz = static_cast<float>(n);
  const float rate = static_cast<float>(std::max<std::uint32_t>(sample_rate, 1));
  std::vector<BinRange> out(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // The first row starts at its own frequency and the last one ends at its own, having no
    // neighbour there.
    const float lower = std::sqrt(f[i] * f[i == 0 ? 0 : i - 1]);
    const float upper = std::sqrt(f[i] * f[std::min(i + 1, rows - 1)]);
    const auto lo_raw = ks_core::saturating_round<std::int64_t>(lower * per_hz / rate);
    const auto hi_raw = ks_core::saturating_round<std::int64_t>(upper * per_hz / rate);
    // Bin 0, the constant part, is left out, and each row gets at least one bin. At 48,000 Hz and
    // n = 2048, edges of 1000 and 1100 Hz give bins 43 to 46; edges of 40 and 42 Hz both round to
    // 2 and are widened to bin 2 alone. The last two limits keep the range inside the spectrum.
    const std::int64_t lo1 = std::max<std::int64_t>(lo_raw, 1);
    const std::int64_t hi1 = std::max(hi_raw, lo1 + 1);
    const std::int64_t lo = std::max<std::int64_t>(std::min(lo1, bins - 1), 0);
    const std::int64_t hi = std::max(std::min(hi1, bins), lo + 1);
    out[i] = {static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)};
  }
  return out;
}

}  // namespace

// A size of at least 2 keeps the window's divisor n_ − 1 above 0, and a hop between 1 and n_ makes
// columns advance without skipping samples. The later initialisers read n_, so it must be declared
// before those members.
Stft::Stft(std::uint32_t sample_rate, const SpectroConfig& config)
    : n_(static_cast<std::size_t>(std::max<std::uint64_t>(config.fft_size, 2))),
      hop_(config.hop == 0 ? 1 : std::min<std::uint64_t>(config.hop, n_)),
      min_db_(config.min_db),
      max_db_(config.max_db),
      window_(n_),
      row_bins_(make_row_bins(sample_rate, static_cast<std::size_t>(std::max<std::uint64_t>(config.rows, 2)), n_,
                              config.min_hz)),
      fft_(n_) {
  const float span = static_cast<float>(n_ - 1);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n_; ++i) {
    window_[i] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(i) / span);
    sum += window_[i];
  }
  // In an unnormalised transform a sine of amplitude 1 centred on a bin has a magnitude of about
  // half the window sum, so this factor brings it to about 1, or 0 dB. For n_ = 2048 the sum is
  // about 1023.5. The lower limit matters for n_ = 2, where the sum is about 0.
  scale_ = 2.0f / std::max(sum, 1.0f);
}

// Input beyond n_ samples is ignored. A single NaN or infinite sample spoils the mean and with it
// every bin, and the column then falls to the level floor.
void Stft::column(std::span<const float> samples, std::span<std::uint8_t> out) {
  const std::size_t count = std::min(samples.size(), n_);
  samples = samples.first(count);
  float mean = 0.0f;
  if (count > 0) {
    // Eight partial sums, added up in a fixed order: one serial chain of 2048 additions would
    // cost more than the rest of the column.
    std::array<float, 8> lanes{};
    std::size_t i = 0;
    for (; i + lanes.size() <= count; i += lanes.size())
      for (std::size_t l = 0; l < lanes.size(); ++l) lanes[l] += samples[i + l];
    for (; i < count; ++i) lanes[0] += samples[i];
    for (const float v : lanes) mean += v;
    mean /= static_cast<float>(count);
  }
  const auto in = fft_.input();
  // Without a usable transform the column is black, and the caller still gets a complete column.
  if (in.empty()) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return;
  }
  for (std::size_t i = 0; i < count; ++i) in[i] = (samples[i] - mean) * window_[i];
  // Missing samples count as silence, shifted by the same mean as the real ones.
  for (std::size_t i = count; i < n_; ++i) in[i] = (0.0f - mean) * window_[i];
  if (!fft_.forward()) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return;
  }
  const auto bins = fft_.spectrum();
  const float range = std::max(max_db_ - min_db_, 1.0f);
  // Bytes of out beyond the configured rows are left as they were.
  const std::size_t rows = std::min(out.size(), row_bins_.size());
  for (std::size_t r = 0; r < rows; ++r) {
    // The largest squared magnitude, rooted once: the root is monotonic, so this is exactly
    // the largest magnitude.
    float m2 = 0.0f;
    for (std::uint32_t k = row_bins_[r].first; k < row_bins_[r].second; ++k) {
      const float p = bins[k].re * bins[k].re + bins[k].im * bins[k].im;
      if (p > m2) m2 = p;  // a NaN never wins
    }
    const float m = std::sqrt(m2);
    float a = scale_ * m;
    // The floor of −180 dB keeps log10 away from 0. As an example of the scaling, a = 0.1 is −20
    // dB, which between −100 and 0 dB gives 0.8 and the byte 204.
    if (!(a > 1e-9f)) a = 1e-9f;
    float v = (20.0f * std::log10(a) - min_db_) / range;
    if (!(v > 0.0f)) v = 0.0f;  // NaN too
    if (v > 1.0f) v = 1.0f;
    out[r] = round_byte(v * 255.0f);
  }
}

// dropped_ is the frame number of mono_[0]. It starts at minus half a window to match the silence
// put in front, so frame 0 sits at the centre of column 0.
SpectroBuilder::SpectroBuilder(std::uint32_t sample_rate, std::size_t channels, const SpectroConfig& config)
    : stft_(sample_rate, config),
      sample_rate_(sample_rate),
      channels_(std::max<std::size_t>(channels, 1)),
      mono_(stft_.fft_size() / 2, 0.0f),
      dropped_(-static_cast<std::int64_t>(stft_.fft_size() / 2)) {}

// Samples are read as whole frames; a trailing incomplete frame is discarded, not kept for the
// next call.
void SpectroBuilder::push(std::span<const float> samples) {
  const std::size_t frames = samples.size() / channels_;
  const float ch = static_cast<float>(channels_);
  const float* s = samples.data();
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels_; ++c) sum += *s++;
    mono_.push_back(sum / ch);
  }
  frames_ += frames;
  emit(std::numeric_limits<std::uint64_t>::max());
}

void SpectroBuilder::emit(std::uint64_t limit) {
  const std::size_t n = stft_.fft_size();
  const auto half = static_cast<std::int64_t>(n / 2);
  const auto start_of = [&](std::uint64_t k) { return static_cast<std::int64_t>(k * stft_.hop()) - half - dropped_; };
  const std::size_t rows = stft_.rows();
  bool computed = false;
  while (columns_ < limit) {
    const std::int64_t start = start_of(columns_);
    // With n = 2048 and a hop of 512, column 0 needs 1024 pushed frames and column 1 needs 1536.
    if (start < 0 || static_cast<std::size_t>(start) + n > mono_.size()) break;
    // Grown before the span is taken, as resizing may move the storage.
    data_.resize(data_.size() + rows, 0);
    stft_.column(std::span(mono_).subspan(static_cast<std::size_t>(start), n), std::span(data_).last(rows));
    ++columns_;
    computed = true;
  }
  if (!computed) return;
  const std::int64_t next = start_of(columns_);
  const std::size_t prefix = next <= 0 ? 0 : std::min(static_cast<std::size_t>(next), mono_.size());
  // Erasing shifts the remaining samples, so it waits until a large prefix is unused. dropped_
  // rises by the same amount, which keeps start_of correct.
  if (prefix >= kCompactStep) {
    mono_.erase(mono_.begin(), mono_.begin() + static_cast<std::ptrdiff_t>(prefix));
    dropped_ += static_cast<std::int64_t>(prefix);
  }
}

Spectrogram SpectroBuilder::finish() && {
  // Counts the centres from frame 0 up to the length: 1000 frames with a hop of 512 give 2
  // columns, at 0 and 512. The count also stops emit from adding columns made of padding alone.
  const std::uint64_t columns = frames_ == 0 ? 0 : frames_ / stft_.hop() + 1;
  // The last centre is at most frames_, so one window of silence is enough to complete its column.
  mono_.resize(mono_.size() + stft_.fft_size(), 0.0f);
  emit(columns);
  Spectrogram out;
  out.data = std::move(data_);
  out.hop = stft_.hop();
  out.columns = columns_;
  out.rows = stft_.rows();
  out.sample_rate = sample_rate_;
  return out;
}

}  // namespace ks_audio::spectro
