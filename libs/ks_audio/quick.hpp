// ks_audio/quick.hpp: the quick sketch, min/max only, so that a long file shows a rough waveform
// long before its full analysis pass ends. Several threads each decode one slice of the file
// (whole 64-frame base points, reads of at most 65,536 frames) with a decoder of their own and
// keep only the per-column extremes. Columns are those of ks_audio/sketch.hpp, so the result
// can complete a partial sketch (Sketch::fill_from).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "ks_audio/error.hpp"
#include "ks_audio/sketch.hpp"

namespace ks_audio::quick {

inline constexpr std::uint64_t kReadFrames = 65536;

// Raised from any thread to stop the work; null never stops it.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// The column ranges [first, end) of the workers: one when `threads` is 0, else
// min(threads, columns); worker i covers ⌊i·columns/w⌋ up to ⌊(i+1)·columns/w⌋.
[[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint32_t>> worker_ranges(std::uint32_t columns,
                                                                                 std::size_t threads);

// The frames [start, stop) whose columns fall in [first, end): from the first base point whose
// column is at least `first`, so neighbouring ranges meet without overlap; the last range runs
// to the end of the file.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> frame_span(std::uint32_t first, std::uint32_t end,
                                                                 std::uint32_t columns, std::uint64_t frames);

struct Columns {
  std::vector<std::int8_t> mins;  // channel-major within the range: [channel × width + column − first]
  std::vector<std::int8_t> maxs;
};

// The quantised extremes of columns [first, end) of a file of `frames` frames and `channels`
// channels split into `columns` columns; NaN samples do not count, a column without a finite
// minimum stays 0. first ≥ end gives empty arrays without opening the file. Errors: the
// decoder's open and read errors, cancelled when the flag is up before a read.
[[nodiscard]] std::expected<Columns, AudioError> columns_of(const std::filesystem::path& path, std::uint32_t first,
                                                            std::uint32_t end, std::uint32_t columns,
                                                            std::uint64_t frames, std::uint16_t channels,
                                                            const CancelFlag& cancel);

// The whole file's quick sketch: every column ready, colours all black and none ready, no peak.
// Returns once every worker has ended. Errors: the decoder's open error; cancelled for a file
// without frames or channels and when the flag was raised; otherwise the error of the first
// range (in column order) that failed.
[[nodiscard]] std::expected<sketch::Sketch, AudioError> quick_sketch(const std::filesystem::path& path,
                                                                     std::size_t threads, const CancelFlag& cancel);

}  // namespace ks_audio::quick
