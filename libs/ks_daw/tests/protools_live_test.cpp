// The live adapter end to end: LiveTransport against the loopback stand-in for Pro Tools.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ks_core/message.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_daw/protools/commands.hpp"
#include "ks_daw/protools/live.hpp"
#include "ks_daw/protools/protools.hpp"
#include "ks_daw/tests/fake_ptsl.hpp"
#include "ks_runtime/runtime.hpp"
#include "ks_runtime/tests/support.hpp"
#include "print.hpp"

namespace {

using namespace std::chrono_literals;
namespace commands = ks_daw::protools::commands;
using ks_daw::DawError;
using ks_daw::protools::live::LiveTransport;
using ks_daw::testing::FakePtsl;
using ks_runtime::testing::run;
using Live = ks_daw::protools::ProTools<LiveTransport>;

// Asks for a clip at 48000..96000 with 960 samples added at either end, so the render begins at
// 48000 - 960 = 47040. The export text scripted in the test below has to agree with these numbers,
// or the head fade would count as missing too.
ks_daw::SpotRequest door_request() {
  ks_spot::SpotPlan plan;
  plan.clip_start = 48000;
  plan.clip_len = 48000;
  plan.render_start = 47040;
  plan.head_ext = 960;
  plan.tail_ext = 960;
  plan.head_edge = 960;
  plan.tail_edge = 960;
  ks_daw::SpotRequest request("/S/Audio Files/door.wav", 1, plan,
                              ks_daw::TrackRef{"t-1", "SFX 1", std::nullopt, ks_daw::TrackFormat::mono()});
  request.restore = ks_daw::TimelineSelection{48000, 96000};
  return std::move(request)
      .restoring_tracks({"SFX 1", "SFX 2"})
      .with_fade_in_preset("KS Lin In")
      .with_fade_out_preset("KS Lin Out");
}

TEST(ProToolsLive, ConnectsSpotsAndMakesTheFades) {
  const ks_core::testing::TempDir dir;
  const auto film = (dir / "Film.ptx").string();
  // connect() checks the path that the host names against the disk, so the file has to exist
  // before the call.
  std::ofstream(film) << "session";
  FakePtsl fake;
  fake.reply(commands::register_connection, {.body = R"({"session_id":"s-1"})"});
  fake.reply(commands::get_session_path, {.body = R"({"session_path":{"path":")" + film + R"("}})"});
  fake.reply(commands::get_session_sample_rate, {.body = R"({"sample_rate":"SRate_48000"})"});
  fake.reply(commands::get_session_bit_depth, {.body = R"({"current_setting":"BDepth_24"})"});
  fake.reply(commands::get_session_time_code_rate, {.body = R"({"current_setting":"STCRate_Fps25"})"});
  fake.reply(commands::import_audio_to_clip_list,
             {.body = R"({"file_list":[{"destination_file_list":[{"file_id":"F-9"}]}]})"});
  fake.reply(commands::create_audio_clips, {.body = R"({"clip_list":[{"clip_ids":["C-1"]}]})"});
  fake.reply(commands::get_edit_mode_options,
             {.body = R"({"edit_mode_options":{"link_timeline_and_edit_selection":false}})"});
  // Reports a fade in at 47040..48000, which is the head of door_request(), and no fade out. The
  // later check therefore finds just the tail fade missing.
  fake.reply(commands::export_session_info_as_text,
             {.body = R"({"session_info":"TRACK NAME:\tSFX 1\n1\t1\t(fade in)\t47040\t48000\t960\tUnmuted\n"})"});
  ks_runtime::Runtime rt;
  const Live daw(LiveTransport(fake.address(), 5s));

  const auto session = run(rt, daw.connect());
  ASSERT_TRUE(session && *session) << (session ? session->error().display() : "no answer");
  EXPECT_EQ((*session)->path, film);
  EXPECT_EQ((*session)->sample_rate, 48000u);
  EXPECT_EQ((*session)->frame_rate, 25.0);
  EXPECT_EQ((*session)->host, (ks_daw::HostVersion{2025, 6, 0}));

  const auto spotted = run(rt, daw.spot(door_request()));
  ASSERT_TRUE(spotted && *spotted) << (spotted ? spotted->error().display() : "no answer");
  EXPECT_EQ((*spotted)->clip_ids, std::vector<std::string>{"C-1"});
  EXPECT_TRUE((*spotted)->target.texts.empty());
  EXPECT_EQ((*spotted)->step_count, 5u);
  ASSERT_TRUE((*spotted)->fades);

  // spot() hands the fades back as a job of their own and leaves making them to this second call.
  // That is why the fade commands come after the tracks are restored (73) in the list below.
  const auto fades = run(rt, daw.fades(*(*spotted)->fades));
  ASSERT_TRUE(fades && *fades) << (fades ? fades->error().display() : "no answer");
  EXPECT_EQ(**fades, std::vector<std::string>{ks_core::UiMessage("spot.fadeMissing")
                                                  .with("preset", "KS Lin Out")
                                                  .with("kind", "out")
                                                  .with("count", "1")
                                                  .wire()});

  // The last row reads the options (79), switches the link on (80), selects a range and makes a
  // fade twice (81, 7), restores the selection (81), puts the options back (80) and exports the
  // text for the check (30).
  EXPECT_EQ(fake.commands(), (std::vector<std::int32_t>{70, 43, 35, 36, 38,     // connect
                                                        123, 127, 124, 81, 73,  // spot
                                                        79, 80, 81, 7, 81, 7, 81, 80, 30}));
  const auto got = fake.received();
  // Connecting took requests 0 to 4 and the import was 5, so 6 creates the clips and 7 places
  // them. Each must carry the id that the reply before it gave.
  EXPECT_EQ(got[6].body.find(R"("file_id":"F-9")") == std::string::npos, false) << got[6].body;
  EXPECT_EQ(got[7].body.find(R"("src_clips":["C-1"])") == std::string::npos, false) << got[7].body;
  EXPECT_EQ(got[7].session_id, "s-1");
}

TEST(ProToolsLive, RestoringTheSelectionIsCutByTheTransportsOwnTimeOut) {
  FakePtsl fake;
  // The hold is queued for one call of this command, so the warm-up below sends a different
  // command and leaves it untouched.
  fake.reply_once(commands::set_timeline_selection, {.hold = true});
  ks_runtime::Runtime rt;
  LiveTransport transport(fake.address(), 300ms);
  // The limit also bounds making the connection, which a loaded machine can take longer than
  // 0.3 s for: the channel is opened first (a timed-out call keeps it), so only the call under
  // test can meet the limit.
  bool connected = false;
  for (int attempt = 0; attempt < 20 && !connected; ++attempt)
    if (const auto warm = run(rt, transport.send(commands::get_session_path, "{}"))) connected = warm->has_value();
  ASSERT_TRUE(connected) << "no call got through within 0.3 s in 20 tries";
  const Live daw(std::move(transport));
  const auto got = run(rt, daw.restore_selection(480, 480));
  // The outer value tells whether run() got an answer at all, the inner one is the adapter's
  // result. It has to be the error made by the transport's 300 ms limit, which the message prints
  // as 0.3 s.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), DawError::not_running("SetTimelineSelection без ответа дольше 0.3 с"));
  fake.release();
}

}  // namespace
