// The measurement commands through the command host: what they answer outside the mode (a build
// a user gets), what they do in it (a child process started with KS_PERF=1), and the main
// window as the sim windows describe it.
#include "commands/perf.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "contract/release.hpp"
#include "ks_core/testing/tools.hpp"
#include "measure/perf.hpp"
#include "platform/windows.hpp"
#include "scoped_env.hpp"

namespace kestrun::commands {
namespace {

using nlohmann::json;
using testing::CommandHost;
using testing::HostOptions;
using testing::ScopedEnv;

// The process's mode is computed once: here, before any test sets KS_PERF, so the tests' own
// process stays outside the mode and a child started with KS_PERF=1 is in it from its start.
[[maybe_unused]] const bool kModeAtStart = perf::enabled();

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PerfCommands, AReleaseBuildNeverFinishesNorChecksAndKeepsNoJoystickSteps) {
  // Taken before the variable is set: the process's mode is computed once, and stays off here.
  ASSERT_FALSE(perf::enabled());
  const ScopedEnv perf("KS_PERF", "1");
  HostOptions options;
  options.own_bodies = [](run::Bodies& b) {
    register_perf_commands(b, perf::mode_for(release::BuildKind::release));
  };
  CommandHost host(options);
  const auto out = host.temp() / "report.json";
  const ScopedEnv out_env("KS_PERF_OUT", out.string());
  EXPECT_EQ(host.invoke("perf_finish", R"({"report":"{}"})").text, "замер выключен");
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(host.app().exit_status(), -1);
  EXPECT_EQ(host.invoke("perf_check_sandbox").text, "замер выключен");
  for (int i = 0; i < 3; ++i) perf::record_joystick(dto::JoyDirection::down, 5);
  EXPECT_EQ(host.invoke("perf_joystick").text, "[]");
}

// Everything a measurement run does, in a process of its own whose mode is on from the start.
int measured_run() {
  CommandHost host;
  const auto sounds = host.temp() / "sounds";
  std::filesystem::create_directories(sounds);
  const ScopedEnv folder("KS_PERF_FOLDER", sounds.string());
  const auto fail = [](const char* what) {
    std::fprintf(stderr, "failed: %s\n", what);
    return 1;
  };
  if (host.invoke("perf_underruns").text != "0") return fail("underruns of a fresh process");
  if (host.invoke("perf_audio_starts").text != "[]") return fail("audio starts of a fresh process");
  if (host.invoke("perf_native_stalls").text != "[]") return fail("stalls of a fresh process");

  (void)host.add_library("sounds/Lib");
  const auto real = std::filesystem::canonical(sounds).string();
  if (host.invoke("perf_check_sandbox").text != json(real).dump()) return fail("the sandbox's real path");
  (void)host.add_library("Elsewhere");
  const std::string outside =
      "в песочнице библиотека вне папки замера: " + (host.temp() / "Elsewhere").string() + " — нужна пустая KS_DATA_DIR";
  if (host.invoke("perf_check_sandbox").text != outside) return fail("a library outside the sandbox");

  const auto missing = host.temp() / "no-such-folder" / "report.json";
  {
    const ScopedEnv out("KS_PERF_OUT", missing.string());
    if (host.invoke("perf_finish", R"({"report":"r"})").text != missing.string() + ": No such file or directory")
      return fail("a report into a missing folder");
    if (host.app().exit_status() != -1) return fail("the process must live on after a failed write");
  }
  const auto out_path = host.temp() / "report.json";
  // The bug: the report was written with fopen "wb", truncating whatever a link at the name led to.
  const auto victim = host.temp() / "victim";
  std::ofstream(victim) << "precious";
  std::filesystem::create_symlink(victim, out_path);
  const ScopedEnv out("KS_PERF_OUT", out_path.string());
  if (host.invoke("perf_finish", R"({"report":"{\"runs\":3}"})").text != "null") return fail("the report");
  if (read_file(out_path) != R"({"runs":3})") return fail("the report's text");
  if (std::filesystem::is_symlink(out_path) || read_file(victim) != "precious") return fail("a link at the name");
  if (host.app().exit_status() != 0) return fail("exit 0 after the report");
  return 0;
}

TEST(PerfCommands, AMeasurementRunChecksItsSandboxAndEndsWithItsReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ScopedEnv perf("KS_PERF", "1");
  EXPECT_EXIT(std::_Exit(measured_run()), ::testing::ExitedWithCode(0), "");
}

TEST(PerfCommands, TheSandboxNeedsItsFolderVariable) {
  HostOptions options;
  options.own_bodies = [](run::Bodies& b) { register_perf_commands(b, true); };
  CommandHost host(options);
  const ScopedEnv unset("KS_PERF_FOLDER", nullptr);
  EXPECT_EQ(host.invoke("perf_check_sandbox").text, "нет KS_PERF_FOLDER");
  const ScopedEnv gone("KS_PERF_FOLDER", (host.temp() / "gone").string());
  EXPECT_EQ(host.invoke("perf_check_sandbox").text, "нет KS_PERF_FOLDER");
  const ScopedEnv no_out("KS_PERF_OUT", nullptr);
  EXPECT_EQ(host.invoke("perf_finish", R"({"report":"r"})").text, "не задан KS_PERF_OUT");
  EXPECT_EQ(host.app().exit_status(), -1);
}

platform::WindowSpec main_window() {
  platform::WindowSpec spec;
  spec.label = "main";
  spec.title = "Kestrun";
  return spec;
}

TEST(PerfCommands, TheMainWindowAsTheUserSeesIt) {
  CommandHost host;
  auto& windows = host.platform().sim_windows;
  EXPECT_EQ(host.invoke("perf_window_sight").text, "нет главного окна");
  EXPECT_EQ(host.invoke("perf_bring_front").text, "нет главного окна");

  ASSERT_TRUE(windows.create(main_window()));
  EXPECT_EQ(host.invoke("perf_window_sight").text,
            R"({"visible":true,"minimized":false,"onScreen":true,"focused":true})");
  windows.minimise("main");
  EXPECT_EQ(host.invoke("perf_window_sight").text,
            R"({"visible":false,"minimized":true,"onScreen":false,"focused":false})");
  EXPECT_EQ(host.invoke("perf_bring_front").text, "null");
  EXPECT_EQ(host.invoke("perf_window_sight").text,
            R"({"visible":true,"minimized":false,"onScreen":true,"focused":true})");
}

TEST(PerfCommands, AMainLoopThatNeverAnswersGivesTheFailedQueryAfterTwoSeconds) {
  CommandHost host;
  ASSERT_TRUE(host.platform().sim_windows.create(main_window()));
  const auto pending = host.send("perf_window_sight");
  // The loop is not turned: the body waits for its answer on the host's clock.
  (void)ks_test::wait_until([&] { return host.clock().sleepers() != 0; });
  ASSERT_EQ(host.clock().sleepers(), 1u);
  host.clock().advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(host.clock().sleepers(), 1u);
  host.clock().advance(std::chrono::milliseconds(1));
  // The answer is posted behind the unanswered read; only then may the loop turn.
  (void)ks_test::wait_until([&] { return host.loop().queued() >= 2; });
  ASSERT_EQ(host.loop().queued(), 2u);
  host.settle({pending});
  EXPECT_EQ(pending->answer.text, R"({"visible":false,"minimized":true,"onScreen":false,"focused":false})");
}

TEST(PerfCommands, PreviewCountersInTheirOrderOrNullWithoutACatalogue) {
  {
    CommandHost host;
    const auto stats = nlohmann::ordered_json::parse(host.invoke("perf_preview_stats").text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : stats.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"passesStarted", "passesFinished", "passesCancelled", "windowsBuilt",
                                              "windowsCancelled", "maxPassQueue", "lowStarted", "lowFinished",
                                              "lowStartedWhileBusy", "lowAudioSeconds", "quickSketches"}));
  }
  HostOptions broken;
  broken.broken_catalogue = true;
  CommandHost host(broken);
  EXPECT_EQ(host.invoke("perf_preview_stats").text, "null");
}

}  // namespace
}  // namespace kestrun::commands
