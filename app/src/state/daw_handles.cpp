/*
 * Turns the page's handle settings into one bounded length, used for both head and tail.
 */
#include "state/daw_handles.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kestrun::daw {

namespace {

// Finiteness is tested first because converting NaN to an integer is undefined; infinity therefore
// gives 0, not the maximum. With a maximum of 432000, 12.5 gives 13, -3 gives 0 and 500000 gives
// 432000.
std::uint32_t clamped(double value, double max) {
  if (!std::isfinite(value)) return 0;
  return static_cast<std::uint32_t>(std::round(std::clamp(value, 0.0, max)));
}

}  // namespace

std::pair<ks_spot::HandleLength, ks_spot::HandleLength> handles(const dto::HandleSettings& settings) {
  using ks_spot::HandleLength;
  if (settings.whole_file) return {HandleLength::whole_file(), HandleLength::whole_file()};
  const HandleLength one = settings.unit == dto::HandleUnit::frames
                               ? HandleLength::frames(clamped(settings.frames, kMaxHandleFrames))
                               : HandleLength::ms(clamped(settings.ms, kMaxHandleMs));
  return {one, one};
}

}  // namespace kestrun::daw
