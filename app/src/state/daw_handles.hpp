// state/daw_handles.hpp: the handle lengths that the page's handle settings ask for, shared by the spot
// into the workstation and the export into a folder, so both cut the same material around a
// region. Pure; any thread.
#pragma once

#include <utility>

#include "contract/dto.hpp"
#include "ks_spot/plan.hpp"

namespace kestrun::daw {

inline constexpr double kMaxHandleFrames = 432000.0;
inline constexpr double kMaxHandleMs = 600000.0;

// (head, tail), always equal: unbounded with `whole_file`; else the `frames` or the `ms` value by
// the unit, clamped to 0 … 432000 frames or 0 … 600000 ms and rounded half away from zero; a
// value that is not finite gives 0 in the same unit.
[[nodiscard]] std::pair<ks_spot::HandleLength, ks_spot::HandleLength> handles(const dto::HandleSettings& settings);

}  // namespace kestrun::daw
