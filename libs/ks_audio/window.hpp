// ks_audio/window.hpp: the zoomed view of a frame range of one file: a waveform of at most 8192
// columns, one colour per column, and the pieces to pick its cheapest exact source. Column i of
// N over from..to spans from + ⌊i × (to − from) / N⌋ up to the next column's start, computed in
// 128 bits so no range of 64-bit frames can overflow.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ks_audio/binary.hpp"
#include "ks_audio/details_cache.hpp"
#include "ks_audio/peaks.hpp"

namespace ks_audio::window {

inline constexpr std::uint64_t kMaxColumns = 8192;
inline constexpr std::uint64_t kSamplesBelow = 64;  // frames per column under which audio is decoded
inline constexpr std::uint8_t kNoColour[3] = {214, 227, 245};

struct WindowRequest {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t columns = 0;
  bool spectro = false;
};

struct WindowMeta {
  std::uint32_t sample_rate = 0;
  std::uint64_t frames = 0;
  std::uint64_t channels = 0;
  std::uint64_t from_frame = 0;
  std::uint64_t to_frame = 0;
  std::uint64_t columns = 0;
  std::string wave;  // "mipmap", "exact" or "samples"
  std::uint64_t level = 0;
  std::uint64_t points = 0;
  std::uint64_t spectro_rows = 0;
  std::uint64_t spectro_columns = 0;
  std::uint64_t spectro_window = 2048;
  std::uint32_t spectro_min_hz = 20;
};
void write(ks_core::json::Writer& w, const WindowMeta& m);

struct PreviewWindow {
  std::vector<std::int16_t> lows;   // channel-major
  std::vector<std::int16_t> highs;  // empty for "samples"
  std::vector<std::uint8_t> colors;
  std::vector<std::uint8_t> spectro;  // row-major
  WindowMeta meta;
  [[nodiscard]] binary::Bytes to_frame() const;
};

// Column i of n over [from, to): its first frame, its end, and its centre frame.
[[nodiscard]] std::uint64_t column_start(std::uint64_t from, std::uint64_t to, std::uint64_t n,
                                         std::uint64_t i) noexcept;
[[nodiscard]] std::uint64_t column_centre(std::uint64_t from, std::uint64_t to, std::uint64_t n,
                                          std::uint64_t i) noexcept;

struct Shown {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t columns = 1;
};
// The range actually shown (the whole file unless from < to and from lies in it) and the
// column count, 1..8192.
[[nodiscard]] Shown shown(std::uint64_t file_frames, const WindowRequest& request) noexcept;

// The coarsest level with at most ⌊frames per column⌋ frames per point (level 0 when none).
[[nodiscard]] std::uint64_t pick_level(const peaks::Mipmap& mipmap, double frames_per_column) noexcept;

[[nodiscard]] std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>> wave_from_mipmap(
    const peaks::Mipmap& mipmap, std::uint64_t from, std::uint64_t to, std::uint64_t columns, std::uint64_t level);
// Interleaved samples read from `from`; columns past the samples stay 0, NaN samples are skipped.
[[nodiscard]] std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>> wave_from_samples(
    std::span<const float> samples, std::uint64_t channels, std::uint64_t from, std::uint64_t to,
    std::uint64_t columns);
[[nodiscard]] std::vector<std::int16_t> planar_samples(std::span<const float> samples, std::uint64_t channels);
[[nodiscard]] std::vector<std::uint8_t> colors_by_column(const cache::FileDetails& details, std::uint64_t from,
                                                         std::uint64_t to, std::uint64_t columns);

// rows × columns bytes from the cached spectrogram (tile map, else the ".kssp" file), or
// nothing when the tiles are unusable (file missing or stale, short read, CRC mismatch).
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, AudioError> spectro_from_tiles(
    cache::Cache& cache, const cache::FileDetails& details, std::uint64_t from, std::uint64_t to, std::uint64_t columns,
    const analysis::PassControl& control);

// rows × columns bytes by direct transforms of 2048 samples centred on each column, for zooms
// closer than one cached column.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AudioError> spectro_direct(decode::Source& source,
                                                                                  std::uint64_t from, std::uint64_t to,
                                                                                  std::uint64_t columns,
                                                                                  const analysis::PassControl& control);

// The window of a file from its details; decoder errors and Cancelled are returned.
[[nodiscard]] std::expected<PreviewWindow, AudioError> preview(cache::Cache& cache, const std::filesystem::path& path,
                                                               std::shared_ptr<const cache::FileDetails> details,
                                                               const WindowRequest& request,
                                                               std::shared_ptr<const std::atomic<bool>> cancel);

}  // namespace ks_audio::window
