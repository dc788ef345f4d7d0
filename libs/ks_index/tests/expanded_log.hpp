// The statements a connection runs while one of these lives, with their values filled in; for
// tests and benchmarks that count or inspect the SQL behind an operation.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace ks_index::testing {

class ExpandedLog {
 public:
  explicit ExpandedLog(sqlite3* db) : db_(db) { sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &ExpandedLog::trace, this); }
  ~ExpandedLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  ExpandedLog(const ExpandedLog&) = delete;
  ExpandedLog& operator=(const ExpandedLog&) = delete;
  std::vector<std::string> texts;

 private:
  static int trace(unsigned, void* self, void* stmt, void*) noexcept {
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    try {
      if (sql != nullptr) static_cast<ExpandedLog*>(self)->texts.emplace_back(sql);
    } catch (...) {}
    sqlite3_free(sql);
    return 0;
  }
  sqlite3* db_;
};

}  // namespace ks_index::testing
