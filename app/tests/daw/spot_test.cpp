// The "spot" command end to end through the command host, over the mock workstation on the host's
// hand-moved clock: the answer, what never reaches the workstation, the after-spot move with and
// without fades, the fades follow-up and its deadline, the watch around it, and the history entry.
#include "daw/spot.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a known
// false positive of -Wmismatched-new-delete on coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "daw/events.hpp"
#include "daw/fades.hpp"
#include "daw/spot_fixture.hpp"
#include "daw/watch.hpp"
#include "ks_core/log.hpp"
#include "ks_daw/link.hpp"
#include "ks_daw/mock/mock_daw.hpp"
#include "ks_index/history/history.hpp"
#include "ks_index/library/external.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/mutex.hpp"
#include "ks_runtime/tests/support.hpp"
#include "state/daw_adapter.hpp"
#include "state/state.hpp"

namespace kestrun::daw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ks_daw::AfterSpot;
using ks_daw::mock::MockDaw;
using ks_runtime::testing::eventually;
using nlohmann::json;
using testing::CommandHost;
using testing::HostOptions;
using testing::SwitchableDaw;

// A plain spot's fades: 10 ms in and out, made outside the clip in its 20 ms handles.
const json kEdgeFades = {{"sync", {{"length", 10}, {"unit", "ms"}, {"placement", "plus"}}}};

std::string code_of(const std::string& wire) { return json::parse(wire).value("code", ""); }

// The mock workstation behind the command host, the host's clock under both, and a catalogued
// half second of stereo "Door Slam.wav" to spot.
class Spot : public ::testing::Test {
 protected:
  Spot() : host_(options()) {
    // The session's folder, as Pro Tools has it: the render makes only "Audio Files" in it.
    std::filesystem::create_directories(demo_session(host_.data_dir()).path.parent_path());
    mock_->with_session(demo_session(host_.data_dir()));
    library_ = host_.add_library("Lib");
    door_ = catalogued("Door Slam.wav");
  }

  HostOptions options() {
    HostOptions o;
    o.daw_on_host_clock = [this](std::shared_ptr<const ks_runtime::Clock> clock) {
      mock_ = std::make_shared<MockDaw>(std::move(clock));
      daw_ = std::make_shared<SwitchableDaw>(mock_);
      return daw_;
    };
    return o;
  }

  // A tone file in the library, catalogued with its true length.
  std::int64_t catalogued(const std::string& name, std::uint16_t channels = 2, std::uint32_t frames = 24000,
                          std::uint32_t rate = 48000) {
    testing::write_tone(host_.temp() / "Lib" / name, channels, frames, rate);
    const auto id = host_.add_file(library_, name);
    host_.exec("UPDATE files SET duration_samples = " + std::to_string(frames) +
               ", channels = " + std::to_string(channels) + ", sample_rate = " + std::to_string(rate) +
               " WHERE id = " + std::to_string(id));
    return id;
  }

  // 2400 … 12000 of the file at the cursor, 20 ms handles, no fades, over whatever lies there;
  // `patch` changes keys.
  static json request(std::int64_t id, const json& patch = json::object()) {
    json r = {{"fileId", id},
              {"selectionStart", 2400},
              {"selectionEnd", 12000},
              {"syncPoint", 2400},
              {"mode", "start"},
              {"handles", {{"ms", 20}, {"wholeFile", false}, {"unit", "ms"}, {"frames", 10}}},
              {"fades", json::object()},
              {"neighbours", "overlay"}};
    r.merge_patch(patch);
    return r;
  }
  std::shared_ptr<CommandHost::Pending> send(const json& r) { return host_.send("spot", json{{"request", r}}.dump()); }
  run::Answer spot(const json& r) { return host_.invoke("spot", json{{"request", r}}.dump()); }
  json placed(const json& r) {
    const auto a = spot(r);
    EXPECT_EQ(a.form, run::Answer::Form::json) << a.text;
    return a.form == run::Answer::Form::json ? json::parse(a.text) : json();
  }

  void after(AfterSpot a) {
    ASSERT_TRUE(host_.state().settings().update([a](settings::Settings& s) { s.after_spot = a; }));
  }
  void select(const std::string& track) { ASSERT_TRUE(host_.run_task(mock_->select_track(track))); }
  void timeline(std::uint64_t in, std::uint64_t out) { ASSERT_TRUE(host_.run_task(mock_->restore_selection(in, out))); }

  // The payloads of one event sent so far, parsed.
  std::vector<json> sent(std::string_view name) {
    std::vector<json> out;
    for (const auto& e : host_.events("main"))
      if (e.name == name) out.push_back(json::parse(e.payload));
    return out;
  }
  // The follow-up's end: its one "spot://fades", once it is there.
  json fades_event(std::size_t count = 1) {
    EXPECT_TRUE(eventually([&] { return sent("spot://fades").size() >= count; })) << "no spot://fades";
    const auto all = sent("spot://fades");
    return all.size() >= count ? all[count - 1] : json();
  }
  void sleepers(std::size_t n) {
    ASSERT_TRUE(eventually([&] { return host_.clock().sleepers() == n; })) << "sleepers: " << host_.clock().sleepers();
  }

  template <class Call>
  [[nodiscard]] std::size_t count() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(mock_->calls(), [](const auto& c) { return std::holds_alternative<Call>(c); }));
  }
  // Where calls of that kind stand in the log.
  template <class Call>
  [[nodiscard]] std::vector<std::size_t> at() const {
    std::vector<std::size_t> out;
    const auto calls = mock_->calls();
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (std::holds_alternative<Call>(calls[i])) out.push_back(i);
    return out;
  }
  // The workstation lock can be taken without anyone letting it go.
  void expect_lock_free() {
    ks_runtime::testing::Pending<ks_runtime::AsyncMutex::Guard> taken(host_.runtime(),
                                                                      host_.state().daw().busy()->lock());
    EXPECT_TRUE(eventually([&] { return taken.ready(); })) << "the lock is still held";
  }
  void start_watch() {
    host_.runtime().spawn_detached("kestrun::daw::watch",
                                   watch(emitter(host_.app()), host_.state_ptr(), host_.clock()));
  }
  std::vector<json> history() {
    host_.state().history().wait_idle();
    const auto page = testing::parsed(host_.invoke("list_history", R"({"kind":"spots","since":0,"query":""})"));
    return page["entries"].get<std::vector<json>>();
  }

  std::shared_ptr<MockDaw> mock_;       // made by the host's set-up
  std::shared_ptr<SwitchableDaw> daw_;  // likewise
  CommandHost host_;
  std::int64_t library_ = 0;
  std::int64_t door_ = 0;
};

TEST_F(Spot, AnswersItsTwentyKeysInOrder) {
  const auto start = host_.clock().now();
  const auto a = spot(request(door_));
  ASSERT_EQ(a.form, run::Answer::Form::json) << a.text;
  // The clip starts at the demo cursor; the render takes 20 ms (960 samples) either side.
  EXPECT_EQ(a.text, R"({"timelineStart":173391360,"cursor":173391360,"sampleRate":48000,"frameRate":25.0,)"
                    R"("renderedFrom":1440,"renderedTo":12960,"renderedName":"Door Slam_KS001.wav","reused":false,)"
                    R"("trackName":"SFX 3","trimmedBefore":0,"trimmedAfter":0,"overClip":false,"warnings":[],)"
                    R"("placedMs":0,"totalMs":0,"fadesPending":false,"fill":null,"movedTo":null,"channelFit":null,)"
                    R"("whole":false})");
  EXPECT_EQ(host_.clock().now(), start);
  EXPECT_EQ(count<ks_daw::mock::call::Spot>(), 1u);
  EXPECT_TRUE(sent("spot://fades").empty());
  EXPECT_FALSE(host_.state().spot_busy());
  expect_lock_free();
}

TEST_F(Spot, AnUnknownOrUndecodableFileNeverReachesTheWorkstation) {
  const fs::path broken = host_.temp() / "Lib" / "Broken.wav";
  ks_test::write_file(broken, ks_test::Bytes{'R', 'I', 'F', 'F', 0, 1, 2});
  const auto broken_id = host_.add_file(library_, "Broken.wav");
  struct Case {
    std::int64_t id;
    std::string code;
    bool warned;
  };
  const Case cases[] = {{987654, "app.noFile", false}, {broken_id, "audio.unreadable", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ks_core::log::ScopedCapture log;
    const auto a = spot(request(c.id));
    ASSERT_EQ(a.form, run::Answer::Form::error) << a.text;
    EXPECT_EQ(code_of(a.text), c.code);
    if (c.code == "audio.unreadable") {
      EXPECT_EQ(json::parse(a.text)["params"]["path"], broken.string());
    }
    EXPECT_EQ(log->contains(ks_core::log::Level::warn, "kestrun::daw", "звук для спота не открылся"), c.warned);
    EXPECT_TRUE(mock_->calls().empty());
    EXPECT_FALSE(host_.state().spot_busy());
  }
  expect_lock_free();
}

// A handle asked for beyond 600000 ms is cut to it: on 100 Hz audio in a 100 Hz session, 60000
// samples either side of the selection.
TEST_F(Spot, HandlesOf700000msSpotWith600000) {
  auto slow = demo_session(host_.data_dir());
  slow.sample_rate = 100;
  mock_->with_session(slow);
  const auto long_file = catalogued("Long Drone.wav", 1, 200000, 100);
  const auto got = placed(request(
      long_file,
      {{"selectionStart", 80000}, {"selectionEnd", 90000}, {"syncPoint", 80000}, {"handles", {{"ms", 700000}}}}));
  EXPECT_EQ(got["renderedFrom"], 20000);
  EXPECT_EQ(got["renderedTo"], 150000);
}

TEST_F(Spot, WithoutFadesTheMoveIsMadeBeforeTheAnswer) {
  struct Case {
    AfterSpot after;
    json moved_to;
  };
  // "SFX old" between "SFX 3" and "SFX 4" is hidden.
  const Case cases[] = {{AfterSpot::down, "SFX 4"}, {AfterSpot::none, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ks_daw::nav::name(c.after));
    select("SFX 3");
    after(c.after);
    const auto selects = count<ks_daw::mock::call::SelectTrack>();
    const auto got = placed(request(door_));
    EXPECT_EQ(got["fadesPending"], false);
    EXPECT_EQ(got["movedTo"], c.moved_to);
    EXPECT_EQ(count<ks_daw::mock::call::SelectTrack>(), selects + (c.after == AfterSpot::none ? 0 : 1));
    // The lock is free as the answer arrives: nothing is left to let it go later.
    expect_lock_free();
    EXPECT_TRUE(sent("spot://fades").empty());
    EXPECT_TRUE(sent("spot://fades-waiting").empty());
  }
}

TEST_F(Spot, WithFadesTheFollowUpMakesThemThenTheMove) {
  struct Case {
    const char* track;
    AfterSpot after;
    json moved_to;
  };
  const Case cases[] = {
      {"SFX 3", AfterSpot::down, "SFX 4"},
      {"SFX 3", AfterSpot::right, nullptr},    // the cursor moves past the clip
      {"Ambience", AfterSpot::down, nullptr},  // below it: an aux and a closed folder only
  };
  const auto surround = catalogued("Rain 5.1.wav", 6);
  std::size_t events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.track) + " " + std::string(ks_daw::nav::name(c.after)));
    select(c.track);
    after(c.after);
    const auto got = placed(request(std::string(c.track) == "Ambience" ? surround : door_, {{"fades", kEdgeFades}}));
    EXPECT_EQ(got["fadesPending"], true);
    EXPECT_EQ(got["movedTo"], nullptr);
    const auto done = fades_event(++events);
    EXPECT_EQ(done["total"], 2);
    EXPECT_EQ(done["presets"], json({"KS Lin In", "KS Lin Out"}));
    EXPECT_EQ(done["warnings"], json::array());
    EXPECT_EQ(done["tookMs"], 0);
    EXPECT_EQ(done["movedTo"], c.moved_to);
    if (c.after == AfterSpot::right) {
      // The tail's position: the end of the clip with its 10 ms fade-out, 480 samples past the
      // 9600 of the selection; the clip itself begins 480 early for the fade-in.
      const auto restores = at<ks_daw::mock::call::RestoreSelection>();
      ASSERT_FALSE(restores.empty());
      const auto calls = mock_->calls();
      const auto& last = std::get<ks_daw::mock::call::RestoreSelection>(calls[restores.back()]);
      const std::uint64_t end = got["timelineStart"].get<std::uint64_t>() + 480 + 9600 + 480;
      EXPECT_EQ(last, (ks_daw::mock::call::RestoreSelection{end, end}));
    }
    EXPECT_TRUE(sent("spot://fades-waiting").empty());
    EXPECT_TRUE(eventually([&] { return !host_.state().spot_busy(); }));
    expect_lock_free();
  }
}

TEST_F(Spot, FadesSlowerThan2sAreAnnouncedOnce) {
  struct Case {
    std::chrono::milliseconds delay;
    std::size_t waiting;
  };
  const Case cases[] = {{3s, 1}, {1s, 0}};
  std::size_t events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay.count());
    mock_->set_fade_delay(c.delay);
    const auto waiting_before = sent("spot://fades-waiting").size();
    ASSERT_EQ(placed(request(door_, {{"fades", kEdgeFades}}))["fadesPending"], true);
    sleepers(3);  // the 2 s notice, the deadline and the mock's fades
    for (auto t = 500ms; t < c.delay; t += 500ms) {
      host_.clock().advance(500ms);
      sleepers(t < 2s ? 3 : 2);
    }
    host_.clock().advance(500ms);  // the fades end
    const auto done = fades_event(++events);
    EXPECT_EQ(done["tookMs"], c.delay.count());
    EXPECT_EQ(sent("spot://fades-waiting").size() - waiting_before, c.waiting);
    sleepers(0);
  }
  ASSERT_EQ(sent("spot://fades-waiting").size(), 1u);
  EXPECT_EQ(sent("spot://fades-waiting")[0], nullptr);
}

TEST(FadesDeadline, TwentySecondsAndAQuarterPerFade) {
  struct Case {
    std::uint64_t fades;
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {{0, 20s},
                        {4, 21s},
                        {7, 21750ms},
                        {4294967295u, 20s + 250ms * 4294967295ll},
                        {std::uint64_t{1} << 40, 20s + 250ms * 4294967295ll}};  // the count stops at 2^32 − 1
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fades);
    EXPECT_EQ(fades_deadline(c.fades), c.deadline);
  }
}

// Fades that never end: the follow-up gives up exactly at its deadline, then still moves. A fill
// of 3 copies has 4 fades (2 crossfades, in, out), one of 6 copies 7.
TEST_F(Spot, HangingFadesTimeOutAtTheirDeadlineAndTheMoveIsStillMade) {
  struct Case {
    std::uint64_t copies;
    std::uint64_t fades;
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {{3, 4, 21s}, {6, 7, 21750ms}};
  mock_->set_fade_delay(1h);
  after(AfterSpot::down);
  std::size_t events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fades);
    select("SFX 3");
    // Copies of the 9600-sample clip overlapping by the 10 ms (480-sample) crossfade.
    const std::uint64_t in = ks_daw::mock::kDemoCursor;
    timeline(in, in + c.copies * 9600 - (c.copies - 1) * 480);
    const json fill = {{"fades", {{"crossfade", {{"length", 10}, {"unit", "ms"}, {"placement", "plus"}}}}},
                       {"repeat", true}};
    const auto got = placed(request(door_, fill));
    ASSERT_EQ(got["fill"]["copies"], c.copies) << got.dump();
    sleepers(3);
    const auto start = host_.clock().now();
    host_.clock().advance(c.deadline - 1ms);
    sleepers(2);  // the notice went; the deadline and the fades wait on
    EXPECT_EQ(sent("spot://fades").size(), events);
    host_.clock().advance(1ms);
    const auto done = fades_event(++events);
    EXPECT_EQ(done["total"], c.fades);
    EXPECT_EQ(done["warnings"], json({R"({"code":"spot.fadesTimeout","params":{}})"}));
    EXPECT_EQ(done["tookMs"], (host_.clock().now() - start).count());
    EXPECT_EQ(done["movedTo"], "SFX 4");
    sleepers(0);  // the fades were stopped, not left waiting
  }
}

TEST_F(Spot, FailingFadesAreAWarningAndTheMoveIsStillMade) {
  daw_->refuse_fades = true;
  after(AfterSpot::down);
  EXPECT_EQ(placed(request(door_, {{"fades", kEdgeFades}}))["fadesPending"], true);
  const auto done = fades_event();
  EXPECT_EQ(done["warnings"], json({R"({"code":"spot.fadesFailed","params":{"reason":"daw.command"}})"}));
  EXPECT_EQ(done["movedTo"], "SFX 4");
}

// The answer does not wait for the fades: it is there before the clock has moved at all.
TEST_F(Spot, TheAnswerComesBeforeSlowFades) {
  mock_->set_fade_delay(3s);
  const auto start = host_.clock().now();
  const auto got = placed(request(door_, {{"fades", kEdgeFades}}));
  EXPECT_EQ(got["fadesPending"], true);
  EXPECT_EQ(host_.clock().now(), start);
  EXPECT_TRUE(sent("spot://fades").empty());
  EXPECT_EQ(count<ks_daw::mock::call::Fades>(), 1u);
}

// The watch polls nothing during the follow-up, though the timeline moved, and resumes within
// 300 ms of its end.
TEST_F(Spot, TheWatchWaitsForTheFollowUp) {
  mock_->set_fade_delay(3s);
  start_watch();
  sleepers(1);
  ASSERT_EQ(sent("daw://state").size(), 1u);
  timeline(1000, 1000);  // the next poll will see a new cursor
  const auto polls = count<ks_daw::mock::call::Cursor>();

  ASSERT_EQ(placed(request(door_, {{"fades", kEdgeFades}}))["fadesPending"], true);
  sleepers(4);
  for (int i = 0; i < 59; ++i) host_.clock().advance(50ms);
  host_.clock().advance(49ms);
  sleepers(3);  // just before the fades end, 2999 ms on
  EXPECT_EQ(count<ks_daw::mock::call::Cursor>(), polls);
  EXPECT_EQ(sent("daw://state").size(), 1u);
  host_.clock().advance(1ms);
  (void)fades_event();

  int waited = 0;
  while (count<ks_daw::mock::call::Cursor>() == polls && waited < 1000) {
    host_.clock().advance(50ms);
    waited += 50;
    std::this_thread::yield();
    (void)eventually([&] { return host_.clock().sleepers() == 1; });
  }
  EXPECT_LE(waited, 300);
  EXPECT_TRUE(eventually([&] { return sent("daw://state").size() == 2; }));
  EXPECT_EQ(sent("daw://state").back()["cursor"], 1000);
}

// Pressed twice in quick succession: the second spot's workstation work starts only once the
// first one's fades are over, and the watch stays away until both follow-ups have ended.
TEST_F(Spot, TwoQuickSpotsRunOneAfterTheOther) {
  mock_->set_fade_delay(3s);
  start_watch();
  sleepers(1);
  const auto polls = count<ks_daw::mock::call::Cursor>();

  const auto first = placed(request(door_, {{"fades", kEdgeFades}}));
  ASSERT_EQ(first["fadesPending"], true);
  sleepers(4);
  auto second = send(request(door_, {{"fades", kEdgeFades}, {"selectionStart", 4800}, {"syncPoint", 4800}}));
  for (int i = 0; i < 59; ++i) host_.clock().advance(50ms);  // 2950 ms
  EXPECT_EQ(count<ks_daw::mock::call::Prepare>(), 1u);
  EXPECT_FALSE(second->done);
  host_.clock().advance(50ms);
  host_.settle({second});
  ASSERT_EQ(testing::parsed(second->answer)["fadesPending"], true);
  const auto fades = at<ks_daw::mock::call::Fades>();
  const auto prepares = at<ks_daw::mock::call::Prepare>();
  ASSERT_EQ(prepares.size(), 2u);
  EXPECT_GT(prepares[1], fades[0]);
  (void)fades_event(1);

  sleepers(4);
  for (int i = 0; i < 59; ++i) host_.clock().advance(50ms);
  host_.clock().advance(49ms);
  sleepers(3);
  EXPECT_EQ(count<ks_daw::mock::call::Cursor>(), polls);
  host_.clock().advance(1ms);
  (void)fades_event(2);
  int waited = 0;
  while (count<ks_daw::mock::call::Cursor>() == polls && waited < 1000) {
    host_.clock().advance(50ms);
    waited += 50;
    (void)eventually([&] { return host_.clock().sleepers() == 1; });
  }
  EXPECT_LE(waited, 300);
}

TEST_F(Spot, EverySpotLeavesItsHistoryEntry) {
  const auto mono_track = [this] { select("SFX 1"); };
  const auto stereo_track = [this] { select("SFX 3"); };
  const auto no_fill = [this] { timeline(ks_daw::mock::kDemoCursor, ks_daw::mock::kDemoCursor); };
  struct Case {
    const char* name;
    std::function<void()> before;
    json patch;
    json channels;
    json details;  // the keys of the entry's details that matter here
  };
  const Case cases[] = {
      {"one clip", mono_track, json::object(), {{"enabled", {0}}, {"sumMono", false}}, {{"kind", "sync"}}},
      {"two clips", stereo_track, json::object(), {{"enabled", {0, 1}}, {"sumMono", false}}, {{"copies", 1}}},
      {"rate 2", stereo_track, {{"processing", {{"rate", 2.0}}}}, nullptr, {{"pitchSemitones", 12.0}}},
      {"rate 0.5", stereo_track, {{"processing", {{"rate", 0.5}}}}, nullptr, {{"pitchSemitones", -12.0}}},
      {"rate 1.5", stereo_track, {{"processing", {{"rate", 1.5}}}}, nullptr, {{"pitchSemitones", 7.02}}},
      {"rate 0", stereo_track, {{"processing", {{"rate", 0.0}}}}, nullptr, {{"pitchSemitones", 0.0}}},
      {"a plain spot names no crossfade preset",
       stereo_track,
       {{"fades", {{"crossfadePreset", "KS Equal Power"}}}, {"envelope", {{"ms", 10}, {"shape", "sCurve"}}}},
       nullptr,
       {{"kind", "sync"}, {"crossfadePreset", nullptr}, {"envelopeMs", 10}, {"envelopeShape", "scurve"}}},
      // A repeating fill takes the fill profile's fades and bakes no envelope.
      {"repeating fill",
       [this] {
         select("SFX 3");
         timeline(ks_daw::mock::kDemoCursor, ks_daw::mock::kDemoCursor + 30000);
       },
       {{"repeat", true}, {"envelope", {{"ms", 10}, {"shape", "sine"}}}},
       nullptr,
       {{"kind", "fill"},
        {"repeat", true},
        {"envelopeMs", 0},
        {"envelopeShape", nullptr},
        {"crossfadePreset", "KS Equal Power"}}},
  };
  std::size_t entries = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    no_fill();
    c.before();
    const auto got = placed(request(door_, c.patch));
    const auto all = history();
    ASSERT_EQ(all.size(), ++entries);
    const json& spot = all.front()["spot"];
    EXPECT_EQ(spot["sound"]["fileId"], door_);
    EXPECT_EQ(spot["sound"]["relPath"], "Door Slam.wav");
    EXPECT_EQ(spot["selectionStart"], 2400);
    EXPECT_EQ(spot["selectionEnd"], 12000);
    EXPECT_EQ(spot["mode"], "start");
    EXPECT_EQ(spot["session"], "Kestrun Demo");
    EXPECT_EQ(spot["track"], got["trackName"]);
    EXPECT_EQ(spot["cursor"], got["cursor"]);
    EXPECT_EQ(spot["sampleRate"], 48000);
    EXPECT_EQ(fs::path(spot["renderPath"].get<std::string>()).filename(), got["renderedName"].get<std::string>());
    if (!c.channels.is_null()) {
      EXPECT_EQ(spot["channels"], c.channels);
    }
    for (const auto& [key, want] : c.details.items()) EXPECT_EQ(spot["details"][key], want) << key;
  }
}

TEST_F(Spot, ALooseFileIsRecordedWithItsOwnReference) {
  const fs::path outside = host_.temp() / "Desktop" / "Found Sound.wav";
  testing::write_tone(outside);
  const auto loose = host_.state().external().open(outside);
  ASSERT_TRUE(loose) << loose.error();
  ASSERT_LT(loose->id, 0);
  (void)placed(request(loose->id));
  const auto all = history();
  ASSERT_EQ(all.size(), 1u);
  const auto want = host_.state().sound_ref(loose->id);
  ASSERT_TRUE(want);
  const json& sound = all.front()["spot"]["sound"];
  EXPECT_EQ(sound["fileId"], loose->id);
  EXPECT_EQ(sound["libraryRoot"], want->library_root);
  EXPECT_EQ(sound["relPath"], want->rel_path);
  EXPECT_EQ(sound["name"], want->name);
}

// A clip that is placed is a spot, even when the workstation cannot be reached a moment later:
// it answers, is recorded and gets its fades. Guards a fault where the answer read the session
// afresh after the placement and failed the spot.
TEST_F(Spot, APlacedClipStandsWhenTheSessionIsGoneRightAfter) {
  daw_->after_spot = [this] {
    host_.state().daw().forget();
    daw_->refuse_connect = true;
  };
  const auto got = placed(request(door_, {{"fades", kEdgeFades}}));
  EXPECT_EQ(got["trackName"], "SFX 3");
  EXPECT_EQ(got["sampleRate"], 48000);
  EXPECT_EQ(got["fadesPending"], true);
  EXPECT_EQ(history().size(), 1u);
  const auto done = fades_event();
  EXPECT_EQ(done["total"], 2);
  EXPECT_EQ(done["warnings"], json::array());
  EXPECT_EQ(count<ks_daw::mock::call::Fades>(), 1u);
}

// Two spots whose DAW work and follow-ups overlap, a joystick press between them and the watch,
// all while another thread moves the clock: for ThreadSanitizer.
// In the window with the mock, a step to the next or previous clip boundary logged its move, but
// the status bar and the joystick window kept the old cursor and the next spot landed there.
TEST_F(Spot, BoundaryStepsMoveTheShownCursorAndTheNextSpot) {
  for (const bool watching : {false, true}) {
    SCOPED_TRACE(watching ? "with the watch" : "without the watch");
    if (watching) start_watch();
    const auto cursor = [&] { return host_.state().last_daw_state().cursor; };
    const auto shown = [&] { return sent("daw://state").empty() ? json() : sent("daw://state").back()["cursor"]; };
    // Lets the watch (when it runs) poll a few times on the host's clock.
    const auto polls = [&] {
      if (!watching) return;
      const auto before = count<ks_daw::mock::call::Cursor>();
      for (int i = 0; i < 200 && count<ks_daw::mock::call::Cursor>() < before + 3; ++i) {
        (void)eventually([&] { return host_.clock().sleepers() >= 1; });
        host_.clock().advance(500ms);
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_GE(count<ks_daw::mock::call::Cursor>(), before + 3) << "the watch did not poll";
    };
    select("SFX 3");
    after(AfterSpot::none);
    timeline(ks_daw::mock::kDemoCursor, ks_daw::mock::kDemoCursor);
    const auto first = placed(request(door_));
    for (const char* direction : {"right", "left"}) {
      SCOPED_TRACE(direction);
      const bool right = direction == std::string_view("right");
      // Where the step must land: the first boundary after the cursor, or the last one before it.
      const std::uint64_t from = right ? ks_daw::mock::kDemoCursor : ks_daw::mock::kDemoCursor + 48000;
      timeline(from, from);
      polls();
      const auto boundaries = host_.run_task(mock_->clip_boundaries("SFX 3"));
      ASSERT_TRUE(boundaries);
      std::optional<std::uint64_t> lands;
      for (const auto b : *boundaries)
        if (right ? b > from && !lands : b < from) lands = b;
      ASSERT_TRUE(lands);

      const json got =
          testing::parsed(host_.invoke("joystick", json{{"direction", direction}, {"fromWindow", false}}.dump()));
      EXPECT_EQ(got["outcome"], "cursor") << got.dump();
      EXPECT_EQ(got["position"], *lands);
      EXPECT_EQ(shown(), *lands);
      EXPECT_EQ(cursor(), *lands);
      polls();
      EXPECT_EQ(shown(), *lands);  // what the status bar and the joystick window show
      EXPECT_EQ(cursor(), *lands);
      EXPECT_EQ(testing::parsed(host_.invoke("get_daw_state"))["cursor"], *lands);
      // The next spot is placed from there: the first clip, moved by as much as the cursor.
      const auto next = placed(request(door_));
      EXPECT_EQ(next["timelineStart"].get<std::int64_t>() - first["timelineStart"].get<std::int64_t>(),
                static_cast<std::int64_t>(*lands) - static_cast<std::int64_t>(ks_daw::mock::kDemoCursor));
    }
  }
}

TEST_F(Spot, OverlappingSpotsAJoystickPressAndTheWatchRunTogether) {
  mock_->set_fade_delay(1s);
  start_watch();
  std::atomic<bool> done{false};
  std::thread clock_mover([&] {
    while (!done.load()) {
      host_.clock().advance(50ms);
      std::this_thread::sleep_for(200us);
    }
  });
  auto one = send(request(door_, {{"fades", kEdgeFades}}));
  ks_runtime::testing::Pending<std::optional<std::expected<ks_daw::NavOutcome, ks_daw::DawError>>> press(
      host_.runtime(), host_.state().daw().nudge(ks_daw::nav::Direction::down));
  auto two = send(request(door_, {{"fades", kEdgeFades}, {"processing", {{"swapLr", true}}}}));
  host_.settle({one, two});
  EXPECT_TRUE(press.get());
  (void)fades_event(2);
  done.store(true);
  clock_mover.join();
  EXPECT_EQ(testing::parsed(one->answer)["fadesPending"], true);
  EXPECT_EQ(testing::parsed(two->answer)["fadesPending"], true);
  EXPECT_TRUE(eventually([&] { return !host_.state().spot_busy(); }));
}

}  // namespace
}  // namespace kestrun::daw

#pragma GCC diagnostic pop
