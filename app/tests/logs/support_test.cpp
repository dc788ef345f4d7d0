// The support report and the work of the support commands, on temporary folders and the
// simulated desktop.
#include "logs/support.hpp"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_host.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_daw/error.hpp"
#include "ks_daw/mock/mock_daw.hpp"
#include "ks_runtime/clock.hpp"
#include "logs/report.hpp"
#include "platform/sim/desktop.hpp"
#include "state/state.hpp"

namespace kestrun::support {
namespace {

namespace fs = std::filesystem;
using ks_core::log::Level;
using ks_core::testing::TempDir;
using platform::sim::SimDesktop;

// Builds the expected error through UiMessage as well, so the tests compare code and path without
// spelling out the wire format.
std::string file_missing(const fs::path& path) {
  return ks_core::UiMessage("app.fileMissing").with("path", path).wire();
}

// "kestrun.log.<date>.txt" holding lines first … last, each "<date> строка журнала №<n>".
void write_day(const fs::path& logs, std::string_view date, int first, int last) {
  // The stream does not create folders, so logs must exist before the call. It is flushed and
  // closed on return, before the test reads the folder.
  std::ofstream out(logs / fmt::format("kestrun.log.{}.txt", date), std::ios::binary);
  for (int i = first; i <= last; ++i) out << fmt::format("{} строка журнала №{}\n", date, i);
}

TEST(ProToolsLine, EachStatusAndItsDetail) {
  ks_daw::DawSession session;
  session.sample_rate = 48000;
  session.bit_depth = 24;
  session.host = ks_daw::HostVersion{2025, 6, 0};
  struct Case {
    const char* what;
    ks_daw::LinkStatus status;
    std::string line;
  };
  // A detail that parses as a coded message is cut down to its code, and its parameters are
  // dropped: the track name "Click" does not appear in the expected line. Any other text goes
  // between the parentheses unchanged.
  const Case cases[] = {
      {"connected", ks_daw::link::Connected{session, {}, {}}, "2025.6 на связи, сессия 48000 Гц / 24 бит"},
      {"no session", ks_daw::link::NoSession{}, "запущен, сессия не открыта"},
      {"not running, coded", ks_daw::link::NotRunning{ui(ks_daw::DawError::not_running("x")).wire()},
       "нет связи (daw.notRunning)"},
      {"failed, coded with params", ks_daw::link::Failed{ui(ks_daw::DawError::not_audio_track("Click")).wire()},
       "не работает (daw.notAudioTrack)"},
      {"failed, plain", ks_daw::link::Failed{"сокет закрыт"}, "не работает (сокет закрыт)"},
      // Looks coded but does not parse: shown whole.
      {"failed, broken coded", ks_daw::link::Failed{R"({"code":"daw.x", oops)"},
       R"(не работает ({"code":"daw.x", oops))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pro_tools_line(c.status), c.line);
  }
}

TEST(ProToolsLine, TheMockWorkstationDisconnectedReadsNotRunning) {
  auto workstation = std::make_shared<ks_daw::mock::MockDaw>(std::make_shared<const ks_runtime::SteadyClock>());
  // The failure is set before the poll, so the status comes from a real poll through the host's
  // state and not from a hand-built LinkStatus as in the table above.
  workstation->set_failure(ks_daw::mock::Disconnected{});
  testing::HostOptions options;
  options.daw = workstation;
  testing::CommandHost host(std::move(options));
  const auto status = host.run_task(host.state().daw().poll(false));
  EXPECT_EQ(pro_tools_line(status), "нет связи (daw.notRunning)");
}

TEST(SystemLine, NameAndArchitecture) {
  EXPECT_EQ(logging::system_line({"Debian GNU/Linux 12 (bookworm)", "x86_64"}),
            "Debian GNU/Linux 12 (bookworm) (x86_64)");
  EXPECT_EQ(logging::system_line({"?", "aarch64"}), "? (aarch64)");
  // A blank name is replaced by "?", so the line never starts with an empty system name.
  EXPECT_EQ(logging::system_line({" ", "x86_64"}), "? (x86_64)");
}

TEST(Report, LayoutWithLines) {
  const std::vector<std::string> lines{"первая", "вторая"};
  // The number in the heading is the count of lines passed in, here 2, and each line ends with a
  // newline, the last one too.
  EXPECT_EQ(logging::report({"1.2.3", "Debian (x86_64)", "нет связи (daw.notRunning)", "2025.6"}, lines),
            "Kestrun 1.2.3\n"
            "Debian (x86_64)\n"
            "Pro Tools: нет связи (daw.notRunning)\n"
            "PTSL SDK: 2025.6\n"
            "\n"
            "— последние строки журнала (2) —\n"
            "первая\n"
            "вторая\n");
}

// The part of the report before the log lines. Its version, status and SDK values must match the
// arguments the CopyLog tests pass, and its second line is the system line of the simulated
// desktop. It ends with the blank line, so a test appends just the log section.
constexpr std::string_view kHead =
    "Kestrun 1.2.3\n"
    "Kestrun Sim OS (sim)\n"
    "Pro Tools: запущен, сессия не открыта\n"
    "PTSL SDK: 2025.6\n"
    "\n";

TEST(CopyLog, NoLogFilesGiveAnEmptyLogAndZeroLines) {
  TempDir dir;
  fs::create_directories(dir / "logs");
  // An existing but empty folder and one that does not exist must give the same outcome: success
  // with a count of zero, not an error.
  for (const fs::path& logs : {dir / "logs", dir / "missing"}) {
    SCOPED_TRACE(logs.string());
    SimDesktop desktop;
    const auto got = copy_log(desktop, "1.2.3", "запущен, сессия не открыта", "2025.6", logs);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, 0u);
    // Comparing the whole list also proves that the report was copied exactly once.
    EXPECT_EQ(desktop.copied(), std::vector<std::string>{std::string(kHead) + "(журнал пуст)\n"});
  }
}

TEST(CopyLog, TheNewest400OfAThousandLinesOverThreeDaysOldestFirst) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  write_day(logs, "2026-12-14", 1, 500);
  write_day(logs, "2026-12-15", 501, 800);
  write_day(logs, "2026-12-16", 801, 1000);
  SimDesktop desktop;
  const auto got = copy_log(desktop, "1.2.3", "запущен, сессия не открыта", "2025.6", logs);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 400u);
  std::string want = std::string(kHead) + "— последние строки журнала (400) —\n";
  // The newest 400 of 1000 lines begin at 1000 - 400 + 1 = 601. That takes 601 to 800 from the
  // second day and 801 to 1000 from the third, and nothing from the first day.
  for (int i = 601; i <= 1000; ++i)
    want += fmt::format("{} строка журнала №{}\n", i <= 800 ? "2026-12-15" : "2026-12-16", i);
  ASSERT_EQ(desktop.copied().size(), 1u);
  EXPECT_EQ(desktop.copied().front(), want);
}

TEST(Clipboard, AFailedCopyWarnsAndAnswersTheClipboardCode) {
  TempDir dir;
  ks_core::log::ScopedCapture capture;
  SimDesktop desktop;
  // Arms one failure for the desktop call that follows; it is armed again below before copy_log is
  // tried.
  desktop.fail_next({platform::DesktopError::Kind::clipboard, "xclip", "exit status 1"});
  const auto got = to_clipboard(desktop, "текст");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ks_core::UiMessage("app.clipboard").wire());
  EXPECT_TRUE(capture->contains(Level::warn, kLogTarget, "буфер обмена"));

  desktop.fail_next({platform::DesktopError::Kind::clipboard, "xclip", "timed out"});
  // The folder holds no logs, yet the report is still sent to the clipboard, so the clipboard's
  // failure must come back here in place of a count of zero.
  const auto copied = copy_log(desktop, "1.2.3", "x", "y", dir.path());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), ks_core::UiMessage("app.clipboard").wire());
}

TEST(ProToolsDir, MockModeInstallsUnderTheDataFolderNeverInDocuments) {
  testing::CommandHost host;
  TempDir docs;
  // The desktop gets a usable Documents path on purpose: if mock mode chose it, the preset files
  // would land there and the last check of this test would fail.
  SimDesktop desktop({docs.path(), docs / "Documents"});
  const auto base = pro_tools_dir(host.state(), desktop);
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(*base, host.data_dir() / "Pro Tools");
  EXPECT_TRUE(fs::is_directory(*base));
  const auto installed = install_fade_presets(*base);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->items.size(), 3u);
  // Each preset must be a file at "Fade Presets", then its own folder, then its name with the
  // extension, which is the layout under the returned base.
  for (const auto& item : installed->items)
    EXPECT_TRUE(fs::is_regular_file(*base / "Fade Presets" / item.folder / (item.name + ".fdpreset"))) << item.name;
  // Looks up an installed name through the checking function, so the installer and the check have
  // to agree on where presets live.
  EXPECT_EQ(check_fade_preset(*base, ks_daw::fade_presets::PresetWindow::fade_in, installed->items.front().name).status,
            ks_daw::fade_presets::PresetCheck::Status::found);
  EXPECT_FALSE(fs::exists(docs / "Documents"));
}

TEST(ProToolsDir, AFileInPlaceOfTheMockFolderIsAMissingFile) {
  testing::CommandHost host;
  // A regular file holding the folder's name keeps the directory from being created, which is how
  // the failure is provoked.
  std::ofstream(host.data_dir() / "Pro Tools") << "not a folder";
  SimDesktop desktop;
  const auto base = pro_tools_dir(host.state(), desktop);
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error(), file_missing(host.data_dir() / "Pro Tools"));
}

TEST(ProToolsDir, LiveModeUsesDocumentsWithoutCreatingAndWarnsWithoutThem) {
  TempDir dir;
  // The second argument selects live mode, where the base comes from the desktop's Documents
  // folder and not from the data folder.
  const auto state = state::AppState::open(dir / "data", false);
  {
    SimDesktop desktop({dir.path(), dir / "Documents"});
    const auto base = pro_tools_dir(*state, desktop);
    ASSERT_TRUE(base) << base.error();
    EXPECT_EQ(*base, dir / "Documents" / "Pro Tools");
    // In live mode the path is only computed. Creating it would leave a folder in the user's
    // documents merely because the path was asked for.
    EXPECT_FALSE(fs::exists(*base));
  }
  // The capture starts after the successful call, so the warning found below can only come from
  // the call without a Documents folder.
  ks_core::log::ScopedCapture capture;
  SimDesktop desktop;  // no Documents folder
  const auto base = pro_tools_dir(*state, desktop);
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error(), ks_core::UiMessage("app.noDocuments").wire());
  EXPECT_TRUE(capture->contains(Level::warn, kLogTarget, "папка «Документы» не найдена"));
}

TEST(OpenLogsFolder, CreatesAMissingFolderAndRevealsIt) {
  TempDir dir;
  // Two levels are missing, "data" and "logs", so creating just the last one would not be enough.
  const fs::path logs = dir / "data" / "logs";
  SimDesktop desktop;
  const auto opened = open_logs_folder(desktop, logs);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(desktop.revealed(), std::vector<fs::path>{logs});
}

TEST(OpenLogsFolder, AFileInItsPlaceIsAMissingFileAndNothingIsRevealed) {
  TempDir dir;
  std::ofstream(dir / "logs") << "not a folder";
  SimDesktop desktop;
  const auto opened = open_logs_folder(desktop, dir / "logs");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), file_missing(dir / "logs"));
  // The folder check comes before the reveal, so a failure must leave the desktop untouched.
  EXPECT_TRUE(desktop.revealed().empty());
}

}  // namespace
}  // namespace kestrun::support
