// ks_audio/sonogram.hpp: spectrograms as bytes. Stft draws one column (one byte per row, rows on
// a logarithmic frequency axis, 0 at min_db or below and 255 at max_db); SpectroBuilder runs it
// along a whole file during the analysis pass, column k centred on frame k × hop. Preview
// windows use Stft directly for short ranges.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ks_audio/fft.hpp"

namespace ks_audio::spectro {

// The one configuration in use, for cached whole-file spectrograms and windows alike.
struct SpectroConfig {
  std::uint64_t fft_size = 2048;
  std::uint64_t hop = 512;
  std::uint64_t rows = 160;
  float min_hz = 20.0f;
  float min_db = -90.0f;
  float max_db = 0.0f;
};

// Half-open FFT bin range [first, end) read by one row.
using BinRange = std::pair<std::uint32_t, std::uint32_t>;

// Built once per spectrogram (or window) and reused for every column; one thread at a time.
class Stft {
 public:
  // An FFT size below 2 counts as 2, a hop of 0 as 1 (and above the FFT size as the FFT size),
  // fewer than 2 rows as 2.
  Stft(std::uint32_t sample_rate, const SpectroConfig& config);

  [[nodiscard]] std::size_t fft_size() const noexcept { return n_; }
  [[nodiscard]] std::uint64_t hop() const noexcept { return hop_; }
  [[nodiscard]] std::size_t rows() const noexcept { return row_bins_.size(); }
  // Row 0 is the lowest; no row reads the DC bin and none is empty.
  [[nodiscard]] std::span<const BinRange> row_bins() const noexcept { return row_bins_; }

  // One column of rows() bytes into `out` (which must hold that many) from up to fft_size()
  // samples; a shorter slice is zero-padded. The slice's mean is taken out first. Should the
  // FFT have no plan, the column is all zeros.
  void column(std::span<const float> samples, std::span<std::uint8_t> out);

 private:
  std::size_t n_;
  std::uint64_t hop_;
  float min_db_;
  float max_db_;
  float scale_;
  std::vector<float> window_;
  std::vector<BinRange> row_bins_;
  fft::RealFft fft_;
};

struct Spectrogram {
  std::vector<std::uint8_t> data;  // column after column, rows bytes each, row 0 lowest
  std::uint64_t reserved = 0;      // always 0
  std::uint64_t hop = 0;
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
  std::uint32_t sample_rate = 0;
  friend bool operator==(const Spectrogram&, const Spectrogram&) = default;
};

// The whole-file spectrogram of one pass: a file of F frames gets F ÷ hop + 1 columns (none for
// an empty file), both ends zero-padded. The mono buffer is compacted in steps of at least 32768
// samples, so memory stays near one block of the pass.
class SpectroBuilder {
 public:
  SpectroBuilder(std::uint32_t sample_rate, std::size_t channels, const SpectroConfig& config);

  // Interleaved frames, reduced to their channels' mean; a trailing partial frame is ignored.
  void push(std::span<const float> samples);
  [[nodiscard]] Spectrogram finish() &&;

 private:
  void emit(std::uint64_t limit);

  Stft stft_;
  std::uint32_t sample_rate_;
  std::size_t channels_;  // at least 1
  std::vector<float> mono_;
  std::int64_t dropped_;  // samples removed from the buffer's front; starts at −n ÷ 2
  std::vector<std::uint8_t> data_;
  std::uint64_t columns_ = 0;
  std::uint64_t frames_ = 0;
};

}  // namespace ks_audio::spectro
