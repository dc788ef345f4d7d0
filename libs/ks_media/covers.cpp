#include "ks_media/covers.hpp"

#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/decode.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <semaphore>
#include <string_view>
#include <system_error>

#include "ks_core/private_files.hpp"
#include "ks_core/text.hpp"
#include "ks_media/meta_stream.hpp"
#include "ks_media/pictures.hpp"

namespace ks_index::covers {

namespace {

using ks_core::text::equal_ascii_ci;

// Name split at its last "." unless that is the first character (".cover" has no extension).
std::pair<std::string_view, std::string_view> split_name(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string system_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string too_large(std::uint64_t w, std::uint64_t h) {
  return "picture of " + std::to_string(w) + "x" + std::to_string(h) + " is above the 64-megapixel limit";
}

bool too_many_pixels(std::uint64_t w, std::uint64_t h) noexcept { return w * h > kMaxPicturePixels; }

std::string over_budget(std::uint64_t w, std::uint64_t h, std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1u << 20;
  return "picture of " + std::to_string(w) + "x" + std::to_string(h) + " needs " +
         std::to_string((bytes + kMiB - 1) / kMiB) + " MiB to decode, above the " +
         std::to_string(kMaxDecodeBytes / kMiB) + " MiB limit";
}

// ---- large decodes --------------------------------------------------------------------------------

std::counting_semaphore<kLargeDecodesAtOnce>& large_turns() noexcept {
  static std::counting_semaphore<kLargeDecodesAtOnce> turns(kLargeDecodesAtOnce);
  return turns;
}
std::atomic<unsigned> large_running{0};
std::atomic<unsigned> large_peak{0};

// Held while a decode of more than kLargeDecodeBytes keeps its memory.
class LargeDecodeTurn {
 public:
  explicit LargeDecodeTurn(std::uint64_t bytes) noexcept : taken_(bytes > kLargeDecodeBytes) {
    if (!taken_) return;
    large_turns().acquire();
    const unsigned now = large_running.fetch_add(1) + 1;
    unsigned peak = large_peak.load();
    while (now > peak && !large_peak.compare_exchange_weak(peak, now)) {}
  }
  ~LargeDecodeTurn() {
    if (!taken_) return;
#ifdef __GLIBC__
    // glibc keeps a freed large block in the freeing thread's arena, so without a trim each pool
    // thread would go on holding the largest picture it ever decoded.
    ::malloc_trim(0);
#endif
    large_running.fetch_sub(1);
    large_turns().release();
  }
  LargeDecodeTurn(const LargeDecodeTurn&) = delete;
  LargeDecodeTurn& operator=(const LargeDecodeTurn&) = delete;

 private:
  bool taken_;
};

// ---- scaler ---------------------------------------------------------------------------------------

// For each output index, the source indices under it and their share of its area.
struct Axis {
  std::vector<std::uint32_t> first;  // per output: first source index
  std::vector<std::uint32_t> begin;  // per output: offset into weights
  std::vector<float> weights;        // begin[o]..begin[o+1]: weights of first[o], first[o]+1, …
};

// Each output index covers at most its share of the source plus one partial index at each end.
std::size_t weights_bound(std::uint32_t src, std::uint32_t dst) noexcept {
  return std::size_t{src} + 2 * std::size_t{dst};
}

// An axis's memory: a weight per source index, so a picture one pixel wide and millions tall
// needs far more for its axis than for its rows.
std::uint64_t axis_bytes(std::uint32_t src, std::uint32_t dst) noexcept {
  return weights_bound(src, dst) * sizeof(float) + (2 * std::uint64_t{dst} + 1) * sizeof(std::uint32_t);
}

Axis make_axis(std::uint32_t src, std::uint32_t dst) {
  Axis axis;
  axis.first.resize(dst);
  axis.begin.resize(dst + 1);
  axis.weights.reserve(weights_bound(src, dst));
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t o = 0; o < dst; ++o) {
    const double lo = o * scale;
    const double hi = std::min<double>((o + 1) * scale, src);
    auto i = static_cast<std::uint32_t>(std::floor(lo));
    i = std::min(i, src - 1);
    axis.first[o] = i;
    axis.begin[o] = static_cast<std::uint32_t>(axis.weights.size());
    const double span = hi - lo;
    for (; i < src && static_cast<double>(i) < hi; ++i) {
      const double cover = std::min<double>(hi, i + 1.0) - std::max<double>(lo, i);
      if (cover <= 0) continue;
      axis.weights.push_back(static_cast<float>(cover / span));
    }
    if (axis.weights.size() == axis.begin[o]) axis.weights.push_back(1.0f);  // rounding left no tap
  }
  axis.begin[dst] = static_cast<std::uint32_t>(axis.weights.size());
  return axis;
}

// Area averaging fed one source row at a time, top to bottom, so a decoder can hand over rows as
// they come and the whole picture is never held. Each output row sums its source rows in the
// same order as over a whole picture, so the result is the same to the bit.
class RowScaler {
 public:
  RowScaler(std::uint32_t src_width, std::uint32_t src_height, ColorType color, std::uint32_t width,
            std::uint32_t height)
      : xs_(make_axis(src_width, width)),
        ys_(make_axis(src_height, height)),
        ch_(channels(color)),
        deep_(sample_bytes(color) == 2),
        src_row_(static_cast<std::size_t>(src_width) * ch_ * sample_bytes(color)),
        dst_row_(static_cast<std::size_t>(width) * ch_),
        reduced_(dst_row_),
        acc_(dst_row_ * height, 0.0f) {
    out_.width = width;
    out_.height = height;
    out_.color = color;
    out_.samples.resize(dst_row_ * height * sample_bytes(color));
  }

  // Bytes of one source row.
  [[nodiscard]] std::size_t row_bytes() const noexcept { return src_row_; }
  // The next source row: row_bytes() bytes.
  void push(const std::uint8_t* row) {
    if (deep_) push_as<std::uint16_t>(row);
    else push_as<std::uint8_t>(row);
  }
  // The scaled picture, once every source row was pushed.
  [[nodiscard]] Image finish() { return std::move(out_); }

  // The scaler's own memory for scaling `src_width` × `src_height` to `width` × `height` in `color`.
  [[nodiscard]] static std::uint64_t bytes_for(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t width,
                                               std::uint32_t height, ColorType color) noexcept {
    const std::uint64_t samples = std::uint64_t{width} * height * channels(color);
    return samples * (sizeof(float) + sample_bytes(color)) + axis_bytes(src_width, width) +
           axis_bytes(src_height, height);
  }

 private:
  std::uint32_t taps(std::uint32_t oy) const noexcept { return ys_.begin[oy + 1] - ys_.begin[oy]; }

  template <class Sample>
  void push_as(const std::uint8_t* row) {
    const std::uint32_t sy = next_++;
    const auto sample = [row](std::size_t index) {
      Sample s;
      std::memcpy(&s, row + index * sizeof(Sample), sizeof(Sample));
      return static_cast<float>(s);
    };
    const auto width = out_.width;
    for (std::uint32_t ox = 0; ox < width; ++ox) {
      float acc[4] = {0, 0, 0, 0};
      std::uint32_t sx = xs_.first[ox];
      for (auto k = xs_.begin[ox]; k < xs_.begin[ox + 1]; ++k, ++sx)
        for (unsigned c = 0; c < ch_; ++c) acc[c] += xs_.weights[k] * sample(sx * ch_ + c);
      for (unsigned c = 0; c < ch_; ++c) reduced_[ox * ch_ + c] = acc[c];
    }

    constexpr float kMax = static_cast<float>(std::numeric_limits<Sample>::max());
    const auto height = out_.height;
    for (std::uint32_t oy = open_; oy < height && ys_.first[oy] <= sy; ++oy) {
      const std::uint32_t tap = sy - ys_.first[oy];
      if (tap >= taps(oy)) continue;
      const float w = ys_.weights[ys_.begin[oy] + tap];
      float* acc = acc_.data() + oy * dst_row_;
      for (std::size_t i = 0; i < dst_row_; ++i) acc[i] += w * reduced_[i];
      if (tap + 1 < taps(oy)) continue;
      for (std::size_t i = 0; i < dst_row_; ++i) {
        const auto v = static_cast<Sample>(std::clamp(std::round(acc[i]), 0.0f, kMax));
        std::memcpy(out_.samples.data() + (oy * dst_row_ + i) * sizeof(Sample), &v, sizeof(Sample));
      }
    }
    while (open_ < height && ys_.first[open_] + taps(open_) <= sy + 1) ++open_;
  }

  Axis xs_, ys_;
  unsigned ch_;
  bool deep_;
  std::size_t src_row_, dst_row_;
  std::vector<float> reduced_;  // the current source row reduced horizontally
  std::vector<float> acc_;      // per output row: the weighted sum of its source rows so far
  Image out_;
  std::uint32_t next_ = 0;  // the next source row
  std::uint32_t open_ = 0;  // output rows before it are complete
};

// ---- decoders -----------------------------------------------------------------------------------
// Each decoder gives the whole picture, or with `thumbnail` set the picture already scaled to fit
// that box, so that a decoder which can hand over rows need not keep them all.

// A decoded picture scaled to fit `box`, scaled while the caller still holds its turn.
Image fitted(const Image& image, std::uint32_t box) {
  const auto [w, h] = fit_size(image.width, image.height, box);
  return area_scale(image, w, h);
}

// The memory libjpeg holds for a JPEG of `w` × `h` whose rows can come out only after all its
// scans were read (progressive, or one scan per component): a 16-bit coefficient for every sample
// of every component. 0 for a JPEG of interleaved sequential scans, whose rows come out as it goes.
std::uint64_t jpeg_coefficient_bytes(std::span<const std::uint8_t> b, std::uint64_t w, std::uint64_t h) noexcept {
  bool whole = false;
  std::uint64_t bytes = 0;
  unsigned components = 0;
  std::size_t i = 2;  // after SOI
  while (i + 4 <= b.size() && b[i] == 0xFF) {
    const std::uint8_t marker = b[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
      i += 2;
      continue;
    }
    const std::size_t length = (std::size_t{b[i + 2]} << 8) | b[i + 3];
    if (length < 2 || b.size() - i - 2 < length) break;
    const auto segment = b.subspan(i + 4, length - 2);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame && segment.size() >= 6) {
      whole = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      components = segment[5];
      unsigned h_max = 1, v_max = 1;
      for (unsigned c = 0; c < components && 8 + 3 * c < segment.size(); ++c) {
        h_max = std::max(h_max, unsigned{segment[7 + 3 * c]} >> 4);
        v_max = std::max(v_max, unsigned{segment[7 + 3 * c]} & 15u);
      }
      for (unsigned c = 0; c < components && 8 + 3 * c < segment.size(); ++c) {
        const std::uint64_t hs = std::max(1u, unsigned{segment[7 + 3 * c]} >> 4);
        const std::uint64_t vs = std::max(1u, unsigned{segment[7 + 3 * c]} & 15u);
        const std::uint64_t blocks_x = (w * hs + 8 * h_max - 1) / (8 * h_max) + hs;
        const std::uint64_t blocks_y = (h * vs + 8 * v_max - 1) / (8 * v_max) + vs;
        bytes += blocks_x * blocks_y * 128;
      }
    } else if (marker == 0xDA) {
      if (!segment.empty() && segment[0] < components) whole = true;
      break;
    } else if (marker == 0xD9) {
      break;
    }
    i += 2 + length;
  }
  return whole ? bytes : 0;
}

std::expected<Image, std::string> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t box,
                                              std::optional<std::uint32_t> thumbnail) {
  struct Handle {
    tjhandle h = tjInitDecompress();
    ~Handle() {
      if (h) tjDestroy(h);
    }
  } handle;
  if (!handle.h) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  const auto err = [&] { return std::string(tjGetErrorStr2(handle.h)); };
  if (bytes.size() > 0xFFFFFFFFu) return std::unexpected(std::string("JPEG data too large"));
  auto* data = const_cast<unsigned char*>(bytes.data());  // the 2.x API is not const-correct
  const auto size = static_cast<unsigned long>(bytes.size());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.h, data, size, &w, &h, &subsamp, &colorspace) != 0) return std::unexpected(err());
  if (w <= 0 || h <= 0) return std::unexpected(std::string("JPEG without pixels"));
  const auto w64 = static_cast<std::uint64_t>(w), h64 = static_cast<std::uint64_t>(h);
  if (too_many_pixels(w64, h64)) return std::unexpected(too_large(w64, h64));

  // The smallest scale (1, 1/2, 1/4, 1/8 …) still at least as large as the thumbnail.
  const auto [tw, th] = fit_size(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), box);
  int sw = w, sh = h;
  int count = 0;
  if (const tjscalingfactor* factors = tjGetScalingFactors(&count)) {
    for (int i = 0; i < count; ++i) {
      const auto f = factors[i];
      if (f.num > f.denom) continue;
      const int cw = TJSCALED(w, f), ch = TJSCALED(h, f);
      if (cw >= static_cast<int>(tw) && ch >= static_cast<int>(th) &&
          static_cast<std::int64_t>(cw) * ch < static_cast<std::int64_t>(sw) * sh) {
        sw = cw;
        sh = ch;
      }
    }
  }
  const bool gray = colorspace == TJCS_GRAY;
  const std::uint64_t output = std::uint64_t(sw) * std::uint64_t(sh) * (gray ? 1 : 3);
  const std::uint64_t need = output + jpeg_coefficient_bytes(bytes, w64, h64);
  if (need > kMaxDecodeBytes) return std::unexpected(over_budget(w64, h64, need));
  LargeDecodeTurn turn(need);
  Image image;
  image.width = static_cast<std::uint32_t>(sw);
  image.height = static_cast<std::uint32_t>(sh);
  image.color = gray ? ColorType::gray8 : ColorType::rgb8;
  image.samples.resize(static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh) * (gray ? 1 : 3));
  // LIMITSCANS: a progressive JPEG with thousands of scans would otherwise take minutes.
  if (tjDecompress2(handle.h, data, size, image.samples.data(), sw, 0, sh, gray ? TJPF_GRAY : TJPF_RGB,
                    TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(handle.h) == TJERR_FATAL)
    return std::unexpected(err());
  if (thumbnail) return fitted(image, *thumbnail);
  return image;
}

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes,
                                             std::optional<std::uint32_t> thumbnail) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) return std::unexpected(std::string("out of memory"));
  const auto fail = [](int e) { return std::unexpected(std::string(spng_strerror(e))); };
  // Ancillary chunks of an embedded picture are never worth more than a few MiB.
  if (int e = spng_set_chunk_limits(ctx.get(), 16u << 20, 64u << 20)) return fail(e);
  if (int e = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) return fail(e);
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(ctx.get(), &ihdr)) return fail(e);
  if (too_many_pixels(ihdr.width, ihdr.height)) return std::unexpected(too_large(ihdr.width, ihdr.height));
  spng_trns trns{};
  const bool has_trns = spng_get_trns(ctx.get(), &trns) == 0;

  // The picture's own colour type: palette and sub-byte grey become 8-bit samples, a tRNS chunk
  // becomes an alpha channel.
  int fmt = SPNG_FMT_PNG;
  int flags = 0;
  ColorType color = ColorType::rgb8;
  const bool deep = ihdr.bit_depth == 16;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (has_trns) {
        fmt = deep ? SPNG_FMT_GA16 : SPNG_FMT_GA8;
        flags = SPNG_DECODE_TRNS;
        color = deep ? ColorType::gray_alpha16 : ColorType::gray_alpha8;
      } else {
        fmt = deep ? SPNG_FMT_PNG : SPNG_FMT_G8;
        color = deep ? ColorType::gray16 : ColorType::gray8;
      }
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (has_trns) {
        fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
        flags = SPNG_DECODE_TRNS;
        color = deep ? ColorType::rgba16 : ColorType::rgba8;
      } else {
        color = deep ? ColorType::rgb16 : ColorType::rgb8;
      }
      break;
    case SPNG_COLOR_TYPE_INDEXED:
      fmt = has_trns ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
      flags = has_trns ? SPNG_DECODE_TRNS : 0;
      color = has_trns ? ColorType::rgba8 : ColorType::rgb8;
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: color = deep ? ColorType::gray_alpha16 : ColorType::gray_alpha8; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: color = deep ? ColorType::rgba16 : ColorType::rgba8; break;
    default: return std::unexpected(std::string("unknown PNG colour type"));
  }
  std::size_t size = 0;
  if (int e = spng_decoded_image_size(ctx.get(), fmt, &size)) return fail(e);
  const std::size_t expected =
      static_cast<std::size_t>(ihdr.width) * ihdr.height * channels(color) * sample_bytes(color);
  if (size != expected) return std::unexpected(std::string("unexpected PNG sample layout"));

  // Rows come in picture order unless the PNG is interlaced; then the whole picture is needed.
  // libspng itself keeps two scanlines.
  const std::uint64_t row = size / ihdr.height;
  const bool by_rows = thumbnail && ihdr.interlace_method == SPNG_INTERLACE_NONE;
  const auto [tw, th] = fit_size(ihdr.width, ihdr.height, thumbnail.value_or(kThumbnailBox));
  const std::uint64_t need = (by_rows ? 3 * row : size + 2 * row) +
                             (thumbnail ? RowScaler::bytes_for(ihdr.width, ihdr.height, tw, th, color) : 0);
  if (need > kMaxDecodeBytes) return std::unexpected(over_budget(ihdr.width, ihdr.height, need));
  LargeDecodeTurn turn(need);
  if (by_rows) {
    if (int e = spng_decode_image(ctx.get(), nullptr, 0, fmt, flags | SPNG_DECODE_PROGRESSIVE)) return fail(e);
    RowScaler scaler(ihdr.width, ihdr.height, color, tw, th);
    std::vector<std::uint8_t> line(static_cast<std::size_t>(row));
    for (std::uint32_t y = 0; y < ihdr.height; ++y) {
      // The last row answers SPNG_EOI.
      const int e = spng_decode_row(ctx.get(), line.data(), line.size());
      if (e != 0 && !(e == SPNG_EOI && y + 1 == ihdr.height)) return fail(e);
      scaler.push(line.data());
    }
    return scaler.finish();
  }
  Image image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  image.color = color;
  image.samples.resize(size);
  if (int e = spng_decode_image(ctx.get(), image.samples.data(), size, fmt, flags)) return fail(e);
  if (thumbnail) return area_scale(image, tw, th);
  return image;
}

std::string_view webp_status_text(VP8StatusCode status) noexcept {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "WebP: out of memory";
    case VP8_STATUS_INVALID_PARAM: return "WebP: invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "WebP: bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "WebP: unsupported feature";
    case VP8_STATUS_SUSPENDED: return "WebP: suspended";
    case VP8_STATUS_USER_ABORT: return "WebP: user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP: not enough data";
    default: return "WebP: decoding failed";
  }
}

std::expected<Image, std::string> decode_webp(std::span<const std::uint8_t> bytes,
                                              std::optional<std::uint32_t> thumbnail) {
  WebPBitstreamFeatures features{};
  if (const auto status = WebPGetFeatures(bytes.data(), bytes.size(), &features); status != VP8_STATUS_OK)
    return std::unexpected(std::string(webp_status_text(status)));
  if (features.width <= 0 || features.height <= 0) return std::unexpected(std::string("WebP without pixels"));
  const auto w = static_cast<std::uint32_t>(features.width), h = static_cast<std::uint32_t>(features.height);
  if (too_many_pixels(w, h)) return std::unexpected(too_large(w, h));
  if (features.has_animation) return std::unexpected(std::string(webp_status_text(VP8_STATUS_UNSUPPORTED_FEATURE)));
  // A lossy picture decodes into the output as it goes, with a plane for its alpha; a lossless
  // one (or one of unknown kind) first into a whole picture of 32-bit pixels of its own.
  const std::uint64_t pixels = std::uint64_t{w} * h;
  const std::uint64_t need =
      pixels * (features.has_alpha ? 4 : 3) + (features.format == 1 ? (features.has_alpha ? pixels : 0) : 4 * pixels);
  if (need > kMaxDecodeBytes) return std::unexpected(over_budget(w, h, need));
  LargeDecodeTurn turn(need);
  Image image;
  image.width = w;
  image.height = h;
  image.color = features.has_alpha ? ColorType::rgba8 : ColorType::rgb8;
  const std::size_t stride = static_cast<std::size_t>(w) * channels(image.color);
  image.samples.resize(stride * h);
  const auto* ok = features.has_alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.samples.data(),
                                                           image.samples.size(), static_cast<int>(stride))
                                      : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.samples.data(),
                                                          image.samples.size(), static_cast<int>(stride));
  if (!ok) return std::unexpected(std::string(webp_status_text(VP8_STATUS_BITSTREAM_ERROR)));
  if (thumbnail) return fitted(image, *thumbnail);
  return image;
}

std::expected<Image, std::string> decode_any(std::span<const std::uint8_t> bytes, ImageFormat format, std::uint32_t box,
                                             std::optional<std::uint32_t> thumbnail) {
  try {
    switch (format) {
      case ImageFormat::jpeg: return decode_jpeg(bytes, box, thumbnail);
      case ImageFormat::png: return decode_png(bytes, thumbnail);
      case ImageFormat::webp: return decode_webp(bytes, thumbnail);
    }
    return std::unexpected(std::string("unknown image format"));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

// ---- files ----------------------------------------------------------------------------------------

// Writes the whole buffer to a new file at `path`; on failure the file is removed again.
std::optional<std::string> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const auto& native = path.native();
  if (native.find('\0') != std::string::npos) return system_text(EINVAL);
  int fd = -1;
  do {
    fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ks_core::private_files::kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_text(errno);
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(native.c_str());
    return system_text(error);
  }
  return std::nullopt;
}

std::optional<std::string> prepare_folder(const std::filesystem::path& target) {
  const auto parent = target.parent_path();
  if (parent.empty()) return std::nullopt;
  if (const auto ec = ks_core::private_files::make_dirs(parent)) return "папка кеша: " + ec.message();
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> thumbnail_png(std::span<const std::uint8_t> bytes,
                                                                    ImageFormat format) {
  auto thumbnail = decode_any(bytes, format, kThumbnailBox, kThumbnailBox);
  if (!thumbnail) return std::unexpected("не читается картинка: " + thumbnail.error());
  auto png = encode_png(*thumbnail);
  if (!png) return std::unexpected("не сохраняется миниатюра: " + png.error());
  return png;
}

}  // namespace

unsigned channels(ColorType type) noexcept {
  switch (type) {
    case ColorType::gray8:
    case ColorType::gray16: return 1;
    case ColorType::gray_alpha8:
    case ColorType::gray_alpha16: return 2;
    case ColorType::rgb8:
    case ColorType::rgb16: return 3;
    case ColorType::rgba8:
    case ColorType::rgba16: return 4;
  }
  return 3;
}

unsigned sample_bytes(ColorType type) noexcept {
  switch (type) {
    case ColorType::gray16:
    case ColorType::gray_alpha16:
    case ColorType::rgb16:
    case ColorType::rgba16: return 2;
    default: return 1;
  }
}

std::optional<ImageFormat> format_of_extension(std::string_view extension) noexcept {
  if (equal_ascii_ci(extension, "jpg") || equal_ascii_ci(extension, "jpeg")) return ImageFormat::jpeg;
  if (equal_ascii_ci(extension, "png")) return ImageFormat::png;
  if (equal_ascii_ci(extension, "webp")) return ImageFormat::webp;
  return std::nullopt;
}

std::optional<ImageFormat> format_of_bytes(std::span<const std::uint8_t> b) noexcept {
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::jpeg;
  if (b.size() >= 4 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return ImageFormat::png;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return ImageFormat::webp;
  return std::nullopt;
}

std::expected<Image, std::string> decode(std::span<const std::uint8_t> bytes, ImageFormat format, std::uint32_t box) {
  return decode_any(bytes, format, box, std::nullopt);
}

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t box) noexcept {
  if (width == 0 || height == 0) return {1, 1};
  const double factor = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  const auto side = [factor](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::llround(v * factor)));
  };
  return {side(width), side(height)};
}

Image area_scale(const Image& source, std::uint32_t width, std::uint32_t height) {
  RowScaler scaler(source.width, source.height, source.color, width, height);
  for (std::uint32_t y = 0; y < source.height; ++y) scaler.push(source.samples.data() + y * scaler.row_bytes());
  return scaler.finish();
}

unsigned most_large_decodes_at_once() noexcept { return large_peak.load(); }

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Image& image) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free);
  if (!ctx) return std::unexpected(std::string("out of memory"));
  const auto fail = [](int e) { return std::unexpected(std::string(spng_strerror(e))); };
  if (int e = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) return fail(e);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = static_cast<std::uint8_t>(8 * sample_bytes(image.color));
  switch (image.color) {
    case ColorType::gray8:
    case ColorType::gray16: ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE; break;
    case ColorType::gray_alpha8:
    case ColorType::gray_alpha16: ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA; break;
    case ColorType::rgb8:
    case ColorType::rgb16: ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR; break;
    case ColorType::rgba8:
    case ColorType::rgba16: ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA; break;
  }
  if (int e = spng_set_ihdr(ctx.get(), &ihdr)) return fail(e);
  if (int e =
          spng_encode_image(ctx.get(), image.samples.data(), image.samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return fail(e);
  std::size_t len = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &len, &error);
  if (!buffer) return fail(error);
  std::vector<std::uint8_t> png(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + len);
  std::free(buffer);
  return png;
}

std::optional<std::string> choose_image(std::vector<std::string> names) {
  if (names.empty()) return std::nullopt;
  std::ranges::sort(names);
  for (std::string_view preferred : {"cover", "folder", "artwork", "front"})
    for (const auto& name : names)
      if (equal_ascii_ci(split_name(name).first, preferred)) return name;
  if (names.size() == 1) return std::move(names.front());
  return std::nullopt;
}

std::optional<std::filesystem::path> detect(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> candidates;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    if (name.empty() || name.front() == '.') continue;
    if (!format_of_extension(split_name(name).second)) continue;
    // The name first: the status costs an lstat per entry, and folders of sounds hold thousands.
    // Links are not followed.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular || type_ec) continue;
    candidates.push_back(std::move(name));
  }
  auto chosen = choose_image(std::move(candidates));
  if (!chosen) return std::nullopt;
  return folder / *chosen;
}

std::expected<std::vector<std::uint8_t>, std::string> read_picture_file(const std::filesystem::path& path) {
  // The header reader's read-only open: it never waits (a FIFO put where the cover was) and takes
  // only regular files (a device such as /dev/zero never ends, a folder or FIFO is no picture).
  const auto file = meta::ReadOnlyFile::open(path);
  if (!file) {
    if (file.error() == std::errc::no_such_device) return std::unexpected(std::string("not a regular file"));
    return std::unexpected(file.error().message());
  }
  const auto size = file->size();
  if (size > pictures::kMaxPictureBytes)
    return std::unexpected("file of " + std::to_string(size) + " bytes is above the " +
                           std::to_string(pictures::kMaxPictureBytes >> 20) + " MiB picture limit");
  // Never more than the size taken at the open: a file that grows meanwhile is cut there, one
  // that shrinks gives what is left.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  const auto done = file->read_at(0, bytes);
  if (!done) return std::unexpected(done.error().message());
  bytes.resize(*done);
  return bytes;
}

std::optional<std::string> make_thumbnail(const std::filesystem::path& source, const std::filesystem::path& target) {
  try {
    if (auto e = prepare_folder(target)) return e;
    const auto format = format_of_extension(split_name(source.filename().native()).second);
    if (!format) return std::string("не читается картинка: unknown image format");
    auto bytes = read_picture_file(source);
    if (!bytes) return "не читается картинка: " + bytes.error();
    auto png = thumbnail_png(*bytes, *format);
    if (!png) return png.error();
    if (auto e = write_file(target, *png)) return "не сохраняется миниатюра: " + *e;
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::string("не читается картинка: out of memory");
  }
}

std::optional<std::string> thumbnail_from_bytes(std::span<const std::uint8_t> bytes,
                                                const std::filesystem::path& target) {
  try {
    if (auto e = prepare_folder(target)) return e;
    const auto format = format_of_bytes(bytes);
    if (!format) return std::string("не читается картинка: unknown image format");
    auto png = thumbnail_png(bytes, *format);
    if (!png) return png.error();
    auto part = target;
    part.replace_extension("part.png");
    if (auto e = write_file(part, *png)) return "не сохраняется миниатюра: " + *e;
    std::error_code ec;
    std::filesystem::rename(part, target, ec);
    if (ec) return "не сохраняется миниатюра: " + ec.message();
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::string("не читается картинка: out of memory");
  }
}

}  // namespace ks_index::covers
