// A scan of several header batches: the next batch is read and its rows prepared while the one
// before is written, yet its progress never runs ahead of what is stored, and every file's rows
// carry that file's own texts.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "catalogue_fixture.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/organise/tags.hpp"
#include "ks_index/scan/scan.hpp"
#include "ks_index/text/fts.hpp"
#include "scan_fixture.hpp"

namespace ks_index {
namespace {

using testing::scalar;
using testing::texts;

constexpr std::size_t kFiles = 2500;  // three header batches: 1000, 1000, 500

// Texts that differ from file to file (Russian ones too, so stems and glossary forms differ), so
// that a row built from another file's facts shows.
ks_test::Bytes described(std::size_t n) {
  using ks_test::operator+;
  const std::string xml = "<BWFXML><NOTE>шаги по снегу " + std::to_string(n) + "</NOTE><USER><TAGS>tag" +
                          std::to_string(n % 13) + ", дождь" + std::to_string(n % 7) + "</TAGS></USER></BWFXML>";
  return ks_test::wave(ks_test::chunk("fmt ", ks_test::fmt(1, 48000, 2, 16)) +
                       ks_test::chunk("data", ks_test::zeros(2 * (1 + n % 50))) +
                       ks_test::chunk("iXML", ks_test::text(xml)));
}

std::string rel_path(std::size_t n) { return "Пачка " + std::to_string(n % 5) + "/звук " + std::to_string(n) + ".wav"; }

// Checks, at every header report, that all batches before the report's own are committed: it
// reads the catalogue through a connection of its own. Reports come from several threads.
class CommittedBeforeReported final : public scan::ProgressSink {
 public:
  explicit CommittedBeforeReported(const std::filesystem::path& catalogue) {
    auto opened = ks_sqlite::Connection::open(catalogue, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (opened) reader_.emplace(std::move(*opened));
  }

  void report(scan::Progress p) override {
    if (p.phase != scan::ScanPhase::Headers) return;
    const std::lock_guard lock(mutex_);
    counts_.push_back(p.count);
    if (p.total_estimate != kFiles) ++wrong_totals_;
    const auto batches_before = static_cast<std::int64_t>((p.count - 1) / scan::kBatch);
    const auto stored = reader_ ? scalar(*reader_, "SELECT count(*) FROM files WHERE header_read = 1") : std::nullopt;
    if (!stored || *stored < batches_before * static_cast<std::int64_t>(scan::kBatch)) ahead_.push_back(p.count);
  }

  std::mutex mutex_;
  std::optional<ks_sqlite::Connection> reader_;
  std::vector<std::uint64_t> counts_;  // under mutex_, like the two below
  std::vector<std::uint64_t> ahead_;   // counts reported before the batches before them were stored
  int wrong_totals_ = 0;
};

TEST(ScanBatches, HeaderReportsWaitForTheBatchBeforeAndEachFileKeepsItsOwnRows) {
  testing::TempDir tmp;
  const auto root = tmp.path() / "Библиотека";
  for (std::size_t n = 0; n < kFiles; ++n) testing::put(root, rel_path(n), described(n));
  auto index = db::Index::open(tmp.path() / "data");
  ASSERT_TRUE(index) << index.error().display();

  CommittedBeforeReported sink(tmp.path() / "data" / "library.db");
  ASSERT_TRUE(sink.reader_);
  const auto report = index->scan_library(root, scan::ScanOptions{}, sink);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->added, kFiles);
  EXPECT_EQ(report->errors, 0u);

  EXPECT_TRUE(sink.ahead_.empty()) << "first count reported too early: " << sink.ahead_.front();
  EXPECT_EQ(sink.wrong_totals_, 0);
  auto counts = sink.counts_;
  std::ranges::sort(counts);
  ASSERT_EQ(counts.size(), kFiles);
  for (std::size_t i = 0; i < counts.size(); ++i) ASSERT_EQ(counts[i], i + 1);

  // Each file's full-text row and tags are what its own facts give.
  auto& conn = index->connection();
  for (std::size_t n = 0; n < kFiles; n += 7) {
    SCOPED_TRACE(rel_path(n));
    const auto file = index->file_by_rel_path(report->library_id, rel_path(n));
    ASSERT_TRUE(file && *file);
    const auto& f = **file;
    ASSERT_TRUE(f.metadata.note);
    EXPECT_EQ(*f.metadata.note, "шаги по снегу " + std::to_string(n));
    const fts::FtsText want(f.name, f.folder, f.library_name, f.metadata, index->glossary());
    const auto id = std::to_string(f.id);
    EXPECT_EQ(texts(conn,
                    "SELECT name || '|' || description || '|' || tags || '|' || folder || '|' || stems"
                    " FROM fts WHERE rowid = " +
                        id),
              std::vector<std::string>{want.name + "|" + want.description + "|" + want.tags + "|" + want.folder + "|" +
                                       want.stems});
    std::vector<std::string> keys;
    for (const auto& key : tags::of(f.metadata.tags, f.metadata.category)) keys.push_back(key.key);
    std::ranges::sort(keys);
    EXPECT_EQ(texts(conn, "SELECT key FROM file_tags WHERE file_id = " + id + " ORDER BY key"), keys);
  }
}

// The scan raises its connection's checkpoint threshold while it writes; the connection must come
// out of it with the threshold it went in with.
TEST(ScanBatches, TheConnectionKeepsItsCheckpointThreshold) {
  const std::int64_t thresholds[] = {1000, 200, 0};  // SQLite's default, one of the caller's, off
  for (const auto threshold : thresholds) {
    SCOPED_TRACE(threshold);
    testing::TempDir tmp;
    const auto root = tmp.path() / "Lib";
    for (std::size_t n = 0; n < 30; ++n) testing::put(root, "f" + std::to_string(n) + ".wav", described(n));
    auto index = db::Index::open(tmp.path() / "data");
    ASSERT_TRUE(index) << index.error().display();
    auto& conn = index->connection();
    ASSERT_TRUE(conn.exec("PRAGMA wal_autocheckpoint = " + std::to_string(threshold)));
    testing::NullSink sink;
    const auto report = index->scan_library(root, scan::ScanOptions{}, sink);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(conn.pragma_integer("wal_autocheckpoint").value_or(-1), threshold);
  }
}

// A first scan of a large library merges the full-text index more widely while it writes: it
// ends with the stored merging option as it found it, nothing left to put back, and every file
// found by a word of its own texts.
TEST(ScanBatches, AFirstScanPutsTheMergingOptionBack) {
  testing::TempDir tmp;
  const auto root = tmp.path() / "Lib";
  for (std::size_t n = 0; n < scan::kBatch; ++n) testing::put(root, rel_path(n), described(n));
  auto index = db::Index::open(tmp.path() / "data");
  ASSERT_TRUE(index) << index.error().display();
  auto& conn = index->connection();
  ASSERT_TRUE(conn.exec("INSERT INTO fts (fts, rank) VALUES ('automerge', 3)"));
  testing::NullSink sink;
  const auto report = index->scan_library(root, scan::ScanOptions{}, sink);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->added, scan::kBatch);
  EXPECT_EQ(texts(conn, "SELECT CAST(v AS TEXT) FROM fts_config WHERE k = 'automerge'"), std::vector<std::string>{"3"});
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM meta WHERE key = '" + std::string(fts::kSavedAutomergeKey) + "'"), 0);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM fts WHERE fts MATCH 'снегу'"), std::int64_t{scan::kBatch});
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM fts WHERE fts MATCH 'tag7'"), std::int64_t{scan::kBatch / 13 + 1});
  EXPECT_TRUE(conn.exec("INSERT INTO fts (fts) VALUES ('integrity-check')"));
}

}  // namespace
}  // namespace ks_index
