// Arbitrary bytes as an ID3v2 tag at the start of an open file.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ks_media/pictures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  ks_index::pictures::MemoryReader reader(bytes);
  const auto picture = ks_index::pictures::id3_picture(reader, 0);
  if (!picture) return 0;
  // An in-file picture must lie inside the data and be what its fingerprint says.
  const auto& range = std::get<ks_index::pictures::InFile>(picture->source);
  if (range.length == 0 || range.offset + range.length > size) std::abort();
  const auto again = ks_index::pictures::EmbeddedPicture::inline_bytes(bytes.subspan(range.offset, range.length));
  if (!again || again->fingerprint != picture->fingerprint) std::abort();
  return 0;
}
