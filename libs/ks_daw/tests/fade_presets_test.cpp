/*
 * Tests installing three fade presets and looking up a preset by name, on real files in a
 * temporary folder that plays the Pro Tools base folder. install() writes into Fade Presets below
 * that base and returns one outcome for each preset, or a message in wire form when it stops at a
 * failure. check_preset() starts from the same base, takes the window that wants the preset, and
 * answers by file name. The failure tests provoke real system errors with a directory, a FIFO and
 * a file size limit, so they need a POSIX system.
 */
#include "ks_daw/fade_presets.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ks_core/json.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/testing/test_data.hpp"
#include "print.hpp"

namespace {

namespace fs = std::filesystem;
using ks_daw::fade_presets::PresetCheck;
using ks_daw::fade_presets::PresetOutcome;
using ks_daw::fade_presets::PresetWindow;
using Status = PresetCheck::Status;

// Returns an empty string for a file that cannot be opened, so a missing preset shows up as a
// mismatch with the golden bytes, not as an exception.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, because opening a stream for writing does not. The temporary
// stream closes at the end of its statement, so the bytes are in the file before the caller goes
// on.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Listed in the order install() handles them, which the tests use by index: a failure at kFiles[1]
// leaves kFiles[0] written and kFiles[2] never created.
const fs::path kFiles[] = {"Fade In/KS Lin In.fdpreset", "Fade Out/KS Lin Out.fdpreset",
                           "Cross Fade/KS Equal Power.fdpreset"};

std::vector<PresetOutcome> outcomes(const ks_daw::fade_presets::PresetInstall& install) {
  std::vector<PresetOutcome> out;
  for (const auto& item : install.items) out.push_back(item.outcome);
  return out;
}

// Collects log records while it lives, so it is constructed just before the call under test. The
// destructor takes the sink out even when a failed ASSERT leaves the test early, which keeps later
// tests from logging into it.
class CapturedLog {
 public:
  CapturedLog() { ks_core::log::add_sink(sink_); }
  ~CapturedLog() { ks_core::log::remove_sink(sink_.get()); }
  [[nodiscard]] const ks_core::log::CaptureSink& sink() const { return *sink_; }

 private:
  std::shared_ptr<ks_core::log::CaptureSink> sink_ = std::make_shared<ks_core::log::CaptureSink>();
};

TEST(FadePresets, BodyIsTheGoldenFile) {
  const auto golden = read_bytes(ks_core::testing::test_data("ks_fade_preset.fdpreset"));
  // The size check also stops an unreadable golden file here, before the long comparison below.
  ASSERT_EQ(golden.size(), 239u);
  const auto& body = ks_daw::fade_presets::kPresetBody;
  EXPECT_EQ(std::string(body.begin(), body.end()), golden);
}

TEST(FadePresets, FirstInstallWritesTheThreeFilesByteForByte) {
  const ks_core::testing::TempDir base;
  fs::create_directory(base / "Fade Presets");
  const auto golden = read_bytes(ks_core::testing::test_data("ks_fade_preset.fdpreset"));

  const auto got = ks_daw::fade_presets::install(base.path());
  ASSERT_TRUE(got) << got.error();
  const auto root = base / "Fade Presets";
  // The temporary path goes into the expected JSON unescaped, so it must hold no character that
  // JSON would escape. The items are expected in install order.
  EXPECT_EQ(got->to_json(), R"({"folder":")" + root.string() +
                                R"(","items":[{"folder":"Fade In","name":"KS Lin In","outcome":"installed"},)"
                                R"({"folder":"Fade Out","name":"KS Lin Out","outcome":"installed"},)"
                                R"({"folder":"Cross Fade","name":"KS Equal Power","outcome":"installed"}]})");
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.string());
    EXPECT_EQ(read_bytes(root / f), golden);
  }
}

TEST(FadePresets, InstallCreatesAMissingPresetsFolder) {
  const ks_core::testing::TempDir base;
  const auto got = ks_daw::fade_presets::install(base.path());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(outcomes(*got),
            (std::vector{PresetOutcome::installed, PresetOutcome::installed, PresetOutcome::installed}));
  for (const auto& f : kFiles) EXPECT_TRUE(fs::is_regular_file(base / "Fade Presets" / f)) << f;
}

TEST(FadePresets, SecondInstallFindsTheSameFiles) {
  const ks_core::testing::TempDir base;
  ASSERT_TRUE(ks_daw::fade_presets::install(base.path()));
  const auto again = ks_daw::fade_presets::install(base.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(outcomes(*again), (std::vector{PresetOutcome::same, PresetOutcome::same, PresetOutcome::same}));
}

TEST(FadePresets, UsersOwnPresetUnderOurNameIsKeptUnchanged) {
  const ks_core::testing::TempDir base;
  const auto mine = base / "Fade Presets" / "Fade In" / "KS Lin In.fdpreset";
  // Our body with one more byte is still not ours.
  const auto& body = ks_daw::fade_presets::kPresetBody;
  // With 240 bytes against 239 it differs from the body by its last byte only, which is enough for
  // the outcome kept. The other two presets are still installed.
  const std::string edited = std::string(body.begin(), body.end()) + "x";
  write_file(mine, edited);
  const auto got = ks_daw::fade_presets::install(base.path());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(outcomes(*got), (std::vector{PresetOutcome::kept, PresetOutcome::installed, PresetOutcome::installed}));
  EXPECT_EQ(read_bytes(mine), edited);
}

TEST(FadePresets, MissingBaseIsNoProToolsAndCreatesNothing) {
  const ks_core::testing::TempDir dir;
  // Two levels are missing, so the last check also shows that no parent folder was made on the
  // way.
  const auto base = dir / "Avid" / "Pro Tools";
  const auto got = ks_daw::fade_presets::install(base);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ks_core::UiMessage("presets.noProTools").with("path", base).wire());
  EXPECT_FALSE(fs::exists(dir / "Avid"));
}

TEST(FadePresets, UnwritableFolderIsWriteFailedWithItsWarning) {
  const ks_core::testing::TempDir base;
  // With a regular file in that place no folder can be created below it, whatever rights the test
  // runs with.
  write_file(base / "Fade Presets", "a file where the folder belongs");
  const CapturedLog log;
  const auto got = ks_daw::fade_presets::install(base.path());
  ASSERT_FALSE(got);
  const auto folder = base / "Fade Presets" / "Fade In";
  EXPECT_EQ(got.error(), ks_core::UiMessage("presets.writeFailed").with("path", folder).wire());
  const auto records = log.sink().records();
  // One record, although there are three presets: install() stops at the first failure and does
  // not try the rest.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, ks_core::log::Level::warn);
  EXPECT_EQ(records[0].target, "ks_daw::fade_presets");
  EXPECT_EQ(records[0].message, "пресет фейда не записан");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].name, "path");
  EXPECT_EQ(records[0].fields[0].value, folder.string());
  EXPECT_EQ(records[0].fields[1].name, "error");
  EXPECT_FALSE(records[0].fields[1].value.empty());
}

TEST(FadePresets, UnreadableExistingFileStopsTheInstallAfterTheFirstPreset) {
  const ks_core::testing::TempDir base;
  const auto blocker = base / "Fade Presets" / "Fade Out" / "KS Lin Out.fdpreset";
  fs::create_directories(blocker);  // exists, but cannot be read as a file
  const CapturedLog log;
  const auto got = ks_daw::fade_presets::install(base.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ks_core::UiMessage("presets.writeFailed").with("path", blocker).wire());
  EXPECT_TRUE(log.sink().contains(ks_core::log::Level::warn, "ks_daw::fade_presets", "пресет фейда не записан"));
  EXPECT_TRUE(fs::is_regular_file(base / "Fade Presets" / kFiles[0]));  // written before the failure: stays
  EXPECT_FALSE(fs::exists(base / "Fade Presets" / kFiles[2]));          // never reached
}

// Fixed bug: an existing preset was read with a blocking open, so a FIFO under a preset's name
// held the install (and the command thread it ran on) until something wrote to it.
TEST(FadePresets, AFifoUnderAPresetsNameIsRefusedWithoutWaitingOnIt) {
  const ks_core::testing::TempDir base;
  const auto fifo = base / "Fade Presets" / kFiles[1];
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A separate thread lets the test give up after ten seconds. The future's destructor waits for
  // that thread, so a blocked install has to be released before a failed ASSERT leaves the test.
  auto installed = std::async(std::launch::async, [&] { return ks_daw::fade_presets::install(base.path()); });
  const bool answered = installed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) {
    // A writer's open and close end the wait, so the failure does not hold the test.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // A non-blocking open for writing fails when no reader has the FIFO open, and then there is
    // nothing to close.
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(answered) << "the install waited on the FIFO";
  const auto got = installed.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ks_core::UiMessage("presets.writeFailed").with("path", fifo).wire());
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A file size limit below the body makes the write fail half-way, as a full disk would.
TEST(FadePresets, FileThatFailsHalfWayIsRemoved) {
  const ks_core::testing::TempDir base;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // A write past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write returns an error instead, which install() can report.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Starts as a copy so that only the soft limit is lowered. An unprivileged process could not
  // raise a lowered hard limit again.
  rlimit small = old;
  // Less than the 239 bytes of the body, so the file can be started but not finished.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto got = ks_daw::fade_presets::install(base.path());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  // Checked only after the limit and the signal handler are put back: a failed ASSERT returns from
  // the test at once, and both settings hold for the whole process.
  ASSERT_FALSE(got);
  const auto file = base / "Fade Presets" / kFiles[0];
  EXPECT_EQ(got.error(), ks_core::UiMessage("presets.writeFailed").with("path", file).wire());
  EXPECT_FALSE(fs::exists(file));  // a half-written preset would later count as the user's
}

class CheckPresetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both lies in two folders and Only Cross in one, which the lookups below depend on. A single
    // x is content enough because the check goes by file names.
    for (const auto* f : {"Fade In/KS Lin In.fdpreset", "Fade In/Both.fdpreset", "Fade In/Мягкий.fdpreset",
                          "Fade In/Cafe\xcc\x81.fdpreset",  // stored decomposed
                          "Fade In/.fdpreset", "Fade In/Upper.FDPRESET", "Fade In/notes.txt",
                          "Cross Fade/Only Cross.fdpreset", "Batch Fade/Both.fdpreset"})
      write_file(root() / f, "x");
  }
  [[nodiscard]] fs::path root() const { return base_ / "Fade Presets"; }
  ks_core::testing::TempDir base_;
};

TEST_F(CheckPresetTest, AnswersByFolderAndLetterCase) {
  struct Case {
    PresetWindow window;
    std::string name;
    PresetCheck want;
  };
  // The expected fields are the status, the name as stored, the other folder and whether the own
  // folder has the preset too. Both lies in Fade In and in Batch Fade, so it is reported as
  // elsewhere with the last field true, not as found. The stored name is filled in only when the
  // letter case differs.
  const Case cases[] = {
      {PresetWindow::fade_in, "KS Lin In", {Status::found, "", "", false}},
      {PresetWindow::fade_in, "  ks lin in \t", {Status::other_case, "KS Lin In", "", false}},
      {PresetWindow::fade_in, "мягкий", {Status::other_case, "Мягкий", "", false}},  // Unicode lower-casing
      {PresetWindow::fade_in, "Caf\xc3\xa9", {Status::found, "", "", false}},        // both sides in NFC
      {PresetWindow::fade_in, "Only Cross", {Status::elsewhere, "", "Cross Fade", false}},
      {PresetWindow::fade_in, "Both", {Status::elsewhere, "", "Batch Fade", true}},
      {PresetWindow::fade_out, "KS Lin In", {Status::elsewhere, "", "Fade In", false}},
      {PresetWindow::cross_fade, "Only Cross", {Status::found, "", "", false}},
      {PresetWindow::cross_fade, "only cross", {Status::other_case, "Only Cross", "", false}},
      // Only exact-case matches count elsewhere; the letter case is only forgiven in the own folder.
      {PresetWindow::fade_out, "only cross", {Status::missing, "", "", false}},
      {PresetWindow::fade_in, "Upper", {Status::missing, "", "", false}},  // the suffix must match exactly
      {PresetWindow::fade_in, "notes", {Status::missing, "", "", false}},
      {PresetWindow::fade_in, "", {Status::empty, "", "", false}},
      {PresetWindow::fade_in, " \n ", {Status::empty, "", "", false}},  // a lone ".fdpreset" never matches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ks_daw::fade_presets::check_preset(base_.path(), c.window, c.name), c.want)
        << ks_daw::fade_presets::check_preset(base_.path(), c.window, c.name).to_json();
  }
}

TEST(CheckPreset, NoFolderForAFileOrAMissingBase) {
  const ks_core::testing::TempDir base;
  // Three situations give the same status: the base is missing, it has no Fade Presets, or a
  // regular file bears that name.
  EXPECT_EQ(ks_daw::fade_presets::check_preset(base / "nowhere", PresetWindow::fade_in, "KS Lin In").status,
            Status::no_folder);
  EXPECT_EQ(ks_daw::fade_presets::check_preset(base.path(), PresetWindow::fade_in, "KS Lin In").status,
            Status::no_folder);
  write_file(base / "Fade Presets", "not a folder");
  EXPECT_EQ(ks_daw::fade_presets::check_preset(base.path(), PresetWindow::fade_in, "KS Lin In").status,
            Status::no_folder);
  // The blank name is answered before the folder is looked at.
  EXPECT_EQ(ks_daw::fade_presets::check_preset(base / "nowhere", PresetWindow::fade_in, " ").status, Status::empty);
}

TEST_F(CheckPresetTest, PresetNamesListsExactSuffixesInNfcSorted) {
  // Upper.FDPRESET and notes.txt are left out, while a bare .fdpreset yields an empty name. The
  // name stored decomposed comes out composed, and Cyrillic sorts after Latin.
  EXPECT_EQ(ks_daw::fade_presets::preset_names(root() / "Fade In"),
            (std::vector<std::string>{"", "Both", "Caf\xc3\xa9", "KS Lin In", "Мягкий"}));
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(ks_daw::fade_presets::preset_names(root() / "Missing").empty());
}

TEST(PresetJson, CheckAndWindowForms) {
  struct Case {
    PresetCheck check;
    std::string json;
  };
  // Only the fields that a status uses are written: actual for a difference in letter case, folder
  // and own for a preset found elsewhere.
  const Case cases[] = {
      {{Status::empty, "", "", false}, R"({"status":"empty"})"},
      {{Status::found, "", "", false}, R"({"status":"found"})"},
      {{Status::missing, "", "", false}, R"({"status":"missing"})"},
      {{Status::other_case, "KS Lin In", "", false}, R"({"status":"case","actual":"KS Lin In"})"},
      {{Status::elsewhere, "", "Batch Fade", true}, R"({"status":"elsewhere","folder":"Batch Fade","own":true})"},
      {{Status::no_folder, "", "", false}, R"({"status":"noFolder"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.check.to_json(), c.json);
  }

  struct WindowCase {
    std::string text;
    std::optional<PresetWindow> want;
  };
  // A window is accepted as a plain string, or as an object with that string as its key and null
  // as the value. Another spelling or a number gives an empty optional.
  const WindowCase windows[] = {
      {R"("fadeIn")", PresetWindow::fade_in},
      {R"("fadeOut")", PresetWindow::fade_out},
      {R"("crossFade")", PresetWindow::cross_fade},
      {R"({"crossFade":null})", PresetWindow::cross_fade},
      {R"("fade_in")", std::nullopt},
      {R"(1)", std::nullopt},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.text);
    const auto got = ks_daw::fade_presets::preset_window_from_json(*ks_core::json::parse(w.text));
    ASSERT_EQ(got.has_value(), w.want.has_value());
    if (w.want) {
      EXPECT_EQ(*got, *w.want);
    }
  }
}

}  // namespace
