// ks_index/catalogue/error.hpp: IndexError, the one error of every catalogue operation. Its display text
// goes to the log (Russian, with the carried detail); its coded message goes to the page and
// carries only the code, plus the path for not_folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "ks_core/json_write.hpp"
#include "ks_core/message.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::error {

struct IndexError {
  enum class Kind {
    database,         // SQLite failed (a lock held longer than the busy timeout included): retry may help
    io,               // a file-system call failed
    json,             // a stored or given JSON text did not read
    not_folder,       // the path is not a folder or cannot be entered: ask for another
    not_found,        // no such row, or a catalogue newer than the program
    collection_move,  // the collection operation would break the tree
    filter_cycle,     // saved searches refer to each other in a circle
    invalid,          // the request itself is unusable; `detail` says why
    cover,            // a cover picture could not be used
  };
  Kind kind = Kind::database;
  std::string detail;          // the carried text; empty for filter_cycle and not_folder
  std::filesystem::path path;  // not_folder only
  int sqlite_code = 0;         // database only: SQLite's extended result code, 0 when none

  [[nodiscard]] static IndexError database(const ks_sqlite::Error& e);
  [[nodiscard]] static IndexError io(const std::error_code& ec);
  [[nodiscard]] static IndexError json(const ks_core::json::JsonError& e);
  [[nodiscard]] static IndexError not_folder(std::filesystem::path path);
  [[nodiscard]] static IndexError not_found(std::string text);
  // not_found for a library id: "библиотека 42".
  [[nodiscard]] static IndexError library_not_found(std::int64_t id);
  [[nodiscard]] static IndexError collection_move(std::string text);
  [[nodiscard]] static IndexError filter_cycle();
  [[nodiscard]] static IndexError invalid(std::string text);
  [[nodiscard]] static IndexError cover(std::string text);
  // A parallel task of the catalogue ended with an exception (out of memory, or a progress sink
  // that threw): io with the detail "сбой задачи: <what>". io, because such a task was reading
  // files and a retry may well succeed; the operation stopped and what it had committed stays.
  [[nodiscard]] static IndexError task_failed(std::string_view what);

  [[nodiscard]] std::string display() const;  // the Russian log text
  // A database error raised because the statement was interrupted from another thread.
  [[nodiscard]] bool interrupted() const noexcept;
};

// "index.database", "index.io", "index.json", "index.notFolder" (with "path"), "index.notFound",
// "index.collectionMove", "index.filterCycle", "index.invalid", "index.cover".
[[nodiscard]] ks_core::UiMessage ui(const IndexError& e);
[[nodiscard]] std::string_view code(IndexError::Kind kind) noexcept;

}  // namespace ks_index::error

namespace ks_index {
using error::IndexError;
}
