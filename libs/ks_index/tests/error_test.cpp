/*
 * Pins down how an IndexError presents itself: a Russian text with the details, a coded message
 * for the page that leaves the details out, and a test for interrupted statements. A table of
 * cases runs factory results through the first two, and a second test covers the third.
 */
#include "ks_index/catalogue/error.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace {

using ks_index::IndexError;

TEST(IndexError, TextsAndCodes) {
  struct Case {
    IndexError error;
    std::string display;
    std::string wire;
  };
  const ks_sqlite::Error locked{ks_sqlite::Error::Kind::sqlite, SQLITE_BUSY, "database is locked"};
  const ks_core::json::JsonError bad_json{ks_core::json::JsonError::Kind::syntax, "лишний текст", 1, 4};
  // Most kinds put a prefix before their detail, while invalid shows its text alone. Just the
  // not_folder cases fill params, with the path, and task_failed shares prefix and code with io.
  // "Permission denied" is the standard library's own wording for the error code.
  const Case cases[] = {
      {IndexError::database(locked), "база данных: database is locked", R"({"code":"index.database","params":{}})"},
      {IndexError::io(std::make_error_code(std::errc::permission_denied)), "файловая система: Permission denied",
       R"({"code":"index.io","params":{}})"},
      {IndexError::json(bad_json), "разбор JSON: ошибка JSON в строке 1, столбец 4: лишний текст",
       R"({"code":"index.json","params":{}})"},
      {IndexError::not_folder("/Звуки/lib"), "не папка или нет доступа: /Звуки/lib",
       R"({"code":"index.notFolder","params":{"path":"/Звуки/lib"}})"},
      {IndexError::not_found("файл 7"), "не найдено: файл 7", R"({"code":"index.notFound","params":{}})"},
      {IndexError::collection_move("в собственную подборку"),
       "недопустимая операция с подборками: в собственную подборку", R"({"code":"index.collectionMove","params":{}})"},
      {IndexError::filter_cycle(), "циклическая ссылка в сохранённых фильтрах",
       R"({"code":"index.filterCycle","params":{}})"},
      {IndexError::invalid("пустое имя"), "пустое имя", R"({"code":"index.invalid","params":{}})"},
      {IndexError::cover("нет файла"), "обложка: нет файла", R"({"code":"index.cover","params":{}})"},
      {IndexError::task_failed("std::bad_alloc"), "файловая система: сбой задачи: std::bad_alloc",
       R"({"code":"index.io","params":{}})"},
      // A path that is not UTF-8 reaches the page with U+FFFD in place of the bad byte.
      {IndexError::not_folder(std::string("/a\xFF")), "не папка или нет доступа: /a\xEF\xBF\xBD",
       "{\"code\":\"index.notFolder\",\"params\":{\"path\":\"/a\xEF\xBF\xBD\"}}"},
  };
  // Fails at compile time if IndexError stops meeting the concept for coded messages.
  static_assert(ks_core::message::Coded<IndexError>);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    // The message never carries the detail text.
    EXPECT_EQ(ui(c.error).wire(), c.wire);
  }
}

// The answer depends on the SQLite result code inside a database error: SQLITE_INTERRUPT counts,
// SQLITE_BUSY does not, and an error that did not come from the database gives false.
TEST(IndexError, KnowsAnInterruptedStatement) {
  const ks_sqlite::Error stopped{ks_sqlite::Error::Kind::sqlite, SQLITE_INTERRUPT, "interrupted"};
  EXPECT_TRUE(IndexError::database(stopped).interrupted());
  const ks_sqlite::Error locked{ks_sqlite::Error::Kind::sqlite, SQLITE_BUSY, "database is locked"};
  EXPECT_FALSE(IndexError::database(locked).interrupted());
  EXPECT_FALSE(IndexError::invalid("x").interrupted());
}

}  // namespace
