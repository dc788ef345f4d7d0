// daw/fades.hpp: what a spot leaves behind once its clip is placed: the fades the workstation
// makes from the named presets, then the after-spot move (a track down or up, or the cursor past
// the clip). With fades, the spot answers at once and hands its tail to `finish_fades`, which
// keeps the workstation lock and the spot's busy mark until both are done; without fades the spot
// task makes the move itself and names the track in its answer (`moved_name`).
//
//   co_await ks_runtime::spawn_detached_here("kestrun::daw::finish_fades",
//       finish_fades(std::move(tail), emit, state, std::move(busy), after));
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "daw/events.hpp"
#include "ks_daw/error.hpp"
#include "ks_daw/types.hpp"
#include "ks_runtime/task.hpp"

namespace ks_daw::nav {
enum class AfterSpot;
}
namespace ks_daw::link {
struct SpotTail;
}
namespace kestrun::state {
class AppState;
class SpotBusy;
}  // namespace kestrun::state

namespace kestrun::daw {

// After this long without an end, the pages are told that the fades are still being made.
inline constexpr std::chrono::milliseconds kFadesWaiting{2000};

// How long the workstation gets for `fades` fade operations: 20 s and 250 ms per fade, the count
// taken up to 2^32 − 1.
[[nodiscard]] std::chrono::milliseconds fades_deadline(std::uint64_t fades) noexcept;

// The follow-up task, spawned detached by the spot with its tail: makes the fades (bounded by
// fades_deadline on the link's clock), puts the selection back, makes the move, releases the
// lock, then drops `busy` and sends "spot://fades" with the count, the presets, the warnings,
// the time since its start and the track moved to. When 2 s pass first, "spot://fades-waiting"
// (null) goes out once before. Logs INFO "фейды после спота" {total, took_ms, warnings}. Never
// fails; the state keeps the link alive for it.
[[nodiscard]] ks_runtime::Task<void> finish_fades(ks_daw::link::SpotTail tail, Emitter emit,
                                                  std::shared_ptr<state::AppState> state, state::SpotBusy busy,
                                                  ks_daw::nav::AfterSpot after);

// The name of the track an after-spot move landed on, none otherwise. A made move (a track, the
// cursor, or nothing in that direction) goes through show_step; a failed one logs WARN
// "шаг зажима после спота не удался" {error} and sends nothing.
[[nodiscard]] std::optional<std::string> moved_name(
    const Emitter& emit, state::AppState& state,
    const std::optional<std::expected<ks_daw::NavOutcome, ks_daw::DawError>>& moved);

}  // namespace kestrun::daw
