#include "daw/watch.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames), reported at the header's
// line, so it is silenced before the includes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdint>
#include <utility>
#include <variant>

#include "contract/dto_results.hpp"
#include "contract/ipc.hpp"
#include "ks_daw/link.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "ks_runtime/clock.hpp"
#include "state/state.hpp"

namespace kestrun::daw {
namespace {

bool wanted(const state::AppState& state) {
  const bool shown =
      state.watch_main.load(std::memory_order_acquire) || state.watch_joystick.load(std::memory_order_acquire);
  return shown && !state.spot_busy();
}

}  // namespace

ks_runtime::Task<void> watch(Emitter emit, std::shared_ptr<state::AppState> state, const ks_runtime::Clock& clock) {
  std::uint64_t polls = 0;  // moves only when a poll is made, so idling keeps the count
  bool connected = false;
  for (;;) {
    if (!wanted(*state)) {
      co_await clock.sleep_for(kWatchIdle);
      continue;
    }
    // After a reading that found no session every poll is full: it connects afresh.
    const bool full = polls % kFullPollEvery == 0 || !connected;
    ++polls;
    const ks_daw::LinkStatus status = co_await state->daw().poll(full);
    connected = std::holds_alternative<ks_daw::link::Connected>(status);
    const dto::DawState shown = dto::DawState::from_status(status);
    if (state->remember_daw_state(shown)) emit(events::daw_state, shown.to_json());
    co_await clock.sleep_for(connected ? kWatchConnected : kWatchDisconnected);
  }
}

}  // namespace kestrun::daw

#pragma GCC diagnostic pop
