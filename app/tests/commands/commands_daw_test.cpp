/*
 * Drives the workstation, joystick, spot-setting and fade-preset commands through a CommandHost
 * and checks what comes back. A test sets up the host, sometimes with its own mock workstation in
 * the options, invokes a command by name with JSON arguments, and then compares the answer with
 * the side effects: the remembered state, the events sent to a window, the activations of the
 * simulated workspace, the files in the data folder and the log. The answer text and the stored or
 * emitted text are compared as strings, so the two must be serialised alike. The workstation state
 * tests expect failures as ordinary JSON states, while the argument and settings tests expect
 * error answers.
 */
#include "commands/daw.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "contract/dto_results.hpp"
#include "joystick/focus.hpp"
#include "ks_core/log.hpp"
#include "ks_daw/mock/mock_daw.hpp"
#include "ks_runtime/clock.hpp"
#include "state/daw_adapter.hpp"

namespace kestrun::commands {
namespace {

using nlohmann::json;
using run::Answer;
using testing::CommandHost;
using testing::HostOptions;

// The answer as JSON; it must be one (every workstation failure is a state, never an error).
json answered_state(const Answer& a) {
  // The expectation does not stop the test, so an answer in another form is reported with its text
  // and then yields a null value instead of being handed to the parser.
  EXPECT_EQ(a.form, Answer::Form::json) << a.text;
  return a.form == Answer::Form::json ? json::parse(a.text) : json();
}

// The error field is a string that itself holds JSON, so it is parsed a second time to reach its
// code. A null field gives "", which is how a case without an error text is matched.
std::string code_of(const json& wire_text) {
  if (!wire_text.is_string()) return "";
  return json::parse(wire_text.get<std::string>()).value("code", "");
}

// The cursor and the selection end are the same position here, so the demo session starts without
// a selected range. The state kept by the host must serialise to exactly the answered text, and
// the main window gets no event, because the caller already has the answer.
TEST(GetDawState, MockModeAnswersTheDemoSessionAndRemembersIt) {
  CommandHost host;
  const Answer a = host.invoke("get_daw_state");
  const json state = answered_state(a);
  EXPECT_EQ(state["link"], "connected");
  EXPECT_EQ(state["sessionName"], "Kestrun Demo");
  EXPECT_EQ(state["sampleRate"], 48000);
  EXPECT_EQ(state["bitDepth"], 24);
  EXPECT_EQ(state["frameRate"], 25.0);
  EXPECT_EQ(state["targetTrack"], "SFX 3");
  EXPECT_EQ(state["cursor"], ks_daw::mock::kDemoCursor);
  EXPECT_EQ(state["selectionEnd"], ks_daw::mock::kDemoCursor);
  EXPECT_TRUE(state["error"].is_null());
  EXPECT_EQ(host.state().last_daw_state().to_json(), a.text);
  EXPECT_TRUE(host.events("main").empty());
}

// Six calls are sent before settle waits for them, more than the four workers. The answers are
// compared whole, and the remembered state must match them too, whichever call finished last.
TEST(GetDawState, CallsAtOnceAllAnswerTheSameState) {
  HostOptions options;
  options.workers = 4;
  CommandHost host(std::move(options));
  std::vector<std::shared_ptr<CommandHost::Pending>> pending;
  for (int i = 0; i < 6; ++i) pending.push_back(host.send("get_daw_state"));
  host.settle(pending);
  for (const auto& p : pending) EXPECT_EQ(p->answer, pending.front()->answer);
  EXPECT_EQ(answered_state(pending.front()->answer)["link"], "connected");
  EXPECT_EQ(host.state().last_daw_state().to_json(), pending.front()->answer.text);
}

// A mock workstation in a failure state, and what the page is told about it.
struct FailureCase {
  // Becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores and must differ between cases.
  const char* name;
  ks_daw::mock::MockFailure failure;
  const char* link;
  const char* error_code;  // "" for no error text
};

// Carries no state of its own; each run builds its host and workstation from the parameter.
class GetDawStateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GetDawStateFailure, AnswersAStateAndEmitsNothing) {
  const auto& c = GetParam();
  // The test keeps its own shared pointer, because the options are moved into the host and the
  // calls are still read afterwards.
  auto workstation = std::make_shared<ks_daw::mock::MockDaw>(std::make_shared<const ks_runtime::SteadyClock>());
  workstation->set_failure(c.failure);
  HostOptions options;
  options.daw = workstation;
  CommandHost host(std::move(options));
  // Opening the state made the link without reaching the workstation.
  EXPECT_TRUE(workstation->calls().empty());

  const Answer a = host.invoke("get_daw_state");
  const json state = answered_state(a);
  // The link always has a value, while the session name is null in every failure case, including
  // the one where the workstation runs without an open session.
  EXPECT_EQ(state["link"], c.link);
  EXPECT_EQ(code_of(state["error"]), c.error_code) << state.dump();
  EXPECT_TRUE(state["sessionName"].is_null());
  // Together with the empty list before the command, this shows that the failure was learned by
  // asking the workstation and not assumed when the host was opened.
  EXPECT_FALSE(workstation->calls().empty());
  EXPECT_EQ(host.state().last_daw_state().to_json(), a.text);
  EXPECT_TRUE(host.events("main").empty());
  EXPECT_TRUE(host.events("joystick").empty());
}

// A missing session is a normal condition and carries no error text, while a closed program and a
// host of version 2024.10.0 each bring a code. The lambda names the runs, for instance
// Workstation/GetDawStateFailure.AnswersAStateAndEmitsNothing/closed.
INSTANTIATE_TEST_SUITE_P(
    Workstation, GetDawStateFailure,
    ::testing::Values(FailureCase{"closed", ks_daw::mock::Disconnected{}, "disconnected", "daw.notRunning"},
                      FailureCase{"no_session", ks_daw::mock::NoSession{}, "sessionClosed", ""},
                      FailureCase{"old_host", ks_daw::mock::OldVersion{{2024, 10, 0}}, "error", "daw.oldVersion"}),
    [](const auto& p) { return std::string(p.param.name); });

// Whether something accepts connections on the scripting service's port of this machine.
bool ptsl_port_taken() {
  // Without a socket the question cannot be answered; the port then counts as free and the test
  // that asked goes on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(31416);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A TCP connect to the loopback address succeeds only when something listens there, so success
  // alone means taken. The descriptor is closed on both outcomes before the result is returned.
  const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
  ::close(fd);
  return taken;
}

// Uses the live adapter, so the result depends on the machine: a listener on the port could answer
// in place of a closed program, and the test is skipped then. With nothing there, the answer has
// the same form as the mock's "closed" case.
TEST(GetDawState, ProToolsClosedAnswersDisconnectedWithTheErrorText) {
  if (ptsl_port_taken()) GTEST_SKIP() << "something listens on 127.0.0.1:31416";
  HostOptions options;
  options.daw = daw::adapter(false, "/nonexistent");  // the live adapter
  CommandHost host(std::move(options));
  const Answer a = host.invoke("get_daw_state");
  const json state = answered_state(a);
  EXPECT_EQ(state["link"], "disconnected");
  EXPECT_EQ(code_of(state["error"]), "daw.notRunning") << state.dump();
  EXPECT_EQ(host.state().last_daw_state().to_json(), a.text);
  EXPECT_TRUE(host.events("main").empty());
}


// ---- the joystick window's commands ----------------------------------------------------------------

const std::int32_t kOwn = static_cast<std::int32_t>(::getpid());
// Only stored and compared by the simulated workspace, so no process with this id has to exist.
constexpr std::int32_t kEditor = 4242;  // the program the user works in

// The same press is sent twice, differing only in fromWindow. With true, exactly one activation
// must go to the stored program; with false there is none and this program stays in front.
TEST(JoystickCommand, OnlyAPressFromTheWindowHandsTheKeyboardBackOnTheMainThread) {
  for (const bool from_window : {true, false}) {
    SCOPED_TRACE(from_window);
    CommandHost host;
    auto& ws = host.platform().sim_workspace;
    ws.set_front(kOwn);  // the click made this program the active one
    // The value lives outside the host, so it is set again on each pass and nothing carries over
    // from an earlier pass or test.
    focus::FRONT.store(kEditor);
    const Answer a = host.invoke("joystick", json{{"direction", "left"}, {"fromWindow", from_window}}.dump(),
                                 "joystick");
    EXPECT_EQ(answered_state(a)["outcome"], "edge");  // the demo track holds no clips
    const auto activated = ws.activations();
    if (from_window) {
      ASSERT_EQ(activated.size(), 1u);
      EXPECT_EQ(activated[0].pid, kEditor);
      // The test body runs on the host's main thread, so its own thread id is the one the
      // activation must show.
      EXPECT_EQ(activated[0].thread, std::this_thread::get_id());  // the host's main thread
    } else {
      EXPECT_TRUE(activated.empty());
      EXPECT_EQ(ws.front_pid(), kOwn);
    }
  }
}

// The command has no result of its own: it answers null, sends one event with a null payload to
// the main window and none to the joystick window, and gives the front back to the stored program
// as a press from the window does.
TEST(JoystickSpot, ReachesOnlyTheMainWindowAndHandsTheKeyboardBack) {
  CommandHost host;
  auto& ws = host.platform().sim_workspace;
  ws.set_front(kOwn);
  focus::FRONT.store(kEditor);
  EXPECT_EQ(host.invoke("joystick_spot", "{}", "joystick"), Answer::null());
  const auto to_main = host.events("main");
  ASSERT_EQ(to_main.size(), 1u);
  EXPECT_EQ(to_main[0].label, "main");
  EXPECT_EQ(to_main[0].name, "joystick://spot");
  EXPECT_EQ(to_main[0].payload, "null");
  EXPECT_TRUE(host.events("joystick").empty());
  ASSERT_EQ(ws.activations().size(), 1u);
  EXPECT_EQ(ws.activations()[0].pid, kEditor);
  EXPECT_EQ(ws.activations()[0].thread, std::this_thread::get_id());
}

// Keeps the order of sending and drops events with other names, so a test can compare the whole
// list and catch a second send as well as a missing one.
std::vector<std::string> settings_payloads(CommandHost& host, std::string_view window) {
  std::vector<std::string> out;
  for (const auto& e : host.events(window))
    if (e.name == "settings://changed") out.push_back(e.payload);
  return out;
}

// One change must agree in four places: the answer, the file, the settings in memory and a single
// event for each of the two windows.
TEST(SetAfterSpot, RightIsSavedAnsweredAndSentToEveryWindow) {
  CommandHost host;
  const Answer a = host.invoke("set_after_spot", R"({"mode":"right"})");
  const json saved = answered_state(a);
  EXPECT_EQ(saved["afterSpot"], "right");
  EXPECT_TRUE(saved.contains("historyDays"));  // the whole record
  std::ifstream file(host.data_dir() / "settings.json");
  // Compared as parsed JSON, so spacing and key order in the file do not matter.
  const json on_disk = json::parse(std::string(std::istreambuf_iterator<char>(file), {}));
  EXPECT_EQ(on_disk, saved);
  EXPECT_EQ(host.state().settings().get().after_spot, ks_daw::AfterSpot::right);
  EXPECT_EQ(settings_payloads(host, "main"), std::vector<std::string>{a.text});
  EXPECT_EQ(settings_payloads(host, "joystick"), std::vector<std::string>{a.text});
}

// When the write fails, the setting in memory must stay at its old value and no window may hear of
// the change; otherwise the page would show a mode that is gone after a restart.
TEST(SetAfterSpot, AFolderInPlaceOfTheFileIsNotSavedAndSendsNothing) {
  CommandHost host;
  const auto file = host.data_dir() / "settings.json";
  std::filesystem::remove(file);
  // The inner folder keeps the directory non-empty, so it cannot be replaced by renaming a file
  // over it or cleared by a plain remove.
  std::filesystem::create_directories(file / "inside");
  const Answer a = host.invoke("set_after_spot", R"({"mode":"down"})");
  ASSERT_EQ(a.form, Answer::Form::error) << a.text;
  EXPECT_EQ(json::parse(a.text)["code"], "app.settingsNotSaved");
  EXPECT_EQ(host.state().settings().get().after_spot, ks_daw::AfterSpot::none);
  EXPECT_TRUE(host.events("main").empty());
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

std::vector<std::string> outcomes(const json& install) {
  std::vector<std::string> out;
  for (const auto& item : install["items"]) out.push_back(item["outcome"]);
  return out;
}

// The steps depend on their order: the first checks need the folder to be absent, the install
// creates it, and the later checks and the second install rely on the files it left.
TEST(FadePresets, MockModeChecksAndInstallsInTheDataFoldersProTools) {
  CommandHost host;
  ks_core::log::ScopedCapture log;
  const auto check = [&](const char* window, const char* name) {
    return answered_state(host.invoke("check_fade_preset", json{{"window", window}, {"name", name}}.dump()));
  };
  EXPECT_EQ(check("fadeIn", "KS Lin In"), (json{{"status", "noFolder"}}));
  // A name of spaces only counts as empty, and that is answered even while there is no folder to
  // look in.
  EXPECT_EQ(check("fadeIn", "   "), (json{{"status", "empty"}}));

  const json first = answered_state(host.invoke("install_fade_presets"));
  const auto folder = host.data_dir() / "Pro Tools" / "Fade Presets";
  EXPECT_EQ(first["folder"], folder.string());
  EXPECT_EQ(outcomes(first), (std::vector<std::string>{"installed", "installed", "installed"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "Fade In" / "KS Lin In.fdpreset"));

  // A name that differs only in letter case is not reported as found; the answer carries the
  // spelling on disk so the page can show it.
  EXPECT_EQ(check("fadeIn", "ks lin in"), (json{{"status", "case"}, {"actual", "KS Lin In"}}));
  EXPECT_EQ(check("crossFade", "KS Equal Power"), (json{{"status", "found"}}));

  const json second = answered_state(host.invoke("install_fade_presets"));
  EXPECT_EQ(outcomes(second), (std::vector<std::string>{"same", "same", "same"}));

  std::vector<std::string> lines;  // "folder|items" of each INFO line
  for (const auto& r : log->records()) {
    // The capture holds whatever else was logged meanwhile, so only the records with this message
    // are checked; two installs must leave exactly two lines.
    if (r.message != "пресеты фейдов Kestrun") continue;
    EXPECT_EQ(r.level, ks_core::log::Level::info);
    EXPECT_EQ(r.target, "kestrun::support");
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[0].name, "folder");
    EXPECT_EQ(r.fields[1].name, "items");
    lines.push_back(r.fields[0].value + "|" + r.fields[1].value);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       folder.string() + "|KS Lin In: installed, KS Lin Out: installed, KS Equal Power: installed",
                       folder.string() + "|KS Lin In: same, KS Lin Out: same, KS Equal Power: same"}));
}

// The arguments cover an unknown word, a wrong capital letter, text in place of a boolean and a
// missing field. The checks after the loop look for traces of work done despite the refusal: a
// workstation call, an event or a created preset folder.
TEST(DawCommands, BadArgumentsAreRefusedBeforeAnyStep) {
  HostOptions options;
  auto workstation = std::make_shared<ks_daw::mock::MockDaw>(std::make_shared<const ks_runtime::SteadyClock>());
  options.daw = workstation;
  CommandHost host(std::move(options));
  struct Case {
    const char* command;
    const char* args;
  };
  const Case cases[] = {
      {"joystick", R"({"direction":"forward","fromWindow":false})"},
      {"joystick", R"({"direction":"Down","fromWindow":false})"},
      {"joystick", R"({"direction":"down","fromWindow":"yes"})"},
      {"joystick", R"({"direction":"down"})"},
      {"check_fade_preset", R"({"window":"fadeSideways","name":"KS Lin In"})"},
      {"set_after_spot", R"({"mode":"left"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Answer a = host.invoke(c.command, c.args);
    ASSERT_EQ(a.form, Answer::Form::error);
    EXPECT_NE(a.text.find(c.command), std::string::npos) << a.text;  // the bridge names the command
  }
  EXPECT_TRUE(workstation->calls().empty());
  EXPECT_TRUE(host.events("main").empty());
  EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "Pro Tools"));
}

}  // namespace
}  // namespace kestrun::commands
