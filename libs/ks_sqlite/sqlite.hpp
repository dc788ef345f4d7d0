// ks_sqlite/sqlite.hpp: the thin RAII layer over the SQLite C API that every database connection
// goes through. It owns the raw handles (connection, statements), checks the storage class of
// every value it reads, keeps the last 16 prepared statements of a connection for reuse, guards
// transactions and lets another thread interrupt a running statement safely.
//
//   auto st = conn.prepare_cached("SELECT name FROM files WHERE id = ?1");
//   if (!st) return std::unexpected(st.error());
//   if (auto b = (*st)->bind_all(id); !b) return std::unexpected(b.error());
//   while (true) { auto more = (*st)->step(); ...; auto name = (*st)->row().get<std::string>(0); }
//
// A connection, its statements and its cached statements belong to one thread at a time; the
// only call allowed from another thread is Interrupter::interrupt. Nothing here throws.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ks_sqlite {

struct Error {
  enum class Kind {
    sqlite,        // SQLite reported it; `code` is its extended result code
    column_type,   // a stored value of another storage class than the read asked for
    column_index,  // the row has no such column
    value_range,   // a value to bind does not fit a 64-bit signed INTEGER
  };
  Kind kind = Kind::sqlite;
  int code = 0;         // SQLite's extended result code; for the other kinds SQLITE_MISMATCH or SQLITE_RANGE
  std::string message;  // for the log: SQLite's own text, or what the read found

  [[nodiscard]] bool interrupted() const noexcept;  // the statement was stopped by an interrupt
  [[nodiscard]] bool busy() const noexcept;         // another connection held the lock too long
};

// The five storage classes of a stored value.
enum class Type { integer, real, text, blob, null };
[[nodiscard]] std::string_view type_name(Type type) noexcept;  // "INTEGER", "REAL", "TEXT", "BLOB", "NULL"

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// The current row of a statement, valid until the next step() or reset() of that statement.
// Reads check the storage class: an integer reads only INTEGER, a text only TEXT, bytes
// (std::vector<std::uint8_t>) only BLOB, a double
// INTEGER or REAL, a bool INTEGER (true when not 0); an optional reads NULL as absent and any
// other value as its inner type. A wrong class gives column_type, a missing column column_index.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}

  [[nodiscard]] int column_count() const noexcept;
  // The bytes of a BLOB value without a copy, valid until the next step() or reset(); an empty
  // BLOB gives an empty span. Any other storage class is column_type.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, Error> blob(int column) const;
  [[nodiscard]] std::expected<Type, Error> type(int column) const;

  template <class T>
  [[nodiscard]] std::expected<T, Error> get(int column) const {
    // The storage class is asked once per read: a row of 31 columns is read for every file of a
    // search page.
    const auto t = type(column);
    if (!t) return std::unexpected(t.error());
    if constexpr (is_optional_v<T>) {
      if (*t == Type::null) return T{};
      auto inner = read_as<typename T::value_type>(column, *t);
      if (!inner) return std::unexpected(inner.error());
      return T(std::move(*inner));
    } else {
      return read_as<T>(column, *t);
    }
  }

 private:
  template <class T>
  [[nodiscard]] std::expected<T, Error> read_as(int column, Type stored) const {
    if constexpr (std::same_as<T, std::int64_t>) {
      return read_integer(column, stored);
    } else if constexpr (std::same_as<T, bool>) {
      const auto v = read_integer(column, stored);
      if (!v) return std::unexpected(v.error());
      return *v != 0;
    } else if constexpr (std::same_as<T, double>) {
      return read_real(column, stored);
    } else if constexpr (std::same_as<T, std::string>) {
      return read_text(column, stored);
    } else if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
      const auto bytes = read_blob(column, stored);
      if (!bytes) return std::unexpected(bytes.error());
      return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    } else {
      static_assert(sizeof(T) == 0, "no read for this type");
    }
  }

  // Each reads a column whose storage class `stored` the caller has just asked for.
  [[nodiscard]] std::expected<std::int64_t, Error> read_integer(int column, Type stored) const;
  [[nodiscard]] std::expected<double, Error> read_real(int column, Type stored) const;
  [[nodiscard]] std::expected<std::string, Error> read_text(int column, Type stored) const;
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, Error> read_blob(int column, Type stored) const;
  [[nodiscard]] Error wrong_type(int column, Type stored, std::string_view wanted) const;

  sqlite3_stmt* stmt_;
};

// One prepared statement. Parameters are numbered from 1; texts are copied when bound.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] std::expected<void, Error> bind(int index, std::int64_t value);
  [[nodiscard]] std::expected<void, Error> bind(int index, double value);
  [[nodiscard]] std::expected<void, Error> bind(int index, std::string_view value);
  [[nodiscard]] std::expected<void, Error> bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  [[nodiscard]] std::expected<void, Error> bind(int index, const char* value) {
    return bind(index, std::string_view(value));
  }
  [[nodiscard]] std::expected<void, Error> bind(int index, std::nullopt_t);
  // Bytes bound as a BLOB (copied).
  [[nodiscard]] std::expected<void, Error> bind(int index, std::span<const std::uint8_t> value);
  [[nodiscard]] std::expected<void, Error> bind(int index, const std::vector<std::uint8_t>& value) {
    return bind(index, std::span<const std::uint8_t>(value));
  }
  // Other integers; an unsigned value above the largest signed 64-bit one gives value_range.
  template <std::integral T>
  requires(!std::same_as<T, std::int64_t>) [[nodiscard]] std::expected<void, Error> bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) return out_of_range(index);
    }
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  [[nodiscard]] std::expected<void, Error> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }
  // Binds the values to ?1, ?2, … in order.
  template <class... Args>
  [[nodiscard]] std::expected<void, Error> bind_all(const Args&... values) {
    int index = 0;
    std::expected<void, Error> result;
    ((result.has_value() ? (void)(result = bind(++index, values)) : (void)0), ...);
    return result;
  }

  // Runs to the next row: true when a row is ready (read it through row()), false when done.
  [[nodiscard]] std::expected<bool, Error> step();
  // Runs the statement to its end, ignoring rows; returns the rows it changed.
  [[nodiscard]] std::expected<std::int64_t, Error> execute();
  [[nodiscard]] Row row() const noexcept { return Row(stmt_); }

  void reset() noexcept;           // back to the start, bindings kept
  void clear_bindings() noexcept;  // every parameter back to NULL
  [[nodiscard]] bool valid() const noexcept { return stmt_ != nullptr; }

 private:
  [[nodiscard]] std::expected<void, Error> out_of_range(int index) const;
  [[nodiscard]] std::expected<void, Error> check(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
};

namespace detail {
struct ConnectionState;
struct InterruptTarget;
}  // namespace detail

// A statement lent from a connection's cache; going out of scope resets it, clears its bindings
// and gives it back (the least recently used one beyond 16 is finalised). Must not outlive the
// connection it came from.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() noexcept { return stmt_; }
  Statement* operator->() noexcept { return &stmt_; }

 private:
  friend class Connection;
  CachedStatement(detail::ConnectionState* owner, std::string sql, Statement stmt) noexcept
      : owner_(owner), sql_(std::move(sql)), stmt_(std::move(stmt)) {}

  detail::ConnectionState* owner_;
  std::string sql_;
  Statement stmt_;
};

// Stops whatever statement its connection is running; callable from any thread, any number of
// times, also after the connection has closed (it then does nothing). The stopped statement
// fails with an error whose interrupted() is true; the connection stays usable.
class Interrupter {
 public:
  Interrupter() = default;  // interrupts nothing
  void interrupt() const noexcept;

 private:
  friend class Connection;
  explicit Interrupter(std::shared_ptr<detail::InterruptTarget> target) : target_(std::move(target)) {}
  std::shared_ptr<detail::InterruptTarget> target_;
};

// A C callback comparing two UTF-8 texts for a collation (SQLite's own signature).
using CollationCallback = int (*)(void*, int, const void*, int, const void*);

// One database connection. Dropping it finalises its cached statements and closes it (no
// checkpoint, nothing else). A moved-from connection is closed: every call fails.
class Connection {
 public:
  static constexpr std::size_t kCacheCapacity = 16;

  // sqlite3_open_v2 with these SQLITE_OPEN_* flags; extended result codes are switched on.
  // A path with a NUL byte is refused before SQLite sees it. Without SQLITE_OPEN_URI a path is
  // always a file name, also one beginning with "file:" (SQLite here reads those as URIs).
  [[nodiscard]] static std::expected<Connection, Error> open(const std::filesystem::path& path, int flags);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements separated by ";", ignoring any rows they give.
  [[nodiscard]] std::expected<void, Error> exec(std::string_view sql);
  // Prepares one statement (only whitespace may follow it).
  [[nodiscard]] std::expected<Statement, Error> prepare(std::string_view sql);
  // The same statement text again reuses the prepared statement when it is among the last 16.
  [[nodiscard]] std::expected<CachedStatement, Error> prepare_cached(std::string_view sql);
  [[nodiscard]] std::size_t cached_count() const noexcept;  // statements resting in the cache

  // Reads the single integer value of "PRAGMA <name>".
  [[nodiscard]] std::expected<std::int64_t, Error> pragma_integer(std::string_view name);

  [[nodiscard]] std::int64_t changes() const noexcept;
  [[nodiscard]] std::int64_t last_insert_rowid() const noexcept;
  [[nodiscard]] bool in_transaction() const noexcept;

  // Registers a collation over UTF-8 texts. Compare takes two string_views and returns a
  // std::strong_ordering; should it throw, that comparison falls back to the byte order.
  template <auto Compare>
  [[nodiscard]] std::expected<void, Error> create_collation(const char* name) {
    return create_collation_raw(name, &collation_trampoline<Compare>);
  }

  [[nodiscard]] Interrupter interrupter() const;

  // The raw handle, for checks the wrapper does not offer; null when closed.
  [[nodiscard]] sqlite3* handle() const noexcept;

 private:
  explicit Connection(std::unique_ptr<detail::ConnectionState> state) noexcept;
  [[nodiscard]] std::expected<void, Error> create_collation_raw(const char* name, CollationCallback callback);
  void close() noexcept;

  template <auto Compare>
  static int collation_trampoline(void*, int n1, const void* p1, int n2, const void* p2) noexcept {
    const std::string_view a(static_cast<const char*>(p1), static_cast<std::size_t>(n1));
    const std::string_view b(static_cast<const char*>(p2), static_cast<std::size_t>(n2));
    try {
      const auto order = Compare(a, b);
      return order < 0 ? -1 : order > 0 ? 1 : 0;
    } catch (...) {
      // Out of memory inside the comparison: fall back to the byte order rather than unwind
      // through SQLite.
      const int c = a.compare(b);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
  }

  std::unique_ptr<detail::ConnectionState> state_;
};

// A transaction guard. A guard still active when it goes out of scope rolls back (if SQLite has
// not already done so). Every transaction that may write begins with write(): it takes the write
// lock at once, waiting through the busy timeout, so that no later statement of it can meet a
// snapshot that another connection has moved on meanwhile.
class Transaction {
 public:
  [[nodiscard]] static std::expected<Transaction, Error> write(Connection& conn);  // BEGIN IMMEDIATE
  [[nodiscard]] static std::expected<Transaction, Error> read(Connection& conn);   // BEGIN DEFERRED

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  [[nodiscard]] std::expected<void, Error> commit();  // on failure the guard still rolls back
  void rollback() noexcept;                           // harmless when already ended

 private:
  explicit Transaction(Connection* conn) noexcept : conn_(conn) {}
  Connection* conn_;
};

}  // namespace ks_sqlite
