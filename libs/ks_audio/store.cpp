/*
 * Keeps one SQLite row per file, found by path hash and accepted when size and time match too. A
 * call locks the mutex of its connection, runs its statements, and turns an error into an empty
 * result, with a warning on the write paths. Changes to several rows run in one transaction, and
 * compaction comes only after it has ended. Rows move to other keys through rekey_in, either in
 * batches or as one list.
 */
#include "ks_audio/store.hpp"

#include <sqlite3.h>

#include <bit>
#include <mutex>
#include <system_error>

#include "ks_audio/identity.hpp"
#include "ks_core/log.hpp"
#include "ks_core/private_files.hpp"
#include "ks_core/text.hpp"
#include "ks_sqlite/query.hpp"

namespace ks_audio::store {

namespace {

using ks_sqlite::Connection;
using ks_sqlite::Error;

// Size and time sit in the WHERE clause, so a file changed since its sketch was stored is simply a
// miss and no caller has to compare them.
constexpr std::string_view kSelectData = "SELECT data FROM sketches WHERE path_hash = ?1 AND size = ?2 AND mtime = ?3";
constexpr std::string_view kSelectOne = "SELECT 1 FROM sketches WHERE path_hash = ?1 AND size = ?2 AND mtime = ?3";
constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO sketches (path_hash, size, mtime, data) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kDeleteOne = "DELETE FROM sketches WHERE path_hash = ?1";
// The temporary table belongs to the connection and outlives the call, so the DELETE clears
// whatever an interrupted run left in it.
constexpr std::string_view kKeepTable =
    "CREATE TEMP TABLE IF NOT EXISTS keep (h INTEGER PRIMARY KEY); DELETE FROM keep;";
constexpr std::string_view kKeepInsert = "INSERT OR IGNORE INTO keep (h) VALUES (?1)";
// NOT IN an empty table holds for each row, which is how an empty list deletes everything. The
// keep column is an INTEGER PRIMARY KEY and so holds no NULL; a single NULL there would make the
// test match nothing.
constexpr std::string_view kDeleteOthers = "DELETE FROM sketches WHERE path_hash NOT IN (SELECT h FROM keep)";
constexpr std::string_view kKeepEmpty = "DELETE FROM keep;";
constexpr std::string_view kRekey = "UPDATE OR REPLACE sketches SET path_hash = ?2 WHERE path_hash = ?1";
// VACUUM is refused inside a transaction, so callers must have ended theirs. Under WAL the rebuilt
// pages go to the log first, hence the second checkpoint to bring them into the file.
constexpr std::string_view kCompact = "PRAGMA wal_checkpoint(TRUNCATE); VACUUM; PRAGMA wal_checkpoint(TRUNCATE);";

// Keys are unsigned 64-bit values stored as the signed integers with the same bits.
std::int64_t as_stored(std::uint64_t v) noexcept { return std::bit_cast<std::int64_t>(v); }

void warn(std::string_view message, const Error& e) { ks_core::log::warn(kLogTarget, message, {{"error", e.message}}); }

// An error and a negative count both become 0, so callers can add the result up without checking.
template <class T>
std::uint64_t changed(const std::expected<T, Error>& n) {
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

}  // namespace

// Lives on the heap because a mutex cannot be moved, while SketchStore can.
struct SketchStore::State {
  State(Connection w, Connection r) : writer(std::move(w)), reader(std::move(r)) {}

  std::mutex writer_mutex;  // guards writer
  Connection writer;
  std::mutex reader_mutex;  // guards reader
  Connection reader;
  TestHooks hooks;  // set before use, then read-only
};

std::uint64_t path_hash(const std::filesystem::path& path) {
  return cache::fnv1a64(identity::identity(ks_core::text::path_text(path)));
}

std::expected<void, Error> compact(Connection& conn) { return conn.exec(kCompact); }

// Pairs apply in list order and each sees the effect of those before it: with A to B followed by B
// to C, the row of A ends under C. Swapping those two pairs would leave it under B.
std::expected<std::uint64_t, Error> rekey_in(Connection& conn, std::span<const KeyPair> pairs) {
  // Deferred is enough: the first statement of the transaction already writes.
  auto tx = ks_sqlite::Transaction::read(conn);
  if (!tx) return std::unexpected(tx.error());
  auto st = conn.prepare_cached(kRekey);
  if (!st) return std::unexpected(st.error());
  std::uint64_t total = 0;
  for (const auto& [old_text, new_text] : pairs) {
    const std::uint64_t old_hash = cache::fnv1a64(old_text), new_hash = cache::fnv1a64(new_text);
    // Updating a row to its own key would still count as a change and inflate the number of rows
    // moved.
    if (old_hash == new_hash) continue;
    (*st)->reset();
    auto n = ks_sqlite::execute(**st, as_stored(old_hash), as_stored(new_hash));
    if (!n) return std::unexpected(n.error());
    // SQLite does not count a row that REPLACE pushes out, so a move onto an occupied key adds 1,
    // not 2.
    total += changed(n);
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return total;
}

std::expected<SketchStore, Error> SketchStore::open(const std::filesystem::path& path) {
  // A real failure shows at open. SQLite gives -wal and -shm the database file's mode.
  if (path.has_parent_path()) (void)ks_core::private_files::make_dirs(path.parent_path());
  (void)ks_core::private_files::touch_file(path);
  auto writer = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!writer) return std::unexpected(writer.error());
  // The page size must come first: once the database is in WAL mode it can no longer be changed,
  // not even by VACUUM.
  constexpr std::string_view kWriterSetup[] = {"PRAGMA page_size = 1024", "PRAGMA journal_mode = WAL",
                                               "PRAGMA synchronous = NORMAL", "PRAGMA busy_timeout = 5000",
                                               kCreateTable};
  for (const std::string_view sql : kWriterSetup) {
    if (auto r = writer->exec(sql); !r) return std::unexpected(r.error());
  }
  // Opened without the CREATE flag and after the writer's setup, so the file and its table already
  // exist for the first read.
  auto reader = Connection::open(path, SQLITE_OPEN_READWRITE);
  if (!reader) return std::unexpected(reader.error());
  // The timeout is a setting of the connection, not of the file, so the writer's does not cover
  // the reader.
  if (auto r = reader->exec("PRAGMA busy_timeout = 5000"); !r) return std::unexpected(r.error());
  return SketchStore(std::make_unique<State>(std::move(*writer), std::move(*reader)));
}

SketchStore::SketchStore(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
// The special members are defined here because unique_ptr needs the complete State to destroy it.
// A moved-from store has a null state_ and may only be assigned to or destroyed.
SketchStore::SketchStore(SketchStore&&) noexcept = default;
SketchStore& SketchStore::operator=(SketchStore&&) noexcept = default;
SketchStore::~SketchStore() = default;

std::optional<sketch::Sketch> SketchStore::get(const cache::Key& key) const {
  const std::lock_guard lock(state_->reader_mutex);
  // The blob is decoded straight from SQLite's row, without a copy.
  const auto found = ks_sqlite::one<std::optional<sketch::Sketch>>(
      state_->reader, kSelectData,
      [](const ks_sqlite::Row& row) -> std::optional<sketch::Sketch> {
        // The bytes belong to the current row, so decoding has to finish inside this callback.
        const auto bytes = row.blob(0);
        return bytes ? sketch::Sketch::from_blob(*bytes) : std::nullopt;
      },
      as_stored(key.hash), as_stored(key.size), key.mtime);
  // Three layers are unwrapped: the query succeeded, a row was there, and its blob decoded. The
  // last one passes through as the optional that is returned.
  return found && *found ? std::move(**found) : std::nullopt;
}

// The blob is not looked at, so this can be true where get returns none because decoding fails.
bool SketchStore::has(const cache::Key& key) const {
  const std::lock_guard lock(state_->reader_mutex);
  const auto one =
      ks_sqlite::scalar<std::int64_t>(state_->reader, kSelectOne, as_stored(key.hash), as_stored(key.size), key.mtime);
  return one && one->has_value();
}

void SketchStore::put(const cache::Key& key, const sketch::Sketch& sketch) const {
  // Encoded before the lock is taken, so other writers do not wait for it.
  const auto blob = sketch.to_blob();
  const std::lock_guard lock(state_->writer_mutex);
  const auto run = [&]() -> std::expected<std::int64_t, Error> {
    return ks_sqlite::execute(state_->writer, kInsert, as_stored(key.hash), as_stored(key.size), key.mtime,
                              std::span<const std::uint8_t>(blob));
  };
  if (auto r = run(); !r)
    ks_core::log::warn(kLogTarget, "эскиз не записан", {{"error", r.error().message}, {"path", key.path}});
}

std::uint64_t SketchStore::remove_paths(std::span<const std::filesystem::path> paths) const {
  const std::lock_guard lock(state_->writer_mutex);
  auto& conn = state_->writer;
  const auto run = [&]() -> std::expected<std::uint64_t, Error> {
    // Begins deferred; the first DELETE takes the write lock, and an empty list writes nothing.
    auto tx = ks_sqlite::Transaction::read(conn);
    if (!tx) return std::unexpected(tx.error());
    auto st = conn.prepare_cached(kDeleteOne);
    if (!st) return std::unexpected(st.error());
    std::uint64_t total = 0;
    for (const auto& path : paths) {
      (*st)->reset();
      auto n = ks_sqlite::execute(**st, as_stored(path_hash(path)));
      if (!n) return std::unexpected(n.error());
      // A path listed twice counts once, since its second DELETE finds no row.
      total += changed(n);
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return total;
  };
  auto r = run();
  if (!r) {
    warn("эскизы не удалены", r.error());
    return 0;
  }
  return *r;
}

std::uint64_t SketchStore::retain_paths(std::span<const std::filesystem::path> paths) const {
  const std::lock_guard lock(state_->writer_mutex);
  auto& conn = state_->writer;
  const auto run = [&]() -> std::expected<std::uint64_t, Error> {
    auto tx = ks_sqlite::Transaction::read(conn);
    if (!tx) return std::unexpected(tx.error());
    // Runs inside the transaction, before the inserts, so the list holds just the hashes of this
    // call.
    if (auto r = conn.exec(kKeepTable); !r) return std::unexpected(r.error());
    {
      auto st = conn.prepare_cached(kKeepInsert);
      if (!st) return std::unexpected(st.error());
      for (const auto& path : paths) {
        (*st)->reset();
        if (auto n = ks_sqlite::execute(**st, as_stored(path_hash(path))); !n) return std::unexpected(n.error());
      }
    }
    auto del = conn.prepare(kDeleteOthers);
    if (!del) return std::unexpected(del.error());
    auto n = del->execute();
    if (!n) return std::unexpected(n.error());
    // Must follow the DELETE that reads the list. The row count is already in n, so this statement
    // does not disturb it.
    if (auto r = conn.exec(kKeepEmpty); !r) return std::unexpected(r.error());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return changed(n);
  };
  auto r = run();
  if (!r) {
    warn("эскизы не почищены", r.error());
    return 0;
  }
  // The lambda has returned, so its transaction is over and VACUUM can run. A failed compaction
  // leaves the deletion in place and the count unchanged.
  if (*r > 0) {
    if (state_->hooks.before_compact) state_->hooks.before_compact();
    if (auto c = compact(conn); !c) warn("база эскизов не сжата", c.error());
  }
  return *r;
}

// A new SQLite file has user_version 0, so a fresh store also reports scheme 0 until
// adopt_stable_keys marks it.
std::int64_t SketchStore::key_scheme() const {
  const std::lock_guard lock(state_->reader_mutex);
  const auto v = state_->reader.pragma_integer("user_version");
  return v ? *v : 0;
}

std::uint64_t SketchStore::adopt_stable_keys(std::span<const KeyPair> pairs) const {
  if (key_scheme() > 0) return 0;  // reads on the reader before the writer is taken
  std::uint64_t total = 0;
  for (std::size_t at = 0; at < pairs.size(); at += kAdoptBatch) {
    // With 4500 pairs the batches are 2000, 2000 and 500.
    const auto batch = pairs.subspan(at, std::min(kAdoptBatch, pairs.size() - at));
    {
      const std::lock_guard lock(state_->writer_mutex);
      auto n = rekey_in(state_->writer, batch);
      if (!n) {
        warn("ключи эскизов не обновлены", n.error());
        // Batches committed earlier stay moved and are counted. On the next attempt a pair whose
        // old hash has no row changes nothing.
        return total;
      }
      total += *n;
    }
    if (state_->hooks.after_adopt_batch) state_->hooks.after_adopt_batch(batch.size());
  }
  const std::lock_guard lock(state_->writer_mutex);
  const std::string sql = "PRAGMA user_version = " + std::to_string(1) + ";";
  if (auto r = state_->writer.exec(sql); !r) warn("схема ключей эскизов не записана", r.error());
  return total;
}

// One transaction for the whole list, and the scheme number is left as it is.
std::uint64_t SketchStore::rekey(std::span<const KeyPair> pairs) const {
  const std::lock_guard lock(state_->writer_mutex);
  auto n = rekey_in(state_->writer, pairs);
  if (!n) {
    warn("ключи эскизов не обновлены", n.error());
    return 0;
  }
  return *n;
}

std::uint64_t SketchStore::clear() const {
  const std::lock_guard lock(state_->writer_mutex);
  auto& conn = state_->writer;
  std::uint64_t count = 0;
  // A single statement outside an explicit transaction commits by itself, which lets the
  // compaction below follow directly.
  if (auto st = conn.prepare("DELETE FROM sketches")) count = changed(st->execute());
  if (state_->hooks.before_compact) state_->hooks.before_compact();
  if (auto c = compact(conn); !c) warn("база эскизов не сжата", c.error());
  return count;
}

// Settings such as busy_timeout and synchronous can differ between connections, so each has its
// own query under its own mutex.
std::optional<std::int64_t> SketchStore::writer_pragma(std::string_view name) const {
  const std::lock_guard lock(state_->writer_mutex);
  auto v = state_->writer.pragma_integer(name);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<std::int64_t> SketchStore::reader_pragma(std::string_view name) const {
  const std::lock_guard lock(state_->reader_mutex);
  auto v = state_->reader.pragma_integer(name);
  return v ? std::optional(*v) : std::nullopt;
}

// Replaces both hooks together and takes no lock; a default TestHooks switches them off.
void SketchStore::set_test_hooks(TestHooks hooks) { state_->hooks = std::move(hooks); }

}  // namespace ks_audio::store
