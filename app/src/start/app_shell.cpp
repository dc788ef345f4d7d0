// The program over the window shell: the application handle, the command bridge from the shell
// to the dispatch, the real start-up services and `run`. Linked only into the program.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audition/playback.hpp"
#include "commands/backend.hpp"
#include "commands/bodies.hpp"
#include "commands/covers.hpp"
#include "commands/files.hpp"
#include "contract/release.hpp"
#include "daw/events.hpp"
#include "daw/watch.hpp"
#include "joystick/joywin.hpp"
#include "keys/hotkeys.hpp"
#include "ks_core/log.hpp"
#include "ks_core/panic.hpp"
#include "ks_index/history/history.hpp"
#include "ks_playback/cubeb_host.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/runtime.hpp"
#include "logs/log_rotation.hpp"
#include "logs/logging.hpp"
#include "measure/perf.hpp"
#include "platform/linux/services.hpp"
#include "platform/linux/speech.hpp"
#ifndef KS_RELEASE
#include <fstream>

#include "platform/sim/dialogs.hpp"
#endif
#include "scan/scan.hpp"
#include "scan/scan_derived.hpp"
#include "scan/voice_vocabulary.hpp"
#include "shell/shell.hpp"
#include "speech/native.hpp"
#include "start/drain.hpp"
#include "start/run.hpp"
#include "start/sweep.hpp"
#include "state/state.hpp"

extern "C" const unsigned char ks_ui_page_begin[], ks_ui_page_end[];

namespace kestrun::run {
namespace {

constexpr std::string_view kBridgeTarget = "kestrun::bridge";
constexpr std::string_view kSweepTarget = "kestrun";

class ShellApp final : public App {
 public:
  void attach(shell::Shell& s) { shell_ = &s; }
  [[nodiscard]] ipc::Emitter& emitter() override { return *shell_; }
  [[nodiscard]] ks_runtime::MainThread& main_thread() override { return *shell_; }
  void exit(int status) override {
    status_.store(status);
    shell_->quit();
  }
  [[nodiscard]] int status() const { return status_.load(); }

 private:
  shell::Shell* shell_ = nullptr;
  std::atomic<int> status_{0};
};

class ShellChannel final : public ChannelSink {
 public:
  explicit ShellChannel(shell::Channel channel) : channel_(std::move(channel)) {}
  bool deliver(std::span<const std::uint8_t> bytes) override {
    return channel_.send_bytes(std::string(bytes.begin(), bytes.end()));
  }

 private:
  shell::Channel channel_;
};

void complete(shell::Completion& done, Answer a) {
  switch (a.form) {
    case Answer::Form::json: done.json(std::move(a.text)); return;
    case Answer::Form::bytes: done.bytes(std::string(a.bytes.begin(), a.bytes.end())); return;
    case Answer::Form::error: done.error(std::move(a.text)); return;
  }
}

std::string_view form_name(Answer::Form form) {
  switch (form) {
    case Answer::Form::json: return "json";
    case Answer::Form::bytes: return "bytes";
    case Answer::Form::error: return "error";
  }
  return "error";
}

// The shell's calls as dispatch messages; names outside the table get the shell's not-found.
class Bridge final : public shell::CommandHandler {
 public:
  void attach(CommandGate& gate) { gate_ = &gate; }
  void handle(shell::Call call, shell::Completion done) override {
    ks_core::log::debug(kBridgeTarget, "команда", {{"command", call.command}, {"window", call.window}});
    if (gate_ == nullptr || find_entry(call.command) == nullptr) {
      done.not_handled();
      return;
    }
    // The answer's line names the command and the answer's form, so a run's log shows which
    // commands the page saw answered and whether they failed.
    Message m{
        call.command, std::move(call.args_json), std::move(call.window),
        std::make_shared<ShellChannel>(std::move(call.channel)),
        [done = std::move(done), command = std::move(call.command)](Answer a) mutable {
          ks_core::log::debug(kBridgeTarget, "команда отвечена", {{"command", command}, {"answer", form_name(a.form)}});
          complete(done, std::move(a));
        }};
    (void)gate_->handle(std::move(m));
  }

 private:
  CommandGate* gate_ = nullptr;
};

#ifndef KS_RELEASE
// A development and test switch: KS_TEST_DIALOG_ANSWERS names a file whose lines answer the file
// and folder dialogs in turn, each a path chosen (an empty line: cancelled; past the last line
// every dialog is cancelled), so a check of the whole program on a virtual display can choose a
// folder with no person at the chooser. The other desktop services stay the real ones.
class AnsweredDialogs final : public platform::Services {
 public:
  AnsweredDialogs(std::unique_ptr<platform::Services> real, ks_runtime::MainThread& main)
      : real_(std::move(real)), dialogs_(main) {}
  platform::Programs& programs() override { return real_->programs(); }
  platform::Desktop& desktop() override { return real_->desktop(); }
  platform::Dialogs& dialogs() override { return dialogs_; }
  platform::Windows& windows() override { return real_->windows(); }
  platform::Workspace& workspace() override { return real_->workspace(); }
  platform::Shortcuts& shortcuts() override { return real_->shortcuts(); }
  platform::sim::SimDialogs& answers() { return dialogs_; }

 private:
  std::unique_ptr<platform::Services> real_;
  platform::sim::SimDialogs dialogs_;
};
#endif

std::unique_ptr<platform::Services> desktop_services(shell::Shell& shell) {
  auto real = platform::linux_os::make_services(shell);
#ifndef KS_RELEASE
  const char* file = std::getenv("KS_TEST_DIALOG_ANSWERS");
  if (file == nullptr || *file == '\0') return real;
  auto answered = std::make_unique<AnsweredDialogs>(std::move(real), shell);
  std::ifstream in(file);
  answered->answers().queue_answers(in);
  return answered;
#else
  if (std::getenv("KS_TEST_DIALOG_ANSWERS") != nullptr)
    ks_core::log::warn("kestrun::release", "переменная разработчика в релизной сборке не действует",
                       {{"variable", "KS_TEST_DIALOG_ANSWERS"}});
  return real;
#endif
}

std::chrono::year_month_day local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) == nullptr) return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

class RealServices final : public StartServices {
 public:
  RealServices(shell::Shell& shell, App& app, ks_runtime::Runtime& runtime, scan::App scan_app, CommandGate& gate,
               platform::Services& desktop)
      : shell_(shell), app_(app), runtime_(runtime), scan_app_(scan_app), gate_(gate), desktop_(desktop) {}
  void allow_covers(const std::filesystem::path& folder) override {
    commands::allow_covers(
        [this](const std::filesystem::path& f) -> std::expected<void, std::string> {
          if (auto admitted = shell_.admit(f); !admitted) return std::unexpected(admitted.error().display());
          return {};
        },
        folder);
  }
  std::filesystem::path application_folder() override {
    return run::application_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  }
  // The state opens on the blocking pool while the loop answers the page; the steps after it come
  // back to the loop. Without the pool it opens here, as it always could.
  void off_main(std::move_only_function<void()> work, std::move_only_function<void()> then) override {
    auto shared = std::make_shared<std::pair<std::move_only_function<void()>, std::move_only_function<void()>>>(
        std::move(work), std::move(then));
    const bool submitted = runtime_.blocking_pool().submit([this, shared] {
      shared->first();
      if (!shell_.post([shared] { shared->second(); }))
        ks_core::log::warn(kSweepTarget, "запуск не закончен: окно уже закрыто");
    });
    if (submitted) return;
    shared->first();
    shared->second();
  }
  void init_logging(const std::filesystem::path& logs_dir) override { logging::init_logging(logs_dir); }
  void install_panic_hook(const std::filesystem::path& logs_dir) override { logging::install_panic_hook(logs_dir); }
  void rotate_logs(const std::filesystem::path& logs_dir) override {
    (void)log_rotation::rotate_logs(logs_dir, local_today());
  }
  bool mock_switch() override { return release::env_switch("KS_MOCK", {"1", "true"}); }
  void guard_measurement(const std::filesystem::path& application_folder) override {
    perf::guard_startup(application_folder);
  }
  // The window shell takes events from any thread; the controller lives as long as the process.
  playback::Playback start_playback() override {
    return playback::Playback::start(shell_, std::make_shared<ks_playback::output::ReopeningHost>(),
                                     timed_queue::steady_wait_clock());
  }
  std::shared_ptr<state::AppState> open_state(const std::filesystem::path& data_dir, bool mock,
                                              playback::Playback playback) override {
    // Before anything can render: every part file in flight is remembered for the next start.
    install_part_journal(data_dir);
    return state::AppState::open(data_dir, mock, {}, nullptr, std::move(playback));
  }
  void spawn_derived(const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir) override {
    scan::spawn_derived(scan_app_, state, data_dir);
  }
  void spawn_root_check(const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir) override {
    scan::spawn_root_check(scan_app_, state, data_dir);
  }
  void spawn_sweep(const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir,
                   std::filesystem::file_time_type started) override {
    std::optional<std::filesystem::path> export_folder;
    if (const auto stored = state->settings().get().export_folder) export_folder.emplace(*stored);
    const bool submitted = scan_app_.pool && scan_app_.pool->submit([data_dir, export_folder, started] {
      try {
        (void)sweep_leftovers(data_dir, export_folder, started);
      } catch (const std::exception& e) {
        ks_core::log::warn(kSweepTarget, "остатки прошлого запуска не убраны", {{"error", e.what()}});
      }
    });
    if (!submitted)
      ks_core::log::warn(kSweepTarget, "остатки прошлого запуска не убраны", {{"error", "no blocking pool"}});
  }
  void spawn_tighten(const std::filesystem::path& root) override { submit_tighten(scan_app_.pool, root); }
  void spawn_daw_watch(const std::shared_ptr<state::AppState>& state) override {
    runtime_.spawn_detached("kestrun::daw::watch", daw::watch(daw::emitter(app_), state, clock_));
  }
  void connect_window_events() override {
    run::connect_window_events(app_, desktop_.windows(), [this] { return gate_.state(); });
  }
  std::expected<void, std::string> open_joystick_window(const std::shared_ptr<state::AppState>& state) override {
    return joywin::open(app_, state);
  }
  dto::GlobalJoystickStatus apply_global_keys(state::AppState& state, const dto::GlobalJoystick& keys) override {
    return hotkeys::apply(app_, state, keys);
  }
  void manage(std::shared_ptr<state::AppState> state) override { gate_.manage(std::move(state)); }
  void watch_main_thread() override { perf::start_watching_main_thread(shell_); }

 private:
  shell::Shell& shell_;
  App& app_;
  ks_runtime::Runtime& runtime_;
  scan::App scan_app_;
  CommandGate& gate_;
  platform::Services& desktop_;
  const ks_runtime::SteadyClock clock_;  // the watch's; these services live as long as the process
};

}  // namespace

void run() {
  // Everything below lives until the process ends: the loop's end ends the process directly.
  static const auto assets = shell::AssetTable::parse(
      std::span<const unsigned char>(ks_ui_page_begin, static_cast<std::size_t>(ks_ui_page_end - ks_ui_page_begin)));
  if (!assets) ks_core::panic(kBuildFailed);

  // The builder, in order: the default shell; [dialogs: the desktop services' dialog service joins
  // here]; the global shortcuts (the desktop services' registry, holding nothing until the set-up
  // applies the keys, its presses handled by on_global_shortcut); the configuration; the
  // handlers; building, which panics when it fails; the loop.
  auto* bridge = new Bridge();
  auto built = shell::Shell::create(*assets, *bridge);
  if (!built) ks_core::panic(std::string(kBuildFailed) + ": " + built.error().display());
  shell::Shell& shell = **built;

  // The configuration: the main window and the static cover scope of the application folder.
  const shell::WindowOptions main_window{
      std::string(kMainLabel), std::string(kMainTitle), "index.html",   kMainWidth, kMainHeight,
      kMainMinWidth,           kMainMinHeight,          kMainBackground};
  for (const auto& folder : static_asset_scope(application_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"))))
    (void)shell.admit(folder);  // a folder that does not exist yet is admitted when it is created
  if (auto opened = shell.open_window(main_window); !opened)
    ks_core::panic(std::string(kBuildFailed) + ": " + opened.error().display());

  auto* app = new ShellApp();
  app->attach(shell);
  ks_runtime::RuntimeOptions options;
  options.workers = 4;
  auto* runtime = new ks_runtime::Runtime(options);
  auto* bodies = new Bodies();
  register_bodies(*bodies);
  auto* gate = new CommandGate(*bodies, *app, *runtime);
  bridge->attach(*gate);
  // The desktop services and the scan pool for the command bodies that need them, handed over
  // before the first command can run. They live as long as the process.
  auto* desktop = desktop_services(shell).release();
  commands::hook_up({desktop, scan::App{&shell, &runtime->blocking_pool(), nullptr, nullptr}});
  // The page asks at its start what the desktop can open; finding out runs programs and asks the
  // bus, so it runs on a thread of its own and the page hears of the outcome as an event.
  desktop->desktop().find_programs(
      [app](const platform::DesktopPrograms& found) { commands::announce_desktop_programs(app->emitter(), found); });
  auto* services = new RealServices(shell, *app, *runtime,
                                    scan::App{&shell, &runtime->blocking_pool(), nullptr, nullptr}, *gate, *desktop);
  // Presses come on the main thread; before the state is managed they are ignored.
  desktop->shortcuts().set_handler([gate, runtime, app](std::uint32_t id, bool pressed) {
    on_global_shortcut(id, pressed, gate->state(),
                       [&](dto::JoyDirection d) { spawn_shortcut_step(*runtime, *app, gate->state(), d); });
  });
  // Voice input listens through the default source and recognises on this machine.
  // Its words are the catalogue's first: the model the vocabulary writer keeps in the cache.
  scan::voice_vocabulary::configure(platform::linux_os::english_dictionary());
  auto* speech_services =
      platform::linux_os::make_speech_services(platform::linux_os::kEnglishModel, [] {
        return scan::voice_vocabulary::current_file();
      }).release();
  // The microphone button is enabled from the window's first frame on: the model loads now, in
  // the background, rather than at the first press.
  speech_services->prepare();
  speech::hook_up({nullptr, new speech::native::NativeCapture(*speech_services), {}});

  // The set-up runs once the loop is going, after the window has started loading its page; the
  // page's first commands wait in the gate until the state is managed.
  const std::string_view page = release::page_backend(assets->read("/index.html").value_or(""));
  (void)shell.post([services, page] {
    start_setup(*services, [page](StartValues& values) { release::log_backends(page, values.mock); });
  });
  shell.run();

  // The state is only known once the set-up managed it; a window closed before that has nothing
  // to drain.
  if (const auto& state = gate->state()) {
    (void)drain_at_exit(*state, timed_queue::steady_wait_clock());
    (void)end_background_threads(*state, timed_queue::steady_wait_clock());
  }
  (void)logging::flush_logging(std::chrono::seconds(2));
  std::quick_exit(app->status());
}

}  // namespace kestrun::run
