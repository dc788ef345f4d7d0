/*
 * Computes a sketch's min/max columns straight from a file's samples, with several threads each
 * decoding its own stretch. quick_sketch takes the frame and channel counts from one source,
 * splits the columns with worker_ranges and has columns_of fill each range through a source of its
 * own, then copies the parts together. frame_span and columns_of must agree on the column of every
 * base point, or neighbouring ranges would skip samples or file them under the wrong column.
 */
#include "ks_audio/quick.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "ks_audio/decode.hpp"

namespace ks_audio::quick {

namespace {

__extension__ typedef unsigned __int128 u128;

// The product is taken in 128 bits, so frames times columns cannot overflow; `c` must not be 0.
std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
  return static_cast<std::uint64_t>(static_cast<u128>(a) * b / c);
}

std::uint64_t mul_div_ceil(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
  const u128 p = static_cast<u128>(a) * b;
  return static_cast<std::uint64_t>(p / c + (p % c != 0 ? 1 : 0));
}

// An empty flag counts as never raised.
bool raised(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_acquire); }

}  // namespace

// Contiguous ranges that cover all columns, their widths differing by at most one: 10 columns on 4
// threads give 0-2, 2-5, 5-7 and 7-10. There are never more ranges than columns, except that 0
// columns still give one empty range.
std::vector<std::pair<std::uint32_t, std::uint32_t>> worker_ranges(std::uint32_t columns, std::size_t threads) {
  const std::uint64_t n = columns;
  const std::uint64_t w = threads == 0 ? 1 : std::min<std::uint64_t>(threads, std::max<std::uint64_t>(n, 1));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  out.reserve(static_cast<std::size_t>(w));
  for (std::uint64_t i = 0; i < w; ++i)
    out.emplace_back(static_cast<std::uint32_t>(i * n / w), static_cast<std::uint32_t>((i + 1) * n / w));
  return out;
}

std::pair<std::uint64_t, std::uint64_t> frame_span(std::uint32_t first, std::uint32_t end, std::uint32_t columns,
                                                   std::uint64_t frames) {
  if (columns == 0) return {0, 0};
  const std::uint64_t base = peaks::kBaseFramesPerPoint;
  // A base point belongs to the column its first frame falls in, so a range starts at the first
  // point that reaches column `first`, hence the rounding up. With 1000 frames in 4 columns,
  // column 1 starts at 64 * ceil(1000 / 256) = 256, not at 250. One range's stop is the next one's
  // start by the same formula.
  const std::uint64_t start = std::min(frames, base * mul_div_ceil(first, frames, base * columns));
  const std::uint64_t stop =
      end < columns ? std::min(frames, base * mul_div_ceil(end, frames, base * columns)) : frames;
  return {start, stop};
}

std::expected<Columns, AudioError> columns_of(const std::filesystem::path& path, std::uint32_t first, std::uint32_t end,
                                              std::uint32_t columns, std::uint64_t frames, std::uint16_t channels,
                                              const CancelFlag& cancel) {
  const std::uint32_t width = end > first ? end - first : 0;
  Columns out;
  out.mins.assign(std::size_t{channels} * width, 0);
  out.maxs.assign(std::size_t{channels} * width, 0);
  if (width == 0 || channels == 0 || columns == 0 || frames == 0) return out;

  auto [start, stop] = frame_span(first, end, columns, frames);
  auto src = decode::Source::open(path);
  if (!src) return std::unexpected(src.error());

  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<float> lo(out.mins.size(), kInf), hi(out.maxs.size(), -kInf);
  std::vector<float> block;
  const std::uint64_t base = peaks::kBaseFramesPerPoint;
  while (start < stop) {
    if (raised(cancel)) return std::unexpected(AudioError::cancelled());
    if (auto r = src->read_frames_into(start, std::min(stop, start + kReadFrames), block); !r)
      return std::unexpected(r.error());
    const std::size_t got = block.size() / channels;
    // The source may end before the frame count says; columns not reached stay 0.
    if (got == 0) break;
    // Columns change only at base-point boundaries: work out the column once per point.
    for (std::size_t i = 0; i < got;) {
      const std::uint64_t j = start + i;
      // A block may begin inside a base point; rounding down to the point's start finds the same
      // column again, and its extremes carry on in lo and hi.
      const std::uint64_t point_start = j / base * base;
      std::uint64_t column = std::min<std::uint64_t>(mul_div(point_start, columns, frames), columns - 1);
      column = std::clamp<std::uint64_t>(column, first, end - 1);
      const std::size_t col = static_cast<std::size_t>(column - first);
      const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(point_start + base - j, got - i));
      for (std::size_t k = 0; k < channels; ++k) {
        float mn = lo[k * width + col];
        float mx = hi[k * width + col];
        const float* s = block.data() + i * channels + k;
        // A comparison with NaN is false, so a NaN sample never replaces an extreme.
        for (std::size_t f = 0; f < run; ++f, s += channels) {
          const float v = *s;
          mn = v < mn ? v : mn;
          mx = v > mx ? v : mx;
        }
        lo[k * width + col] = mn;
        hi[k * width + col] = mx;
      }
      i += run;
    }
    start += got;
  }
  for (std::size_t c = 0; c < lo.size(); ++c) {
    // Still at infinity, the column got no number: only NaN samples, or no base point at all, as
    // when columns outnumber points. It keeps its 0.
    if (!std::isfinite(lo[c])) continue;
    out.mins[c] = sketch::q8(lo[c]);
    out.maxs[c] = sketch::q8(hi[c]);
  }
  return out;
}

std::expected<sketch::Sketch, AudioError> quick_sketch(const std::filesystem::path& path, std::size_t threads,
                                                       const CancelFlag& cancel) {
  sketch::Sketch s;
  {
    auto src = decode::Source::open(path);
    if (!src) return std::unexpected(src.error());
    s.sample_rate = src->sample_rate();
    s.channels = src->channels();
    s.frames = src->frames();
  }
  if (s.frames == 0 || s.channels == 0) return std::unexpected(AudioError::cancelled());
  const std::uint32_t n = sketch::columns_for(s.frames);
  s.columns = n;

  const auto ranges = worker_ranges(n, threads);
  // Sized before any thread starts and written by each worker only in its own slot, so no lock is
  // needed.
  std::vector<std::optional<std::expected<Columns, AudioError>>> results(ranges.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      auto work = [&, i] {
        results[i] = columns_of(path, ranges[i].first, ranges[i].second, n, s.frames, s.channels, cancel);
      };
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        // emplace_back was given a copy of `work`, so it can still be called here.
        work();  // no thread to be had: this range runs here instead
      }
    }
  }  // joins every worker

  const std::size_t cells = std::size_t{s.channels} * n;
  s.mins.assign(cells, 0);
  s.maxs.assign(cells, 0);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!results[i]) return std::unexpected(AudioError::failed("quick sketch worker lost"));
    auto& r = *results[i];
    if (!r) return std::unexpected(r.error());
    const auto [first, end] = ranges[i];
    const std::size_t width = end - first;
    for (std::size_t k = 0; k < s.channels; ++k) {
      // Channels lie one after another, `width` apart in the part and `n` apart in the sketch.
      std::copy_n(r->mins.begin() + static_cast<std::ptrdiff_t>(k * width), width,
                  s.mins.begin() + static_cast<std::ptrdiff_t>(k * n + first));
      std::copy_n(r->maxs.begin() + static_cast<std::ptrdiff_t>(k * width), width,
                  s.maxs.begin() + static_cast<std::ptrdiff_t>(k * n + first));
    }
  }
  // This pass works out no colours: the slots are zeroed and none is marked ready, while every
  // column is.
  s.colors.assign(std::size_t{sketch::color_slots_for(s.frames)} * 3, 0);
  s.ready_colors = 0;
  s.ready_columns = n;
  return s;
}

}  // namespace ks_audio::quick
