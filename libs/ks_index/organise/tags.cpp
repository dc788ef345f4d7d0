/*
 * Turns a file's tags and category into normalised keys, keeps them as rows of file_tags, and
 * counts files per key. Two paths fill the table: store replaces the rows of one file from keys
 * the caller has already made, while rebuild empties the table and derives the keys again from the
 * stored text through parse_list and of. Both clear first and then share insert, which only adds.
 * Index::tags reads the result back, grouped by key.
 */
#include "ks_index/organise/tags.hpp"

#include "ks_core/json.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/statement.hpp"

namespace ks_index::tags {
namespace {

constexpr std::string_view kInsert = "INSERT OR IGNORE INTO file_tags (key, name, file_id) VALUES (?1, ?2, ?3)";

using ks_core::text::trim;

// Removes nothing, so the caller must have cleared the file's old rows. The first failing
// statement ends the loop, and rows already inserted stay until the caller rolls back.
std::expected<std::uint64_t, IndexError> insert(ks_sqlite::Connection& conn, ks_core::model::FileId file,
                                                std::span<const TagKey> keys) {
  std::uint64_t inserted = 0;
  for (const TagKey& k : keys) {
    const auto changed = statement::execute(conn, kInsert, k.key, k.name, file);
    if (!changed) return std::unexpected(changed.error());
    inserted += ks_core::saturating_cast<std::uint64_t>(*changed);
  }
  return inserted;
}

struct TaggedFile {
  ks_core::model::FileId id = 0;
  std::vector<TagKey> keys;
};

// A row of file id, tags and category.
std::expected<TaggedFile, ks_sqlite::Error> tagged_file(const ks_sqlite::Row& row) {
  const auto id = row.get<std::int64_t>(0);
  if (!id) return std::unexpected(id.error());
  // An unreadable tags value counts as no tags, as does a text that is not a list of strings.
  std::vector<std::string> tags;
  if (const auto text = row.get<std::optional<std::string>>(1); text && *text)
    if (auto list = parse_list(**text)) tags = std::move(*list);
  // Unlike the tags text, a category that cannot be read fails the row, which ends the whole
  // rebuild.
  const auto category = row.get<std::optional<std::string>>(2);
  if (!category) return std::unexpected(category.error());
  return TaggedFile{*id, of(tags, *category)};
}

}  // namespace

void write(ks_core::json::Writer& w, const TagCount& tag) {
  w.begin_object();
  w.key("key").string(tag.key);
  w.key("name").string(tag.name);
  w.key("count").integer(tag.count);
  w.end_object();
}

// With tags " Rain ", "" and "rain" and the category "RAIN", the result is a single entry named
// "Rain": the blank is skipped and the later spellings meet a key already in the list.
std::vector<TagKey> of(std::span<const std::string> tags, const std::optional<std::string>& category) {
  std::vector<TagKey> out;
  const auto add = [&out](std::string_view candidate) {
    const std::string_view trimmed = trim(candidate);
    if (trimmed.empty()) return;
    std::string key = ks_core::text::search_key(trimmed);
    // A linear search keeps the entries in the order they were found.
    for (const TagKey& k : out)
      if (k.key == key) return;
    out.push_back(TagKey{std::move(key), std::string(trimmed)});
  };
  for (const std::string& t : tags) add(t);
  if (category) add(*category);
  return out;
}

std::optional<std::vector<std::string>> parse_list(std::string_view text) {
  // What the scan stores for a file without tags, read for every row of every search page.
  if (text == "[]") return std::vector<std::string>{};
  const auto doc = ks_core::json::parse(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(doc->size());
  for (const auto& item : *doc) {
    // One item of another type rejects the whole list: ["rain", 5] gives nullopt, not a list
    // holding "rain".
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<void, IndexError> store(ks_sqlite::Connection& conn, ks_core::model::FileId file,
                                      std::span<const TagKey> keys) {
  // Deleting first drops tags the file no longer has; with no keys, this is all that happens.
  if (auto r = statement::execute(conn, "DELETE FROM file_tags WHERE file_id = ?1", file); !r)
    return std::unexpected(r.error());
  if (auto r = insert(conn, file, keys); !r) return std::unexpected(r.error());
  return {};
}

std::expected<std::uint64_t, IndexError> rebuild(ks_sqlite::Connection& conn) {
  if (auto r = statement::checked(conn.exec("DELETE FROM file_tags")); !r) return std::unexpected(r.error());
  auto stmt = statement::checked(conn.prepare("SELECT id, tags, category FROM files"));
  if (!stmt) return std::unexpected(stmt.error());
  std::uint64_t inserted = 0;
  // One file at a time, each written before the next is read: the whole table is never held.
  while (true) {
    // Each call steps the same statement on by one row, and an empty result marks the end. The
    // inserts touch only file_tags, which this select does not read.
    const auto next = statement::one<TaggedFile>(*stmt, tagged_file);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const auto n = insert(conn, (*next)->id, (*next)->keys);
    if (!n) return std::unexpected(n.error());
    inserted += *n;
  }
  return inserted;
}

}  // namespace ks_index::tags

namespace ks_index::db {

std::expected<std::vector<tags::TagCount>, IndexError> Index::tags() {
  // The join leaves out files with an error, so a key on three files, one of them failed, counts
  // 2, and a key found only on failed files is not listed. Equal counts are ordered by key.
  return statement::rows<tags::TagCount>(
      conn_,
      "SELECT t.key, MIN(t.name), COUNT(*) AS n\n"
      "FROM file_tags t JOIN files f ON f.id = t.file_id AND f.error IS NULL\n"
      "GROUP BY t.key\n"
      "ORDER BY n DESC, t.key",
      [](const ks_sqlite::Row& row) -> std::expected<tags::TagCount, ks_sqlite::Error> {
        ks_sqlite::Columns c(row);
        auto key = c.next<std::string>();
        auto name = c.next<std::string>();
        const auto count = c.next<std::int64_t>();
        if (!key) return std::unexpected(key.error());
        if (!name) return std::unexpected(name.error());
        if (!count) return std::unexpected(count.error());
        return tags::TagCount{std::move(*key), std::move(*name), ks_core::saturating_cast<std::uint64_t>(*count)};
      });
}

}  // namespace ks_index::db
