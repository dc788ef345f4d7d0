/*
 * Runs the query helpers rows, one, scalar and execute against a small in-memory table and checks
 * what comes back. SQL text and the values for its parameters go in, a reader such as person turns
 * a Row into a result, and the outcome is an expected holding either the data or the first error.
 * Each test builds its own database through people(), so the changes of one test do not reach
 * another.
 */
#include "ks_sqlite/query.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ks_sqlite::Connection;
using ks_sqlite::Error;
using ks_sqlite::Row;

// A fresh ":memory:" database for each call, private to the returned connection. Bob's NULL age is
// what the tests for absent values and failed reads rely on, so changing these rows changes their
// expected results.
Connection people() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  EXPECT_TRUE(c) << c.error().message;
  EXPECT_TRUE(
      c->exec("CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT, age INTEGER);"
              "INSERT INTO p VALUES (1, 'ann', 30), (2, 'bob', NULL), (3, 'cy', 41)"));
  return std::move(*c);
}

struct Person {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::int64_t> age;
  bool operator==(const Person&) const = default;
};

// The columns are taken by position, so a SELECT used with this reader must list id, name and age
// in that order. The three reads come first and the checks follow in column order, so the leftmost
// failure is the one returned.
std::expected<Person, Error> person(const Row& row) {
  ks_sqlite::Columns c(row);
  Person p;
  auto id = c.next<std::int64_t>();
  auto name = c.next<std::string>();
  auto age = c.next<std::optional<std::int64_t>>();
  if (!id) return std::unexpected(id.error());
  if (!name) return std::unexpected(name.error());
  if (!age) return std::unexpected(age.error());
  return Person{*id, *name, *age};
}

TEST(Query, RowsMapsEveryRowWithItsValuesBound) {
  auto conn = people();
  const auto all = ks_sqlite::rows<Person>(conn, "SELECT id, name, age FROM p WHERE id >= ?1 ORDER BY id", person, 2);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, (std::vector<Person>{{2, "bob", std::nullopt}, {3, "cy", 41}}));

  // A reader that returns a plain value, and the same cached statement again with other values.
  const auto name = [](const Row& r) { return r.get<std::string>(0).value_or("?"); };
  EXPECT_EQ(ks_sqlite::rows<std::string>(conn, "SELECT name FROM p WHERE id < ?1 ORDER BY id", name, 3).value(),
            (std::vector<std::string>{"ann", "bob"}));
  // Same text as the call before, now with 2 instead of 3: a binding left over from that call
  // would let bob through as well.
  EXPECT_EQ(ks_sqlite::rows<std::string>(conn, "SELECT name FROM p WHERE id < ?1 ORDER BY id", name, 2).value(),
            (std::vector<std::string>{"ann"}));
  // Three calls used two different texts. Statements still lent out are not counted, so 2 also
  // shows that rows gave each one back.
  EXPECT_EQ(conn.cached_count(), 2u);
}

TEST(Query, FirstFailureIsReturnedAsItIs) {
  auto conn = people();
  struct Case {
    const char* what;
    std::expected<std::vector<Person>, Error> got;
    Error::Kind kind;
  };
  // The queries run while this array is built, before the loop checks them. The unknown column
  // fails in prepare, and UINT64_MAX does not fit a signed 64-bit INTEGER, so it is refused at the
  // bind.
  const Case cases[] = {
      {"prepare", ks_sqlite::rows<Person>(conn, "SELECT nope FROM p", person), Error::Kind::sqlite},
      {"bind", ks_sqlite::rows<Person>(conn, "SELECT id, name, age FROM p WHERE id = ?1", person, UINT64_MAX),
       Error::Kind::value_range},
      // The reader's own failure: a NULL age read as a plain integer.
      {"read",
       ks_sqlite::rows<Person>(conn, "SELECT id, name, age + 0 FROM p",
                               [](const Row& r) -> std::expected<Person, Error> {
                                 // Ann's 30 reads well, but NULL + 0 is still NULL, so bob's row
                                 // gives column_type.
                                 auto age = r.get<std::int64_t>(2);
                                 if (!age) return std::unexpected(age.error());
                                 return Person{0, "", *age};
                               }),
       Error::Kind::column_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().kind, c.kind);
  }
  // Nothing is left half-run: the connection takes the next statement.
  EXPECT_TRUE(ks_sqlite::execute(conn, "UPDATE p SET age = 1 WHERE id = ?1", 2));
}

TEST(Query, OneAndScalarTellNoRowFromAValue) {
  auto conn = people();
  EXPECT_EQ(ks_sqlite::one<Person>(conn, "SELECT id, name, age FROM p WHERE id = ?1", person, 3).value(),
            (Person{3, "cy", 41}));
  // A missing row is a success holding nullopt, not an error.
  EXPECT_EQ(ks_sqlite::one<Person>(conn, "SELECT id, name, age FROM p WHERE id = ?1", person, 9).value(), std::nullopt);
  EXPECT_EQ(ks_sqlite::scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM p").value(), 3);
  EXPECT_EQ(ks_sqlite::scalar<std::int64_t>(conn, "SELECT age FROM p WHERE id = 99").value(), std::nullopt);
  // A NULL value is a row: as an optional it reads as absent, as a plain integer it is an error.
  EXPECT_EQ(ks_sqlite::scalar<std::optional<std::int64_t>>(conn, "SELECT age FROM p WHERE id = 2").value(),
            std::optional<std::optional<std::int64_t>>(std::in_place, std::nullopt));
  EXPECT_FALSE(ks_sqlite::scalar<std::int64_t>(conn, "SELECT age FROM p WHERE id = 2"));
}

TEST(Query, ExecuteReportsTheRowsItChanged) {
  auto conn = people();
  // Values go by parameter number, not by place in the text: 2 is ?1, the id limit, and 50 is ?2,
  // the age, although ?2 is written first. Ids 1 and 2 match, hence 2.
  EXPECT_EQ(ks_sqlite::execute(conn, "UPDATE p SET age = ?2 WHERE id <= ?1", 2, 50).value(), 2);
  // No row matches, and the count must be 0 rather than the 2 of the update before.
  EXPECT_EQ(ks_sqlite::execute(conn, "DELETE FROM p WHERE name = ?1", std::string("nobody")).value(), 0);
  auto stmt = conn.prepare("INSERT INTO p (name) VALUES (?1)");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(ks_sqlite::execute(*stmt, "dee").value(), 1);
}

}  // namespace

namespace {

TEST(Query, BytesRoundTripAsBlobs) {
  auto conn = people();
  ASSERT_TRUE(conn.exec("CREATE TABLE b (id INTEGER PRIMARY KEY, data BLOB)"));
  const std::vector<std::uint8_t> bytes{0, 1, 0xFF, 0, 7};
  const std::vector<std::uint8_t> none;
  ASSERT_TRUE(ks_sqlite::execute(conn, "INSERT INTO b VALUES (?1, ?2)", 1, bytes));
  // An empty vector may have a null data pointer, which sqlite3_bind_blob alone would bind as
  // NULL.
  ASSERT_TRUE(ks_sqlite::execute(conn, "INSERT INTO b VALUES (?1, ?2)", 2, std::span<const std::uint8_t>(none)));
  const auto read = [&](int id) {
    return ks_sqlite::scalar<std::vector<std::uint8_t>>(conn, "SELECT data FROM b WHERE id = ?1", id);
  };
  EXPECT_EQ(read(1).value(), std::optional(bytes));  // embedded zero bytes kept
  // An empty span is a zero-length BLOB, not NULL.
  EXPECT_EQ(ks_sqlite::scalar<std::string>(conn, "SELECT typeof(data) FROM b WHERE id = 2").value(), "blob");
  // An optional holding an empty vector, which differs from nullopt: the row exists and its value
  // has no bytes.
  EXPECT_EQ(read(2).value(), std::optional(none));
  // Text is not bytes, and bytes are not text.
  const auto text_as_bytes = ks_sqlite::scalar<std::vector<std::uint8_t>>(conn, "SELECT name FROM p WHERE id = 1");
  ASSERT_FALSE(text_as_bytes);
  EXPECT_EQ(text_as_bytes.error().kind, Error::Kind::column_type);
  EXPECT_FALSE(ks_sqlite::scalar<std::string>(conn, "SELECT data FROM b WHERE id = 1"));
}

}  // namespace
