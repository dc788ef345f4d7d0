#include <sqlite3.h>

#include <array>
#include <thread>

#include <gtest/gtest.h>

#include "ks_sqlite/sqlite.hpp"

namespace {

using ks_sqlite::Connection;

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// The first opens of a process may come from several threads at once: each must find SQLite set up
// and initialised, none may see it half done.
TEST(SqliteConfig, FirstOpensFromSeveralThreadsAllSucceed) {
  std::array<bool, 8> opened{};
  std::array<std::thread, 8> threads;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i] = std::thread([&opened, i] {
      auto conn = Connection::open(":memory:", kFlags);
      opened[i] = conn && conn->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)").has_value();
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < opened.size(); ++i) EXPECT_TRUE(opened[i]) << "thread " << i;
}

// SQLite counts no memory once a connection opened through us: the statistics cost a global lock
// per allocation on the writer's hot path.
TEST(SqliteConfig, MemoryStatisticsAreOff) {
  auto conn = Connection::open(":memory:", kFlags);
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->exec("CREATE TABLE t (x); INSERT INTO t VALUES (zeroblob(1000000))"));
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

}  // namespace
