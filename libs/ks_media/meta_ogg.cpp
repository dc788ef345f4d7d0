// The exact length of an Ogg stream, from the granule position of its last page. TagLib 1.13
// searches for the last page in non-overlapping 1 KiB blocks and misses a marker that straddles
// two of them, and gives Ogg FLAC the STREAMINFO total, which is 0 inside Ogg; this reader does
// neither.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "ks_media/meta.hpp"

namespace ks_index::meta {

namespace {

using pictures::Reader;

constexpr std::size_t kHeader = 27;                      // an Ogg page header before its segment table
constexpr std::uint64_t kTail = 65536;                   // a page is at most 27 + 255 + 255 × 255 bytes
constexpr std::size_t kBlock = 4096;                     // the tail is read backwards in blocks of this size
constexpr std::uint64_t kNoGranule = ~std::uint64_t{0};  // no packet ends on the page
constexpr std::uint32_t kOpusRate = 48000;               // Opus granules always count at 48 kHz

std::uint16_t le16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint64_t le64(const std::uint8_t* p) noexcept {
  return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32);
}

// The page checksum: CRC-32 with polynomial 0x04C11DB7, not reflected, starting from 0.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}();

std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
  for (const std::uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

// What the first page's first packet says about the stream.
struct Stream {
  std::uint32_t serial = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t pre_skip = 0;  // Opus only
};

std::optional<Stream> first_stream(Reader& reader) {
  std::array<std::uint8_t, kHeader> header{};
  if (reader.seek(0) || reader.read_exact(header)) return std::nullopt;
  if (std::memcmp(header.data(), "OggS", 4) != 0 || header[4] != 0) return std::nullopt;
  std::vector<std::uint8_t> lacing(header[26]);
  if (reader.read_exact(lacing)) return std::nullopt;
  std::size_t packet = 0;
  for (const std::uint8_t n : lacing) {
    packet += n;
    if (n < 255) break;
  }
  // Every identification header the reader knows fits in 51 bytes.
  std::vector<std::uint8_t> p(std::min<std::size_t>(packet, 64));
  if (reader.read_exact(p)) return std::nullopt;

  Stream stream;
  stream.serial = le32(header.data() + 14);
  if (p.size() >= 16 && p[0] == 1 && std::memcmp(p.data() + 1, "vorbis", 6) == 0) {
    stream.sample_rate = le32(p.data() + 12);
  } else if (p.size() >= 19 && std::memcmp(p.data(), "OpusHead", 8) == 0) {
    stream.sample_rate = kOpusRate;
    stream.pre_skip = le16(p.data() + 10);
  } else if (p.size() >= 51 && p[0] == 0x7F && std::memcmp(p.data() + 1, "FLAC", 4) == 0 &&
             std::memcmp(p.data() + 9, "fLaC", 4) == 0 && (p[13] & 0x7F) == 0) {
    // The STREAMINFO block follows its 4-byte header: the rate is its 20 bits from byte 10.
    const std::uint8_t* info = p.data() + 17;
    stream.sample_rate = (std::uint32_t{info[10]} << 12) | (std::uint32_t{info[11]} << 4) | (info[12] >> 4);
  } else {
    return std::nullopt;
  }
  if (stream.sample_rate == 0) return std::nullopt;
  return stream;
}

// The granule of a whole, valid page of `serial` at `at` in `tail`; nullopt when there is none
// (another stream, a cut or damaged page, or no packet ending on it).
std::optional<std::uint64_t> page_granule(std::span<const std::uint8_t> tail, std::size_t at, std::uint32_t serial) {
  if (tail.size() - at < kHeader) return std::nullopt;
  const std::uint8_t* h = tail.data() + at;
  if (std::memcmp(h, "OggS", 4) != 0 || h[4] != 0 || le32(h + 14) != serial) return std::nullopt;
  const std::size_t segments = h[26];
  if (tail.size() - at - kHeader < segments) return std::nullopt;
  std::size_t body = 0;
  for (std::size_t i = 0; i < segments; ++i) body += h[kHeader + i];
  const std::size_t length = kHeader + segments + body;
  if (tail.size() - at < length) return std::nullopt;
  const std::array<std::uint8_t, 4> no_crc{};
  std::uint32_t crc = crc_update(0, tail.subspan(at, 22));
  crc = crc_update(crc, no_crc);
  crc = crc_update(crc, tail.subspan(at + 26, length - 26));
  if (crc != le32(h + 22)) return std::nullopt;
  const std::uint64_t granule = le64(h + 6);
  if (granule == kNoGranule || granule > (std::uint64_t{1} << 62)) return std::nullopt;
  return granule;
}

}  // namespace

std::optional<OggLength> ogg_length(Reader& reader) {
  const auto stream = first_stream(reader);
  if (!stream) return std::nullopt;
  const std::uint64_t size = reader.size();
  const auto window = static_cast<std::size_t>(std::min(size, kTail));
  const std::uint64_t base = size - window;
  std::vector<std::uint8_t> tail(window);
  // Backwards block by block into one buffer that always reaches the end of the file, so a page
  // found in a block is checked whole and a marker across two blocks is still seen.
  for (std::size_t hi = window; hi > 0;) {
    const std::size_t lo = hi > kBlock ? hi - kBlock : 0;
    if (reader.seek(base + lo) || reader.read_exact(std::span(tail).subspan(lo, hi - lo))) return std::nullopt;
    for (std::size_t at = hi; at-- > lo;) {
      if (tail[at] != 'O') continue;
      if (const auto granule = page_granule(tail, at, stream->serial)) {
        const std::uint64_t frames = *granule > stream->pre_skip ? *granule - stream->pre_skip : 0;
        return OggLength{frames, stream->sample_rate};
      }
    }
    hi = lo;
  }
  return std::nullopt;
}

}  // namespace ks_index::meta
