/*
 * Wraps the SQLite C API so that failures come back as an Error inside std::expected and handles
 * have one owner. Connection::open puts the handle into a ConnectionState; prepare turns SQL text
 * into a Statement, which has its values bound before step yields rows that are read through Row.
 * prepare_cached lends a statement out of the state's cache, and the destructor of the lent
 * statement hands it back. An Interrupter shares only a small mutex-guarded target with the
 * connection, so it may outlive it. A closed connection or an empty statement answers with an
 * error or a neutral value, or does nothing.
 */
#include "ks_sqlite/sqlite.hpp"

#include <list>
#include <mutex>

#include <fmt/format.h>
#include <sqlite3.h>

#include "ks_core/text.hpp"

namespace ks_sqlite {

namespace detail {

// Shared by a connection and its interrupters: the connection clears `db` under the mutex before
// it closes, so an interrupt never reaches a closed handle.
struct InterruptTarget {
  std::mutex mutex;
  sqlite3* db = nullptr;
};

// An idle statement beside the SQL it was prepared from. The text is the lookup key and is
// compared byte for byte, so other spacing or letter case makes another entry.
struct CacheEntry {
  std::string sql;
  Statement stmt;
};

// Held through a unique_ptr, so its address stays the same when the Connection is moved. Lent
// statements keep that address to find their way back and must therefore be destroyed before the
// connection closes.
struct ConnectionState {
  sqlite3* db = nullptr;
  std::list<CacheEntry> cache;  // most recently returned first
  std::shared_ptr<InterruptTarget> interrupt = std::make_shared<InterruptTarget>();

  void give_back(std::string sql, Statement stmt) noexcept {
    // Reset first: a statement left in the middle of its rows would keep its read transaction open
    // while idle in the cache. Clearing the bindings then frees the copied values and leaves each
    // parameter NULL for the next borrower.
    stmt.reset();
    stmt.clear_bindings();
    try {
      // Newest at the front, so the entry dropped beyond the capacity is the one returned longest
      // ago. The same SQL borrowed twice at once comes back as two entries, which is allowed.
      cache.push_front(CacheEntry{std::move(sql), std::move(stmt)});
      while (cache.size() > Connection::kCacheCapacity) cache.pop_back();
    } catch (...) {
      // Out of memory: the statement is simply finalised instead of kept.
    }
  }
};

}  // namespace detail

namespace {

// Copies the message out at once, because SQLite's text lasts only until a later call on the
// handle. `db` may be null, as after an open that could not allocate a handle; the message then
// comes from the code alone.
Error from_db(sqlite3* db, int rc) {
  Error e;
  e.kind = Error::Kind::sqlite;
  e.code = rc;
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  // errmsg describes the last call on the handle; when it has nothing better, name the code.
  e.message = (msg != nullptr && *msg != '\0' && std::string_view(msg) != "not an error") ? msg : sqlite3_errstr(rc);
  return e;
}

Error closed_error() { return Error{Error::Kind::sqlite, SQLITE_MISUSE, "соединение с базой закрыто"}; }

Error nul_error() { return Error{Error::Kind::sqlite, SQLITE_MISUSE, "текст запроса содержит нулевой байт"}; }

// SQLite's process-wide settings, made once before it initialises (it refuses them after). Memory
// statistics off: SQLite then counts no allocation under its global mutex, which took about 6% off
// a first scan, and nothing here reads them or sets a heap limit, which would need them. When
// something else in the process initialised SQLite first, the setting is refused and changes
// nothing that works.
void configure_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// SQLite initialised with our settings; sqlite3_initialize returns at once after its first success
// and is tried again after a failure.
std::expected<void, Error> initialise() {
  configure_once();
  const int rc = sqlite3_initialize();
  if (rc != SQLITE_OK)
    return std::unexpected(
        Error{Error::Kind::sqlite, rc, fmt::format("SQLite не запустилась: {}", sqlite3_errstr(rc))});
  return {};
}

// Judges what is left after the first statement. Extra semicolons count as blank, so "SELECT 1;; "
// passes, but a comment does not: in "SELECT 1; -- x" the first '-' ends the scan with false.
bool only_whitespace(const char* p) {
  for (; *p != '\0'; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  return true;
}

Type type_of(int t) noexcept {
  switch (t) {
    case SQLITE_INTEGER: return Type::integer;
    case SQLITE_FLOAT: return Type::real;
    case SQLITE_TEXT: return Type::text;
    case SQLITE_BLOB: return Type::blob;
    default: return Type::null;
  }
}

}  // namespace

// The low byte of an extended result code is its primary code, and open switches extended codes
// on, so the comparison needs the mask.
bool Error::interrupted() const noexcept { return kind == Kind::sqlite && (code & 0xFF) == SQLITE_INTERRUPT; }
bool Error::busy() const noexcept {
  // SQLITE_BUSY_SNAPSHOT, for example, is 517: 517 & 0xFF = 5, which is SQLITE_BUSY.
  return kind == Kind::sqlite && ((code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED);
}

std::string_view type_name(Type type) noexcept {
  switch (type) {
    case Type::integer: return "INTEGER";
    case Type::real: return "REAL";
    case Type::text: return "TEXT";
    case Type::blob: return "BLOB";
    case Type::null: return "NULL";
  }
  return "NULL";
}

// ---- Row ----

int Row::column_count() const noexcept { return stmt_ != nullptr ? sqlite3_data_count(stmt_) : 0; }

std::expected<Type, Error> Row::type(int column) const {
  // The count is that of the current row and is 0 when no row is at hand, so a read before the
  // first step or after the last row ends here as a column_index error.
  if (column < 0 || column >= column_count())
    return std::unexpected(Error{Error::Kind::column_index, SQLITE_RANGE,
                                 fmt::format("нет столбца {} (в строке {})", column, column_count())});
  return type_of(sqlite3_column_type(stmt_, column));
}

Error Row::wrong_type(int column, Type stored, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return Error{Error::Kind::column_type, SQLITE_MISMATCH,
               fmt::format("столбец {} «{}»: хранится {}, а читается {}", column, name != nullptr ? name : "",
                           type_name(stored), wanted)};
}

std::expected<std::int64_t, Error> Row::read_integer(int column, Type stored) const {
  // Without this check SQLite would convert silently: the text 'abc' would read as 0.
  if (stored != Type::integer) return std::unexpected(wrong_type(column, stored, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

std::expected<double, Error> Row::read_real(int column, Type stored) const {
  // An INTEGER is accepted too, since a whole number may be stored as one: a stored 3 reads as
  // 3.0.
  if (stored != Type::real && stored != Type::integer) return std::unexpected(wrong_type(column, stored, "REAL"));
  return sqlite3_column_double(stmt_, column);
}

std::expected<std::string, Error> Row::read_text(int column, Type stored) const {
  if (stored != Type::text) return std::unexpected(wrong_type(column, stored, "TEXT"));
  const auto* p = sqlite3_column_text(stmt_, column);
  // The length is asked for after the text, as fetching the text may convert it and change its
  // size. With an explicit length, zero bytes inside the text survive the copy.
  const auto n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// The span points into SQLite's own memory and is valid only until the statement is stepped, reset
// or finalised; copy the bytes to keep them longer.
std::expected<std::span<const std::uint8_t>, Error> Row::read_blob(int column, Type stored) const {
  if (stored != Type::blob) return std::unexpected(wrong_type(column, stored, "BLOB"));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const auto n = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length BLOB, so an empty span here is a normal value
  // and not a failure.
  if (p == nullptr || n <= 0) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(p, static_cast<std::size_t>(n));
}

std::expected<std::span<const std::uint8_t>, Error> Row::blob(int column) const {
  // The stored type is asked for before the value is read, because SQLite leaves it undefined
  // after a conversion.
  const auto t = type(column);
  if (!t) return std::unexpected(t.error());
  return read_blob(column, *t);
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalised before the new one is taken over, and `other` is left
    // empty, so each handle is finalised once.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Turns the result of a bind into an error. An index without a parameter gives SQLITE_RANGE; a
// statement stepped since its last reset gives SQLITE_MISUSE, so reset it before binding again.
std::expected<void, Error> Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(from_db(sqlite3_db_handle(stmt_), rc));
}

std::expected<void, Error> Statement::out_of_range(int index) const {
  return std::unexpected(
      Error{Error::Kind::value_range, SQLITE_RANGE, fmt::format("параметр {}: целое не помещается в INTEGER", index)});
}

std::expected<void, Error> Statement::bind(int index, std::int64_t value) {
  if (stmt_ == nullptr) return std::unexpected(closed_error());
  return check(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)));
}

std::expected<void, Error> Statement::bind(int index, double value) {
  if (stmt_ == nullptr) return std::unexpected(closed_error());
  return check(sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, Error> Statement::bind(int index, std::string_view value) {
  if (stmt_ == nullptr) return std::unexpected(closed_error());
  // SQLite binds a null pointer as NULL: an empty view without storage is still the text ''.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's storage may go
  // away before the statement is stepped.
  return check(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, Error> Statement::bind(int index, std::span<const std::uint8_t> value) {
  if (stmt_ == nullptr) return std::unexpected(closed_error());
  // A zero-length BLOB, not NULL, also for an empty span without storage.
  static constexpr std::uint8_t kNone = 0;
  const void* data = value.empty() ? &kNone : value.data();
  return check(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

std::expected<void, Error> Statement::bind(int index, std::nullopt_t) {
  if (stmt_ == nullptr) return std::unexpected(closed_error());
  return check(sqlite3_bind_null(stmt_, index));
}

std::expected<bool, Error> Statement::step() {
  if (stmt_ == nullptr) return std::unexpected(closed_error());
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, while the message on the handle still belongs to this
  // step. After the reset the statement can be bound and run again.
  auto e = from_db(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

// Rows the statement yields are stepped over and dropped. A failed step has already reset the
// statement, so the early return leaves it ready as well.
std::expected<std::int64_t, Error> Statement::execute() {
  while (true) {
    const auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  const auto changes = sqlite3_changes64(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return static_cast<std::int64_t>(changes);
}

void Statement::reset() noexcept {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

void Statement::clear_bindings() noexcept {
  if (stmt_ != nullptr) sqlite3_clear_bindings(stmt_);
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), sql_(std::move(other.sql_)), stmt_(std::move(other.stmt_)) {}

CachedStatement::~CachedStatement() {
  // A moved-from object has no owner and gives nothing back, so a statement returns to the cache
  // once however often its holder was moved.
  if (owner_ != nullptr && stmt_.valid()) owner_->give_back(std::move(sql_), std::move(stmt_));
}

// ---- Interrupter ----

void Interrupter::interrupt() const noexcept {
  if (!target_) return;
  // The lock is held through sqlite3_interrupt: close needs the same mutex to clear `db`, so it
  // cannot go on to close the handle during the call.
  const std::lock_guard lock(target_->mutex);
  if (target_->db != nullptr) sqlite3_interrupt(target_->db);
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) noexcept : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed in full first, so its interrupters are cut off and its
    // cached statements finalised before the state is replaced.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (!state_) return;
  {
    const std::lock_guard lock(state_->interrupt->mutex);
    state_->interrupt->db = nullptr;
  }
  // Cached statements are finalised before the handle is closed. sqlite3_close_v2 also accepts a
  // handle with statements still alive and frees it once the last of them is finalised.
  state_->cache.clear();
  if (state_->db != nullptr) sqlite3_close_v2(state_->db);
  state_.reset();
}

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos)
    return std::unexpected(Error{Error::Kind::sqlite, SQLITE_CANTOPEN, "путь к базе содержит нулевой байт"});
  // SQLite as Debian builds it reads every name that begins with "file:" as a URI, flag or not:
  // a relative path such as "file:x?mode=ro/library.db" (a folder of that name) would open "x"
  // read-only. Without the flag such a name stays a file name.
  std::string name = native;
  if ((flags & SQLITE_OPEN_URI) == 0 && ks_core::text::ascii_lower(std::string_view(name).substr(0, 5)) == "file:")
    name.insert(0, "./");
  if (auto ready = initialise(); !ready) return std::unexpected(ready.error());
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand out a handle even when opening fails. It carries the message, so the error
    // is read first and the handle closed afterwards.
    auto e = from_db(db, rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  auto state = std::make_unique<detail::ConnectionState>();
  state->db = db;
  state->interrupt->db = db;
  return Connection(std::move(state));
}

sqlite3* Connection::handle() const noexcept { return state_ ? state_->db : nullptr; }

std::expected<void, Error> Connection::exec(std::string_view sql) {
  if (!state_) return std::unexpected(closed_error());
  // c_str() ends at the first zero byte, so SQLite would run only the part before it and report
  // success for the rest.
  if (sql.find('\0') != std::string_view::npos) return std::unexpected(nul_error());
  const std::string text(sql);
  char* err = nullptr;
  // Runs the statements of the text in turn and stops at the first failure; outside a transaction,
  // those already run stay in effect.
  const int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  Error e{Error::Kind::sqlite, sqlite3_extended_errcode(state_->db), err != nullptr ? err : sqlite3_errstr(rc)};
  // The message was allocated by SQLite and copied into `e` above; sqlite3_free accepts null.
  sqlite3_free(err);
  return std::unexpected(std::move(e));
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  if (!state_) return std::unexpected(closed_error());
  if (sql.find('\0') != std::string_view::npos) return std::unexpected(nul_error());
  const std::string text(sql);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The length includes the terminating zero, which spares SQLite a copy of the text. `tail`
  // points into `text`, so that string must live until the tail is checked.
  const int rc = sqlite3_prepare_v2(state_->db, text.c_str(), static_cast<int>(text.size() + 1), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(from_db(state_->db, rc));
  // Ownership is taken before the checks below, so their error returns finalise the statement.
  // Blank text or a lone comment compiles to a null statement with SQLITE_OK, hence the separate
  // test.
  Statement result(stmt);
  if (stmt == nullptr) return std::unexpected(Error{Error::Kind::sqlite, SQLITE_MISUSE, "пустой текст запроса"});
  if (tail != nullptr && !only_whitespace(tail))
    return std::unexpected(Error{Error::Kind::sqlite, SQLITE_MISUSE, "в тексте больше одного запроса"});
  return result;
}

std::expected<CachedStatement, Error> Connection::prepare_cached(std::string_view sql) {
  if (!state_) return std::unexpected(closed_error());
  auto& cache = state_->cache;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->sql == sql) {
      // The entry leaves the cache while it is lent, so two users never step the same statement; a
      // nested call with the same SQL finds no entry and prepares its own.
      CachedStatement lent(state_.get(), std::move(it->sql), std::move(it->stmt));
      cache.erase(it);
      return lent;
    }
  }
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return CachedStatement(state_.get(), std::string(sql), std::move(*stmt));
}

std::size_t Connection::cached_count() const noexcept { return state_ ? state_->cache.size() : 0; }

std::expected<std::int64_t, Error> Connection::pragma_integer(std::string_view name) {
  auto stmt = prepare(fmt::format("PRAGMA {}", name));
  if (!stmt) return std::unexpected(stmt.error());
  const auto more = stmt->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(Error{Error::Kind::column_index, SQLITE_RANGE, "PRAGMA не вернула значения"});
  return stmt->row().get<std::int64_t>(0);
}

std::int64_t Connection::changes() const noexcept {
  return state_ ? static_cast<std::int64_t>(sqlite3_changes64(state_->db)) : 0;
}

std::int64_t Connection::last_insert_rowid() const noexcept {
  return state_ ? static_cast<std::int64_t>(sqlite3_last_insert_rowid(state_->db)) : 0;
}

// SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK, including a rollback it
// makes by itself.
bool Connection::in_transaction() const noexcept { return state_ && sqlite3_get_autocommit(state_->db) == 0; }

std::expected<void, Error> Connection::create_collation_raw(const char* name, CollationCallback callback) {
  if (!state_) return std::unexpected(closed_error());
  // The callback is registered without user data, so it receives a null context and there is
  // nothing to release with the collation.
  const int rc = sqlite3_create_collation_v2(state_->db, name, SQLITE_UTF8, nullptr, callback, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(from_db(state_->db, rc));
  return {};
}

Interrupter Connection::interrupter() const { return state_ ? Interrupter(state_->interrupt) : Interrupter(); }

// ---- Transaction ----

std::expected<Transaction, Error> Transaction::write(Connection& conn) {
  // IMMEDIATE takes the write lock now, so a busy database shows here and not halfway through the
  // work. The transaction keeps a pointer to `conn`, which must stay in place until it ends.
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Transaction(&conn);
}

std::expected<Transaction, Error> Transaction::read(Connection& conn) {
  // DEFERRED takes no lock yet; the view of the database is fixed by the first read inside the
  // transaction.
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return Transaction(&conn);
}

std::expected<void, Error> Transaction::commit() {
  if (conn_ == nullptr) return {};
  // On failure conn_ is kept, so the caller can commit again, after SQLITE_BUSY for instance, or
  // roll back. Once it succeeds, a further commit or rollback does nothing.
  if (auto r = conn_->exec("COMMIT"); !r) return std::unexpected(r.error());
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() noexcept {
  if (conn_ == nullptr) return;
  // SQLite rolls back by itself after some failures; a second ROLLBACK would only fail.
  if (conn_->in_transaction()) sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  conn_ = nullptr;
}

}  // namespace ks_sqlite
