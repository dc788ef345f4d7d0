// ks_audio/peaks.hpp: the peak pyramid of a sound file, per channel (min, max, RMS), built in
// the one streaming pass over its samples. The finest level sums up 64 frames per point, each
// coarser one four points of the level below, up to a single point. Waveforms at every zoom,
// the sketch and the sync point finder read it; once built it is an immutable value.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ks_audio/hueline/analyzer.hpp"

namespace ks_audio::peaks {

inline constexpr std::uint64_t kBaseFramesPerPoint = 64;
inline constexpr std::uint64_t kLevelFactor = 4;

struct PeakPoint {
  float min = 0.0f;
  float max = 0.0f;
  float rms = 0.0f;
  friend bool operator==(const PeakPoint&, const PeakPoint&) = default;
};

struct Level {
  std::vector<PeakPoint> points;  // point-major: point p of channel c is points[p × channels + c]
  std::uint64_t frames_per_point = kBaseFramesPerPoint;
  std::uint64_t point_count = 0;  // per channel; the last point may cover fewer frames
  std::uint64_t channels = 0;
  std::uint64_t frames = 0;  // of the whole source

  // Points [first, end) of one channel as one point, each weighted by the frames it covers.
  // The range is cut to the level; an empty range or a channel the level lacks gives (0, 0, 0).
  // A NaN extreme is passed over while another point of the range holds a number.
  [[nodiscard]] PeakPoint merge(std::uint64_t first, std::uint64_t end, std::uint64_t channel) const;

  friend bool operator==(const Level&, const Level&) = default;
};

struct Mipmap {
  std::vector<Level> levels;  // finest first; never empty once built; the last has ≤ 1 point
  std::uint64_t channels = 0;
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  friend bool operator==(const Mipmap&, const Mipmap&) = default;
};

// One pass's builder: fed block by block, consumed by finish(). Owns the pass's colour analyzer
// and feeds it every block first. Constant work per sample; the finest level grows as one list
// and each coarser level is allocated once at its final size.
class MipmapBuilder {
 public:
  MipmapBuilder(std::uint32_t sample_rate, std::size_t channels);

  // Interleaved frames of any count; a trailing partial frame is ignored. No channels: no-op.
  void push(std::span<const float> samples);

  [[nodiscard]] std::pair<Mipmap, hueline::analyzer::HuelineFrames> finish() &&;

  // Between blocks, for the growing sketch: the finest points finished so far (laid out as in
  // level 0), the whole frames pushed and the colour analyzer.
  [[nodiscard]] std::span<const PeakPoint> base_points() const noexcept { return base_; }
  [[nodiscard]] std::uint64_t frames_pushed() const noexcept { return frames_; }
  [[nodiscard]] const hueline::analyzer::Analyzer& analyzer() const noexcept { return analyzer_; }

 private:
  struct Accumulator {
    double sum_squares = 0.0;
    std::uint64_t count = 0;
    float min = 0.0f;
    float max = 0.0f;
  };
  void flush();

  hueline::analyzer::Analyzer analyzer_;
  std::vector<Accumulator> acc_;
  std::vector<PeakPoint> base_;
  std::uint64_t in_point_ = 0;  // frames in the current base point, 0 to 63
  std::uint64_t frames_ = 0;
  std::uint32_t sample_rate_;
  std::size_t channels_;
};

}  // namespace ks_audio::peaks
