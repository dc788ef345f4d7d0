// ks_core/testing/audio_edges.hpp: files at the edges of their formats, made from real ones by
// Debian's tools at test time: headers stating lengths their bytes cannot hold, and an M4A
// nested far deeper than any real file. Shared by the header reader's, the decoder's and the
// scanner's tests, which must all see the same lengths.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ks_core/testing/tools.hpp"

namespace ks_test::edges {

inline std::uint32_t be32_at(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The offset of AIFF chunk `id`'s header; 0 when there is none.
inline std::size_t aiff_chunk(const Bytes& b, const char* id) {
  for (std::size_t at = 12; at + 8 <= b.size();) {
    if (std::memcmp(b.data() + at, id, 4) == 0) return at;
    const std::uint32_t n = be32_at(b, at + 4);
    at += 8 + n + (n & 1);
  }
  return 0;
}

// An AIFF whose COMM chunk states 4,294,967,295 frames.
inline Bytes absurd_aiff(Bytes b) {
  const std::size_t comm = aiff_chunk(b, "COMM");
  if (comm != 0) std::memset(b.data() + comm + 10, 0xFF, 4);
  return b;
}

// A FLAC whose STREAMINFO states 2^36 − 1 frames (16.5 days at 48 kHz).
inline Bytes absurd_flac(Bytes b) {
  // "fLaC", the block header, then STREAMINFO: the total is the low 36 bits of bytes 13 to 17.
  if (b.size() < 42 || std::memcmp(b.data(), "fLaC", 4) != 0) return b;
  b[8 + 13] |= 0x0F;
  std::memset(b.data() + 8 + 14, 0xFF, 4);
  return b;
}

// The Ogg page checksum (CRC-32, polynomial 0x04C11DB7, not reflected, from 0).
inline std::uint32_t ogg_crc(const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= std::uint32_t{p[i]} << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// An Ogg whose last page states the granule 2^62 − 1 (4.6 × 10^18 frames), its checksum made
// good again.
inline Bytes absurd_ogg(Bytes b) {
  std::size_t last = std::string::npos;
  for (std::size_t at = 0; at + 27 <= b.size(); ++at)
    if (std::memcmp(b.data() + at, "OggS", 4) == 0) last = at;
  if (last == std::string::npos) return b;
  const std::uint64_t granule = (std::uint64_t{1} << 62) - 1;
  for (int i = 0; i < 8; ++i) b[last + 6 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(granule >> (8 * i));
  std::memset(b.data() + last + 22, 0, 4);
  const std::uint32_t crc = ogg_crc(b.data() + last, b.size() - last);
  for (int i = 0; i < 4; ++i) b[last + 22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  return b;
}

// The first `percent` of a file's bytes.
inline Bytes cut(Bytes b, std::size_t percent) {
  b.resize(b.size() * percent / 100);
  return b;
}

// An M4A: "ftyp", then `depth` "moov" atoms each holding the next (8 bytes a level).
inline Bytes deep_m4a(std::size_t depth) {
  Bytes b = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'M', '4', 'A', ' ', 0, 0, 0, 0};
  b.reserve(b.size() + 8 * depth);
  for (std::size_t level = 0; level < depth; ++level) {
    const auto n = static_cast<std::uint32_t>(8 * (depth - level));
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    for (const char c : {'m', 'o', 'o', 'v'}) b.push_back(static_cast<std::uint8_t>(c));
  }
  return b;
}

}  // namespace ks_test::edges
