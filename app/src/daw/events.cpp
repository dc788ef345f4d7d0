/*
 * Carries workstation results to the pages as JSON. The send overloads all end in Emitter's call
 * operator: records serialise themselves, while ready-made text has to parse first. show_step goes
 * through the stored state and emits only if that reports a change.
 */
#include "daw/events.hpp"

#include <string>

#include "contract/dispatch.hpp"
#include "contract/dto_results.hpp"
#include "contract/ipc.hpp"
#include "ks_core/json.hpp"
#include "ks_core/log.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "state/state.hpp"

namespace kestrun::daw {

// The result is discarded, so callers cannot learn whether the event went out.
void Emitter::operator()(std::string_view event, std::string_view payload_json) const {
  (void)ipc::send(*target_, event, payload_json);
}

Emitter emitter(run::App& app) { return Emitter(app.emitter()); }

void send(const Emitter& emit, std::string_view event, const dto::SpotFades& payload) {
  emit(event, payload.to_json());
}

void send(const Emitter& emit, std::string_view event, const dto::JoystickResult& payload) {
  emit(event, payload.to_json());
}

void send(const Emitter& emit, std::string_view event, std::string_view payload_json) {
  // The page parses what it is sent; a text it could not read must not reach it.
  if (const auto read = ks_core::json::parse(payload_json); !read) {
    ks_core::log::warn(kLogTarget, "событие не собралось", {{"error", read.error().display()}, {"event", event}});
    return;
  }
  // The parse was only a check: the original text is sent, not a rewritten one.
  emit(event, payload_json);
}

void show_step(const Emitter& emit, state::AppState& state,
               const std::expected<ks_daw::NavOutcome, ks_daw::DawError>& result) {
  // Sends the state handed back by the update itself, not a second read that another task could
  // have changed in between.
  if (const auto changed = state.update_daw_state(result)) emit(events::daw_state, changed->to_json());
}

}  // namespace kestrun::daw
