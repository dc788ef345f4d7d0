/*
 * Finds the cover picture of a folder and turns JPEG, PNG or WebP data into a PNG thumbnail. A
 * source comes as a file, whose extension decides the format, or as bytes in memory, whose
 * signature does. Both roads then run the same chain: decode to an Image, fit the size into a box,
 * average down by area, encode as PNG and write to the target. An Image holds its samples without
 * row padding, so width, height and colour type alone fix the buffer size that each step relies
 * on. Nothing is kept between calls, and failures come back as text.
 */
#include "ks_index/covers.hpp"

#include <fcntl.h>
#include <spng.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

#include "ks_core/text.hpp"

namespace ks_index::covers {

namespace {

using ks_core::text::equal_ascii_ci;

// Name split at its last "." unless that is the first character (".cover" has no extension).
std::pair<std::string_view, std::string_view> split_name(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  // The dot belongs to neither part: "Cover.JPG" gives "Cover" and "JPG". Both are views into
  // `name`, which has to outlive them.
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string system_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string too_large(std::uint64_t w, std::uint64_t h) {
  return "picture of " + std::to_string(w) + "x" + std::to_string(h) + " is above the 64-megapixel limit";
}

// The sides come from 32-bit values, so their product cannot overflow 64 bits. A picture of
// exactly the limit passes.
bool too_many_pixels(std::uint64_t w, std::uint64_t h) noexcept { return w * h > kMaxPicturePixels; }

// ---- decoders -----------------------------------------------------------------------------------

std::expected<Image, std::string> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t box) {
  // Frees the decompressor on every way out of the function, including an exception from the
  // resize of the samples.
  struct Handle {
    tjhandle h = tjInitDecompress();
    ~Handle() {
      if (h) tjDestroy(h);
    }
  } handle;
  // Without a handle the library keeps its message in a global place, which the null argument asks
  // for.
  if (!handle.h) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  const auto err = [&] { return std::string(tjGetErrorStr2(handle.h)); };
  if (bytes.size() > 0xFFFFFFFFu) return std::unexpected(std::string("JPEG data too large"));
  auto* data = const_cast<unsigned char*>(bytes.data());  // the 2.x API is not const-correct
  const auto size = static_cast<unsigned long>(bytes.size());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  // Reads the header alone, so the size is checked before memory for the samples is taken.
  if (tjDecompressHeader3(handle.h, data, size, &w, &h, &subsamp, &colorspace) != 0) return std::unexpected(err());
  if (w <= 0 || h <= 0) return std::unexpected(std::string("JPEG without pixels"));
  if (too_many_pixels(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h))) return std::unexpected(too_large(w, h));

  // The smallest scale (1, 1/2, 1/4, 1/8 …) still at least as large as the thumbnail.
  const auto [tw, th] = fit_size(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), box);
  // Starts from full size and takes a factor when both sides still cover the thumbnail and the
  // area shrinks. With a box of 256, 3000x2000 has to become 256x171; 1/8 gives 375x250, which is
  // enough, so the decoder does most of the reduction and area_scale the rest. A picture smaller
  // than the box stays at full size.
  int sw = w, sh = h;
  int count = 0;
  if (const tjscalingfactor* factors = tjGetScalingFactors(&count)) {
    for (int i = 0; i < count; ++i) {
      const auto f = factors[i];
      // The library also offers enlarging factors; they would cost memory and add no detail.
      if (f.num > f.denom) continue;
      const int cw = TJSCALED(w, f), ch = TJSCALED(h, f);
      if (cw >= static_cast<int>(tw) && ch >= static_cast<int>(th) && static_cast<std::int64_t>(cw) * ch < static_cast<std::int64_t>(sw) * sh) {
        sw = cw;
        sh = ch;
      }
    }
  }
  // A grey JPEG stays at one channel through scaling and encoding, a third of the RGB memory.
  const bool gray = colorspace == TJCS_GRAY;
  Image image;
  image.width = static_cast<std::uint32_t>(sw);
  image.height = static_cast<std::uint32_t>(sh);
  image.color = gray ? ColorType::gray8 : ColorType::rgb8;
  // Has to match the call below: the scaled size, not the one in the header, and one or three
  // bytes a pixel. The pitch of 0 passed there means rows without padding.
  image.samples.resize(static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh) * (gray ? 1 : 3));
  // LIMITSCANS: a progressive JPEG with thousands of scans would otherwise take minutes.
  if (tjDecompress2(handle.h, data, size, image.samples.data(), sw, 0, sh, gray ? TJPF_GRAY : TJPF_RGB,
                    TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(handle.h) == TJERR_FATAL)
    return std::unexpected(err());
  // Also reached after a warning, which the library reports as a failure too: a slightly damaged
  // JPEG still gives a picture, and a fatal error alone refuses it.
  return image;
}

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) return std::unexpected(std::string("out of memory"));
  const auto fail = [](int e) { return std::unexpected(std::string(spng_strerror(e))); };
  // Ancillary chunks of an embedded picture are never worth more than a few MiB.
  if (int e = spng_set_chunk_limits(ctx.get(), 16u << 20, 64u << 20)) return fail(e);
  // The context reads straight from `bytes` and makes no copy, so they must stay alive until the
  // decoding is done.
  if (int e = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) return fail(e);
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(ctx.get(), &ihdr)) return fail(e);
  if (too_many_pixels(ihdr.width, ihdr.height)) return std::unexpected(too_large(ihdr.width, ihdr.height));
  spng_trns trns{};
  // Zero means the chunk is there; any other result is taken as no transparency. This has to be
  // known before the output format is chosen.
  const bool has_trns = spng_get_trns(ctx.get(), &trns) == 0;

  // The picture's own colour type: palette and sub-byte grey become 8-bit samples, a tRNS chunk
  // becomes an alpha channel.
  int fmt = SPNG_FMT_PNG;
  // In each case below `fmt`, `flags` and `color` have to describe the same layout: `fmt` tells
  // the library what to write, `color` tells the rest of the code how to read it. SPNG_FMT_PNG
  // keeps the layout of the file.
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
        // SPNG_FMT_G8 unpacks grey of 1, 2 or 4 bits to whole bytes. 16-bit grey keeps its own
        // format, or half of its precision would be lost.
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
      // Palette entries are 8 bits a channel whatever the width of the index, so `deep` plays no
      // part here.
      fmt = has_trns ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
      flags = has_trns ? SPNG_DECODE_TRNS : 0;
      color = has_trns ? ColorType::rgba8 : ColorType::rgb8;
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      // These pictures carry their alpha in the samples, so the file's own layout already fits and
      // no flag is needed.
      color = deep ? ColorType::gray_alpha16 : ColorType::gray_alpha8;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      color = deep ? ColorType::rgba16 : ColorType::rgba8;
      break;
    default:
      return std::unexpected(std::string("unknown PNG colour type"));
  }
  std::size_t size = 0;
  if (int e = spng_decoded_image_size(ctx.get(), fmt, &size)) return fail(e);
  // The scaler computes offsets from the colour type, so the library's size must agree with it to
  // the byte. For example, 100x50 in rgba16 needs 100 * 50 * 4 * 2 = 40000 bytes.
  const std::size_t expected =
      static_cast<std::size_t>(ihdr.width) * ihdr.height * channels(color) * sample_bytes(color);
  if (size != expected) return std::unexpected(std::string("unexpected PNG sample layout"));
  Image image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  image.color = color;
  image.samples.resize(size);
  // Unlike the JPEG road, any error here drops the picture, even when some rows were already
  // decoded.
  if (int e = spng_decode_image(ctx.get(), image.samples.data(), size, fmt, flags)) return fail(e);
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

std::expected<Image, std::string> decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features{};
  if (const auto status = WebPGetFeatures(bytes.data(), bytes.size(), &features); status != VP8_STATUS_OK)
    return std::unexpected(std::string(webp_status_text(status)));
  if (features.width <= 0 || features.height <= 0) return std::unexpected(std::string("WebP without pixels"));
  const auto w = static_cast<std::uint32_t>(features.width), h = static_cast<std::uint32_t>(features.height);
  if (too_many_pixels(w, h)) return std::unexpected(too_large(w, h));
  // The simple decoding calls below handle still pictures only, so an animation is refused with a
  // clear text before any memory is taken.
  if (features.has_animation) return std::unexpected(std::string(webp_status_text(VP8_STATUS_UNSUPPORTED_FEATURE)));
  Image image;
  image.width = w;
  image.height = h;
  image.color = features.has_alpha ? ColorType::rgba8 : ColorType::rgb8;
  // Bytes in one row without padding, as the scaler expects; the decoder gets the same number as
  // its stride.
  const std::size_t stride = static_cast<std::size_t>(w) * channels(image.color);
  image.samples.resize(stride * h);
  const auto* ok = features.has_alpha
                       ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.samples.data(), image.samples.size(),
                                            static_cast<int>(stride))
                       : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.samples.data(), image.samples.size(),
                                           static_cast<int>(stride));
  // These calls return a null pointer on failure and no status, so one general text stands for all
  // causes.
  if (!ok) return std::unexpected(std::string(webp_status_text(VP8_STATUS_BITSTREAM_ERROR)));
  return image;
}

// ---- scaler ---------------------------------------------------------------------------------------

// For each output index, the source indices under it and their share of its area.
struct Axis {
  std::vector<std::uint32_t> first;  // per output: first source index
  std::vector<std::uint32_t> begin;  // per output: offset into weights
  std::vector<float> weights;        // begin[o]..begin[o+1]: weights of first[o], first[o]+1, …
};

// Both sizes must be at least 1. Going from 5 to 2, each output covers 2.5 source samples: output
// 0 starts at 0 with weights 0.4, 0.4, 0.2 and output 1 starts at 2 with 0.2, 0.4, 0.4, so sample
// 2 is shared. `begin` is then 0, 3, 6. When enlarging, an output that lies inside one source
// sample gets a single weight of 1.
Axis make_axis(std::uint32_t src, std::uint32_t dst) {
  Axis axis;
  axis.first.resize(dst);
  // One entry more than there are outputs, so the last one also finds its end at begin[o+1].
  axis.begin.resize(dst + 1);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t o = 0; o < dst; ++o) {
    const double lo = o * scale;
    // Rounding in the product may land just above `src`; the cap keeps the last span inside the
    // source.
    const double hi = std::min<double>((o + 1) * scale, src);
    auto i = static_cast<std::uint32_t>(std::floor(lo));
    i = std::min(i, src - 1);
    axis.first[o] = i;
    axis.begin[o] = static_cast<std::uint32_t>(axis.weights.size());
    // Dividing by the span makes the weights of one output add up to 1, apart from rounding, so an
    // even area keeps its value.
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

// Scales in two passes: a source row is first reduced to the new width as floats, then the reduced
// rows are added up with the vertical weights. Values are rounded once, at the end, so the passes
// do not add up rounding errors. `Sample` has to match sample_bytes of the source colour.
template <class Sample>
Image scale_samples(const Image& source, std::uint32_t width, std::uint32_t height) {
  const unsigned ch = channels(source.color);
  const Axis xs = make_axis(source.width, width);
  const Axis ys = make_axis(source.height, height);
  const std::size_t src_row = static_cast<std::size_t>(source.width) * ch;
  const std::size_t dst_row = static_cast<std::size_t>(width) * ch;

  // `index` counts samples, not bytes. The copy reads a 16-bit value out of a byte buffer without
  // relying on its alignment.
  const auto sample = [&](std::size_t index) {
    Sample s;
    std::memcpy(&s, source.samples.data() + index * sizeof(Sample), sizeof(Sample));
    return static_cast<float>(s);
  };
  // Source rows reduced horizontally; two slots suffice because consecutive output rows share
  // at most their boundary source row.
  std::array<std::vector<float>, 2> rows{std::vector<float>(dst_row), std::vector<float>(dst_row)};
  // -1 equals no row number, so both slots start empty.
  std::array<std::int64_t, 2> row_of{-1, -1};
  std::size_t next_slot = 0;
  const auto reduced = [&](std::uint32_t sy) -> const std::vector<float>& {
    for (std::size_t k = 0; k < 2; ++k)
      if (row_of[k] == sy) return rows[k];
    auto& out = rows[next_slot];
    row_of[next_slot] = sy;
    // The slots are filled in turn, so the older row is the one replaced. With 5 rows going to 2,
    // output 0 reads rows 0, 1, 2 and output 1 reads 2, 3, 4: row 2 is still held and is not
    // reduced again. A returned reference is good until its slot is refilled, so the caller uses
    // it at once.
    next_slot ^= 1;
    const std::size_t base = sy * src_row;
    for (std::uint32_t ox = 0; ox < width; ++ox) {
      // Four is the largest number of channels a ColorType has.
      float acc[4] = {0, 0, 0, 0};
      std::uint32_t sx = xs.first[ox];
      for (auto k = xs.begin[ox]; k < xs.begin[ox + 1]; ++k, ++sx)
        for (unsigned c = 0; c < ch; ++c) acc[c] += xs.weights[k] * sample(base + sx * ch + c);
      for (unsigned c = 0; c < ch; ++c) out[ox * ch + c] = acc[c];
    }
    return out;
  };

  Image out;
  out.width = width;
  out.height = height;
  out.color = source.color;
  out.samples.resize(dst_row * height * sizeof(Sample));
  std::vector<float> acc(dst_row);
  constexpr float kMax = static_cast<float>(std::numeric_limits<Sample>::max());
  for (std::uint32_t oy = 0; oy < height; ++oy) {
    // The sums belong to one output row; without the reset the row before would shine through.
    std::fill(acc.begin(), acc.end(), 0.0f);
    std::uint32_t sy = ys.first[oy];
    for (auto k = ys.begin[oy]; k < ys.begin[oy + 1]; ++k, ++sy) {
      const auto& row = reduced(sy);
      const float w = ys.weights[k];
      for (std::size_t i = 0; i < dst_row; ++i) acc[i] += w * row[i];
    }
    for (std::size_t i = 0; i < dst_row; ++i) {
      // Float weights may add up to slightly more than 1. The clamp keeps the result in range,
      // since converting a float that does not fit the integer type is undefined.
      const auto v = static_cast<Sample>(std::clamp(std::round(acc[i]), 0.0f, kMax));
      std::memcpy(out.samples.data() + (oy * dst_row + i) * sizeof(Sample), &v, sizeof(Sample));
    }
  }
  return out;
}

// ---- files ----------------------------------------------------------------------------------------

// Writes the whole buffer to a new file at `path`; on failure the file is removed again.
std::optional<std::string> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const auto& native = path.native();
  // The system call would stop at the NUL and open a different, shorter path.
  if (native.find('\0') != std::string::npos) return system_text(EINVAL);
  int fd = -1;
  do {
    fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_text(errno);
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from `done` until the buffer is
    // out.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too. An earlier
  // error is kept, as it is the cause.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(native.c_str());
    return system_text(error);
  }
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  const auto& native = path.native();
  if (native.find('\0') != std::string::npos) return std::unexpected(system_text(EINVAL));
  int fd = -1;
  do {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; reads of
    // a regular file are not changed by it.
    fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(system_text(errno));
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the value is saved first.
      const int e = errno;
      ::close(fd);
      return std::unexpected(system_text(e));
    }
    // End of file. An empty file gives an empty vector and no error here; refusing it is left to
    // the decoder.
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
  }
  ::close(fd);
  return bytes;
}

std::optional<std::string> prepare_folder(const std::filesystem::path& target) {
  const auto parent = target.parent_path();
  // A bare file name lies in the current folder, so there is nothing to create.
  if (parent.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return "папка кеша: " + ec.message();
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> thumbnail_png(std::span<const std::uint8_t> bytes,
                                                                     ImageFormat format) {
  auto image = decode(bytes, format);
  if (!image) return std::unexpected("не читается картинка: " + image.error());
  // Fits the decoded size, which for a JPEG may already be reduced. Both this call and decode use
  // their default box, and the two must agree: a larger box here would enlarge a JPEG that was
  // decoded too small.
  const auto [w, h] = fit_size(image->width, image->height);
  auto png = encode_png(area_scale(*image, w, h));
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

// A new 16-bit colour type has to be listed here, or the default counts it as one byte and the
// buffers come out at half size.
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
  // Bytes 4 to 7 hold the RIFF length and are skipped; "RIFF" alone would also match WAV files.
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return ImageFormat::webp;
  return std::nullopt;
}

// `box` matters for JPEG alone, where it may reduce the decoded size; PNG and WebP come back at
// full size. A failed allocation in a decoder is turned into an error text.
std::expected<Image, std::string> decode(std::span<const std::uint8_t> bytes, ImageFormat format, std::uint32_t box) {
  try {
    switch (format) {
      case ImageFormat::jpeg: return decode_jpeg(bytes, box);
      case ImageFormat::png: return decode_png(bytes);
      case ImageFormat::webp: return decode_webp(bytes);
    }
    return std::unexpected(std::string("unknown image format"));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

// Keeps the proportions and makes the longer side equal to `box`, enlarging small pictures too:
// with a box of 256, 100x50 becomes 256x128.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t box) noexcept {
  if (width == 0 || height == 0) return {1, 1};
  const double factor = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  const auto side = [factor](std::uint32_t v) {
    // A very narrow picture would round to nothing: 5000x5 in a box of 256 gives a height of
    // 0.256, raised to 1. make_axis cannot work with 0.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::llround(v * factor)));
  };
  return {side(width), side(height)};
}

// `width`, `height` and both sides of the source must be at least 1, and the samples must fill the
// whole layout; neither is checked here.
Image area_scale(const Image& source, std::uint32_t width, std::uint32_t height) {
  return sample_bytes(source.color) == 2 ? scale_samples<std::uint16_t>(source, width, height)
                                         : scale_samples<std::uint8_t>(source, width, height);
}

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
  // SPNG_FMT_PNG says that the samples already have the layout given in the header, so the header
  // must be set first. FINALIZE writes the closing chunk, without which the buffer is not a
  // complete PNG.
  if (int e = spng_encode_image(ctx.get(), image.samples.data(), image.samples.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE))
    return fail(e);
  std::size_t len = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &len, &error);
  if (!buffer) return fail(error);
  std::vector<std::uint8_t> png(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + len);
  // The library hands the buffer over to the caller, and it comes from malloc, so it is freed here
  // after the copy.
  std::free(buffer);
  return png;
}

std::optional<std::filesystem::path> detect(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> candidates;
  // A read error part way ends the scan, and the pictures found up to then still count.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (name.empty() || name.front() == '.') continue;
    if (!format_of_extension(split_name(name).second)) continue;
    // The name first: the status costs an lstat per entry, and folders of sounds hold thousands.
    // Links are not followed.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular || type_ec) continue;
    candidates.push_back(it->path());
  }
  if (candidates.empty()) return std::nullopt;
  // Folder order depends on the file system; sorting by bytes makes the choice repeatable, so
  // "cover.jpg" wins over "cover.png".
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.native() < b.native(); });
  // The order of the names is their rank: "folder.png" wins over "artwork.jpg" wherever they stand
  // in the sorted list.
  for (std::string_view preferred : {"cover", "folder", "artwork", "front"})
    for (const auto& c : candidates)
      if (equal_ascii_ci(split_name(c.filename().native()).first, preferred)) return c;
  // A lone picture is taken whatever its name; with several and no known name, none is chosen.
  if (candidates.size() == 1) return candidates.front();
  return std::nullopt;
}

std::optional<std::string> make_thumbnail(const std::filesystem::path& source, const std::filesystem::path& target) {
  try {
    if (auto e = prepare_folder(target)) return e;
    // The extension decides, not the content: a PNG named ".jpg" goes to the JPEG decoder and
    // fails there. The temporary from filename() lives until the end of the statement, long enough
    // for the view into it.
    const auto format = format_of_extension(split_name(source.filename().native()).second);
    if (!format) return std::string("не читается картинка: unknown image format");
    auto bytes = read_file(source);
    if (!bytes) return "не читается картинка: " + bytes.error();
    auto png = thumbnail_png(*bytes, *format);
    if (!png) return png.error();
    if (auto e = write_file(target, *png)) return "не сохраняется миниатюра: " + *e;
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::string("не читается картинка: out of memory");
  }
}

std::optional<std::string> thumbnail_from_bytes(std::span<const std::uint8_t> bytes, const std::filesystem::path& target) {
  try {
    if (auto e = prepare_folder(target)) return e;
    const auto format = format_of_bytes(bytes);
    if (!format) return std::string("не читается картинка: unknown image format");
    auto png = thumbnail_png(bytes, *format);
    if (!png) return png.error();
    auto part = target;
    // For "a.png" this gives "a.part.png" in the same folder, so the rename stays within one file
    // system and replaces the target in one step. A reader never meets a half-written thumbnail.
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
