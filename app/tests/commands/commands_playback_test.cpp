// The audition commands through the dispatcher: the controller on a virtual output the tests pump,
// or a recording handle whose queue the tests read.
#include "commands/playback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/bodies.hpp"
#include "audition/playback.hpp"
#include "command_frames.hpp"
#include "command_host.hpp"
#include "contract/dispatch.hpp"
#include "contract/dto_results.hpp"
#include "contract/ipc.hpp"
#include "dispatch_fake_app.hpp"
#include "ks_core/json_write.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/testing/tools.hpp"
#include "ks_index/history/history.hpp"
#include "ks_playback/virtual_host.hpp"
#include "ks_runtime/runtime.hpp"
#include "state/state.hpp"
#include "wave_file.hpp"

namespace {

namespace run = kestrun::run;
using kestrun::state::AppState;
using ks_playback::output::VirtualDevice;
using ks_playback::output::VirtualHost;

// Calls the dispatcher directly, with a state the test chooses: a real controller, none, or a
// recording queue. A test must set the state, through open_state or by hand, before it sends a
// command.
class AuditionCommands : public ::testing::Test {
 protected:
  ks_core::testing::TempDir dir;
  kestrun::timed_queue::ManualWaitClock clock;
  kestrun::ipc::RecordingEmitter events;
  std::shared_ptr<VirtualHost> host = std::make_shared<VirtualHost>(
      std::vector{VirtualDevice{7, "uid-speakers", "Колонки", {48000, 2, ks_playback::output::SampleFormat::f32}}});
  kestrun::testing::FakeApp app;
  run::Bodies bodies;
  std::unique_ptr<ks_runtime::Runtime> runtime = std::make_unique<ks_runtime::Runtime>();
  std::shared_ptr<AppState> state;

  AuditionCommands() { run::register_bodies(bodies); }
  ~AuditionCommands() override {
    // Left to themselves the members would go in reverse order of declaration, the state before
    // the runtime. Here the runtime goes first, while the state its bodies work with is still
    // held.
    runtime.reset();
    state.reset();  // joins the controller before the clock, host and emitter go
  }

  // A default-constructed Playback stands for a controller that could not start. The real one is
  // given references to the fixture's emitter and clock, so it must end before them.
  void open_state(bool with_controller) {
    state = AppState::open(dir.path(), false, {}, nullptr,
                           with_controller ? kestrun::playback::Playback::start(events, host, clock)
                                           : kestrun::playback::Playback());
  }

  // Suits commands that answer before invoke_handler returns, since the loop is not turned here.
  // The reply writes into a local of this call, so a command that answers later, such as play,
  // needs its own message and a run of the loop.
  run::Answer call(std::string command, std::string args) {
    std::optional<run::Answer> got;
    run::Message m{std::move(command), std::move(args), "main", nullptr, [&](run::Answer a) { got = std::move(a); }};
    EXPECT_TRUE(run::invoke_handler(run::Context{bodies, app, *runtime, state}, std::move(m)));
    return got.value_or(run::Answer::error("no answer"));
  }
};

TEST_F(AuditionCommands, ListenProcessingSendsBothFlagsToTheController) {
  open_state(true);
  // Sent before the play, so the flags must be kept while nothing sounds. A position can show
  // reverse but not the swap; the swap is checked with the recording queue further down.
  EXPECT_EQ(call("set_listen_processing", R"({"swapLr":true,"reverse":true})"), run::Answer::null());
  // Reverse reached the controller: a play from 0 starts at the file's last frame.
  const auto path = dir / "a.wav";
  kestrun::testing::write_wav(path, 3000);
  ASSERT_TRUE(state->playback().play(1, path, 0, ks_core::channels::ChannelPick{{0}, false}));
  // The controller works on its own thread; the events are read after it has finished with the
  // play.
  state->playback().wait_idle();
  const auto sent = events.sent();
  ASSERT_FALSE(sent.empty());
  // The position is 3000, the length of the file, and not the 0 that was asked for, so it can
  // appear only if reverse was applied.
  EXPECT_EQ(sent.back().payload, (kestrun::dto::PlaybackPosition{1, 3000, true, false}.to_json()));
}

TEST_F(AuditionCommands, ListenProcessingWithoutAControllerAnswersUnavailable) {
  open_state(false);
  EXPECT_EQ(call("set_listen_processing", R"({"swapLr":false,"reverse":true})"),
            run::Answer::error(ks_core::UiMessage("app.playbackUnavailable").wire()));
}

}  // namespace

namespace {

using kestrun::playback::Command;
using kestrun::testing::CommandHost;
using kestrun::testing::HostOptions;
using kestrun::testing::sounding;
using nlohmann::json;

// Expected errors are made by the same call that gives the wire text, so the tests name codes
// alone.
std::string wire(std::string_view code) { return ks_core::UiMessage(code).wire(); }

// A 48 kHz stereo 16-bit file holding `value` in every sample.
void write_steady(const std::filesystem::path& path, float value, std::uint32_t frames = 48000) {
  ks_test::Bytes data;
  // Four bytes a frame, two channels of two bytes: the default 48000 frames take 192000 bytes.
  data.reserve(std::size_t{frames} * 4);
  // Multiples of 1/32768 survive the trip exactly: 0.25 becomes 8192 and 0.625 becomes 20480.
  // Other values are rounded, 0.1 to 3277. The value must stay below 1.0, because 32768 does not
  // fit in 16 bits and would turn negative.
  const auto le = ks_test::le16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value * 32768.0f))));
  for (std::uint32_t i = 0; i < frames * 2; ++i) data.insert(data.end(), le.begin(), le.end());
  std::filesystem::create_directories(path.parent_path());
  using ks_test::operator+;
  ks_test::write_file(path, ks_test::wave(ks_test::chunk("fmt ", ks_test::fmt(2, 48000, 4, 16)) +
                                          ks_test::chunk("data", data)));
}

// The start is unsigned here, so the test of a negative start writes its own JSON.
std::string play_args(std::int64_t id, std::uint64_t from = 0) {
  return json{{"fileId", id}, {"fromSample", from}, {"channels", nullptr}}.dump();
}

// A catalogued steady file in "Lib".
std::int64_t steady_sound(CommandHost& host, std::int64_t library, const std::string& rel, float value) {
  // The samples are written under "Lib", so `library` has to be the one added by that name;
  // otherwise the catalogue and the disk would disagree about the path.
  const auto id = host.add_file(library, rel);
  write_steady(host.temp() / "Lib" / rel, value);
  return id;
}

// Plays `id` with the controller's events held: once this returns the controller waits inside
// the event of that play, and commands sent meanwhile stay queued until the guard goes.
class HeldController {
 public:
  HeldController(CommandHost& host, std::int64_t id) : host_(host) {
    // Held before the play is sent, or its event could pass before the hold is in place.
    host.playback_events().hold();
    // The play is answered although its event is held, so the answer does not wait for the event
    // to be delivered.
    EXPECT_EQ(host.invoke("play", play_args(id)), kestrun::run::Answer::null());
    host.playback_events().wait_inside();
  }
  // Runs before the host goes, since the guard is declared after it, and on a failed ASSERT too;
  // otherwise the controller would stay inside the event.
  ~HeldController() { host_.playback_events().release(); }
  HeldController(const HeldController&) = delete;
  HeldController& operator=(const HeldController&) = delete;

  // Waits until `n` commands wait in the controller's queue.
  void wait_queued(std::size_t n) {
    (void)ks_test::wait_until([&] { return host_.state().playback().queued() >= n; });
    // The result of the wait is ignored because this check reports the real count, and it also
    // catches more commands than expected. A failure returns from this helper, not from the
    // calling test.
    ASSERT_EQ(host_.state().playback().queued(), n);
  }

 private:
  CommandHost& host_;
};

TEST(PlaybackCommands, APlayTheControllerNeverAnswersIsNoAnswerAfterFiveSecondsAndFreesItsThread) {
  HostOptions options;
  // With a single thread, a play that kept waiting would block every later command that needs the
  // pool.
  options.pool_threads = 1;
  CommandHost host(options);
  const auto lib = host.add_library("Lib");
  const auto a = steady_sound(host, lib, "a.wav", 0.25f);
  const auto b = steady_sound(host, lib, "b.wav", 0.5f);
  HeldController held(host, a);
  const auto waiting = host.send("play", play_args(b));
  // Once the command is in the queue, the body has sent it and the held controller cannot answer
  // it.
  held.wait_queued(1);
  // The wait may begin just after a move of the clock: each move of 5 s ends a wait that has begun.
  for (int i = 0; i < 5 && !waiting->done; ++i) {
    host.playback_clock().advance(kestrun::playback::kAnswerWait);
    (void)host.loop().run_until([&] { return waiting->done.load(); }, std::chrono::seconds(1));
  }
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->answer, kestrun::run::Answer::error(wire("app.playbackNoAnswer")));
  // The pool's one thread is free again.
  EXPECT_EQ(host.invoke("list_tags"), kestrun::run::Answer::json("[]"));
}

// Fixed bug: the controller opened the file itself, blocking, so a FIFO under a sound's name held
// its thread in the open, and every later play and Stop answered "app.playbackNoAnswer".
TEST(PlaybackCommands, AFifoUnderASoundsNameIsRefusedAtOnceAndTheNextPlaySounds) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  const auto fifo = host.add_file(lib, "Door Slam.wav");
  const auto fifo_path = host.temp() / "Lib" / "Door Slam.wav";
  std::filesystem::create_directories(fifo_path.parent_path());
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  // Should an open wait on the FIFO all the same, a writer's open and close end that wait, so a
  // failure ends the test instead of holding it.
  struct Writer {
    std::filesystem::path path;
    ~Writer() {
      // Opened without blocking, a FIFO that has no reader fails at once for a writer, so this
      // destructor cannot hang when nothing is stuck. It runs before the host is destroyed, in
      // time to free a thread that is.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  } writer{fifo_path};
  // In the catalogue, but no file is written for it.
  const auto missing = host.add_file(lib, "gone.wav");
  const auto good = steady_sound(host, lib, "good.wav", 0.25f);

  const auto started = std::chrono::steady_clock::now();
  // Sent rather than invoked, so the wait for the answer is limited to 2 s.
  const auto refused = host.send("play", play_args(fifo));
  ASSERT_TRUE(host.loop().run_until([&] { return refused->done.load(); }, std::chrono::seconds(2)));
  // Well under the 5 s a play waits for the controller, so the refusal is a decision and not a
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_EQ(refused->answer,
            kestrun::run::Answer::error(ks_core::UiMessage("audio.unreadable").with("path", fifo_path).wire()));
  // The answer a missing file gets.
  EXPECT_EQ(host.invoke("play", play_args(missing)),
            kestrun::run::Answer::error(
                ks_core::UiMessage("audio.unreadable").with("path", host.temp() / "Lib" / "gone.wav").wire()));

  // Both need a controller that still takes commands, which is the point after the refusals.
  EXPECT_EQ(host.invoke("stop"), kestrun::run::Answer::null());
  EXPECT_EQ(host.invoke("play", play_args(good)), kestrun::run::Answer::null());
  EXPECT_FLOAT_EQ(sounding(host), 0.25f);
}

TEST(PlaybackCommands, OfFiveQuickPlaysEachAnswersNullAndOnlyTheLastSounds) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  // Plays first to hold the controller. Its level is not compared, so the rounding of 0.1 does not
  // matter.
  const auto first = steady_sound(host, lib, "first.wav", 0.1f);
  std::vector<std::int64_t> ids;
  // The levels run from 0.125 to 0.625 in steps that 16 bits hold exactly, so the level heard
  // tells which file plays.
  for (int i = 1; i <= 5; ++i)
    ids.push_back(steady_sound(host, lib, "s" + std::to_string(i) + ".wav", 0.125f * static_cast<float>(i)));
  std::vector<std::shared_ptr<CommandHost::Pending>> plays;
  {
    // The end of this block releases the controller, which then finds all five plays in its queue.
    HeldController held(host, first);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      plays.push_back(host.send("play", play_args(ids[i])));
      // Waiting after each send fixes the order; sent together, the plays could reach the queue in
      // another one.
      held.wait_queued(i + 1);  // queued in this order
    }
  }
  host.settle(plays);
  // A play overtaken by a newer one is no error to the page.
  for (const auto& p : plays) EXPECT_EQ(p->answer, kestrun::run::Answer::null());
  float last = 0.0f;
  // Polled, because the output may still give an earlier level at first. The exact comparison is
  // sound here: 0.625 is 20480/32768. The check after it prints the level that was heard instead.
  EXPECT_TRUE(ks_test::wait_until([&] { return (last = sounding(host)) == 0.625f; }));
  EXPECT_FLOAT_EQ(last, 0.625f);
  // Ticked before the events are read, so a position it sends is checked as well.
  host.playback_tick();
  for (const auto& e : host.events("main")) {
    if (e.name != kestrun::events::playback_position) continue;
    const auto id = json::parse(e.payload)["fileId"];
    // The file that held the controller and the fifth may report positions; one from "s1" to "s4"
    // fails the test.
    EXPECT_TRUE(id == first || id == ids.back()) << e.payload;  // the three in between never played
  }
}

TEST(PlaybackCommands, APlayIsHeardInTheHistory) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  const auto a = steady_sound(host, lib, "a.wav", 0.25f);
  ASSERT_EQ(host.invoke("play", play_args(a)), kestrun::run::Answer::null());
  // The history is written apart from the play's answer, so the query waits until it is done.
  host.state().history().wait_idle();
  EXPECT_EQ(kestrun::testing::parsed(host.invoke("heard_since", R"({"since":0})")), json::array({a}));
}

TEST(PlaybackCommands, ALooseFilePlaysWithTheCatalogueBroken) {
  HostOptions options;
  options.broken_catalogue = true;
  CommandHost host(options);
  const auto path = host.temp() / "loose" / "l.wav";
  write_steady(path, 0.375f);
  // A file outside the catalogue gets an id of its own here, and play accepts it like a catalogued
  // one.
  const json opened = kestrun::testing::parsed(host.invoke("open_external", json{{"paths", {path.string()}}}.dump()));
  ASSERT_EQ(opened["files"].size(), 1u);
  EXPECT_EQ(host.invoke("play", play_args(opened["files"][0]["id"])), kestrun::run::Answer::null());
  EXPECT_FLOAT_EQ(sounding(host), 0.375f);
  // An id that is not a loose file's needs the catalogue, so the answer is the error stored when
  // it failed to open.
  EXPECT_EQ(host.invoke("play", play_args(5)), kestrun::run::Answer::error(*host.state().open_error()));
}

TEST(PlaybackCommands, ALoopSentBeforeThePlayHoldsFromItsFirstBlock) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  const auto a = steady_sound(host, lib, "a.wav", 0.25f);
  // Sent while nothing plays, so the region must be kept for the play that follows.
  ASSERT_EQ(host.invoke("set_loop", R"({"region":[4800,9600]})"), kestrun::run::Answer::null());
  ASSERT_EQ(host.invoke("play", play_args(a, 4800)), kestrun::run::Answer::null());
  (void)sounding(host);
  // 80 blocks of 256 are 20480 frames, against 4800 in the loop. Without the loop the position
  // would be near 4800 + 20480 = 25280, still inside the 48000 frames of the file, so the bounds
  // below tell the two apart.
  for (int i = 0; i < 80; ++i) (void)host.audio().pump(256);  // over four turns of the loop
  host.playback_tick();
  json last;
  // The last position sent wins; earlier ones may come from before the blocks were pumped.
  for (const auto& e : host.events("main"))
    if (e.name == kestrun::events::playback_position) last = json::parse(e.payload);
  ASSERT_TRUE(last.is_object());
  EXPECT_EQ(last["playing"], true) << last;
  EXPECT_GE(last["position"].get<std::uint64_t>(), 4800u) << last;
  EXPECT_LT(last["position"].get<std::uint64_t>(), 9600u) << last;
}

// What a command is, as text, for comparing what the commands sent.
struct Described {
  std::string operator()(const Command::Stop&) const { return "stop"; }
  std::string operator()(const Command::Gain& g) const {
    // JSON has no infinities, so they are spelled out here and the rest goes to the formatter.
    return "gain " + (std::isinf(g.db) ? std::string(g.db > 0 ? "inf" : "-inf") : ks_core::json::format_float(g.db));
  }
  std::string operator()(const Command::Rate& r) const { return "rate " + ks_core::json::format_float(r.rate); }
  std::string operator()(const Command::Channels& c) const {
    return "channels " + (c.pick ? c.pick->to_json() : std::string("all"));
  }
  std::string operator()(const Command::Loop& l) const {
    return "loop " + (l.range ? std::to_string(l.range->first) + ".." + std::to_string(l.range->second) : "off");
  }
  std::string operator()(const Command::Processing& p) const {
    // A flag that is off shows as "-", so swap without reverse reads "processing swap -" and no
    // flag can change unseen.
    return std::string("processing ") + (p.swap ? "swap" : "-") + (p.reverse ? " reverse" : " -");
  }
  // Takes the alternatives not named above, which std::visit needs in order to compile. Such a
  // command shows as "other" and matches no expected text.
  template <class Other>
  std::string operator()(const Other&) const {
    return "other";
  }
};
std::string described(const Command& c) { return std::visit(Described{}, c.value); }

TEST_F(AuditionCommands, EachSynchronousCommandSendsExactlyItsOneMessage) {
  // Nothing takes from this queue but the test, so what a command sent stays there to be read.
  auto queue = std::make_shared<kestrun::timed_queue::TimedQueue<Command>>(clock);
  state = AppState::open(dir.path(), false, {}, nullptr, kestrun::playback::Playback::recording(queue, clock));
  // Empties the queue and returns what was in it, so the next case starts from nothing.
  const auto taken = [&] {
    std::vector<std::string> out;
    for (;;) {
      // The deadline is already past, so an empty queue returns at once with something other than
      // a command, which ends the loop.
      auto got = queue->pop_until(kestrun::timed_queue::WaitClock::time_point::min());
      auto* c = std::get_if<Command>(&got);
      if (c == nullptr) return out;
      out.push_back(described(*c));
    }
  };
  (void)taken();  // the opening's click guard

  struct Case {
    std::string command;
    std::string args;
    std::string sent;  // empty: refused by the bridge, nothing sent
  };
  // A region may come as an object or as a pair, and both give the same message; one with its end
  // missing is refused in either form.
  const Case cases[] = {
      {"stop", "{}", "stop"},
      {"set_gain", R"({"db":-6.5})", "gain -6.5"},
      {"set_gain", R"({"db":12})", "gain 12.0"},
      {"set_gain", R"({"db":1e300})", "gain inf"},  // beyond the float range: infinite, so silent
      {"set_rate", R"({"rate":0.1})", "rate 0.1"},
      {"set_channels", R"({"channels":null})", "channels all"},
      {"set_channels", R"({"channels":{"enabled":[1],"sumMono":true}})", R"(channels {"enabled":[1],"sumMono":true})"},
      {"set_loop", R"({"region":{"start":10,"end":20}})", "loop 10..20"},
      {"set_loop", R"({"region":[10,20]})", "loop 10..20"},
      {"set_loop", R"({"region":null})", "loop off"},
      {"set_listen_processing", R"({"swapLr":true,"reverse":false})", "processing swap -"},
      {"set_gain", R"({"db":"loud"})", ""},
      {"set_loop", R"({"region":{"start":10}})", ""},
      {"set_loop", R"({"region":[10]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    const run::Answer a = call(c.command, c.args);
    if (c.sent.empty()) {
      EXPECT_EQ(a.form, run::Answer::Form::error);
      // A refused argument must leave the controller untouched, not send a default in its place.
      EXPECT_EQ(taken(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(a, run::Answer::null());
      EXPECT_EQ(taken(), std::vector<std::string>{c.sent});
    }
  }
}

TEST_F(AuditionCommands, APlayWithANegativeStartIsRefusedAndSendsNothing) {
  auto queue = std::make_shared<kestrun::timed_queue::TimedQueue<Command>>(clock);
  state = AppState::open(dir.path(), false, {}, nullptr, kestrun::playback::Playback::recording(queue, clock));
  (void)queue->pop_until(kestrun::timed_queue::WaitClock::time_point::min());  // the click guard
  // Kept outside the message because the answer to a play arrives through the loop, after
  // invoke_handler has returned.
  std::optional<run::Answer> got;
  run::Message m{"play", R"({"fileId":1,"fromSample":-1,"channels":null})", "main", nullptr,
                 [&](run::Answer a) { got = std::move(a); }};
  EXPECT_TRUE(run::invoke_handler(run::Context{bodies, app, *runtime, state}, std::move(m)));
  ASSERT_TRUE(app.loop().run_until([&] { return got.has_value(); }));
  EXPECT_EQ(got->form, run::Answer::Form::error);
  // The click guard was taken out above, so a count of 0 means the refused play sent nothing.
  EXPECT_EQ(state->playback().queued(), 0u);
}

}  // namespace
