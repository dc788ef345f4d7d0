/*
 * Runs the speech commands in mock mode, where a scripted session sends its events step by step as
 * the rig advances the time. The tests advance the rig by exact amounts and compare the lines the
 * main window has heard so far, which add up over the life of a host. The later tests cover
 * refused arguments and opening the system's sound settings through simulated programs.
 */
#include "commands/speech.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "ks_core/log.hpp"
#include "scoped_env.hpp"
#include "speech/session.hpp"
#include "speech/sim_capture.hpp"

namespace kestrun::commands {
namespace {

using namespace std::chrono_literals;
using testing::CommandHost;
using testing::ScopedEnv;
using testing::SpeechRig;
using Lines = std::vector<std::string>;

class SpeechCommands : public ::testing::Test {
 protected:
  // The speech events the main page received (speech_lines).
  Lines heard() { return testing::speech_lines(host.events("main")); }
  // Both the form and the text must be the null answer; the command's name goes into the trace
  // because the helper is called from many places.
  void expect_null(std::string_view command, std::string args = "{}") {
    SCOPED_TRACE(command);
    const auto a = host.invoke(command, std::move(args));
    EXPECT_EQ(a, run::Answer::null()) << a.text;
  }

  CommandHost host;  // mock mode
  SpeechRig rig;     // after the host: the script's threads end before its application goes
};

TEST_F(SpeechCommands, MockModeSendsTheScript250msApart) {
  struct Case {
    const char* language;
    const char* mock_speech;  // KS_MOCK_SPEECH; null: unset
    Lines script;
  };
  // Picks the script: "EN" counts as English, but "en-GB" gets the Russian lines. An empty
  // KS_MOCK_SPEECH acts like an unset one, and a capital letter or a trailing blank keeps "denied"
  // from matching.
  const Case cases[] = {
      {"ru", nullptr, {"listening", "partial:дверь", "final:дверь машины", "stopped"}},
      {"EN", nullptr, {"listening", "partial:whoosh", "final:whoosh fast", "stopped"}},
      {"en-GB", "", {"listening", "partial:дверь", "final:дверь машины", "stopped"}},
      // Only the exact value makes the denial.
      {"ru", "Denied", {"listening", "partial:дверь", "final:дверь машины", "stopped"}},
      {"en", "denied ", {"listening", "partial:whoosh", "final:whoosh fast", "stopped"}},
      {"ru", "denied", {"error:denied"}},
  };
  // Lines of earlier cases stay in the list, so each case counts from here.
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " / " + (c.mock_speech ? c.mock_speech : "unset"));
    // Must be set before speech_start and lasts until the end of this pass.
    const ScopedEnv env("KS_MOCK_SPEECH", c.mock_speech);
    expect_null("speech_start", nlohmann::json{{"language", c.language}}.dump());
    // One millisecond short of the first step, so nothing may have been heard yet.
    rig.advance(249ms);
    EXPECT_EQ(heard().size(), before);
    for (std::size_t i = 0; i < c.script.size(); ++i) {
      // The 1 ms completes the first 250; the four lines of a full script thus come at 250, 500,
      // 750 and 1000 ms.
      rig.advance(i == 0 ? 1ms : 250ms);
      const Lines got = heard();
      ASSERT_EQ(got.size(), before + i + 1);
      EXPECT_EQ(got.back(), c.script[i]);
    }
    // Another second shows that the script has ended, and the thread count that it left no thread
    // to disturb the next case.
    rig.advance(1000ms);
    EXPECT_EQ(heard().size(), before + c.script.size());
    EXPECT_EQ(speech::native::threads_alive(), 0u);
    before = heard().size();
  }
}

TEST_F(SpeechCommands, AStopOrCancelInMockModeSaysStoppedAtOnceAndTheScriptGoesOn) {
  const ScopedEnv env("KS_MOCK_SPEECH", nullptr);
  expect_null("speech_start", R"({"language":"ru"})");
  rig.advance(250ms);
  expect_null("speech_stop");
  EXPECT_EQ(heard(), (Lines{"listening", "stopped"}));
  expect_null("speech_cancel");
  // Covers the three steps left after "listening". Each of the two calls has added its own
  // "stopped" without any time passing, and the script still sends all its lines.
  rig.advance(750ms);
  EXPECT_EQ(heard(), (Lines{"listening", "stopped", "stopped", "partial:дверь", "final:дверь машины", "stopped"}));
}

TEST_F(SpeechCommands, TheBridgeRefusesAMissingLanguageOrAnUnknownPane) {
  struct Case {
    const char* command;
    const char* args;
    const char* says;
  };
  // The wanted texts are fragments of the message: an absent argument is reported as such, a bad
  // value by the argument's name. "Microphone" shows that pane names are case-sensitive.
  const Case cases[] = {
      {"speech_start", "{}", "нет аргумента «language»"},
      {"speech_start", R"({"language":5})", "«language»"},
      {"open_speech_settings", "{}", "нет аргумента «pane»"},
      {"open_speech_settings", R"({"pane":"camera"})", "«pane»"},
      {"open_speech_settings", R"({"pane":"Microphone"})", "«pane»"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const auto a = host.invoke(c.command, c.args);
    EXPECT_EQ(a.form, run::Answer::Form::error);
    EXPECT_NE(a.text.find(c.says), std::string::npos) << a.text;
  }
  // Long enough for a whole script, so silence means that none was started.
  rig.advance(1000ms);
  EXPECT_TRUE(heard().empty());
  EXPECT_TRUE(host.platform().sim_programs.started().empty());
}

TEST_F(SpeechCommands, OpenSpeechSettingsStartsTheSoundSettingsTheDesktopHas) {
  host.platform().sim_desktop.set_programs({{"/usr/bin/gnome-control-center", "sound"}, true});
  for (const char* pane : {"microphone", "speechRecognition", "dictation"}) {
    SCOPED_TRACE(pane);
    expect_null("open_speech_settings", nlohmann::json{{"pane", pane}}.dump());
  }
  // Collects only the argument lists; all three panes must have led to the same command.
  std::vector<std::vector<std::string>> got;
  for (const auto& s : host.platform().sim_programs.started()) got.push_back(s.argv);
  EXPECT_EQ(got, std::vector<std::vector<std::string>>(3, {"/usr/bin/gnome-control-center", "sound"}));
}

// The settings button once ran gnome-control-center where none was installed, and the failure
// was only a log line: the command now starts nothing the desktop lacks and says what failed.
TEST_F(SpeechCommands, OpenSpeechSettingsAnswersOpenFailedNamingTheProgram) {
  host.platform().sim_desktop.set_programs({{}, true});
  // With no program to be found the answer still names one, and nothing is started.
  EXPECT_EQ(host.invoke("open_speech_settings", R"({"pane":"microphone"})"),
            run::Answer::error(R"({"code":"app.openFailed","params":{"program":"pavucontrol"}})"));
  EXPECT_TRUE(host.platform().sim_programs.started().empty());

  ks_core::log::ScopedCapture log;
  host.platform().sim_desktop.set_programs({{"/opt/bin/pavucontrol"}, true});
  // Now the program is found but its start fails. The answer keeps the bare name, while the
  // warning in the log carries the full path.
  host.platform().sim_programs.queue(std::unexpected(
      platform::ProgramError{platform::ProgramError::Kind::not_started, 0, "No such file or directory"}));
  const auto a = host.invoke("open_speech_settings", R"({"pane":"dictation"})");
  EXPECT_EQ(a, run::Answer::error(R"({"code":"app.openFailed","params":{"program":"pavucontrol"}})"));
  bool warned = false;
  for (const auto& line : log->lines())
    warned = warned || (line.starts_with("WARN kestrun::commands: не запустился") &&
                        line.find("program=/opt/bin/pavucontrol") != std::string::npos);
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace kestrun::commands
