// Pictures for the thumbnail benchmarks and the picture-memory tests, made with the same libraries
// the decoders use but through their encoders.
#pragma once

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace ks_bench {

// A PNG of `width` × `height` whose every sample byte is `sample`, in the PNG colour type and bit
// depth given, encoded row by row: an 8000 × 8000 16-bit picture is made without its 500 MiB of
// pixels and compresses to under 1 MiB. Empty when libspng refuses.
inline std::vector<std::uint8_t> uniform_png(std::uint32_t width, std::uint32_t height, std::uint8_t color_type,
                                             std::uint8_t depth, std::uint8_t sample) {
  std::vector<std::uint8_t> out;
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) return out;
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{width, height, depth, color_type, 0, 0, 0};
  const unsigned channels = color_type == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
                            : color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                            : color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                            : 1;
  const std::vector<std::uint8_t> row((std::size_t{width} * channels * depth + 7) / 8, sample);
  bool ok = spng_set_ihdr(ctx, &ihdr) == 0 &&
            spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) == 0;
  for (std::uint32_t y = 0; ok && y < height; ++y) {
    const int e = spng_encode_row(ctx, row.data(), row.size());
    ok = e == 0 || (e == SPNG_EOI && y + 1 == height);
  }
  std::size_t len = 0;
  int error = 0;
  if (auto* buffer = static_cast<std::uint8_t*>(ok ? spng_get_png_buffer(ctx, &len, &error) : nullptr)) {
    out.assign(buffer, buffer + len);
    std::free(buffer);
  }
  spng_ctx_free(ctx);
  return out;
}

}  // namespace ks_bench
