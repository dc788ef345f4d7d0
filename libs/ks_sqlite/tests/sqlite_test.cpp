/*
 * Exercises the SQLite wrapper against real databases in memory: typed reads, binding, prepare and
 * its statement cache, transactions and interrupts. Most tests take a connection from memory(),
 * prepare a statement, bind, step and read the row, then compare values or the kind of Error. Some
 * look past the wrapper through handle() to see which prepared statements SQLite itself still
 * holds. The interrupt tests add a second thread, which touches the connection through an
 * Interrupter alone and is joined before the objects it refers to go away.
 */
#include "ks_sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ks_core/testing/temp_dir.hpp"

namespace {

using ks_core::testing::TempDir;
using ks_sqlite::Connection;
using ks_sqlite::Error;
using ks_sqlite::Transaction;

// Runs SQL that must succeed.
void exec(Connection& conn, std::string_view sql) {
  // ASSERT_TRUE leaves just this helper when the SQL fails; the calling test is marked as failed
  // but runs on.
  const auto r = conn.exec(sql);
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

// Each call opens a separate, empty database that vanishes with its connection.
// SQLITE_OPEN_NOMUTEX drops SQLite's own lock on the connection, so one thread at a time may use
// it.
Connection memory() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  EXPECT_TRUE(c) << c.error().message;
  return std::move(*c);
}

TEST(SqliteRow, ReadsCheckTheStorageClass) {
  auto conn = memory();
  // One column for each storage class, at indexes 0 to 4; the case table below refers to them by
  // these indexes.
  auto st = conn.prepare("SELECT 7, 2.5, 'text', x'00ff', NULL");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  const auto row = st->row();
  // The type argument of get is fixed at compile time, so the table names a read by this enum and
  // the switch turns it into the matching call.
  enum class Read { integer, real, text, boolean, opt_integer, opt_text };
  struct Case {
    int column;
    Read read;
    bool ok;
  };
  const Case cases[] = {
      {0, Read::integer, true},  {0, Read::real, true},  // an INTEGER reads as a double too
      {0, Read::text, false},    {0, Read::boolean, true},     {1, Read::integer, false}, {1, Read::real, true},
      {2, Read::text, true},     {2, Read::integer, false},    {3, Read::text, false},    {3, Read::integer, false},
      {4, Read::integer, false}, {4, Read::opt_integer, true}, {4, Read::opt_text, true}, {2, Read::opt_integer, false},
      {5, Read::integer, false}, {-1, Read::opt_text, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "column " << c.column << " read " << static_cast<int>(c.read));
    std::optional<Error> error;
    switch (c.read) {
      case Read::integer:
        if (auto v = row.get<std::int64_t>(c.column); !v) error = v.error();
        break;
      case Read::real:
        if (auto v = row.get<double>(c.column); !v) error = v.error();
        break;
      case Read::text:
        if (auto v = row.get<std::string>(c.column); !v) error = v.error();
        break;
      case Read::boolean:
        if (auto v = row.get<bool>(c.column); !v) error = v.error();
        break;
      case Read::opt_integer:
        if (auto v = row.get<std::optional<std::int64_t>>(c.column); !v) error = v.error();
        break;
      case Read::opt_text:
        if (auto v = row.get<std::optional<std::string>>(c.column); !v) error = v.error();
        break;
    }
    EXPECT_EQ(!error.has_value(), c.ok);
    if (error) {
      // Five columns make 0 to 4 valid, so 5 and -1 test both edges. The read at -1 asks for an
      // optional: a missing column must be an error there too, not an absent value.
      const auto want = (c.column < 0 || c.column >= 5) ? Error::Kind::column_index : Error::Kind::column_type;
      EXPECT_EQ(error->kind, want) << error->message;
    }
  }
  EXPECT_EQ(row.get<std::int64_t>(0).value(), 7);
  EXPECT_EQ(row.get<std::string>(2).value(), "text");
  EXPECT_EQ(row.get<std::optional<std::int64_t>>(4).value(), std::nullopt);
}

TEST(SqliteStatement, BindsEveryKindAndRefusesUnsignedOverflow) {
  auto conn = memory();
  auto st = conn.prepare("SELECT ?1, ?2, ?3, ?4, ?5");
  ASSERT_TRUE(st);
  // Parameters count from 1 and columns from 0, so ?4, the empty optional, is read back as column
  // 3. The bool goes through the bind for other integers and comes back as 1.
  ASSERT_TRUE(st->bind_all(std::int64_t{-3}, 1.5, std::string("ё"), std::optional<std::int64_t>{}, true));
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->row().get<std::int64_t>(0).value(), -3);
  EXPECT_EQ(st->row().get<double>(1).value(), 1.5);
  EXPECT_EQ(st->row().get<std::string>(2).value(), "ё");
  EXPECT_EQ(st->row().type(3).value(), ks_sqlite::Type::null);
  EXPECT_EQ(st->row().get<std::int64_t>(4).value(), 1);
  // SQLite refuses to bind to a statement that has been stepped and not reset, so the last bind of
  // this test would fail without this.
  st->reset();
  // 2^63 is 9223372036854775808, one more than INT64_MAX, and is refused rather than wrapped to a
  // negative number. INT64_MAX itself, bound below, is the largest value accepted.
  const auto big = st->bind(1, std::uint64_t{1} << 63);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, Error::Kind::value_range);
  EXPECT_TRUE(st->bind(1, std::uint64_t{INT64_MAX}));
}

// An empty text is stored as TEXT '', never as NULL, whatever its storage: a default
// string_view has no data pointer, which SQLite alone would bind as NULL.
TEST(SqliteStatement, BindsAnEmptyTextAsEmptyTextNotNull) {
  auto conn = memory();
  exec(conn, "CREATE TABLE t (name TEXT NOT NULL)");
  const std::string empty;
  const std::string_view kinds[] = {std::string_view(), std::string_view(empty), std::string_view("")};
  for (const auto text : kinds) {
    SCOPED_TRACE(testing::Message() << "data " << (text.data() == nullptr ? "null" : "set"));
    auto insert = conn.prepare("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, text));
    // The column is NOT NULL, so a text bound as NULL would make this insert fail.
    const auto r = insert->execute();
    ASSERT_TRUE(r) << r.error().message;
    auto st = conn.prepare("SELECT ?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, text));
    ASSERT_TRUE(st->step().value_or(false));
    // A std::string reads TEXT alone, so a NULL here would show up as "(not text)".
    EXPECT_EQ(st->row().get<std::string>(0).value_or("(not text)"), "");
  }
}

TEST(SqliteConnection, RefusesSeveralStatementsInOnePrepare) {
  auto conn = memory();
  EXPECT_TRUE(conn.prepare("SELECT 1;  \n"));
  EXPECT_FALSE(conn.prepare("SELECT 1; SELECT 2"));
  // The explicit length of 11 keeps the zero byte and the " 2" after it in the view. SQLite stops
  // reading SQL at a zero byte, so without a refusal the tail would be dropped silently.
  EXPECT_FALSE(conn.prepare(std::string_view("SELECT 1\0 2", 11)));
  EXPECT_FALSE(conn.exec("NOT SQL"));
}

TEST(SqliteConnection, RefusesAPathWithNul) {
  // The length of 8 keeps the zero byte in the string. Handed on as a C string, the path would end
  // there and name "/tmp/a", a different file, which the CREATE flag could even create.
  const auto c = Connection::open(std::string("/tmp/a\0b", 8), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, SQLITE_CANTOPEN);
}

TEST(SqliteCache, KeepsTheSixteenMostRecentStatements) {
  auto conn = memory();
  const auto sql = [](int i) { return "SELECT " + std::to_string(i); };
  sqlite3_stmt* first = nullptr;
  {
    auto st = conn.prepare_cached(sql(0));
    ASSERT_TRUE(st);
    // While lent out, the statement is not in the cache.
    EXPECT_EQ(conn.cached_count(), 0U);
    // Just one statement exists on this connection, so the first one SQLite lists is the one lent
    // out. Its address is kept to recognise it later.
    first = sqlite3_next_stmt(conn.handle(), nullptr);
  }
  EXPECT_EQ(conn.cached_count(), 1U);
  {
    // The same text again gives the same prepared statement back, reset and without bindings.
    auto st = conn.prepare_cached(sql(0));
    ASSERT_TRUE(st);
    EXPECT_EQ(sqlite3_next_stmt(conn.handle(), nullptr), first);
    ASSERT_TRUE((*st)->step().value_or(false));
  }
  // Each lent statement is a temporary that goes back to the cache at the end of its own check, so
  // the texts enter in the order 1 to 16 and push out 0, the oldest.
  for (int i = 1; i <= 16; ++i) ASSERT_TRUE(conn.prepare_cached(sql(i)));
  EXPECT_EQ(conn.cached_count(), Connection::kCacheCapacity);
  // Seventeen texts were used: the least recently used one (0) has been finalised.
  int live = 0;
  // Walks SQLite's own list of the connection's statements. A statement dropped from the cache but
  // never finalised would still appear here, which cached_count could not show.
  for (auto* s = sqlite3_next_stmt(conn.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(conn.handle(), s)) {
    ++live;
    EXPECT_STRNE(sqlite3_sql(s), "SELECT 0");
  }
  EXPECT_EQ(live, 16);
}

TEST(SqliteCache, AStatementComesBackResetWithoutBindings) {
  auto conn = memory();
  {
    auto st = conn.prepare_cached("SELECT ?1");
    ASSERT_TRUE((*st)->bind(1, std::int64_t{5}));
    ASSERT_TRUE((*st)->step().value_or(false));  // left mid-way on purpose
  }
  auto st = conn.prepare_cached("SELECT ?1");
  // The query gives a single row. Had the statement come back without a reset, this step would
  // reach the end and return false; had the binding stayed, the type below would be integer.
  ASSERT_TRUE((*st)->step().value_or(false));
  EXPECT_EQ((*st)->row().type(0).value(), ks_sqlite::Type::null);
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  auto conn = memory();
  exec(conn, "CREATE TABLE t (x INTEGER)");
  {
    auto tx = Transaction::write(conn);
    ASSERT_TRUE(tx);
    exec(conn, "INSERT INTO t VALUES (1)");
  }
  // The guard's destructor has rolled back at the end of the block. An open transaction would also
  // make the next BEGIN fail.
  EXPECT_FALSE(conn.in_transaction());
  {
    auto tx = Transaction::write(conn);
    ASSERT_TRUE(tx);
    exec(conn, "INSERT INTO t VALUES (2)");
    ASSERT_TRUE(tx->commit());
  }
  auto st = conn.prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(st->step().value_or(false));
  // The result would be "1,2" if the first insert had survived.
  EXPECT_EQ(st->row().get<std::string>(0).value(), "2");
}

TEST(SqliteTransaction, GuardSurvivesARollbackSqliteAlreadyMade) {
  auto conn = memory();
  auto tx = Transaction::read(conn);
  ASSERT_TRUE(tx);
  // Ends the transaction behind the guard's back, as SQLite does itself after some errors.
  exec(conn, "ROLLBACK");
  EXPECT_FALSE(conn.in_transaction());
  tx->rollback();  // nothing left to roll back: no error, no crash
  // With the transaction already ended, commit reports success and not an error.
  EXPECT_TRUE(tx->commit());
}

// The long statement: counts far beyond what can finish during the test.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) SELECT count(*) FROM c";

TEST(SqliteInterrupt, StopsALongStatementFromAnotherThreadAndTheConnectionGoesOn) {
  auto conn = memory();
  const auto interrupter = conn.interrupter();
  // Prepared first: an interrupt can also stop a prepare, and that is not what is tested here.
  auto st = conn.prepare(kEndless);
  ASSERT_TRUE(st);
  std::atomic<bool> done{false};
  // An interrupt given before the statement starts is forgotten, so keep interrupting until the
  // statement has returned.
  std::thread other([&] {
    while (!done.load()) {
      interrupter.interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto r = st->step();
  // The flag must be set before the join, or the other thread would loop for ever. Both come
  // before the assertions, because leaving the test with a thread not yet joined would terminate
  // the process.
  done = true;
  other.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().interrupted()) << r.error().message;

  // The interrupting thread has been joined, so no late interrupt can hit this prepare.
  auto again = conn.prepare("SELECT 40 + 2");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->step().value_or(false));
  EXPECT_EQ(again->row().get<std::int64_t>(0).value(), 42);
}

TEST(SqliteInterrupt, NeverTouchesAClosedConnection) {
  // Interrupting while and after the connection closes must be harmless (AddressSanitizer
  // watches for a use after free).
  for (int round = 0; round < 20; ++round) {
    // Held in an optional so that reset() can close it at a chosen moment while the interrupter
    // lives on.
    std::optional<Connection> conn = memory();
    const auto interrupter = conn->interrupter();
    std::atomic<bool> stop{false};
    std::thread other([&] {
      while (!stop.load()) interrupter.interrupt();
    });
    // Closes the connection while the other thread may be inside interrupt(); the repeated rounds
    // let the two meet at different points.
    conn.reset();
    stop = true;
    other.join();
    interrupter.interrupt();
  }
  ks_sqlite::Interrupter none;
  // A default Interrupter has no target, and calling it must do nothing.
  none.interrupt();
}

}  // namespace
