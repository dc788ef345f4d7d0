// ks_audio/binary.hpp: the binary frame in which sketches and preview windows reach the page:
// a little-endian u32 length of a compact JSON header, the header, zeros up to a multiple of 8
// bytes, then the raw arrays back to back. The page derives every array's length from the
// header, so callers put 16-bit arrays first and give each an even length: only the first
// array is aligned.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "ks_core/json_write.hpp"

namespace ks_audio::binary {

using Bytes = std::vector<std::uint8_t>;
using Array = std::span<const std::uint8_t>;

// The frame around an already serialised header (its bytes are counted, not its characters).
// Empty arrays take no room. One allocation.
[[nodiscard]] Bytes frame_around(std::string_view header_json, std::span<const Array> arrays);

// The frame of a header record: `write(json::Writer&, const Meta&)` (found by argument-dependent
// lookup) writes its keys in their declared order.
template <class Meta>
requires requires(ks_core::json::Writer& w, const Meta& m) { write(w, m); }
[[nodiscard]] Bytes frame(const Meta& meta, std::span<const Array> arrays) {
  ks_core::json::Writer w;
  write(w, meta);
  return frame_around(w.str(), arrays);
}
template <class Meta>
requires requires(ks_core::json::Writer& w, const Meta& m) { write(w, m); }
[[nodiscard]] Bytes frame(const Meta& meta, std::initializer_list<Array> arrays) {
  return frame(meta, std::span<const Array>(arrays.begin(), arrays.size()));
}

// Each value as two little-endian bytes, in order; nothing else.
[[nodiscard]] Bytes i16_bytes(std::span<const std::int16_t> values);

}  // namespace ks_audio::binary
