#include "daw/joystick.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames, seen in the tsan build).
// It is reported at the header's line, so it is silenced before the includes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "contract/ipc.hpp"
#include "ks_core/log.hpp"
#include "ks_daw/link.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "state/perf_stores.hpp"
#include "state/state.hpp"

namespace kestrun::daw {

namespace {

// The log line's names of directions and outcomes.
constexpr std::array<std::string_view, 4> kDirectionLog{"Up", "Down", "Left", "Right"};

std::string_view log_name(dto::JoyOutcome o) noexcept {
  switch (o) {
    case dto::JoyOutcome::track: return "Track";
    case dto::JoyOutcome::cursor: return "Cursor";
    case dto::JoyOutcome::edge: return "Edge";
    case dto::JoyOutcome::folded: return "Folded";
    case dto::JoyOutcome::refused: return "Refused";
  }
  return "?";
}

ks_daw::nav::Direction nav_direction(dto::JoyDirection d) noexcept {
  switch (d) {
    case dto::JoyDirection::up: return ks_daw::nav::Direction::up;
    case dto::JoyDirection::down: return ks_daw::nav::Direction::down;
    case dto::JoyDirection::left: return ks_daw::nav::Direction::left;
    case dto::JoyDirection::right: return ks_daw::nav::Direction::right;
  }
  return ks_daw::nav::Direction::up;
}

// The result's fields from the last pass's step.
void fill(dto::JoystickResult& result, const std::expected<ks_daw::NavOutcome, ks_daw::DawError>& step) {
  if (!step) {
    result.outcome = dto::JoyOutcome::refused;
    result.message = ui(step.error()).wire();
    return;
  }
  if (const auto* moved = std::get_if<ks_daw::Moved>(&*step)) {
    result.outcome = dto::JoyOutcome::track;
    result.track_name = moved->track.name;
    result.steps = moved->steps;
  } else if (const auto* cursor = std::get_if<ks_daw::CursorMoved>(&*step)) {
    result.outcome = dto::JoyOutcome::cursor;
    result.position = cursor->position;
    result.steps = cursor->steps;
  } else {
    result.outcome = dto::JoyOutcome::edge;
  }
}

// Whole milliseconds; 0 should the clock read earlier than the start.
std::uint64_t elapsed_ms(ks_runtime::Clock::time_point start, ks_runtime::Clock::time_point now) noexcept {
  return now < start ? 0 : static_cast<std::uint64_t>((now - start).count());
}

}  // namespace

ks_runtime::Task<dto::JoystickResult> joystick(Emitter emit, std::shared_ptr<state::AppState> state,
                                               dto::JoyDirection direction) {
  const ks_daw::Link& link = state->daw();
  const auto start = link.clock().now();
  auto pressing = link.nudge(nav_direction(direction));
  const auto last = co_await std::move(pressing);

  dto::JoystickResult result;
  result.direction = direction;
  result.outcome = dto::JoyOutcome::folded;
  result.took_ms = elapsed_ms(start, link.clock().now());
  if (!last) co_return result;  // folded into a series, or the presses cancelled out

  if (*last) show_step(emit, *state, *last);
  fill(result, *last);
  ks_core::log::info(kLogTarget, "джойстик",
                     {{"direction", kDirectionLog[static_cast<std::size_t>(direction)]},
                      {"outcome", log_name(result.outcome)},
                      {"steps", result.steps},
                      {"took_ms", result.took_ms}});
  perf::record_joystick(direction, result.took_ms);
  send(emit, events::joystick_result, result);
  co_return result;
}

}  // namespace kestrun::daw

#pragma GCC diagnostic pop
