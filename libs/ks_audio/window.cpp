/*
 * Builds the zoomed view of a frame range: waveform, colours and an optional spectrogram, each
 * made with the same column arithmetic so that they line up. preview settles the range first, then
 * lets the number of frames per column decide between stored summaries and decoding the audio,
 * separately for waveform and spectrogram. Cached spectrogram tiles are tried in memory, then on
 * disk, and unusable ones lead to a single retry with fresh details. Cancellation and decoder
 * failures come back as errors, while tiles that stay unusable only blank the spectrogram. The
 * finished window is serialised as a JSON header followed by its arrays.
 */
#include "ks_audio/window.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <tuple>

#include "ks_audio/cache_file.hpp"
#include "ks_audio/decode.hpp"

namespace ks_audio::window {

// __extension__ keeps pedantic builds from warning about this non-standard type. A column index
// times a 64-bit length can need more than 64 bits.
__extension__ typedef unsigned __int128 u128;

// Key names and their order are part of the output: the frame layout test compares this text
// literally.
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
  // The arrays follow each other without separators, so a reader has to derive their lengths from
  // meta. Changing this order changes the format.
  return binary::frame(meta, {binary::Array(lo), binary::Array(hi), binary::Array(colors), binary::Array(spectro)});
}

std::uint64_t column_start(std::uint64_t from, std::uint64_t to, std::uint64_t n, std::uint64_t i) noexcept {
  if (n == 0) return from;
  // Multiplying before dividing keeps rounding errors from adding up, and i = n lands exactly on
  // to. For 10..20 in 3 columns the starts are 10, 13 and 16, and the end is 20. Needs from ≤ to,
  // since the difference is unsigned.
  return from + static_cast<std::uint64_t>(u128{i} * (to - from) / n);
}

std::uint64_t column_centre(std::uint64_t from, std::uint64_t to, std::uint64_t n, std::uint64_t i) noexcept {
  const u128 s = column_start(from, to, n, i) - from;
  const u128 e = column_start(from, to, n, i + 1) - from;
  // Averages the column's two edges, rounding down. Twice from alone may exceed 64 bits, hence the
  // wide sum.
  return static_cast<std::uint64_t>((u128{2} * from + s + e) / 2);
}

Shown shown(std::uint64_t file_frames, const WindowRequest& request) noexcept {
  // Counting an empty file as one frame keeps to above from in both branches, so the range is at
  // least one frame wide.
  const auto f = std::max<std::uint64_t>(file_frames, 1);
  Shown out;
  // An empty, reversed or out-of-file range is replaced rather than rejected; a range that merely
  // runs past the end is cut there.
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
  // Rounding down means a chosen level has at least one point per column; the minimum of 1 covers
  // zooms closer than one frame per column.
  const auto most = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::floor(frames_per_column)), 1);
  std::uint64_t level = 0;
  // The last level that fits wins, so this gives the coarsest one only if levels are ordered from
  // fine to coarse. With 64, 256 and 1024 frames per point, 300 frames per column picks index 1.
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
  // An absent level, as in an empty mipmap, yields silence of the expected size, so callers need
  // no special case.
  if (level >= mipmap.levels.size()) return {std::move(lows), std::move(highs)};
  const auto& l = mipmap.levels[level];
  const auto fpp = std::max<std::uint64_t>(l.frames_per_point, 1);
  for (std::uint64_t i = 0; i < columns; ++i) {
    const auto s = column_start(from, to, columns, i);
    const auto e = column_start(from, to, columns, i + 1);
    const auto first = s / fpp;
    // Rounds up so that a point only partly inside the column still counts and no peak is lost. At
    // 64 frames per point, frames 100..200 use points 1 to 3, and a neighbouring column may share
    // an edge point.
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
    // samples[0] is frame from, so column edges are made relative to it, then held to the whole
    // frames that were read.
    const auto s = std::min<std::uint64_t>(column_start(from, to, columns, i) - from, available);
    const auto e = std::min<std::uint64_t>(column_start(from, to, columns, i + 1) - from, available);
    // Skips columns past the samples and those narrower than one frame; both keep their zeros.
    if (s >= e) continue;
    for (std::uint64_t k = 0; k < c; ++k) {
      float lo = 0, hi = 0;
      // The first sample that is not NaN sets both extremes. Starting from 0 instead would give a
      // column running from 0.2 to 0.5 a false low of 0. With NaN alone, both stay 0.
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
  // Turns frame order into channel order: L0 R0 L1 R1 becomes L0 L1 R0 R1. There is one value per
  // frame, whatever the column count, and an incomplete last frame is dropped.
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
    // Each colour covers 1024 frames, so a centre at frame 1536 takes colour 1. Centres past the
    // last colour reuse it; count is not 0 here, so count - 1 cannot wrap.
    const auto at = std::min<std::uint64_t>(column_centre(from, to, columns, i) / 1024, count - 1);
    out.insert(out.end(), details.colors.begin() + static_cast<std::ptrdiff_t>(3 * at),
               details.colors.begin() + static_cast<std::ptrdiff_t>(3 * at + 3));
  }
  return out;
}

}  // namespace ks_audio::window

namespace ks_audio::window {

namespace {

// The flag is read after pause returns, so a cancellation raised during the pause is noticed in
// the same call. Either member may be unset.
bool stopped(const analysis::PassControl& control) {
  if (control.pause) control.pause();
  return control.cancel && control.cancel->load();
}

// Adding the remainder test avoids the overflow that a + b - 1 could cause near the 64-bit limit.
// b must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Opens the spectrogram file once per call and reads tiles from it on tile-map misses.
class TileSource {
 public:
  // Both arguments are held by reference and must outlive this object.
  TileSource(cache::Cache& cache, const cache::FileDetails& details) : cache_(cache), details_(details) {}
  ~TileSource() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  TileSource(const TileSource&) = delete;
  TileSource& operator=(const TileSource&) = delete;

  // Returns null when the tile cannot be had from memory or from a readable, matching file; the
  // caller then gives up on the whole set.
  std::shared_ptr<const std::vector<std::uint8_t>> tile(std::uint64_t t) {
    if (auto hit = cache_.peek_tile(details_.key, t)) return hit;
    if (!opened_) {
      // Set before the attempt, so a missing file or a bad header is not tried again for each
      // further tile.
      opened_ = true;
      fd_ = ::open((cache_.dir() / details_.key.spectro_file_name()).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ >= 0) {
        if (auto h = cache::read_spectro_header(fd_, details_.key)) {
          header_ = std::move(*h);
          usable_ = true;
        }
      }
    }
    if (!usable_ || t >= header_.crcs.size()) return nullptr;
    const auto tile_bytes = header_.rows * cache::kTileColumns;
    // The last tile may be short, so only the bytes left in the matrix are requested.
    const auto len = std::min(tile_bytes, header_.rows * header_.columns - t * tile_bytes);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(len);
    std::size_t got = 0;
    // pread may deliver fewer bytes than asked, so reading goes on until the tile is full. An
    // interrupted call is repeated; an error or an early end of file makes the tile unusable.
    while (got < len) {
      const auto n =
          ::pread(fd_, bytes->data() + got, len - got, static_cast<off_t>(header_.data_offset + t * tile_bytes + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      got += static_cast<std::size_t>(n);
    }
    // Counts complete reads, including those that fail the checksum next.
    cache_.note_tile_read();
    if (cache::crc32(*bytes) != header_.crcs[t]) return nullptr;
    // Only bytes that passed the checksum are remembered, because a memory hit above is returned
    // without checking it.
    cache_.remember_tile(details_.key, t, bytes);
    return bytes;
  }

 private:
  cache::Cache& cache_;
  const cache::FileDetails& details_;
  bool opened_ = false;
  int fd_ = -1;
  // A plain value and a flag: GCC's -O2 flow analysis misreads an optional one here.
  cache::OpenedSpectro header_;
  bool usable_ = false;
};

}  // namespace

// The outer error means cancelled; an empty optional means the tiles were unusable and the caller
// may rebuild them.
std::expected<std::optional<std::vector<std::uint8_t>>, AudioError> spectro_from_tiles(
    cache::Cache& cache, const cache::FileDetails& details, std::uint64_t from, std::uint64_t to, std::uint64_t columns,
    const analysis::PassControl& control) {
  const auto rows = details.spectro_rows;
  std::vector<std::uint8_t> out(rows * columns, 0);
  const auto total = details.spectro_columns;
  if (total == 0) return out;
  const auto hop = std::max<std::uint64_t>(details.spectro_hop, 1);
  TileSource source(cache, details);
  std::shared_ptr<const std::vector<std::uint8_t>> tile;
  // An index no tile can have, so the first column always fetches its tile.
  std::uint64_t tile_index = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint8_t> column(rows);
  for (std::uint64_t i = 0; i < columns; ++i) {
    // Also runs at column 0, so a flag that is already raised stops the work before a tile is
    // read.
    if (i % 64 == 0 && stopped(control)) return std::unexpected(AudioError::cancelled());
    const auto s = column_start(from, to, columns, i);
    const auto e = column_start(from, to, columns, i + 1);
    // Cached column c stands at frame c × hop, and those with s ≤ c × hop < e belong to this
    // column. With a hop of 512, frames 1000..2000 take cached columns 2 and 3.
    auto lo = ceil_div(s, hop);
    auto hi = std::min(ceil_div(e, hop), total);
    if (lo >= hi) {
      // With no cached column in the span, the one at its midpoint is used, held to the last.
      // Halving before adding avoids overflow: 3 and 5 give 1 + 2 + 1 = 4.
      lo = std::min((s / 2 + e / 2 + (s % 2 + e % 2) / 2) / hop, total - 1);
      hi = lo + 1;
    }
    std::fill(column.begin(), column.end(), 0);
    for (auto c = lo; c < hi; ++c) {
      const auto t = c / cache::kTileColumns;
      // Cached columns in the same tile reuse the pointer, which also keeps the bytes alive while
      // they are read.
      if (t != tile_index) {
        tile = source.tile(t);
        tile_index = t;
      }
      const auto at = (c % cache::kTileColumns) * rows;
      if (!tile || at + rows > tile->size()) return std::optional<std::vector<std::uint8_t>>{};
      // Taking the maximum lets a short loud sound stay visible when many cached columns share one
      // output column.
      for (std::uint64_t r = 0; r < rows; ++r) column[r] = std::max(column[r], (*tile)[at + r]);
    }
    // Tiles are stored column by column but the result row by row, so each column is spread across
    // the rows.
    for (std::uint64_t r = 0; r < rows; ++r) out[r * columns + i] = column[r];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, AudioError> spectro_direct(decode::Source& source, std::uint64_t from,
                                                                    std::uint64_t to, std::uint64_t columns,
                                                                    const analysis::PassControl& control) {
  // Reads 1024 frames more on each side, half a transform window, so the outer columns see real
  // audio where the file has it.
  const auto first = from > 1024 ? from - 1024 : 0;
  std::vector<float> samples;
  if (auto r = source.read_frames_into(first, to + 1024, samples); !r) return std::unexpected(r.error());
  const auto channels = std::max<std::uint64_t>(source.channels(), 1);
  std::vector<float> mono(samples.size() / channels);
  for (std::size_t j = 0; j < mono.size(); ++j) {
    float sum = 0;
    for (std::uint64_t k = 0; k < channels; ++k) sum += samples[j * channels + k];
    // Channels are averaged, so one spectrogram stands for all of them.
    mono[j] = sum / static_cast<float>(channels);
  }
  spectro::Stft stft(source.sample_rate(), spectro::SpectroConfig{});
  const auto rows = stft.rows();
  const auto n = stft.fft_size();
  std::vector<std::uint8_t> out(rows * columns, 0);
  std::vector<float> frame(n);
  std::vector<std::uint8_t> column(rows);
  for (std::uint64_t j = 0; j < columns; ++j) {
    if (j % 32 == 0 && stopped(control)) return std::unexpected(AudioError::cancelled());
    const auto centre = column_centre(from, to, columns, j);
    // The window's first sample is centre − n/2 in file frames; outside what was read is 0.
    for (std::size_t x = 0; x < n; ++x) {
      const u128 pos = u128{centre} + x;
      // n/2 is added here rather than subtracted from pos, which could go below zero near the file
      // start. With first = 0 and centre = 5, samples x < 1019 are 0 and x = 1019 reads mono[0].
      const u128 base = u128{first} + n / 2;
      frame[x] = pos >= base && pos - base < mono.size() ? mono[static_cast<std::size_t>(pos - base)] : 0.0f;
    }
    stft.column(frame, column);
    for (std::size_t r = 0; r < rows; ++r) out[r * columns + j] = column[r];
  }
  return out;
}

std::expected<PreviewWindow, AudioError> preview(cache::Cache& cache, const std::filesystem::path& path,
                                                 std::shared_ptr<const cache::FileDetails> details,
                                                 const WindowRequest& request,
                                                 std::shared_ptr<const std::atomic<bool>> cancel) {
  const analysis::PassControl control{{}, cancel};
  // Points into the current details object, so it must not be used once details is replaced in the
  // retry below. details itself must not be null.
  const auto& mip = details->mipmap;
  const auto range = shown(mip.frames, request);
  const auto n = range.columns;
  const double per_column = static_cast<double>(range.to - range.from) / static_cast<double>(n);
  std::optional<decode::Source> source;
  PreviewWindow w;
  w.meta.sample_rate = mip.sample_rate;
  w.meta.frames = mip.frames;
  w.meta.channels = mip.channels;
  w.meta.from_frame = range.from;
  w.meta.to_frame = range.to;
  w.meta.columns = n;
  // The limit is 64 frames per column: 64000 frames over 1000 columns come from the mipmap, while
  // 1000 frames over 500 columns are decoded.
  if (per_column >= static_cast<double>(kSamplesBelow)) {
    w.meta.level = pick_level(mip, per_column);
    std::tie(w.lows, w.highs) = wave_from_mipmap(mip, range.from, range.to, n, w.meta.level);
    w.meta.wave = "mipmap";
    w.meta.points = n;
  } else {
    auto opened = decode::Source::open(path);
    if (!opened) return std::unexpected(opened.error());
    // Kept beyond this block so that the direct spectrogram can use the same open decoder.
    source.emplace(std::move(*opened));
    std::vector<float> samples;
    if (auto r = source->read_frames_into(range.from, range.to, samples); !r) return std::unexpected(r.error());
    // Below two frames per column the samples themselves are sent: highs stays empty and points
    // counts frames, which may exceed the columns.
    if (per_column < 2) {
      w.lows = planar_samples(samples, mip.channels);
      w.meta.wave = "samples";
      w.meta.points = samples.size() / std::max<std::uint64_t>(mip.channels, 1);
    } else {
      std::tie(w.lows, w.highs) = wave_from_samples(samples, mip.channels, range.from, range.to, n);
      w.meta.wave = "exact";
      w.meta.points = n;
    }
  }
  // Catches a cancellation during the waveform step, also for requests without a spectrogram.
  if (cancel && cancel->load()) return std::unexpected(AudioError::cancelled());
  w.colors = colors_by_column(*details, range.from, range.to, n);
  if (request.spectro && details->spectro_rows > 0 &&
      per_column >= static_cast<double>(std::max<std::uint64_t>(details->spectro_hop, 1))) {
    auto got = spectro_from_tiles(cache, *details, range.from, range.to, n, control);
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      // One retry: forget the key, obtain the details again, then try the tiles once more. A
      // second failure is not reported as an error.
      cache.forget(details->key);
      auto again = cache.details_with(path, control);
      if (!again) return std::unexpected(again.error());
      details = *again;
      got = spectro_from_tiles(cache, *details, range.from, range.to, n, control);
      if (!got) return std::unexpected(got.error());
    }
    // The blank matrix has the size announced in meta, so the waveform and colours still arrive in
    // a well-formed window.
    w.spectro = *got ? std::move(**got) : std::vector<std::uint8_t>(details->spectro_rows * n, 0);
    w.meta.spectro_rows = details->spectro_rows;
    w.meta.spectro_columns = n;
  } else if (request.spectro && details->spectro_rows > 0) {
    // At most one transform per 16 frames.
    const auto wanted = std::clamp<std::uint64_t>((range.to - range.from + 15) / 16, 1, n);
    // No decoder is open yet when the waveform came from the mipmap but a column is still narrower
    // than one hop.
    if (!source) {
      auto opened = decode::Source::open(path);
      if (!opened) return std::unexpected(opened.error());
      source.emplace(std::move(*opened));
    }
    auto got = spectro_direct(*source, range.from, range.to, wanted, control);
    if (!got) return std::unexpected(got.error());
    w.spectro = std::move(*got);
    w.meta.spectro_rows = details->spectro_rows;
    // Can be below the waveform's column count: 1000 frames over 1000 columns give 1015 / 16 = 63
    // transforms, over 10 columns 10.
    w.meta.spectro_columns = wanted;
  }
  return w;
}

}  // namespace ks_audio::window
