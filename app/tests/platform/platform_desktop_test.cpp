// The Linux desktop's rules: folders, open and reveal targets, the clipboard's failures. Programs
// are the sim runner or fake programs first in PATH; the display tests are in platform/.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>

#include "ks_core/testing/temp_dir.hpp"
#include "platform/linux/desktop.hpp"
#include "platform/linux/programs.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/programs.hpp"
#include "platform/test_support.hpp"
#include "scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using kestrun::platform::DesktopError;
using kestrun::platform::EnvLookup;
using kestrun::platform::ItemShower;
using kestrun::platform::linux_os::LinuxDesktop;
using kestrun::platform::linux_os::LinuxPrograms;
using kestrun::platform::sim::SimPrograms;
using kestrun::testing::ScopedEnv;
namespace fs = std::filesystem;

// The returned lookup owns its map, so a test can pass a temporary and call the lookup later. A
// name missing from the map gives nullopt, while a name set to "" gives an empty string. The tests
// rely on that difference between unset and empty.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The function takes its environment as a lookup, so the rows need no change to the real process
// environment.
TEST(DesktopFolders, AppFolderFollowsTheDataHome) {
  struct Case {
    std::map<std::string, std::string> env;
    fs::path want;
  };
  // An absolute XDG_DATA_HOME is the base folder: "/data" gives "/data/kestrun". A relative or
  // empty one counts as unset and the base becomes .local/share under HOME. With neither variable
  // the answer is ".", the current folder, so a caller gets a usable path even from an empty
  // environment.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/kestrun"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/kestrun"},  // ignored
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/kestrun"},
      {{}, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.string());
    EXPECT_EQ(kestrun::platform::app_folder_for(env_of(c.env)), c.want);
  }
}

// Each row builds a fresh home folder on disk and passes its path as the only variable, HOME.
// XDG_CONFIG_HOME is therefore unset, and the settings file is looked for under .config in that
// home.
TEST(DesktopFolders, DocumentsFromUserDirsElseAnExistingDocuments) {
  struct Case {
    const char* name;
    std::optional<std::string> user_dirs;  // the line in user-dirs.dirs; none: no file
    bool documents_exists;
    std::optional<std::string> want;  // relative to HOME, or absolute
  };
  // An entry in the file wins even when the folder it names does not exist, as the first two rows
  // create none. Without a usable entry, Documents under the home counts only if it is there. An
  // entry that is just the home with a trailing slash gives no folder at all, so the home is not
  // offered as the documents folder.
  const Case cases[] = {
      {"home relative", "XDG_DOCUMENTS_DIR=\"$HOME/Документы\"", false, "Документы"},
      {"absolute", "XDG_DOCUMENTS_DIR=\"/srv/docs\"", false, "/srv/docs"},
      {"no entry, folder exists", "XDG_MUSIC_DIR=\"$HOME/Music\"", true, "Documents"},
      {"no file, folder exists", std::nullopt, true, "Documents"},
      {"no file, no folder", std::nullopt, false, std::nullopt},
      {"the home itself means unset", "XDG_DOCUMENTS_DIR=\"$HOME/\"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ks_core::testing::TempDir home;
    if (c.user_dirs) {
      fs::create_directories(home.path() / ".config");
      // The comment line comes first so that the parser has to pass over a line that is no entry
      // before it finds the wanted one.
      std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "# written by a test\n" << *c.user_dirs << "\n";
    }
    if (c.documents_exists) fs::create_directories(home.path() / "Documents");
    const auto got = kestrun::platform::documents_folder_for(env_of({{"HOME", home.path().string()}}));
    if (!c.want) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      // A wanted path that starts with "/" is compared as it stands, and one without it is joined
      // to this row's home. So "/srv/docs" stays "/srv/docs", and "Documents" becomes the
      // Documents folder inside the temporary home, whose name differs from run to run.
      EXPECT_EQ(*got, c.want->front() == '/' ? fs::path(*c.want) : home.path() / *c.want);
    }
  }
}

// The value may stand in double quotes, in single quotes or bare, and only the outer pair is
// removed: the double quotes around x inside the single-quoted value stay. The text need not end
// in a line break.
TEST(DesktopFacts, PrettyNameIsUnquoted) {
  EXPECT_EQ(kestrun::platform::pretty_name("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(kestrun::platform::pretty_name("PRETTY_NAME='Alt \"x\"'"), "Alt \"x\"");
  EXPECT_EQ(kestrun::platform::pretty_name("PRETTY_NAME=Bare"), "Bare");
  // The key has to match from the start of its line. XPRETTY_NAME merely ends in the wanted name,
  // so a plain substring search would wrongly return "no" here.
  EXPECT_FALSE(kestrun::platform::pretty_name("NAME=Debian\nXPRETTY_NAME=no\n"));
  SimPrograms sim;
  // These facts describe the machine the test runs on, so no exact value can be expected, only
  // that neither is empty.
  const auto facts = LinuxDesktop(sim, nullptr).system_facts();
  EXPECT_FALSE(facts.os.empty());
  EXPECT_FALSE(facts.arch.empty());
}

// The rows go through the simulated runner, so nothing is opened for real and the exact argument
// vector can be compared. The folder and the file are created first because the decision depends
// on what is on disk: a folder is accepted, a regular file or a missing path is refused.
TEST(DesktopOpen, OnlyFoldersAndWebOrMailAddressesReachXdgOpen) {
  ks_core::testing::TempDir dir;
  fs::create_directories(dir.path() / "папка с пробелом");
  std::ofstream(dir.path() / "file.wav") << "x";
  struct Case {
    std::string target;
    std::optional<std::string> argument;  // none: refused, nothing started
  };
  // Refusals come for different reasons: a path that is no folder, a scheme outside http, https
  // and mailto, an address with no host, and text that is neither a folder nor an address. "-rf"
  // belongs to the last group; passed on, it would reach xdg-open as an option.
  const Case cases[] = {
      {(dir.path() / "папка с пробелом").string(), (dir.path() / "папка с пробелом").string()},
      {"https://example.org/a?b=c", "https://example.org/a?b=c"},
      {"HTTP://example.org", "http://example.org"},  // written back in lower case
      {"mailto:someone@example.org", "mailto:someone@example.org"},
      {(dir.path() / "file.wav").string(), std::nullopt},  // a regular file
      {(dir.path() / "missing").string(), std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://example.org", std::nullopt},
      {"https://", std::nullopt},
      {"-rf", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A new runner for each row keeps the list of started programs to this row alone, so a size of
    // 0 or 1 says what this one target caused.
    SimPrograms sim;
    LinuxDesktop desktop(sim, nullptr);
    const auto got = desktop.open_target(c.target);
    if (!c.argument) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, DesktopError::Kind::open_failed);
      EXPECT_TRUE(sim.started().empty());
    } else {
      ASSERT_TRUE(got) << got.error().display();
      ASSERT_EQ(sim.started().size(), 1U);
      // The vector has exactly two elements, so a folder name with spaces has to arrive as one
      // argument.
      EXPECT_EQ(sim.started()[0].argv, (std::vector<std::string>{"xdg-open", *c.argument}));
    }
  }
}

// Addresses once went to xdg-open as given, so a mail address could carry an attachment of any
// local file, and a link could carry a line break or a misleading user part.
TEST(DesktopOpen, AddressesAreParsedAndWrittenBackBeforeTheyLeave) {
  struct Case {
    std::string target;
    std::optional<std::string> argument;  // none: refused, nothing started
  };
  // Web rows show the rewriting: scheme and host go to lower case, path and query keep theirs,
  // escapes get upper-case digits without being decoded (%7e becomes %7E), and port 080 becomes
  // 80. Ports 0 and 65536 lie just outside the range 1 to 65535. The row with a NUL gives its
  // length, 23, because a plain literal would end at the NUL and leave an acceptable address. Mail
  // rows keep only subject and body, in that order and the first of each; a literal + becomes %2B.
  // A line break is accepted in a body but not in a subject.
  const Case cases[] = {
      {"https://example.org", "https://example.org"},
      {"HTTPS://Example.ORG:8443/Path/%7e?q=a%2fb&r=1#Top", "https://example.org:8443/Path/%7E?q=a%2Fb&r=1#Top"},
      {"http://example.org:080/", "http://example.org:80/"},
      {"http://[2001:DB8::1]:8080/x", "http://[2001:db8::1]:8080/x"},
      {"https://пример.рф/звук", "https://пример.рф/%D0%B7%D0%B2%D1%83%D0%BA"},
      {"https://example.org/a\"b<c>{d}|e^`", "https://example.org/a%22b%3Cc%3E%7Bd%7D%7Ce%5E%60"},
      {"https://example.org?", "https://example.org?"},
      {"https://example.org/a b", std::nullopt},
      {"https://example.org/a\nb", std::nullopt},
      {"https://example.org/\tb", std::nullopt},
      {"https://example.org/a\u00A0b", std::nullopt},  // no-break space
      {"https://example.org/a\u0085b", std::nullopt},  // a C1 control
      {std::string("https://example.org/a\0b", 23), std::nullopt},
      {"https://example.org/a\x7f", std::nullopt},
      {"https://example.org/\xff", std::nullopt},  // not UTF-8
      {"https:///path", std::nullopt},
      {"https://:443/", std::nullopt},
      {"https://?q", std::nullopt},
      {"http:example.org", std::nullopt},
      {"https://example.org:/", std::nullopt},
      {"https://example.org:0/", std::nullopt},
      {"https://example.org:65536/", std::nullopt},
      {"https://example.org:12a/", std::nullopt},
      {"https://user:pw@example.org/", std::nullopt},
      {"https://bank.example@evil.example/", std::nullopt},
      {"https://exa_mple.org/", std::nullopt},
      {"https://example.org/%zz", std::nullopt},
      {"https://example.org/%4", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"mailto:a@b", "mailto:a@b"},
      {"mailto:a@b?attach=/etc/passwd", "mailto:a@b"},
      {"MailTo:Someone@Example.org?cc=x@y&BCC=z@w&Subject=Hi%20there&body=Line%0D%0ANext&attachment=%2Fetc%2Fpasswd",
       "mailto:Someone@example.org?subject=Hi%20there&body=Line%0D%0ANext"},
      {"mailto:a@b?body=%D1%82%D0%B5%D0%BA%D1%81%D1%82+1&subject=first&subject=second",
       "mailto:a@b?subject=first&body=%D1%82%D0%B5%D0%BA%D1%81%D1%82%2B1"},
      {"mailto:a@b?to=c@d&x-header=1", "mailto:a@b"},
      {"mailto:first.last%2Btag@example.org", "mailto:first.last%2Btag@example.org"},
      {"mailto:", std::nullopt},
      {"mailto:?subject=x", std::nullopt},
      {"mailto:a@b,c@d", std::nullopt},  // one address only
      {"mailto:a@@b", std::nullopt},
      {"mailto:@b", std::nullopt},
      {"mailto:a@", std::nullopt},
      {"mailto:a b@c", std::nullopt},
      {"mailto:a%20b@c", std::nullopt},
      {"mailto:a@b?subject=x%0D%0ABcc:%20z@w", std::nullopt},  // a line break in the subject
      {"mailto:a@b?body=%00", std::nullopt},
      {"mailto:a@b?subject=%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The address function is checked directly and then again through open_target below. The
    // second check proves that the rewritten text is what gets started, not the text the caller
    // gave.
    EXPECT_EQ(kestrun::platform::normalised_address(c.target), c.argument);
    SimPrograms sim;
    LinuxDesktop desktop(sim, nullptr);
    const auto got = desktop.open_target(c.target);
    if (!c.argument) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, DesktopError::Kind::open_failed);
      EXPECT_TRUE(sim.started().empty());
    } else {
      ASSERT_TRUE(got) << got.error().display();
      ASSERT_EQ(sim.started().size(), 1U);
      EXPECT_EQ(sim.started()[0].argv, (std::vector<std::string>{"xdg-open", *c.argument}));
    }
  }
}

// The address itself is acceptable, so the failure can only come from starting the program. The
// real runner is used with an empty folder as PATH, and the error has to name the program that
// could not be started.
TEST(DesktopOpen, AStartFailureIsOpenFailed) {
  ks_core::testing::TempDir empty;
  platform_test::PathOverride path(empty.path());  // no xdg-open anywhere
  LinuxPrograms programs;
  LinuxDesktop desktop(programs, nullptr);
  const auto got = desktop.open_target("https://example.org");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, DesktopError::Kind::open_failed);
  EXPECT_EQ(got.error().program, "xdg-open");
}

// Gives one fixed outcome to every request and keeps the URIs it was asked to show, so a test can
// check both what was requested and that nothing was.
class FakeShower final : public ItemShower {
 public:
  explicit FakeShower(Outcome outcome) : outcome_(outcome) {}
  Outcome show(const std::string& uri) override {
    uris.push_back(uri);
    return outcome_;
  }
  // Only no_file_manager means that nobody is there. A shower built with the failed outcome still
  // counts as available, since a file manager can exist and yet fail to show an item.
  bool available() override { return outcome_ != Outcome::no_file_manager; }
  std::vector<std::string> uris;

 private:
  Outcome outcome_;
};

// The fake xdg-open writes down the arguments it receives, and the test reads them back. This runs
// the real runner end to end, so a path with spaces or Cyrillic letters would show up here if it
// were split or altered on the way.
TEST(DesktopReveal, WithoutAFileManagerXdgOpenGetsTheAbsoluteParentAsOneArgument) {
  ks_core::testing::TempDir dir;
  const auto folder = dir.path() / "Звуки и шумы";
  fs::create_directories(folder / "sub");
  const auto record = dir.path() / "record";
  platform_test::write_recorder(dir.path(), "xdg-open", record);
  platform_test::PathOverride path(dir.path(), /*keep_system=*/true);
  struct Case {
    fs::path target;
    fs::path parent;
  };
  // Joining an empty component leaves "sub/" with a trailing separator. For such a path
  // parent_path() gives "sub" itself, so the separator has to be dropped before the parent is
  // taken; the wanted answer is the folder above.
  const Case cases[] = {
      {folder / "-rf", folder},  // never read as an option
      {folder / "дождь на крыше.wav", folder},
      {folder / "sub" / "", folder},  // a folder with a trailing separator: shown in its parent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    // The rows expect the same parent folder, so a record left by the previous row would let this
    // one pass even if nothing had been started.
    fs::remove(record);
    LinuxPrograms programs;
    FakeShower none(ItemShower::Outcome::no_file_manager);
    LinuxDesktop desktop(programs, &none);
    ASSERT_TRUE(desktop.reveal(c.target));
    const auto got = platform_test::read_record(record);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<std::string>{c.parent.string()});
  }
}

// With a working file manager the item goes out as a file URI and no program is started. If the
// file manager fails, reveal still succeeds by opening the parent folder through xdg-open, which
// gets a plain path and not a URI.
TEST(DesktopReveal, TheFileManagerGetsTheUriAndAFailureFallsBackToTheFolder) {
  const fs::path file = "/tmp/Звуки и шумы/дождь #1.wav";
  // The slashes stay as they are while spaces and non-ASCII bytes are escaped. The # has to become
  // %23, because in a URI a bare # starts the fragment and would cut the file name short.
  const std::string uri =
      "file:///tmp/%D0%97%D0%B2%D1%83%D0%BA%D0%B8%20%D0%B8%20%D1%88%D1%83%D0%BC%D1%8B/"
      "%D0%B4%D0%BE%D0%B6%D0%B4%D1%8C%20%231.wav";
  {
    SimPrograms sim;
    FakeShower shown(ItemShower::Outcome::shown);
    ASSERT_TRUE(LinuxDesktop(sim, &shown).reveal(file));
    EXPECT_EQ(shown.uris, std::vector<std::string>{uri});
    EXPECT_TRUE(sim.started().empty());
  }
  {
    SimPrograms sim;
    FakeShower failing(ItemShower::Outcome::failed);
    ASSERT_TRUE(LinuxDesktop(sim, &failing).reveal(file));
    ASSERT_EQ(sim.started().size(), 1U);
    EXPECT_EQ(sim.started()[0].argv, (std::vector<std::string>{"xdg-open", "/tmp/Звуки и шумы"}));
  }
}

TEST(DesktopClipboard, AMissingProgramOrANonZeroExitFails) {
  // With this variable unset the desktop chooses xclip, whatever session the tests themselves run
  // in.
  const ScopedEnv x11("WAYLAND_DISPLAY", nullptr);
  struct Case {
    const char* name;
    std::optional<std::string> xclip;  // the fake's body; none: no xclip at all
    std::string detail;
  };
  // The fake reads its input before it exits, so the failure seen is the exit status and not a
  // broken pipe while the text is being written. An empty detail means that the detail is not
  // compared for that row.
  const Case cases[] = {
      {"missing", std::nullopt, ""},
      {"exit 3", "read -r line; exit 3", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ks_core::testing::TempDir dir;
    if (c.xclip) platform_test::write_program(dir.path(), "xclip", *c.xclip);
    // The system folders are left out so that an xclip installed on the machine cannot answer the
    // row that needs it missing. The fake needs nothing from them, as read and exit are built into
    // the shell.
    platform_test::PathOverride path(dir.path(), /*keep_system=*/false);
    LinuxPrograms programs;
    LinuxDesktop desktop(programs, nullptr);
    const auto got = desktop.copy_text("текст");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, DesktopError::Kind::clipboard);
    EXPECT_EQ(got.error().program, "xclip");
    if (!c.detail.empty()) {
      EXPECT_EQ(got.error().detail, c.detail);
    }
  }
}

// One desktop object serves both copies, which shows that the session is looked up at each copy
// and not fixed at construction.
TEST(DesktopClipboard, TheProgramFollowsTheSession) {
  SimPrograms sim;
  LinuxDesktop desktop(sim, nullptr);
  {
    // The inner block ends the Wayland setting before the next one begins. The second copy then
    // runs with the variable unset.
    const ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    ASSERT_TRUE(desktop.copy_text("a"));
  }
  const ScopedEnv x11("WAYLAND_DISPLAY", nullptr);
  ASSERT_TRUE(desktop.copy_text("b"));
  const auto started = sim.started();
  ASSERT_EQ(started.size(), 2U);
  EXPECT_EQ(started[0].argv, std::vector<std::string>{"wl-copy"});
  EXPECT_EQ(started[1].argv, (std::vector<std::string>{"xclip", "-selection", "clipboard"}));
  EXPECT_EQ(started[1].input, "b");
  EXPECT_EQ(started[1].limit, 5s);
}

// A queued failure is used up by one call: the first copy fails and the second succeeds. The
// failed copy is still recorded, so copied() lists what was attempted, not what worked.
TEST(SimDesktop, RecordsAndFailsInQueueOrder) {
  kestrun::platform::sim::SimDesktop sim({"/data", std::nullopt});
  sim.fail_next(DesktopError{DesktopError::Kind::clipboard, "xclip", "1"});
  EXPECT_FALSE(sim.copy_text("a"));
  EXPECT_TRUE(sim.copy_text("b"));
  EXPECT_TRUE(sim.reveal("/x/y"));
  EXPECT_EQ(sim.copied(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sim.revealed(), std::vector<fs::path>{"/x/y"});
  EXPECT_EQ(sim.app_folder(), "/data");
  EXPECT_FALSE(sim.documents_folder());
}

// A stand-in program in `dir`: a script that prints `out` and exits with `status`.
void put_program(const fs::path& dir, const std::string& name, const std::string& out = "", int status = 0,
                 fs::perms mode = fs::perms::owner_all) {
  // The text stands between single quotes in the script, so `out` must not contain one; printf
  // with %s leaves percent signs and backslashes alone. The stream is a temporary, closed at the
  // end of this statement. That matters because Linux refuses to run a file that is still open for
  // writing.
  std::ofstream(dir / name) << "#!/bin/sh\nprintf '%s' '" << out << "'\nexit " << status << "\n";
  fs::permissions(dir / name, mode);
}

// "Open System Settings" ran gnome-control-center where none was installed, and "Show the file"
// ran xdg-open with nothing to open folders: only what PATH and xdg-mime offer counts as found.
TEST(DesktopPrograms, OnlyWhatThePathOffersIsFound) {
  using kestrun::platform::DesktopPrograms;
  using kestrun::platform::linux_os::find_desktop_programs;
  struct Program {
    std::string name, out;
    int status;
    fs::perms mode;
  };
  // Supplies the usual values, so a row names only what differs: no output, exit status 0 and full
  // rights for the owner.
  const auto program = [](std::string name, std::string out = "", int status = 0, fs::perms mode = fs::perms::owner_all) {
    return Program{std::move(name), std::move(out), status, mode};
  };
  // A sound settings program has to be executable to count, which is why the read-only mixer finds
  // nothing. Without a file manager on the bus, folders need both xdg-open and an xdg-mime that
  // exits with 0 and names a program. A lone line break is no name, and a name printed with status
  // 3 is not believed.
  const struct Case {
    const char* what;
    std::vector<Program> programs;
    bool bus;
    std::vector<std::string> settings;  // names under the folder, then the arguments
    bool file_manager;
  } cases[] = {
      {"nothing", {}, false, {}, false},
      {"both settings programs: the mixer first", {program("pavucontrol"), program("gnome-control-center")}, false, {"pavucontrol"}, false},
      {"the GNOME panel opens on sound", {program("gnome-control-center")}, false, {"gnome-control-center", "sound"}, false},
      {"a mixer that may not run", {program("pavucontrol", "", 0, fs::perms::owner_read)}, false, {}, false},
      {"a file manager on the bus", {}, true, {}, true},
      {"xdg-open with a folder program", {program("xdg-open"), program("xdg-mime", "org.gnome.Nautilus.desktop\n")}, false, {}, true},
      {"xdg-open without one", {program("xdg-open"), program("xdg-mime", "\n")}, false, {}, false},
      {"xdg-mime failing", {program("xdg-open"), program("xdg-mime", "pcmanfm.desktop", 3)}, false, {}, false},
      {"a folder program but no xdg-open", {program("xdg-mime", "pcmanfm.desktop")}, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ks_core::testing::TempDir dir;
    for (const auto& p : c.programs) put_program(dir.path(), p.name, p.out, p.status, p.mode);
    // A relative entry would pick programs from wherever the process stands: it is skipped.
    const auto found = find_desktop_programs(env_of({{"PATH", ".:" + dir.path().string()}}), c.bus);
    std::vector<std::string> want = c.settings;
    // Only the program is expected as a full path; its arguments stay as written. For the GNOME
    // row the result is the temporary folder's gnome-control-center followed by "sound". An empty
    // list is left alone, as front() on it would be undefined.
    if (!want.empty()) want.front() = (dir.path() / want.front()).string();
    EXPECT_EQ(found.sound_settings, want);
    EXPECT_EQ(found.file_manager, c.file_manager);
  }
}

TEST(DesktopPrograms, AFileManagerOnTheBusCountsWithoutBeingAskedToShowAnything) {
  FakeShower shown(ItemShower::Outcome::shown);
  SimPrograms programs;
  LinuxDesktop desktop(programs, &shown);
  EXPECT_TRUE(desktop.programs_found().searching) << "nothing is known before the search";
  // The result comes through a callback, so the test blocks on the future until it has been
  // called. A promise takes one value only, and a second call would throw.
  std::promise<kestrun::platform::DesktopPrograms> found;
  desktop.find_programs([&](const kestrun::platform::DesktopPrograms& p) { found.set_value(p); });
  const auto outcome = found.get_future().get();
  EXPECT_TRUE(outcome.file_manager);
  EXPECT_FALSE(outcome.searching);
  // By the time the callback has run, the stored result already equals the one handed over, so a
  // caller may use either.
  EXPECT_EQ(desktop.programs_found(), outcome);
  // Asking whether a file manager exists must have no visible effect: no item was shown and
  // nothing was started through the runner.
  EXPECT_TRUE(shown.uris.empty());
  EXPECT_TRUE(programs.started().empty());
}

}  // namespace
