#include "commands/joystick_window.hpp"

#include <expected>
#include <string>
#include <utility>

#include "commands/files.hpp"
#include "contract/dispatch.hpp"
#include "contract/messages.hpp"
#include "joystick/focus.hpp"
#include "joystick/joywin.hpp"
#include "keys/hotkeys.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "ks_runtime/channel.hpp"
#include "ks_runtime/task.hpp"
#include "platform/services.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

// The windows belong to the main thread: the toggle runs there and the task waits for its answer.
ks_runtime::Task<run::Answer> toggle_joystick_window(run::Call call) {
  auto [tx, rx] = ks_runtime::oneshot<std::expected<bool, std::string>>();
  const bool posted = call.app->post([app = call.app, state = call.state, tx = std::move(tx)]() mutable {
    (void)tx.send(joywin::toggle(*app, state));
  });
  if (!posted) co_return run::Answer::error(messages::internal("окно «Джойстик»: главный цикл остановлен"));
  auto got = co_await rx.receive();
  if (!got) co_return run::Answer::error(messages::internal(got.error()));
  if (!*got) co_return run::Answer::error(std::move(got->error()));
  co_return run::Answer::json(**got ? "true" : "false");
}

run::Answer joystick_window_open(run::Call&) {
  platform::Services* services = hooked().services;
  const bool open = services != nullptr && services->windows().exists(joywin::kLabel);
  return run::Answer::json(open ? "true" : "false");
}

// The program in front just before the click in the window is the one the keyboard goes back to.
run::Answer joystick_hover(run::Call&) {
  if (platform::Services* services = hooked().services) focus::remember_front(services->workspace());
  return run::Answer::null();
}

// The capture start or end takes its turn on the main thread; the answer is the status after it.
ks_runtime::Task<run::Answer> joystick_capture(run::Call call) {
  hotkeys::capture(*call.app, call.state, call.args.get<bool>("active"));
  co_return run::Answer::json(call.state->global_status().to_json());
}

run::Answer global_joystick_status(run::Call& call) { return run::Answer::json(call.state->global_status().to_json()); }

}  // namespace

void register_joystick_window_commands(run::Bodies& bodies) {
  (void)bodies.register_async("toggle_joystick_window", toggle_joystick_window);
  (void)bodies.register_sync("joystick_window_open", joystick_window_open);
  (void)bodies.register_sync("joystick_hover", joystick_hover);
  (void)bodies.register_async("joystick_capture", joystick_capture);
  (void)bodies.register_sync("global_joystick_status", global_joystick_status);
}

}  // namespace kestrun::commands
