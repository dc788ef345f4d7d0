// The link over the live adapter and the loopback stand-in for Pro Tools: what reaches the wire.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <iterator>
#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ks_core/json.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_daw/link.hpp"
#include "ks_daw/protools/commands.hpp"
#include "ks_daw/protools/live.hpp"
#include "ks_daw/protools/protools.hpp"
#include "ks_daw/session_files.hpp"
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

// What the stand-in render of a spot was asked for.
struct RenderSeen {
  std::filesystem::path folder;
  std::uint32_t session_rate = 0;
  std::uint16_t bit_depth = 0;
};

// A spot of a mono file through the link: planned at the cursor for 4800 samples, rendered by a
// stand-in that makes the session's audio files folder and an empty file in it, as the real
// render does, then placed by the live adapter.
ks_runtime::Task<std::expected<ks_daw::Spotted, ks_daw::DawError>> spot_one(Link& link,
                                                                            std::optional<RenderSeen>& seen) {
  ks_daw::SpotJob job;
  job.channel_count = 1;
  job.sample_rate = 48000;
  job.decoded_len = 48000;
  job.file_name = "boom.wav";
  job.neighbours = ks_daw::NeighbourPolicy::overlay;
  ks_daw::Planning planning = [](const ks_daw::PlanningInput& in) -> std::expected<ks_daw::Planned, ks_daw::DawError> {
    ks_daw::Planned p;
    p.channels = in.channels;
    p.output_channels = 1;
    p.file_rate = in.session.sample_rate;
    p.plan.clip_start = in.prepared.selection.in_time;
    p.plan.clip_len = 4800;
    p.plan.render_to = 4800;
    p.plan.file_rate = in.session.sample_rate;
    p.plan.session_rate = in.session.sample_rate;
    return p;
  };
  ks_daw::RenderStep render = [&seen](ks_daw::Spotter&, ks_daw::RenderInput in) {
    seen = RenderSeen{in.folder, in.session_rate, in.bit_depth};
    auto run = [](std::filesystem::path folder) -> ks_runtime::Task<std::expected<ks_daw::RenderedFile, std::string>> {
      if (auto made = ks_daw::session_files::make_audio_files_folder(folder); !made)
        co_return std::unexpected(std::move(made.error()));
      std::ofstream(folder / "boom_KS1.wav") << "";
      co_return ks_daw::RenderedFile{folder / "boom_KS1.wav", false};
    };
    return ks_daw::RenderHalf{run(in.folder), [](const std::filesystem::path&) {}};
  };
  return link.spot(std::move(job), std::move(planning), std::move(render));
}

// What a spot needs of the workstation besides the session.
void script_spot(FakePtsl& fake) {
  fake.reply(commands::get_edit_mode, {.body = R"({"current_setting":"EMode_Slip"})"});
  fake.reply(commands::import_audio_to_clip_list,
             {.body = R"({"file_list":[{"destination_file_list":[{"file_id":"F-9"}]}]})"});
  fake.reply(commands::create_audio_clips, {.body = R"({"clip_list":[{"clip_ids":["C-1"]}]})"});
  fake.reply(commands::get_edit_mode_options,
             {.body = R"({"edit_mode_options":{"link_timeline_and_edit_selection":false}})"});
}

// The spot went to the session that was open a poll ago: rendered at its rate into its folder
// and imported into the one the user had switched to, even when that one was refused. Now the
// spot reads the session path first.
TEST(LinkLive, ASpotAfterASessionSwitchGoesToTheNewSessionOrIsRefused) {
  struct Case {
    std::string_view what;
    std::string_view file;  // the new session's file, in a folder of its own
    std::string_view rate;  // its GetSessionSampleRate answer
    std::string_view code;  // the spot's error; empty: spotted
  };
  const Case cases[] = {
      {"a session at 96 kHz", "Other.ptx", "SRate_96000", ""},
      {"a session with its extension in capitals", "Other.PTX", "SRate_44100", ""},
      {"a file of the user's that is no session", ".bashrc", "SRate_96000", "daw.badResponse"},
      {"a session whose rate cannot be read", "Other.ptx", "SRate_4294967295", "daw.badResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LiveRig rig;
    script_session(rig.fake, rig.session);
    script_spot(rig.fake);
    const auto first = ks_runtime::testing::run(rig.rt, rig.link.poll(true));
    ASSERT_TRUE(first && std::holds_alternative<ks_daw::link::Connected>(*first));

    // The user opens another session in Pro Tools; no poll comes before the spot.
    const ks_core::testing::TempDir other;
    const auto file = other / std::string(c.file);
    std::ofstream(file) << "session";
    rig.fake.reply(commands::get_session_path, {.body = path_body(file.string())});
    rig.fake.reply(commands::get_session_sample_rate, {.body = R"({"sample_rate":")" + std::string(c.rate) + R"("})"});
    rig.fake.reply(commands::get_session_bit_depth, {.body = R"({"current_setting":"BDepth_32Float"})"});
    std::optional<RenderSeen> seen;
    auto got = ks_runtime::testing::run(rig.rt, spot_one(rig.link, seen));
    ASSERT_TRUE(got);
    EXPECT_FALSE(std::filesystem::exists(rig.session.dir / "Audio Files")) << "nothing in the old session";
    if (!c.code.empty()) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(ui(got->error()).code, c.code);
      EXPECT_FALSE(seen) << "no render";
      EXPECT_FALSE(std::filesystem::exists(other / "Audio Files")) << "nothing beside the refused file";
      for (const auto command : rig.fake.commands()) EXPECT_NE(command, commands::import_audio_to_clip_list);
      continue;
    }
    ASSERT_TRUE(*got) << got->error().display();
    (*got)->tail.guard.release();
    EXPECT_EQ((*got)->report.session.path, file);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->folder, other / "Audio Files");
    EXPECT_EQ(seen->session_rate, c.rate == "SRate_96000" ? 96000u : 44100u);
    EXPECT_EQ(seen->bit_depth, 32u);
    EXPECT_TRUE(std::filesystem::exists(other / "Audio Files" / "boom_KS1.wav"));
    const auto received = rig.fake.received();
    const auto import = std::find_if(received.begin(), received.end(), [](const FakePtsl::Received& r) {
      return r.command == commands::import_audio_to_clip_list;
    });
    ASSERT_NE(import, received.end());
    EXPECT_NE(import->body.find((other / "Audio Files" / "boom_KS1.wav").string()), std::string::npos) << import->body;
  }
}

// A user-owned file that is no session (its name does not end in ".ptx") passed as one, and a
// peer on the scripting port had the spot make "Audio Files" and its render in the home folder.
TEST(LinkLive, ASpotIntoAFileThatIsNoSessionIsRefusedAndMakesNothing) {
  LiveRig rig;
  script_session(rig.fake, rig.session);
  script_spot(rig.fake);
  const auto bashrc = rig.session.dir / ".bashrc";
  std::ofstream(bashrc) << "alias ls='ls -F'";
  rig.fake.reply(commands::get_session_path, {.body = path_body(bashrc.string())});
  ks_core::log::ScopedCapture log;
  std::optional<RenderSeen> seen;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto got = ks_runtime::testing::run(rig.rt, spot_one(rig.link, seen));
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error(), ks_daw::DawError::bad_response("файл сессии не «.ptx»: «" + bashrc.string() + "»",
                                                            "GetSessionPath", commands::get_session_path));
    const auto polled = ks_runtime::testing::run(rig.rt, rig.link.poll(true));
    ASSERT_TRUE(polled);
    EXPECT_EQ(code_of(*polled), "daw.badResponse");
  }
  EXPECT_FALSE(seen);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rig.session.dir.path()), {}), 2) << "Film.ptx and .bashrc";
  std::size_t warned = 0;
  for (const auto& r : log->records())
    if (r.message == "сессия не прочитана") ++warned;
  EXPECT_EQ(warned, 1u) << "once for the series";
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
