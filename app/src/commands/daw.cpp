#include "commands/daw.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames, seen in the tsan build).
// It is reported at the header's line, so it is silenced before the includes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "commands/files.hpp"
#include "commands/frame.hpp"
#include "contract/dispatch.hpp"
#include "contract/dto_results.hpp"
#include "contract/ipc.hpp"
#include "daw/events.hpp"
#include "daw/joystick.hpp"
#include "joystick/focus.hpp"
#include "ks_core/log.hpp"
#include "ks_daw/fade_presets.hpp"
#include "ks_daw/link.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "ks_runtime/task.hpp"
#include "logs/support.hpp"
#include "platform/services.hpp"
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

ks_runtime::Task<run::Answer> joystick(run::Call call) {
  const auto direction = call.args.get<dto::JoyDirection>("direction");
  // The window's click took the keyboard from the workstation: it goes back before the step.
  if (call.args.get<bool>("fromWindow")) give_focus_back(*call.app);
  auto stepping = daw::joystick(daw::emitter(*call.app), call.state, direction);
  const dto::JoystickResult result = co_await std::move(stepping);
  co_return run::Answer::json(result.to_json());
}

// The Spot button of the joystick window: the main page runs its ordinary spot.
run::Answer joystick_spot(run::Call& call) {
  (void)events::joystick_spot_pressed(call.app->emitter());
  give_focus_back(*call.app);
  return run::Answer::null();
}

ks_runtime::Task<run::Answer> set_after_spot(run::Call call) {
  auto work = [state = call.state, mode = call.args.get<ks_daw::AfterSpot>("mode")]() -> Outcome<settings::Settings> {
    auto saved = state->settings().update([mode](settings::Settings& s) { s.after_spot = mode; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    state->apply_settings(*saved);
    return std::move(*saved);
  };
  auto saved = co_await off_main(std::move(work));
  if (!saved) co_return run::Answer::error(std::move(saved.error()));
  events::publish_settings(call.app->emitter(), call.state->settings());
  co_return run::Answer::json(saved->to_json());
}

ks_runtime::Task<run::Answer> check_fade_preset(run::Call call) {
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  auto work = [state = call.state, services, window = call.args.get<ks_daw::fade_presets::PresetWindow>("window"),
               name = call.args.get<std::string>("name")]() -> Outcome<std::string> {
    auto base = support::pro_tools_dir(*state, services->desktop());
    if (!base) return std::unexpected(std::move(base.error()));
    return support::check_fade_preset(*base, window, name).to_json();
  };
  co_return answer(co_await support::blocking(std::move(work)));
}

// The log line's list of pairs: "KS Lin In: installed, KS Lin Out: same, …".
std::string item_pairs(const ks_daw::fade_presets::PresetInstall& installed) {
  std::string out;
  for (const auto& item : installed.items) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}: {}", item.name, ks_daw::fade_presets::name(item.outcome));
  }
  return out;
}

ks_runtime::Task<run::Answer> install_fade_presets(run::Call call) {
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  auto work = [state = call.state, services]() -> Outcome<std::string> {
    auto base = support::pro_tools_dir(*state, services->desktop());
    if (!base) return std::unexpected(std::move(base.error()));
    auto installed = support::install_fade_presets(*base);
    if (!installed) return std::unexpected(std::move(installed.error()));
    ks_core::log::info(support::kLogTarget, "пресеты фейдов Kestrun",
                       {{"folder", installed->folder}, {"items", item_pairs(*installed)}});
    return installed->to_json();
  };
  co_return answer(co_await support::blocking(std::move(work)));
}

}  // namespace

void register_daw_commands(run::Bodies& bodies) {
  (void)bodies.register_async("get_daw_state", get_daw_state);
  (void)bodies.register_async("joystick", joystick);
  (void)bodies.register_sync("joystick_spot", joystick_spot);
  (void)bodies.register_async("set_after_spot", set_after_spot);
  (void)bodies.register_async("check_fade_preset", check_fade_preset);
  (void)bodies.register_async("install_fade_presets", install_fade_presets);
}

}  // namespace kestrun::commands

#pragma GCC diagnostic pop
