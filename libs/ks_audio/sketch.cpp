/*
 * Turns a finished or still running analysis pass into a fixed-size overview of a sound, and
 * converts that overview to and from bytes. The one-shot path reads a finished mipmap and its
 * colour frames; the incremental path folds in each new base point as the builder grows,
 * remembering how far it got, so it must see one builder from its start. Both take their column
 * count from the same function, so cells with the same index cover the same stretch of the file
 * and a partial result can be completed from another sketch. The blob writer and reader share
 * fixed byte offsets and have to change together.
 */
#include "ks_audio/sketch.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "ks_audio/hueline/hueline.hpp"
#include "ks_core/numeric.hpp"

namespace ks_audio::sketch {

namespace {

__extension__ typedef unsigned __int128 u128;

// ⌊a · b ÷ c⌋ without overflow in the product; c > 0.
std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
  // The product is formed in 128 bits because a 64-bit frame count times a column or slot number
  // can pass 64 bits; dividing first would lose the fraction.
  return static_cast<std::uint64_t>(static_cast<u128>(a) * b / c);
}

// Adding the remainder test instead of b − 1 to a keeps huge frame counts from wrapping around.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

// Version 1 is 1 + 4 + 8 + 2 + 2 + 2 = 19 bytes; version 2 appends the 4-byte peak, so the offsets
// of the earlier fields are the same in both.
constexpr std::size_t kHeaderV1 = 19;
constexpr std::size_t kHeaderV2 = 23;

template <class T>
void put_le(binary::Bytes& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

// Assembles the value by shifts, so the host's byte order does not matter. The caller must have
// checked that at + sizeof(T) bytes exist; from_blob does so with its header length test.
template <class T>
T get_le(std::span<const std::uint8_t> in, std::size_t at) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | (static_cast<T>(in[at + i]) << (8 * i)));
  return v;
}

// The signed bytes keep their two's complement bits: −127 goes out as 0x81.
binary::Array as_bytes(const std::vector<std::int8_t>& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

}  // namespace

std::int8_t q8(float v) noexcept {
  // Tested first because clamp lets a NaN through, and converting a NaN to an integer is
  // undefined. After the clamp the range is −127..127, so −128 is never produced.
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int8_t>(std::round(std::clamp(v, -1.0f, 1.0f) * 127.0f));
}

std::uint8_t c8(double x) noexcept { return ks_core::saturating_round<std::uint8_t>(x * 255.0); }

std::uint32_t columns_for(std::uint64_t frames) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ceil_div(frames, peaks::kBaseFramesPerPoint), kMaxColumns));
}

std::uint32_t color_slots_for(std::uint64_t frames) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ceil_div(frames, 1024) + 1, kMaxColors));
}

void write(ks_core::json::Writer& w, const SketchMeta& m) {
  w.begin_object();
  w.key("sampleRate").integer(m.sample_rate);
  w.key("frames").integer(m.frames);
  w.key("channels").integer(m.channels);
  w.key("columns").integer(m.columns);
  w.key("colors").integer(m.colors);
  w.key("readyColumns").integer(m.ready_columns);
  w.key("readyColors").integer(m.ready_colors);
  w.key("clipped").boolean(m.clipped);
  w.end_object();
}

Sketch Sketch::from_analysis(const analysis::Analysis& analysis) {
  const auto& mip = analysis.mipmap;
  Sketch s;
  s.frames = mip.frames;
  s.channels = ks_core::saturating_cast<std::uint16_t>(mip.channels);
  s.sample_rate = mip.sample_rate;
  s.columns = columns_for(mip.frames);
  const std::uint64_t f = mip.frames, n = s.columns;
  const std::size_t cells = std::size_t{s.channels} * s.columns;
  s.mins.assign(cells, 0);
  s.maxs.assign(cells, 0);

  if (f > 0 && s.channels > 0 && !mip.levels.empty()) {
    // Whole frames per column. The loop keeps the last level that is no coarser than this, so a
    // column reads few points yet none much wider than itself; level 0 serves when no level
    // qualifies. n is at least 1 here because f is above 0.
    const std::uint64_t span = std::max<std::uint64_t>(f / n, 1);
    std::size_t li = 0;
    for (std::size_t i = 0; i < mip.levels.size(); ++i)
      if (mip.levels[i].frames_per_point <= span) li = i;
    const auto& level = mip.levels[li];
    // A level read from a cache file may claim 0 frames per point; merge() then sees no frames.
    const std::uint64_t fpp = std::max<std::uint64_t>(level.frames_per_point, 1);
    for (std::uint64_t c = 0; c < n; ++c) {
      // The start rounds down and the end rounds up, so a point straddling a border counts in both
      // columns and no extreme is lost. With 1,000,000 frames, 1024 columns and 64 frames per
      // point, column 0 reads points 0 to 15 and column 1, frames 976 to 1953, reads points 15 to
      // 30.
      const std::uint64_t first = mul_div(c, f, n) / fpp;
      const std::uint64_t end = ceil_div(mul_div(c + 1, f, n), fpp);
      for (std::uint64_t k = 0; k < s.channels; ++k) {
        const auto p = level.merge(first, end, k);
        const std::size_t at = static_cast<std::size_t>(k * n + c);
        s.mins[at] = q8(p.min);
        s.maxs[at] = q8(p.max);
      }
    }
  }

  float peak = 0.0f;
  if (!mip.levels.empty()) {
    // The last level is merged over its full length, for each channel of the mipmap. The peak
    // stays a float, so it does not suffer the rounding and clamping of q8.
    const auto& top = mip.levels.back();
    for (std::uint64_t k = 0; k < mip.channels; ++k) {
      const auto p = top.merge(0, top.point_count, k);
      for (const float v : {p.min, p.max})
        if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
    }
  }
  s.peak = peak;

  const std::uint64_t k_frames = analysis.colour.frame_count();
  if (k_frames >= 1) {
    const std::uint64_t m = std::min<std::uint64_t>(k_frames, kMaxColors);
    s.colors.reserve(static_cast<std::size_t>(m * 3));
    for (std::uint64_t k = 0; k < m; ++k) {
      // Takes the colour frame at the middle of slot k's share of the file. For 2048 colour frames
      // over 2,097,152 sample frames there are 1024 slots, and k = 0, 1, 2 pick frames 1, 3, 5.
      // The min keeps the index valid when the colour data is shorter than the file.
      const std::uint64_t frame = std::min(mul_div(f, 2 * k + 1, 2 * m) / 1024, k_frames - 1);
      const auto d = analysis.colour.distribution(frame);
      const auto rgb = hueline::spectral_color(d);
      s.colors.push_back(c8(rgb.r));
      s.colors.push_back(c8(rgb.g));
      s.colors.push_back(c8(rgb.b));
    }
  }
  s.ready_columns = s.columns;
  s.ready_colors = static_cast<std::uint32_t>(s.colors.size() / 3);
  return s;
}

void Sketch::fill_from(const Sketch& other) {
  if (other.channels != channels || other.columns != columns) return;
  const std::size_t cells = std::size_t{channels} * columns;
  // All four arrays are checked before the first write, so the copy cannot run out of bounds and a
  // mismatch leaves the sketch untouched.
  if (mins.size() != cells || maxs.size() != cells || other.mins.size() != cells || other.maxs.size() != cells) return;
  for (std::size_t k = 0; k < channels; ++k) {
    // Columns left of ready_columns keep their own values; only the rest are overwritten.
    for (std::size_t c = ready_columns; c < columns; ++c) {
      const std::size_t at = k * columns + c;
      mins[at] = other.mins[at];
      maxs[at] = other.maxs[at];
    }
  }
  ready_columns = columns;
}

binary::Bytes Sketch::to_blob() const {
  binary::Bytes out;
  out.reserve(kHeaderV2 + mins.size() + maxs.size() + colors.size());
  out.push_back(kBlobVersion);
  put_le<std::uint32_t>(out, sample_rate);
  put_le<std::uint64_t>(out, frames);
  put_le<std::uint16_t>(out, channels);
  // The narrowing is lossless for counts within kMaxColumns and kMaxColors, both 1024.
  put_le<std::uint16_t>(out, static_cast<std::uint16_t>(columns));
  put_le<std::uint16_t>(out, static_cast<std::uint16_t>(colors.size() / 3));
  put_le<std::uint32_t>(out, peak ? std::bit_cast<std::uint32_t>(*peak) : kNoPeakBits);
  const auto append = [&out](const auto& v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
    out.insert(out.end(), p, p + v.size());
  };
  append(mins);
  append(maxs);
  append(colors);
  return out;
}

std::optional<Sketch> Sketch::from_blob(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t version = bytes[0];
  if (version != 1 && version != 2) return std::nullopt;
  const std::size_t header = version == 1 ? kHeaderV1 : kHeaderV2;
  if (bytes.size() < header) return std::nullopt;
  Sketch s;
  s.sample_rate = get_le<std::uint32_t>(bytes, 1);
  s.frames = get_le<std::uint64_t>(bytes, 5);
  s.channels = get_le<std::uint16_t>(bytes, 13);
  s.columns = get_le<std::uint16_t>(bytes, 15);
  const std::size_t color_count = get_le<std::uint16_t>(bytes, 17);
  const std::size_t cells = std::size_t{s.channels} * s.columns;
  // The length must match exactly, which also proves every later read is in range. A stereo
  // version 2 blob with 1024 columns and 1024 colours has 23 + 2 · 2048 + 3 · 1024 = 7191 bytes.
  if (bytes.size() != header + 2 * cells + 3 * color_count) return std::nullopt;
  if (version == 2) {
    const float peak = std::bit_cast<float>(get_le<std::uint32_t>(bytes, 19));
    // kNoPeakBits is a NaN, so a sketch saved without a peak comes back without one.
    if (std::isfinite(peak)) s.peak = peak;
  }
  const auto* p = bytes.data() + header;
  s.mins.assign(reinterpret_cast<const std::int8_t*>(p), reinterpret_cast<const std::int8_t*>(p + cells));
  s.maxs.assign(reinterpret_cast<const std::int8_t*>(p + cells), reinterpret_cast<const std::int8_t*>(p + 2 * cells));
  s.colors.assign(p + 2 * cells, p + 2 * cells + 3 * color_count);
  s.ready_columns = s.columns;
  s.ready_colors = static_cast<std::uint32_t>(color_count);
  return s;
}

SketchMeta Sketch::meta() const {
  bool clipped = false;
  if (peak && std::isfinite(*peak) && *peak > 0.0f) {
    const double db = std::max(20.0 * std::log10(static_cast<double>(*peak)), -200.0);
    // The small tolerance lets 32767 ÷ 32768, the highest positive 16-bit sample, count as
    // clipped: it lies at about −0.000265 dB. A peak of 0.9999, about −0.00087 dB, does not.
    clipped = db >= -0.0003;
  }
  return {sample_rate,   frames,       channels, columns, static_cast<std::uint32_t>(colors.size() / 3),
          ready_columns, ready_colors, clipped};
}

binary::Bytes Sketch::to_frame() const { return binary::frame(meta(), {as_bytes(mins), as_bytes(maxs), colors}); }

std::optional<SketchProgress> SketchProgress::create(std::uint32_t sample_rate, std::uint16_t channels,
                                                     std::uint64_t frames) {
  // update divides by both values and subtracts 1 from the column count, so zero is refused here
  // once and for all.
  if (channels == 0 || frames == 0) return std::nullopt;
  return SketchProgress(sample_rate, channels, frames);
}

SketchProgress::SketchProgress(std::uint32_t sample_rate, std::uint16_t channels, std::uint64_t frames)
    : frames_(frames),
      channels_(channels),
      columns_(columns_for(frames)),
      color_slots_(color_slots_for(frames)),
      sample_rate_(sample_rate) {
  mins_.assign(std::size_t{channels_} * columns_, 0);
  maxs_.assign(std::size_t{channels_} * columns_, 0);
  colors_.assign(std::size_t{color_slots_} * 3, 0);
}

// The builder must have the same channel count as this object, since its points are read as
// channels_ values per point position. Calling again without new points changes no cell.
void SketchProgress::update(const peaks::MipmapBuilder& builder) {
  const auto points = builder.base_points();
  const std::uint64_t done = points.size() / channels_;
  const std::uint64_t per_point = peaks::kBaseFramesPerPoint * columns_;
  for (std::uint64_t p = points_done_; p < done; ++p) {
    // A point belongs to the one column holding its first frame. With 100,000 frames and 1024
    // columns, points 0 and 1 fall in column 0 and point 2 in column 1, as 2 · 65,536 ÷ 100,000 is
    // 1. The limit sends points beyond the declared length to the last column.
    const std::uint64_t column = std::min<std::uint64_t>(mul_div(p, per_point, frames_), columns_ - 1);
    for (std::uint64_t k = 0; k < channels_; ++k) {
      const auto& point = points[static_cast<std::size_t>(p * channels_ + k)];
      const std::size_t at = static_cast<std::size_t>(k * columns_ + column);
      mins_[at] = std::min(mins_[at], q8(point.min));
      maxs_[at] = std::max(maxs_[at], q8(point.max));
    }
  }
  points_done_ = std::max(points_done_, done);
  // This is the column the next point would fall in, so everything to its left can no longer
  // change. In the example above, 3 finished points give 1 ready column.
  ready_columns_ =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(columns_, mul_div(points_done_, per_point, frames_)));

  const std::uint64_t consumed = builder.frames_pushed();
  // Slots settle strictly in order and the loop resumes at the first open one, so colors_done_ is
  // always the length of a finished prefix.
  for (std::uint32_t k = colors_done_; k < color_slots_; ++k) {
    const std::uint64_t centre = mul_div(frames_, 2 * std::uint64_t{k} + 1, 2 * std::uint64_t{color_slots_});
    if (const auto rgb = builder.analyzer().color_so_far(centre / 1024)) {
      colors_[3 * std::size_t{k}] = rgb->r;
      colors_[3 * std::size_t{k} + 1] = rgb->g;
      colors_[3 * std::size_t{k} + 2] = rgb->b;
    } else if (consumed <
               centre / hueline::analyzer::kHop * hueline::analyzer::kHop + hueline::analyzer::kFftSize / 2) {
      // The window centred on the frame is not in yet (the analyzer measures 2048 frames
      // behind what it has read): asked again after the next block. Only a frame whose window
      // has passed without a colour (silent, or before the first measured frame) stays black.
      break;
    }
    colors_done_ = k + 1;
  }
}

Sketch SketchProgress::snapshot() const {
  // The arrays have their full size from the start, with zeros where nothing is known yet, so
  // fill_from can later complete the copy.
  Sketch s;
  s.mins = mins_;
  s.maxs = maxs_;
  s.colors = colors_;
  s.frames = frames_;
  s.channels = channels_;
  s.columns = columns_;
  s.ready_columns = ready_columns_;
  s.ready_colors = colors_done_;
  s.sample_rate = sample_rate_;
  return s;
}

}  // namespace ks_audio::sketch
