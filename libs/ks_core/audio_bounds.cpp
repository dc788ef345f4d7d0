#include "ks_core/audio_bounds.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace ks_core::audio_bounds {

namespace {

std::uint16_t be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
std::uint64_t be64(const std::uint8_t* p) noexcept { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }
std::uint16_t le16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint64_t le64(const std::uint8_t* p) noexcept {
  return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32);
}

bool is(const std::uint8_t* p, const char (&id)[5]) noexcept { return std::memcmp(p, id, 4) == 0; }

// x × y, saturated.
std::uint64_t times(std::uint64_t x, std::uint64_t y) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(x, y, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// ---- AIFF -----------------------------------------------------------------------------------------

// Bytes per frame block and frames per block of an AIFC compression; {0, 0} when unknown.
std::pair<std::uint64_t, std::uint64_t> aifc_block(const std::uint8_t* type, std::uint64_t channels,
                                                   std::uint64_t bits) noexcept {
  const std::uint64_t pcm = channels * ((bits + 7) / 8);
  if (is(type, "NONE") || is(type, "none") || is(type, "twos") || is(type, "sowt") || is(type, "raw ")) return {pcm, 1};
  if (is(type, "in24") || is(type, "42ni")) return {channels * 3, 1};
  if (is(type, "in32") || is(type, "23ni")) return {channels * 4, 1};
  if (is(type, "fl32") || is(type, "FL32")) return {channels * 4, 1};
  if (is(type, "fl64") || is(type, "FL64")) return {channels * 8, 1};
  if (is(type, "ulaw") || is(type, "ULAW") || is(type, "alaw") || is(type, "ALAW")) return {channels, 1};
  if (is(type, "ima4")) return {channels * 34, 64};
  return {0, 0};
}

// ---- FLAC -----------------------------------------------------------------------------------------

constexpr std::array<std::uint8_t, 256> kCrc8 = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i;
    for (int k = 0; k < 8; ++k) r = (r & 0x80) ? ((r << 1) ^ 0x07) : (r << 1);
    t[i] = static_cast<std::uint8_t>(r);
  }
  return t;
}();

constexpr std::array<std::uint16_t, 256> kCrc16 = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i << 8;
    for (int k = 0; k < 8; ++k) r = (r & 0x8000) ? ((r << 1) ^ 0x8005) : (r << 1);
    t[i] = static_cast<std::uint16_t>(r);
  }
  return t;
}();

struct FlacInfo {
  std::uint32_t min_block = 0, max_block = 0, max_frame = 0, rate = 0, channels = 0, bits = 0;
  std::uint64_t total = 0;
  std::uint64_t audio = 0;  // where the first frame begins
};

// The frame header at `p` (at most `n` bytes there) that agrees with the stream: its first sample
// and its block size.
struct FrameHead {
  std::uint64_t first = 0;
  std::uint64_t block = 0;
  std::size_t length = 0;
};

std::optional<FrameHead> frame_head(const std::uint8_t* p, std::size_t n, const FlacInfo& info) {
  if (n < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return std::nullopt;
  const bool variable = (p[1] & 1) != 0;
  const unsigned block_code = p[2] >> 4, rate_code = p[2] & 15;
  const unsigned channel_code = p[3] >> 4, bits_code = (p[3] >> 1) & 7;
  if (block_code == 0 || rate_code == 15 || channel_code > 10 || bits_code == 3 || (p[3] & 1) != 0)
    return std::nullopt;
  // The frame or sample number, coded as UTF-8 is (up to 7 bytes, 36 bits).
  std::size_t at = 4;
  const std::uint8_t lead = p[at++];
  int more = 0;
  std::uint64_t number = 0;
  if (lead < 0x80) number = lead;
  else if ((lead & 0xE0) == 0xC0) more = 1, number = lead & 0x1F;
  else if ((lead & 0xF0) == 0xE0) more = 2, number = lead & 0x0F;
  else if ((lead & 0xF8) == 0xF0) more = 3, number = lead & 0x07;
  else if ((lead & 0xFC) == 0xF8) more = 4, number = lead & 0x03;
  else if ((lead & 0xFE) == 0xFC) more = 5, number = lead & 0x01;
  else if (lead == 0xFE) more = 6;
  else return std::nullopt;
  if (!variable && more > 5) return std::nullopt;
  for (int i = 0; i < more; ++i) {
    if (at >= n || (p[at] & 0xC0) != 0x80) return std::nullopt;
    number = (number << 6) | (p[at++] & 0x3F);
  }
  std::uint64_t block = 0;
  if (block_code == 1) block = 192;
  else if (block_code <= 5) block = 576u << (block_code - 2);
  else if (block_code == 6) {
    if (at + 1 > n) return std::nullopt;
    block = std::uint64_t{p[at]} + 1;
    at += 1;
  } else if (block_code == 7) {
    if (at + 2 > n) return std::nullopt;
    block = std::uint64_t{be16(p + at)} + 1;
    at += 2;
  } else block = 256u << (block_code - 8);
  static constexpr std::uint32_t kRates[12] = {0,     88200, 176400, 192000, 8000,  16000,
                                               22050, 24000, 32000,  44100,  48000, 96000};
  std::uint32_t rate = rate_code < 12 ? kRates[rate_code] : 0;
  if (rate_code == 12 || rate_code == 13 || rate_code == 14) {
    const std::size_t extra = rate_code == 12 ? 1 : 2;
    if (at + extra > n) return std::nullopt;
    const std::uint32_t v = extra == 1 ? p[at] : be16(p + at);
    rate = rate_code == 12 ? v * 1000 : rate_code == 13 ? v : v * 10;
    at += extra;
  }
  if (at >= n) return std::nullopt;
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < at; ++i) crc = kCrc8[crc ^ p[i]];
  if (crc != p[at]) return std::nullopt;
  // What the header states must be the stream's: a false sync in the audio rarely is.
  static constexpr std::uint32_t kBits[8] = {0, 8, 12, 0, 16, 20, 24, 32};
  const unsigned channels = channel_code < 8 ? channel_code + 1 : 2;
  if ((rate != 0 && rate != info.rate) || channels != info.channels ||
      (bits_code != 0 && kBits[bits_code] != info.bits) || (info.max_block != 0 && block > info.max_block))
    return std::nullopt;
  // A fixed-size stream numbers its frames; every frame before the last has the stream's size.
  const std::uint64_t first =
      variable ? number : number * (info.min_block == info.max_block && info.max_block != 0 ? info.max_block : block);
  return FrameHead{first, block, at + 1};
}

std::optional<FlacInfo> flac_info(Bytes& bytes) {
  std::array<std::uint8_t, 10> head{};
  std::uint64_t at = 0;
  if (!bytes.read_at(0, std::span(head).first(4))) return std::nullopt;
  if (std::memcmp(head.data(), "ID3", 3) == 0) {
    if (!bytes.read_at(0, head)) return std::nullopt;
    const std::uint64_t size = (std::uint64_t{head[6] & 0x7Fu} << 21) | (std::uint64_t{head[7] & 0x7Fu} << 14) |
                               (std::uint64_t{head[8] & 0x7Fu} << 7) | std::uint64_t{head[9] & 0x7Fu};
    at = 10 + size + ((head[5] & 0x10) != 0 ? 10 : 0);
    if (!bytes.read_at(at, std::span(head).first(4))) return std::nullopt;
  }
  if (std::memcmp(head.data(), "fLaC", 4) != 0) return std::nullopt;
  at += 4;
  std::array<std::uint8_t, 4> block{};
  std::array<std::uint8_t, 34> si{};
  if (!bytes.read_at(at, block) || (block[0] & 0x7F) != 0 || !bytes.read_at(at + 4, si)) return std::nullopt;
  FlacInfo info;
  info.min_block = be16(si.data());
  info.max_block = be16(si.data() + 2);
  info.max_frame = (std::uint32_t{si[7]} << 16) | (std::uint32_t{si[8]} << 8) | si[9];
  const std::uint64_t v = be64(si.data() + 10);
  info.rate = static_cast<std::uint32_t>(v >> 44);
  info.channels = static_cast<std::uint32_t>((v >> 41) & 7) + 1;
  info.bits = static_cast<std::uint32_t>((v >> 36) & 31) + 1;
  info.total = v & ((std::uint64_t{1} << 36) - 1);
  // The metadata blocks up to the last one; the frames follow.
  for (int blocks = 0; blocks < 1024; ++blocks) {
    if (!bytes.read_at(at, block)) return info.audio = bytes.size(), info;
    at += 4 + ((std::uint64_t{block[1]} << 16) | (std::uint64_t{block[2]} << 8) | block[3]);
    if ((block[0] & 0x80) != 0) break;
  }
  info.audio = std::min(at, bytes.size());
  return info;
}

// The end of the last whole frame in the tail; nullopt when the tail holds none although the
// frames begin before it.
constexpr std::uint64_t kFlacTail = 1 << 20;
constexpr std::uint64_t kFlacTailCap = std::uint64_t{40} << 20;
constexpr std::size_t kFlacTries = 64;

std::optional<std::uint64_t> last_frame_end(Bytes& bytes, const FlacInfo& info) {
  const std::uint64_t size = bytes.size();
  if (size <= info.audio) return 0;
  // Two of the largest frames the stream says it has, so that the last whole one is in it.
  const std::uint64_t want = std::min(std::max(kFlacTail, 2 * std::uint64_t{info.max_frame} + 64), kFlacTailCap);
  const std::uint64_t base = size - std::min(size - info.audio, want);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(size - base));
  if (!bytes.read_at(base, tail)) return std::nullopt;
  const std::size_t n = tail.size();
  std::vector<std::pair<std::size_t, FrameHead>> heads;
  std::vector<bool> starts(n + 1, false);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (tail[i] != 0xFF || (tail[i + 1] & 0xFE) != 0xF8) continue;
    if (const auto h = frame_head(tail.data() + i, n - i, info)) {
      heads.emplace_back(i, *h);
      starts[i] = true;
    }
  }
  starts[n] = true;
  // An ID3v1 tag after the frames.
  if (n >= 128 && std::memcmp(tail.data() + n - 128, "TAG", 3) == 0) starts[n - 128] = true;
  // The last frame whose checksum holds up to the next frame's start (or the end): a cut frame's
  // does not, and a false sync inside a frame rarely does.
  for (std::size_t k = heads.size(), tries = 0; k-- > 0 && tries < kFlacTries; ++tries) {
    const auto& [at, h] = heads[k];
    std::uint16_t crc = 0;
    for (std::size_t i = at; i + 2 <= n; ++i) {
      if (i >= at + h.length && starts[i + 2] && crc == be16(tail.data() + i)) return h.first + h.block;
      crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16[((crc >> 8) ^ tail[i]) & 0xFF]);
    }
  }
  if (base <= info.audio) return 0;
  return std::nullopt;
}

// ---- Ogg ------------------------------------------------------------------------------------------

constexpr std::size_t kOggHeader = 27;             // an Ogg page header before its segment table
constexpr std::uint64_t kOggTail = 65536;          // a page is at most 27 + 255 + 255 × 255 bytes
constexpr std::uint64_t kNoGranule = ~std::uint64_t{0};  // no packet ends on the page
constexpr std::uint32_t kOpusRate = 48000;         // Opus granules always count at 48 kHz
constexpr std::uint64_t kOpusMaxPacket = 5760;     // 120 ms at 48 kHz
constexpr std::uint64_t kVorbisMaxPacket = 4096;   // half the longest block (8192)
constexpr std::uint64_t kFlacMaxPacket = 65535;

// The page checksum: CRC-32 with polynomial 0x04C11DB7, not reflected, starting from 0.
constexpr std::array<std::uint32_t, 256> kCrc32 = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}();

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
  for (const std::uint8_t b : bytes) crc = (crc << 8) ^ kCrc32[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

// What the first page's first packet says about the stream.
struct OggStream {
  std::uint32_t serial = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t pre_skip = 0;    // Opus only
  std::uint64_t max_packet = 0;  // the most samples one packet decodes to
};

std::optional<OggStream> first_stream(Bytes& bytes) {
  std::array<std::uint8_t, kOggHeader> header{};
  if (!bytes.read_at(0, header)) return std::nullopt;
  if (std::memcmp(header.data(), "OggS", 4) != 0 || header[4] != 0) return std::nullopt;
  std::vector<std::uint8_t> lacing(header[26]);
  if (!bytes.read_at(kOggHeader, lacing)) return std::nullopt;
  std::size_t packet = 0;
  for (const std::uint8_t n : lacing) {
    packet += n;
    if (n < 255) break;
  }
  // Every identification header read here fits in 51 bytes.
  std::vector<std::uint8_t> p(std::min<std::size_t>(packet, 64));
  if (!bytes.read_at(kOggHeader + lacing.size(), p)) return std::nullopt;

  OggStream stream;
  stream.serial = le32(header.data() + 14);
  if (p.size() >= 16 && p[0] == 1 && std::memcmp(p.data() + 1, "vorbis", 6) == 0) {
    stream.sample_rate = le32(p.data() + 12);
    stream.max_packet = kVorbisMaxPacket;
    // The long block's size: a packet gives at most half of it.
    if (p.size() >= 29 && (p[28] >> 4) >= 6 && (p[28] >> 4) <= 13) stream.max_packet = (std::uint64_t{1} << (p[28] >> 4)) / 2;
  } else if (p.size() >= 19 && std::memcmp(p.data(), "OpusHead", 8) == 0) {
    stream.sample_rate = kOpusRate;
    stream.pre_skip = le16(p.data() + 10);
    stream.max_packet = kOpusMaxPacket;
  } else if (p.size() >= 51 && p[0] == 0x7F && std::memcmp(p.data() + 1, "FLAC", 4) == 0 &&
             std::memcmp(p.data() + 9, "fLaC", 4) == 0 && (p[13] & 0x7F) == 0) {
    // The STREAMINFO block follows its 4-byte header: the rate is its 20 bits from byte 10.
    const std::uint8_t* info = p.data() + 17;
    stream.sample_rate = (std::uint32_t{info[10]} << 12) | (std::uint32_t{info[11]} << 4) | (info[12] >> 4);
    stream.max_packet = be16(info + 2) != 0 ? be16(info + 2) : kFlacMaxPacket;
  } else {
    return std::nullopt;
  }
  if (stream.sample_rate == 0) return std::nullopt;
  return stream;
}

// A whole, valid page of `serial` at `at` in `tail`.
struct OggPage {
  std::size_t length = 0;
  std::uint64_t granule = kNoGranule;
};

std::optional<OggPage> page_at(std::span<const std::uint8_t> tail, std::size_t at, std::uint32_t serial) {
  if (tail.size() - at < kOggHeader) return std::nullopt;
  const std::uint8_t* h = tail.data() + at;
  if (std::memcmp(h, "OggS", 4) != 0 || h[4] != 0 || le32(h + 14) != serial) return std::nullopt;
  const std::size_t segments = h[26];
  if (tail.size() - at - kOggHeader < segments) return std::nullopt;
  OggPage page;
  std::size_t body = 0;
  for (std::size_t i = 0; i < segments; ++i) body += h[kOggHeader + i];
  page.length = kOggHeader + segments + body;
  if (tail.size() - at < page.length) return std::nullopt;
  const std::array<std::uint8_t, 4> no_crc{};
  std::uint32_t crc = crc32_update(0, tail.subspan(at, 22));
  crc = crc32_update(crc, no_crc);
  crc = crc32_update(crc, tail.subspan(at + 26, page.length - 26));
  if (crc != le32(h + 22)) return std::nullopt;
  page.granule = le64(h + 6);
  return page;
}

// ---- MP4 ------------------------------------------------------------------------------------------

bool printable(const std::uint8_t* type) noexcept {
  return std::all_of(type, type + 4, [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; });
}

// The containers the tag reader and the demuxer descend into, and the bytes before a container's
// first child.
std::optional<std::uint64_t> container_skip(const std::uint8_t* type) noexcept {
  static constexpr const char* kPlain[] = {"moov", "udta", "mdia", "ilst", "stbl", "minf",
                                           "moof", "traf", "trak", "edts", "dinf", "mvex"};
  for (const char* name : kPlain)
    if (std::memcmp(type, name, 4) == 0) return 0;
  if (is(type, "meta")) return 4;  // version and flags
  if (is(type, "stsd")) return 8;  // version, flags and entry count
  return std::nullopt;
}

}  // namespace

std::uint64_t by_blocks(std::uint64_t stated, std::uint64_t data_bytes, std::uint64_t block_bytes,
                        std::uint64_t frames_per_block) noexcept {
  if (block_bytes == 0) return stated;
  return std::min(stated, times(data_bytes / block_bytes, frames_per_block));
}

std::optional<std::uint64_t> aiff_frames(Bytes& bytes) {
  std::array<std::uint8_t, 12> head{};
  if (!bytes.read_at(0, head) || !is(head.data(), "FORM") ||
      (!is(head.data() + 8, "AIFF") && !is(head.data() + 8, "AIFC")))
    return std::nullopt;
  const bool aifc = is(head.data() + 8, "AIFC");
  const std::uint64_t size = bytes.size();
  std::optional<std::uint64_t> stated;
  std::uint64_t block = 0, per_block = 1;
  std::optional<std::uint64_t> data;
  std::uint64_t at = 12;
  // The same walk as the header reader's: chunk lengths limited to the file, ids printable.
  for (int chunks = 0; chunks < 4096 && at + 8 <= size; ++chunks) {
    std::array<std::uint8_t, 8> chunk{};
    if (!bytes.read_at(at, chunk)) break;
    if (!printable(chunk.data()) && std::memcmp(chunk.data(), "ID3", 3) != 0 && std::memcmp(chunk.data(), "id3", 3) != 0)
      break;
    const std::uint64_t length = std::min<std::uint64_t>(be32(chunk.data() + 4), size - at - 8);
    if (is(chunk.data(), "COMM") && length >= 18) {
      std::array<std::uint8_t, 22> c{};
      const bool typed = aifc && length >= 22;
      if (!bytes.read_at(at + 8, std::span(c).first(typed ? 22 : 18))) break;
      const std::uint16_t channels = be16(c.data());
      std::uint64_t mantissa = 0;
      for (int i = 10; i < 18; ++i) mantissa = (mantissa << 8) | c[static_cast<std::size_t>(i)];
      // A positive rate, as the header reader takes a COMM: sign clear and a mantissa.
      if (channels != 0 && (c[8] & 0x80) == 0 && mantissa != 0) {
        stated = be32(c.data() + 2);
        const std::uint16_t bits = be16(c.data() + 6);
        const auto [b, f] = typed ? aifc_block(c.data() + 18, channels, bits)
                                  : std::pair<std::uint64_t, std::uint64_t>{channels * ((bits + 7u) / 8u), 1};
        block = b;
        per_block = f;
      }
    } else if (is(chunk.data(), "SSND") && !data) {
      std::array<std::uint8_t, 4> offset{};
      data = 0;
      if (length >= 8 && bytes.read_at(at + 8, offset)) data = length - 8 - std::min<std::uint64_t>(be32(offset.data()), length - 8);
    }
    at += 8 + length + (length & 1);
  }
  if (!stated) return std::nullopt;
  if (block == 0) return stated;  // a compression of unknown block size
  return by_blocks(*stated, data.value_or(0), block, per_block);
}

std::optional<std::uint64_t> flac_frames(Bytes& bytes) {
  const auto info = flac_info(bytes);
  if (!info) return std::nullopt;
  if (info->total == 0 || info->rate == 0) return info->total;
  const auto end = last_frame_end(bytes, *info);
  return end ? std::min(info->total, *end) : info->total;
}

std::optional<OggLength> ogg_length(Bytes& bytes) {
  const auto stream = first_stream(bytes);
  if (!stream) return std::nullopt;
  const std::uint64_t size = bytes.size();
  const auto window = static_cast<std::size_t>(std::min(size, kOggTail));
  const std::uint64_t base = size - window;
  std::vector<std::uint8_t> tail(window);
  if (!bytes.read_at(base, tail)) return std::nullopt;
  // The pages in order. Every packet takes a byte at least, so a granule is believed when it is no
  // less than the believed one before it and exceeds it by no more than the bytes between their
  // ends times the most one packet decodes to (the first, from the start of the file).
  std::optional<std::uint64_t> believed;
  std::uint64_t believed_end = 0;
  for (std::size_t at = 0; at + kOggHeader <= window;) {
    const auto page = tail[at] == 'O' ? page_at(tail, at, stream->serial) : std::nullopt;
    if (!page) {
      ++at;
      continue;
    }
    const std::uint64_t end = base + at + page->length;
    const std::uint64_t g = page->granule;
    if (g != kNoGranule && g <= (std::uint64_t{1} << 62)) {
      const std::uint64_t from = believed.value_or(0);
      const std::uint64_t most = from + std::min(times(end - believed_end, stream->max_packet), std::uint64_t{1} << 62);
      if (g >= from && g <= most) {
        believed = g;
        believed_end = end;
      }
    }
    at += page->length;
  }
  if (!believed) return std::nullopt;
  const std::uint64_t frames = *believed > stream->pre_skip ? *believed - stream->pre_skip : 0;
  return OggLength{frames, stream->sample_rate};
}

Mp4Walk mp4_walk(Bytes& bytes) {
  const std::uint64_t size = bytes.size();
  std::array<std::uint8_t, 16> head{};
  if (size < 8 || !bytes.read_at(0, std::span(head).first(8)) || !printable(head.data() + 4)) return Mp4Walk::not_mp4;
  static constexpr const char* kTop[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "uuid", "junk"};
  if (std::none_of(std::begin(kTop), std::end(kTop), [&](const char* t) { return std::memcmp(head.data() + 4, t, 4) == 0; }))
    return Mp4Walk::not_mp4;
  std::vector<std::uint64_t> ends{size};  // where each open container ends, the file last
  std::uint64_t at = 0;
  std::uint32_t count = 0;
  while (!ends.empty()) {
    const std::uint64_t end = ends.back();
    if (at + 8 > end) {
      at = end;
      ends.pop_back();
      continue;
    }
    if (!bytes.read_at(at, std::span(head).first(8))) return Mp4Walk::ok;
    if (++count > kMaxMp4Atoms) return Mp4Walk::too_many;
    std::uint64_t length = be32(head.data());
    std::uint64_t header = 8;
    if (length == 1) {
      if (at + 16 > end || !bytes.read_at(at + 8, std::span(head).subspan(8, 8))) return Mp4Walk::ok;
      length = be64(head.data() + 8);
      header = 16;
    } else if (length == 0) {
      length = end - at;  // to the end of its parent
    }
    if (length < header || length > end - at) return Mp4Walk::ok;  // malformed: the parser says what it finds
    const auto skip = container_skip(head.data() + 4);
    if (!skip) {
      at += length;
      continue;
    }
    if (ends.size() > static_cast<std::size_t>(kMaxMp4Depth)) return Mp4Walk::too_deep;
    ends.push_back(at + length);
    at += header + *skip;
  }
  return Mp4Walk::ok;
}

}  // namespace ks_core::audio_bounds
