// Byte builders for the benchmarks' generated audio files: RIFF/AIFF-style chunks and integers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ks_bench {

using Bytes = std::vector<std::uint8_t>;

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The low `n` bytes of `v`, little-endian.
inline Bytes le(std::uint32_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

// The low `n` bytes of `v`, big-endian.
inline Bytes be(std::uint32_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

// Id, 32-bit size (big-endian for AIFF), payload, and a pad byte after an odd payload.
inline Bytes chunk(std::string_view id, const Bytes& payload, bool big_endian = false) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out = text(id) + (big_endian ? be(n, 4) : le(n, 4)) + payload;
  if (n % 2) out.push_back(0);
  return out;
}

}  // namespace ks_bench
