// The DAW events: what the emitter handle, the three sends and the step hook put out, and what
// they keep back.
#include "daw/events.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contract/dto_results.hpp"
#include "contract/ipc.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_daw/error.hpp"
#include "ks_daw/mock/mock_daw.hpp"
#include "ks_daw/types.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "state/state.hpp"

namespace kestrun::daw {
namespace {

using nlohmann::json;
using Step = std::expected<ks_daw::NavOutcome, ks_daw::DawError>;

// The log records of this area; other threads of the state may log meanwhile.
std::vector<ks_core::log::Record> daw_records(ks_core::log::ScopedCapture& log) {
  std::vector<ks_core::log::Record> out;
  for (auto& r : log->records())
    if (r.target == "kestrun::daw") out.push_back(std::move(r));
  return out;
}

// An unknown name records a failure but lets the caller go on with an empty track, since a fatal
// assertion needs a function that returns void.
ks_daw::NavTrack demo_track(std::string_view name) {
  for (auto& t : ks_daw::mock::demo_tracks())
    if (t.name == name) return t;
  ADD_FAILURE() << "no demo track " << name;
  return {};
}

// A state whose stored DAW state is a connected session targeting "SFX 3", and an emitter that
// records.
struct Rig {
  // Member order matters: the directory outlives the state opened in it, and the recorder is made
  // before the emitter built on it and destroyed after it.
  ks_core::testing::TempDir dir;
  std::shared_ptr<state::AppState> state = state::AppState::open(dir.path(), true);
  ipc::RecordingEmitter sent;
  Emitter emit{sent};

  Rig() {
    dto::DawState connected;
    connected.link = dto::DawLinkState::connected;
    connected.session_name = "Kestrun Demo";
    connected.sample_rate = 48000;
    // The target is dereferenced at once, so the seeding track has to be one that has a target.
    const auto target = demo_track("SFX 3").target();
    connected.target_track = target->name;
    connected.track_color = target->color;
    (void)state->remember_daw_state(connected);
  }
};

TEST(ShowStep, StepsThatChangeNothingSendNothing) {
  Rig rig;
  // Taken before the rows run; comparing with it catches a step that alters the stored state
  // without sending an event.
  const dto::DawState before = rig.state->last_daw_state();
  struct Row {
    const char* what;
    Step step;
  };
  // The rows can share one rig because none may leave a trace. The third does move by one step,
  // but it lands on the track already stored, so the state comes out equal to the old one.
  const Row rows[] = {
      {"edge", ks_daw::Edge{}},
      {"failed step", std::unexpected(ks_daw::DawError::not_running("stumm"))},
      {"onto the track already targeted", ks_daw::Moved{demo_track("SFX 3"), 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    show_step(rig.emit, *rig.state, row.step);
    EXPECT_TRUE(rig.sent.sent().empty());
    EXPECT_EQ(rig.state->last_daw_state(), before);
  }
}

// The folder track gives no target, so name and colour become null while the link stays connected.
// trackError is a string that itself holds JSON and needs a second parse; here it carries the code
// daw.notAudioTrack with the track FX as parameter.
TEST(ShowStep, StepOntoTheFolderTrackSendsTheStateWithTheCodedTrackError) {
  Rig rig;
  show_step(rig.emit, *rig.state, ks_daw::Moved{demo_track("FX"), -1});
  const auto sent = rig.sent.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, "");  // every window
  EXPECT_EQ(sent[0].name, "daw://state");
  EXPECT_EQ(sent[0].payload, rig.state->last_daw_state().to_json());
  const json state = json::parse(sent[0].payload);
  EXPECT_EQ(state["link"], "connected");
  EXPECT_TRUE(state["targetTrack"].is_null());
  EXPECT_TRUE(state["trackColor"].is_null());
  ASSERT_TRUE(state["trackError"].is_string());
  EXPECT_EQ(json::parse(state["trackError"].get<std::string>()),
            (json{{"code", "daw.notAudioTrack"}, {"params", {{"track", "FX"}}}}));

  // The same step again changes nothing more.
  show_step(rig.emit, *rig.state, ks_daw::Moved{demo_track("FX"), -1});
  EXPECT_EQ(rig.sent.sent().size(), 1u);
}

// Records go out as their to_json() text and a ready text goes out unchanged. "null" is a complete
// JSON value on its own, so it is sent and not taken for nothing to send.
TEST(DawSend, RecordsAndJsonTextsGoToEveryWindowAsWritten) {
  Rig rig;
  dto::SpotFades fades;
  fades.total = 2;
  fades.presets = {"KS Lin In"};
  fades.took_ms = 41;
  dto::JoystickResult joy;
  joy.direction = dto::JoyDirection::down;
  joy.outcome = dto::JoyOutcome::track;
  joy.track_name = "SFX 4";
  joy.steps = 1;
  send(rig.emit, "spot://fades", fades);
  send(rig.emit, "joystick://result", joy);
  send(rig.emit, "spot://fades-waiting", "null");
  EXPECT_EQ(rig.sent.sent(), (std::vector<ipc::RecordingEmitter::Sent>{{"", "spot://fades", fades.to_json()},
                                                                       {"", "joystick://result", joy.to_json()},
                                                                       {"", "spot://fades-waiting", "null"}}));
}

TEST(DawSend, TextTheStrictReaderRefusesIsKeptBackWithAWarning) {
  Rig rig;
  // Besides plain nonsense and an empty text, these are a key given twice, content after a
  // complete value, and an object cut short.
  const char* texts[] = {"not json", "", R"({"a":1,"a":2})", "[1] 2", "{\"a\":"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // A fresh capture for each text, so the count of one below is per send.
    ks_core::log::ScopedCapture log;
    send(rig.emit, "spot://fades-waiting", text);
    EXPECT_TRUE(rig.sent.sent().empty());
    const auto records = daw_records(log);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, ks_core::log::Level::warn);
    EXPECT_EQ(records[0].message, "событие не собралось");
    ASSERT_EQ(records[0].fields.size(), 2u);
    EXPECT_EQ(records[0].fields[0].name, "error");
    EXPECT_FALSE(records[0].fields[0].value.empty());
    EXPECT_EQ(records[0].fields[1].name, "event");
    EXPECT_EQ(records[0].fields[1].value, "spot://fades-waiting");
  }
}

TEST(DawEmitter, CopiesShareTheTargetAndFailuresAreDropped) {
  ipc::RecordingEmitter sent;
  const Emitter first(sent);
  const Emitter copy = first;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  copy("daw://state", "{}");
  first("no name", "{}");  // refused by the name check, never reaching the target
  // From here delivery itself fails, and the next send must neither throw nor be recorded.
  sent.set_failing("window gone");
  // Opened after the refused name, so the silence checked below is that of the failed delivery
  // alone.
  ks_core::log::ScopedCapture log;
  first("daw://state", "{}");
  // Three calls leave one entry, the one made through the copy, which shows that both handles
  // write to the same recorder.
  EXPECT_EQ(sent.sent(), (std::vector<ipc::RecordingEmitter::Sent>{{"", "daw://state", "{}"}}));
  EXPECT_TRUE(daw_records(log).empty());
}

}  // namespace
}  // namespace kestrun::daw
