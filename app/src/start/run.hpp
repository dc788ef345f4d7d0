// Area start/: process start-up and the app shell. It includes every area; only main.cpp and the test host
// include it.
// start/run.hpp: the process start. `kestrun::run` (app_shell.cpp) builds the window shell and hands
// the main thread to its loop; once the loop runs, `setup` brings the services up as one ordered
// list of named steps, each taking what the steps before it produced. A step whose service has
// not been built yet is a named slot with no body, so that the area that builds it fills it in
// its place. Commands that the page sends before the state is managed wait in a `CommandGate`.
// The state's step opens the catalogues, which can wait seconds on a locked database or migrate a
// large one, so it runs off the main thread (`StartServices::off_main`) while the loop goes on;
// the steps after it continue on the main thread, in their order.
//
// Nothing here touches GTK: the steps reach the outside world through `StartServices`, which the
// program implements over the real services and tests implement as a recording fake.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audition/playback.hpp"
#include "contract/dispatch.hpp"
#include "contract/dto_results.hpp"
#include "settings/settings.hpp"

namespace kestrun::state {
class AppState;
}
namespace kestrun::platform {
class Windows;
}

namespace kestrun::run {

// The main window as the framework creates it before the set-up runs.
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kMainTitle = "Kestrun";
inline constexpr int kMainWidth = 1280, kMainHeight = 800;
inline constexpr int kMainMinWidth = 960, kMainMinHeight = 600;
inline constexpr std::uint32_t kMainBackground = 0x0c0d10;
inline constexpr std::string_view kBuildFailed = "не удалось запустить окно Kestrun";

// The per-user application folder, by the desktop's rule (platform::app_folder_for) over these
// two values (null: unset).
[[nodiscard]] std::filesystem::path application_folder(const char* xdg_data_home, const char* home);

// The cover folders the pages may load from before the set-up admits the data folder's own: the
// application folder's "cache/covers" and "cache/pack-covers" and their twins under "mock".
[[nodiscard]] std::vector<std::filesystem::path> static_asset_scope(const std::filesystem::path& application_folder);

// What the steps hand on to each other, in the order the values come into being.
struct StartValues {
  std::filesystem::file_time_type started;  // when the set-up began, by the file clock
  std::filesystem::path application_folder;
  std::filesystem::path logs_dir;
  bool mock = false;
  std::filesystem::path data_dir;
  playback::Playback playback;  // moved into the state when it opens
  std::shared_ptr<state::AppState> state;
  settings::Settings settings;
};

// The services the steps call. Main thread, but for `open_state`, which `off_main` runs.
class StartServices {
 public:
  virtual ~StartServices() = default;
  // Runs `work` off the main thread, then `then` on the main thread. The default runs both at
  // once, in the caller.
  virtual void off_main(std::move_only_function<void()> work, std::move_only_function<void()> then) {
    work();
    then();
  }
  [[nodiscard]] virtual std::filesystem::path application_folder() = 0;
  virtual void init_logging(const std::filesystem::path& logs_dir) = 0;
  virtual void install_panic_hook(const std::filesystem::path& logs_dir) = 0;
  virtual void rotate_logs(const std::filesystem::path& logs_dir) = 0;
  [[nodiscard]] virtual bool mock_switch() = 0;
  // A measurement run off its sandbox ends the process here (measure/perf.hpp guard_startup);
  // outside the measurement mode nothing happens.
  virtual void guard_measurement(const std::filesystem::path& application_folder) { (void)application_folder; }
  // Starts the playback controller thread; the default has none (every play answers
  // "app.playbackUnavailable").
  [[nodiscard]] virtual playback::Playback start_playback() { return {}; }
  [[nodiscard]] virtual std::shared_ptr<state::AppState> open_state(const std::filesystem::path& data_dir, bool mock,
                                                                    playback::Playback playback) = 0;
  // Creates a cover folder and lets the pages load images from it; failures are only logged.
  virtual void allow_covers(const std::filesystem::path& folder) { (void)folder; }
  virtual void spawn_derived(const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir) = 0;
  virtual void spawn_root_check(const std::shared_ptr<state::AppState>& state,
                                const std::filesystem::path& data_dir) = 0;
  // Starts sweep_leftovers (sweep.hpp) for the data folder and the stored export folder off the
  // main thread and returns at once.
  virtual void spawn_sweep(const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir,
                           std::filesystem::file_time_type started) {
    (void)state, (void)data_dir, (void)started;
  }
  // Starts tighten_data_folder (sweep.hpp) for `root` off the main thread and returns at once.
  virtual void spawn_tighten(const std::filesystem::path& root) = 0;
  // Spawns the DAW watch (daw/watch.hpp) for the state, detached on the runtime, emitting through
  // the application and sleeping on the steady clock; returns at once.
  virtual void spawn_daw_watch(const std::shared_ptr<state::AppState>& state) = 0;
  // Installs the global joystick keys through the desktop's registry (hotkeys::apply) and gives
  // their status.
  [[nodiscard]] virtual dto::GlobalJoystickStatus apply_global_keys(state::AppState& state,
                                                                    const dto::GlobalJoystick& keys) = 0;
  // Sets the windows' one close-request and one move callback (connect_window_events), so the main
  // window's closing and the joystick window's own events reach their handlers.
  virtual void connect_window_events() {}
  // Opens the joystick window (joystick/joywin.hpp open); the error text when it cannot be built.
  [[nodiscard]] virtual std::expected<void, std::string> open_joystick_window(
      const std::shared_ptr<state::AppState>& state) {
    (void)state;
    return {};
  }
  // Hands the state to the command dispatch; from here on commands run.
  virtual void manage(std::shared_ptr<state::AppState> state) = 0;
  // Starts the main-thread watchdog in measurement mode (measure/perf.hpp); returns at once.
  virtual void watch_main_thread() {}
};

// One step of the set-up. `run` is null for a slot whose service does not exist yet. An `off_main`
// step runs through StartServices::off_main; the next step starts once it has ended.
struct Step {
  int number = 0;
  std::string_view name;
  void (*run)(StartServices&, StartValues&) = nullptr;
  bool off_main = false;
};

// The twenty steps in their order.
[[nodiscard]] std::span<const Step> setup_steps();

// Runs the present steps in order and hands what they produced to `done` on the main thread; it
// returns at the first off-main step, whose end continues the rest. Never fails: what does not
// come up is logged and start-up goes on. `services` must outlive the set-up.
void start_setup(StartServices& services, std::move_only_function<void(StartValues&)> done);

// start_setup for services whose off_main runs at once: returns what the steps produced.
StartValues setup(StartServices& services);

// Holds the page's commands until the state is managed, then dispatches them in arrival order;
// afterwards dispatches at once. Main thread.
class CommandGate {
 public:
  CommandGate(const Bodies& bodies, App& app, ks_runtime::Runtime& runtime)
      : bodies_(bodies), app_(app), runtime_(runtime) {}
  // Same as invoke_handler; a command that waits counts as handled when its name is a table one.
  bool handle(Message message);
  void manage(std::shared_ptr<state::AppState> state);
  [[nodiscard]] bool managed() const noexcept { return state_ != nullptr; }
  [[nodiscard]] const std::shared_ptr<state::AppState>& state() const noexcept { return state_; }

 private:
  const Bodies& bodies_;
  App& app_;
  ks_runtime::Runtime& runtime_;
  std::shared_ptr<state::AppState> state_;
  std::deque<Message> waiting_;
};

// A window event as the set-up's handler sees it.
enum class WindowEvent { close_requested, other };

// Calls `on_main_closing` for a close request of the window "main" once the state is managed;
// every other event of every window is ignored. The close itself is never prevented.
void on_window_event(std::string_view label, WindowEvent event, const std::shared_ptr<state::AppState>& state,
                     const std::function<void(const std::shared_ptr<state::AppState>&)>& on_main_closing);

// Routes the windows' events by label, through one close-request and one move callback: a close
// request of "main" goes to on_window_event with `managed()` (and so to joywin::on_main_closing),
// the joystick window's close request and moves to its own handlers; other windows' events are
// ignored. `managed` gives the state once the set-up handed it over (null before). The callbacks
// run on the main thread; `app` and `windows` must outlive them.
void connect_window_events(App& app, platform::Windows& windows,
                           std::function<std::shared_ptr<state::AppState>()> managed);

// A global hotkey: only a press of a registered shortcut with a managed state spawns the joystick
// step (`spawn_step` gets the direction and must return at once).
void on_global_shortcut(std::uint32_t shortcut, bool pressed, const std::shared_ptr<state::AppState>& state,
                        const std::function<void(dto::JoyDirection)>& spawn_step);

// The step a global key runs: one joystick step (daw::joystick) emitting through the application,
// whose result, reported by the step itself as "joystick://result", is dropped. The keyboard stays
// with the program that has it.
[[nodiscard]] ks_runtime::Task<void> joystick_from_shortcut(App& app, std::shared_ptr<state::AppState> state,
                                                            dto::JoyDirection direction);
// on_global_shortcut's `spawn_step` in the program and the test host: joystick_from_shortcut,
// detached on the runtime. Both handles must outlive the step.
void spawn_shortcut_step(ks_runtime::Runtime& runtime, App& app, std::shared_ptr<state::AppState> state,
                         dto::JoyDirection direction);

// Builds the application (app_shell.cpp) and runs its loop; when the last window has closed,
// drains the history writer and the running exports (drain.hpp) and flushes the log, each for a
// bounded time, and ends the process with the loop's exit status, without
// running static destructors under threads that still use SQLite or the logger.
[[noreturn]] void run();

}  // namespace kestrun::run
