// The session watch through the whole command host on its manual clock: when it polls, which polls
// are full (told by the mock workstation's call log), what it sends, and that it keeps quiet while
// no window looks or a spot works. Then once over the real transport to the loopback Pro Tools.
#include "daw/watch.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new where the
// live adapter's templates are instantiated (a known false positive of -Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "daw/events.hpp"
#include "ks_daw/mock/mock_daw.hpp"
#include "ks_daw/protools/commands.hpp"
#include "ks_daw/protools/live.hpp"
#include "ks_daw/protools/protools.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_daw/tests/fake_ptsl.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/tests/support.hpp"
#include "state/daw_adapter.hpp"
#include "state/state.hpp"

namespace kestrun::daw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CommandHost;
using testing::HostOptions;
using Calls = std::vector<std::string>;

// The mock's call log in short names, for the calls a poll makes.
std::string short_name(const ks_daw::mock::MockCall& c) {
  static constexpr const char* kNames[] = {"connect", "path",    "cursor", "target",   "prepare", "occupied",  "spot",
                                           "fades",   "restore", "tracks", "selected", "select",  "boundaries"};
  return kNames[c.index()];
}

// Full: the session path and the target are read again; light: only the cursor.
const Calls kFull = {"path", "target", "cursor"};
const Calls kLight = {"cursor"};
const Calls kFirst = {"connect", "path", "target", "tracks", "cursor"};  // nothing cached yet

HostOptions on_clock(std::shared_ptr<const ks_daw::DawAdapter> daw) {
  HostOptions options;
  options.daw = std::move(daw);
  options.daw_on_clock = true;
  return options;
}

std::shared_ptr<ks_daw::mock::MockDaw> demo_workstation() {
  auto workstation = std::make_shared<ks_daw::mock::MockDaw>(std::make_shared<const ks_runtime::SteadyClock>());
  workstation->with_session(demo_session("/data"));
  return workstation;
}

// The watch spawned on the host's runtime over a workstation; the host's clock alone moves it.
class Watch {
 public:
  explicit Watch(std::shared_ptr<const ks_daw::DawAdapter> daw) : host_(on_clock(std::move(daw))) {}

  [[nodiscard]] CommandHost& host() { return host_; }
  [[nodiscard]] state::AppState& state() { return host_.state(); }

  // Spawns the watch and waits for its first sleep.
  void start() {
    host_.runtime().spawn_detached("kestrun::daw::watch",
                                   watch(emitter(host_.app()), host_.state_ptr(), host_.clock()));
    asleep();
  }
  // Moves the clock on and returns once the watch sleeps again (at once when it did not wake).
  void pass(std::chrono::milliseconds d) {
    host_.clock().advance(d);
    asleep();
  }
  // The "daw://state" payloads sent so far, parsed.
  [[nodiscard]] std::vector<json> states() {
    std::vector<json> out;
    for (const auto& e : host_.events("main")) {
      EXPECT_EQ(e.label, "") << "sent to one window only";
      if (e.name == "daw://state") out.push_back(json::parse(e.payload));
    }
    return out;
  }

 private:
  void asleep() {
    ASSERT_TRUE(ks_runtime::testing::eventually([&] { return host_.clock().sleepers() == 1; }))
        << "the watch never slept again";
  }

  CommandHost host_;
};

// The mock workstation's calls since the last look.
class CallLog {
 public:
  explicit CallLog(const ks_daw::mock::MockDaw& daw) : daw_(daw) {}
  Calls since() {
    const auto all = daw_.calls();
    Calls out;
    for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(short_name(all[i]));
    seen_ = all.size();
    return out;
  }

 private:
  const ks_daw::mock::MockDaw& daw_;
  std::size_t seen_ = 0;
};

std::string code_of(const json& wire_text) {
  return wire_text.is_string() ? json::parse(wire_text.get<std::string>()).value("code", "") : "";
}

TEST(DawWatch, FirstStateAfterStartIsTheDemoSessionWithoutAnyPageAsking) {
  const auto daw = demo_workstation();
  Watch w(daw);
  CallLog log(*daw);
  w.start();  // no "set_daw_watch": the main window's flag starts set
  EXPECT_EQ(log.since(), kFirst);
  const auto states = w.states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["link"], "connected");
  EXPECT_EQ(states[0]["sessionName"], "Kestrun Demo");
  EXPECT_EQ(states[0]["sampleRate"], 48000);
  EXPECT_EQ(states[0]["bitDepth"], 24);
  EXPECT_EQ(states[0]["frameRate"], 25.0);
  EXPECT_EQ(states[0]["targetTrack"], "SFX 3");
  EXPECT_EQ(states[0].dump(), json::parse(w.state().last_daw_state().to_json()).dump());
}

TEST(DawWatch, ConnectedPollsEvery250msAndEveryFourthIsFull) {
  const auto daw = demo_workstation();
  Watch w(daw);
  CallLog log(*daw);
  w.start();
  (void)log.since();
  struct Row {
    std::chrono::milliseconds advance;
    Calls calls;
  };
  const Row rows[] = {
      {249ms, {}},     {1ms, kLight},  // 250
      {250ms, kLight},                 // 500
      {250ms, kLight},                 // 750
      {250ms, kFull},                  // 1000: the fifth poll
      {250ms, kLight}, {200ms, {}},
  };
  int at = 0;
  for (const auto& row : rows) {
    at += static_cast<int>(row.advance.count());
    SCOPED_TRACE(at);
    w.pass(row.advance);
    EXPECT_EQ(log.since(), row.calls);
  }
  EXPECT_EQ(w.states().size(), 1u);  // nothing changed after the first
}

TEST(DawWatch, NoWindowLookingMeansNoCallsAndTheCountRunsOnAcrossTheIdling) {
  struct Row {
    int polls_before;  // polls made before both flags are cleared
    Calls first_after;
  };
  // The first poll after idling is full only when the count says so.
  const Row rows[] = {{2, kLight}, {3, kLight}, {4, kFull}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.polls_before);
    const auto daw = demo_workstation();
    Watch w(daw);
    CallLog log(*daw);
    w.start();
    for (int i = 1; i < row.polls_before; ++i) w.pass(250ms);
    w.state().watch_main.store(false, std::memory_order_release);
    (void)log.since();
    const auto sent = w.host().events("main").size();
    for (int i = 0; i < 200; ++i) w.pass(300ms);  // a simulated minute
    EXPECT_EQ(log.since(), Calls{});
    EXPECT_EQ(w.host().events("main").size(), sent);
    // The joystick window's flag alone is enough.
    w.state().watch_joystick.store(true, std::memory_order_release);
    w.pass(300ms);
    EXPECT_EQ(log.since(), row.first_after);
  }
}

TEST(DawWatch, ASpotStopsThePollingAndItsEndLetsItResumeWithin300ms) {
  const auto daw = demo_workstation();
  Watch w(daw);
  CallLog log(*daw);
  w.start();
  w.pass(250ms);
  (void)log.since();
  auto spot = w.state().spot_started();         // just after a poll, as the watch sleeps its 250 ms
  for (int i = 0; i < 1200; ++i) w.pass(50ms);  // the next check comes within 300 ms; then a minute
  EXPECT_EQ(log.since(), Calls{});

  spot.release();
  int waited = 0;
  while (log.since().empty() && waited < 1000) {
    w.pass(50ms);
    waited += 50;
  }
  EXPECT_GT(waited, 0);
  EXPECT_LE(waited, 300);
}

TEST(DawWatch, ProToolsGoneIsOneDisconnectedStateThenAFullPollEvery2s) {
  const auto daw = demo_workstation();
  Watch w(daw);
  CallLog log(*daw);
  w.start();
  (void)log.since();

  daw->set_failure(ks_daw::mock::Disconnected{});
  w.pass(250ms);
  EXPECT_EQ(log.since(), kLight);  // the cursor read fails
  auto states = w.states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1]["link"], "disconnected");
  EXPECT_EQ(code_of(states[1]["error"]), "daw.notRunning") << states[1].dump();
  EXPECT_TRUE(states[1]["sessionName"].is_null());

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    w.pass(1999ms);
    EXPECT_EQ(log.since(), Calls{});
    w.pass(1ms);
    EXPECT_EQ(log.since(), Calls{"connect"});  // full, but the connect already fails
  }
  EXPECT_EQ(w.states().size(), 2u);  // the same disconnected state each time

  // Back: the next poll, 2 s on, is a full one from scratch, then light ones at 250 ms again.
  daw->set_failure(std::nullopt);
  w.pass(2000ms);
  EXPECT_EQ(log.since(), kFirst);
  states = w.states();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2]["link"], "connected");
  w.pass(250ms);
  EXPECT_EQ(log.since(), kLight);
}

TEST(DawWatch, AHundredPollsOfAnUnchangedStateSendNothingAndKeepTheCallBudget) {
  const auto daw = demo_workstation();
  Watch w(daw);
  CallLog log(*daw);
  w.start();
  (void)log.since();
  for (int i = 0; i < 100; ++i) w.pass(250ms);
  const Calls calls = log.since();
  EXPECT_EQ(std::ranges::count(calls, "cursor"), 100);
  EXPECT_EQ(std::ranges::count(calls, "path"), 25);  // one full poll in four
  EXPECT_EQ(std::ranges::count(calls, "target"), 25);
  EXPECT_EQ(calls.size(), 150u);  // nothing else
  EXPECT_EQ(w.states().size(), 1u);
}

// The watch while the pages switch their flags, "get_daw_state" polls and joystick steps store
// their states: the flags and the stored state are written from other threads all along.
TEST(DawWatch, RunsBesideFlagWritesStatePollsAndSteps) {
  const auto daw = demo_workstation();
  Watch w(daw);
  w.start();
  // Both sides pause a little between turns, so the logs they leave stay small.
  std::atomic<bool> done{false};
  std::thread clock_mover([&] {
    while (!done.load()) {
      w.host().clock().advance(50ms);
      std::this_thread::sleep_for(200us);
    }
  });
  ipc::RecordingEmitter step_events;
  std::thread steps([&] {
    const Emitter emit(step_events);
    const auto tracks = ks_daw::mock::demo_tracks();
    // At least a few steps even when this thread only gets to run after the last command.
    for (std::size_t i = 0; i < 30 || !done.load(); ++i) {
      show_step(emit, w.state(), ks_daw::Moved{tracks[i % 3], 1});
      std::this_thread::sleep_for(100us);
    }
  });
  for (int i = 0; i < 60; ++i) {
    const char* window = i % 3 == 0 ? "joystick" : "main";
    EXPECT_EQ(w.host().invoke("set_daw_watch", i % 2 == 0 ? R"({"watch":false})" : R"({"watch":true})", window).text,
              "null");
    if (i % 10 == 0) {
      EXPECT_EQ(testing::parsed(w.host().invoke("get_daw_state"))["link"], "connected");
    }
  }
  done.store(true);
  clock_mover.join();
  steps.join();
  for (const auto& s : w.states()) EXPECT_EQ(s["link"], "connected");
  EXPECT_FALSE(step_events.sent().empty());
}

// Pro Tools' scripting service as the loopback stand-in answers a session "Film", a file of the
// user's in `dir`.
void script_session(ks_daw::testing::FakePtsl& fake, const std::filesystem::path& dir) {
  namespace commands = ks_daw::protools::commands;
  const auto film = dir / "Film.ptx";
  std::ofstream(film) << "session";
  fake.reply(commands::register_connection, {.body = R"({"session_id":"s-1"})"});
  fake.reply(commands::get_session_path, {.body = R"({"session_path":{"path":")" + film.string() + R"("}})"});
  fake.reply(commands::get_session_sample_rate, {.body = R"({"sample_rate":"SRate_48000"})"});
  fake.reply(commands::get_session_bit_depth, {.body = R"({"current_setting":"BDepth_24"})"});
  fake.reply(commands::get_session_time_code_rate, {.body = R"({"current_setting":"STCRate_Fps25"})"});
  fake.reply(commands::get_track_list,
             {.body = R"({"track_list":[{"id":"t-1","name":"SFX 1","type":"TType_Audio","format":"TFormat_Mono",)"
                      R"("index":1,"track_attributes":{"is_selected":"SetExplicitly"}}]})"});
  fake.reply(commands::get_timeline_selection, {.body = R"({"in_time":"100","out_time":"200"})"});
}

TEST(DawWatch, LiveAdapterFollowsTheLoopbackProToolsGoingAndComingBack) {
  using Live = ks_daw::protools::ProTools<ks_daw::protools::live::LiveTransport>;
  const ks_core::testing::TempDir dir;
  ks_daw::testing::FakePtsl fake;
  script_session(fake, dir.path());
  // The adapter's own call limit runs on a clock that never moves: only the fake decides.
  auto still = std::make_shared<ks_runtime::ManualClock>();
  Watch w(std::make_shared<Live>(ks_daw::protools::live::LiveTransport(fake.address(), 5s), still));
  w.start();
  auto states = w.states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["link"], "connected");
  EXPECT_EQ(states[0]["sessionName"], "Film");
  EXPECT_EQ(states[0]["targetTrack"], "SFX 1");
  EXPECT_EQ(states[0]["cursor"], 100);

  // Gone: told within one 2 s period.
  fake.refuse();
  int waited = 0;
  while (w.states().size() == 1 && waited < 4000) {
    w.pass(250ms);
    waited += 250;
  }
  EXPECT_LE(waited, 2000);
  states = w.states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1]["link"], "disconnected");
  EXPECT_EQ(code_of(states[1]["error"]), "daw.notRunning") << states[1].dump();

  // Back: the next full poll, 2 s on, connects again.
  ASSERT_TRUE(fake.restart());
  w.pass(2000ms);
  states = w.states();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2]["link"], "connected");
  EXPECT_EQ(states[2]["sessionName"], "Film");
}

}  // namespace
}  // namespace kestrun::daw

#pragma GCC diagnostic pop
