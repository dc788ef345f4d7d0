// ks_audio/sketch.hpp: the overview of a whole sound file that result lists and the player draw:
// at most 1024 columns of per-channel minimum and maximum, at most 1024 spectral colours, and
// the file's rate, length, channel count and sample peak. Three producers share the column and
// colour counts below, so their results combine: the final sketch of a finished analysis pass,
// the partial one grown while a pass runs (SketchProgress), and the quick min/max-only sketch
// (ks_audio/quick.hpp). A sketch is stored as a blob (the sketch store) and reaches the page as
// a binary frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ks_audio/analysis.hpp"
#include "ks_audio/binary.hpp"
#include "ks_audio/peaks.hpp"
#include "ks_core/json_write.hpp"

namespace ks_audio::sketch {

inline constexpr std::uint32_t kMaxColumns = 1024;
inline constexpr std::uint32_t kMaxColors = 1024;
inline constexpr std::uint8_t kBlobVersion = 2;
// The peak field of a blob whose sketch has no peak: the quiet NaN with exactly these bits.
inline constexpr std::uint32_t kNoPeakBits = 0x7FC00000u;

// A sample as a signed byte: clamp to ±1, × 127, halves away from zero; NaN and ±∞ give 0.
[[nodiscard]] std::int8_t q8(float v) noexcept;
// A colour channel (0..1) as a byte: × 255, halves away from zero, limited to 0..255; NaN gives 0.
[[nodiscard]] std::uint8_t c8(double x) noexcept;

// min(⌈frames ÷ 64⌉, 1024): 0 only for 0 frames.
[[nodiscard]] std::uint32_t columns_for(std::uint64_t frames) noexcept;
// min(⌈frames ÷ 1024⌉ + 1, 1024): one spectral-colour frame per 1024 frames, plus the last.
[[nodiscard]] std::uint32_t color_slots_for(std::uint64_t frames) noexcept;

// The JSON header of a sketch frame, keys in this order.
struct SketchMeta {
  std::uint32_t sample_rate = 0;    // "sampleRate"
  std::uint64_t frames = 0;         // "frames"
  std::uint32_t channels = 0;       // "channels"
  std::uint32_t columns = 0;        // "columns"
  std::uint32_t colors = 0;         // "colors": colour count (bytes ÷ 3)
  std::uint32_t ready_columns = 0;  // "readyColumns"
  std::uint32_t ready_colors = 0;   // "readyColors"
  bool clipped = false;             // "clipped"
  friend bool operator==(const SketchMeta&, const SketchMeta&) = default;
};
void write(ks_core::json::Writer& w, const SketchMeta& meta);

struct Sketch {
  std::vector<std::int8_t> mins;     // channel-major: [channel × columns + column], q8
  std::vector<std::int8_t> maxs;     // the same layout
  std::vector<std::uint8_t> colors;  // R, G, B per colour, in time order
  std::optional<float> peak;         // absolute sample peak, linear (1.0 = full scale)
  std::uint64_t frames = 0;
  std::uint16_t channels = 0;
  std::uint32_t columns = 0;        // columns_for(frames)
  std::uint32_t ready_columns = 0;  // columns from the left whose values are final
  std::uint32_t ready_colors = 0;   // colours from the start that are final
  std::uint32_t sample_rate = 0;

  // The final sketch of a finished pass: every column and colour ready, the peak present (0
  // without levels or channels). Colours: one per spectral-colour frame, at most 1024, each
  // taken from the frame nearest the middle of its share of the file.
  [[nodiscard]] static Sketch from_analysis(const analysis::Analysis& analysis);

  // Completes the columns that are not ready from `other`, then marks all ready. Only when
  // `other` has the same channel and column counts; otherwise nothing changes at all. Colours
  // and every other field stay.
  void fill_from(const Sketch& other);

  // The version-2 blob: 23 header bytes (version, rate, frames, channels, columns, colour count,
  // peak or kNoPeakBits), then mins, maxs, colours. Little-endian; counts as 16-bit values.
  [[nodiscard]] binary::Bytes to_blob() const;
  // Reads version 2, and version 1 (no peak field; arrays from byte 19). None for an empty input,
  // another version, a short header, or a length other than the counts imply. The result has
  // everything ready; its peak is present only for version 2 with a finite stored float.
  [[nodiscard]] static std::optional<Sketch> from_blob(std::span<const std::uint8_t> bytes);

  // "clipped" when the peak is present, finite, above 0 and at least −0.0003 dB.
  [[nodiscard]] SketchMeta meta() const;
  // The binary frame: meta() as header, then mins, maxs, colours.
  [[nodiscard]] binary::Bytes to_frame() const;

  friend bool operator==(const Sketch&, const Sketch&) = default;
};

// The partial sketch of a running pass, owned by the pass's thread and never shared. Cells
// start at 0 and only widen, so a partial minimum is never above 0 nor a partial maximum below.
class SketchProgress {
 public:
  // None when `channels` or `frames` is 0.
  [[nodiscard]] static std::optional<SketchProgress> create(std::uint32_t sample_rate, std::uint16_t channels,
                                                            std::uint64_t frames);

  // Folds in the base points the builder finished since the last call and settles the colour
  // slots whose middle frame the builder's analyzer has measured (a slot whose frame passed
  // unmeasured stays black). Call after every block of the pass.
  void update(const peaks::MipmapBuilder& builder);

  // A copy of the current state, without a peak.
  [[nodiscard]] Sketch snapshot() const;

  [[nodiscard]] std::uint32_t ready_columns() const noexcept { return ready_columns_; }
  [[nodiscard]] std::uint32_t colors_done() const noexcept { return colors_done_; }

 private:
  SketchProgress(std::uint32_t sample_rate, std::uint16_t channels, std::uint64_t frames);

  std::vector<std::int8_t> mins_;
  std::vector<std::int8_t> maxs_;
  std::vector<std::uint8_t> colors_;
  std::uint64_t frames_;
  std::uint16_t channels_;
  std::uint32_t columns_;
  std::uint32_t color_slots_;
  std::uint32_t sample_rate_;
  std::uint64_t points_done_ = 0;  // base points per channel folded in
  std::uint32_t colors_done_ = 0;
  std::uint32_t ready_columns_ = 0;
};

}  // namespace ks_audio::sketch
