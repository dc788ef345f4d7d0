// ks_media/pictures.hpp: pictures embedded in audio files. The metadata reader finds them, the
// cover resolver groups files by them and makes thumbnails of them. A picture is keyed by its
// fingerprint, which is the same whether its bytes were handed over by the tag reader (inline) or
// lie inside a WAVE file's ID3 chunk (in file, read only when a thumbnail is made).
//
// Also home of the seekable byte reader that the own header readers work through: an open file
// behind an 8 KiB buffer, or bytes in memory (tests and fuzzing).
//
// Everything here is free functions and plain values, safe on many threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "ks_media/read_only_file.hpp"

namespace ks_index::pictures {

// ---- byte readers -------------------------------------------------------------------------------

// The error of a read that ran into the end of the data. Its message is
// "failed to fill whole buffer", the text that reaches the user after a Russian prefix.
[[nodiscard]] const std::error_category& read_category() noexcept;
[[nodiscard]] std::error_code unexpected_eof() noexcept;

// A seekable source of bytes with a current position.
class Reader {
 public:
  virtual ~Reader() = default;
  // The size in bytes as taken when the source was opened (0 when the system could not tell).
  [[nodiscard]] virtual std::uint64_t size() const noexcept = 0;
  // Moves the position. A position past the end is allowed (a later read there fails with
  // unexpected_eof); only positions the system cannot address fail (EINVAL).
  [[nodiscard]] virtual std::error_code seek(std::uint64_t position) noexcept = 0;
  // Fills `out` entirely from the position and advances it. Fewer bytes left: unexpected_eof,
  // and the position is then unspecified.
  [[nodiscard]] virtual std::error_code read_exact(std::span<std::uint8_t> out) noexcept = 0;
};

// A file opened as a ReadOnlyFile (so also never a FIFO or a folder), read through an 8 KiB
// buffer; seeks inside the buffer cost nothing. Closed by the destructor. One thread at a time.
class FileReader final : public Reader {
 public:
  // Errors as ReadOnlyFile::open gives them (EINVAL for a path with an embedded NUL, ENODEV for
  // anything but a regular file).
  [[nodiscard]] static std::expected<FileReader, std::error_code> open(const std::filesystem::path& path);

  [[nodiscard]] std::uint64_t size() const noexcept override { return file_.size(); }
  [[nodiscard]] std::error_code seek(std::uint64_t position) noexcept override;
  [[nodiscard]] std::error_code read_exact(std::span<std::uint8_t> out) noexcept override;
  // Bytes taken from the system so far (a benchmark figure).
  [[nodiscard]] std::uint64_t bytes_read() const noexcept { return bytes_read_; }

 private:
  explicit FileReader(meta::ReadOnlyFile file);
  static constexpr std::size_t kBuffer = 8192;
  meta::ReadOnlyFile file_;
  std::uint64_t pos_ = 0;
  std::uint64_t buf_start_ = 0;  // file position of buf_[0]
  std::size_t buf_len_ = 0;      // valid bytes in buf_
  std::uint64_t bytes_read_ = 0;
  std::vector<std::uint8_t> buf_;
};

// Bytes in memory; the caller keeps them alive while the reader is used.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  [[nodiscard]] std::uint64_t size() const noexcept override { return bytes_.size(); }
  [[nodiscard]] std::error_code seek(std::uint64_t position) noexcept override;
  [[nodiscard]] std::error_code read_exact(std::span<std::uint8_t> out) noexcept override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

// ---- pictures -----------------------------------------------------------------------------------

inline constexpr std::uint64_t kMaxPictureBytes = 33554432;  // 32 MiB: larger pictures are never taken
inline constexpr std::size_t kEdgeBytes = 4096;              // fingerprinted at each end

// The picture's bytes inside the audio file it was found in.
struct InFile {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const InFile&, const InFile&) = default;
};

struct EmbeddedPicture {
  // The byte length in lower-case hex, "-", and 16 lower-case hex digits of the hash.
  std::string fingerprint;
  // Inline bytes (from the tag reader) or where the bytes lie in the audio file.
  std::variant<std::vector<std::uint8_t>, InFile> source;

  // An inline picture of `bytes` when they are 3 bytes to 32 MiB of JPEG, PNG or WebP (by their
  // signature); anything else gives nullopt. Copies the bytes.
  [[nodiscard]] static std::optional<EmbeddedPicture> inline_bytes(std::span<const std::uint8_t> bytes);

  // The picture's bytes. Inline: a copy (the path is not used). In file: opens `audio_file` and
  // reads exactly the recorded range. Errors: "<path>: <system text>" when the file does not
  // open, "обложка: <system text>" when the range cannot be read ("обложка: failed to fill whole
  // buffer" for a file shorter than the range).
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> load(
      const std::filesystem::path& audio_file) const;

  friend bool operator==(const EmbeddedPicture&, const EmbeddedPicture&) = default;
};

// Whether bytes starting with `head` (and `length` bytes long in all) are a picture this program
// takes: 3 to 32 MiB, JPEG FF D8 FF, PNG 89 50 4E 47, or "RIFF" at 0 with "WEBP" at 8.
[[nodiscard]] bool accepted(std::span<const std::uint8_t> head, std::uint64_t length) noexcept;

// The fingerprint text of a picture of `length` bytes whose first and last min(length, 4096)
// bytes are `head` and `tail`: FNV-1a 64 over the length (8 bytes little-endian), head, tail.
[[nodiscard]] std::string fingerprint(std::uint64_t length, std::span<const std::uint8_t> head,
                                      std::span<const std::uint8_t> tail);

// An in-file picture of the `length` bytes at `offset`, fingerprinted from two reads of at most
// 4 KiB. nullopt when the length is outside 1..32 MiB, the signature is refused or a read fails.
[[nodiscard]] std::optional<EmbeddedPicture> edges(Reader& reader, std::uint64_t offset, std::uint64_t length);

// The cover of the ID3v2 tag (versions 2.2, 2.3, 2.4) that starts at `position`: the first
// front-cover picture frame decides at once (even when its bytes are refused); otherwise the first
// picture frame of any type. Unsynchronised tags, compressed or encrypted frames and anything that
// does not read give nullopt. Reads at most 1024 bytes of each picture frame before the picture.
[[nodiscard]] std::optional<EmbeddedPicture> id3_picture(Reader& reader, std::uint64_t position);

}  // namespace ks_index::pictures
