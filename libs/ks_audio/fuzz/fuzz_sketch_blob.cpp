// Arbitrary bytes as a stored sketch blob, as the sketch store reads them back from its file. A
// blob that reads must be self-consistent: its arrays sized by its counts, everything ready,
// its own blob reading back as the same sketch, and its frame as long as its parts.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ks_audio/sketch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto got = ks_audio::sketch::Sketch::from_blob(std::span<const std::uint8_t>(data, size));
  if (!got) return 0;
  const std::size_t cells = std::size_t{got->channels} * got->columns;
  if (got->mins.size() != cells || got->maxs.size() != cells || got->colors.size() % 3 != 0) std::abort();
  if (got->ready_columns != got->columns || got->ready_colors != got->colors.size() / 3) std::abort();
  const auto blob = got->to_blob();
  const auto again = ks_audio::sketch::Sketch::from_blob(blob);
  if (!again || !(*again == *got)) std::abort();
  if (got->to_frame().size() < 4 + 2 * cells + got->colors.size()) std::abort();
  return 0;
}
