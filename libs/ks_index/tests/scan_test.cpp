// The library scan on generated trees: the comparison with the catalogue, header batches,
// markers, renames, rescans and the skipped NFC twin.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/audio_edges.hpp"
#include "ks_core/text.hpp"
#include "ks_index/library/libraries.hpp"
#include "ks_index/scan/progress.hpp"
#include "ks_index/scan/scan.hpp"
#include "ks_index/text/vocab.hpp"
#include "ks_media/testing/media_fixture.hpp"

namespace ks_index::testing {
namespace {

namespace fs = std::filesystem;
using ks_test::Bytes;
using ks_test::operator+;
using ks_test::chunk;
using ks_test::le32;
using ks_test::text;
using scan::Progress;
using scan::ScanPhase;
using scan::ScanReport;

// Runs library scans over small generated trees and checks three things: the report returned, the
// progress sent and the rows left in the catalogue. Many tests store a tree with one scan, change
// files or rows by hand, then scan again to see what was compared, read again or marked offline.
// put() gives files a fixed modification time, so a test decides which ones look changed. The
// fixture's sink gathers reports from all scans that use it, so a later scan whose own reports
// matter gets a separate RecordingSink. That sink locks its list because pool threads can report
// at the same time.
class RecordingSink final : public scan::ProgressSink {
 public:
  void report(Progress progress) override {
    const std::lock_guard lock(mutex_);
    reports_.push_back(std::move(progress));
  }
  // Returns copies in order of arrival, so the caller can go through them without holding the
  // lock.
  [[nodiscard]] std::vector<Progress> of(ScanPhase phase) const {
    const std::lock_guard lock(mutex_);
    std::vector<Progress> out;
    for (const auto& r : reports_) {
      if (r.phase == phase) out.push_back(r);
    }
    return out;
  }
  [[nodiscard]] std::vector<Progress> all() const {
    const std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<Progress> reports_;
};

// A small valid WAVE file; `description` lands in bext, `cues` become markers.
Bytes wav(std::string_view description = "", const std::vector<std::uint32_t>& cues = {}) {
  // The bext body is 602 bytes whatever the description: "Iron gate" gives 9 bytes of text and 593
  // zeros. Two files with the same number of cues therefore have the same size even when their
  // descriptions differ in length.
  Bytes bext = text(description);
  bext.resize(602, 0);
  Bytes chunks = chunk("fmt ", ks_test::fmt(1, 48000, 2, 16)) + chunk("bext", bext);
  if (!cues.empty()) {
    // The body is a count followed by 24 bytes per cue, with ids from 1 and the position written
    // in two of the fields. Cues {100, 200} give 4 + 2 * 24 = 52 bytes. Without cues the chunk is
    // left out altogether.
    Bytes body = le32(static_cast<std::uint32_t>(cues.size()));
    std::uint32_t id = 1;
    for (const auto at : cues) body = body + le32(id++) + le32(at) + text("data") + le32(0) + le32(0) + le32(at);
    chunks = chunks + chunk("cue ", body);
  }
  // 960 bytes at 2 bytes per frame are 480 frames, 10 ms at 48000 Hz.
  return ks_test::wave(chunks + chunk("data", ks_test::zeros(960)));
}

// Files share one modification time unless a test passes another, so writing the same content
// again leaves a file that compares as unchanged. The function returns void because ASSERT_EQ
// needs that; a failed assertion leaves put() but not the test that called it.
void put(const fs::path& path, const Bytes& bytes, std::int64_t mtime = 1'700'000'000) {
  fs::create_directories(path.parent_path());
  ks_test::write_file(path, bytes);
  // Set after the write, which would otherwise leave the current time on the file. The two entries
  // are the access and the modification time, in whole seconds.
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

scan::ScanOptions named(std::string name) {
  scan::ScanOptions options;
  options.name = std::move(name);
  return options;
}

// For tests of the comparison alone: no header is opened, so rows carry what the walk found and
// large or repeated scans stay quick.
scan::ScanOptions listing_only() {
  scan::ScanOptions options;
  options.read_headers = false;
  options.detect_library_cover = false;
  return options;
}

// Each found file falls into exactly one of the four groups. Files marked offline are not part of
// the sum, since the walk did not find them.
void check_sums(const ScanReport& r) { EXPECT_EQ(r.found, r.added + r.updated + r.unchanged + r.restored); }

class Scan : public Catalogue {
 protected:
  fs::path root() const { return tree.path() / "Boom Library"; }

  // Scans root() into the shared sink. A failed scan fails the test but does not stop it: the
  // caller gets an empty report, with no library id to rely on.
  ScanReport scan(const scan::ScanOptions& options = {}) {
    auto r = index->scan_library(root(), options, sink);
    EXPECT_TRUE(r) << r.error().display();
    if (!r) return {};
    check_sums(*r);
    return *r;
  }

  // The query must give a row: none at all fails the test, while a NULL in the row comes back as
  // -1 without a failure. A test that must tell NULL from a stored -1 asks for "IS NULL" in the
  // SQL instead.
  std::int64_t scalar(const std::string& sql) {
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return -1;
    auto more = st->step();
    EXPECT_TRUE(more && *more) << sql;
    if (!more || !*more) return -1;
    auto v = st->row().get<std::optional<std::int64_t>>(0);
    EXPECT_TRUE(v) << sql;
    return v && *v ? **v : -1;  // -1 stands for NULL
  }

  // More lenient than scalar(): a missing row and a NULL both come back as nullopt without failing
  // the test. Comparing the result with a string still fails in both cases.
  std::optional<std::string> text_of(const std::string& sql) {
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return std::nullopt;
    auto more = st->step();
    if (!more || !*more) return std::nullopt;
    auto v = st->row().get<std::optional<std::string>>(0);
    return v ? *v : std::nullopt;
  }

  // The path is pasted into the SQL as it is, so it must hold no single quote. It must also be
  // unique across libraries, because the query does not name one.
  std::int64_t id_of(std::string_view rel) {
    return scalar("SELECT id FROM files WHERE rel_path = '" + std::string(rel) + "'");
  }

  ks_test::TempDir tree;
  RecordingSink sink;
};

TEST_F(Scan, RootThatIsNotAFolderFailsWithThePathAsGivenAndWritesNothing) {
  const auto file = tree.path() / "sound.wav";
  put(file, wav());
  fs::create_directories(root());
  // A NUL byte would make the system see the folder in front of it.
  const fs::path with_nul(root().native() + std::string("\0/x", 3));
  // The second path would shorten to the existing sound.wav if it were normalised. Comparing the
  // error's path with the given one shows that the caller gets back its own spelling.
  for (const auto& given : {file, tree.path() / "missing" / ".." / "sound.wav", tree.path() / "absent", with_nul}) {
    SCOPED_TRACE(given.native());
    const auto r = index->scan_library(given, {}, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IndexError::Kind::not_folder);
    EXPECT_EQ(r.error().path, given);
    EXPECT_EQ(ui(r.error()).code, "index.notFolder");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM libraries"), 0);
  // The root is checked before any progress is sent, so a refused scan leaves no trace in the sink
  // either.
  EXPECT_TRUE(sink.all().empty());
}

TEST_F(Scan, EmptyFolderCreatesTheLibraryNamedAfterTheFolderOrTheGivenName) {
  fs::create_directories(root());
  const auto r = scan();
  EXPECT_EQ(r.found, 0u);
  EXPECT_GT(r.library_id, 0);
  const auto lib = index->library(r.library_id);
  ASSERT_TRUE(lib && *lib);
  EXPECT_EQ((*lib)->name, "Boom Library");
  EXPECT_EQ((*lib)->root_path, library::normalize_root(root()));
  EXPECT_TRUE((*lib)->scanned_at.has_value());
  const auto all = sink.all();
  ASSERT_FALSE(all.empty());
  // A scan with nothing to read still ends with a Done report, so a listener that waits for the
  // end is not left hanging.
  EXPECT_EQ(all.back(), (Progress{ScanPhase::Done, 0, 0, std::nullopt}));

  const auto other = tree.path() / "other";
  fs::create_directories(other);
  const auto second = index->scan_library(other, named("Мои звуки"), sink);
  ASSERT_TRUE(second);
  EXPECT_EQ((*index->library(second->library_id))->name, "Мои звуки");
}

TEST_F(Scan, FirstScanReadsEveryHeaderAndSecondScanOnlyStampsTheTime) {
  put(root() / "Doors" / "door slam.wav", wav("Heavy wooden door slam", {100, 200}));
  put(root() / "Doors" / "Metal" / "gate.WAV", wav("Iron gate"));
  put(root() / "rain.wav", wav("Rain on roof"));
  const auto first = scan();
  EXPECT_EQ(first.found, 3u);
  EXPECT_EQ(first.added, 3u);
  EXPECT_EQ(first.errors, 0u);
  EXPECT_GT(first.changes, 0u);
  // One report per header read, which makes the number of reports a count of the files opened.
  // Later tests use an empty list as proof that no header was read.
  EXPECT_EQ(sink.of(ScanPhase::Headers).size(), 3u);
  EXPECT_EQ(scalar("SELECT count(*) FROM files WHERE header_read = 1 AND cover_state = 2 AND sample_rate = 48000"), 3);
  EXPECT_EQ(text_of("SELECT description FROM files WHERE name = 'door slam'"), "Heavy wooden door slam");
  EXPECT_EQ(text_of("SELECT markers FROM files WHERE name = 'door slam'"),
            R"([{"at":100,"name":null},{"at":200,"name":null}])");
  EXPECT_EQ(text_of("SELECT ext FROM files WHERE name = 'gate'"), "wav");
  // The full-text rows hold lower-cased text, while the files and libraries tables keep the
  // original spelling.
  EXPECT_EQ(text_of("SELECT library_name FROM fts WHERE rowid = " + std::to_string(id_of("rain.wav"))), "boom library");
  EXPECT_EQ(text_of("SELECT description FROM fts WHERE rowid = " + std::to_string(id_of("rain.wav"))), "rain on roof");
  const auto version = vocab::version(conn());
  ASSERT_TRUE(version);
  EXPECT_FALSE(version->empty());

  // An old time set by hand makes the new stamp visible. Two real scans could finish within the
  // same clock tick and leave equal values.
  exec(conn(), "UPDATE libraries SET scanned_at = 5");
  RecordingSink second_sink;
  const auto second = index->scan_library(root(), {}, second_sink);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->found, 3u);
  EXPECT_EQ(second->unchanged, 3u);
  EXPECT_EQ(second->added + second->updated + second->restored + second->marked_offline + second->errors, 0u);
  // The stamp on the library is not counted as a change, so a rescan that finds nothing new
  // reports 0 and leaves the vocabulary version alone.
  EXPECT_EQ(second->changes, 0u);
  EXPECT_TRUE(second_sink.of(ScanPhase::Headers).empty());
  EXPECT_EQ(vocab::version(conn()).value_or("?"), *version);
  EXPECT_GT(scalar("SELECT scanned_at FROM libraries"), 5);
}

// Both takes have one cue and a bext of fixed length, so their sizes match and the time, 100
// seconds later, is what gives the change away.
TEST_F(Scan, ChangedFileIsResetAndReadAgainUnderItsOwnId) {
  const auto path = root() / "hit.wav";
  put(path, wav("First take", {10}));
  scan();
  const auto id = id_of("hit.wav");
  // A value derived from the old content, planted by hand. The update must clear it along with the
  // header facts, while the star set below must survive.
  exec(conn(), "UPDATE files SET peak_db = -3.0");
  ASSERT_TRUE(index->set_starred(id, true));

  // Same size, another modification time: the content is not trusted to be the same.
  put(path, wav("Other take", {20}), 1'700'000'100);
  const auto r = scan();
  EXPECT_EQ(r.updated, 1u);
  EXPECT_EQ(r.added, 0u);
  EXPECT_EQ(id_of("hit.wav"), id);
  EXPECT_EQ(text_of("SELECT description FROM files WHERE id = " + std::to_string(id)), "Other take");
  EXPECT_EQ(text_of("SELECT markers FROM files WHERE id = " + std::to_string(id)), R"([{"at":20,"name":null}])");
  EXPECT_EQ(scalar("SELECT peak_db IS NULL FROM files WHERE id = " + std::to_string(id)), 1);
  EXPECT_EQ(scalar("SELECT mtime FROM files WHERE id = " + std::to_string(id)), 1'700'000'100);
  EXPECT_EQ(scalar("SELECT count(*) FROM stars"), 1);
}

// A rename is not followed: the old path's row goes offline and the new path gets a row and id of
// its own. Renaming keeps the modification time, so when the file returns to its old name, size
// and time match the stored row and it counts as restored.
TEST_F(Scan, RenamedFileGoesOfflineAndTheNewNameIsAddedThenComesBack) {
  put(root() / "a.wav", wav("A"));
  put(root() / "b.wav", wav("B"));
  scan();
  const auto old_id = id_of("a.wav");
  fs::rename(root() / "a.wav", root() / "c.wav");
  const auto renamed = scan();
  EXPECT_EQ(renamed.marked_offline, 1u);
  EXPECT_EQ(renamed.added, 1u);
  EXPECT_EQ(renamed.unchanged, 1u);
  EXPECT_NE(id_of("c.wav"), old_id);
  EXPECT_EQ(scalar("SELECT offline FROM files WHERE id = " + std::to_string(old_id)), 1);
  EXPECT_EQ(text_of("SELECT description FROM files WHERE id = " + std::to_string(old_id)), "A");  // data kept

  // Back under its old name with its old time: online again without reading the header.
  fs::rename(root() / "c.wav", root() / "a.wav");
  RecordingSink back_sink;
  const auto back = index->scan_library(root(), {}, back_sink);
  ASSERT_TRUE(back);
  check_sums(*back);
  EXPECT_EQ(back->restored, 1u);
  // The row that c.wav got in the second scan now has no file, so the way back marks one row
  // offline as well.
  EXPECT_EQ(back->marked_offline, 1u);  // c.wav
  EXPECT_EQ(back_sink.of(ScanPhase::Headers).size(), 0u);
  EXPECT_EQ(scalar("SELECT offline FROM files WHERE id = " + std::to_string(old_id)), 0);
}

// The stored rows are read by a pass over the whole files table when the library holds much of
// it, else through the path index: either way a rescan finds the same. A file added later sorts
// first though its row is the newest, so the pass's rows are not in path order.
TEST_F(Scan, RescanComparesAlikeWhateverShareOfTheCatalogueTheLibraryHolds) {
  // With 0 others the library's three rows are the whole table when it is rescanned. With 40 they
  // are 3 of 47: four rows left from the first round, 40 others and its own three.
  for (const int others : {0, 40}) {
    SCOPED_TRACE(others);
    const fs::path other = tree.path() / ("Other " + std::to_string(others));
    for (int i = 0; i < others; ++i) put(other / ("o" + std::to_string(i) + ".wav"), wav());
    if (others > 0) {
      ASSERT_TRUE(index->scan_library(other, listing_only(), sink));
    }
    const fs::path lib = tree.path() / ("Lib " + std::to_string(others));
    for (const char* name : {"b.wav", "c.wav", "d.wav"}) put(lib / name, wav());
    auto first = index->scan_library(lib, listing_only(), sink);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->added, 3u);

    // One file for each outcome: a.wav is added, b.wav stays unchanged, c.wav goes offline and
    // d.wav is updated by its new time. Three files are found, 1 + 1 + 1, and c.wav is counted
    // apart from them.
    put(lib / "a.wav", wav());
    fs::remove(lib / "c.wav");
    put(lib / "d.wav", wav("longer now"), 1'700'000'100);
    auto second = index->scan_library(lib, listing_only(), sink);
    ASSERT_TRUE(second);
    check_sums(*second);
    EXPECT_EQ(second->added, 1u);
    EXPECT_EQ(second->unchanged, 1u);
    EXPECT_EQ(second->updated, 1u);
    EXPECT_EQ(second->marked_offline, 1u);

    // The third scan shows that the second stored what it compared: d.wav is not updated again,
    // and c.wav, already offline, is not counted a second time.
    auto third = index->scan_library(lib, listing_only(), sink);
    ASSERT_TRUE(third);
    check_sums(*third);
    EXPECT_EQ(third->found, 3u);
    EXPECT_EQ(third->unchanged, 3u);
    EXPECT_EQ(third->added + third->updated + third->restored + third->marked_offline, 0u);
    EXPECT_EQ(scalar("SELECT count(*) FROM files f JOIN libraries l ON l.id = f.library_id\n"
                     " WHERE l.id = " +
                     std::to_string(third->library_id) + " AND f.offline = 0"),
              3);
  }
}

// A comparison chunk begins its write transaction at its first write, whichever kind that is; a
// write that then fails rolls the whole chunk back and ends the scan before any file is marked
// offline. The first file in walk order makes the chunk's first write; z.wav's update is refused.
TEST_F(Scan, FailedComparisonChunkRollsBackFromItsFirstWriteAndEndsTheScan) {
  enum class First { added, restored, updated };
  for (const First first : {First::added, First::restored, First::updated}) {
    SCOPED_TRACE(static_cast<int>(first));
    const fs::path lib = tree.path() / ("Lib " + std::to_string(static_cast<int>(first)));
    for (const char* name : {"m.wav", "z.wav"}) put(lib / name, wav());
    // For the added case a.wav must be unknown to the first scan, so that it is inserted by the
    // second one.
    if (first != First::added) put(lib / "a.wav", wav());
    const auto scanned = index->scan_library(lib, listing_only(), sink);
    ASSERT_TRUE(scanned);
    const std::string lib_id = std::to_string(scanned->library_id);
    exec(conn(), "UPDATE libraries SET scanned_at = 5 WHERE id = " + lib_id);
    // Makes a.wav, first in walk order, need the chosen kind of write: an insert for a new file, a
    // return from offline for a row flagged by hand, or an update for a new time.
    switch (first) {
      case First::added: put(lib / "a.wav", wav()); break;
      case First::restored:
        exec(conn(), "UPDATE files SET offline = 1 WHERE rel_path = 'a.wav' AND library_id = " + lib_id);
        break;
      case First::updated: put(lib / "a.wav", wav(), 1'700'000'100); break;
    }
    const std::string stored =
        "SELECT group_concat(row, ' ') FROM (SELECT printf('%s:%d:%d', rel_path, offline, mtime) AS row\n"
        " FROM files WHERE library_id = " +
        lib_id + " ORDER BY rel_path)";
    // Taken after the switch, so the offline flag set by hand is part of the expected state. For
    // the added case the text has no a.wav, and the row inserted before the failure must be gone
    // again.
    const auto before = text_of(stored);
    // With its file gone, m.wav would be marked offline if the scan went on past the failed chunk.
    // Its unchanged row shows that it did not.
    fs::remove(lib / "m.wav");
    put(lib / "z.wav", wav(), 1'700'000'100);
    // Refuses the update of z.wav, which comes after the write to a.wav, so there is already
    // something to roll back when it fails.
    exec(conn(),
         "CREATE TRIGGER refuse BEFORE UPDATE ON files WHEN OLD.rel_path = 'z.wav'\n"
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(index->scan_library(lib, listing_only(), sink));
    // Dropped before the next round, which scans a z.wav of its own and creates a trigger of the
    // same name.
    exec(conn(), "DROP TRIGGER refuse");
    EXPECT_EQ(text_of(stored), before);
    EXPECT_EQ(scalar("SELECT scanned_at FROM libraries WHERE id = " + lib_id), 5);
  }
}

// A row whose id was given near the largest one (an edited catalogue) leaves the choice of how to
// read the stored rows sound: the rescan marks the row's missing file offline like any other.
TEST_F(Scan, RescanWithARowIdNearTheLargestMarksItsMissingFileOffline) {
  // The id 9000000000000000000 still fits in 64 signed bits, whose limit is 9223372036854775807,
  // but merely doubling it would overflow. The table holds two rows, so the largest id says
  // nothing about the number of rows here.
  put(root() / "a.wav", wav());
  const auto first = scan(listing_only());
  exec(conn(),
       "INSERT INTO files (id, library_id, rel_path, folder, name, ext, size, mtime)\n"
       "VALUES (9000000000000000000, " +
           std::to_string(first.library_id) + ", 'ghost.wav', '', 'ghost', 'wav', 1, 1)");
  const auto again = scan(listing_only());
  EXPECT_EQ(again.unchanged, 1u);
  EXPECT_EQ(again.marked_offline, 1u);
  EXPECT_EQ(scalar("SELECT offline FROM files WHERE id = 9000000000000000000"), 1);
}

TEST_F(Scan, BrokenHeaderIsStoredAndNotRetriedUntilTheFileChanges) {
  put(root() / "broken.wav", text("RIFF not really a wave file"));
  put(root() / "good.wav", wav());
  const auto first = scan();
  EXPECT_EQ(first.errors, 1u);
  // header_read records that the header was tried, not that it could be parsed. This is what keeps
  // a broken file from being opened again at each scan.
  EXPECT_EQ(scalar("SELECT header_read FROM files WHERE name = 'broken'"), 1);
  EXPECT_TRUE(text_of("SELECT error FROM files WHERE name = 'broken'").has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM files WHERE error IS NULL"), 1);

  RecordingSink again;
  const auto second = index->scan_library(root(), {}, again);
  ASSERT_TRUE(second);
  // The report counts errors met during that scan, not the errors stored in the catalogue, so it
  // says 0 although the row still holds one.
  EXPECT_EQ(second->errors, 0u);
  EXPECT_TRUE(again.of(ScanPhase::Headers).empty());

  put(root() / "broken.wav", wav("Fixed"), 1'700'000'500);
  const auto fixed = scan();
  EXPECT_EQ(fixed.updated, 1u);
  EXPECT_EQ(fixed.errors, 0u);
  EXPECT_EQ(scalar("SELECT error IS NULL FROM files WHERE name = 'broken'"), 1);
}

// An M4A nested 100,000 atoms deep took the program down at every scan of its folder: the tag
// reader's recursion overflowed the scan worker's stack.
TEST_F(Scan, DeeplyNestedM4aIsUnreadableAndTheScanGoesOn) {
  put(root() / "deep.m4a", ks_test::edges::deep_m4a(100'000));
  put(root() / "good.wav", wav());
  const auto first = scan();
  EXPECT_EQ(first.errors, 1u);
  // The stored message names the depth limit of 32, which shows that the file was refused for its
  // nesting and not for some other damage.
  EXPECT_EQ(text_of("SELECT error FROM files WHERE name = 'deep'"),
            "не читается заголовок M4A: атомы вложены глубже 32");
  EXPECT_EQ(scalar("SELECT duration_samples IS NULL FROM files WHERE name = 'deep'"), 1);
  EXPECT_EQ(scalar("SELECT header_read FROM files WHERE name = 'good'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM files WHERE error IS NULL"), 1);
}

TEST_F(Scan, WithoutHeadersRowsCarryNameAndFolderOnlyUntilAScanReadsThem) {
  put(root() / "Rain" / "drops.wav", wav("Rain drops"));
  const auto listed = scan(listing_only());
  EXPECT_EQ(listed.added, 1u);
  EXPECT_TRUE(sink.of(ScanPhase::Headers).empty());
  EXPECT_EQ(scalar("SELECT header_read FROM files"), 0);
  EXPECT_EQ(text_of("SELECT name || '|' || folder || '|' || description FROM fts"), "drops|rain|");

  // The file's size and time have not changed, so it counts as unchanged, yet its header is read:
  // the header stage goes by header_read, not by the outcome of the comparison.
  const auto read = scan();
  EXPECT_EQ(read.unchanged, 1u);
  EXPECT_EQ(scalar("SELECT header_read FROM files"), 1);
  EXPECT_EQ(text_of("SELECT description FROM fts"), "rain drops");
}

TEST_F(Scan, GivenNameRenamesAnExistingLibraryInItsFullTextRows) {
  put(root() / "one.wav", wav());
  const auto first = scan();
  // one.wav itself is unchanged here, so its full-text row has to be rewritten because of the
  // library's new name alone.
  const auto renamed = scan(named("Шаги Extra"));
  EXPECT_EQ(renamed.library_id, first.library_id);
  EXPECT_EQ((*index->library(first.library_id))->name, "Шаги Extra");
  EXPECT_EQ(text_of("SELECT library_name FROM fts"), ks_core::text::search_key("Шаги Extra"));
  EXPECT_EQ(scalar("SELECT count(*) FROM libraries"), 1);
}

TEST_F(Scan, HeadersAreReadInBatchesOfAThousandEachCommittedBeforeTheNext) {
  for (int i = 0; i < 2500; ++i)
    put(root() / ("P" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".wav"), wav());

  // A second connection sees each batch once it is committed: by the first report of a batch,
  // the batches before it are in the file.
  class BatchProbe final : public scan::ProgressSink {
   public:
    explicit BatchProbe(fs::path catalogue) : catalogue_(std::move(catalogue)) {}
    void report(Progress p) override {
      const std::lock_guard lock(mutex_);
      if (p.phase != ScanPhase::Headers) return;
      counts.insert(p.count);
      totals.insert(p.total_estimate);
      // With batches of 1000, count 1001 is the first report of the second batch and 2001 the
      // first of the third. At those moments 1000 and 2000 rows must already be committed.
      if (p.count == 1001 || p.count == 2001) {
        // The scan's own connection would also see rows not yet committed, so the probe opens
        // another. If it cannot, nothing is recorded and the comparison of committed below fails.
        auto conn = db::connect(catalogue_);
        if (!conn) return;
        auto st = conn->prepare("SELECT count(*) FROM files WHERE header_read = 1");
        if (st && *st->step()) committed.push_back(*st->row().get<std::int64_t>(0));
      }
    }
    std::set<std::uint64_t> counts;
    std::set<std::uint64_t> totals;
    std::vector<std::int64_t> committed;

   private:
    fs::path catalogue_;
    std::mutex mutex_;
  } probe(dir.path() / "library.db");

  const auto r = index->scan_library(root(), {}, probe);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->added, 2500u);
  // 2500 distinct counts with 1 as the smallest and 2500 as the largest leave no gap. A set is
  // used because pool threads may deliver them out of order.
  EXPECT_EQ(probe.counts.size(), 2500u);
  EXPECT_EQ(*probe.counts.begin(), 1u);
  EXPECT_EQ(*probe.counts.rbegin(), 2500u);
  EXPECT_EQ(probe.totals, (std::set<std::uint64_t>{2500}));
  EXPECT_EQ(probe.committed, (std::vector<std::int64_t>{1000, 2000}));
  EXPECT_EQ(scalar("SELECT count(*) FROM files WHERE header_read = 1"), 2500);
}

// A sink that threw inside a pool task used to escape scan_library as an exception.
TEST_F(Scan, ASinkThatThrowsInAPoolTaskFailsTheScanWithAnErrorAndTheCatalogueStaysUsable) {
  class ThrowingSink final : public scan::ProgressSink {
   public:
    explicit ThrowingSink(ScanPhase phase) : phase_(phase) {}
    void report(Progress p) override {
      // Each library here has 300 files, so the range 1 to 299 leaves out a report at zero and the
      // one that covers all files.
      if (p.phase == phase_ && p.count > 0 && p.count < 300) throw std::runtime_error("приёмник сломан");
    }

   private:
    ScanPhase phase_;
  };
  struct Case {
    ScanPhase phase;
    std::int64_t rows_left;  // files in the catalogue after the failed scan
  };
  // A failure in the walk comes before any file row is written, hence 0. By the header stage the
  // comparison has committed all 300 rows, and the failed batch leaves none of them marked as
  // read.
  for (const Case c : {Case{ScanPhase::Walk, 0}, Case{ScanPhase::Headers, 300}}) {
    const std::string phase(scan::name(c.phase));
    SCOPED_TRACE(phase);
    const auto lib = tree.path() / phase;
    for (int i = 0; i < 300; ++i) put(lib / "Pack" / ("f" + std::to_string(i) + ".wav"), wav());
    ThrowingSink throwing(c.phase);
    const auto failed = index->scan_library(lib, {}, throwing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, IndexError::Kind::io);
    EXPECT_EQ(failed.error().display(), "файловая система: сбой задачи: приёмник сломан");
    // The library row is there even when the walk failed, so the scan stores it before walking.
    // The retry below fills that same library.
    const auto library = index->library_by_root(lib);
    ASSERT_TRUE(library && *library);
    const std::string of_lib = " FROM files WHERE library_id = " + std::to_string((*library)->id);
    EXPECT_EQ(scalar("SELECT count(*)" + of_lib), c.rows_left);
    EXPECT_EQ(scalar("SELECT count(*)" + of_lib + " AND header_read = 1"), 0);

    const auto r = index->scan_library(lib, {}, sink);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->found, 300u);
    EXPECT_EQ(scalar("SELECT count(*)" + of_lib + " AND header_read = 1 AND offline = 0"), 300);
    const auto file = index->file_by_rel_path((*library)->id, "Pack/f7.wav");
    ASSERT_TRUE(file && *file);
    // A write after the failed scan and its retry, to show that the connection is not stuck in an
    // open transaction.
    EXPECT_TRUE(index->set_starred((*file)->id, true));
  }
}

TEST_F(Scan, MarkersPassFillsRowsReadBeforeMarkersWereStored) {
  put(root() / "cues.wav", wav("", {48, 96}));
  put(root() / "plain.mp3", text("ID3 not decodable"));
  scan();
  // Puts both rows in the state of a catalogue filled before markers existed: header_read is still
  // 1 but markers is NULL. The files are unchanged, so the header stage skips them and the markers
  // have to come from a pass of their own.
  exec(conn(), "UPDATE files SET markers = NULL");
  const auto r = scan();
  EXPECT_EQ(r.unchanged, 2u);
  EXPECT_EQ(text_of("SELECT markers FROM files WHERE name = 'cues'"),
            R"([{"at":48,"name":null},{"at":96,"name":null}])");
  EXPECT_EQ(scalar("SELECT markers IS NULL FROM files WHERE name = 'plain'"), 1);  // only wav and aiff
}

TEST_F(Scan, NamesEqualAfterNfcKeepTheFirstAndWarnAboutTheSecond) {
  const std::string composed = "caf\xC3\xA9.wav";     // é as one code point
  const std::string decomposed = "cafe\xCC\x81.wav";  // e + combining acute
  put(root() / composed, wav("composed"));
  put(root() / decomposed, wav("decomposed"));
  put(root() / "other.wav", wav());
  ks_core::log::ScopedCapture capture;
  const auto r = scan();
  // Three files are on disk but the skipped twin is left out of found, which keeps the sum in
  // check_sums() right.
  EXPECT_EQ(r.found, 2u);
  EXPECT_EQ(r.added, 2u);
  EXPECT_EQ(scalar("SELECT count(*) FROM files"), 2);
  const auto records = capture->records();
  const auto hit = std::ranges::find_if(records, [](const ks_core::log::Record& rec) {
    return rec.message == "файл пропущен: его путь совпадает с путём другого файла";
  });
  ASSERT_NE(hit, records.end());
  EXPECT_EQ(hit->level, ks_core::log::Level::warn);
  ASSERT_EQ(hit->fields.size(), 2u);
  EXPECT_EQ(hit->fields[0].name, "path");
  EXPECT_EQ(hit->fields[1].name, "kept");
  // Which twin is kept depends on the order in which the folder lists them, so the two names are
  // compared as a set.
  const std::set<std::string> named{fs::path(hit->fields[0].value).filename(),
                                    fs::path(hit->fields[1].value).filename()};
  EXPECT_EQ(named, (std::set<std::string>{composed, decomposed}));
  // The row holds the file the warning says was kept (the first the walk listed).
  const bool kept_composed = fs::path(hit->fields[1].value).filename() == composed;
  // The row is looked up by the composed name in either case, because rel_path is stored in NFC
  // even when the decomposed file was the one kept. The description tells which file was read.
  EXPECT_EQ(text_of("SELECT description FROM files WHERE rel_path = '" + composed + "'"),
            kept_composed ? "composed" : "decomposed");
  EXPECT_EQ(scan().unchanged, 2u);
}

TEST_F(Scan, RescanOfAnUnknownLibraryIsNotFound) {
  const auto r = index->rescan_library(99, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IndexError::Kind::not_found);
  EXPECT_EQ(r.error().detail, "библиотека 99");
}

TEST_F(Scan, RescanTakesTheStoredRootOrMarksTheLibraryOffline) {
  put(root() / "a.wav", wav());
  put(root() / "b.wav", wav());
  const auto first = scan();
  exec(conn(), "UPDATE libraries SET scanned_at = 7");

  put(root() / "c.wav", wav());
  const auto rescan = index->rescan_library(first.library_id, sink);
  ASSERT_TRUE(rescan);
  EXPECT_EQ(rescan->added, 1u);
  EXPECT_EQ(rescan->unchanged, 2u);
  EXPECT_EQ((*index->library(first.library_id))->name, "Boom Library");

  // Set again because the rescan above stamped the library with the current time.
  exec(conn(), "UPDATE libraries SET scanned_at = 7");
  fs::remove_all(root());
  RecordingSink gone_sink;
  // A vanished root is an error for scan_library() but an ordinary outcome here: the library and
  // its three files go offline, no progress is sent, and scanned_at stays at 7 because nothing was
  // scanned.
  const auto gone = index->rescan_library(first.library_id, gone_sink);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->marked_offline, 3u);
  EXPECT_EQ(gone->changes, 3u);
  EXPECT_EQ(gone->found, 0u);
  EXPECT_TRUE(gone_sink.all().empty());
  EXPECT_EQ(scalar("SELECT offline FROM libraries"), 1);
  EXPECT_EQ(scalar("SELECT scanned_at FROM libraries"), 7);
  EXPECT_EQ(scalar("SELECT count(*) FROM files WHERE offline = 1"), 3);

  const auto again = index->rescan_library(first.library_id, gone_sink);
  ASSERT_TRUE(again);
  // The files are offline already, so repeating the rescan changes nothing and counts nothing.
  EXPECT_EQ(again->marked_offline, 0u);
}

TEST_F(Scan, RescanScansTheLibraryAskedForWhereverItsRootNowLeads) {
  struct Case {
    const char* name;
    std::string folder;  // the root as created on disk
    bool moved_behind_link;
  };
  const std::vector<Case> cases = {
      // The folder moved elsewhere and a link left in its place: the root's text now resolves to
      // another path, where no library is stored.
      {"moved behind a link", "Boom Library", true},
      // Stored in NFC, spelled decomposed on disk: the stored text names nothing.
      {"decomposed on disk", "Cafe\xCC\x81 Sounds", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and catalogue, so the check for exactly one library below is
    // not disturbed by the case before it.
    ks_test::TempDir place;
    auto opened = db::Index::open(place.path() / "data");
    ASSERT_TRUE(opened);
    const auto folder = place.path() / c.folder;
    put(folder / "a.wav", wav());
    put(folder / "Sub" / "b.wav", wav());
    put(folder / "cover.jpg", ks_test::make_jpeg(16, 16));
    const auto first = opened->scan_library(folder, {}, sink);
    ASSERT_TRUE(first);
    if (c.moved_behind_link) {
      fs::rename(folder, place.path() / "moved");
      fs::create_directory_symlink(place.path() / "moved", folder);
    }
    // The id decides which library is filled. Looking it up by the path the root resolves to would
    // find none in either case and could store a second library or mark this one offline.
    const auto again = opened->rescan_library(first->library_id, sink);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->library_id, first->library_id);
    EXPECT_EQ(again->unchanged, 2u);
    EXPECT_EQ(again->added + again->marked_offline, 0u);
    const auto libs = opened->libraries();
    ASSERT_TRUE(libs);
    ASSERT_EQ(libs->size(), 1u);
    EXPECT_FALSE(libs->front().offline);
    EXPECT_TRUE(libs->front().cover.auto_path.has_value());
    EXPECT_TRUE(libs->front().cover.thumb_path.has_value());  // its picture is found on disk too
  }
}

}  // namespace
}  // namespace ks_index::testing
