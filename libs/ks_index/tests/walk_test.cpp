#include "ks_index/scan/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "ks_index/scan/pack_covers.hpp"
#include "ks_index/scan/progress.hpp"
#include "ks_media/covers.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ks_index::scan::EntryKind;
using ks_index::scan::Found;
using ks_index::scan::Progress;
using ks_index::scan::ScanPhase;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ks-walk-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // Give back the permissions a test took away, outermost first, so that all can be removed.
    for (auto it = locked_.rbegin(); it != locked_.rend(); ++it) ::chmod(it->c_str(), 0755);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  void lock(const fs::path& p) {
    locked_.push_back(p);
    ::chmod(p.c_str(), 0);
  }

 private:
  fs::path path_;
  std::vector<fs::path> locked_;
};

void touch(const fs::path& p, std::string_view content = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

void set_mtime(const fs::path& p, std::int64_t seconds, long nanos) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Takes reports from any number of threads at once.
class RecordingSink final : public ks_index::scan::ProgressSink {
 public:
  explicit RecordingSink(std::function<void()> on_report = {}) : on_report_(std::move(on_report)) {}
  void report(Progress progress) override {
    const std::lock_guard lock(mutex_);
    reports_.push_back(std::move(progress));
    if (on_report_) on_report_();
  }
  [[nodiscard]] std::vector<Progress> reports() const {
    const std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Progress> reports_;
  std::function<void()> on_report_;
};

std::vector<std::string> rel_paths(const std::vector<Found>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f.rel_path);
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The names of a folder's entries in the order the file system lists them.
std::vector<std::string> listing_order(const fs::path& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  return names;
}

const Progress kFinalEmpty{ScanPhase::Walk, 0, 0, std::nullopt};

TEST(ScanPhase, TextNamesAndValues) {
  struct Case {
    ScanPhase phase;
    std::uint8_t value;
    std::string_view name;
  };
  const Case cases[] = {{ScanPhase::Walk, 0, "walk"},
                        {ScanPhase::Headers, 1, "headers"},
                        {ScanPhase::Covers, 2, "covers"},
                        {ScanPhase::Done, 3, "done"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<std::uint8_t>(c.phase), c.value);
    EXPECT_EQ(ks_index::scan::name(c.phase), c.name);
  }
}

TEST(IsSkipped, HiddenAppFoldersAndLinks) {
  struct Case {
    std::string_view name;
    EntryKind kind;
    bool skipped;
  };
  const Case cases[] = {
      {"._Take 1.wav", EntryKind::regular, true},
      {".git", EntryKind::folder, true},
      {".app", EntryKind::folder, true},
      {"Reverb.APP", EntryKind::folder, true},
      {"x.app", EntryKind::folder, true},
      {"x.App", EntryKind::folder, true},
      {"x.app", EntryKind::regular, false},  // only folders are bundles
      {"app", EntryKind::folder, false},
      {"x.apps", EntryKind::folder, false},
      {"Pack", EntryKind::folder, false},
      {"Drum.wav", EntryKind::regular, false},
      {"Drum.wav", EntryKind::symlink, true},
      {"Pack", EntryKind::symlink, true},
      {"pipe.wav", EntryKind::other, false},  // kept by the rule; the walk takes only regular files
      {"", EntryKind::regular, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(static_cast<int>(c.kind)));
    EXPECT_EQ(ks_index::scan::is_skipped(c.name, c.kind), c.skipped);
  }
}

TEST(Walk, SkipRulesAtEveryDepth) {
  const TempDir dir;
  const auto& r = dir.path();
  const char* present[] = {"Drum.WAV",
                           "take.2.aif",
                           "x.app.wav",
                           "Pack A/Sub/x.flac",
                           "Pack A/app/z.ogg",
                           "Pack A/Sound.apps/q.mp3",
                           "Pack A/Sub/deeper/Loop.M4A",
                           "b.Bwf",
                           "c.oga",
                           "d.AIFC"};
  const char* absent[] = {"._Take 1.wav",
                          "Pack A/._Take 1.wav",
                          "Pack A/Sub/._Take 1.wav",
                          ".git/x.wav",
                          "Pack A/.cache/y.wav",
                          "Reverb.APP/x.wav",
                          "Pack A/x.app/y.wav",
                          "Pack A/Sub/Tool.App/Contents/z.wav",
                          "notes.txt",
                          "wav",
                          ".wav",
                          "x.",
                          "Pack A/x.wave",
                          "Pack A/clip.mp4"};
  for (const char* p : present) touch(r / p);
  for (const char* p : absent) touch(r / p);
  // Links to a folder and to a sound file, at the top and below, and a loop: never followed.
  fs::create_directory_symlink("Pack A", r / "LinkedPack");
  fs::create_symlink("Drum.WAV", r / "link.wav");
  fs::create_symlink("../Drum.WAV", r / "Pack A" / "link.wav");
  fs::create_directory_symlink("../Pack A", r / "Pack A" / "Sub" / "up");
  fs::create_directory_symlink(".", r / "Pack A" / "loop");

  RecordingSink sink;
  const auto found = ks_index::scan::walk(r, sink);
  EXPECT_EQ(rel_paths(found), sorted({present, present + std::size(present)}));
  EXPECT_EQ(sink.reports(), (std::vector<Progress>{{ScanPhase::Walk, std::size(present), std::size(present), {}}}));

  struct Fields {
    std::string_view rel;
    std::string_view folder;
    std::string_view name;
    std::string_view ext;
  };
  const Fields fields[] = {{"Drum.WAV", "", "Drum", "wav"},
                           {"take.2.aif", "", "take.2", "aif"},
                           {"x.app.wav", "", "x.app", "wav"},
                           {"Pack A/Sub/x.flac", "Pack A/Sub", "x", "flac"},
                           {"Pack A/Sub/deeper/Loop.M4A", "Pack A/Sub/deeper", "Loop", "m4a"},
                           {"b.Bwf", "", "b", "bwf"},
                           {"d.AIFC", "", "d", "aifc"}};
  for (const auto& want : fields) {
    SCOPED_TRACE(want.rel);
    const auto it = std::find_if(found.begin(), found.end(), [&](const Found& f) { return f.rel_path == want.rel; });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->folder, want.folder);
    EXPECT_EQ(it->name, want.name);
    EXPECT_EQ(it->ext, want.ext);
    EXPECT_EQ(it->path, r / want.rel);
  }
}

// The pack covers choose from the walk's listing instead of listing each folder again, so for
// every folder the walk keeps, its choice must be the one a fresh listing gives; deeper than the
// open-folder cap, so folders read ahead are kept too.
TEST(Walk, FolderImagesChooseAsAFreshListingDoes) {
  const TempDir dir;
  const auto& r = dir.path();
  std::string deep = "A";
  for (char c = 'B'; c <= 'M'; ++c) deep += std::string("/") + c;
  const char* files[] = {
      "cover.JPG",
      "b.png",
      "s.wav",  // the root: a preferred name
      "A/x.png",
      "A/s.wav",  // the only candidate
      "A/B/x.png",
      "A/B/y.webp",  // two, none preferred: none
      "A/B/C/Front.jpeg",
      "A/B/C/artwork.png",
      "A/B/C/z.gif",  // artwork before front
      "A/B/C/D/folder.png",
      "A/B/C/D/FOLDER.jpg",  // byte order among equal stems
      "A/B/C/D/E/.cover.png",
      "A/B/C/D/E/png",
      "A/B/C/D/E/s.wav",
      "A/B/C/D/E/x.PNG.txt",
      "A/B/C/D/E/F/G/H/I/J/K/cover.webp",
      "A/B/C/D/E/F/G/H/I/J/K/L/M/s.wav",
      ".hidden/cover.png",
      "Sounds.app/cover.png",
      "P/s.wav",
  };
  for (const char* f : files) touch(r / f);
  fs::create_directories(r / "A/B/C/D/E/F/cover.png");   // a folder, not an image
  fs::create_symlink("x.png", r / "A/B/front.png");      // a link is never chosen
  fs::create_directories(r / "Re\xCC\x81sume\xCC\x81");  // decomposed: not kept
  touch(r / "Re\xCC\x81sume\xCC\x81" / "cover.png");
  touch(r / "Re\xCC\x81sume\xCC\x81" / "s.wav");

  RecordingSink sink;
  ks_index::scan::FolderImages images;
  ASSERT_TRUE(ks_index::scan::walk_checked(r, sink, &images).has_value());

  struct Case {
    std::string folder;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {{"", "cover.JPG"},
                        {"A", "x.png"},
                        {"A/B", std::nullopt},
                        {"A/B/C", "artwork.png"},
                        {"A/B/C/D", "FOLDER.jpg"},
                        {"A/B/C/D/E", std::nullopt},
                        {"A/B/C/D/E/F", std::nullopt},
                        {"A/B/C/D/E/F/G/H/I/J/K", "cover.webp"},
                        {deep, std::nullopt},
                        {"P", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto listed = images.find(c.folder);
    ASSERT_NE(listed, images.end());
    const auto fresh = ks_index::covers::detect(c.folder.empty() ? r : r / c.folder);
    EXPECT_EQ(fresh ? std::optional<std::string>(fresh->filename().native()) : std::nullopt, c.chosen);
    EXPECT_EQ(ks_index::covers::choose_image(listed->second), c.chosen);
  }
  for (const char* left_out : {".hidden", "Sounds.app", "R\u00E9sum\u00E9"}) EXPECT_FALSE(images.contains(left_out));
}

TEST(Walk, SizeAndModificationTime) {
  const TempDir dir;
  const auto& r = dir.path();
  touch(r / "Pack/a.wav", "1234567");
  set_mtime(r / "Pack/a.wav", 1'600'000'000, 700'000'000);  // the fraction is dropped
  touch(r / "old.wav", "xy");
  set_mtime(r / "old.wav", -5, 0);  // before 1970 reads as 0
  RecordingSink sink;
  const auto found = ks_index::scan::walk(r, sink);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Found{r / "Pack/a.wav", "Pack/a.wav", "Pack", "a", "wav", 7, 1'600'000'000}));
  EXPECT_EQ(found[1], (Found{r / "old.wav", "old.wav", "", "old", "wav", 2, 0}));
}

// A named pipe called like a sound file blocks whoever opens it for reading until a writer
// comes; the walk must neither open it nor pass it on as a sound file. It used to be passed on
// when it sat directly in the root.
TEST(Walk, NamedPipesAreSkippedAtTheRootAndBelow) {
  const TempDir dir;
  const auto& r = dir.path();
  touch(r / "Pack/ok.wav");
  const fs::path pipes[] = {r / "x.wav", r / "Pack/y.wav", r / "Pack/Sub/z.flac"};
  fs::create_directories(r / "Pack/Sub");
  for (const auto& p : pipes) ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;

  RecordingSink sink;
  auto result = std::async(std::launch::async, [&] { return ks_index::scan::walk(r, sink); });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Release a reader stuck in open() so that the test can end, then fail.
    for (const auto& p : pipes) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    result.wait();
    FAIL() << "the walk blocked on a named pipe";
  }
  EXPECT_EQ(rel_paths(result.get()), std::vector<std::string>{"Pack/ok.wav"});
}

TEST(Walk, RootsWithNothingToList) {
  const TempDir dir;
  touch(dir.path() / "file.wav");
  fs::create_directory(dir.path() / "empty");
  const fs::path roots[] = {dir.path() / "missing", dir.path() / "file.wav", dir.path() / "empty", fs::path()};
  for (const auto& root : roots) {
    SCOPED_TRACE(root.native());
    RecordingSink sink;
    EXPECT_TRUE(ks_index::scan::walk(root, sink).empty());
    EXPECT_EQ(sink.reports(), std::vector<Progress>{kFinalEmpty});
  }
}

// Runs this test again in a child process as the user nobody, for whom permissions hold
// (they do not for root). The child is told by the environment that it is the child.
void run_unprivileged(const char* test_name) {
  const std::string filter = std::string("--gtest_filter=") + test_name;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.emplace_back("KS_WALK_TEST_UNPRIVILEGED=1");
  env_text.emplace_back("TMPDIR=/tmp");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  std::string arg1 = filter;
  char* argv[] = {exe, arg1.data(), nullptr};

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    ::execve(exe, argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)
    GTEST_SKIP() << "cannot run the test binary as nobody here (exit " << WEXITSTATUS(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged run failed";
}

TEST(WalkUnreadable, FoldersThatCannotBeListedAreLeftOut) {
  if (::geteuid() == 0) {
    if (std::getenv("KS_WALK_TEST_UNPRIVILEGED") != nullptr) FAIL() << "still root";
    run_unprivileged("WalkUnreadable.FoldersThatCannotBeListedAreLeftOut");  // may skip
    return;
  }
  TempDir dir;
  const auto& r = dir.path();
  touch(r / "open/a.wav");
  touch(r / "open/locked/b.wav");
  touch(r / "closed/c.wav");
  touch(r / "top.wav");
  dir.lock(r / "open/locked");
  dir.lock(r / "closed");
  RecordingSink sink;
  EXPECT_EQ(rel_paths(ks_index::scan::walk(r, sink)), (std::vector<std::string>{"open/a.wav", "top.wav"}));

  // An unlistable root gives nothing and the one final report.
  dir.lock(r);
  RecordingSink root_sink;
  EXPECT_TRUE(ks_index::scan::walk(r, root_sink).empty());
  EXPECT_EQ(root_sink.reports(), std::vector<Progress>{kFinalEmpty});
}

TEST(Walk, DecomposedNamesComeOutComposed) {
  const TempDir dir;
  const auto& r = dir.path();
  const std::string folder_nfd = "Re\xCC\x81sume\xCC\x81";  // Résumé, e + U+0301
  const std::string file_nfd = "Cafe\xCC\x81.wav";          // Café
  const std::string yolka_nfd = "\xD0\xB5\xCC\x88лка.WAV";  // ёлка, е + U+0308
  touch(r / folder_nfd / "Sub" / file_nfd);
  touch(r / yolka_nfd);
  RecordingSink sink;
  const auto found = ks_index::scan::walk(r, sink);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].rel_path, "R\u00E9sum\u00E9/Sub/Caf\u00E9.wav");
  EXPECT_EQ(found[0].folder, "R\u00E9sum\u00E9/Sub");
  EXPECT_EQ(found[0].name, "Caf\u00E9");
  EXPECT_EQ(found[0].path, r / folder_nfd / "Sub" / file_nfd);  // the bytes on disk, to open it by
  EXPECT_EQ(found[1].rel_path, "\u0451лка.WAV");
  EXPECT_EQ(found[1].name, "\u0451лка");
}

// Marks and jamo that would compose or reorder if a separator did not stand between them: the
// key is the NFC of the whole relative path, which is each name's NFC joined.
TEST(Walk, NamesComposeOnlyWithinThemselves) {
  struct Case {
    std::string folder;  // below the pack folder, as on disk
    std::string file;    // as on disk
    std::string rel;     // the key below the pack folder
    std::string name;
  };
  const Case cases[] = {
      {"e", "\u0301x.wav", "e/\u0301x.wav", "\u0301x"},                               // a mark first after "/"
      {"\u1100", "\u1161.wav", "\u1100/\u1161.wav", "\u1161"},                        // L and V jamo either side
      {"\u1100\u1161", "a\u0301.wav", "\uAC00/\u00E1.wav", "\u00E1"},                 // each side composed
      {"x", "\u1100\u1161\u11A8.Wav", "x/\uAC01.Wav", "\uAC01"},                      // LVT syllable
      {"Re\u0301", "b\u0301\u0323.aif", "R\u00E9/\u1E05\u0301.aif", "\u1E05\u0301"},  // marks reordered
      {"o\u0308", "\u0304.flac", "\u00F6/\u0304.flac", "\u0304"},                     // ö, then a lone macron
  };
  const TempDir dir;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    touch(dir.path() / ("P" + std::to_string(i)) / cases[i].folder / cases[i].file);
  RecordingSink sink;
  const auto found = ks_index::scan::walk(dir.path(), sink);
  ASSERT_EQ(found.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.rel);
    const std::string pack = "P" + std::to_string(i);
    const auto it =
        std::find_if(found.begin(), found.end(), [&](const Found& f) { return f.rel_path == pack + "/" + c.rel; });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->folder, pack + "/" + c.rel.substr(0, c.rel.find('/')));
    EXPECT_EQ(it->name, c.name);
    EXPECT_EQ(it->path, dir.path() / pack / c.folder / c.file);
  }
}

TEST(Walk, InvalidUtf8FolderNamesAreRepairedAndFileNamesLeftOut) {
  const TempDir dir;
  const auto& r = dir.path();
  touch(r / "bad\xFF" / "x.wav");
  touch(r / "bad\xFF" / "in\xC3" / "y.wav");
  touch(r / "bad\xFF" / "z\xFE.wav");
  touch(r / "stem\xFF.wav");
  touch(r /
        "ok.w\xFF"
        "av");
  RecordingSink sink;
  const auto found = ks_index::scan::walk(r, sink);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].rel_path, "bad\uFFFD/in\uFFFD/y.wav");
  EXPECT_EQ(found[0].folder, "bad\uFFFD/in\uFFFD");
  EXPECT_EQ(found[1].rel_path, "bad\uFFFD/x.wav");
  EXPECT_EQ(found[1].folder, "bad\uFFFD");
  EXPECT_EQ(found[1].path, r / "bad\xFF" / "x.wav");
}

TEST(Walk, SortedByRelativePathBytes) {
  const TempDir dir;
  const auto& r = dir.path();
  for (const char* p : {"b/x.wav", "a/y.wav", "a.wav", "a-b.wav", "Z.wav", "\xD0\xAF.wav", "z.wav", "a/b/c.wav"})
    touch(r / p);
  RecordingSink sink;
  // '-' < '.' < '/' < 'Z' < 'b' < 'z' < 0xD0 (Я).
  EXPECT_EQ(rel_paths(ks_index::scan::walk(r, sink)),
            (std::vector<std::string>{"Z.wav", "a-b.wav", "a.wav", "a/b/c.wav", "a/y.wav", "b/x.wav", "z.wav",
                                      "\xD0\xAF.wav"}));
}

// One folder task's files sorted among themselves: keys that share long runs of bytes, a key that
// is another's beginning at the length the sort steps by (8 bytes: "P/é.wav" beside the files of
// a folder whose name composes to the same text, "P/é.wav/f0.wav"), bytes above 0x7F compared unsigned, and two
// equal keys, which keep the order in which their folders are listed.
TEST(Walk, SortedByBytesWithinOneTopLevelFolder) {
  const TempDir dir;
  const auto pack = dir.path() / "P";
  std::vector<std::string> expected;
  const auto add = [&](const std::string& on_disk, const std::string& key) {
    touch(pack / on_disk);
    expected.push_back("P/" + key);
  };
  // Seven such pairs, so that in some the file is listed before the folder whatever the order.
  const std::pair<std::string, std::string> pairs[] = {
      {"\u00E9", "e\u0301"}, {"\u00E4", "a\u0308"}, {"\u00F6", "o\u0308"}, {"\u00FC", "u\u0308"},
      {"\u00F1", "n\u0303"}, {"\u00E5", "a\u030A"}, {"\u00E7", "c\u0327"}};
  for (const auto& [composed, decomposed] : pairs) {
    add(composed + ".wav", composed + ".wav");
    for (int i = 0; i < 20; ++i) {
      const std::string name = "f" + std::to_string(i) + ".wav";
      add(decomposed + ".wav/" + name, composed + ".wav/" + name);
    }
  }
  for (int i = 0; i < 30; ++i)
    add("Metal Impact Heavy Long Tail " + std::to_string(i) + ".wav",
        "Metal Impact Heavy Long Tail " + std::to_string(i) + ".wav");
  for (const char* name : {"z.wav", "\xD0\xAF.wav", "a-b.wav", "a.wav", "a/y.wav", "a/b/c.wav", "ab.wav"})
    add(name, name);
  add("\u00C9/x.wav", "\u00C9/x.wav");
  add("E\u0301/x.wav", "\u00C9/x.wav");
  std::sort(expected.begin(), expected.end());

  RecordingSink sink;
  const auto found = ks_index::scan::walk(dir.path(), sink);
  EXPECT_EQ(rel_paths(found), expected);
  std::vector<std::string> folders;
  for (const auto& name : listing_order(pack))
    if (name == "\u00C9" || name == "E\u0301") folders.push_back(name);
  ASSERT_EQ(folders.size(), 2u);
  const auto equal =
      std::find_if(found.begin(), found.end(), [](const Found& f) { return f.rel_path == "P/\u00C9/x.wav"; });
  ASSERT_LE(std::distance(found.begin(), equal) + 2, std::ssize(found));
  EXPECT_EQ(equal[0].path, pack / folders[0] / "x.wav");
  EXPECT_EQ(equal[1].path, pack / folders[1] / "x.wav");
}

// Two folders whose names differ only in composition give files with equal keys: both are
// kept, side by side, in the order the root lists the folders.
TEST(Walk, EqualKeysKeepTheListingOrderOfTheirFolders) {
  const TempDir dir;
  touch(dir.path() / "\u00C9" / "x.wav");     // É composed
  touch(dir.path() / "E\xCC\x81" / "x.wav");  // É decomposed
  touch(dir.path() / "a.wav");
  RecordingSink sink;
  const auto found = ks_index::scan::walk(dir.path(), sink);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].rel_path, "a.wav");
  EXPECT_EQ(found[1].rel_path, "\u00C9/x.wav");
  EXPECT_EQ(found[2].rel_path, "\u00C9/x.wav");
  std::vector<std::string> folders;
  for (const auto& name : listing_order(dir.path()))
    if (name != "a.wav") folders.push_back(name);
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(found[1].path, dir.path() / folders[0] / "x.wav");
  EXPECT_EQ(found[2].path, dir.path() / folders[1] / "x.wav");
}

TEST(Walk, ProgressEvery256FilesInsideFolders) {
  struct Layout {
    std::string folder;
    int files;
  };
  struct Case {
    std::string_view label;
    std::vector<Layout> layout;
    std::vector<std::uint64_t> intermediate;  // counts of the reports before the last, in any order
    std::uint64_t total;
  };
  const Case cases[] = {
      {"300 in one folder", {{"Pack", 300}}, {256}, 300},
      {"300 in the root", {{"", 300}}, {}, 300},
      {"256 in a folder and 44 in the root", {{"Pack", 256}, {"", 44}}, {256}, 300},
      {"255 in a folder", {{"Pack", 255}}, {}, 255},
      {"four folders of 200, below and deeper",
       {{"A", 200}, {"B/x", 200}, {"C", 200}, {"D/y/z", 200}},
       {256, 512, 768},
       800},
      {"an empty root", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const TempDir dir;
    for (const auto& l : c.layout) {
      fs::create_directories(dir.path() / l.folder);
      for (int i = 0; i < l.files; ++i) touch(dir.path() / l.folder / ("f" + std::to_string(i) + ".wav"));
    }
    RecordingSink sink;
    EXPECT_EQ(ks_index::scan::walk(dir.path(), sink).size(), c.total);
    auto reports = sink.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (Progress{ScanPhase::Walk, c.total, c.total, std::nullopt}));
    reports.pop_back();
    std::vector<std::uint64_t> counts;
    for (const auto& p : reports) {
      EXPECT_EQ(p.phase, ScanPhase::Walk);
      EXPECT_EQ(p.total_estimate, 0u);
      EXPECT_EQ(p.current, std::nullopt);
      counts.push_back(p.count);
    }
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, c.intermediate);
  }
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n - 3;  // ".", ".." and the listing's own descriptor
}

// A tree 32 folders deep walks fully while the descriptors in use never exceed the cap of 10
// folders plus the root. At every level the way down is the folder listed first, so the walk
// still has side branches to enter in folders it had to close on the way down.
TEST(Walk, DeepTreeWithinTheOpenFolderCap) {
  const TempDir dir;
  std::vector<std::string> expected;
  const auto add = [&](const std::string& rel) {
    touch(dir.path() / rel);
    expected.push_back(rel);
  };
  std::string rel = "top";
  for (int level = 0; level < 32; ++level) {
    for (const char* branch : {"c0", "c1", "c2", "c3"}) fs::create_directories(dir.path() / rel / branch);
    const auto order = listing_order(dir.path() / rel);
    ASSERT_EQ(order.size(), 4u);
    for (std::size_t i = 1; i < order.size(); ++i) {
      add(rel + "/" + order[i] + "/g.wav");
      add(rel + "/" + order[i] + "/t/h.wav");
    }
    add(rel + "/f.wav");
    rel += "/" + order[0];
  }
  for (int i = 0; i < 600; ++i) add(rel + "/n" + std::to_string(i) + ".wav");

  RecordingSink warm_up;
  (void)ks_index::scan::walk(dir.path(), warm_up);  // let the pool start its threads

  const std::size_t baseline = open_descriptors();
  std::size_t peak = 0;
  RecordingSink sink([&] { peak = std::max(peak, open_descriptors()); });
  const auto found = ks_index::scan::walk(dir.path(), sink);
  EXPECT_EQ(rel_paths(found), sorted(expected));
  // 600 consecutive files in the deepest folder hold at least two multiples of 256.
  EXPECT_GE(sink.reports().size(), 3u);
  EXPECT_LE(peak, baseline + 10 + 1);
}

TEST(Walk, RepeatedRunsGiveTheSameList) {
  const TempDir dir;
  for (int pack = 0; pack < 30; ++pack) {
    for (int i = 0; i < 100; ++i) {
      const std::string sub = (i % 3 == 0) ? "" : "/sub" + std::to_string(i % 3);
      touch(dir.path() / ("Pack " + std::to_string(pack) + sub + "/take " + std::to_string(i) + ".wav"));
    }
  }
  RecordingSink sink;
  const auto first = ks_index::scan::walk(dir.path(), sink);
  ASSERT_EQ(first.size(), 3000u);
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end(),
                             [](const Found& a, const Found& b) { return a.rel_path < b.rel_path; }));
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(ks_index::scan::walk(dir.path(), sink), first);
  }
}

TEST(ToFound, CandidatePaths) {
  const TempDir dir;
  const auto& r = dir.path();
  touch(r / "Pack A/Sub/x.flac", "abc");
  touch(r / "top.WAV");
  touch(r / "bad\xFF/y.wav");
  touch(r / "stem\xFF.wav");
  fs::create_symlink("top.WAV", r / "link.wav");
  fs::create_directory(r / "folder.wav");
  ASSERT_EQ(::mkfifo((r / "pipe.wav").c_str(), 0644), 0);

  struct Case {
    fs::path path;
    fs::path root;
    std::optional<std::string> rel;
    std::string folder;
  };
  const Case cases[] = {
      {r / "Pack A/Sub/x.flac", r, "Pack A/Sub/x.flac", "Pack A/Sub"},
      {r / "Pack A/Sub/x.flac", r / "Pack A/", "Sub/x.flac", "Sub"},  // a trailing separator on the root
      {r / "top.WAV", r, "top.WAV", ""},
      {r / "bad\xFF/y.wav", r, "bad\uFFFD/y.wav", "bad\uFFFD"},
      {r / "link.wav", r, "link.wav", ""},  // status is read through the link
      {r / "stem\xFF.wav", r, std::nullopt, ""},
      {r / "Pack A/Sub/x.flac", r / "Pack", std::nullopt, ""},  // not below: "Pack" is not "Pack A"
      {r / "top.WAV", r / "top.WAV", std::nullopt, ""},         // the root itself
      {r / "missing.wav", r, std::nullopt, ""},
      {r / "folder.wav", r, std::nullopt, ""},
      {r / "pipe.wav", r, std::nullopt, ""},
      {r / "Pack A/..", r, std::nullopt, ""},
      {r / "Pack A/Sub/", r, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native() + " under " + c.root.native());
    const auto got = ks_index::scan::to_found(c.path, c.root);
    if (!c.rel) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->rel_path, *c.rel);
    EXPECT_EQ(got->folder, c.folder);
  }
  const auto x = ks_index::scan::to_found(r / "Pack A/Sub/x.flac", r);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->name, "x");
  EXPECT_EQ(x->ext, "flac");
  EXPECT_EQ(x->size, 3u);
}

}  // namespace
