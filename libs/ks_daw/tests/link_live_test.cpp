// The link over the live adapter and the loopback stand-in for Pro Tools: what reaches the wire.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ks_core/json.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_daw/link.hpp"
#include "ks_daw/protools/commands.hpp"
#include "ks_daw/protools/live.hpp"
#include "ks_daw/protools/protools.hpp"
#include "ks_daw/tests/fake_ptsl.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/runtime.hpp"
#include "ks_runtime/tests/support.hpp"
#include "print.hpp"

namespace {

using namespace std::chrono_literals;
namespace commands = ks_daw::protools::commands;
using ks_core::UiMessage;
using ks_daw::FadeJob;
using ks_daw::FadeKind;
using ks_daw::FadeOp;
using ks_daw::link::Link;
using ks_daw::protools::live::LiveTransport;
using ks_daw::testing::FakePtsl;
using ks_runtime::ManualClock;
using ks_runtime::testing::eventually;
using ks_runtime::testing::Pending;
using Live = ks_daw::protools::ProTools<LiveTransport>;

std::string path_body(const std::string& path) {
  ks_core::json::Writer w;
  w.begin_object().key("session_path").begin_object().key("path").string(path).end_object().end_object();
  return std::move(w).take();
}

// A session file of the user's in a folder of its own.
struct SessionFile {
  SessionFile() { std::ofstream(file()) << "session"; }
  [[nodiscard]] std::string file() const { return (dir / "Film.ptx").string(); }
  ks_core::testing::TempDir dir;
};

void script_session(FakePtsl& fake, const SessionFile& session) {
  fake.reply(commands::register_connection, {.body = R"({"session_id":"s-1"})"});
  fake.reply(commands::get_session_path, {.body = path_body(session.file())});
  fake.reply(commands::get_session_sample_rate, {.body = R"({"sample_rate":"SRate_48000"})"});
  fake.reply(commands::get_session_bit_depth, {.body = R"({"current_setting":"BDepth_24"})"});
  fake.reply(commands::get_session_time_code_rate, {.body = R"({"current_setting":"STCRate_Fps25"})"});
  fake.reply(commands::get_track_list,
             {.body = R"({"track_list":[{"id":"t-1","name":"SFX 1","type":"TType_Audio","format":"TFormat_Mono",)"
                      R"("index":1,"track_attributes":{"is_selected":"SetExplicitly"}}]})"});
  fake.reply(commands::get_timeline_selection, {.body = R"({"in_time":"100","out_time":"200"})"});
}

// A link on its own manual clock over the live adapter, whose command limits run on another
// manual clock that never moves: only the link's deadline decides here.
struct LiveRig {
  SessionFile session;
  FakePtsl fake;
  std::shared_ptr<ManualClock> adapter_clock = std::make_shared<ManualClock>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Link link{std::make_shared<Live>(LiveTransport(fake.address(), 5s), adapter_clock), clock};
  ks_runtime::Runtime rt;
};

FadeJob fades(std::size_t n) {
  FadeJob job{ks_daw::TimelineSelection{48000, 96000}, {}, "SFX 1"};
  for (std::size_t i = 0; i < n; ++i) job.ops.push_back(FadeOp{"KS Lin In", 1000 * i, 1000 * i + 960, FadeKind::in});
  return job;
}

TEST(LinkLive, TwoFullPollsOnTheWire) {
  LiveRig rig;
  script_session(rig.fake, rig.session);
  const auto first = ks_runtime::testing::run(rig.rt, rig.link.poll(true));
  const auto second = ks_runtime::testing::run(rig.rt, rig.link.poll(true));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(std::holds_alternative<ks_daw::link::Connected>(*second)) << second->index();
  const auto& status = std::get<ks_daw::link::Connected>(*second);
  EXPECT_EQ(status.target, (ks_daw::TrackRef{"t-1", "SFX 1", std::nullopt, ks_daw::TrackFormat::mono()}));
  EXPECT_EQ(status.cursor, (ks_daw::TimelineSelection{100, 200}));
  EXPECT_EQ(rig.fake.commands(), (std::vector<std::int32_t>{70, 43, 35, 36, 38,  // connect
                                                            43, 3, 3, 82,        // path, target, tracks, cursor
                                                            43, 3, 82}));
}

std::string code_of(const ks_daw::link::LinkStatus& status) {
  const std::string* wire = nullptr;
  if (const auto* f = std::get_if<ks_daw::link::Failed>(&status)) wire = &f->message;
  if (const auto* n = std::get_if<ks_daw::link::NotRunning>(&status)) wire = &n->message;
  if (wire == nullptr) return "(status " + std::to_string(status.index()) + ")";
  const auto message = UiMessage::read(*wire);
  return message ? message->code : *wire;
}

// Whoever answers on the scripting port: each hostile reply to one poll is its coded error (a
// deep error list used to kill the process, a non-Response was read as a reply, any path or
// 32-bit rate was taken), and the next poll connects as before.
TEST(LinkLive, AHostilePeerGetsCodedErrorsAndTheNextPollWorks) {
  struct Case {
    std::string_view what;
    std::int32_t command;
    std::function<std::optional<FakePtsl::Reply>(const SessionFile&)> reply;  // none: the row cannot run here
    std::string_view code;
  };
  const auto deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const Case cases[] = {
      {"a million-deep error list", commands::get_session_path,
       [&](const SessionFile&) { return FakePtsl::Reply{.errors = R"({"errors":[{"is_warning":)" + deep + "}]}"}; },
       "daw.badResponse"},
      {"an 8 MiB reply", commands::get_session_path,
       [](const SessionFile&) { return FakePtsl::Reply{.body = std::string(8u << 20U, ' ')}; }, "daw.notRunning"},
      {"bytes that are no Response", commands::register_connection,
       [](const SessionFile&) { return FakePtsl::Reply{.raw = std::string("\xff\xff\xff\xff\x0f\x01", 6)}; },
       "daw.notRunning"},
      {"a relative session path", commands::get_session_path,
       [](const SessionFile&) { return FakePtsl::Reply{.body = path_body("S/Film.ptx")}; }, "daw.badResponse"},
      {"a missing session file", commands::get_session_path,
       [](const SessionFile& s) { return FakePtsl::Reply{.body = path_body((s.dir / "Gone.ptx").string())}; },
       "daw.badResponse"},
      {"another user's session file", commands::get_session_path,
       [](const SessionFile& s) {
         const auto file = (s.dir / "Theirs.ptx").string();
         std::ofstream(file) << "session";
         // Only root can give a file away; the owner check itself is also covered with an
         // injected owner in the adapter's tests.
         if (::chown(file.c_str(), 65534, 65534) != 0) return std::optional<FakePtsl::Reply>();
         return std::optional(FakePtsl::Reply{.body = path_body(file)});
       },
       "daw.badResponse"},
      {"a rate of 4294967295 Hz", commands::get_session_sample_rate,
       [](const SessionFile&) { return FakePtsl::Reply{.body = R"({"sample_rate":"SRate_4294967295"})"}; },
       "daw.badResponse"},
  };
  LiveRig rig;
  script_session(rig.fake, rig.session);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = c.reply(rig.session);
    if (!reply) {
      std::cout << "[ SKIPPED  ] row «" << c.what << "»: cannot give a file to another user\n";
      continue;
    }
    rig.fake.reply_once(c.command, std::move(*reply));
    rig.link.forget();
    const auto refused = ks_runtime::testing::run(rig.rt, rig.link.poll(true));
    ASSERT_TRUE(refused);
    EXPECT_EQ(code_of(*refused), c.code);
    const auto next = ks_runtime::testing::run(rig.rt, rig.link.poll(true));
    ASSERT_TRUE(next);
    ASSERT_TRUE(std::holds_alternative<ks_daw::link::Connected>(*next)) << code_of(*next);
    EXPECT_EQ(std::get<ks_daw::link::Connected>(*next).session.path, rig.session.file());
  }
}

TEST(LinkLive, FadesPastTheDeadlineSendNothingMoreThenTheCursorMovesRight) {
  LiveRig rig;
  rig.fake.reply_once(commands::create_fades_based_on_preset, {.hold = true});
  auto guard = ks_runtime::testing::run(rig.rt, rig.link.busy()->lock());
  ASSERT_TRUE(guard);
  Pending<ks_daw::Finished> finishing(rig.rt, rig.link.finish({fades(2), std::move(*guard), 480000},
                                                              rig.clock->sleep_for(20500ms), ks_daw::AfterSpot::right));
  ASSERT_TRUE(rig.fake.wait_held(1));
  ASSERT_TRUE(eventually([&] { return rig.clock->sleepers() >= 1; }));
  rig.clock->advance(20500ms);
  const auto got = finishing.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->warnings, (std::vector<std::string>{UiMessage("spot.fadesTimeout").wire()}));
  ASSERT_TRUE(got->step);
  EXPECT_EQ(*got->step, (std::expected<ks_daw::NavOutcome, ks_daw::DawError>(ks_daw::CursorMoved{480000, 1})));
  // The held fade was the last fade command: then the selection back, then the cursor.
  EXPECT_TRUE(rig.fake.wait_cancelled(1));
  const auto received = rig.fake.received();
  EXPECT_EQ(rig.fake.commands(), (std::vector<std::int32_t>{79, 81, 7, 81, 81}));
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[3].body, R"({"location_type":"TLType_Samples","in_time":"48000","out_time":"96000"})");
  EXPECT_EQ(received[4].body, R"({"location_type":"TLType_Samples","in_time":"480000","out_time":"480000"})");
}

TEST(LinkLive, TheCursorMovesRightAfterTheFades) {
  LiveRig rig;
  const auto got = ks_runtime::testing::run(
      rig.rt, rig.link.finish({fades(1), {}, 480000}, rig.clock->sleep_for(20250ms), ks_daw::AfterSpot::right));
  ASSERT_TRUE(got);
  for (const auto& w : got->warnings) EXPECT_NE(w, UiMessage("spot.fadesTimeout").wire());
  const auto received = rig.fake.received();
  EXPECT_EQ(rig.fake.commands(), (std::vector<std::int32_t>{79, 81, 7, 30, 81, 81}));
  ASSERT_EQ(received.size(), 6u);
  EXPECT_EQ(received[5].body, R"({"location_type":"TLType_Samples","in_time":"480000","out_time":"480000"})");
}

}  // namespace
