/*
 * Finds cover pictures and gives each a fingerprint made from its length and its two ends.
 * id3_picture walks the frames of a tag, asks picture_start where the image begins and hands that
 * range to edges, which checks the signature, hashes the ends and records only the range.
 * inline_bytes does the same for bytes already in memory but keeps a copy, so one picture gets one
 * fingerprint either way. load later returns the copy or reopens the file and reads the range.
 * Both readers share one contract: seek only moves the position, and read_exact fills the whole
 * span or fails.
 */
#include "ks_media/pictures.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "ks_core/text.hpp"

namespace ks_index::pictures {

namespace {

class ReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ks_index.read"; }
  std::string message(int) const override { return "failed to fill whole buffer"; }
};

// off_t is signed, so a larger position would no longer fit when read_at casts it for pread.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

std::error_code errno_code(int e) noexcept { return {e, std::generic_category()}; }

}  // namespace

const std::error_category& read_category() noexcept {
  // error_code compares categories by address, so there must be a single instance.
  static const ReadCategory category;
  return category;
}

// The value must not be 0, because an error_code of 0 tests as success in the callers' checks.
std::error_code unexpected_eof() noexcept { return {1, read_category()}; }

// ---- FileReader ---------------------------------------------------------------------------------

FileReader::FileReader(meta::ReadOnlyFile file) : file_(std::move(file)), buf_(kBuffer) {}

std::expected<FileReader, std::error_code> FileReader::open(const std::filesystem::path& path) {
  auto file = meta::ReadOnlyFile::open(path);
  if (!file) return std::unexpected(file.error());
  return FileReader(std::move(*file));
}

std::error_code FileReader::seek(std::uint64_t position) noexcept {
  if (position > kMaxOffset) return errno_code(EINVAL);
  pos_ = position;
  return {};
}

std::error_code FileReader::read_exact(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  // Each pass copies from the buffer, refills it or reads directly. For 100 bytes at 8150 with
  // 0..8191 buffered, the first pass copies 42, the second refills from 8192 and the third copies
  // the other 58.
  while (done < out.size()) {
    // Serve from the buffer when the position lies inside it.
    if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) {
      const auto at = static_cast<std::size_t>(pos_ - buf_start_);
      const auto n = std::min(buf_len_ - at, out.size() - done);
      std::memcpy(out.data() + done, buf_.data() + at, n);
      done += n;
      pos_ += n;
      continue;
    }
    if (pos_ > kMaxOffset) return errno_code(EINVAL);
    const std::size_t want = out.size() - done;
    const bool direct = want >= kBuffer;  // large reads bypass the buffer
    std::uint8_t* dst = direct ? out.data() + done : buf_.data();
    const std::size_t len = direct ? want : kBuffer;
    const auto read = file_.read_at(pos_, std::span(dst, len));
    if (!read) return read.error();
    const std::size_t got = *read;
    // read_at reports the end as a count of 0, not as an error; without this check the loop would
    // not finish.
    if (got == 0) return unexpected_eof();
    bytes_read_ += got;
    if (direct) {
      done += got;
      pos_ += got;
    } else {
      // A refill leaves pos_ and done alone: the next pass finds the position inside the buffer
      // and copies from there.
      buf_start_ = pos_;
      buf_len_ = got;
    }
  }
  return {};
}

// ---- MemoryReader -------------------------------------------------------------------------------

std::error_code MemoryReader::seek(std::uint64_t position) noexcept {
  if (position > kMaxOffset) return errno_code(EINVAL);
  pos_ = position;
  return {};
}

std::error_code MemoryReader::read_exact(std::span<std::uint8_t> out) noexcept {
  // The first test keeps the unsigned subtraction from wrapping after a seek past the end.
  if (pos_ > bytes_.size() || bytes_.size() - pos_ < out.size()) {
    pos_ = bytes_.size();
    return unexpected_eof();
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + pos_, out.size());
  pos_ += out.size();
  return {};
}

// ---- fingerprints -------------------------------------------------------------------------------

bool accepted(std::span<const std::uint8_t> head, std::uint64_t length) noexcept {
  // length is the whole picture's, while head may be just its beginning, so the signature tests
  // check head.size() themselves.
  if (length < 3 || length > kMaxPictureBytes) return false;
  const auto at = [&](std::size_t i) { return head[i]; };
  if (head.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return true;
  if (head.size() >= 4 && at(0) == 0x89 && at(1) == 'P' && at(2) == 'N' && at(3) == 'G') return true;
  return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0;
}

// For 5000 bytes the head is 0..4095 and the tail 904..4999; the overlap is hashed twice and the
// text starts with "1388-". Callers must cut both ends alike, or the same picture would get
// different keys.
std::string fingerprint(std::uint64_t length, std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto feed = [&h](std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  // Shifting out single bytes gives the same hash whatever the machine's byte order.
  for (int i = 0; i < 8; ++i) feed(static_cast<std::uint8_t>(length >> (8 * i)));
  for (auto b : head) feed(b);
  for (auto b : tail) feed(b);
  return fmt::format("{:x}-{:016x}", length, h);
}

std::optional<EmbeddedPicture> EmbeddedPicture::inline_bytes(std::span<const std::uint8_t> bytes) {
  if (!accepted(bytes, bytes.size())) return std::nullopt;
  const auto edge = std::min<std::size_t>(bytes.size(), kEdgeBytes);
  EmbeddedPicture picture;
  // Qualified because the plain name means the data member inside this class.
  picture.fingerprint = pictures::fingerprint(bytes.size(), bytes.first(edge), bytes.last(edge));
  picture.source = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  return picture;
}

std::optional<EmbeddedPicture> edges(Reader& reader, std::uint64_t offset, std::uint64_t length) {
  if (length < 1 || length > kMaxPictureBytes) return std::nullopt;
  // Keeps offset + length below from wrapping.
  if (offset > std::numeric_limits<std::uint64_t>::max() - length) return std::nullopt;
  const auto edge = static_cast<std::size_t>(std::min<std::uint64_t>(length, kEdgeBytes));
  std::vector<std::uint8_t> head(edge), tail(edge);
  if (reader.seek(offset) || reader.read_exact(head)) return std::nullopt;
  // Tested before the tail is read, so a refused picture costs no second read.
  if (!accepted(head, length)) return std::nullopt;
  // With offset 100 and length 5000 the tail starts at 1004. edge is at most length, so this does
  // not fall before offset.
  if (reader.seek(offset + length - edge) || reader.read_exact(tail)) return std::nullopt;
  EmbeddedPicture picture;
  picture.fingerprint = fingerprint(length, head, tail);
  picture.source = InFile{offset, length};
  return picture;
}

std::expected<std::vector<std::uint8_t>, std::string> EmbeddedPicture::load(
    const std::filesystem::path& audio_file) const {
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&source)) return *bytes;
  const auto& range = std::get<InFile>(source);
  auto reader = FileReader::open(audio_file);
  if (!reader) return std::unexpected(ks_core::text::path_text(audio_file) + ": " + reader.error().message());
  // The range came from edges(), so it is at most 32 MiB; a stale range (the file changed since)
  // still must not allocate beyond that.
  if (range.length > kMaxPictureBytes) return std::unexpected(std::string("обложка: ") + unexpected_eof().message());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(range.length));
  if (auto ec = reader->seek(range.offset)) return std::unexpected("обложка: " + ec.message());
  if (auto ec = reader->read_exact(bytes)) return std::unexpected("обложка: " + ec.message());
  return bytes;
}

// ---- ID3v2 picture frames -----------------------------------------------------------------------

namespace {

// Seven bits count in each byte: 00 00 02 01 gives 2 * 128 + 1 = 257. The largest result is
// 0x0FFFFFFF.
std::uint32_t synchsafe(const std::uint8_t* b) noexcept {
  return (std::uint32_t{b[0] & 0x7Fu} << 21) | (std::uint32_t{b[1] & 0x7Fu} << 14) |
         (std::uint32_t{b[2] & 0x7Fu} << 7) | std::uint32_t{b[3] & 0x7Fu};
}

std::uint32_t big_endian(const std::uint8_t* b, int n) noexcept {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

// Where the picture's bytes start within a picture frame's data (what was read of it), or
// nullopt when the frame is to be skipped. `type` receives the picture type.
std::optional<std::size_t> picture_start(std::span<const std::uint8_t> data, int version, std::uint8_t& type) {
  if (data.empty()) return std::nullopt;
  const std::uint8_t encoding = data[0];
  std::size_t desc = 0;
  if (version == 2) {
    if (data.size() < 5) return std::nullopt;  // encoding, three-letter format, type
    type = data[4];
    desc = 5;
  } else {
    if (data.size() < 2) return std::nullopt;
    // The MIME type ends at the first zero. With encoding, "image/png" and an empty one-byte
    // description, the zero is at 10, the type at 11 and the picture starts at 13.
    const auto zero = std::find(data.begin() + 1, data.end(), std::uint8_t{0});
    if (zero == data.end()) return std::nullopt;
    const auto type_at = static_cast<std::size_t>(zero - data.begin()) + 1;
    if (type_at >= data.size()) return std::nullopt;
    type = data[type_at];
    desc = type_at + 1;
  }
  if (encoding == 1 || encoding == 2) {
    // UTF-16 text ends with a zero pair. Steps of two keep to whole code units, so the middle
    // zeros of 41 00 00 01 do not end it.
    for (std::size_t i = desc; i + 1 < data.size(); i += 2)
      if (data[i] == 0 && data[i + 1] == 0) return i + 2;
    return std::nullopt;
  }
  for (std::size_t i = desc; i < data.size(); ++i)
    if (data[i] == 0) return i + 1;
  return std::nullopt;
}

}  // namespace

std::optional<EmbeddedPicture> id3_picture(Reader& reader, std::uint64_t position) {
  std::array<std::uint8_t, 10> header{};
  if (reader.seek(position) || reader.read_exact(header)) return std::nullopt;
  if (std::memcmp(header.data(), "ID3", 3) != 0) return std::nullopt;
  const int version = header[3];
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint8_t flags = header[5];
  if (flags & 0x80) return std::nullopt;  // unsynchronised: the bytes on disk are not the picture's
  // Allows for the header and the largest synchsafe size, so end cannot wrap.
  if (position > std::numeric_limits<std::uint64_t>::max() - (10 + 0x0FFFFFFFULL)) return std::nullopt;
  const std::uint64_t end = position + 10 + synchsafe(header.data() + 6);

  std::uint64_t frame = position + 10;
  if (version >= 3 && (flags & 0x40)) {
    std::array<std::uint8_t, 4> ext{};
    if (reader.read_exact(ext)) return std::nullopt;
    // The 2.4 size counts its own four bytes and the 2.3 size does not: a stored 6 moves frame by
    // 6 or by 10.
    frame += version == 4 ? std::uint64_t{synchsafe(ext.data())} : std::uint64_t{big_endian(ext.data(), 4)} + 4;
  }

  const std::uint64_t header_len = version == 2 ? 6 : 10;
  std::optional<InFile> remembered;
  std::vector<std::uint8_t> data;
  while (frame + header_len <= end) {
    std::array<std::uint8_t, 10> fh{};
    if (reader.seek(frame) || reader.read_exact(std::span(fh).first(header_len))) return std::nullopt;
    if (fh[0] == 0) break;  // padding
    // The encoding of the size depends on the version: 00 00 02 01 is 513 in 2.3 but 257 in 2.4.
    const std::uint64_t size = version == 2   ? big_endian(fh.data() + 3, 3)
                               : version == 3 ? big_endian(fh.data() + 4, 4)
                                              : synchsafe(fh.data() + 4);
    // Ends the walk without dropping a picture remembered earlier, unlike a header that cannot be
    // read.
    if (size == 0 || frame + header_len + size > end) break;
    // Taken from the full size before data_at and data_len are adjusted, so a skipped frame still
    // leads to the next header.
    const std::uint64_t next = frame + header_len + size;

    const bool is_picture =
        version == 2 ? std::memcmp(fh.data(), "PIC", 3) == 0 : std::memcmp(fh.data(), "APIC", 4) == 0;
    std::uint64_t data_at = frame + header_len;
    std::uint64_t data_len = size;
    bool skip = !is_picture;
    if (!skip && version == 4) {
      const std::uint8_t format = fh[9];
      if (format & 0x0E) skip = true;  // unsynchronised, encrypted or compressed frame
      if (!skip && (format & 0x01)) {  // data length indicator before the data
        if (data_len <= 4) skip = true;
        data_at += 4;
        data_len -= std::min<std::uint64_t>(data_len, 4);
      }
    }
    if (!skip && version == 3 && fh[9] > 0x3F) skip = true;  // compressed or encrypted
    if (!skip) {
      data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(data_len, 1024)));
      std::uint8_t type = 0;
      if (!reader.seek(data_at) && !reader.read_exact(data)) {
        if (const auto start = picture_start(data, version, type)) {
          // start is at most data.size(), hence at most data_len, and the length cannot wrap. With
          // data_at 1000, data_len 5000 and start 13 the range is 1013, 4987.
          const InFile bytes{data_at + *start, data_len - *start};
          if (type == 3) return edges(reader, bytes.offset, bytes.length);
          // Only the range is kept; its ends are read after the walk, and not at all if a front
          // cover turns up.
          if (!remembered) remembered = bytes;
        }
      }
    }
    frame = next;
  }
  if (!remembered) return std::nullopt;
  return edges(reader, remembered->offset, remembered->length);
}

}  // namespace ks_index::pictures
