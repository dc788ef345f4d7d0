// Start-up: the order of the set-up steps, the folders they choose, the start lines, the gate that
// holds commands until the state is managed, and the window-event and global-shortcut handlers.
#include "start/run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audition/playback.hpp"
#include "commands/bodies.hpp"
#include "dispatch_fake_app.hpp"
#include "keys/hotkeys.hpp"
#include "ks_audio/store.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/testing/tools.hpp"
#include "ks_index/history/history.hpp"
#include "ks_media/testing/media_fixture.hpp"
#include "ks_playback/virtual_host.hpp"
#include "ks_runtime/blocking.hpp"
#include "ks_runtime/main_thread.hpp"
#include "ks_runtime/runtime.hpp"
#include "logs/logging.hpp"
#include "platform/sim/shortcuts.hpp"
#include "scoped_env.hpp"
#include "start/sweep.hpp"
#include "state/state.hpp"

namespace {

namespace run = kestrun::run;
using kestrun::state::AppState;
using ks_core::log::Level;
using ks_core::testing::TempDir;
namespace fs = std::filesystem;
using kestrun::testing::ScopedEnv;
using kestrun::testing::ScopedUmask;
using ks_playback::output::VirtualHost;

// Records every call in order; opens a real state so the steps after it see one. The tightening
// goes to a pool of one thread the way the program hands it over, so a test can hold it back
// behind a job of its own and wait for it.
class RecordingServices final : public run::StartServices {
 public:
  explicit RecordingServices(fs::path app_folder, bool mock = false)
      : app_folder_(std::move(app_folder)), mock_(mock) {}
  // The pool is the last member and so the first to be destroyed, which joins its thread. A job
  // still waiting on held_ would block that join for ever, so it is let go here even when a test
  // stopped at a failed assertion.
  ~RecordingServices() override { release_pool(); }
  RecordingServices(const RecordingServices&) = delete;
  RecordingServices& operator=(const RecordingServices&) = delete;

  // Keeps the pool's one thread busy until finish_pool_work.
  void hold_pool() {
    (void)pool_.submit([held = held_.get_future().share()] { held.wait(); });
  }
  // Counts the jobs that wait, not the one that runs. After hold_pool the blocking job occupies
  // the thread, so a count of 1 is the tightening alone.
  [[nodiscard]] std::size_t queued_pool_work() const { return pool_.queued(); }
  // Returns once everything handed to the pool so far has run.
  void finish_pool_work() {
    // The blocking job must end first, or the marker job below would wait behind it for ever. The
    // marker then relies on the single thread taking jobs in the order they were handed over: once
    // it has run, so has everything before it.
    release_pool();
    std::promise<void> done;
    ASSERT_TRUE(pool_.submit([&done] { done.set_value(); }));
    done.get_future().wait();
  }

  // With an output set, start_playback starts a controller on it. Declared first: a controller
  // in the managed state uses them until the state goes.
  std::shared_ptr<VirtualHost> audio;
  kestrun::timed_queue::ManualWaitClock playback_clock;
  kestrun::ipc::RecordingEmitter playback_events;

  ks_runtime::MainQueue main;  // this thread
  // Declared before the state pointers and so destroyed after them, because the state is given
  // registrations made over this registry.
  kestrun::platform::sim::SimShortcuts registry;
  std::vector<std::string> calls;
  fs::path logs_dir, data_dir, tighten_root;
  // The first is what open_state made, the second what manage received. Tests compare the two to
  // see that the same state went through all the steps; both stay null when the open throws.
  std::shared_ptr<AppState> opened, managed;
  fs::file_time_type sweep_started;
  // Sampled inside manage, because the log read after the set-up would show that the line exists
  // but not that it came before the state was managed.
  bool start_line_before_manage = false;
  bool write_log_file = false;  // init_logging writes one line through the real daily file writer
  ks_core::log::ScopedCapture log;

  // With defer_off_main set, off_main keeps its two parts for the test to run where it likes.
  bool defer_off_main = false;
  // Both stay empty until off_main is called with the flag set, so a test asserts that they are
  // there before it calls them. The work part opens the state and may run on another thread; the
  // other part holds the steps that follow.
  std::move_only_function<void()> deferred_work, deferred_then;
  std::thread::id state_opened_on;
  void off_main(std::move_only_function<void()> work, std::move_only_function<void()> then) override {
    // The entry "off main" is recorded in the deferred case alone, so the call list of a plain
    // set-up goes from "playback" straight to "open state".
    if (!defer_off_main) return run::StartServices::off_main(std::move(work), std::move(then));
    calls.push_back("off main");
    deferred_work = std::move(work);
    deferred_then = std::move(then);
  }

  fs::path application_folder() override {
    calls.push_back("application folder");
    return app_folder_;
  }
  void init_logging(const fs::path& dir) override {
    calls.push_back("logging");
    logs_dir = dir;
    // The folder is recorded either way. A real log file is made just for the test that reads file
    // modes, which expects exactly one entry below the logs folder.
    if (!write_log_file) return;
    const auto pipeline = kestrun::logging::build_pipeline(dir, std::nullopt, 2, false);
    ASSERT_TRUE(pipeline.file);
    pipeline.file->write({std::chrono::system_clock::now(), Level::info, "kestrun", "строка", {}, ""});
    // Writing a line does not prove that it has reached the disk. The flush has to succeed here so
    // that the file exists before a test looks at its mode.
    EXPECT_TRUE(pipeline.file->flush(std::chrono::seconds(10)));
  }
  void install_panic_hook(const fs::path& dir) override { calls.push_back("panic hook " + same(dir)); }
  void rotate_logs(const fs::path& dir) override { calls.push_back("rotation " + same(dir)); }
  bool mock_switch() override {
    calls.push_back("mock");
    return mock_;
  }
  void guard_measurement(const fs::path& folder) override {
    // A wrong argument changes the recorded text, so the one comparison of the call list checks
    // the inputs as well as the order. The spawn functions, the joystick window and the global
    // keys below use the same marking.
    calls.push_back(std::string("measurement guard") + (folder == app_folder_ ? "" : " (wrong input)"));
  }
  kestrun::playback::Playback start_playback() override {
    calls.push_back("playback");
    // Without an output the state gets a default Playback, which is not running, and open_state
    // then records the plain "open state".
    if (!audio) return {};
    return kestrun::playback::Playback::start(playback_events, audio, playback_clock);
  }
  std::shared_ptr<AppState> open_state(const fs::path& dir, bool mock, kestrun::playback::Playback playback) override {
    calls.push_back(playback.running() ? "open state (playback)" : "open state");
    state_opened_on = std::this_thread::get_id();
    // Thrown after the call and its thread are recorded but before data_dir and opened are set, so
    // a failed open still shows in the call list while opened stays null.
    if (open_throws) throw std::runtime_error("out of memory");
    data_dir = dir;
    opened = AppState::open(dir, mock, {}, nullptr, std::move(playback));
    return opened;
  }
  void allow_covers(const fs::path& folder) override {
    // Recorded relative to the data folder, so the expected list is the same for every temporary
    // folder: cache/covers below the data folder reads "covers cache/covers". This needs data_dir,
    // which open_state sets earlier.
    calls.push_back("covers " + folder.lexically_relative(data_dir).generic_string());
  }
  void spawn_derived(const std::shared_ptr<AppState>& state, const fs::path& dir) override {
    calls.push_back(std::string("derived stage") + (state && dir == data_dir ? "" : " (wrong input)"));
  }
  void spawn_root_check(const std::shared_ptr<AppState>& state, const fs::path& dir) override {
    calls.push_back(std::string("root check") + (state && dir == data_dir ? "" : " (wrong input)"));
  }
  void spawn_sweep(const std::shared_ptr<AppState>& state, const fs::path& dir, fs::file_time_type started) override {
    // A start later than now would make the sweep treat files from before the set-up's end as old,
    // so an instant in the future counts as a wrong input too.
    const bool right = state && dir == data_dir && started <= fs::file_time_type::clock::now();
    calls.push_back(std::string("sweep") + (right ? "" : " (wrong input)"));
    sweep_started = started;
  }
  void spawn_tighten(const fs::path& root) override {
    calls.push_back("tighten");
    tighten_root = root;
    // The call is recorded when the job is handed over, not when it runs. A test that looks at the
    // narrowed modes must call finish_pool_work first.
    run::submit_tighten(&pool_, root);
  }
  void spawn_daw_watch(const std::shared_ptr<AppState>& state) override {
    calls.push_back(std::string("daw watch") + (state && state == opened ? "" : " (wrong input)"));
  }
  void connect_window_events() override { calls.push_back("window events"); }
  std::expected<void, std::string> open_joystick_window(const std::shared_ptr<AppState>& state) override {
    // Recorded before the failure is returned, so an attempt that fails is still seen as an
    // attempt.
    calls.push_back(std::string("joystick window") + (state && state == opened ? "" : " (wrong input)"));
    if (joystick_fails) return std::unexpected(std::string("no display"));
    return {};
  }
  bool joystick_fails = false;  // open_joystick_window answers an error
  bool open_throws = false;     // open_state throws, as an allocation deep in the state's open might
  // Installs over the simulated registry, as hotkeys::apply does over the program's.
  kestrun::dto::GlobalJoystickStatus apply_global_keys(AppState& state,
                                                       const kestrun::dto::GlobalJoystick& keys) override {
    calls.push_back(std::string("global keys") + (&state == opened.get() ? "" : " (wrong input)"));
    kestrun::hotkeys::PlatformRegistrar registrar(&registry, main);
    auto installed = kestrun::hotkeys::install(registrar, keys, false);
    // Only the registrations are moved out of installed; its status is still needed for the return
    // below.
    state.set_global_keys(std::move(installed.registrations), installed.status);
    return installed.status;
  }
  void manage(std::shared_ptr<AppState> state) override {
    calls.push_back("manage");
    start_line_before_manage = log.sink().contains(Level::info, "kestrun", "Kestrun запущен");
    managed = std::move(state);
  }
  void watch_main_thread() override { calls.push_back("main thread watch"); }

 private:
  // Compares with the folder init_logging was given, so the answer is "(logs)" only if logging
  // came first and the later step received the very same folder. Either mistake shows up in the
  // call list.
  std::string same(const fs::path& dir) const { return dir == logs_dir ? "(logs)" : "(other folder)"; }
  void release_pool() {
    // Both finish_pool_work and the destructor come here, and a second set_value on the same
    // promise would throw, so later calls do nothing.
    if (released_) return;
    released_ = true;
    held_.set_value();
  }
  fs::path app_folder_;
  bool mock_;
  // hold_pool takes the future from this promise, which can be done once, so each object can hold
  // its pool a single time.
  std::promise<void> held_;
  bool released_ = false;
  // One thread is what makes the holding work: with a second one the tightening would run past the
  // blocked job, and the marker in finish_pool_work could finish before the work it is meant to
  // follow.
  ks_runtime::BlockingPool pool_{ks_runtime::BlockingOptions{.max_threads = 1}};  // last: joined first
};

// Checks the order twice, by the calls that were made and by the table of steps. The two do not
// match one to one: the cover folders step makes two calls, the logs folder, data folder and start
// lines steps make none that is recorded, and the joystick window step makes none here because no
// settings ask for it.
TEST(Setup, RunsThePresentStepsInOrderAndManagesTheStateLastButOne) {
  TempDir dir;
  // A null value keeps KS_DATA_DIR out of the set-up, so a value in the developer's own
  // environment cannot move the data away from the temporary folder.
  ScopedEnv data("KS_DATA_DIR", nullptr);
  RecordingServices services(dir.path());
  const auto before = fs::file_time_type::clock::now();
  const run::StartValues v = run::setup(services);

  EXPECT_EQ(services.calls,
            (std::vector<std::string>{"application folder", "logging", "panic hook (logs)", "rotation (logs)", "mock",
                                      "measurement guard", "playback", "open state", "covers cache/covers",
                                      "covers cache/pack-covers", "derived stage", "root check", "sweep", "tighten",
                                      "daw watch", "global keys", "window events", "manage", "main thread watch"}));
  // The sweep keeps what is made from the set-up on: its start is taken before the first step.
  EXPECT_GE(services.sweep_started, before);
  EXPECT_EQ(services.sweep_started, v.started);
  EXPECT_TRUE(services.start_line_before_manage);
  EXPECT_EQ(services.managed, v.state);

  std::vector<int> numbers;
  std::vector<std::string> present;
  for (const auto& s : run::setup_steps()) {
    // Each entry gives its number, but only one with a function gives its name. Both expected
    // lists hold twenty entries, so a step that lost its function would shorten the second list
    // and leave the first as it is.
    numbers.push_back(s.number);
    if (s.run) present.emplace_back(s.name);
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(present, (std::vector<std::string>{"application folder",
                                               "logs folder",
                                               "logging",
                                               "panic hook",
                                               "log rotation",
                                               "mock flag",
                                               "measurement guard",
                                               "data folder",
                                               "playback",
                                               "state",
                                               "cover folders",
                                               "start lines",
                                               "derived stage and root check",
                                               "daw watch",
                                               "settings",
                                               "global keys",
                                               "joystick window",
                                               "manage state",
                                               "main thread watch",
                                               "done"}));
  // Only the watchdog comes between managing the state and the end: it watches a running program.
  const auto steps = run::setup_steps();
  EXPECT_EQ(steps[steps.size() - 1].name, "done");
  EXPECT_EQ(steps[steps.size() - 2].name, "main thread watch");
  EXPECT_EQ(steps[steps.size() - 3].name, "manage state");
}

// With no settings file the default keys are installed, four of them. One key taken by another
// program costs that key alone: three are registered, the status stays active and carries one
// problem, and the same problem goes to the log as a warning.
TEST(Setup, InstallsTheStoredGlobalKeysAndWarnsOfAKeyHeldElsewhere) {
  struct Case {
    const char* name;
    bool held_elsewhere;
    std::size_t registered;
    std::string status;
  };
  const Case cases[] = {
      {"free", false, 4, R"({"active":true,"problems":[]})"},
      {"F14 held by another program", true, 3,
       R"({"active":true,"problems":["{\"code\":\"hotkey.taken\",\"params\":{\"shortcut\":\"F14\"}}"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv data("KS_DATA_DIR", nullptr);
    RecordingServices services(dir.path());
    // Has to come before the set-up, since the keys are installed inside it and a later hold would
    // find F14 already registered.
    if (c.held_elsewhere) services.registry.hold_elsewhere(kestrun::platform::parse_shortcut("F14")->id());
    const run::StartValues v = run::setup(services);
    EXPECT_EQ(services.registry.registered().size(), c.registered);
    EXPECT_EQ(v.state->global_status().to_json(), c.status);
    const auto records = services.log->records();
    const auto warn = std::ranges::find_if(
        records, [](const auto& r) { return r.level == Level::warn && r.message == "глобальные клавиши джойстика"; });
    if (!c.held_elsewhere) {
      EXPECT_EQ(warn, records.end());
      continue;
    }
    ASSERT_NE(warn, records.end());
    ASSERT_EQ(warn->fields.size(), 1u);
    EXPECT_EQ(warn->fields[0].name, "problems");
    // The value is a JSON list whose elements are themselves JSON objects written as strings,
    // hence the escaped quotes inside. It is the same list as in the status.
    EXPECT_EQ(warn->fields[0].value, R"(["{\"code\":\"hotkey.taken\",\"params\":{\"shortcut\":\"F14\"}}"])");
  }
}

// A stereo 48 kHz WAVE file of `frames` frames at a steady `value`.
fs::path steady_wave(const fs::path& path, float value, std::uint32_t frames) {
  ks_test::Bytes data;
  // A value of 0.5 becomes 16384, half of the 16-bit range, so it can be played back as exactly
  // 0.5. The value must stay below 1.0, because 32768 does not fit a signed 16-bit sample.
  const auto le = ks_test::le16(static_cast<std::uint16_t>(static_cast<std::int16_t>(value * 32768.0f)));
  // Two equal samples per frame, one for each channel. The 48000 frames used below give 96000
  // samples, or 192000 bytes for one second.
  for (std::uint32_t i = 0; i < frames * 2; ++i) data.insert(data.end(), le.begin(), le.end());
  using ks_test::operator+;
  ks_test::write_file(
      path, ks_test::wave(ks_test::chunk("fmt ", ks_test::fmt(2, 48000, 4, 16)) + ks_test::chunk("data", data)));
  return path;
}

// The first sounding sample of a play, pumped in small blocks; 0 when nothing sounds.
float first_sound(VirtualHost& audio) {
  // The bound turns a play that never sounds into a returned 0, which the callers' expectations
  // reject, instead of a test that hangs.
  for (int i = 0; i < 4000; ++i) {
    for (const float v : audio.pump(32))
      if (v != 0.0f) return v;
    std::this_thread::yield();  // the feeder fills the voice's ring meanwhile
  }
  return 0.0f;
}

// Pumps until the output is silent for a whole block: a stopped voice has faded out.
void pump_until_silent(VirtualHost& audio) {
  for (int i = 0; i < 4000; ++i) {
    const auto block = audio.pump(256);
    // One block of exact zeroes is the sign of silence. The file's own samples are steady and not
    // zero, so such a block cannot come from the middle of the sound.
    if (std::ranges::all_of(block, [](float v) { return v == 0.0f; })) return;
  }
  ADD_FAILURE() << "the output never fell silent";
}

TEST(Setup, StartsThePlaybackControllerForTheStateWhichFollowsTheClickGuard) {
  TempDir dir;
  ScopedEnv data("KS_DATA_DIR", nullptr);
  RecordingServices services(dir.path());
  // The device has the rate and channel count of the wave file, so the file needs no conversion of
  // either before its level is compared with 0.5.
  services.audio = std::make_shared<VirtualHost>(std::vector{
      ks_playback::output::VirtualDevice{1, "uid-out", "Выход", {48000, 2, ks_playback::output::SampleFormat::f32}}});
  const run::StartValues v = run::setup(services);
  const auto at = std::ranges::find(services.calls, "playback");
  ASSERT_NE(at, services.calls.end());
  // Guards the read of the next entry. That entry must be the open with a running controller,
  // which shows that playback starts first and is then handed to the state.
  ASSERT_NE(at + 1, services.calls.end());
  EXPECT_EQ(*(at + 1), "open state (playback)");
  ASSERT_TRUE(v.state->playback().running());
  EXPECT_EQ(v.state->playback().click_guard_ms(), 5u);  // the default setting

  // The default guard fades in a play that starts inside the file; after the setting is saved as
  // off the next one starts at its full level.
  const auto path = steady_wave(dir / "steady.wav", 0.5f, 48000);
  const ks_core::channels::ChannelPick both{{0, 1}, false};
  auto& playback = v.state->playback();
  ASSERT_TRUE(playback.play(1, path, 24000, both));
  // At 48 kHz the default guard of 5 ms lasts 240 frames. The first sample that is not zero lies
  // on that rise, so it must be above 0 but still below the file's level of 0.5.
  const float faded = first_sound(*services.audio);
  EXPECT_GT(faded, 0.0f);
  EXPECT_LT(faded, 0.5f);
  // All three steps are needed before the next play: the command is sent, wait_idle lets the
  // controller handle it, and the pumping plays out the fade. Otherwise the next first_sound could
  // return the tail of this voice.
  ASSERT_TRUE(playback.send({kestrun::playback::Command::Stop{}}));
  playback.wait_idle();
  pump_until_silent(*services.audio);

  // Saving and applying are separate steps. The controller is already running, so the saved
  // settings are passed to apply_settings, after which its guard must read 0.
  const auto saved = v.state->settings().update(
      [](kestrun::settings::Settings& s) { s.click_guard = kestrun::settings::ClickGuard::off; });
  ASSERT_TRUE(saved);
  v.state->apply_settings(*saved);
  EXPECT_EQ(playback.click_guard_ms(), 0u);
  ASSERT_TRUE(playback.play(1, path, 24000, both));
  EXPECT_FLOAT_EQ(first_sound(*services.audio), 0.5f);
}

TEST(Setup, LogsAndDataFolders) {
  struct Case {
    const char* name;
    bool data_env;
    bool mock;
    const char* logs_under;  // relative to the base folder
    const char* data_under;
  };
  // KS_DATA_DIR wins over the application folder, which the services offer in every row. Mock mode
  // adds a mock folder below the base for the data but leaves the logs at the base, so the last
  // row has app/mock beside app/logs.
  const Case cases[] = {
      {"application folder", false, false, "app/logs", "app"},
      {"KS_DATA_DIR", true, false, "env/logs", "env"},
      {"KS_DATA_DIR with mock", true, true, "env/logs", "env/mock"},
      {"application folder with mock", false, true, "app/logs", "app/mock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string env = (dir / "env").string();
    ScopedEnv data("KS_DATA_DIR", c.data_env ? env.c_str() : nullptr);
    RecordingServices services(dir / "app", c.mock);
    const run::StartValues v = run::setup(services);
    EXPECT_EQ(services.logs_dir, dir / c.logs_under);
    EXPECT_EQ(services.data_dir, dir / c.data_under);
    EXPECT_EQ(v.state->data_dir(), dir / c.data_under);
    EXPECT_EQ(v.mock, c.mock);
    // The narrowing covers the folder that holds the logs and the mock data too.
    EXPECT_EQ(services.tighten_root, services.logs_dir.parent_path());
  }
}

TEST(Setup, UnopenableCatalogueStillStartsWithBothLinesErrorFirst) {
  TempDir dir;
  ScopedEnv data("KS_DATA_DIR", nullptr);
  // A folder with the catalogue's name stands where the database file should be, and SQLite cannot
  // open a folder as a database. This works whatever rights the user running the test has.
  fs::create_directories(dir / "library.db");  // the catalogue cannot open
  RecordingServices services(dir.path());
  const run::StartValues v = run::setup(services);
  ASSERT_TRUE(v.state->open_error());
  EXPECT_NE(services.managed, nullptr);

  std::vector<ks_core::log::Record> lines;
  // Other parts of the program log under their own targets. Keeping just this one lets the test
  // demand exactly two lines and check their order, the error before the usual start line.
  for (auto& r : services.log.sink().records())
    if (r.target == "kestrun") lines.push_back(r);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::error);
  EXPECT_EQ(lines[0].message, "старт прошёл не полностью");
  ASSERT_EQ(lines[0].fields.size(), 1u);
  EXPECT_EQ(lines[0].fields[0].value, *v.state->open_error());
  EXPECT_EQ(lines[1].level, Level::info);
  EXPECT_EQ(lines[1].message, "Kestrun запущен");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : lines[1].fields) fields.emplace_back(f.name, f.value);
  // The version and sdk texts are spelled out here, so this expectation must be changed together
  // with them.
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"version", "1.0.0-beta.6 (e8c6687)"},
                                                                      {"sdk", "2026.11"},
                                                                      {"data", dir.path().string()},
                                                                      {"mock", "false"}}));
}

// What an earlier run or the user may leave: the folder 0755, a cache folder 0755, a file 0644.
void widen(const fs::path& root) {
  // Creating the cache folder creates the root as well, so the root need not exist yet.
  fs::create_directories(root / "cache");
  std::ofstream(root / "notes.txt") << "x";
  // chmod ignores the umask, so the modes are exact whatever the test runs under. The empty name
  // stands for the root itself, which makes three widened entries in all with notes.txt.
  for (const char* p : {"", "cache"}) ::chmod((root / p).c_str(), 0755);
  ::chmod((root / "notes.txt").c_str(), 0644);
}

// The mode (lstat) of everything under `root`, the root itself as "".
std::map<std::string, unsigned> modes_under(const fs::path& root) {
  std::map<std::string, unsigned> modes;
  const auto add = [&](const fs::path& p, const std::string& name) {
    struct stat st {};
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
    // 040755 becomes 0755. An entry that disappears between the listing and this call is left out
    // of the map.
    if (::lstat(p.c_str(), &st) == 0) modes[name] = st.st_mode & 07777;
  };
  // The recursive iterator yields what lies below the root but not the root, which therefore has
  // to be added by hand.
  add(root, "");
  for (const auto& e : fs::recursive_directory_iterator(root))
    add(e.path(), e.path().lexically_relative(root).generic_string());
  return modes;
}

// Two things have to hold: what the set-up creates is private from the beginning, in spite of the
// umask, and what was already there with wider modes is narrowed. The rows without widening check
// the first, the others the second.
TEST(Setup, KeepsTheDataFolderPrivateToTheUser) {
  struct Case {
    const char* name;
    bool mock;
    bool widened;  // see widen()
  };
  const Case cases[] = {
      {"first start", false, false},
      {"first mock start", true, false},
      {"start on a widened folder", false, true},
      {"mock start on a widened folder", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedUmask usual(022);  // the usual one, which alone gives 0755 and 0644
    TempDir dir;
    ScopedEnv no_data_env("KS_DATA_DIR", nullptr);
    const fs::path root = dir / "app";
    if (c.widened) widen(root);
    RecordingServices services(root, c.mock);
    services.write_log_file = true;
    const run::StartValues v = run::setup(services);
    ASSERT_FALSE(v.state->open_error()) << *v.state->open_error();
    // Saving a setting makes the state write settings.json, so the mode of that file can be
    // checked as well.
    ASSERT_TRUE(v.state->settings().update([](kestrun::settings::Settings& s) { s.history_days = 7; }));
    // The narrowing runs on the pool after the set-up has returned, so reading the modes without
    // this wait would race with it in the widened rows.
    services.finish_pool_work();

    const auto modes = modes_under(root);
    const std::string d = c.mock ? "mock/" : "";
    // These names must exist, or the loop over the modes could pass by finding too little. The
    // -wal and -shm files are there because v still holds the database open; SQLite normally
    // removes them when the last connection closes. The logs folder has no prefix since mock mode
    // does not move it.
    for (const std::string& wanted :
         {d + "library.db", d + "library.db-wal", d + "library.db-shm", d + "settings.json", d + "cache",
          d + "cache/" + std::string(ks_audio::store::kFileName), std::string("logs")}) {
      EXPECT_TRUE(modes.contains(wanted)) << wanted;
    }
    // The slash leaves out the logs folder itself, so the 1 is the file written by init_logging.
    EXPECT_EQ(std::count_if(modes.begin(), modes.end(), [](const auto& m) { return m.first.starts_with("logs/"); }), 1);
    for (const auto& [name, mode] : modes) {
      SCOPED_TRACE(name);
      EXPECT_EQ(mode, fs::is_directory(root / name) ? 0700u : 0600u);
    }

    std::vector<ks_core::log::Record> narrowed;
    for (const auto& r : services.log.sink().records())
      if (r.message == "права папки данных сужены до владельца") narrowed.push_back(r);
    if (!c.widened) {
      // No message means that the narrowing found nothing to change: under a umask of 022 the
      // files and folders were still made private when they were created.
      EXPECT_TRUE(narrowed.empty());
      continue;
    }
    ASSERT_EQ(narrowed.size(), 1u);
    EXPECT_EQ(narrowed[0].level, Level::info);
    EXPECT_EQ(narrowed[0].target, "kestrun::data");
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : narrowed[0].fields) fields.emplace_back(f.name, f.value);
    // The three changes are the root, its cache folder and notes.txt, exactly what widen opened
    // up. Anything the set-up had created too wide would raise the number.
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"dir", root.string()}, {"changed", "3"}}));
  }
}

// The bug: step 8 walked the whole data folder, the cache's thousands of files too, on the main
// thread before the state opened.
TEST(Setup, LeavesTheDataFolderWalkToThePool) {
  TempDir dir;
  ScopedEnv no_data_env("KS_DATA_DIR", nullptr);
  const fs::path root = dir / "app";
  widen(root);
  RecordingServices services(root);
  // Must come before the set-up, so that the tightening queues behind the blocking job and cannot
  // start.
  services.hold_pool();
  (void)run::setup(services);
  ASSERT_NE(services.managed, nullptr);

  // The set-up is over and the walk still waits in the pool: nothing was narrowed on the way.
  EXPECT_EQ(services.queued_pool_work(), 1u);
  const std::map<std::string, unsigned> wide = {{"", 0755}, {"cache", 0755}, {"notes.txt", 0644}};
  auto modes = modes_under(root);
  // Looking up a name that is missing adds it with mode 0, so a lost entry shows as a mismatch
  // here. Just the three widened entries are compared, as the set-up has added private ones of its
  // own.
  for (const auto& [name, mode] : wide) EXPECT_EQ(modes[name], mode) << name;
  EXPECT_FALSE(services.log.sink().contains(Level::info, "kestrun::data", "права папки данных сужены до владельца"));

  services.finish_pool_work();
  modes = modes_under(root);
  for (const auto& [name, mode] : wide) EXPECT_EQ(modes[name], name == "notes.txt" ? 0600u : 0700u) << name;
  EXPECT_TRUE(services.log.sink().contains(Level::info, "kestrun::data", "права папки данных сужены до владельца"));
}

TEST(ApplicationFolder, FromTheEnvironmentOrTheWorkingFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    fs::path want;
  };
  // An XDG folder counts only when it is an absolute path; null, empty and relative values all
  // fall back to the home folder. The home folder must be absolute too, and with neither the
  // answer is the working folder. The values are passed as arguments, so no row touches the real
  // environment.
  const Case cases[] = {
      {"/x/share", "/home/u", "/x/share/kestrun"},
      {nullptr, "/home/u", "/home/u/.local/share/kestrun"},
      {"", "/home/u", "/home/u/.local/share/kestrun"},
      {"relative", "/home/u", "/home/u/.local/share/kestrun"},
      {nullptr, nullptr, "."},
      {"", "relative/home", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.string());
    EXPECT_EQ(run::application_folder(c.xdg, c.home), c.want);
  }
  // The scope covers the cover folders of both normal and mock data, each below the same base
  // folder.
  EXPECT_EQ(run::static_asset_scope("/a"),
            (std::vector<fs::path>{"/a/cache/covers", "/a/cache/pack-covers", "/a/mock/cache/covers",
                                   "/a/mock/cache/pack-covers"}));
}

// A gate over the real command bodies and a fake app. Each test starts with no state managed, so
// commands sent before gate.manage are held, and the answers vector keeps the replies in the order
// they arrive.
class Gate : public ::testing::Test {
 protected:
  TempDir dir;
  kestrun::testing::FakeApp app;
  run::Bodies bodies;
  std::unique_ptr<ks_runtime::Runtime> runtime = std::make_unique<ks_runtime::Runtime>();
  run::CommandGate gate{bodies, app, *runtime};
  std::vector<std::string> answers;

  // The gate member is built before this body runs, while the table is still empty, so the
  // commands registered here have to be found through the table the gate was given.
  Gate() { run::register_bodies(bodies); }
  // The runtime is declared before the gate and the answers, so by default it would be destroyed
  // after them. Ending it first keeps a job still on it from reaching members that are already
  // gone.
  ~Gate() override { runtime.reset(); }

  // Returns whether the gate accepted the command, which says nothing about its success: a
  // rejected argument still arrives later as an answer. The command's name is put before the text
  // so that a test can tell the replies apart.
  bool send(std::string command) {
    return gate.handle(run::Message{command, std::string("{}"), "main", nullptr,
                                    [this, command](run::Answer a) { answers.push_back(command + " " + a.text); }});
  }
};

TEST_F(Gate, CommandsWaitUntilTheStateIsManagedThenRunInOrder) {
  const auto state = AppState::open(dir.path(), false);
  // Claiming library 7 gives scanning_libraries an answer that can be recognised, so "[7]" shows
  // that the held command ran against this state.
  ASSERT_TRUE(state->claim_scan(7));
  EXPECT_TRUE(send("scanning_libraries"));
  EXPECT_TRUE(send("set_daw_watch"));  // lacks its argument: rejected, but only once managed
  // An unknown name is refused at once and not held, so it adds no answer when the state is
  // managed and the count below stays at two.
  EXPECT_FALSE(send("no_such_command"));
  EXPECT_TRUE(answers.empty());

  // The held commands are answered by the time manage returns, in the order they were sent; the
  // test does not wait for them.
  gate.manage(state);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], "scanning_libraries [7]");
  EXPECT_TRUE(answers[1].starts_with("set_daw_watch ")) << answers[1];
  EXPECT_TRUE(send("scanning_libraries"));  // now at once
  EXPECT_EQ(answers.size(), 3u);
}

// The whole set-up ran as one callback on the window's thread, the catalogues' opening (seconds
// on a locked database) inside it. The state opens off that thread; start_setup returns before,
// and the steps after it run once the work ends, on the thread that continues, in their order.
TEST(Setup, OpensTheStateOffTheMainThreadAndContinuesInOrder) {
  TempDir dir;
  ScopedEnv data("KS_DATA_DIR", nullptr);
  RecordingServices services(dir.path());
  services.defer_off_main = true;
  // The outer optional tells a callback that has not run from one that ran with a null state.
  std::optional<std::shared_ptr<AppState>> done_with;
  run::start_setup(services, [&](run::StartValues& v) { done_with = v.state; });
  EXPECT_EQ(services.calls, (std::vector<std::string>{"application folder", "logging", "panic hook (logs)",
                                                      "rotation (logs)", "mock", "measurement guard", "playback",
                                                      "off main"}));
  ASSERT_TRUE(services.deferred_work && services.deferred_then);
  // Takes the place of the pool's thread. The join orders its writes before the reads below, so
  // calls, opened and state_opened_on need no lock.
  std::thread worker([&] { services.deferred_work(); });
  worker.join();
  EXPECT_NE(services.state_opened_on, std::this_thread::get_id());
  ASSERT_TRUE(services.opened);
  EXPECT_FALSE(done_with);
  EXPECT_EQ(services.calls.back(), "open state");  // nothing after it ran on the worker

  services.deferred_then();
  // Nine entries are skipped: the eight checked above, up to "off main", and the "open state"
  // added by the worker.
  const std::vector<std::string> rest(services.calls.begin() + 9, services.calls.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"covers cache/covers", "covers cache/pack-covers", "derived stage",
                                            "root check", "sweep", "tighten", "daw watch", "global keys",
                                            "window events", "manage", "main thread watch"}));
  ASSERT_TRUE(done_with);
  EXPECT_EQ(*done_with, services.opened);
  EXPECT_EQ(services.managed, services.opened);
  EXPECT_TRUE(services.start_line_before_manage);
}

// An exception from the state's open ended the pool's job, which swallowed it: the steps after
// it never ran, the page's commands waited for ever, and the log said nothing. It is an ERROR
// now, and the start goes on without a state.
TEST(Setup, AStateOpenThatThrowsIsLoggedAndTheStartGoesOnWithoutIt) {
  TempDir dir;
  ScopedEnv data("KS_DATA_DIR", nullptr);
  RecordingServices services(dir.path());
  services.defer_off_main = true;
  services.open_throws = true;
  // The two levels matter here: the callback is expected to run and to bring a null state, which a
  // plain pointer could not tell from a callback that never ran.
  std::optional<std::shared_ptr<AppState>> done_with;
  run::start_setup(services, [&](run::StartValues& v) { done_with = v.state; });
  ASSERT_TRUE(services.deferred_work && services.deferred_then);
  bool escaped = false;  // what the pool's job would have swallowed
  try {
    services.deferred_work();
  } catch (...) {
    escaped = true;
  }
  EXPECT_FALSE(escaped);
  EXPECT_TRUE(services.log.sink().contains(Level::error, "kestrun", "шаг запуска сорвался"));

  services.deferred_then();
  ASSERT_EQ(services.calls.at(8), "open state");
  // The steps that work on a state or its data folder are left out, from the covers to the global
  // keys. Those that remain still run, and manage is called with null, so start-up reaches its
  // end.
  const std::vector<std::string> rest(services.calls.begin() + 9, services.calls.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"window events", "manage", "main thread watch"}));
  EXPECT_TRUE(services.log.sink().contains(Level::info, "kestrun", "Kestrun запущен"));
  ASSERT_TRUE(done_with);
  EXPECT_EQ(*done_with, nullptr);
  EXPECT_EQ(services.managed, nullptr);
}

// Only settings that say the window was open reopen it; a failure is a warning and start-up goes on.
TEST(Setup, ReopensTheJoystickWindowWhenTheSettingsSaySo) {
  struct Case {
    const char* what;
    const char* settings;  // "settings.json" of the data folder; null: none
    bool fails;
    // The first says that opening the window was tried, not that it worked: a window that cannot
    // be built has both set to true.
    bool opened, warned;
  };
  const Case cases[] = {
      {"no settings file", nullptr, false, false, false},
      {"stored closed", R"({"joystickWindow": {"open": false, "x": 10, "y": 20}})", false, false, false},
      {"stored open", R"({"joystickWindow": {"open": true, "x": 10, "y": 20}})", false, true, false},
      {"open but it cannot be built", R"({"joystickWindow": {"open": true}})", true, true, true},
      {"settings unreadable", "{not json", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ScopedEnv data("KS_DATA_DIR", dir.path().c_str());
    // The file has to be in place before the set-up reads the settings. In the row with broken
    // JSON the window is treated as closed and start-up continues.
    if (c.settings) std::ofstream(dir.path() / "settings.json") << c.settings;
    RecordingServices services(dir.path());
    services.joystick_fails = c.fails;
    (void)run::setup(services);
    const auto at = std::ranges::find(services.calls, "window events");
    ASSERT_NE(at, services.calls.end());
    // The end is checked before the next entry is read. When the window is wanted, its call must
    // follow the window events directly, and so comes before the state is managed.
    EXPECT_EQ(at + 1 != services.calls.end() && *(at + 1) == "joystick window", c.opened);
    EXPECT_EQ(services.managed, services.opened);  // start-up went on
    EXPECT_EQ(services.log.sink().contains(Level::warn, "kestrun", "окно «Джойстик» не открылось при запуске"),
              c.warned);
  }
}

TEST(Handlers, OnlyTheMainWindowsCloseRequestReachesTheClosePath) {
  TempDir dir;
  const auto state = AppState::open(dir.path(), false);
  struct Case {
    const char* label;
    run::WindowEvent event;
    bool managed;
    bool reaches;
  };
  // The label must match exactly, capitals included, and the event must be a close request. The
  // last row has both right but no managed state, and then the close path is not called either.
  const Case cases[] = {
      {"main", run::WindowEvent::close_requested, true, true},
      {"joystick", run::WindowEvent::close_requested, true, false},
      {"Main", run::WindowEvent::close_requested, true, false},
      {"main", run::WindowEvent::other, true, false},
      {"main", run::WindowEvent::close_requested, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A call with the right state adds 1 and one with another state adds 100, so neither a wrong
    // state nor a second call can pass for the single expected one.
    int reached = 0;
    run::on_window_event(c.label, c.event, c.managed ? state : nullptr,
                         [&](const std::shared_ptr<AppState>& s) { reached += s == state ? 1 : 100; });
    EXPECT_EQ(reached, c.reaches ? 1 : 0);
  }
}

TEST(Handlers, OnlyAPressOfARegisteredShortcutSpawnsAStep) {
  TempDir dir;
  const auto state = AppState::open(dir.path(), false);
  // Two registrations with different directions, so the first row also shows that the direction is
  // looked up by id: 9 must give down and not left.
  state->set_global_keys({{4, kestrun::dto::JoyDirection::left}, {9, kestrun::dto::JoyDirection::down}}, {true, {}});
  struct Case {
    std::uint32_t id;
    bool pressed;
    bool managed;
    std::optional<kestrun::dto::JoyDirection> spawned;
  };
  const Case cases[] = {
      {9, true, true, kestrun::dto::JoyDirection::down},
      {9, false, true, std::nullopt},  // key up
      {5, true, true, std::nullopt},   // no longer registered
      {4, true, false, std::nullopt},  // state not managed yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<kestrun::dto::JoyDirection> got;
    run::on_global_shortcut(c.id, c.pressed, c.managed ? state : nullptr,
                            [&](kestrun::dto::JoyDirection d) { got.push_back(d); });
    // Comparing with a list of one element requires exactly one step, so a press that spawned its
    // step twice would fail.
    if (c.spawned) EXPECT_EQ(got, std::vector<kestrun::dto::JoyDirection>{*c.spawned});
    else EXPECT_TRUE(got.empty());
  }
}

}  // namespace
