/*
 * Builds the catalogue's error values and turns them into text for people and codes for the
 * interface. The factories fill one aggregate by position: kind, detail, path, SQLite code. The
 * kind then decides which of these fields the readers below use, so a factory and the switch cases
 * for its kind must agree. Codes depend on the kind alone, while the display text adds the stored
 * detail or path.
 */
#include "ks_index/catalogue/error.hpp"

#include <sqlite3.h>

#include "ks_core/text.hpp"

namespace ks_index::error {

IndexError IndexError::database(const ks_sqlite::Error& e) {
  // Keeps the SQLite code beside the message, because interrupted() reads it; the other factories
  // store 0.
  IndexError out{Kind::database, e.message, {}, e.code};
  return out;
}

IndexError IndexError::io(const std::error_code& ec) { return IndexError{Kind::io, ec.message(), {}, 0}; }

IndexError IndexError::json(const ks_core::json::JsonError& e) { return IndexError{Kind::json, e.display(), {}, 0}; }

IndexError IndexError::not_folder(std::filesystem::path path) {
  return IndexError{Kind::not_folder, {}, std::move(path), 0};
}

IndexError IndexError::not_found(std::string text) { return IndexError{Kind::not_found, std::move(text), {}, 0}; }

// For id 42 the detail is "библиотека 42", which display() shows as "не найдено: библиотека 42".
IndexError IndexError::library_not_found(std::int64_t id) { return not_found("библиотека " + std::to_string(id)); }

IndexError IndexError::collection_move(std::string text) {
  return IndexError{Kind::collection_move, std::move(text), {}, 0};
}

IndexError IndexError::filter_cycle() { return IndexError{Kind::filter_cycle, {}, {}, 0}; }

IndexError IndexError::invalid(std::string text) { return IndexError{Kind::invalid, std::move(text), {}, 0}; }

IndexError IndexError::cover(std::string text) { return IndexError{Kind::cover, std::move(text), {}, 0}; }

IndexError IndexError::task_failed(std::string_view what) {
  // Shares the io kind, so display() puts "файловая система: " before this text and the code is
  // "index.io".
  return IndexError{Kind::io, "сбой задачи: " + std::string(what), {}, 0};
}

std::string IndexError::display() const {
  switch (kind) {
    case Kind::database: return "база данных: " + detail;
    case Kind::io: return "файловая система: " + detail;
    case Kind::json: return "разбор JSON: " + detail;
    case Kind::not_folder: return "не папка или нет доступа: " + ks_core::text::path_text(path);
    case Kind::not_found: return "не найдено: " + detail;
    case Kind::collection_move: return "недопустимая операция с подборками: " + detail;
    case Kind::filter_cycle: return "циклическая ссылка в сохранённых фильтрах";
    // Has no prefix, so the detail must read as a complete message by itself.
    case Kind::invalid: return detail;
    case Kind::cover: return "обложка: " + detail;
  }
  return detail;
}

bool IndexError::interrupted() const noexcept {
  // The low byte of an extended SQLite result code is its primary code: 517 & 0xFF gives 5,
  // SQLITE_BUSY. The mask thus matches plain and extended interrupt codes alike.
  return kind == Kind::database && (sqlite_code & 0xFF) == SQLITE_INTERRUPT;
}

std::string_view code(IndexError::Kind kind) noexcept {
  using K = IndexError::Kind;
  switch (kind) {
    case K::database: return "index.database";
    case K::io: return "index.io";
    case K::json: return "index.json";
    case K::not_folder: return "index.notFolder";
    case K::not_found: return "index.notFound";
    case K::collection_move: return "index.collectionMove";
    case K::filter_cycle: return "index.filterCycle";
    case K::invalid: return "index.invalid";
    case K::cover: return "index.cover";
  }
  return "index.database";
}

ks_core::UiMessage ui(const IndexError& e) {
  ks_core::UiMessage m(code(e.kind));
  // The path is the one argument passed on; detail texts do not enter the message.
  if (e.kind == IndexError::Kind::not_folder) return std::move(m).with("path", e.path);
  return m;
}

}  // namespace ks_index::error
