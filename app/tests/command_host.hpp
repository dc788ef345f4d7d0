// command_host.hpp: the whole command path in one test object. A development-build state
// (KS_MOCK=1, KS_DATA_DIR in a fresh temporary folder), the simulated desktop services, a fake
// application whose main thread is the test's own loop, a manual clock and a runtime; commands go
// through the real dispatcher with every registered body.
//
//   CommandHost host;
//   const auto lib = host.add_library("Lib");
//   host.add_file(lib, "wind/gust.wav");
//   EXPECT_EQ(host.invoke("list_tags", "{}").text, "[]");
//
// Events are recorded per window label (`events("main")`). Bodies that a test adds go into
// `bodies()` before the first invoke. The state's playback controller plays on a virtual 48 kHz
// stereo device that only the test pumps (`audio().pump(frames)`) and waits on a clock that only
// the test moves (`playback_tick()` is one turn of its loop).
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audition/playback.hpp"
#include "commands/bodies.hpp"
#include "commands/files.hpp"
#include "contract/dispatch.hpp"
#include "dispatch_fake_app.hpp"
#include "held_emitter.hpp"
#include "joystick/joywin.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_daw/adapter.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_playback/virtual_host.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/runtime.hpp"
#include "platform/sim/services.hpp"
#include "scoped_env.hpp"
#include "state/state.hpp"

namespace kestrun::testing {

struct HostOptions {
  std::size_t workers = 2;
  std::size_t pool_threads = 8;   // the blocking pool's limit
  bool broken_catalogue = false;  // the catalogue does not open at start-up
  bool playback = true;           // a controller thread; false: a handle without one
  // The test starts while the user's glossary may still load (held with AppState::hold_glossary_loads).
  bool glossary_loading = false;
  // The workstation behind the DAW link; none: the mock workstation of mock mode.
  std::shared_ptr<const ks_daw::DawAdapter> daw;
  bool daw_on_clock = false;  // the DAW link's track lifetime and waits on clock(), not the steady clock
  // Registered before the program's bodies, so that these take their commands' places.
  std::function<void(run::Bodies&)> own_bodies;
  // Asynchronous commands whose bodies the test gives later with stand_in, in the program's place.
  std::vector<std::string> stand_ins;
  // Builds the workstation over clock() when set (instead of `daw`), and puts the link on it too:
  // a mock whose fades take their time on the hand-moved clock.
  std::function<std::shared_ptr<const ks_daw::DawAdapter>(std::shared_ptr<const ks_runtime::Clock>)> daw_on_host_clock;
  // The data folder's "settings.json" before the state opens (a program restarted over it); empty: none.
  std::string settings_json;
};

class CommandHost {
 public:
  // One invocation on its way: answered once the main loop ran its resolver.
  struct Pending {
    std::atomic<bool> done{false};
    run::Answer answer;  // written on the main thread before done
  };

  explicit CommandHost(HostOptions options = {})
      : env_dir_("KS_DATA_DIR", root_.path().string()),
        env_mock_("KS_MOCK", "1"),
        data_dir_(state::data_dir("/nonexistent-application-folder", true)),
        services_(app_.loop()),
        audio_(std::make_shared<ks_playback::output::VirtualHost>(std::vector{ks_playback::output::VirtualDevice{
            1, "uid-test-output", "Тестовый выход", {48000, 2, ks_playback::output::SampleFormat::f32}}})) {
    std::filesystem::create_directories(data_dir_);
    if (options.broken_catalogue) std::filesystem::create_directories(data_dir_ / "library.db");
    if (!options.settings_json.empty()) std::ofstream(data_dir_ / "settings.json") << options.settings_json;
    playback::Playback controller;
    if (options.playback) controller = playback::Playback::start(playback_events_, audio_, playback_clock_);
    // Not owned: clock_ outlives the state.
    std::shared_ptr<const ks_runtime::Clock> daw_clock;
    if (options.daw_on_clock || options.daw_on_host_clock)
      daw_clock = std::shared_ptr<const ks_runtime::Clock>(std::shared_ptr<void>(), &clock_);
    if (options.daw_on_host_clock) options.daw = options.daw_on_host_clock(daw_clock);
    state_ = state::AppState::open(data_dir_, true, {}, std::move(options.daw), std::move(controller),
                                   std::move(daw_clock));
    // The controller answers the opening's click guard with its first position: out before the test starts.
    state_->playback().wait_idle();
    // The user's glossary loads in the background; the commands under test see it loaded.
    if (!options.glossary_loading) state_->wait_for_glossary();
    setup_events_ = app_.recorded().sent().size();
    if (options.own_bodies) options.own_bodies(bodies_);
    for (const auto& name : options.stand_ins) {
      const bool taken = bodies_
                             .register_async(name,
                                             [this, name](run::Call call) {
                                               const std::lock_guard lock(stand_in_mutex_);
                                               return stand_in_bodies_.at(name)(std::move(call));
                                             })
                             .has_value();
      EXPECT_TRUE(taken) << "not an asynchronous command: " << name;
    }
    run::register_bodies(bodies_);
    ks_runtime::RuntimeOptions ro;
    ro.workers = options.workers;
    ro.blocking.max_threads = options.pool_threads;
    runtime_ = std::make_unique<ks_runtime::Runtime>(ro);
    // The desktop services and the pool the bodies reach beyond the application handle.
    commands::hook_up(
        {&services_, scan::App{&app_.emitter(), &runtime_->blocking_pool(), nullptr, nullptr}, &clock_, &wait_clock_});
  }
  ~CommandHost() {
    joywin::stop_watching();  // the joystick window's watcher uses the loop and the services
    commands::hook_up({});
    runtime_.reset();  // every task ends before the state, the services and the loop go
    seed_.reset();
  }
  CommandHost(const CommandHost&) = delete;
  CommandHost& operator=(const CommandHost&) = delete;

  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
  [[nodiscard]] state::AppState& state() { return *state_; }
  [[nodiscard]] std::shared_ptr<state::AppState> state_ptr() { return state_; }
  [[nodiscard]] platform::sim::SimServices& platform() { return services_; }
  [[nodiscard]] FakeApp& app() { return app_; }
  [[nodiscard]] TestLoop& loop() { return app_.loop(); }
  [[nodiscard]] ks_runtime::ManualClock& clock() { return clock_; }
  // What the plain threads that commands start wait on (the joystick window's watcher).
  [[nodiscard]] timed_queue::ManualWaitClock& wait_clock() { return wait_clock_; }
  // The playback controller's clock and output.
  [[nodiscard]] timed_queue::ManualWaitClock& playback_clock() { return playback_clock_; }
  [[nodiscard]] ks_playback::output::VirtualHost& audio() { return *audio_; }
  // Holds the controller inside its next event (see HeldEmitter).
  [[nodiscard]] HeldEmitter& playback_events() { return playback_events_; }
  // One turn of the controller's loop that ends in a tick.
  void playback_tick() {
    state_->playback().wait_idle();
    playback_clock_.advance(playback::kTickEvery);
    state_->playback().wait_idle();
  }
  [[nodiscard]] ks_runtime::Runtime& runtime() { return *runtime_; }
  [[nodiscard]] run::Bodies& bodies() { return bodies_; }
  // The body of a command named in HostOptions::stand_ins, before the first call of it.
  void stand_in(const std::string& command, run::AsyncBody body) {
    const std::lock_guard lock(stand_in_mutex_);
    stand_in_bodies_[command] = std::move(body);
  }
  // What the window with `label` received after the host's set-up, in order (events to every
  // window included). The set-up's own, the controller's first position, are left out.
  [[nodiscard]] std::vector<ipc::RecordingEmitter::Sent> events(std::string_view label) {
    const auto all = app_.recorded().sent();
    std::vector<ipc::RecordingEmitter::Sent> out;
    for (std::size_t i = setup_events_; i < all.size(); ++i)
      if (all[i].label.empty() || all[i].label == label) out.push_back(all[i]);
    return out;
  }

  // Hands the command to the dispatcher as the window would; answered later on the loop.
  // `channel` is the page's end of the call's streaming channel, for the commands that take one.
  std::shared_ptr<Pending> send(std::string_view name, std::string json = "{}", std::string window = "main",
                                std::shared_ptr<run::ChannelSink> channel = nullptr) {
    auto pending = std::make_shared<Pending>();
    run::Message m;
    m.command = std::string(name);
    m.arguments = std::move(json);
    m.window = std::move(window);
    m.channel = std::move(channel);
    m.resolve = [pending](run::Answer a) {
      pending->answer = std::move(a);
      pending->done = true;
    };
    const run::Context ctx{bodies_, app_, *runtime_, state_};
    EXPECT_TRUE(run::invoke_handler(ctx, std::move(m))) << "not a command: " << name;
    return pending;
  }
  // Runs the main loop until every one of them is answered.
  void settle(const std::vector<std::shared_ptr<Pending>>& pending) {
    const bool ok = loop().run_until([&] {
      for (const auto& p : pending)
        if (!p->done) return false;
      return true;
    });
    EXPECT_TRUE(ok) << "a command was never answered";
  }
  // One command, answered.
  run::Answer invoke(std::string_view name, std::string json = "{}", std::string window = "main",
                     std::shared_ptr<run::ChannelSink> channel = nullptr) {
    auto p = send(name, std::move(json), std::move(window), std::move(channel));
    settle({p});
    return p->answer;
  }

  // Runs a task on the runtime while the main loop turns, and gives its value.
  template <class T>
  T run_task(ks_runtime::Task<T> task) {
    auto spawned = std::make_shared<ks_runtime::Spawned<T>>(runtime_->spawn("test", std::move(task)));
    auto out = std::make_shared<std::optional<T>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto join = [](auto s, auto o, auto f, TestLoop* loop) -> ks_runtime::Task<void> {
      auto got = co_await s->join();
      if (got) o->emplace(std::move(*got));
      f->store(true);
      (void)loop->post([] {});  // wakes the loop to see it
    };
    runtime_->spawn_detached("test-join", join(spawned, out, finished, &loop()));
    EXPECT_TRUE(loop().run_until([&] { return finished->load(); }));
    EXPECT_TRUE(out->has_value()) << "the task was lost";
    return out->has_value() ? std::move(**out) : T{};
  }

  // ---- seeding the catalogue through a connection of the test's own ----
  ks_index::db::Index& catalogue() {
    if (!seed_) {
      auto opened = ks_index::db::Index::open(data_dir_);
      EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
      if (opened) seed_.emplace(std::move(*opened));
    }
    return *seed_;
  }
  void exec(std::string_view sql) {
    const auto r = catalogue().connection().exec(sql);
    ASSERT_TRUE(r) << r.error().message << "\n" << sql;
  }
  std::int64_t add_library(std::string_view name = "Lib") {
    const std::string root = (root_.path() / name).string();
    std::filesystem::create_directories(root);
    auto st =
        catalogue().connection().prepare("INSERT INTO libraries (name, root_path, added_at) VALUES (?1, ?2, 100)");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(name, root));
    EXPECT_TRUE(st->execute());
    return catalogue().connection().last_insert_rowid();
  }
  // A readable catalogued file at the library's relative path; folder and name follow from it.
  std::int64_t add_file(std::int64_t library, std::string_view rel_path) {
    const std::string rel(rel_path);
    const auto slash = rel.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
    std::string file = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const auto dot = file.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    if (dot != std::string::npos) file.resize(dot);
    auto st = catalogue().connection().prepare(
        "INSERT INTO files (library_id, rel_path, folder, name, ext, size, mtime, header_read, "
        "duration_samples, sample_rate, bit_depth, channels, format) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 10, 20, 1, 480, 48000, 16, 1, 'wav')");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(library, rel, folder, file, ext));
    const auto done = st->execute();
    EXPECT_TRUE(done) << done.error().message;
    return catalogue().connection().last_insert_rowid();
  }
  [[nodiscard]] std::filesystem::path temp() const { return root_.path(); }

 private:
  ks_core::testing::TempDir root_;
  ScopedEnv env_dir_;
  ScopedEnv env_mock_;
  std::filesystem::path data_dir_;
  FakeApp app_;
  platform::sim::SimServices services_;
  ks_runtime::ManualClock clock_;
  timed_queue::ManualWaitClock wait_clock_;
  // Declared before the state: its controller thread uses them until the state goes.
  timed_queue::ManualWaitClock playback_clock_;
  HeldEmitter playback_events_{app_.emitter()};
  std::shared_ptr<ks_playback::output::VirtualHost> audio_;
  std::shared_ptr<state::AppState> state_;
  std::size_t setup_events_ = 0;  // recorded before the test began
  run::Bodies bodies_;
  std::mutex stand_in_mutex_;
  std::map<std::string, run::AsyncBody> stand_in_bodies_;  // guarded by stand_in_mutex_
  std::optional<ks_index::db::Index> seed_;
  std::unique_ptr<ks_runtime::Runtime> runtime_;
};

// A JSON answer's value; any other form fails the test and gives null.
inline nlohmann::json parsed(const run::Answer& a) {
  EXPECT_EQ(a.form, run::Answer::Form::json) << a.text;
  return a.form == run::Answer::Form::json ? nlohmann::json::parse(a.text) : nlohmann::json();
}

}  // namespace kestrun::testing
