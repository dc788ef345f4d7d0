#include "ks_audio/window.hpp"

#include <algorithm>
#include <cmath>

#include "ks_audio/cache_file.hpp"

namespace ks_audio::window {

__extension__ typedef unsigned __int128 u128;

void write(ks_core::json::Writer& w, const WindowMeta& m) {
  w.begin_object();
  w.key("sampleRate").integer(m.sample_rate);
  w.key("frames").integer(m.frames);
  w.key("channels").integer(m.channels);
  w.key("fromFrame").integer(m.from_frame);
  w.key("toFrame").integer(m.to_frame);
  w.key("columns").integer(m.columns);
  w.key("wave").string(m.wave);
  w.key("level").integer(m.level);
  w.key("points").integer(m.points);
  w.key("spectroRows").integer(m.spectro_rows);
  w.key("spectroColumns").integer(m.spectro_columns);
  w.key("spectroWindow").integer(m.spectro_window);
  w.key("spectroMinHz").integer(m.spectro_min_hz);
  w.end_object();
}

binary::Bytes PreviewWindow::to_frame() const {
  const auto lo = binary::i16_bytes(lows);
  const auto hi = binary::i16_bytes(highs);
  return binary::frame(meta, {binary::Array(lo), binary::Array(hi), binary::Array(colors), binary::Array(spectro)});
}

std::uint64_t column_start(std::uint64_t from, std::uint64_t to, std::uint64_t n, std::uint64_t i) noexcept {
  if (n == 0) return from;
  return from + static_cast<std::uint64_t>(u128{i} * (to - from) / n);
}

std::uint64_t column_centre(std::uint64_t from, std::uint64_t to, std::uint64_t n, std::uint64_t i) noexcept {
  const u128 s = column_start(from, to, n, i) - from;
  const u128 e = column_start(from, to, n, i + 1) - from;
  return static_cast<std::uint64_t>((u128{2} * from + s + e) / 2);
}

Shown shown(std::uint64_t file_frames, const WindowRequest& request) noexcept {
  const auto f = std::max<std::uint64_t>(file_frames, 1);
  Shown out;
  if (request.from < request.to && request.from < f) {
    out.from = request.from;
    out.to = std::min(request.to, f);
  } else {
    out.to = f;
  }
  out.columns = request.columns == 0 ? 1 : std::min(request.columns, kMaxColumns);
  return out;
}

std::uint64_t pick_level(const peaks::Mipmap& mipmap, double frames_per_column) noexcept {
  const auto most = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::floor(frames_per_column)), 1);
  std::uint64_t level = 0;
  for (std::uint64_t i = 0; i < mipmap.levels.size(); ++i)
    if (mipmap.levels[i].frames_per_point <= most) level = i;
  return level;
}

std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>> wave_from_mipmap(const peaks::Mipmap& mipmap,
                                                                                 std::uint64_t from, std::uint64_t to,
                                                                                 std::uint64_t columns,
                                                                                 std::uint64_t level) {
  std::vector<std::int16_t> lows(mipmap.channels * columns, 0);
  std::vector<std::int16_t> highs(lows.size(), 0);
  if (level >= mipmap.levels.size()) return {std::move(lows), std::move(highs)};
  const auto& l = mipmap.levels[level];
  const auto fpp = std::max<std::uint64_t>(l.frames_per_point, 1);
  for (std::uint64_t i = 0; i < columns; ++i) {
    const auto s = column_start(from, to, columns, i);
    const auto e = column_start(from, to, columns, i + 1);
    const auto first = s / fpp;
    const auto end = e / fpp + (e % fpp != 0 ? 1 : 0);
    for (std::uint64_t k = 0; k < mipmap.channels; ++k) {
      const auto p = l.merge(first, end, k);
      lows[k * columns + i] = cache::q14(p.min);
      highs[k * columns + i] = cache::q14(p.max);
    }
  }
  return {std::move(lows), std::move(highs)};
}

std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>> wave_from_samples(std::span<const float> samples,
                                                                                  std::uint64_t channels,
                                                                                  std::uint64_t from, std::uint64_t to,
                                                                                  std::uint64_t columns) {
  const auto c = std::max<std::uint64_t>(channels, 1);
  const auto available = samples.size() / c;
  std::vector<std::int16_t> lows(c * columns, 0);
  std::vector<std::int16_t> highs(lows.size(), 0);
  for (std::uint64_t i = 0; i < columns; ++i) {
    const auto s = std::min<std::uint64_t>(column_start(from, to, columns, i) - from, available);
    const auto e = std::min<std::uint64_t>(column_start(from, to, columns, i + 1) - from, available);
    if (s >= e) continue;
    for (std::uint64_t k = 0; k < c; ++k) {
      float lo = 0, hi = 0;
      bool any = false;
      for (auto j = s; j < e; ++j) {
        const float v = samples[j * c + k];
        if (std::isnan(v)) continue;
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
      }
      lows[k * columns + i] = cache::q14(lo);
      highs[k * columns + i] = cache::q14(hi);
    }
  }
  return {std::move(lows), std::move(highs)};
}

std::vector<std::int16_t> planar_samples(std::span<const float> samples, std::uint64_t channels) {
  const auto c = std::max<std::uint64_t>(channels, 1);
  const auto frames = samples.size() / c;
  std::vector<std::int16_t> out(frames * c);
  for (std::uint64_t k = 0; k < c; ++k)
    for (std::uint64_t j = 0; j < frames; ++j) out[k * frames + j] = cache::q14(samples[j * c + k]);
  return out;
}

std::vector<std::uint8_t> colors_by_column(const cache::FileDetails& details, std::uint64_t from, std::uint64_t to,
                                           std::uint64_t columns) {
  std::vector<std::uint8_t> out;
  out.reserve(3 * columns);
  const auto count = details.colors.size() / 3;
  for (std::uint64_t i = 0; i < columns; ++i) {
    if (count == 0) {
      out.insert(out.end(), std::begin(kNoColour), std::end(kNoColour));
      continue;
    }
    const auto at = std::min<std::uint64_t>(column_centre(from, to, columns, i) / 1024, count - 1);
    out.insert(out.end(), details.colors.begin() + static_cast<std::ptrdiff_t>(3 * at),
               details.colors.begin() + static_cast<std::ptrdiff_t>(3 * at + 3));
  }
  return out;
}

}  // namespace ks_audio::window
