// The library scan over a generated tree of Broadcast WAV files, beside the I/O floor in the same
// run. The tree: KS_SCAN_BENCH_FILES files (100,000 by default) of about 6 KiB each (fmt, bext,
// iXML, LIST INFO, two cue points with labels, 800 frames of audio), 100 to a folder and 10
// folders to a pack, made once in a temporary folder and removed when the program ends. Each case
// runs once (the rescan and the stat walk five times), in this order:
// - BM_ScanFloor/cold: open, read up to 64 KiB, close, for every file in parallel over the TBB
//   pool as the scanner reads, after the page cache was dropped (see evict: drop_caches as root,
//   else POSIX_FADV_DONTNEED per file; the label says which);
// - BM_ScanFirst/cold: scan_library into an empty catalogue after the same eviction;
// - BM_ScanFloor/warm: the floor read again, on the cache the cold scan warmed;
// - BM_ScanFirst/warm: scan_library into another empty catalogue on a warm cache;
// - BM_ScanSearchAfter: six word searches on the catalogue the warm scan left, a hundred times;
// - BM_ScanRescan: rescan_library with nothing changed;
// - BM_ScanStatWalk: the rescan's floor: every folder listed and every entry's status taken, in
//   parallel, no catalogue;
// - BM_ScanBareInsert: the write floor: the rows the first scan stored (files, full-text rows,
//   tags) inserted by a bare loop over prepared statements into a fresh catalogue, a batch of
//   1000 files per transaction;
// - BM_ScanHeaderReads: meta::read of every file in parallel with no catalogue, the header
//   stage's reading alone.
// Counters: files_per_s; cached_pct (the share of a sample of the files' pages in the page cache
// just before the case); peak_rss_MiB (the process's peak so far, getrusage); phase_peak_MiB and
// phase_growth_MiB (the peak during the case from VmHWM after resetting it through
// /proc/self/clear_refs, and that peak less the resident size at the start; -1 when the reset is
// refused); bytes_read_per_file (rchar, so every read of the process counts). The scans add their
// phase times, taken from the progress reports: walk_ms; compare_ms (stored rows and the
// comparison transaction; on a rescan also the pass over unchanged files' covers); read_ms (the
// parallel header reads of every batch); write_ms (the gaps between batches: each batch's
// transaction and thumbnails, the last batch's excepted); covers_ms (the last batch's write, the
// markers pass, the cover pass and a first scan's full-text merge); tail_ms (library cover, scan
// time and vocabulary refresh).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ks_core/testing/proc_stats.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/scan/progress.hpp"
#include "ks_index/scan/scan.hpp"
#include "ks_media/meta.hpp"
#include "ks_media/testing/byte_builders.hpp"
#include "stat_walk.hpp"

namespace {

namespace fs = std::filesystem;
using ks_bench::Bytes;
using ks_bench::bytes_read_so_far;
using ks_bench::reset_peak_rss;
using ks_bench::status_kib;
using Clock = std::chrono::steady_clock;
using ks_index::scan::Progress;
using ks_index::scan::ScanPhase;

constexpr std::size_t kDefaultFiles = 100'000;
constexpr std::size_t kFilesPerFolder = 100;
constexpr std::size_t kFoldersPerPack = 10;
constexpr std::size_t kFloorBytes = 64 * 1024;

// ---- the generated files ------------------------------------------------------------------------

using ks_bench::chunk;
using ks_bench::le;
using ks_bench::text;
using ks_bench::operator+;

constexpr std::array<std::string_view, 24> kWords = {
    "door", "slam", "heavy", "wooden", "metal", "creak", "latch", "handle", "glass",  "break", "rain",  "roof",
    "wind", "gust", "car",   "engine", "idle",  "pass",  "crowd", "murmur", "forest", "birds", "water", "splash"};
constexpr std::array<std::string_view, 6> kCategories = {"DOORWood", "DOORMetl", "GLASBrk",
                                                         "RAINRoof", "VEHCar",   "AMBForst"};

std::string_view word(std::size_t i, std::size_t k) {
  return kWords[(i * (7 + 4 * k) + k * 5 + i / 97) % kWords.size()];
}

// File `i` of the tree: a 48 kHz 24-bit stereo Broadcast WAV whose texts vary with `i`.
Bytes broadcast_wave(std::size_t i) {
  const std::string description = std::string(word(i, 0)) + " " + std::string(word(i, 1)) + ", " +
                                  std::string(word(i, 2)) + " " + std::to_string(i % 1000);
  Bytes bext = text(description);
  bext.resize(256, 0);
  bext = bext + text("Recordist " + std::to_string(i % 17));
  bext.resize(602, 0);
  const Bytes fmt = le(1, 2) + le(2, 2) + le(48000, 4) + le(288000, 4) + le(6, 2) + le(24, 2);
  const std::string_view category = kCategories[i % kCategories.size()];
  const Bytes ixml = text("<BWFXML><PROJECT>Library " + std::to_string(i / 10000) + "</PROJECT><SCENE>" +
                          std::to_string(i % 50) + "</SCENE><TAKE>" + std::to_string(i % 9 + 1) + "</TAKE><NOTE>" +
                          std::string(word(i, 3)) + " mic</NOTE><CATID>" + std::string(category) + "</CATID><TAGS>" +
                          std::string(word(i, 4)) + ";" + std::string(word(i, 5)) + "</TAGS></BWFXML>");
  const Bytes info = text("INFO") + chunk("ICMT", text("take " + std::to_string(i % 9 + 1))) +
                     chunk("IKEY", text(std::string(word(i, 6)) + "; " + std::string(word(i, 7))));
  Bytes cues = le(2, 4);
  Bytes labels = text("adtl");
  for (std::uint32_t c = 0; c < 2; ++c) {
    cues = cues + le(c, 4) + le(c * 400, 4) + text("data") + le(0, 4) + le(0, 4) + le(c * 400, 4);
    labels = labels + chunk("labl", le(c, 4) + text("marker ") + Bytes{static_cast<std::uint8_t>('0' + c), 0});
  }
  const Bytes chunks = chunk("fmt ", fmt) + chunk("bext", bext) + chunk("iXML", ixml) + chunk("LIST", info) +
                       chunk("cue ", cues) + chunk("LIST", labels) + chunk("data", Bytes(4800, 0));
  return text("RIFF") + le(static_cast<std::uint32_t>(4 + chunks.size()), 4) + text("WAVE") + chunks;
}

bool write_file(const fs::path& path, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

std::size_t file_count() {
  const char* value = std::getenv("KS_SCAN_BENCH_FILES");
  if (value == nullptr || *value == '\0') return kDefaultFiles;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(value, &end, 10);
  return (*end == '\0' && n > 0) ? static_cast<std::size_t>(n) : kDefaultFiles;
}

// The tree and the catalogue the scans write, made on first use and removed at exit.
struct Library {
  fs::path base;                // the temporary folder holding the two below
  fs::path root;                // base/"Library": the scanned tree
  std::vector<fs::path> files;  // every file, in the order the walk lists them
  std::string error;            // why the tree could not be made; empty when it was
  std::optional<ks_index::db::Index> index;
  ks_core::model::LibraryId library_id = 0;  // 0 until a first scan has finished
  int catalogues = 0;                        // catalogues opened so far, for fresh folder names

  Library() {
    std::string pattern = (fs::temp_directory_path() / "ks-scan-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "no temporary folder";
      return;
    }
    base = pattern;
    root = base / "Library";
    const std::size_t n = file_count();
    const std::size_t folders = (n + kFilesPerFolder - 1) / kFilesPerFolder;
    files.reserve(n);
    std::error_code ec;
    for (std::size_t f = 0; f < folders; ++f) {
      char pack[32];
      char folder[32];
      std::snprintf(pack, sizeof pack, "Pack %03zu", f / kFoldersPerPack);
      std::snprintf(folder, sizeof folder, "Folder %02zu", f % kFoldersPerPack);
      const fs::path dir = root / pack / folder;
      if (!fs::create_directories(dir, ec) && ec) {
        error = "cannot make " + dir.native() + ": " + ec.message();
        return;
      }
      for (std::size_t k = 0; k < kFilesPerFolder && files.size() < n; ++k) {
        const std::size_t i = files.size();
        char name[96];
        std::snprintf(name, sizeof name, "%s_%s %s %03zu.wav", kCategories[i % kCategories.size()].data(),
                      std::string(word(i, 0)).c_str(), std::string(word(i, 1)).c_str(), k);
        files.push_back(dir / name);
      }
    }
    // The walk sorts by the bytes of the relative path: the floor reads in the same order.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    std::atomic<bool> failed{false};
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
      if (!write_file(files[i], broadcast_wave(i))) failed = true;
    });
    if (failed) error = "cannot write the generated files (disk full?)";
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    index.reset();
    std::error_code ec;
    if (!base.empty()) fs::remove_all(base, ec);
  }

  // Opens an empty catalogue in a new data folder, dropping the previous one.
  bool fresh_catalogue(std::string& why) {
    std::error_code ec;
    if (index) {
      index.reset();
      fs::remove_all(base / ("data-" + std::to_string(catalogues)), ec);
    }
    library_id = 0;
    auto opened = ks_index::db::Index::open(base / ("data-" + std::to_string(++catalogues)));
    if (!opened) {
      why = opened.error().display();
      return false;
    }
    index.emplace(std::move(*opened));
    return true;
  }
};

Library& library() {
  static Library made;
  return made;
}

// ---- measurements -------------------------------------------------------------------------------

// The peak resident size during one case: VmHWM is reset to the current size at the start.
class PeakWatch {
 public:
  PeakWatch() : reset_(reset_peak_rss()), start_kib_(status_kib("VmRSS:")) {}
  void finish(benchmark::State& state) const {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const double peak = status_kib("VmHWM:");
    const bool known = reset_ && peak >= 0 && start_kib_ >= 0;
    state.counters["phase_peak_MiB"] = known ? peak / 1024.0 : -1;
    state.counters["phase_growth_MiB"] = known ? (peak - start_kib_) / 1024.0 : -1;
  }

 private:
  bool reset_;
  double start_kib_;
};

// Percent of the pages of every 100th file that are in the page cache.
double cached_percent(const std::vector<fs::path>& files) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t pages = 0;
  std::size_t resident = 0;
  std::vector<unsigned char> flags;
  for (std::size_t i = 0; i < files.size(); i += 100) {
    const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      const auto size = static_cast<std::size_t>(st.st_size);
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        flags.assign((size + page - 1) / page, 0);
        if (::mincore(map, size, flags.data()) == 0) {
          pages += flags.size();
          for (const auto f : flags) resident += f & 1;
        }
        ::munmap(map, size);
      }
    }
    ::close(fd);
  }
  return pages == 0 ? -1 : 100.0 * static_cast<double>(resident) / static_cast<double>(pages);
}

// How the tree's pages left the page cache before a cold case.
enum class Eviction { none, drop_caches, fadvise };

// Writes everything back and drops the whole page cache (as root, through
// /proc/sys/vm/drop_caches), so that a cold case also rereads the folders and inodes; where that
// is refused (not root, a read-only /proc), asks the kernel to drop each file's pages instead,
// which leaves the folders cached. A virtual machine's host may still hold the pages either way.
Eviction evict(const Library& lib) {
  ::sync();
  if (const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC); fd >= 0) {
    const bool dropped = ::write(fd, "3\n", 2) == 2;
    ::close(fd);
    if (dropped) return Eviction::drop_caches;
  }
  std::atomic<bool> refused{false};
  tbb::parallel_for(std::size_t{0}, lib.files.size(), [&](std::size_t i) {
    const int fd = ::open(lib.files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) refused = true;
    if (fd >= 0) ::close(fd);
  });
  return refused ? Eviction::none : Eviction::fadvise;
}

// Evicts for a cold case and labels the case with the way it was done; false (the case skipped)
// when the kernel kept the pages.
bool evicted_for(benchmark::State& state, const Library& lib) {
  switch (evict(lib)) {
    case Eviction::drop_caches: state.SetLabel("cold: drop_caches"); return true;
    case Eviction::fadvise: state.SetLabel("cold: fadvise per file, folders still cached"); return true;
    case Eviction::none: break;
  }
  state.SkipWithError("the kernel kept the tree's pages");
  return false;
}

void common_counters(benchmark::State& state, std::size_t files, double seconds, std::uint64_t read_before) {
  state.SetItemsProcessed(static_cast<std::int64_t>(files) * state.iterations());
  state.counters["files"] = static_cast<double>(files);
  state.counters["files_per_s"] = seconds > 0 ? static_cast<double>(files) / seconds : 0;
  state.counters["bytes_read_per_file"] =
      static_cast<double>(bytes_read_so_far() - read_before) / static_cast<double>(files);
}

// ---- the floor ----------------------------------------------------------------------------------

// Opens, reads up to 64 KiB and closes every file, in parallel; returns the files that failed.
std::size_t floor_read(const std::vector<fs::path>& files) {
  std::atomic<std::size_t> failed{0};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    std::vector<char> buffer(kFloorBytes);
    for (auto i = r.begin(); i != r.end(); ++i) {
      const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        failed.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::size_t got = 0;
      ssize_t n = 0;
      while (got < kFloorBytes && (n = ::read(fd, buffer.data() + got, kFloorBytes - got)) > 0)
        got += static_cast<std::size_t>(n);
      if (n < 0) failed.fetch_add(1, std::memory_order_relaxed);
      benchmark::DoNotOptimize(buffer.data());
      ::close(fd);
    }
  });
  return failed;
}

void BM_ScanFloor(benchmark::State& state, bool drop_cache) {
  auto& lib = library();
  if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
  if (drop_cache && !evicted_for(state, lib)) return;
  state.counters["cached_pct"] = cached_percent(lib.files);
  const auto read_before = bytes_read_so_far();
  const PeakWatch peak;
  double seconds = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    failed = floor_read(lib.files);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  if (failed != 0) return state.SkipWithError("some files did not read");
  peak.finish(state);
  common_counters(state, lib.files.size(), seconds, read_before);
}

// ---- the scans ----------------------------------------------------------------------------------

void atomic_min(std::atomic<std::int64_t>& slot, std::int64_t value) {
  auto seen = slot.load(std::memory_order_relaxed);
  while ((seen == 0 || value < seen) && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}
void atomic_max(std::atomic<std::int64_t>& slot, std::int64_t value) {
  auto seen = slot.load(std::memory_order_relaxed);
  while (value > seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}

// Takes the time of the reports that mark the scan's phases and drops the rest. Header reports
// carry the running count, so the count says which batch a report belongs to: the first and last
// report of each batch bound its parallel reads. Times are nanoseconds after `start`, 0 unset.
class PhaseClock final : public ks_index::scan::ProgressSink {
 public:
  explicit PhaseClock(std::size_t headers)
      : batches_((headers + ks_index::scan::kBatch - 1) / ks_index::scan::kBatch),
        first_(std::make_unique<std::atomic<std::int64_t>[]>(batches_)),
        last_(std::make_unique<std::atomic<std::int64_t>[]>(batches_)) {}

  void start() { start_ = Clock::now(); }

  void report(Progress progress) override {
    const auto now =
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count());
    switch (progress.phase) {
      case ScanPhase::Walk:
        if (progress.total_estimate != 0 || progress.count == 0) walk_end_.store(now, std::memory_order_relaxed);
        break;
      case ScanPhase::Headers: {
        headers_.fetch_add(1, std::memory_order_relaxed);
        if (progress.count == 0) break;
        const auto batch = static_cast<std::size_t>((progress.count - 1) / ks_index::scan::kBatch);
        if (batch >= batches_) break;
        atomic_min(first_[batch], now);
        atomic_max(last_[batch], now);
        break;
      }
      case ScanPhase::Covers: covers_.store(now, std::memory_order_relaxed); break;
      case ScanPhase::Done: done_.store(now, std::memory_order_relaxed); break;
    }
  }

  [[nodiscard]] std::uint64_t header_reports() const { return headers_.load(); }

  void finish(benchmark::State& state) const {
    const auto ms = [](std::int64_t ns) { return static_cast<double>(ns) / 1e6; };
    const std::int64_t walk = walk_end_.load();
    const std::int64_t covers = covers_.load();
    std::int64_t read = 0;
    std::int64_t write = 0;
    std::int64_t headers_end = walk;
    bool any = false;
    for (std::size_t b = 0; b < batches_; ++b) {
      const auto first = first_[b].load();
      const auto last = last_[b].load();
      if (first == 0) continue;
      if (!any) state.counters["compare_ms"] = ms(first - walk);
      else write += first - headers_end;
      any = true;
      read += last - first;
      headers_end = last;
    }
    if (!any) state.counters["compare_ms"] = ms(covers - walk);
    state.counters["walk_ms"] = ms(walk);
    state.counters["read_ms"] = ms(read);
    state.counters["write_ms"] = ms(write);
    state.counters["covers_ms"] = ms(any ? covers - headers_end : 0);
    state.counters["tail_ms"] = ms(done_.load() - covers);
  }

 private:
  Clock::time_point start_ = Clock::now();
  std::size_t batches_;
  std::unique_ptr<std::atomic<std::int64_t>[]> first_;
  std::unique_ptr<std::atomic<std::int64_t>[]> last_;
  std::atomic<std::int64_t> walk_end_{0};
  std::atomic<std::int64_t> covers_{0};
  std::atomic<std::int64_t> done_{0};
  std::atomic<std::uint64_t> headers_{0};
};

// The first scan of the tree into the library's open catalogue; empty on success.
std::string first_scan(Library& lib, PhaseClock& clock, double& seconds) {
  const auto t0 = Clock::now();
  clock.start();
  const auto report = lib.index->scan_library(lib.root, ks_index::scan::ScanOptions{}, clock);
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!report) return report.error().display();
  if (report->found != lib.files.size() || report->added != lib.files.size()) return "the scan did not add every file";
  if (report->errors != 0) return "some headers did not read";
  lib.library_id = report->library_id;
  return {};
}

void BM_ScanFirst(benchmark::State& state, bool cold) {
  auto& lib = library();
  if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
  std::string why;
  if (!lib.fresh_catalogue(why)) return state.SkipWithError(why.c_str());
  if (cold && !evicted_for(state, lib)) return;
  state.counters["cached_pct"] = cached_percent(lib.files);
  const auto read_before = bytes_read_so_far();
  const PeakWatch peak;
  PhaseClock clock(lib.files.size());
  double seconds = 0;
  for (auto _ : state) why = first_scan(lib, clock, seconds);
  if (!why.empty()) return state.SkipWithError(why.c_str());
  peak.finish(state);
  clock.finish(state);
  common_counters(state, lib.files.size(), seconds, read_before);
}

// The segment count in the full-text index's structure record (rowid 10 of fts_data): a 4-byte
// cookie, an optional 4-byte format marker, then varints for the level and segment counts; -1
// when the record does not read so.
double fts_segments(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  double out = -1;
  if (sqlite3_prepare_v2(db, "SELECT block FROM fts_data WHERE id = 10", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
    std::size_t at = 4;
    if (n >= 8 && p[4] == 0xff && p[5] == 0 && p[6] == 0 && p[7] == 1) at = 8;
    const auto varint = [&]() -> std::optional<std::uint64_t> {
      std::uint64_t v = 0;
      for (int k = 0; k < 9 && at < n; ++k) {
        const unsigned char byte = p[at++];
        if (k == 8) return (v << 8) | byte;
        v = (v << 7) | (byte & 0x7fU);
        if ((byte & 0x80U) == 0) return v;
      }
      return std::nullopt;
    };
    const auto levels = varint();
    const auto segments = varint();
    if (levels && segments) out = static_cast<double>(*segments);
  }
  sqlite3_finalize(stmt);
  return out;
}

// Word searches on the catalogue the warm first scan left, as that scan's merging left its index:
// fts_segments is the index's segment count, fts_data_rows its stored pages.
void BM_ScanSearchAfter(benchmark::State& state) {
  auto& lib = library();
  if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
  if (lib.library_id == 0) return state.SkipWithError("no first scan before");
  sqlite3* db = lib.index->connection().handle();
  constexpr std::array<const char*, 6> kQueries = {"door", "cr*", "wind gust", "splash 42", "ma*", "recordist 7"};
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* search = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM fts_data", -1, &count, nullptr);
  sqlite3_prepare_v2(db, "SELECT count(*) FROM fts WHERE fts MATCH ?1", -1, &search, nullptr);
  if (count == nullptr || search == nullptr || sqlite3_step(count) != SQLITE_ROW) {
    sqlite3_finalize(count);
    sqlite3_finalize(search);
    return state.SkipWithError(sqlite3_errmsg(db));
  }
  state.counters["fts_data_rows"] = static_cast<double>(sqlite3_column_int64(count, 0));
  state.counters["fts_segments"] = fts_segments(db);
  sqlite3_finalize(count);
  std::int64_t matches = 0;
  double best = 0;  // the fastest round: less swayed by the machine's load than the mean
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const char* query : kQueries) {
      sqlite3_bind_text(search, 1, query, -1, SQLITE_STATIC);
      if (sqlite3_step(search) == SQLITE_ROW) matches += sqlite3_column_int64(search, 0);
      sqlite3_reset(search);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (best == 0 || ms < best) best = ms;
  }
  state.counters["best_round_ms"] = best;
  sqlite3_finalize(search);
  if (matches == 0) return state.SkipWithError("no search matched");
  state.counters["matches_per_round"] = static_cast<double>(matches) / static_cast<double>(state.iterations());
}

void BM_ScanRescan(benchmark::State& state) {
  auto& lib = library();
  if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
  std::string why;
  if (lib.library_id == 0) {
    // Run alone: the first scan it compares with, untimed.
    PhaseClock untimed(lib.files.size());
    double ignored = 0;
    if (!lib.fresh_catalogue(why) || !(why = first_scan(lib, untimed, ignored)).empty())
      return state.SkipWithError(why.c_str());
  }
  state.counters["cached_pct"] = cached_percent(lib.files);
  const auto read_before = bytes_read_so_far();
  const PeakWatch peak;
  PhaseClock clock(0);
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    clock.start();
    const auto report = lib.index->rescan_library(lib.library_id, clock);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!report) why = report.error().display();
    else if (report->unchanged != lib.files.size() || report->added + report->updated + report->marked_offline != 0)
      why = "the rescan found changes";
  }
  if (!why.empty()) return state.SkipWithError(why.c_str());
  if (clock.header_reports() != 0) return state.SkipWithError("the rescan read headers");
  peak.finish(state);
  clock.finish(state);
  common_counters(state, lib.files.size(), seconds, read_before);
}

// The floor of a rescan that finds nothing changed: a walk of the tree that lists each folder and
// takes the status of each entry, the packs (the root's folders) in parallel over the TBB pool as
// the scanner's walk spreads its folders, with no catalogue.
void BM_ScanStatWalk(benchmark::State& state) {
  auto& lib = library();
  if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
  std::vector<fs::path> packs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(lib.root, ec)) packs.push_back(entry.path());
  const PeakWatch peak;
  std::size_t seen = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    seen = ks_index::bench::parallel_stat_walk(packs);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  if (seen != lib.files.size()) return state.SkipWithError("the walk did not see every file");
  peak.finish(state);
  common_counters(state, lib.files.size(), seconds, bytes_read_so_far());
}

// The header reads alone: what the header stage would cost with no catalogue to write.
void BM_ScanHeaderReads(benchmark::State& state) {
  auto& lib = library();
  if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
  state.counters["cached_pct"] = cached_percent(lib.files);
  const auto read_before = bytes_read_so_far();
  const PeakWatch peak;
  std::atomic<std::size_t> failed{0};
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    tbb::parallel_for(std::size_t{0}, lib.files.size(), [&](std::size_t i) {
      const auto facts = ks_index::meta::read(lib.files[i]);
      if (facts.error) failed.fetch_add(1, std::memory_order_relaxed);
      benchmark::DoNotOptimize(facts);
    });
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  if (failed != 0) return state.SkipWithError("some headers did not read");
  peak.finish(state);
  common_counters(state, lib.files.size(), seconds, read_before);
}

// ---- the bare insert -----------------------------------------------------------------------------

// One stored value, copied out of a row.
using Value = std::variant<std::monostate, sqlite3_int64, double, std::string>;

// The rows of one table as the first scan left them, and the INSERT that writes them back.
struct TableRows {
  std::string insert;
  std::vector<std::vector<Value>> rows;
};

// Every row of `select` with its columns named as in `table`; empty on failure.
TableRows copy_rows(sqlite3* db, const std::string& table, const std::string& columns) {
  TableRows out;
  sqlite3_stmt* stmt = nullptr;
  const std::string select = "SELECT " + columns + " FROM " + table + " ORDER BY 1";
  if (sqlite3_prepare_v2(db, select.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return out;
  const int n = sqlite3_column_count(stmt);
  out.insert = "INSERT INTO " + table + " (" + columns + ") VALUES (";
  for (int c = 0; c < n; ++c) out.insert += c == 0 ? "?" : ", ?";
  out.insert += ")";
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    auto& row = out.rows.emplace_back();
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: row.emplace_back(sqlite3_column_int64(stmt, c)); break;
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, c)); break;
        case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
        default:
          row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
      }
    }
  }
  sqlite3_finalize(stmt);
  return out;
}

bool insert_row(sqlite3_stmt* stmt, const std::vector<Value>& row) {
  for (std::size_t c = 0; c < row.size(); ++c) {
    const int i = static_cast<int>(c) + 1;
    if (const auto* v = std::get_if<sqlite3_int64>(&row[c])) sqlite3_bind_int64(stmt, i, *v);
    else if (const auto* d = std::get_if<double>(&row[c])) sqlite3_bind_double(stmt, i, *d);
    else if (const auto* t = std::get_if<std::string>(&row[c]))
      sqlite3_bind_text(stmt, i, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
    else sqlite3_bind_null(stmt, i);
  }
  const bool done = sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_reset(stmt);
  return done;
}

// The floor of the first scan's writing: the very rows it stored (files, full-text rows, tags),
// inserted with a C++ loop over prepared statements into a fresh catalogue of the same schema, in
// batches of kBatch files, one transaction each, each file's three kinds of row together.
void BM_ScanBareInsert(benchmark::State& state) {
  auto& lib = library();
  if (!lib.error.empty()) return state.SkipWithError(lib.error.c_str());
  std::string why;
  if (lib.library_id == 0) {
    PhaseClock untimed(lib.files.size());
    double ignored = 0;
    if (!lib.fresh_catalogue(why) || !(why = first_scan(lib, untimed, ignored)).empty())
      return state.SkipWithError(why.c_str());
  }
  sqlite3* source = lib.index->connection().handle();
  const auto libraries = copy_rows(source, "libraries", "id, name, root_path, volume_id, offline, added_at");
  const auto files = copy_rows(
      source, "files",
      "id, library_id, rel_path, folder, name, ext, size, mtime, offline, header_read, added_at, duration_samples,"
      " sample_rate, bit_depth, channels, format, description, originator, project, scene, take, note, cat_id,"
      " category, subcategory, tags, error, markers, cover_id, cover_state, peak_db");
  const auto fts = copy_rows(source, "fts", "rowid, name, description, tags, ucs, folder, library_name, stems");
  auto tags = copy_rows(source, "file_tags", "file_id, key, name");
  std::ranges::stable_sort(tags.rows, {}, [](const std::vector<Value>& r) { return std::get<sqlite3_int64>(r[0]); });
  if (files.rows.size() != lib.files.size() || fts.rows.size() != files.rows.size() || libraries.rows.size() != 1)
    return state.SkipWithError("the first scan's rows did not copy");

  // The scanned catalogue stays as it is for the cases after this one.
  const fs::path folder = lib.base / "bare";
  std::error_code ec;
  fs::remove_all(folder, ec);
  auto opened = ks_index::db::Index::open(folder);
  if (!opened) return state.SkipWithError(opened.error().display().c_str());
  sqlite3* db = opened->connection().handle();
  sqlite3_stmt* add_library = nullptr;
  sqlite3_prepare_v2(db, libraries.insert.c_str(), -1, &add_library, nullptr);
  const bool library_in = add_library != nullptr && insert_row(add_library, libraries.rows[0]);
  sqlite3_finalize(add_library);
  if (!library_in) return state.SkipWithError("no library row");

  sqlite3_stmt* add_file = nullptr;
  sqlite3_stmt* add_fts = nullptr;
  sqlite3_stmt* add_tag = nullptr;
  sqlite3_prepare_v2(db, files.insert.c_str(), -1, &add_file, nullptr);
  sqlite3_prepare_v2(db, fts.insert.c_str(), -1, &add_fts, nullptr);
  sqlite3_prepare_v2(db, tags.insert.c_str(), -1, &add_tag, nullptr);
  const PeakWatch peak;
  bool ok = add_file != nullptr && add_fts != nullptr && add_tag != nullptr;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::size_t tag = 0;
    for (std::size_t start = 0; ok && start < files.rows.size(); start += ks_index::scan::kBatch) {
      const std::size_t end = std::min(files.rows.size(), start + ks_index::scan::kBatch);
      ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
      for (std::size_t i = start; ok && i < end; ++i) {
        ok = insert_row(add_file, files.rows[i]) && insert_row(add_fts, fts.rows[i]);
        const auto id = std::get<sqlite3_int64>(files.rows[i][0]);
        for (; ok && tag < tags.rows.size() && std::get<sqlite3_int64>(tags.rows[tag][0]) == id; ++tag)
          ok = insert_row(add_tag, tags.rows[tag]);
      }
      ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  sqlite3_finalize(add_file);
  sqlite3_finalize(add_fts);
  sqlite3_finalize(add_tag);
  if (!ok) return state.SkipWithError(sqlite3_errmsg(db));
  peak.finish(state);
  state.counters["tag_rows"] = static_cast<double>(tags.rows.size());
  common_counters(state, lib.files.size(), seconds, bytes_read_so_far());
}

// In real time: the work runs on pool threads. The scans once each, as a second run would not be
// a first scan any more; the rescan and the stat walk, which change nothing, five times each and
// averaged, since a single run of either is short enough for the machine's load to swing it.
BENCHMARK_CAPTURE(BM_ScanFloor, cold, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanFirst, cold, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanFloor, warm, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanFirst, warm, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanSearchAfter)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanRescan)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanStatWalk)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanBareInsert)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanHeaderReads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
