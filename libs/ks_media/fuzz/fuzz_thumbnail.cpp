// Arbitrary bytes as an embedded picture: decoded (with the pixel limit), scaled and encoded in
// memory, as a pack-cover thumbnail is made.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ks_media/covers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace covers = ks_index::covers;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto format = covers::format_of_bytes(bytes);
  if (!format) return 0;
  const auto image = covers::decode(bytes, *format);
  if (!image) return 0;
  const std::size_t expected =
      std::size_t{image->width} * image->height * covers::channels(image->color) * covers::sample_bytes(image->color);
  if (image->width == 0 || image->height == 0 || image->samples.size() != expected) std::abort();
  const auto [w, h] = covers::fit_size(image->width, image->height);
  const auto png = covers::encode_png(covers::area_scale(*image, w, h));
  if (!png) std::abort();
  return 0;
}
