/*
 * Serialises a header and its raw arrays into one buffer, and 16-bit samples into bytes whose
 * order does not depend on the host.
 */
#include "ks_audio/binary.hpp"

namespace ks_audio::binary {

Bytes frame_around(std::string_view header_json, std::span<const Array> arrays) {
  const auto n = static_cast<std::uint32_t>(header_json.size());
  // Rounds the prefix plus header up to 8: a 10-byte header ends at 14, so two zeros follow and
  // the arrays start at 16.
  const std::size_t header_end = (std::size_t{n} + 4 + 7) & ~std::size_t{7};
  std::size_t total = header_end;
  for (const auto& a : arrays) total += a.size();
  Bytes out;
  out.reserve(total);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), header_json.begin(), header_json.end());
  out.resize(header_end, 0);
  for (const auto& a : arrays) out.insert(out.end(), a.begin(), a.end());
  return out;
}

Bytes i16_bytes(std::span<const std::int16_t> values) {
  Bytes out;
  out.reserve(values.size() * 2);
  for (const std::int16_t v : values) {
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

}  // namespace ks_audio::binary
