// Joystick presses through the whole command path ("joystick" on the command host) over the mock
// workstation whose track selection is held 200 ms on the host's manual clock: each outcome with
// its answer, events and log line; presses folded while a step is held; and presses on both axes
// waiting for a held workstation lock while the session watch polls.
#include "daw/joystick.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "daw/watch.hpp"
#include "held_daw.hpp"
#include "ks_core/log.hpp"
#include "ks_daw/link.hpp"
#include "ks_daw/mock/mock_daw.hpp"
#include "ks_runtime/tests/support.hpp"
#include "state/state.hpp"

namespace kestrun::daw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CommandHost;
using testing::HeldDaw;
using testing::HostOptions;
using Pending = std::shared_ptr<CommandHost::Pending>;

constexpr std::uint64_t kCursor = ks_daw::mock::kDemoCursor;

HostOptions on_clock(std::shared_ptr<HeldDaw> daw, std::size_t workers = 2) {
  HostOptions options;
  options.daw = std::move(daw);
  options.daw_on_clock = true;
  options.workers = workers;
  return options;
}

// The workstation and the host around it, the hold on the host's clock.
struct Rig {
  std::shared_ptr<HeldDaw> daw = std::make_shared<HeldDaw>();
  CommandHost host;
  explicit Rig(std::size_t workers = 2) : host(on_clock(daw, workers)) { daw->hold_on(host.clock()); }

  Pending press(std::string_view direction) {
    return host.send("joystick", fmt::format(R"({{"direction":"{}","fromWindow":false}})", direction));
  }
  // Runs the main loop until every call is answered, moving the clock on by the hold whenever
  // something sleeps on it (a held selection, the watch).
  void drive(const std::vector<Pending>& calls) {
    const auto all_done = [&] {
      for (const auto& p : calls)
        if (!p->done) return false;
      return true;
    };
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!all_done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "a press was never answered";
      (void)host.loop().run_until(all_done, 0s);
      if (host.clock().sleepers() > 0) host.clock().advance(HeldDaw::kHold);
      else std::this_thread::sleep_for(1ms);
    }
  }
  // Waits until the press in flight sleeps on the clock (a held selection).
  void held() {
    ASSERT_TRUE(ks_runtime::testing::eventually([&] { return host.clock().sleepers() == 1; }));
  }
  // The names of the events every window got, in order.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& e : host.events("main")) out.push_back(e.name);
    return out;
  }
  std::vector<json> payloads(std::string_view name) {
    std::vector<json> out;
    for (const auto& e : host.events("main"))
      if (e.name == name) out.push_back(json::parse(e.payload));
    return out;
  }
};

std::string code_of(const json& wire_text) {
  return wire_text.is_string() ? json::parse(wire_text.get<std::string>()).value("code", "") : "";
}

std::vector<ks_core::log::Record> joystick_lines(ks_core::log::ScopedCapture& log) {
  std::vector<ks_core::log::Record> out;
  for (auto& r : log->records())
    if (r.target == "kestrun::daw" && r.message == "джойстик") out.push_back(std::move(r));
  return out;
}

std::string fields_of(const ks_core::log::Record& r) {
  std::string out;
  for (const auto& f : r.fields) out += f.name + "=" + f.value + " ";
  return out;
}

struct OutcomeCase {
  const char* name;
  std::function<void(HeldDaw&)> setup;
  const char* direction;
  json answer;  // "message" null: it is checked by its code
  const char* message_code;  // "" for none
  const char* log_fields;
  std::function<void(const json&)> state;  // the one "daw://state"; null: none is sent
};

class JoystickOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(JoystickOutcome, AnswersEmitsAndLogsOnce) {
  const auto& c = GetParam();
  Rig rig;
  if (c.setup) c.setup(*rig.daw);
  ks_core::log::ScopedCapture log;
  const auto p = rig.press(c.direction);
  rig.drive({p});

  json got = testing::parsed(p->answer);
  EXPECT_EQ(code_of(got["message"]), c.message_code) << got.dump();
  got["message"] = nullptr;
  EXPECT_EQ(got, c.answer);

  const auto results = rig.payloads("joystick://result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], json::parse(p->answer.text));
  const auto states = rig.payloads("daw://state");
  if (c.state) {
    ASSERT_EQ(states.size(), 1u);
    c.state(states[0]);
    EXPECT_EQ(rig.sent(), (std::vector<std::string>{"daw://state", "joystick://result"}));  // the state first
  } else {
    EXPECT_TRUE(states.empty());
  }
  const auto lines = joystick_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ks_core::log::Level::info);
  EXPECT_EQ(fields_of(lines[0]), c.log_fields);
}

json answer(const char* direction, const char* outcome, json track, json position, int steps, int took) {
  return {{"direction", direction}, {"outcome", outcome}, {"trackName", track}, {"position", position},
          {"steps", steps},         {"message", nullptr}, {"tookMs", took}};
}

const std::vector<std::uint64_t> kBoundaries = {kCursor + 480, kCursor + 9600, kCursor + 48000};

INSTANTIATE_TEST_SUITE_P(
    Press, JoystickOutcome,
    ::testing::Values(
        OutcomeCase{"down_past_the_hidden_track", nullptr, "down", answer("down", "track", "SFX 4", nullptr, 1, 200), "",
                    "direction=Down outcome=Track steps=1 took_ms=200 ",
                    [](const json& s) {
                      EXPECT_EQ(s["targetTrack"], "SFX 4");
                      EXPECT_TRUE(s["trackError"].is_null());
                    }},
        OutcomeCase{"up_onto_the_folder", [](HeldDaw& d) { d.report_selected({"SFX 1"}); }, "up",
                    answer("up", "track", "FX", nullptr, -1, 200), "", "direction=Up outcome=Track steps=-1 took_ms=200 ",
                    [](const json& s) {
                      EXPECT_TRUE(s["targetTrack"].is_null());
                      EXPECT_EQ(code_of(s["trackError"]), "daw.notAudioTrack");
                    }},
        OutcomeCase{"right_to_the_next_boundary", [](HeldDaw& d) { d.set_boundaries(kBoundaries); },
                    "right", answer("right", "cursor", nullptr, kCursor + 480, 1, 0), "",
                    "direction=Right outcome=Cursor steps=1 took_ms=0 ",
                    [](const json& s) {
                      EXPECT_EQ(s["cursor"], kCursor + 480);
                      EXPECT_EQ(s["selectionEnd"], kCursor + 480);
                    }},
        OutcomeCase{"left_with_none_before", [](HeldDaw& d) { d.set_boundaries(kBoundaries); }, "left",
                    answer("left", "edge", nullptr, nullptr, 0, 0), "", "direction=Left outcome=Edge steps=0 took_ms=0 ",
                    nullptr},
        OutcomeCase{"no_track_selected", [](HeldDaw& d) { d.report_selected({}); }, "down",
                    answer("down", "refused", nullptr, nullptr, 0, 0), "daw.noTrackSelected",
                    "direction=Down outcome=Refused steps=0 took_ms=0 ", nullptr},
        OutcomeCase{"two_tracks_selected", [](HeldDaw& d) { d.report_selected({"SFX 1", "SFX 2"}); },
                    "left", answer("left", "refused", nullptr, nullptr, 0, 0), "daw.tooManyTracks",
                    "direction=Left outcome=Refused steps=0 took_ms=0 ", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Joystick, ProToolsGoneIsRefusedAndTheSessionForgotten) {
  Rig rig;
  ASSERT_EQ(testing::parsed(rig.host.invoke("get_daw_state"))["link"], "connected");
  ASSERT_TRUE(rig.host.state().daw().cached());
  rig.daw->mock().set_failure(ks_daw::mock::Disconnected{});
  ks_core::log::ScopedCapture log;
  // The session comes from the cache; the selection read finds the workstation gone.
  const auto p = rig.press("down");
  rig.drive({p});
  const json got = testing::parsed(p->answer);
  EXPECT_EQ(got["outcome"], "refused");
  EXPECT_EQ(code_of(got["message"]), "daw.notRunning");
  EXPECT_FALSE(rig.host.state().daw().cached());
  EXPECT_EQ(rig.sent(), std::vector<std::string>{"joystick://result"});
  ASSERT_EQ(joystick_lines(log).size(), 1u);
  EXPECT_EQ(fields_of(joystick_lines(log)[0]), "direction=Down outcome=Refused steps=0 took_ms=0 ");
}

TEST(Joystick, PressesDuringAHeldStepFoldIntoOneLargerStep) {
  Rig rig;
  ks_core::log::ScopedCapture log;
  const auto first = rig.press("down");
  rig.held();  // SFX 3 → SFX 4 is being selected
  const std::vector<Pending> later = {rig.press("down"), rig.press("down")};
  rig.host.settle(later);
  for (const auto& p : later) {
    const json got = testing::parsed(p->answer);
    EXPECT_EQ(got, answer("down", "folded", nullptr, nullptr, 0, 0)) << got.dump();
  }
  EXPECT_TRUE(rig.sent().empty());  // folded presses report nothing
  EXPECT_FALSE(first->done);

  rig.drive({first});
  // From SFX 4 two visible tracks down: Ambience, then Music Bus.
  EXPECT_EQ(testing::parsed(first->answer), answer("down", "track", "Music Bus", nullptr, 2, 400));
  EXPECT_EQ(rig.payloads("joystick://result").size(), 1u);
  EXPECT_EQ(rig.daw->selects(), 2u);
  EXPECT_EQ(joystick_lines(log).size(), 1u);
}

TEST(Joystick, ABurstOfTwentyMakesAtMostTwoSelections) {
  Rig rig;
  const auto first = rig.press("down");
  rig.held();
  std::vector<Pending> burst;
  for (int i = 0; i < 19; ++i) burst.push_back(rig.press("down"));
  rig.host.settle(burst);
  rig.drive({first});
  EXPECT_LE(rig.daw->selects(), 2u);
  // 19 pending steps stop at the last visible track; the tracks of the closed folder are skipped.
  EXPECT_EQ(testing::parsed(first->answer)["trackName"], "Archive");
  EXPECT_EQ(testing::parsed(first->answer)["steps"], 19);
  EXPECT_EQ(rig.payloads("joystick://result").size(), 1u);
}

// Presses on both axes while the workstation lock is held elsewhere (as by a spot), with the
// session watch polling meanwhile: each axis makes one pass once the lock is free.
TEST(Joystick, BothAxesWaitForTheHeldLockWhileTheWatchPolls) {
  Rig rig(4);
  rig.daw->set_boundaries({kCursor + 10, kCursor + 20, kCursor + 30, kCursor + 40});
  const ks_daw::Link& link = rig.host.state().daw();
  auto guard = rig.host.run_task(link.busy()->lock());
  ASSERT_TRUE(guard.owns());
  rig.host.runtime().spawn_detached("kestrun::daw::watch",
                                    watch(emitter(rig.host.app()), rig.host.state_ptr(), rig.host.clock()));

  std::vector<Pending> downs, rights;
  for (int i = 0; i < 3; ++i) {
    downs.push_back(rig.press("down"));
    rights.push_back(rig.press("right"));
  }
  // Two presses wait for the lock; the other four are folded and answered.
  const auto folded = [&] {
    std::size_t n = 0;
    for (const auto* list : {&downs, &rights})
      for (const auto& p : *list) n += p->done ? 1u : 0u;
    return n;
  };
  ASSERT_TRUE(rig.host.loop().run_until([&] { return folded() == 4; }));
  // The watch reads the workstation beside the waiting presses.
  const auto before = rig.daw->mock().calls().size();
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (rig.daw->mock().calls().size() < before + 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the watch did not poll";
    if (rig.host.clock().sleepers() > 0) rig.host.clock().advance(300ms);
    else std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rig.daw->selects(), 0u);

  guard.release();
  std::vector<Pending> all = downs;
  all.insert(all.end(), rights.begin(), rights.end());
  rig.drive(all);

  const auto outcomes = [](const std::vector<Pending>& list) {
    std::vector<json> out;
    for (const auto& p : list) {
      json got = testing::parsed(p->answer);
      got.erase("tookMs");
      if (got["outcome"] != "folded") out.push_back(got);
    }
    return out;
  };
  EXPECT_EQ(outcomes(downs), (std::vector<json>{{{"direction", "down"}, {"outcome", "track"}, {"trackName", "Music Bus"},
                                                  {"position", nullptr}, {"steps", 3}, {"message", nullptr}}}));
  EXPECT_EQ(outcomes(rights), (std::vector<json>{{{"direction", "right"}, {"outcome", "cursor"}, {"trackName", nullptr},
                                                   {"position", kCursor + 30}, {"steps", 3}, {"message", nullptr}}}));
  EXPECT_EQ(rig.payloads("joystick://result").size(), 2u);
  EXPECT_EQ(rig.daw->selects(), 1u);
}

}  // namespace
}  // namespace kestrun::daw

#pragma GCC diagnostic pop
