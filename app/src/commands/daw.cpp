#include "commands/daw.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames, seen in the tsan build).
// It is reported at the header's line, so it is silenced before the includes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <utility>

#include "contract/dispatch.hpp"
#include "contract/dto_results.hpp"
#include "ks_daw/link.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "ks_runtime/task.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

ks_runtime::Task<run::Answer> get_daw_state(run::Call call) {
  // The call keeps the state, and with it the link, alive across the poll.
  const std::shared_ptr<state::AppState> state = std::move(call.state);
  const ks_daw::LinkStatus status = co_await state->daw().poll(true);
  const dto::DawState daw = dto::DawState::from_status(status);
  (void)state->remember_daw_state(daw);
  co_return run::Answer::json(daw.to_json());
}

}  // namespace

void register_daw_commands(run::Bodies& bodies) { (void)bodies.register_async("get_daw_state", get_daw_state); }

}  // namespace kestrun::commands

#pragma GCC diagnostic pop
