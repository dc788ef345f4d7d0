// The support commands through the command host: the address rule of "open_url", the report on
// the clipboard and the logs folder.
#include "commands/support.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "command_host.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/text.hpp"
#include "platform/desktop.hpp"

namespace kestrun::commands {
namespace {

using testing::CommandHost;

// The JSON writer escapes quotes and control characters, so addresses with a tab or a line break
// reach the command as they are.
std::string url_args(std::string_view url) {
  ks_core::json::Writer w;
  w.begin_object().key("url").string(url).end_object();
  return std::move(w).take();
}

TEST(OpenUrl, WebAndMailAddressesOpenAsGivenAndEverythingElseIsRefusedSilently) {
  CommandHost host;
  for (const std::string url : {"HTTPS://Example.org/a", "MailTo:a.b+c@x-y.org", "http://"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(host.invoke("open_url", url_args(url)).text, "null");
  }
  EXPECT_EQ(host.platform().sim_desktop.opened(),
            (std::vector<std::string>{"HTTPS://Example.org/a", "MailTo:a.b+c@x-y.org", "http://"}));

  // Refused are blanks of several kinds, control characters, mail addresses with an empty side, a
  // second "@" or a query, an incomplete scheme and other schemes. The literal with \x01 is split
  // because a following "b" would be read as part of the hex escape.
  const std::string refused[] = {
      "https://exa mple.org",  "https://example.org/\n", "https://a\tb",         "https://a\u00a0b",
      "https://a\x01" "b",     "https://a\u2028b",       "mailto:a@b@c",         "mailto:@b.org",
      "mailto:a@",             "mailto:a@b?subject=x",   "mailto:a b@c",         "http:/",
      "",                      "file:///etc/passwd",     "ftp://x.org",          "javascript:alert(1)",
      "https\x80://x",
  };
  ks_core::log::ScopedCapture log;
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    // Asked directly too, so that the text with the invalid byte is also tested.
    EXPECT_FALSE(is_openable_url(url));
    if (!ks_core::text::is_valid_utf8(url)) continue;  // the bridge never delivers such a text
    EXPECT_EQ(host.invoke("open_url", url_args(url)).text, ks_core::UiMessage("app.badUrl").with("url", url).wire());
  }
  // Still the three from the first loop.
  EXPECT_EQ(host.platform().sim_desktop.opened().size(), 3u);
  for (const auto& line : log->lines()) EXPECT_EQ(line.find("commands"), std::string::npos) << line;
}

TEST(OpenUrl, AProgramThatDoesNotStartAnswersOpenFailed) {
  CommandHost host;
  host.platform().sim_desktop.fail_next({platform::DesktopError::Kind::open_failed, "xdg-open", "нет"});
  EXPECT_EQ(host.invoke("open_url", url_args("https://example.org")).text,
            ks_core::UiMessage("app.openFailed").with("program", "xdg-open").wire());
}

// The host runs in mock mode, whose data folder is the "mock" sub-folder; the log is written to
// the data folder's "logs" all the same. Copy and open looked in the sub-folder's: 0 lines.
TEST(CopyLog, TheReportCarriesTheVersionTheSessionAndTheNewest400Lines) {
  CommandHost host;
  ASSERT_EQ(host.data_dir().filename(), "mock");
  const auto logs = host.data_dir().parent_path() / "logs";
  std::filesystem::create_directories(logs);
  {
    // The inner scope closes the stream, so all lines are on disk before the log is copied.
    std::ofstream out(logs / "kestrun.log.2026-12-16.txt", std::ios::binary);
    for (int i = 1; i <= 1000; ++i) out << "2026-12-16 строка №" << i << "\n";
  }
  // The answer is the number of lines copied.
  EXPECT_EQ(host.invoke("copy_log").text, "400");
  const auto copied = host.platform().sim_desktop.copied();
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_TRUE(copied[0].starts_with("Kestrun 1.0.0-beta.6 (e8c6687)")) << copied[0].substr(0, 80);
  EXPECT_NE(copied[0].find("\nPro Tools: 2026.4 на связи, сессия 48000 Гц / 24 бит\n"), std::string::npos) << copied[0].substr(0, 300);
  // Of 1000 lines the newest 400 are 601 to 1000, so 1000 must be there and 600 is the first one
  // left out. The line break in the search text keeps a number from matching as part of a longer
  // one.
  EXPECT_NE(copied[0].find("строка №1000\n"), std::string::npos);
  EXPECT_EQ(copied[0].find("строка №600\n"), std::string::npos);

  host.platform().sim_desktop.fail_next({platform::DesktopError::Kind::clipboard, "xclip", "нет"});
  EXPECT_EQ(host.invoke("copy_log").text, ks_core::UiMessage("app.clipboard").wire());
}

TEST(OpenLogsFolder, CreatesAndRevealsTheFolderOrNamesItWhenItCannot) {
  CommandHost host;
  const auto logs = host.data_dir().parent_path() / "logs";
  // Removed first, so that the folder found afterwards must have been created by the command.
  std::filesystem::remove_all(logs);
  EXPECT_EQ(host.invoke("open_logs_folder").text, "null");
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_EQ(host.platform().sim_desktop.revealed(), (std::vector<std::filesystem::path>{logs}));
  EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "logs"));  // the mock sub-folder gets none

  std::filesystem::remove_all(logs);
  // The temporary stream closes at once and leaves a plain file under the folder's name, so the
  // folder cannot be created.
  std::ofstream(logs) << "a file where the folder should be";
  EXPECT_EQ(host.invoke("open_logs_folder").text,
            ks_core::UiMessage("app.fileMissing").with("path", logs.string()).wire());
  // The count is still that of the first call: the failed one revealed nothing.
  EXPECT_EQ(host.platform().sim_desktop.revealed().size(), 1u);
}

}  // namespace
}  // namespace kestrun::commands
