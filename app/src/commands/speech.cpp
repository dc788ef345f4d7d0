#include "commands/speech.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/files.hpp"
#include "contract/dispatch.hpp"
#include "contract/requests.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "platform/services.hpp"
#include "speech/session.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

constexpr std::string_view kTarget = "kestrun::commands";

bool mock(const run::Call& call) { return call.state && call.state->mock(); }

ks_runtime::Task<run::Answer> speech_start(run::Call call) {
  speech::start(*call.app, call.args.get<std::string>("language"), mock(call));
  co_return run::Answer::null();
}

ks_runtime::Task<run::Answer> speech_stop(run::Call call) {
  speech::stop(*call.app, mock(call));
  co_return run::Answer::null();
}

ks_runtime::Task<run::Answer> speech_cancel(run::Call call) {
  speech::cancel(*call.app, mock(call));
  co_return run::Answer::null();
}

// The pane the page names is read by the dispatch; every pane opens the same sound settings.
ks_runtime::Task<run::Answer> open_speech_settings(run::Call) {
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  const auto argv = services->desktop().programs_found().sound_settings;
  // The page offers no button then; a call all the same names the program it would have wanted.
  if (argv.empty()) co_return run::Answer::error(ks_core::UiMessage("app.openFailed").with("program", "pavucontrol").wire());
  auto started = services->programs().start(argv);
  if (started) co_return run::Answer::null();
  const std::string program = std::filesystem::path(argv.front()).filename().string();
  ks_core::log::warn(kTarget, "не запустился", {{"error", started.error().display()}, {"program", argv.front()}});
  co_return run::Answer::error(ks_core::UiMessage("app.openFailed").with("program", program).wire());
}

}  // namespace

void register_speech_commands(run::Bodies& bodies) {
  (void)bodies.register_async("speech_start", speech_start);
  (void)bodies.register_async("speech_stop", speech_stop);
  (void)bodies.register_async("speech_cancel", speech_cancel);
  (void)bodies.register_async("open_speech_settings", open_speech_settings);
}

}  // namespace kestrun::commands
