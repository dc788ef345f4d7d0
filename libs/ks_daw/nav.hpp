// ks_daw/nav.hpp: moving the workstation's attention without the mouse. The pure rules here pick
// the track above or below the selected one and the clip boundary left or right of the cursor;
// the link (link.hpp) applies them to the workstation. Also the per-axis bookkeeping that folds
// fast joystick presses into one larger step, and the after-spot step as the settings carry it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ks_core/json_write.hpp"
#include "ks_daw/types.hpp"

namespace ks_daw::nav {

// JSON "none", "down", "up", "right": stay, the next audio track below or above, or the cursor
// past the new clip.
enum class AfterSpot { none, down, up, right };

[[nodiscard]] std::string_view name(AfterSpot a) noexcept;
void write(ks_core::json::Writer& w, AfterSpot a);
// A name or {"name": null}: wrong_type for any other form, invalid_value listing the four names
// in the order above for an unknown one.
[[nodiscard]] std::expected<AfterSpot, ks_core::json::JsonError> after_spot_from_json(const ks_core::json::Value& v);

// ---- Tracks. Lists are in the workstation's order; results point into the list given.

// Track name to track; of two tracks with one name the later in the list.
using TracksByName = std::unordered_map<std::string_view, const NavTrack*>;

[[nodiscard]] TracksByName by_name(std::span<const NavTrack> tracks);

// Not hidden, and no enclosing folder found in `by_name` hidden or closed. A folder name missing
// from `by_name` ends the walk as visible, and so does a walk longer than `by_name` (a loop of
// folder names). An empty `by_name` shows every track that is not hidden.
[[nodiscard]] bool is_visible(const NavTrack& track, const TracksByName& by_name);

// The visible tracks ordered by index, equal indexes in list order.
[[nodiscard]] std::vector<const NavTrack*> visible(std::span<const NavTrack> tracks);

// The nearest visible track of kind exactly "Audio" above (smaller index) or below the first
// track named `name`; nullptr when there is none or no such name.
[[nodiscard]] const NavTrack* audio_above(std::span<const NavTrack> tracks, std::string_view name);
[[nodiscard]] const NavTrack* audio_below(std::span<const NavTrack> tracks, std::string_view name);

// The visible track |steps| places above (steps < 0) or below the first track named `name`,
// stopping at the top-most or bottom-most one. nullptr for steps 0, an unknown name, nothing in
// that direction, or a choice that bears the current track's name. The current track itself may
// be invisible.
[[nodiscard]] const NavTrack* neighbour(std::span<const NavTrack> tracks, std::string_view name, std::int32_t steps);

// ---- Clip boundaries.

// Over ascending `boundaries`: steps > 0 goes to the first boundary after the cursor and steps − 1
// further, stopping at the last; steps < 0 to the last one before the cursor and |steps| − 1
// back, stopping at the first. None for steps 0, an empty list or nothing in that direction.
[[nodiscard]] std::optional<std::uint64_t> boundary(std::span<const std::uint64_t> boundaries, std::uint64_t cursor,
                                                    std::int32_t steps);

// ---- Joystick presses.

// The four joystick directions: up and down through the tracks, left and right to the previous
// and next clip boundary.
enum class Direction { up, down, left, right };
enum class Axis { tracks, boundaries };

[[nodiscard]] Axis axis(Direction d) noexcept;
[[nodiscard]] std::int32_t step(Direction d) noexcept;  // −1 for up and left, +1 otherwise

// The bookkeeping of one press series per axis, on the link's NavPending (the caller holds its
// lock). A press adds its step (saturating) and tells whether it starts a series: false when a
// series is in flight and the press was folded into it.
[[nodiscard]] bool press(NavPending& pending, Axis axis, std::int32_t step) noexcept;
// The count for the series' next pass, leaving 0. When it is 0 the series is over and the axis
// idle at once, so a press that comes next starts a series of its own.
[[nodiscard]] std::int32_t take(NavPending& pending, Axis axis) noexcept;
// The clean-up after a series that ended early (its task was cancelled): idle, count 0.
void abandon(NavPending& pending, Axis axis) noexcept;

}  // namespace ks_daw::nav

namespace ks_daw {
using nav::AfterSpot;
}
