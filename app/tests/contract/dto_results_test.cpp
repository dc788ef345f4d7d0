/*
 * Pins the exact JSON text that the result and state records write, the enumeration spellings
 * inside it, and the mapping from a link status to a DawState. The table tests compare whole
 * strings, so key order, null handling and number format are all under test. reel3_on_fx1 is the
 * shared state: one test writes it out, one changes copies of it field by field, and the last one
 * expects it back from a live link status. That last comparison relies on the equality which the
 * field by field test establishes.
 */
#include "contract/dto_results.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "contract/build_info.hpp"
#include "ks_core/json.hpp"
#include "ks_daw/link.hpp"

namespace {

using namespace kestrun::dto;
namespace channels = ks_core::channels;

// JSON has no token for NaN or infinity, so a rate holding one of these has to come out as null or
// the page could not parse the record.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Connected to session "Reel 3" with the cursor on track "FX 1".
DawState reel3_on_fx1() {
  // track_error and error are not set here, so they keep their empty defaults and are written as
  // null.
  DawState s;
  s.link = DawLinkState::connected;
  s.session_name = "Reel 3";
  s.sample_rate = 48000;
  s.bit_depth = 24;
  s.frame_rate = 23.976;
  // The cursor and selection end match the {1000, 2000} range fed to from_status in the last test,
  // so changing them here breaks the rows there that expect this state.
  s.cursor = 1000;
  s.selection_end = 2000;
  s.track_color = "#ff8800";
  s.target_track = "FX 1";
  return s;
}

// The arguments of current() end up as "mock", "startupError" and "startupNotices", in that order.
// The desktop offer is not an argument: it stays null until someone assigns it on the returned
// record, as the last two rows do. The build constants are spelled out literally in the expected
// text, so changing one of them means editing every row.
TEST(BackendInfo, CurrentCarriesTheBuildConstantsAndTheStateFields) {
  struct Case {
    std::string_view what;
    BackendInfo info;
    std::string_view json;
  };
  // The startup error is itself one or two JSON messages joined by a newline, yet it travels as a
  // single string. In the expected text the \n inside the raw literal is therefore a backslash and
  // an n, the escaped form of the real line break in the input, and each inner quote carries a
  // backslash. The notices are an array of such strings, not of objects.
  const Case cases[] = {
      {"opened cleanly", BackendInfo::current(false, std::nullopt, {}),
       R"({"appVersion":"1.0.0-beta.6","buildCommit":"e8c6687","ptslSdk":"2026.11","ipcVersion":21,)"
       R"("mock":false,"startupError":null,"startupNotices":[],"desktop":null})"},
      {"both stores failed, settings line first",
       BackendInfo::current(true,
                            "{\"code\":\"app.settingsDefaults\",\"params\":{}}\n"
                            "{\"code\":\"app.indexOpenFailed\",\"params\":{}}",
                            {R"({"code":"app.joystickKeysMoved","params":{}})"}),
       R"({"appVersion":"1.0.0-beta.6","buildCommit":"e8c6687","ptslSdk":"2026.11","ipcVersion":21,)"
       R"("mock":true,"startupError":"{\"code\":\"app.settingsDefaults\",\"params\":{}}\n)"
       R"({\"code\":\"app.indexOpenFailed\",\"params\":{}}",)"
       R"("startupNotices":["{\"code\":\"app.joystickKeysMoved\",\"params\":{}}"],"desktop":null})"},
      {"a desktop without sound settings", [] {
         auto info = BackendInfo::current(false, std::nullopt, {});
         // The searching member is left out of this initializer, and the expected text shows that
         // its default is false.
         info.desktop = DesktopOffer{.sound_settings = false, .file_manager = true};
         return info;
       }(),
       R"({"appVersion":"1.0.0-beta.6","buildCommit":"e8c6687","ptslSdk":"2026.11","ipcVersion":21,)"
       R"("mock":false,"startupError":null,"startupNotices":[],"desktop":{"soundSettings":false,"fileManager":true,)"
       R"("searching":false}})"},
      {"a desktop still searching", [] {
         auto info = BackendInfo::current(false, std::nullopt, {});
         // Here sound_settings and searching are true and file_manager is false, the reverse of
         // the row above, so a member written under another's key cannot pass both rows.
         info.desktop = DesktopOffer{.sound_settings = true, .file_manager = false, .searching = true};
         return info;
       }(),
       R"({"appVersion":"1.0.0-beta.6","buildCommit":"e8c6687","ptslSdk":"2026.11","ipcVersion":21,)"
       R"("mock":false,"startupError":null,"startupNotices":[],"desktop":{"soundSettings":true,"fileManager":false,)"
       R"("searching":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.info.to_json(), c.json);
    // The written form is valid JSON the page can parse.
    EXPECT_TRUE(ks_core::json::parse(c.info.to_json()).has_value());
  }
  // The same number stands in each expected text above as "ipcVersion", so raising the constant
  // means changing this line and all four rows together.
  EXPECT_EQ(kestrun::build::kIpcVersion, 21u);
}

// Covers the untouched state, the full one, and two states whose frame rate is not a finite
// number. Absent strings are written as null and never dropped, so the page sees the same eleven
// keys in each form.
TEST(DawState, InitialAndFullForms) {
  const DawState full = reel3_on_fx1();
  // Only link and frame_rate differ from the defaults, so the null rate in the expected text can
  // come from nothing but the NaN.
  DawState nan_rate;
  nan_rate.link = DawLinkState::session_closed;
  nan_rate.frame_rate = kNaN;
  DawState inf_rate;
  inf_rate.link = DawLinkState::error;
  // The negative sign checks that both infinities are caught, not just values above some upper
  // bound.
  inf_rate.frame_rate = -kInf;
  // The message is already JSON text, but the record treats it as a plain string: it is written
  // inside quotes with its own quotes escaped, so a reader has to parse it a second time.
  inf_rate.error = R"({"code":"daw.badResponse","params":{}})";

  struct Case {
    std::string_view what;
    DawState state;
    std::string_view json;
  };
  // The frame rate is a floating-point member and keeps its fraction even at zero, giving 0.0,
  // while the integer sample rate and bit depth give a bare 0.
  const Case cases[] = {
      {"initial", DawState{},
       R"({"link":"disconnected","sessionName":null,"sampleRate":0,"bitDepth":0,"frameRate":0.0,"cursor":0,)"
       R"("selectionEnd":0,"trackColor":null,"targetTrack":null,"trackError":null,"error":null})"},
      {"connected", full,
       R"({"link":"connected","sessionName":"Reel 3","sampleRate":48000,"bitDepth":24,"frameRate":23.976,)"
       R"("cursor":1000,"selectionEnd":2000,"trackColor":"#ff8800","targetTrack":"FX 1","trackError":null,)"
       R"("error":null})"},
      {"NaN rate written null", nan_rate,
       R"({"link":"sessionClosed","sessionName":null,"sampleRate":0,"bitDepth":0,"frameRate":null,"cursor":0,)"
       R"("selectionEnd":0,"trackColor":null,"targetTrack":null,"trackError":null,"error":null})"},
      {"infinite rate written null", inf_rate,
       R"({"link":"error","sessionName":null,"sampleRate":0,"bitDepth":0,"frameRate":null,"cursor":0,)"
       R"("selectionEnd":0,"trackColor":null,"targetTrack":null,"trackError":null,)"
       R"("error":"{\"code\":\"daw.badResponse\",\"params\":{}}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.state.to_json(), c.json);
  }
}

// These spellings are part of the wire form. They are not always the C++ names: session_closed
// turns into "sessionClosed".
TEST(DawState, LinkNames) {
  const std::pair<DawLinkState, std::string_view> cases[] = {
      {DawLinkState::disconnected, "disconnected"},
      {DawLinkState::connecting, "connecting"},
      {DawLinkState::connected, "connected"},
      {DawLinkState::session_closed, "sessionClosed"},
      {DawLinkState::error, "error"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(name(s), text);
}

// Each of the eleven fields on its own makes two states unequal, so a changed colour or a
// cleared track error still sends an event.
TEST(DawState, EveryFieldTakesPartInEquality) {
  // The base has a value in every member except the two errors, so each change below replaces or
  // clears something real, or fills an error that was empty.
  const DawState base = reel3_on_fx1();
  // Twelve rows cover eleven fields because the colour appears twice: once replaced by another
  // colour and once removed. The second row checks that a present value differs from an absent
  // one. A new field in DawState needs its own row here, since nothing else would notice it
  // missing from the comparison.
  const std::pair<std::string_view, std::function<void(DawState&)>> cases[] = {
      {"link", [](DawState& d) { d.link = DawLinkState::connecting; }},
      {"sessionName", [](DawState& d) { d.session_name = "t"; }},
      {"sampleRate", [](DawState& d) { d.sample_rate = 44100; }},
      {"bitDepth", [](DawState& d) { d.bit_depth = 16; }},
      {"frameRate", [](DawState& d) { d.frame_rate = 29.97; }},
      {"cursor", [](DawState& d) { d.cursor = 11; }},
      {"selectionEnd", [](DawState& d) { d.selection_end = 21; }},
      {"trackColor", [](DawState& d) { d.track_color = "#112234"; }},
      {"trackColor gone", [](DawState& d) { d.track_color.reset(); }},
      {"targetTrack", [](DawState& d) { d.target_track = "FX 2"; }},
      {"trackError", [](DawState& d) { d.track_error = "x"; }},
      {"error", [](DawState& d) { d.error = "x"; }},
  };
  // Without this check the loop would also pass for an operator that calls any two states
  // different.
  EXPECT_EQ(base, DawState(base));
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    // Each row starts from a fresh copy. Changes piling up in one object would let an earlier
    // difference hide a field that the comparison ignores.
    DawState other = base;
    change(other);
    EXPECT_NE(base, other);
  }
}

// Each record is written once with its optional parts absent and, where it has any, usually once
// with them filled. Numbers within a record are mostly distinct, so two members swapped in the
// writer or in the aggregate order show up as a text difference.
TEST(ResultRecords, GoldenJson) {
  // Starts with the plain form: the members not set here, such as reused, fill and trimmed_before,
  // show their defaults as false, null and 0 in the first row.
  SpotResult spot;
  spot.timeline_start = 480000;
  spot.cursor = 480000;
  spot.sample_rate = 48000;
  spot.frame_rate = 24.0;
  spot.rendered_from = 100;
  spot.rendered_to = 200;
  spot.rendered_name = "Door_01.wav";
  spot.track_name = "FX 1";
  spot.warnings = {"w1"};
  spot.placed_ms = 12;
  spot.total_ms = 40;
  // The copy keeps the positions, names and timings from above, so the second row differs from the
  // first only in the members set below.
  SpotResult spot_full = spot;
  spot_full.frame_rate = kNaN;
  spot_full.reused = true;
  spot_full.over_clip = true;
  spot_full.fades_pending = true;
  // The order is range start, range end, copies, short by. The expected text reads them back as 1,
  // 9, 3 and 2.
  spot_full.fill = FillResult{1, 9, 3, 2};
  spot_full.moved_to = "FX 2";
  spot_full.channel_fit = channels::ChannelFit::stereo_to_mono_left;
  spot_full.whole = true;
  spot_full.trimmed_before = 5;
  spot_full.trimmed_after = 6;

  JoystickResult joy_refused;
  joy_refused.direction = JoyDirection::left;
  joy_refused.outcome = JoyOutcome::refused;
  // A negative count has to keep its sign in the text, also when the move was refused.
  joy_refused.steps = -3;
  joy_refused.message = "m";
  joy_refused.took_ms = 4;
  // Neither the message nor the time taken is set, so the row expects null and 0 for them, while
  // the refused result above leaves the track and position null.
  JoystickResult joy_track;
  joy_track.direction = JoyDirection::down;
  joy_track.outcome = JoyOutcome::track;
  joy_track.track_name = "FX";
  joy_track.position = 96000;
  joy_track.steps = 1;

  // The sound file is written through the model's own writer and the result is pasted into the
  // expected text below. This test therefore checks only how ExternalOpened wraps a file, and a
  // new key in SoundFile does not break it.
  ks_core::model::SoundFile loose;
  loose.id = -7;
  ks_core::json::Writer lw;
  ks_core::model::write(lw, loose);
  // take() is called on an rvalue, so the writer is used up here and must not be written to
  // afterwards.
  const std::string loose_json = std::move(lw).take();

  struct Case {
    std::string_view what;
    std::string got;
    std::string json;
  };
  // The records are built with positional aggregate initialisation, so inserting or reordering a
  // member silently shifts the values behind it when the types still fit. In the scan done row the
  // counts run 1 to 6 for that reason: found 1, added 2, updated 3, marked offline 4, errors 5,
  // time 6. All to_json calls run while this table is being built, before the first comparison.
  const Case cases[] = {
      {"spot, absent parts null", spot.to_json(),
       R"({"timelineStart":480000,"cursor":480000,"sampleRate":48000,"frameRate":24.0,"renderedFrom":100,)"
       R"("renderedTo":200,"renderedName":"Door_01.wav","reused":false,"trackName":"FX 1","trimmedBefore":0,)"
       R"("trimmedAfter":0,"overClip":false,"warnings":["w1"],"placedMs":12,"totalMs":40,"fadesPending":false,)"
       R"("fill":null,"movedTo":null,"channelFit":null,"whole":false})"},
      {"spot, every part, NaN rate", spot_full.to_json(),
       R"({"timelineStart":480000,"cursor":480000,"sampleRate":48000,"frameRate":null,"renderedFrom":100,)"
       R"("renderedTo":200,"renderedName":"Door_01.wav","reused":true,"trackName":"FX 1","trimmedBefore":5,)"
       R"("trimmedAfter":6,"overClip":true,"warnings":["w1"],"placedMs":12,"totalMs":40,"fadesPending":true,)"
       R"("fill":{"rangeStart":1,"rangeEnd":9,"copies":3,"shortBy":2},"movedTo":"FX 2",)"
       R"("channelFit":"stereoToMonoLeft","whole":true})"},
      {"fades", SpotFades{2, {"Fade In"}, {}, 7, std::nullopt}.to_json(),
       R"({"total":2,"presets":["Fade In"],"warnings":[],"tookMs":7,"movedTo":null})"},
      {"fades moved", SpotFades{0, {}, {"a", "b"}, 0, "FX 3"}.to_json(),
       R"({"total":0,"presets":[],"warnings":["a","b"],"tookMs":0,"movedTo":"FX 3"})"},
      {"joystick refused", joy_refused.to_json(),
       R"({"direction":"left","outcome":"refused","trackName":null,"position":null,"steps":-3,"message":"m",)"
       R"("tookMs":4})"},
      {"joystick track", joy_track.to_json(),
       R"({"direction":"down","outcome":"track","trackName":"FX","position":96000,"steps":1,"message":null,)"
       R"("tookMs":0})"},
      {"global joystick", GlobalJoystickStatus{true, {"p"}}.to_json(), R"({"active":true,"problems":["p"]})"},
      {"global joystick none", GlobalJoystickStatus{}.to_json(), R"({"active":false,"problems":[]})"},
      {"external, nothing opened", ExternalOpened{{}, {"p"}}.to_json(), R"({"files":[],"problems":["p"]})"},
      {"external, one file", ExternalOpened{{loose}, {}}.to_json(),
       R"({"files":[)" + loose_json + R"(],"problems":[]})"},
      {"export", ExportResult{"/out/a \"b\".wav", true}.to_json(), R"({"path":"/out/a \"b\".wav","copied":true})"},
      {"cache", CacheInfo{1, 2, 3, "/c"}.to_json(),
       R"({"detailsBytes":1,"sketchesBytes":2,"limitBytes":3,"folder":"/c"})"},
      {"sync marker", SyncPoint{5, "marker", "Hit"}.to_json(), R"({"sample":5,"kind":"marker","marker":"Hit"})"},
      {"sync peak", SyncPoint{6, "peak", std::nullopt}.to_json(), R"({"sample":6,"kind":"peak","marker":null})"},
      {"added folder", AddedFolder{"/lib", true}.to_json(), R"({"path":"/lib","queued":true})"},
      {"scan progress, no library yet", ScanProgress{std::nullopt, "/lib", "walk", 3, 10, std::nullopt}.to_json(),
       R"({"libraryId":null,"rootPath":"/lib","phase":"walk","count":3,"totalEstimate":10,"current":null})"},
      {"scan progress", ScanProgress{-2, "/lib", "headers", 4, 10, "/lib/a.wav"}.to_json(),
       R"({"libraryId":-2,"rootPath":"/lib","phase":"headers","count":4,"totalEstimate":10,)"
       R"("current":"/lib/a.wav"})"},
      {"scan done", ScanDone{7, "/lib", "Lib", 1, 2, 3, 4, 5, 6, std::nullopt}.to_json(),
       R"({"libraryId":7,"rootPath":"/lib","name":"Lib","found":1,"added":2,"updated":3,"markedOffline":4,)"
       R"("errors":5,"tookMs":6,"error":null})"},
      {"scan done failed", ScanDone{std::nullopt, "/x", "x", 0, 0, 0, 0, 0, 0, "e"}.to_json(),
       R"({"libraryId":null,"rootPath":"/x","name":"x","found":0,"added":0,"updated":0,"markedOffline":0,)"
       R"("errors":0,"tookMs":0,"error":"e"})"},
      {"sketches", SketchesProgress{3, 9, true}.to_json(), R"({"count":3,"total":9,"running":true})"},
      {"root relocated", RootChange{1, "Lib", "relocated", "/a", "/b"}.to_json(),
       R"({"libraryId":1,"name":"Lib","kind":"relocated","from":"/a","to":"/b"})"},
      {"root offline", RootChange{2, "L", "offline", std::nullopt, std::nullopt}.to_json(),
       R"({"libraryId":2,"name":"L","kind":"offline","from":null,"to":null})"},
      {"playback", PlaybackPosition{-4, 512, true, false}.to_json(),
       R"({"fileId":-4,"position":512,"playing":true,"ended":false})"},
      {"playback idle", PlaybackPosition{}.to_json(), R"({"fileId":null,"position":0,"playing":false,"ended":false})"},
      {"speech final", SpeechEvent{SpeechKind::final_text, "door", std::nullopt, std::nullopt}.to_json(),
       R"({"kind":"final","text":"door","problem":null,"detail":null})"},
      {"speech error", SpeechEvent{SpeechKind::error, std::nullopt, SpeechProblem::no_on_device_model, "d"}.to_json(),
       R"({"kind":"error","text":null,"problem":"noOnDeviceModel","detail":"d"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.json);
  }
}

// Covers the enumerators that no record in the golden table uses. Left, down, refused, track,
// final, error and noOnDeviceModel are pinned there, the rest here, so a new enumerator needs a
// row in one of the two places.
TEST(ResultRecords, EnumerationSpellings) {
  // The left column stores views of what name() returns, so the text behind them has to live
  // longer than this initialiser.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {name(JoyDirection::up), "up"},
      {name(JoyDirection::right), "right"},
      {name(JoyOutcome::cursor), "cursor"},
      {name(JoyOutcome::edge), "edge"},
      {name(JoyOutcome::folded), "folded"},
      {name(SpeechKind::listening), "listening"},
      {name(SpeechKind::partial), "partial"},
      {name(SpeechKind::stopped), "stopped"},
      {name(SpeechProblem::denied), "denied"},
      {name(SpeechProblem::mic_denied), "micDenied"},
      {name(SpeechProblem::restricted), "restricted"},
      {name(SpeechProblem::unavailable), "unavailable"},
      {name(SpeechProblem::unsupported), "unsupported"},
      {name(SpeechProblem::failed), "failed"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace

// Checks how each alternative of the link status turns into the flat state. The unnamed namespace
// is already closed, but its names remain visible in this source file, which is why reel3_on_fx1
// and DawState still resolve.
TEST(DawState, FromEachLinkStatus) {
  namespace link = ks_daw::link;
  // The three messages differ, so a message landing in the wrong field, or one swapped for
  // another, fails the comparison.
  const std::string not_running = R"({"code":"daw.notRunning","params":{}})";
  const std::string failed = R"({"code":"daw.badResponse","params":{"reason":"x"}})";
  const std::string no_track = R"({"code":"daw.noTrackSelected","params":{}})";
  ks_daw::DawSession session;
  // The status carries a path, not a name. The expected session_name is "Reel 3", without the
  // directories before it and without the .ptx ending.
  session.path = "/Volumes/Work/Reel 3/Reel 3.ptx";
  session.sample_rate = 48000;
  session.bit_depth = 24;
  session.frame_rate = 23.976;
  ks_daw::TrackRef track;
  // The track id has no counterpart in DawState and does not affect the result; only the name and
  // colour are carried over.
  track.id = "t1";
  track.name = "FX 1";
  track.color = "#ff8800";
  ks_daw::TrackRef plain = track;
  plain.color = std::nullopt;

  const DawState on_track = reel3_on_fx1();
  DawState colourless = on_track;
  colourless.track_color = std::nullopt;
  // A selection of {5000, 4000} ends before it starts. The end is raised to the start, giving 5000
  // and 5000, so a state never shows a negative length in this case.
  DawState backwards = on_track;
  backwards.cursor = 5000;
  backwards.selection_end = 5000;
  // A missing target track is not a lost connection: the link stays connected and the session,
  // cursor and selection are kept. The reason goes to track_error, while error stays empty.
  DawState trackless = on_track;
  trackless.target_track = std::nullopt;
  trackless.track_color = std::nullopt;
  trackless.track_error = no_track;
  // The default link is already disconnected, so only the message has to be added.
  DawState disconnected;
  disconnected.error = not_running;
  // No open session is an ordinary condition and carries no message, so only the link value tells
  // it apart from the initial state.
  DawState closed;
  closed.link = DawLinkState::session_closed;
  DawState error;
  error.link = DawLinkState::error;
  error.error = failed;

  struct Case {
    std::string_view what;
    link::LinkStatus status;
    DawState want;
  };
  // A connected status holds the session, then either a track or the reason there is none, then
  // the selection as start and end.
  const Case cases[] = {
      {"not running", link::NotRunning{not_running}, disconnected},
      {"no session", link::NoSession{}, closed},
      {"other error", link::Failed{failed}, error},
      {"on a track", link::Connected{session, track, {1000, 2000}}, on_track},
      {"track without colour", link::Connected{session, plain, {1000, 2000}}, colourless},
      {"end before start", link::Connected{session, track, {5000, 4000}}, backwards},
      {"no target track", link::Connected{session, std::unexpected(no_track), {1000, 2000}}, trackless},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole states are compared, so a field that should have stayed at its default is checked as
    // well as the ones that were mapped.
    EXPECT_EQ(DawState::from_status(c.status), c.want);
  }
  // Only the track colour differs: still a change worth an event.
  EXPECT_NE(DawState::from_status(link::Connected{session, track, {1000, 2000}}),
            DawState::from_status(link::Connected{session, plain, {1000, 2000}}));
}
