// ks_media/covers.hpp: cover images of folders and the small PNG thumbnails the page shows for
// library and pack covers. Thumbnails of embedded pictures are made on many pool threads at once
// during a scan, each into its own target; the only state is the process's turns for large
// decodes, which a thumbnail may wait for.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ks_index::covers {

inline constexpr std::uint32_t kThumbnailBox = 256;             // thumbnails fit 256 × 256
inline constexpr std::uint64_t kMaxPicturePixels = 64'000'000;  // larger pictures are not decoded
// The memory a decode may need, judged from the picture's header before any pixel is decoded
// (decoded samples, and what the decoder itself must hold: a JPEG's coefficients when all its
// scans come before the first row, a lossless WebP's whole picture). Above it the picture is
// refused. A thumbnail of a PNG that is not interlaced is made row by row and needs only a few
// rows, whatever the picture's size.
inline constexpr std::uint64_t kMaxDecodeBytes = 128u << 20;
// Decodes needing more than this wait for one of kLargeDecodesAtOnce turns, so that the pool's
// threads cannot all hold a large picture at the same time.
inline constexpr std::uint64_t kLargeDecodeBytes = 16u << 20;
inline constexpr unsigned kLargeDecodesAtOnce = 2;

// The cover image of `folder`: among its regular files (links not followed) whose name does not
// start with "." and whose extension is jpg, jpeg, png or webp (any ASCII case), in byte order
// of their paths, the first named cover, else folder, artwork, front (stem compared
// case-insensitively); with no such name, the only candidate if there is exactly one. nullopt
// otherwise, and when the folder cannot be listed.
[[nodiscard]] std::optional<std::filesystem::path> detect(const std::filesystem::path& folder);

// The choice detect makes among the file names of one folder's cover images (any order): in byte
// order, the first whose stem is cover, else folder, artwork, front (any ASCII case); with none of
// those, the only name when there is exactly one.
[[nodiscard]] std::optional<std::string> choose_image(std::vector<std::string> names);

// The bytes of the picture file at `path` (links followed): only a regular file of at most
// pictures::kMaxPictureBytes is read, and never beyond the size it had when opened. The open
// never waits (a FIFO). Errors (English): the system's text when it does not open or read,
// "not a regular file", "file of N bytes is above the 32 MiB picture limit".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_picture_file(
    const std::filesystem::path& path);

// A thumbnail of the image file `source` (decoder chosen by its extension: JPEG, PNG or WebP),
// written straight to `target`; missing folders of the target are created. nullopt on success,
// otherwise the error text: "папка кеша: …", "не читается картинка: …" (also for pictures above
// 64 megapixels or kMaxDecodeBytes, and for files read_picture_file refuses) or
// "не сохраняется миниатюра: …". A failed write leaves no file behind.
[[nodiscard]] std::optional<std::string> make_thumbnail(const std::filesystem::path& source,
                                                        const std::filesystem::path& target);

// A thumbnail of picture bytes (format guessed from the signature), written to `target` with its
// extension replaced by "part.png" and then renamed to `target`, so a reader never sees half a
// file. Errors as for make_thumbnail; when only the rename fails, the ".part.png" file stays.
[[nodiscard]] std::optional<std::string> thumbnail_from_bytes(std::span<const std::uint8_t> bytes,
                                                              const std::filesystem::path& target);

// ---- the pieces, for tests and benchmarks ------------------------------------------------------

// The sample layouts a picture decodes to; a thumbnail is written in the same one.
enum class ColorType : std::uint8_t { gray8, gray_alpha8, rgb8, rgba8, gray16, gray_alpha16, rgb16, rgba16 };
[[nodiscard]] unsigned channels(ColorType type) noexcept;
[[nodiscard]] unsigned sample_bytes(ColorType type) noexcept;  // 1 or 2

// Decoded pixels, rows top to bottom, samples interleaved; 16-bit samples in host order.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ColorType color = ColorType::rgb8;
  std::vector<std::uint8_t> samples;
};

enum class ImageFormat : std::uint8_t { jpeg, png, webp };

// The format named by a file extension (jpg, jpeg, png, webp in any ASCII case), or by the
// signature of picture bytes.
[[nodiscard]] std::optional<ImageFormat> format_of_extension(std::string_view extension) noexcept;
[[nodiscard]] std::optional<ImageFormat> format_of_bytes(std::span<const std::uint8_t> bytes) noexcept;

// Decodes `bytes` as `format`. A picture above 64 megapixels or kMaxDecodeBytes is refused before
// any pixel is decoded; a large decode may wait for its turn. `box` lets the JPEG decoder scale
// down by 1/2, 1/4 or 1/8 while staying at least as large as the thumbnail it feeds. The error is
// the decoder's text (English).
[[nodiscard]] std::expected<Image, std::string> decode(std::span<const std::uint8_t> bytes, ImageFormat format,
                                                       std::uint32_t box = kThumbnailBox);

// The size that fits `box` × `box` keeping the aspect ratio: each side times
// min(box / width, box / height), rounded, at least 1. Small pictures grow.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height,
                                                               std::uint32_t box = kThumbnailBox) noexcept;

// Area averaging: each output pixel is the mean of the source area under it (fractional
// coverage at the edges), for shrinking and enlarging alike. Needs non-empty sizes.
[[nodiscard]] Image area_scale(const Image& source, std::uint32_t width, std::uint32_t height);

// The most decodes above kLargeDecodeBytes that have run at the same time in this process (a
// test and benchmark figure; never above kLargeDecodesAtOnce).
[[nodiscard]] unsigned most_large_decodes_at_once() noexcept;

// The PNG file of `image` in its own colour type.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Image& image);

}  // namespace ks_index::covers
