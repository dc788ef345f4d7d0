#include "ks_audio/store.hpp"

#include <sqlite3.h>

#include <bit>
#include <mutex>
#include <system_error>

#include "ks_audio/identity.hpp"
#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_sqlite/query.hpp"

namespace ks_audio::store {

namespace {

using ks_sqlite::Connection;
using ks_sqlite::Error;

constexpr std::string_view kSelectData = "SELECT data FROM sketches WHERE path_hash = ?1 AND size = ?2 AND mtime = ?3";
constexpr std::string_view kSelectOne = "SELECT 1 FROM sketches WHERE path_hash = ?1 AND size = ?2 AND mtime = ?3";
constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO sketches (path_hash, size, mtime, data) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kDeleteOne = "DELETE FROM sketches WHERE path_hash = ?1";
constexpr std::string_view kKeepTable = "CREATE TEMP TABLE IF NOT EXISTS keep (h INTEGER PRIMARY KEY); DELETE FROM keep;";
constexpr std::string_view kKeepInsert = "INSERT OR IGNORE INTO keep (h) VALUES (?1)";
constexpr std::string_view kDeleteOthers = "DELETE FROM sketches WHERE path_hash NOT IN (SELECT h FROM keep)";
constexpr std::string_view kKeepEmpty = "DELETE FROM keep;";
constexpr std::string_view kRekey = "UPDATE OR REPLACE sketches SET path_hash = ?2 WHERE path_hash = ?1";
constexpr std::string_view kCompact = "PRAGMA wal_checkpoint(TRUNCATE); VACUUM; PRAGMA wal_checkpoint(TRUNCATE);";

// Keys are unsigned 64-bit values stored as the signed integers with the same bits.
std::int64_t as_stored(std::uint64_t v) noexcept { return std::bit_cast<std::int64_t>(v); }

Error raw_error(sqlite3* db, int rc) {
  return Error{Error::Kind::sqlite, db != nullptr ? sqlite3_extended_errcode(db) : rc,
               db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

// A statement that carries a blob, which the ks_sqlite layer neither binds nor reads: the
// SELECT of get and the INSERT of put, on the raw handle of their connection.
class BlobStatement {
 public:
  static std::expected<BlobStatement, Error> prepare(Connection& conn, std::string_view sql, bool persistent) {
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v3(conn.handle(), sql.data(), static_cast<int>(sql.size()),
                                      persistent ? SQLITE_PREPARE_PERSISTENT : 0u, &st, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(raw_error(conn.handle(), rc));
    return BlobStatement(conn.handle(), st);
  }
  BlobStatement(BlobStatement&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  BlobStatement& operator=(BlobStatement&&) = delete;
  ~BlobStatement() { sqlite3_finalize(st_); }

  std::expected<void, Error> bind_key(std::uint64_t hash, std::uint64_t size, std::int64_t mtime) {
    if (const int rc = sqlite3_bind_int64(st_, 1, as_stored(hash)); rc != SQLITE_OK) return fail(rc);
    if (const int rc = sqlite3_bind_int64(st_, 2, as_stored(size)); rc != SQLITE_OK) return fail(rc);
    if (const int rc = sqlite3_bind_int64(st_, 3, mtime); rc != SQLITE_OK) return fail(rc);
    return {};
  }
  std::expected<void, Error> bind_blob(int index, std::span<const std::uint8_t> bytes) {
    const int rc = sqlite3_bind_blob64(st_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return fail(rc);
    return {};
  }
  // One step: true with a row, false when done.
  std::expected<bool, Error> step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(raw_error(db_, rc));
  }
  std::span<const std::uint8_t> blob(int column) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, column));
    const int n = sqlite3_column_bytes(st_, column);
    if (p == nullptr || n <= 0) return {};
    return {p, static_cast<std::size_t>(n)};
  }
  void reset() noexcept {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

 private:
  BlobStatement(sqlite3* db, sqlite3_stmt* st) noexcept : db_(db), st_(st) {}
  std::unexpected<Error> fail(int rc) const { return std::unexpected(raw_error(db_, rc)); }
  sqlite3* db_;
  sqlite3_stmt* st_;
};

void warn(std::string_view message, const Error& e) {
  ks_core::log::warn(kLogTarget, message, {{"error", e.message}});
}

template <class T>
std::uint64_t changed(const std::expected<T, Error>& n) {
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

}  // namespace

struct SketchStore::State {
  State(Connection w, Connection r) : writer(std::move(w)), reader(std::move(r)) {}

  std::mutex writer_mutex;  // guards writer
  Connection writer;
  std::mutex reader_mutex;  // guards reader and select_data
  Connection reader;
  std::optional<BlobStatement> select_data;  // declared after reader: finalised before it closes
  TestHooks hooks;  // set before use, then read-only
};

std::uint64_t path_hash(const std::filesystem::path& path) {
  return cache::fnv1a64(identity::identity(ks_core::text::path_text(path)));
}

std::expected<void, Error> compact(Connection& conn) { return conn.exec(kCompact); }

std::expected<std::uint64_t, Error> rekey_in(Connection& conn, std::span<const KeyPair> pairs) {
  // Deferred is enough: the first statement of the transaction already writes.
  auto tx = ks_sqlite::Transaction::read(conn);
  if (!tx) return std::unexpected(tx.error());
  auto st = conn.prepare_cached(kRekey);
  if (!st) return std::unexpected(st.error());
  std::uint64_t total = 0;
  for (const auto& [old_text, new_text] : pairs) {
    const std::uint64_t old_hash = cache::fnv1a64(old_text), new_hash = cache::fnv1a64(new_text);
    if (old_hash == new_hash) continue;
    (*st)->reset();
    auto n = ks_sqlite::execute(**st, as_stored(old_hash), as_stored(new_hash));
    if (!n) return std::unexpected(n.error());
    total += changed(n);
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return total;
}

std::expected<SketchStore, Error> SketchStore::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);  // a real failure shows at open
  }
  auto writer = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!writer) return std::unexpected(writer.error());
  constexpr std::string_view kWriterSetup[] = {"PRAGMA page_size = 1024", "PRAGMA journal_mode = WAL",
                                               "PRAGMA synchronous = NORMAL", "PRAGMA busy_timeout = 5000", kCreateTable};
  for (const std::string_view sql : kWriterSetup) {
    if (auto r = writer->exec(sql); !r) return std::unexpected(r.error());
  }
  auto reader = Connection::open(path, SQLITE_OPEN_READWRITE);
  if (!reader) return std::unexpected(reader.error());
  if (auto r = reader->exec("PRAGMA busy_timeout = 5000"); !r) return std::unexpected(r.error());
  return SketchStore(std::make_unique<State>(std::move(*writer), std::move(*reader)));
}

SketchStore::SketchStore(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
SketchStore::SketchStore(SketchStore&&) noexcept = default;
SketchStore& SketchStore::operator=(SketchStore&&) noexcept = default;
SketchStore::~SketchStore() = default;

std::optional<sketch::Sketch> SketchStore::get(const cache::Key& key) const {
  const std::lock_guard lock(state_->reader_mutex);
  auto& s = *state_;
  if (!s.select_data) {
    auto st = BlobStatement::prepare(s.reader, kSelectData, true);
    if (!st) return std::nullopt;
    s.select_data.emplace(std::move(*st));
  }
  auto& st = *s.select_data;
  std::optional<sketch::Sketch> out;
  if (st.bind_key(key.hash, key.size, key.mtime)) {
    if (const auto row = st.step(); row && *row) out = sketch::Sketch::from_blob(st.blob(0));
  }
  st.reset();
  return out;
}

bool SketchStore::has(const cache::Key& key) const {
  const std::lock_guard lock(state_->reader_mutex);
  const auto one = ks_sqlite::scalar<std::int64_t>(state_->reader, kSelectOne, as_stored(key.hash),
                                                   as_stored(key.size), key.mtime);
  return one && one->has_value();
}

void SketchStore::put(const cache::Key& key, const sketch::Sketch& sketch) const {
  const auto blob = sketch.to_blob();
  const std::lock_guard lock(state_->writer_mutex);
  const auto run = [&]() -> std::expected<void, Error> {
    auto st = BlobStatement::prepare(state_->writer, kInsert, false);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_key(key.hash, key.size, key.mtime); !b) return b;
    if (auto b = st->bind_blob(4, blob); !b) return b;
    if (auto r = st->step(); !r) return std::unexpected(r.error());
    return {};
  };
  if (auto r = run(); !r)
    ks_core::log::warn(kLogTarget, "эскиз не записан", {{"error", r.error().message}, {"path", key.path}});
}

std::uint64_t SketchStore::remove_paths(std::span<const std::filesystem::path> paths) const {
  const std::lock_guard lock(state_->writer_mutex);
  auto& conn = state_->writer;
  const auto run = [&]() -> std::expected<std::uint64_t, Error> {
    auto tx = ks_sqlite::Transaction::read(conn);
    if (!tx) return std::unexpected(tx.error());
    auto st = conn.prepare_cached(kDeleteOne);
    if (!st) return std::unexpected(st.error());
    std::uint64_t total = 0;
    for (const auto& path : paths) {
      (*st)->reset();
      auto n = ks_sqlite::execute(**st, as_stored(path_hash(path)));
      if (!n) return std::unexpected(n.error());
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
    if (auto r = conn.exec(kKeepEmpty); !r) return std::unexpected(r.error());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return changed(n);
  };
  auto r = run();
  if (!r) {
    warn("эскизы не почищены", r.error());
    return 0;
  }
  if (*r > 0) {
    if (state_->hooks.before_compact) state_->hooks.before_compact();
    if (auto c = compact(conn); !c) warn("база эскизов не сжата", c.error());
  }
  return *r;
}

std::int64_t SketchStore::key_scheme() const {
  const std::lock_guard lock(state_->reader_mutex);
  const auto v = state_->reader.pragma_integer("user_version");
  return v ? *v : 0;
}

std::uint64_t SketchStore::adopt_stable_keys(std::span<const KeyPair> pairs) const {
  if (key_scheme() > 0) return 0;  // reads on the reader before the writer is taken
  std::uint64_t total = 0;
  for (std::size_t at = 0; at < pairs.size(); at += kAdoptBatch) {
    const auto batch = pairs.subspan(at, std::min(kAdoptBatch, pairs.size() - at));
    {
      const std::lock_guard lock(state_->writer_mutex);
      auto n = rekey_in(state_->writer, batch);
      if (!n) {
        warn("ключи эскизов не обновлены", n.error());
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
  if (auto st = conn.prepare("DELETE FROM sketches")) count = changed(st->execute());
  if (state_->hooks.before_compact) state_->hooks.before_compact();
  if (auto c = compact(conn); !c) warn("база эскизов не сжата", c.error());
  return count;
}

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

void SketchStore::set_test_hooks(TestHooks hooks) { state_->hooks = std::move(hooks); }

}  // namespace ks_audio::store
