// A scan killed part-way: the catalogue still opens, keeps everything the previous scan stored and
// every chunk or batch committed before the kill, and the next scan completes the work. The scan
// runs in a second run of this test binary (started with exec, not a bare fork: the pool's threads
// do not survive a fork), which stops inside its second header batch, or right after its first
// comparison chunk committed, and waits to be killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "catalogue_fixture.hpp"
#include "integrity.hpp"
#include "ks_core/json.hpp"
#include "ks_core/testing/child_test.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/scan/scan.hpp"
#include "scan_fixture.hpp"

namespace ks_index {
namespace {

using testing::NullSink;
using testing::scalar;
using testing::texts;

constexpr std::string_view kDataVar = "KS_SCAN_KILL_DATA";
constexpr std::string_view kRootVar = "KS_SCAN_KILL_ROOT";
constexpr std::string_view kFdVar = "KS_SCAN_KILL_FD";
constexpr std::string_view kStopVar = "KS_SCAN_KILL_STOP";  // kStopInHeaders or kStopAfterCompareChunk
constexpr std::string_view kStopInHeaders = "headers";
constexpr std::string_view kStopAfterCompareChunk = "compare";
constexpr const char* kChildTest = "ScanKillChild.ScanUntilKilled";

constexpr std::size_t kOldFiles = 1200;
constexpr std::size_t kNewFiles = 2500;  // three header batches: 1000, 1000, 500
constexpr std::uint64_t kStopAt = 1500;  // inside the second batch, after the first committed
constexpr int kChildFd = 9;              // where the child finds the write end of the pipe
constexpr int kSafetyTimeoutMs = 300'000;

// The n-th file of a generation ("old" or "new"), spread over a few packs.
std::string rel_path(std::string_view generation, std::size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Pack%02zu/%.*s%04zu.wav", n % 7, static_cast<int>(generation.size()),
                generation.data(), n);
  return buf;
}

// Facts that differ from file to file, so that a row mixed up with another shows.
ks_test::Bytes sound(std::size_t n) {
  using ks_test::operator+;
  constexpr std::uint32_t kRates[] = {44100, 48000, 96000};
  const auto channels = static_cast<std::uint16_t>(1 + n % 2);
  const std::uint16_t bits = n % 5 == 0 ? 24 : 16;
  const auto block = static_cast<std::uint16_t>(channels * (bits / 8));
  auto chunks = ks_test::chunk("fmt ", ks_test::fmt(channels, kRates[n % 3], block, bits)) +
                ks_test::chunk("data", ks_test::zeros(std::size_t{1 + n % 97} * block));
  // Tags, so that the integrity checks also cover file_tags.
  const std::string xml = "<BWFXML><USER><TAGS>kill, tag" + std::to_string(n % 11) + "</TAGS></USER></BWFXML>";
  chunks = chunks + ks_test::chunk("iXML", ks_test::text(xml));
  return ks_test::wave(chunks);
}

// Each file row with all it holds, and its full-text row, one text per file, in id order.
constexpr std::string_view kFileRows =
    "SELECT printf('%d|%d|%s|%s|%s|%s|%d|%d|%d|%d|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%d|%s', f.id, f.library_id,"
    " f.rel_path, f.folder, f.name, f.ext, f.size, f.mtime, f.offline, f.header_read, quote(f.duration_samples),"
    " quote(f.sample_rate), quote(f.bit_depth), quote(f.channels), quote(f.format), quote(f.description),"
    " quote(f.error), quote(f.markers), quote(f.tags), quote(f.cover_id), f.cover_state, quote(f.added_at))"
    " || '|' || (SELECT printf('%s|%s|%s|%s', t.name, t.folder, t.library_name, t.stems) FROM fts t"
    "            WHERE t.rowid = f.id)"
    " FROM files f ORDER BY f.id";

// The stored tags, one text per pair.
constexpr std::string_view kTagRows = "SELECT printf('%s|%s|%d', key, name, file_id) FROM file_tags ORDER BY 1";

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// ---- the child: scans and stops in the second header batch or after the first comparison chunk --

// Tells the parent once the scan has read kStopAt headers, then holds that pool thread (and so
// the whole batch) until the process is killed.
class StopInSecondBatch final : public scan::ProgressSink {
 public:
  explicit StopInSecondBatch(int fd) : fd_(fd) {}
  void report(scan::Progress progress) override {
    if (progress.phase != scan::ScanPhase::Headers || progress.count < kStopAt) return;
    if (stopped_.exchange(true)) return;
    const char byte = 'k';
    if (::write(fd_, &byte, 1) != 1) std::_Exit(3);
    while (true) ::pause();
  }

 private:
  int fd_;
  std::atomic<bool> stopped_{false};
};

// SQLite calls this after each commit in WAL mode, with the write lock already released. The
// scan's first commit is its first comparison chunk (the library row exists already).
int stop_after_first_commit(void* fd, sqlite3*, const char*, int) {
  const char byte = 'k';
  if (::write(*static_cast<int*>(fd), &byte, 1) != 1) std::_Exit(3);
  while (true) ::pause();
}

TEST(ScanKillChild, ScanUntilKilled) {
  const char* data = std::getenv(std::string(kDataVar).c_str());
  const char* root = std::getenv(std::string(kRootVar).c_str());
  const char* fd = std::getenv(std::string(kFdVar).c_str());
  const char* stop = std::getenv(std::string(kStopVar).c_str());
  if (data == nullptr || root == nullptr || fd == nullptr || stop == nullptr) {
    GTEST_SKIP() << "the scan-kill test starts this one itself";
  }
  auto index = db::Index::open(data);
  ASSERT_TRUE(index) << index.error().display();
  int pipe_fd = std::atoi(fd);
  StopInSecondBatch sink(pipe_fd);
  NullSink quiet;
  const bool in_compare = stop == kStopAfterCompareChunk;
  if (in_compare) ::sqlite3_wal_hook(index->connection().handle(), stop_after_first_commit, &pipe_fd);
  [[maybe_unused]] const auto report =
      index->scan_library(root, scan::ScanOptions{}, in_compare ? static_cast<scan::ProgressSink&>(quiet) : sink);
  // Reaching this line means the scan never stopped: the parent sees the pipe close instead.
  FAIL() << "the scan ended without reaching its stop (" << stop << ")";
}

// ---- the parent ---------------------------------------------------------------------------------

// Runs a scan of `root` into the catalogue in `data` in a child process, waits for it to reach its
// `stop`, and kills it there.
void scan_in_child_until_killed(const std::filesystem::path& data, const std::filesystem::path& root,
                                std::string_view stop) {
  Pipe pipe;
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pipe.read = fds[0];
    pipe.write = fds[1];
  }
  ASSERT_NE(pipe.write, kChildFd);
  const auto spawned = ks_core::testing::spawn_child_test(
      {.test = kChildTest,
       .drop = {"KS_SCAN_KILL_"},
       .add = {std::string(kDataVar) + "=" + data.native(), std::string(kRootVar) + "=" + root.native(),
               std::string(kFdVar) + "=" + std::to_string(kChildFd), std::string(kStopVar) + "=" + std::string(stop)},
       .fds = {{pipe.write, kChildFd}}});  // dup2 clears close-on-exec
  ASSERT_TRUE(spawned) << std::strerror(spawned.error());
  const pid_t child = *spawned;
  ::close(pipe.write);  // so that a child that ends early shows as the end of the pipe
  pipe.write = -1;

  pollfd wait_for{pipe.read, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&wait_for, 1, kSafetyTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  char byte = 0;
  const bool signalled = ready == 1 && ::read(pipe.read, &byte, 1) == 1;
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(signalled) << (ready == 0 ? "the child did not reach its stop in time"
                                        : "the child ended before its stop, status " + std::to_string(status));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

TEST(ScanKill, KilledScanKeepsEarlierWorkAndTheNextScanCompletesIt) {
  testing::TempDir tmp;
  const auto data = tmp.path() / "data";
  const auto root = tmp.path() / "Lib";
  for (std::size_t n = 0; n < kOldFiles; ++n) testing::put(root, rel_path("old", n), sound(n));
  testing::put(root, "Pack03/broken.wav", ks_test::text("RIFF, but not a wave file"));

  // The first scan, in this process.
  std::vector<std::string> first_rows;
  std::string stars;
  std::int64_t scanned_at = 0;
  std::int64_t library = 0;
  {
    auto index = db::Index::open(data);
    ASSERT_TRUE(index) << index.error().display();
    NullSink sink;
    const auto report = index->scan_library(root, scan::ScanOptions{}, sink);
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(report->added, kOldFiles + 1);
    ASSERT_EQ(report->errors, 1u);
    library = report->library_id;
    const auto starred = index->file_by_rel_path(library, rel_path("old", 42));
    ASSERT_TRUE(starred && *starred);
    ASSERT_TRUE(index->set_starred((*starred)->id, true));
    first_rows = texts(index->connection(), kFileRows);
    ASSERT_EQ(first_rows.size(), kOldFiles + 1);
    stars = texts(index->connection(), "SELECT group_concat(library_root || '|' || rel_path || '|' || at) FROM stars")
                .at(0);
    scanned_at = scalar(index->connection(), "SELECT scanned_at FROM libraries").value_or(0);
    ASSERT_NE(scanned_at, 0);
  }

  std::vector<std::string> new_paths;
  for (std::size_t n = 0; n < kNewFiles; ++n) {
    new_paths.push_back(rel_path("new", n));
    testing::put(root, new_paths.back(), sound(kOldFiles + n));
  }
  std::sort(new_paths.begin(), new_paths.end());  // walk order: the bytes of rel_path

  // The second scan, in a child that is killed inside its second header batch.
  ASSERT_NO_FATAL_FAILURE(scan_in_child_until_killed(data, root, kStopInHeaders));

  // What the killed scan left behind.
  auto index = db::Index::open(data);
  ASSERT_TRUE(index) << index.error().display();
  auto& conn = index->connection();
  EXPECT_EQ(testing::integrity(conn), std::vector<std::string>{"ok"});

  const auto rows = texts(conn, kFileRows);
  ASSERT_EQ(rows.size(), kOldFiles + 1 + kNewFiles);  // the comparison committed every new row
  for (std::size_t i = 0; i < first_rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i], first_rows[i]);
  }
  EXPECT_EQ(texts(conn, "SELECT group_concat(library_root || '|' || rel_path || '|' || at) FROM stars").at(0), stars);
  EXPECT_EQ(scalar(conn, "SELECT scanned_at FROM libraries"), scanned_at);  // the killed scan never finished

  const auto max_old = scalar(conn, "SELECT max(id) FROM files WHERE rel_path NOT LIKE '%/new%'").value_or(0);
  const std::string new_rows = " FROM files WHERE id > " + std::to_string(max_old);
  const auto read_new = texts(conn, "SELECT rel_path" + new_rows + " AND header_read = 1 ORDER BY rel_path");
  const std::vector<std::string> first_batch(new_paths.begin(), new_paths.begin() + scan::kBatch);
  EXPECT_EQ(read_new, first_batch);
  EXPECT_EQ(scalar(conn, "SELECT count(*)" + new_rows + " AND sample_rate IS NOT NULL AND cover_state = 2"),
            std::int64_t{scan::kBatch});
  EXPECT_EQ(scalar(conn, "SELECT count(*)" + new_rows + " AND header_read = 0 AND sample_rate IS NULL"),
            std::int64_t(kNewFiles - scan::kBatch));

  // The next scan reads only what the killed one did not, and completes.
  struct MaxTotal final : scan::ProgressSink {
    std::atomic<std::uint64_t> headers_total{0};
    void report(scan::Progress p) override {
      if (p.phase == scan::ScanPhase::Headers) headers_total = p.total_estimate;
    }
  } sink;
  const auto report = index->scan_library(root, scan::ScanOptions{}, sink);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->library_id, library);
  EXPECT_EQ(report->found, kOldFiles + 1 + kNewFiles);
  testing::expect_counts_add_up(*report);
  EXPECT_EQ(report->added, 0u);
  EXPECT_EQ(report->unchanged, report->found);
  EXPECT_EQ(report->errors, 0u);  // the broken file is not read again
  EXPECT_EQ(sink.headers_total.load(), kNewFiles - scan::kBatch);

  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM files WHERE header_read = 1 AND offline = 0"),
            std::int64_t(kOldFiles + 1 + kNewFiles));
  const auto final_rows = texts(conn, kFileRows);
  ASSERT_EQ(final_rows.size(), rows.size());
  for (std::size_t i = 0; i < first_rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(final_rows[i], first_rows[i]);
  }
  // Each new file holds its own facts.
  for (std::size_t n = 0; n < kNewFiles; n += 97) {
    SCOPED_TRACE(rel_path("new", n));
    const auto file = index->file_by_rel_path(library, rel_path("new", n));
    ASSERT_TRUE(file && *file);
    constexpr std::uint32_t kRates[] = {44100, 48000, 96000};
    const std::size_t k = kOldFiles + n;
    ASSERT_TRUE((*file)->props);
    EXPECT_EQ((*file)->props->sample_rate, kRates[k % 3]);
    EXPECT_EQ((*file)->props->channels, 1u + k % 2);
    EXPECT_EQ((*file)->props->duration, 1u + k % 97);
  }
  EXPECT_EQ(testing::integrity(conn), std::vector<std::string>{"ok"});
}

// A scan killed between comparison chunks: chunks committed before the kill stay, nothing is
// marked offline yet, and the next scan ends with the catalogue an uninterrupted scan gives.
TEST(ScanKill, KilledBetweenComparisonChunksTheNextScanEndsAsAnUninterruptedOne) {
  testing::TempDir tmp;
  const auto data = tmp.path() / "data";
  const auto reference = tmp.path() / "reference";
  const auto root = tmp.path() / "Lib";
  std::vector<std::string> on_disk;
  for (std::size_t n = 0; n < kOldFiles; ++n) {
    on_disk.push_back(rel_path("old", n));
    testing::put(root, on_disk.back(), sound(n));
  }
  {
    auto index = db::Index::open(data);
    ASSERT_TRUE(index) << index.error().display();
    NullSink sink;
    const auto report = index->scan_library(root, scan::ScanOptions{}, sink);
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(report->added, kOldFiles);
  }
  std::filesystem::copy(data, reference, std::filesystem::copy_options::recursive);

  // Files gone since: they must stay online until every found file has been compared.
  std::vector<std::string> gone;
  for (std::size_t n = 5; n < kOldFiles; n += 240) gone.push_back(rel_path("old", n));
  for (const auto& rel : gone) {
    ASSERT_TRUE(std::filesystem::remove(root / rel));
    std::erase(on_disk, rel);
  }
  for (std::size_t n = 0; n < kNewFiles; ++n) {
    on_disk.push_back(rel_path("new", n));
    testing::put(root, on_disk.back(), sound(kOldFiles + n));
  }
  std::sort(on_disk.begin(), on_disk.end());  // walk order: the bytes of rel_path
  const auto new_in_first_chunk = static_cast<std::size_t>(std::count_if(
      on_disk.begin(), on_disk.begin() + scan::kBatch, [](const std::string& rel) { return rel.contains("/new"); }));
  ASSERT_GT(new_in_first_chunk, 0u);
  ASSERT_LT(new_in_first_chunk, kNewFiles);

  ASSERT_NO_FATAL_FAILURE(scan_in_child_until_killed(data, root, kStopAfterCompareChunk));

  auto index = db::Index::open(data);
  ASSERT_TRUE(index) << index.error().display();
  auto& conn = index->connection();
  EXPECT_EQ(testing::integrity(conn), std::vector<std::string>{"ok"});
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM files WHERE rel_path LIKE '%/new%'"), std::int64_t(new_in_first_chunk));
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM files WHERE rel_path LIKE '%/new%' AND header_read = 0"),
            std::int64_t(new_in_first_chunk));
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM files WHERE offline = 1"), 0);

  NullSink sink;
  const auto resumed = index->scan_library(root, scan::ScanOptions{}, sink);
  ASSERT_TRUE(resumed) << resumed.error().display();
  testing::expect_counts_add_up(*resumed);
  EXPECT_EQ(resumed->found, on_disk.size());
  EXPECT_EQ(resumed->added, kNewFiles - new_in_first_chunk);
  EXPECT_EQ(resumed->marked_offline, gone.size());
  EXPECT_EQ(resumed->errors, 0u);

  auto uninterrupted = db::Index::open(reference);
  ASSERT_TRUE(uninterrupted) << uninterrupted.error().display();
  const auto full = uninterrupted->scan_library(root, scan::ScanOptions{}, sink);
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->added, kNewFiles);
  EXPECT_EQ(full->marked_offline, gone.size());

  // The same rows under the same ids; only the time each row was added may differ.
  const std::string rows_without_added_at =
      "SELECT printf('%d|%s|%d|%d|%d|%s|%s|%s|%s|%s|%d', id, rel_path, size, offline, header_read,"
      " quote(sample_rate), quote(duration_samples), quote(tags), quote(markers), quote(cover_id), cover_state)"
      " || '|' || (SELECT printf('%s|%s|%s', t.name, t.folder, t.tags) FROM fts t WHERE t.rowid = files.id)"
      " FROM files ORDER BY id";
  const auto rows = texts(conn, rows_without_added_at);
  EXPECT_EQ(rows.size(), on_disk.size() + gone.size());
  EXPECT_EQ(rows, texts(uninterrupted->connection(), rows_without_added_at));
  EXPECT_EQ(texts(conn, kTagRows), texts(uninterrupted->connection(), kTagRows));
  EXPECT_EQ(testing::integrity(conn), std::vector<std::string>{"ok"});
}

// A first scan killed in its header stage, while the full-text index merges more lazily: the next
// open of the catalogue puts the merging option back as it was stored before the scan.
TEST(ScanKill, KilledFirstScanLeavesTheMergingOptionAsStoredOnceOpened) {
  testing::TempDir tmp;
  const auto data = tmp.path() / "data";
  const auto root = tmp.path() / "Lib";
  for (std::size_t n = 0; n < kNewFiles; ++n) testing::put(root, rel_path("new", n), sound(n));
  const auto automerge = [](ks_sqlite::Connection& conn) {
    return texts(conn, "SELECT CAST(v AS TEXT) FROM fts_config WHERE k = 'automerge'");
  };
  {
    auto index = db::Index::open(data);
    ASSERT_TRUE(index) << index.error().display();
    testing::exec(index->connection(), "INSERT INTO fts (fts, rank) VALUES ('automerge', 3)");
  }

  ASSERT_NO_FATAL_FAILURE(scan_in_child_until_killed(data, root, kStopInHeaders));

  {
    auto raw = ks_sqlite::Connection::open(data / "library.db", SQLITE_OPEN_READONLY);
    ASSERT_TRUE(raw);
    EXPECT_EQ(automerge(*raw), std::vector<std::string>{"16"});  // as the killed scan left it
  }
  auto index = db::Index::open(data);
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_EQ(automerge(index->connection()), std::vector<std::string>{"3"});
  EXPECT_EQ(scalar(index->connection(), "SELECT count(*) FROM meta WHERE key = 'fts_automerge_saved'"), 0);
  EXPECT_EQ(testing::integrity(index->connection()), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace ks_index
