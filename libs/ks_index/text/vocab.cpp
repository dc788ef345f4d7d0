/*
 * Draws a table of Latin words from the full-text index and serves suggestions from an in-memory
 * copy of it. A refresh refills the table and raises a version in `meta`; a reader compares that
 * version with the one its copy was built under and rereads the words only when they differ. Table
 * and version must therefore change in one transaction, which Index::refresh_vocabulary opens.
 */
#include "ks_index/text/vocab.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_core/numeric.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/schema.hpp"
#include "ks_index/catalogue/statement.hpp"

namespace ks_index::vocab {

std::expected<std::uint64_t, IndexError> refresh(ks_sqlite::Connection& conn) {
  // Emptied first, so words that have left the index do not linger.
  if (auto r = statement::checked(conn.exec("DELETE FROM vocab")); !r) return std::unexpected(r.error());
  // The counts of the two columns are added: a word in 3 names and 2 descriptions gets 5, even
  // where the files are the same. The GLOB matches a term with any character outside a to z, so
  // its negation drops "mp3" and Russian words; the length test drops "fx".
  const auto words = statement::execute(conn,
                                        "INSERT INTO vocab (word, files)\n"
                                        "         SELECT term, SUM(doc) FROM fts_terms\n"
                                        "         WHERE col IN ('name', 'description')\n"
                                        "           AND length(term) >= ?1\n"
                                        "           AND term NOT GLOB '*[^a-z]*'\n"
                                        "         GROUP BY term",
                                        3);
  if (!words) return std::unexpected(words.error());
  if (auto r = statement::execute(conn,
                                  "INSERT INTO meta (key, value) VALUES (?1, '1')\n"
                                  "         ON CONFLICT(key) DO UPDATE SET value = CAST(value AS INTEGER) + 1",
                                  kVersionKey);
      !r)
    return std::unexpected(r.error());
  return ks_core::saturating_cast<std::uint64_t>(*words);
}

std::expected<std::string, IndexError> version(ks_sqlite::Connection& conn) {
  auto stored = schema::meta_value(conn, kVersionKey);
  if (!stored) return std::unexpected(stored.error());
  return std::move(*stored).value_or(std::string());
}

}  // namespace ks_index::vocab

namespace ks_index::db {

std::expected<std::uint64_t, IndexError> Index::refresh_vocabulary() {
  auto tx = statement::checked(ks_sqlite::Transaction::write(conn_));
  if (!tx) return std::unexpected(tx.error());
  const auto words = vocab::refresh(conn_);
  if (!words) return std::unexpected(words.error());  // the guard rolls back; the cache stays
  if (auto r = statement::checked(tx->commit()); !r) return std::unexpected(r.error());
  // Dropped only after the commit; after a failure the cached copy still agrees with the table.
  vocabulary_cache_.reset();
  return *words;
}

std::expected<std::shared_ptr<const ks_glossary::translit::Vocabulary>, IndexError> Index::vocabulary() {
  // The version is read before the words. If another connection refreshes in between, newer words
  // are kept under the older version and the next call rereads them; the reverse order could keep
  // old words under the new version.
  auto current = vocab::version(conn_);
  if (!current) return std::unexpected(current.error());
  if (vocabulary_cache_ && vocabulary_cache_->version == *current) return vocabulary_cache_->vocabulary;

  using Word = std::pair<std::string, std::int64_t>;  // a word and the files it is in
  const auto words = statement::rows<Word>(conn_, "SELECT word, files FROM vocab",
                                           [](const ks_sqlite::Row& row) -> std::expected<Word, ks_sqlite::Error> {
                                             auto word = row.get<std::string>(0);
                                             if (!word) return std::unexpected(word.error());
                                             const auto files = row.get<std::int64_t>(1);
                                             if (!files) return std::unexpected(files.error());
                                             return Word(std::move(*word), *files);
                                           });
  if (!words) return std::unexpected(words.error());
  auto built = std::make_shared<const ks_glossary::translit::Vocabulary>(*words);
  // The vocabulary is shared, so a caller still holding the previous one can go on using it after
  // this replacement.
  vocabulary_cache_ = VocabularyCache{std::move(*current), built};
  return built;
}

// A vocabulary that cannot be read costs only the suggestions: the failure is logged and the list
// is empty.
std::vector<std::string> Index::suggestions(std::string_view word) {
  const auto vocabulary = this->vocabulary();
  if (!vocabulary) {
    ks_core::log::warn("ks_index::vocab", "словарь слов индекса не читается",
                       {{"error", vocabulary.error().display()}});
    return {};
  }
  return (*vocabulary)->suggest(word);
}

}  // namespace ks_index::db
