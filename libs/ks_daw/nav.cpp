/*
 * Answers navigation questions about a caller's list of tracks or clip boundaries and keeps the
 * counts of joystick presses. Track moves find the current track by name, filter the list through
 * the folder lookup, sort it by index and pick from the result. The returned track pointers refer
 * to the caller's list, which must outlive them. Presses go through press, then repeated take
 * calls until one returns 0; abandon is the other way out. The caller owns the shared NavPending
 * state.
 */
#include "ks_daw/nav.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "ks_core/json.hpp"
#include "ks_core/numeric.hpp"

namespace ks_daw::nav {

namespace {
// name() uses the enumerator's value as an index here and the JSON reader gets the same table, so
// the order must follow AfterSpot.
constexpr std::array<std::string_view, 4> kNames = {"none", "down", "up", "right"};

// With duplicate names this picks the earliest track, while the folder lookup in by_name keeps the
// latest.
const NavTrack* first_named(std::span<const NavTrack> tracks, std::string_view name) {
  const auto it = std::find_if(tracks.begin(), tracks.end(), [&](const NavTrack& t) { return t.name == name; });
  return it == tracks.end() ? nullptr : &*it;
}

// |steps| without the overflow of −INT32_MIN.
std::int64_t magnitude(std::int32_t steps) { return std::abs(static_cast<std::int64_t>(steps)); }

std::int32_t& count_of(NavPending& p, Axis a) { return a == Axis::tracks ? p.tracks_pending : p.boundaries_pending; }
bool& flight_of(NavPending& p, Axis a) { return a == Axis::tracks ? p.tracks_in_flight : p.boundaries_in_flight; }
}  // namespace

std::string_view name(AfterSpot a) noexcept { return kNames[static_cast<std::size_t>(a)]; }

void write(ks_core::json::Writer& w, AfterSpot a) { w.string(name(a)); }

std::expected<AfterSpot, ks_core::json::JsonError> after_spot_from_json(const ks_core::json::Value& v) {
  return ks_core::json::enum_value<AfterSpot>(v, "afterSpot", kNames);
}

// The keys are views of the track names, so the map is valid only while the list stays alive and
// unchanged.
TracksByName by_name(std::span<const NavTrack> tracks) {
  TracksByName out;
  for (const auto& t : tracks) out.insert_or_assign(std::string_view(t.name), &t);
  return out;
}

bool is_visible(const NavTrack& track, const TracksByName& by_name) {
  if (track.hidden) return false;
  if (!track.parent || by_name.empty()) return true;
  const NavTrack* current = &track;
  // The limit ends a loop of folder names: with two open folders naming each other, the third pass
  // is the last.
  for (std::size_t walked = 0; walked <= by_name.size(); ++walked) {
    if (!current->parent) return true;
    const auto found = by_name.find(*current->parent);
    if (found == by_name.end()) return true;
    const NavTrack* folder = found->second;
    if (folder->hidden || !folder->open) return false;
    current = folder;
  }
  return true;
}

std::vector<const NavTrack*> visible(std::span<const NavTrack> tracks) {
  // Built from the full list, hidden tracks included, so that a hidden folder is still found for
  // its children.
  const auto names = by_name(tracks);
  std::vector<const NavTrack*> out;
  for (const auto& t : tracks)
    if (is_visible(t, names)) out.push_back(&t);
  std::stable_sort(out.begin(), out.end(), [](const NavTrack* a, const NavTrack* b) { return a->index < b->index; });
  return out;
}

const NavTrack* audio_above(std::span<const NavTrack> tracks, std::string_view name) {
  const NavTrack* current = first_named(tracks, name);
  if (!current) return nullptr;
  const NavTrack* best = nullptr;
  // The list ascends by index, so the last match is the nearest: audio at 1 and 3 with the current
  // track at 5 gives 3.
  for (const NavTrack* t : visible(tracks))
    if (t->index < current->index && t->kind == "Audio") best = t;
  return best;
}

const NavTrack* audio_below(std::span<const NavTrack> tracks, std::string_view name) {
  const NavTrack* current = first_named(tracks, name);
  if (!current) return nullptr;
  for (const NavTrack* t : visible(tracks))
    if (t->index > current->index && t->kind == "Audio") return t;
  return nullptr;
}

const NavTrack* neighbour(std::span<const NavTrack> tracks, std::string_view name, std::int32_t steps) {
  const NavTrack* current = first_named(tracks, name);
  if (!current || steps == 0) return nullptr;
  std::vector<const NavTrack*> side;
  for (const NavTrack* t : visible(tracks))
    if (steps < 0 ? t->index < current->index : t->index > current->index) side.push_back(t);
  if (side.empty()) return nullptr;
  const auto k = static_cast<std::int64_t>(side.size());
  const std::int64_t m = magnitude(steps);
  // With five tracks on the side, −2 gives place 3 and −9 gives 0; going down, 2 gives place 1 and
  // 9 gives 4.
  const std::int64_t at = steps < 0 ? std::max<std::int64_t>(k - m, 0) : std::min(k, m) - 1;
  const NavTrack* chosen = side[static_cast<std::size_t>(at)];
  return chosen->name == current->name ? nullptr : chosen;
}

std::optional<std::uint64_t> boundary(std::span<const std::uint64_t> boundaries, std::uint64_t cursor,
                                      std::int32_t steps) {
  if (steps == 0 || boundaries.empty()) return std::nullopt;
  const auto len = static_cast<std::int64_t>(boundaries.size());
  const std::int64_t m = magnitude(steps);
  std::int64_t at = 0;
  if (steps > 0) {
    // A cursor on a boundary skips that boundary: for 100, 200, 300 and cursor 200, e is 2 and one
    // step gives 300.
    const auto e = std::upper_bound(boundaries.begin(), boundaries.end(), cursor) - boundaries.begin();
    if (e == len) return std::nullopt;
    at = e + std::min(m, len - e) - 1;
  } else {
    // Here c counts the boundaries before the cursor: cursor 250 in the same list gives c = 2, and
    // one step back gives 200.
    const auto c = std::lower_bound(boundaries.begin(), boundaries.end(), cursor) - boundaries.begin();
    if (c == 0) return std::nullopt;
    at = std::max<std::int64_t>(c - m, 0);
  }
  return boundaries[static_cast<std::size_t>(at)];
}

Axis axis(Direction d) noexcept { return d == Direction::up || d == Direction::down ? Axis::tracks : Axis::boundaries; }

std::int32_t step(Direction d) noexcept { return d == Direction::up || d == Direction::left ? -1 : 1; }

bool press(NavPending& pending, Axis a, std::int32_t s) noexcept {
  auto& count = count_of(pending, a);
  // Added in 64 bits so the sum cannot overflow before it is clamped. Opposite presses cancel out,
  // and the count may return to 0.
  const std::int64_t sum = static_cast<std::int64_t>(count) + s;
  count = ks_core::saturating_cast<std::int32_t>(sum);
  auto& flying = flight_of(pending, a);
  if (flying) return false;
  flying = true;
  return true;
}

std::int32_t take(NavPending& pending, Axis a) noexcept {
  auto& count = count_of(pending, a);
  const std::int32_t taken = count;
  count = 0;
  // After a nonzero count the flag stays set, so presses made during that pass are folded in and
  // the caller must take again.
  if (taken == 0) flight_of(pending, a) = false;
  return taken;
}

void abandon(NavPending& pending, Axis a) noexcept {
  count_of(pending, a) = 0;
  flight_of(pending, a) = false;
}

}  // namespace ks_daw::nav
