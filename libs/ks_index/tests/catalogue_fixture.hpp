// Shared by the catalogue tests: a temporary data folder with a real catalogue in it, and small
// helpers that write rows straight through SQL (so the tests do not depend on the scanner).
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ks_core/testing/temp_dir.hpp"
#include "ks_index/catalogue/db.hpp"

namespace ks_index::testing {

using ks_core::testing::TempDir;

// Makes `folder` the working directory until destroyed, for tests of relative paths.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingDirectory() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// Runs SQL that must succeed.
inline void exec(ks_sqlite::Connection& conn, std::string_view sql) {
  const auto r = conn.exec(sql);
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

// A catalogue in a fresh temporary data folder.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Index::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().display();
    index.emplace(std::move(*opened));
  }
  ks_sqlite::Connection& conn() { return index->connection(); }

  std::int64_t add_library(std::string_view root, std::string_view name = "Lib") {
    auto st = conn().prepare("INSERT INTO libraries (name, root_path, added_at) VALUES (?1, ?2, 100)");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(name, root));
    EXPECT_TRUE(st->execute());
    return conn().last_insert_rowid();
  }

  // A file with the given relative path; folder and name follow from it.
  std::int64_t add_file(std::int64_t library, std::string_view rel_path,
                        std::optional<std::string> error = std::nullopt) {
    const std::string rel(rel_path);
    const auto slash = rel.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
    std::string file = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const auto dot = file.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    if (dot != std::string::npos) file.resize(dot);
    auto st = conn().prepare(
        "INSERT INTO files (library_id, rel_path, folder, name, ext, size, mtime, error) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 10, 20, ?6)");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(library, rel, folder, file, ext, error));
    const auto done = st->execute();
    EXPECT_TRUE(done) << done.error().message;
    return conn().last_insert_rowid();
  }

  TempDir dir;
  std::optional<db::Index> index;
};

// Every SQL statement the connection starts, as written (values not filled in).
class StatementLog {
 public:
  explicit StatementLog(sqlite3* db) : db_(db) { sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::trace, this); }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  [[nodiscard]] bool ran(std::string_view sql) const { return std::ranges::find(texts, sql) != texts.end(); }
  [[nodiscard]] std::size_t count_starting(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(texts, [&](const std::string& t) { return t.starts_with(prefix); }));
  }
  std::vector<std::string> texts;

 private:
  static int trace(unsigned, void* self, void*, void* sql) noexcept {
    try {
      static_cast<StatementLog*>(self)->texts.emplace_back(static_cast<const char*>(sql));
    } catch (...) {}
    return 0;
  }
  sqlite3* db_;
};

}  // namespace ks_index::testing
