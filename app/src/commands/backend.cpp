/*
 * Answers page calls straight from the application state and builds the picture of the desktop's
 * programs that the pages see. That picture leaves by two routes, inside the backend info answer
 * and as an event, and both go through offer_of, so their fields agree. Each handler tests the
 * state pointer before using it and turns a missing one into an internal error.
 */
#include "commands/backend.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "commands/files.hpp"
#include "contract/dispatch.hpp"
#include "contract/dto_results.hpp"
#include "ks_core/json_write.hpp"
#include "ks_index/history/history.hpp"
#include "contract/ipc.hpp"
#include "contract/messages.hpp"
#include "ks_core/log.hpp"
#include "platform/services.hpp"
#include "state/state.hpp"

namespace kestrun::commands {

// Only the emptiness of the sound settings entry is passed on, so a page learns that such a
// program exists but not which one. The other two fields are copied as they are.
dto::DesktopOffer offer_of(const platform::DesktopPrograms& found) {
  return {.sound_settings = !found.sound_settings.empty(), .file_manager = found.file_manager, .searching = found.searching};
}

void announce_desktop_programs(ipc::Emitter& emitter, const platform::DesktopPrograms& found) {
  const auto sent = ipc::send(emitter, events::desktop_programs, offer_of(found).to_json());
  if (!sent) ks_core::log::debug("kestrun::commands", "событие программ рабочего стола не ушло", {{"error", sent.error().display()}});
}

namespace {

using run::Answer;
using run::Call;

// Commands are dispatched only once the state is managed; a missing one is a wiring fault.
Answer no_state(std::string_view command) {
  return Answer::error(messages::internal("команда «" + std::string(command) + "» пришла раньше состояния"));
}

Answer backend_info(Call& call) {
  if (!call.state) return no_state(call.command);
  const state::AppState& s = *call.state;
  auto info = dto::BackendInfo::current(s.mock(), s.open_error(), s.notices());
  // Without hooked services the call still succeeds, and desktop keeps what BackendInfo::current
  // gave it.
  if (auto* services = commands::hooked().services) info.desktop = offer_of(services->desktop().programs_found());
  return Answer::json(info.to_json());
}

Answer scanning_libraries(Call& call) {
  if (!call.state) return no_state(call.command);
  ks_core::json::Writer w;
  w.begin_array();
  // Ids keep the order the state returns them in, and with no scan running the answer is an empty
  // array.
  for (const auto id : call.state->scanning()) w.integer(id);
  w.end_array();
  return Answer::json(std::move(w).take());
}

// Each page keeps only its own flag: the joystick window's, or the main one for every other window.
Answer set_daw_watch(Call& call) {
  if (!call.state) return no_state(call.command);
  const bool watch = call.args.get<bool>("watch");
  auto& flag = call.window == "joystick" ? call.state->watch_joystick : call.state->watch_main;
  // The release store pairs with an acquire load of the flag on another thread, which then also
  // sees what this thread wrote before it.
  flag.store(watch, std::memory_order_release);
  return Answer::null();
}

}  // namespace

void register_backend_commands(run::Bodies& bodies) {
  (void)bodies.register_sync("get_backend_info", backend_info);
  (void)bodies.register_sync("scanning_libraries", scanning_libraries);
  (void)bodies.register_sync("set_daw_watch", set_daw_watch);
}

}  // namespace kestrun::commands
