// ks_audio/hueline/analyzer.hpp: the measuring half of the Hueline colouring. Fed with every
// block of one analysis pass, it takes a 4096-point spectrum every 1024 frames and keeps, for
// each such frame, how the energy divides over 24 logarithmic bands from 40 Hz up to
// min(rate ÷ 2, 20 kHz), as 24 bytes. spectral_color turns a frame's bytes into its colour.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ks_audio/fft.hpp"

namespace ks_audio::hueline::analyzer {

inline constexpr std::size_t kBands = 24;
inline constexpr std::size_t kFftSize = 4096;
inline constexpr std::uint64_t kHop = 1024;  // frames between measured frames

// Half-open FFT bin range [first, end) of one band.
using BinRange = std::pair<std::uint32_t, std::uint32_t>;

// The 24 band ranges of a 4096-point FFT at `sample_rate`, lowest band first. Consecutive bands
// share their edge, and above 80 Hz every band holds at least one bin; at 80 Hz or less (no room
// above 40 Hz) every range is (0, 0).
[[nodiscard]] std::array<BinRange, kBands> band_bin_ranges(double sample_rate);

struct Rgb8 {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb8&, const Rgb8&) = default;
};

// The band shares of a whole file: frame k (24 bytes) describes the 4096 frames centred on file
// frame k × 1024. A file of F frames has ceil(F ÷ 1024) + 1 frames; 24 zero bytes mean silent.
struct HuelineFrames {
  std::vector<std::uint8_t> bytes;
  std::uint32_t sample_rate = 0;

  [[nodiscard]] std::size_t frame_count() const noexcept { return bytes.size() / kBands; }
  // The shares of frame i, summing to 1, or all 0 (silent, or i beyond the data).
  [[nodiscard]] std::array<float, kBands> distribution(std::uint64_t frame) const;
  // r, g, b per whole frame.
  [[nodiscard]] std::vector<std::uint8_t> colors() const;

  friend bool operator==(const HuelineFrames&, const HuelineFrames&) = default;
};

// Owned by the peak mipmap builder and fed with the same blocks; one per pass, not shared. All
// buffers and the FFT plan are made in the constructor; push costs one FFT per channel every
// 1024 frames and grows the frame bytes by 24 per measured frame.
class Analyzer {
 public:
  Analyzer(std::uint32_t sample_rate, std::size_t channels);

  // Interleaved frames; a trailing partial frame is ignored, nothing happens without channels.
  void push(std::span<const float> samples);

  // The frames of the whole pass. A sound shorter than 4096 frames is measured once, centred
  // between zero padding; unmeasured frames before the first and after the last measured one
  // copy their nearest measured neighbour.
  [[nodiscard]] HuelineFrames finish() &&;

  // The colour of frame i as measured so far: none before the first or after the latest
  // measured frame. Between blocks of the pass, for the growing sketch.
  [[nodiscard]] std::optional<Rgb8> color_so_far(std::uint64_t frame) const;

 private:
  void measure(std::uint64_t index);

  std::uint32_t sample_rate_;  // as given, for the frames
  std::uint32_t rate_;         // at least 1, for the arithmetic
  std::size_t channels_;
  std::array<BinRange, kBands> bands_;
  fft::RealFft fft_;
  std::vector<float> window_;  // kFftSize
  std::vector<float> rings_;   // kFftSize per channel, channel after channel
  std::vector<float> power_;   // kFftSize ÷ 2: one per bin below Nyquist
  std::size_t write_ = 0;      // ring write position
  std::size_t valid_ = 0;      // valid ring samples, at most kFftSize
  std::uint64_t since_last_ = 0;
  std::uint64_t total_ = 0;
  bool measured_ = false;
  std::optional<std::uint64_t> first_index_;
  std::uint64_t last_index_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace ks_audio::hueline::analyzer
