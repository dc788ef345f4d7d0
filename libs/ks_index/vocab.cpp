/*
 * Keeps a table of searchable words in step with the full-text index and serves spelling
 * suggestions from it. A refresh empties and refills the table, then raises a version number in
 * meta, all in one write transaction. A reader compares that version with the one its in-memory
 * vocabulary was built from and reloads the words when they differ. Suggestions go through the
 * same check, so they follow a refresh without being told of it.
 */
#include "ks_index/vocab.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_core/numeric.hpp"
#include "ks_index/db.hpp"

namespace ks_index::vocab {

std::expected<std::uint64_t, IndexError> refresh(sqlite::Connection& conn) {
  if (auto r = conn.exec("DELETE FROM vocab"); !r) return std::unexpected(IndexError::database(r.error()));
  std::uint64_t words = 0;
  {
    // Words shorter than three letters or holding a character outside a-z are left out: "ax" and
    // "door2" go, "slam" stays. The counts of both columns are added, so 2 under name and 3 under
    // description store 5.
    auto fill = conn.prepare_cached(
        "INSERT INTO vocab (word, files)\n"
        "         SELECT term, SUM(doc) FROM fts_terms\n"
        "         WHERE col IN ('name', 'description')\n"
        "           AND length(term) >= ?1\n"
        "           AND term NOT GLOB '*[^a-z]*'\n"
        "         GROUP BY term");
    if (!fill) return std::unexpected(IndexError::database(fill.error()));
    if (auto b = (*fill)->bind(1, 3); !b) return std::unexpected(IndexError::database(b.error()));
    const auto n = (*fill)->execute();
    if (!n) return std::unexpected(IndexError::database(n.error()));
    words = ks_core::saturating_cast<std::uint64_t>(*n);
  }
  // The first refresh stores 1, the next ones 2, 3 and so on, even when the words came out the
  // same.
  auto bump = conn.prepare_cached(
      "INSERT INTO meta (key, value) VALUES (?1, '1')\n"
      "         ON CONFLICT(key) DO UPDATE SET value = CAST(value AS INTEGER) + 1");
  if (!bump) return std::unexpected(IndexError::database(bump.error()));
  if (auto b = (*bump)->bind(1, kVersionKey); !b) return std::unexpected(IndexError::database(b.error()));
  if (auto r = (*bump)->execute(); !r) return std::unexpected(IndexError::database(r.error()));
  return words;
}

std::expected<std::string, IndexError> version(sqlite::Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT value FROM meta WHERE key = ?1");
  if (!stmt) return std::unexpected(IndexError::database(stmt.error()));
  if (auto b = (*stmt)->bind(1, kVersionKey); !b) return std::unexpected(IndexError::database(b.error()));
  const auto found = (*stmt)->step();
  if (!found) return std::unexpected(IndexError::database(found.error()));
  // No row means no refresh has been recorded yet; that is an answer, not an error.
  if (!*found) return std::string();
  auto value = (*stmt)->row().get<std::string>(0);
  if (!value) return std::unexpected(IndexError::database(value.error()));
  return std::move(*value);
}

}  // namespace ks_index::vocab

namespace ks_index::db {

std::expected<std::uint64_t, IndexError> Index::refresh_vocabulary() {
  // Without the transaction another connection could see the emptied table, or new words under the
  // old version.
  auto tx = sqlite::Transaction::write(conn_);
  if (!tx) return std::unexpected(IndexError::database(tx.error()));
  const auto words = vocab::refresh(conn_);
  if (!words) return std::unexpected(words.error());  // the guard rolls back; the cache stays
  if (auto r = tx->commit(); !r) return std::unexpected(IndexError::database(r.error()));
  vocabulary_cache_.reset();
  return *words;
}

std::expected<std::shared_ptr<const ks_glossary::translit::Vocabulary>, IndexError> Index::vocabulary() {
  // The version is read before the words. If another connection refreshes in between, new words
  // are cached under the old version and the next call reloads them; the other order would keep
  // stale words.
  auto current = vocab::version(conn_);
  if (!current) return std::unexpected(current.error());
  if (vocabulary_cache_ && vocabulary_cache_->version == *current) return vocabulary_cache_->vocabulary;

  std::vector<std::pair<std::string, std::int64_t>> words;
  {
    auto stmt = conn_.prepare_cached("SELECT word, files FROM vocab");
    if (!stmt) return std::unexpected(IndexError::database(stmt.error()));
    while (true) {
      const auto more = (*stmt)->step();
      if (!more) return std::unexpected(IndexError::database(more.error()));
      if (!*more) break;
      const auto row = (*stmt)->row();
      auto word = row.get<std::string>(0);
      if (!word) return std::unexpected(IndexError::database(word.error()));
      const auto files = row.get<std::int64_t>(1);
      if (!files) return std::unexpected(IndexError::database(files.error()));
      words.emplace_back(std::move(*word), *files);
    }
  }
  auto built = std::make_shared<const ks_glossary::translit::Vocabulary>(words);
  vocabulary_cache_ = VocabularyCache{std::move(*current), built};
  return built;
}

// A failed read is logged and gives an empty list, so a caller sees it as a word without
// suggestions.
std::vector<std::string> Index::suggestions(std::string_view word) {
  const auto vocabulary = this->vocabulary();
  if (!vocabulary) {
    ks_core::log::warn("ks_index::vocab", "словарь слов индекса не читается", {{"error", vocabulary.error().display()}});
    return {};
  }
  return (*vocabulary)->suggest(word);
}

}  // namespace ks_index::db
