#include "commands/settings.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames, seen in the tsan build).
// It is reported at the header's line, so it is silenced before the includes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/frame.hpp"
#include "contract/dispatch.hpp"
#include "contract/dto.hpp"
#include "contract/ipc.hpp"
#include "joystick/joywin.hpp"
#include "keys/hotkeys.hpp"
#include "ks_core/json.hpp"
#include "ks_core/log.hpp"
#include "ks_index/history/history.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

constexpr std::string_view kTarget = "kestrun::commands";

std::optional<dto::GlobalJoystick> store_keys(state::AppState& state) {
  // The store's copy allocates; a failure there means "unknown", which re-installs the keys.
  try {
    return state.settings().get().global_joystick;
  } catch (const std::exception& e) {
    ks_core::log::warn(kTarget, "настройки не прочитаны", {{"error", std::string_view(e.what())}});
    return std::nullopt;
  }
}

// The outcome is in the state's status, which "global_joystick_status" reads.
void install_keys(run::App& app, state::AppState& state, const dto::GlobalJoystick& keys) {
  (void)hotkeys::apply(app, state, keys);
}

const SettingsCalls kStandard{store_keys, install_keys};
std::atomic<const SettingsCalls*> active{&kStandard};

ks_runtime::Task<run::Answer> get_settings(run::Call call) {
  auto work = [state = call.state]() -> Outcome<std::string> { return state->settings().get().to_json(); };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> save_settings(run::Call call) {
  // The bridge has checked that the argument is an object; the record's own reader takes it from
  // there (missing keys are defaults), and a refusal reads as the bridge's own would.
  auto read = settings::Settings::from_json(call.args.get<ks_core::json::Value>("settings"));
  if (!read) co_return run::Answer::error(run::argument_rejection(call.command, "settings", read.error().detail));
  const SettingsCalls& calls = *active.load();
  // Only the keys are remembered, before any blocking work, to tell whether the save changed them.
  const std::optional<dto::GlobalJoystick> before = calls.current_keys(*call.state);
  auto work = [state = call.state, arrival = call.arrival, wanted = std::move(*read)]() mutable -> Outcome<settings::Settings> {
    // The after-spot step, the export folder and the joystick window change through their own
    // commands (the folder only through its dialog) and the window itself; the page's copy of
    // them may be stale, so the stored ones stay.
    // The page sends the whole record with each change, so the newest to arrive holds them all.
    auto saved = state->settings().update_in_order(arrival, [&](settings::Settings& s) {
      wanted.after_spot = s.after_spot;
      wanted.export_folder = std::move(s.export_folder);
      wanted.joystick_window = std::move(s.joystick_window);
      s = std::move(wanted);
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    state->apply_settings(*saved);
    return std::move(*saved);
  };
  auto saved = co_await off_main(std::move(work));
  if (!saved) co_return run::Answer::error(std::move(saved.error()));
  if (!before || *before != saved->global_joystick) calls.apply_keys(*call.app, *call.state, saved->global_joystick);
  // The windows are the main thread's; the language is read there, so that of two saves finishing
  // out of order the stored one wins.
  (void)call.app->post([state = call.state] { joywin::follow_language(state->settings().get().language); });
  events::publish_settings(call.app->emitter(), call.state->settings());
  co_return run::Answer::json(saved->to_json());
}

}  // namespace

const SettingsCalls& standard_settings_calls() { return kStandard; }

const SettingsCalls* set_settings_calls(const SettingsCalls* calls) noexcept {
  return active.exchange(calls != nullptr ? calls : &kStandard);
}

void register_settings_commands(run::Bodies& bodies) {
  (void)bodies.register_async("get_settings", get_settings);
  (void)bodies.register_async("save_settings", save_settings);
}

}  // namespace kestrun::commands

#pragma GCC diagnostic pop
