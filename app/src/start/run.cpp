#include "start/run.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames, seen in the tsan build).
// It is reported at the header's line, so it is silenced before the includes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <ctime>
#include <exception>
#include <string_view>
#include <utility>

#include "daw/events.hpp"
#include "daw/joystick.hpp"
#include "ks_core/json_write.hpp"
#include "ks_runtime/runtime.hpp"
#include "contract/build_info.hpp"
#include "ks_core/log.hpp"
#include "ks_core/private_files.hpp"
#include "ks_index/history/history.hpp"
#include "joystick/joywin.hpp"
#include "platform/desktop.hpp"
#include "platform/windows.hpp"
#include "state/state.hpp"

namespace kestrun::run {
namespace {

constexpr std::string_view kTarget = "kestrun";
constexpr std::string_view kDataTarget = "kestrun::data";  // the data folder's own lines

void step_application_folder(StartServices& s, StartValues& v) { v.application_folder = s.application_folder(); }
// Logging always writes into the non-mock data folder, so mock runs keep one log. The folder is
// made private before the first line is written; logging itself reports a folder it cannot use.
void step_logs_folder(StartServices&, StartValues& v) {
  v.logs_dir = state::logs_dir(state::data_dir(v.application_folder, false), false);
  (void)ks_core::private_files::make_dirs(v.logs_dir);
}
void step_logging(StartServices& s, StartValues& v) { s.init_logging(v.logs_dir); }
void step_panic_hook(StartServices& s, StartValues& v) { s.install_panic_hook(v.logs_dir); }
void step_rotation(StartServices& s, StartValues& v) { s.rotate_logs(v.logs_dir); }
void step_mock(StartServices& s, StartValues& v) { v.mock = s.mock_switch(); }
// The data folder is made private before the state opens, so whatever the state creates in it is
// private from the start. Narrowing what an older version or the user left open is step 13's.
void step_measurement_guard(StartServices& s, StartValues& v) { s.guard_measurement(v.application_folder); }
void step_data_folder(StartServices&, StartValues& v) {
  v.data_dir = state::data_dir(v.application_folder, v.mock);
  // Only logged: the state's open says what a missing folder means for the user.
  if (const auto ec = ks_core::private_files::make_dirs(v.data_dir))
    ks_core::log::warn(kDataTarget, "папка данных не создана", {{"dir", v.data_dir}, {"error", ec.message()}});
}
// The controller runs before the state exists, so the state's opening can already send it the
// stored click guard.
void step_playback(StartServices& s, StartValues& v) { v.playback = s.start_playback(); }
void step_state(StartServices& s, StartValues& v) {
  v.state = s.open_state(v.data_dir, v.mock, std::move(v.playback));
}

void step_start_lines(StartServices&, StartValues& v) {
  if (v.state && v.state->open_error())
    ks_core::log::error(kTarget, "старт прошёл не полностью", {{"error", *v.state->open_error()}});
  ks_core::log::info(kTarget, "Kestrun запущен",
                     {{"version", std::string(build::kAppVersion) + " (" + std::string(build::kBuildCommit) + ")"},
                      {"sdk", build::kPtslSdk},
                      {"data", v.data_dir},
                      {"mock", v.mock}});
}

// The data folder's cover folders, so the pages can show library and pack covers.
void step_cover_folders(StartServices& s, StartValues& v) {
  if (!v.state) return;
  for (const auto& folder : v.state->asset_dirs()) s.allow_covers(folder);
}

// The derived-data stage, the root check, the sweep of an earlier run's leftovers and the
// narrowing of the data folder all start pool work and return at once. The narrowing walks the
// whole non-mock data folder (the logs, the mock data and the cache's thousands of files too), so
// it does not hold up the window. Walking after the state has opened is safe: what this run makes
// there (logs, catalogue, settings, cache) is created private already, so the walk only meets
// what an older version or the user left wider, and entries the sweep or a cache writer remove
// meanwhile are skipped.
void step_background(StartServices& s, StartValues& v) {
  if (!v.state) return;
  s.spawn_derived(v.state, v.data_dir);
  s.spawn_root_check(v.state, v.data_dir);
  s.spawn_sweep(v.state, v.data_dir, v.started);
  s.spawn_tighten(state::data_dir(v.application_folder, false));
}

// The watch polls from here on: the main page's flag starts set, before the page has said so.
void step_daw_watch(StartServices& s, StartValues& v) {
  if (v.state) s.spawn_daw_watch(v.state);
}

void step_settings(StartServices&, StartValues& v) {
  v.settings = v.state ? v.state->settings().get() : settings::Settings{};
}

// The keys are held from here on; presses reach the handler once the state is managed.
void step_global_keys(StartServices& s, StartValues& v) {
  if (!v.state) return;
  const dto::GlobalJoystickStatus status = s.apply_global_keys(*v.state, v.settings.global_joystick);
  if (status.problems.empty()) return;
  ks_core::json::Writer problems;
  problems.begin_array();
  for (const auto& p : status.problems) problems.string(p);
  problems.end_array();
  ks_core::log::warn(kTarget, "глобальные клавиши джойстика", {{"problems", problems.str()}});
}

// The routing comes first: a palette opened here already reports its close button and moves.
void step_joystick_window(StartServices& s, StartValues& v) {
  s.connect_window_events();
  if (!v.settings.joystick_window.open) return;
  if (auto opened = s.open_joystick_window(v.state); !opened)
    ks_core::log::warn(kTarget, "окно «Джойстик» не открылось при запуске", {{"error", opened.error()}});
}

void step_manage(StartServices& s, StartValues& v) { s.manage(v.state); }
void step_main_thread_watch(StartServices& s, StartValues&) { s.watch_main_thread(); }
void step_done(StartServices&, StartValues&) {}

// Slots without a body are filled by the areas that build their services.
constexpr Step kSteps[] = {
    {1, "application folder", step_application_folder},
    {2, "logs folder", step_logs_folder},
    {3, "logging", step_logging},
    {4, "panic hook", step_panic_hook},
    {5, "log rotation", step_rotation},
    {6, "mock flag", step_mock},
    {7, "measurement guard", step_measurement_guard},
    {8, "data folder", step_data_folder},
    {9, "playback", step_playback},
    {10, "state", step_state, true},
    {11, "cover folders", step_cover_folders},
    {12, "start lines", step_start_lines},
    {13, "derived stage and root check", step_background},
    {14, "daw watch", step_daw_watch},
    {15, "settings", step_settings},
    {16, "global keys", step_global_keys},
    {17, "joystick window", step_joystick_window},
    {18, "manage state", step_manage},
    {19, "main thread watch", step_main_thread_watch},
    {20, "done", step_done},
};

}  // namespace

std::filesystem::path application_folder(const char* xdg_data_home, const char* home) {
  return platform::app_folder_for([&](std::string_view name) -> std::optional<std::string> {
    const char* value = name == "XDG_DATA_HOME" ? xdg_data_home : name == "HOME" ? home : nullptr;
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::vector<std::filesystem::path> static_asset_scope(const std::filesystem::path& application_folder) {
  return {application_folder / "cache" / "covers", application_folder / "cache" / "pack-covers",
          application_folder / "mock" / "cache" / "covers", application_folder / "mock" / "cache" / "pack-covers"};
}

std::span<const Step> setup_steps() { return kSteps; }

namespace {

struct SetupRun {
  StartServices& services;
  std::move_only_function<void(StartValues&)> done;
  StartValues values;
};

// An off-main step's work. The pool it runs on swallows what escapes a job, and the continuation
// would then never come: the start stalled with no word in the log. An exception (the state's
// open does not fail otherwise) is logged and the steps after it go on without what it would
// have made.
void run_off_main(const Step& step, StartServices& services, StartValues& values) {
  try {
    step.run(services, values);
  } catch (const std::exception& e) {
    ks_core::log::error(kTarget, "шаг запуска сорвался", {{"step", step.name}, {"error", std::string_view(e.what())}});
  } catch (...) {
    ks_core::log::error(kTarget, "шаг запуска сорвался", {{"step", step.name}, {"error", "unknown exception"}});
  }
}

// Runs the steps from `next` on; an off-main step hands the run to its continuation.
void continue_setup(std::unique_ptr<SetupRun> run, std::size_t next) {
  for (; next < std::size(kSteps); ++next) {
    const Step& step = kSteps[next];
    if (step.run == nullptr) continue;
    if (!step.off_main) {
      step.run(run->services, run->values);
      continue;
    }
    // The run is shared by the work and its continuation; only one of them runs at a time.
    SetupRun* held = run.release();
    held->services.off_main([held, &step] { run_off_main(step, held->services, held->values); },
                            [held, next] { continue_setup(std::unique_ptr<SetupRun>(held), next + 1); });
    return;
  }
  if (run->done) run->done(run->values);
}

}  // namespace

void start_setup(StartServices& services, std::move_only_function<void(StartValues&)> done) {
  auto run = std::make_unique<SetupRun>(SetupRun{services, std::move(done), {}});
  run->values.started = std::filesystem::file_time_type::clock::now();
  continue_setup(std::move(run), 0);
}

StartValues setup(StartServices& services) {
  StartValues values;
  start_setup(services, [&values](StartValues& v) { values = std::move(v); });
  return values;
}

bool CommandGate::handle(Message message) {
  if (state_) return invoke_handler(Context{bodies_, app_, runtime_, state_}, std::move(message));
  if (find_entry(message.command) == nullptr) return false;
  waiting_.push_back(std::move(message));
  return true;
}

void CommandGate::manage(std::shared_ptr<state::AppState> state) {
  if (state_ || !state) return;
  state_ = std::move(state);
  while (!waiting_.empty()) {
    Message m = std::move(waiting_.front());
    waiting_.pop_front();
    (void)invoke_handler(Context{bodies_, app_, runtime_, state_}, std::move(m));
  }
}

void on_window_event(std::string_view label, WindowEvent event, const std::shared_ptr<state::AppState>& state,
                     const std::function<void(const std::shared_ptr<state::AppState>&)>& on_main_closing) {
  if (label != kMainLabel || event != WindowEvent::close_requested || !state) return;
  if (on_main_closing) on_main_closing(state);
}

void connect_window_events(App& app, platform::Windows& windows,
                           std::function<std::shared_ptr<state::AppState>()> managed) {
  windows.on_close_requested([&app, managed](std::string_view label) {
    const auto state = managed ? managed() : nullptr;
    if (label == joywin::kLabel) return joywin::on_close_requested(app, state);
    on_window_event(label, WindowEvent::close_requested, state,
                    [&app](const std::shared_ptr<state::AppState>& s) { joywin::on_main_closing(app, s); });
  });
  windows.on_moved([](std::string_view label, platform::WindowPosition at) {
    if (label == joywin::kLabel) joywin::on_moved(at);
  });
}

void on_global_shortcut(std::uint32_t shortcut, bool pressed, const std::shared_ptr<state::AppState>& state,
                        const std::function<void(dto::JoyDirection)>& spawn_step) {
  if (!pressed || !state) return;
  const auto direction = state->global_key(shortcut);
  if (!direction) return;
  if (spawn_step) spawn_step(*direction);
}

ks_runtime::Task<void> joystick_from_shortcut(App& app, std::shared_ptr<state::AppState> state,
                                              dto::JoyDirection direction) {
  (void)co_await daw::joystick(daw::emitter(app), std::move(state), direction);
}

void spawn_shortcut_step(ks_runtime::Runtime& runtime, App& app, std::shared_ptr<state::AppState> state,
                         dto::JoyDirection direction) {
  runtime.spawn_detached("kestrun::run::joystick_from_shortcut",
                         joystick_from_shortcut(app, std::move(state), direction));
}

}  // namespace kestrun::run

#pragma GCC diagnostic pop
