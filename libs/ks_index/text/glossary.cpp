/*
 * Keeps the user's glossary pairs in `glossary_user` in step with the handle's in-memory glossary
 * and the stems in the full-text rows. A change first gathers the Russian stems of the entries it
 * touches, while glossary_ still shows the old state, then writes its rows inside a write
 * transaction. apply_glossary_change next reloads glossary_ from those uncommitted rows, adds the
 * stems of the new state and recomputes the matching full-text rows. finish commits it all, or
 * rolls back and reloads. Stems gathered only after the reload would miss files that were found
 * through forms the change removed.
 */
#include "ks_index/text/glossary.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ks_core/clock.hpp"
#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_glossary/builtin.hpp"
#include "ks_glossary/morph.hpp"
#include "ks_glossary/tsv.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "ks_index/text/fts.hpp"

namespace ks_index::glossary {
namespace {

constexpr std::string_view kTarget = "ks_index::glossary";
constexpr std::string_view kDelete = "DELETE FROM glossary_user WHERE key = ?1";

using ks_core::text::trim;

// A side of a pair as stored: its forms joined by ", ".
std::string joined_forms(std::span<const std::string> forms) { return fmt::to_string(fmt::join(forms, ", ")); }

// The end of a glossary change whose pairs and full-text rows `tx` holds: both are committed
// together, so no crash leaves one without the other. After a failure nothing is stored, and the
// handle's glossary, already read with the change, is read again as stored.
std::expected<void, IndexError> finish(db::Index& index, ks_sqlite::Transaction& tx,
                                       std::expected<void, IndexError> applied) {
  // The commit's own failure joins the failure of the change, so both reach the same cleanup and
  // success is returned only for committed rows.
  if (applied) applied = statement::checked(tx.commit());
  if (!applied) {
    // The rollback has to come before the reload: the reload reads through the same connection and
    // would otherwise see the uncommitted pairs again.
    tx.rollback();
    (void)index.reload_glossary();  // on failure the changed pairs stay in the handle's glossary
  }
  // The error returned is that of the change or the commit; a failing reload does not replace it.
  return applied;
}

}  // namespace

std::string key_of(std::string_view text) { return ks_core::text::search_key(trim(text)); }

void write(ks_core::json::Writer& w, const GlossaryPage& page) {
  w.begin_object();
  w.key("entries").begin_array();
  for (const auto& entry : page.entries) ks_glossary::write_json(w, entry);
  w.end_array();
  w.key("total").integer(page.total);
  w.key("pairs").integer(page.pairs);
  w.key("terms").integer(page.terms);
  w.end_object();
}

void write(ks_core::json::Writer& w, const ImportProblem& problem) {
  w.begin_object();
  w.key("line").integer(problem.line);
  w.key("reason").string(problem.reason);
  w.end_object();
}

void write(ks_core::json::Writer& w, const ImportReport& report) {
  w.begin_object();
  w.key("added").integer(report.added);
  w.key("replaced").integer(report.replaced);
  w.key("problems").begin_array();
  for (const auto& problem : report.problems) write(w, problem);
  w.end_array();
  w.end_object();
}

std::expected<std::vector<ks_glossary::Pair>, IndexError> load_user_pairs(ks_sqlite::Connection& conn) {
  auto stmt = statement::checked(conn.prepare("SELECT ru, en FROM glossary_user ORDER BY key"));
  // The rows are collected before any is parsed, so a database error ends the load with no pairs,
  // while a row that does not parse costs only itself.
  if (!stmt) return std::unexpected(stmt.error());
  using Texts = std::pair<std::string, std::string>;  // the Russian side, the English side
  const auto stored =
      statement::rows<Texts>(*stmt, [](const ks_sqlite::Row& row) -> std::expected<Texts, ks_sqlite::Error> {
        auto ru = row.get<std::string>(0);
        if (!ru) return std::unexpected(ru.error());
        auto en = row.get<std::string>(1);
        if (!en) return std::unexpected(en.error());
        return Texts(std::move(*ru), std::move(*en));
      });
  if (!stored) return std::unexpected(stored.error());
  std::vector<ks_glossary::Pair> pairs;
  for (const auto& [ru, en] : *stored) {
    auto pair = ks_glossary::Pair::parse(ru, en);
    if (!pair) {
      // Written by an older program or by hand: left in the table, never a reason to fail.
      ks_core::log::warn(kTarget, "своя пара словаря не читается", {{"error", pair.error().display()}, {"ru", ru}});
      continue;
    }
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

std::expected<void, IndexError> upsert(ks_sqlite::Connection& conn, std::string_view key, std::string_view ru_text,
                                       std::string_view en_text) {
  // A clock set before 1970 gives a negative time, which is stored as 0.
  const std::int64_t now = std::max<std::int64_t>(ks_core::clock::unix_millis(), 0);
  // A key already present keeps its single row with the texts and time replaced, so callers need
  // not check for it first.
  if (auto r = statement::execute(conn,
                                  "INSERT INTO glossary_user (key, ru, en, updated_at) VALUES (?1, ?2, ?3, ?4)\n"
                                  "         ON CONFLICT(key) DO UPDATE SET ru = excluded.ru, en = excluded.en,\n"
                                  "             updated_at = excluded.updated_at",
                                  key, ru_text, en_text, now);
      !r)
    return std::unexpected(r.error());
  return {};
}

void Stems::add(std::string stem) {
  if (stem.empty() || seen_.contains(stem)) return;
  // The copy goes into seen_ before the string is moved into list_; the other order would record a
  // moved-from string and let duplicates through.
  seen_.insert(stem);
  list_.push_back(std::move(stem));
}

void Stems::add_forms(std::span<const std::string> forms) {
  for (const auto& form : forms) add(ks_glossary::morph::stem(form));
}

// The lookup set holds views into `keys`, so `keys` must stay unchanged during the call. An entry
// is matched by its first Russian form alone, but the stems of all its Russian forms are added,
// since any of them may stand in a file's text. No keys means no pass over the entries.
void add_stems_of_keys(std::span<const ks_glossary::Entry> entries, std::span<const std::string> keys, Stems& stems) {
  if (keys.empty()) return;
  const std::unordered_set<std::string_view> wanted(keys.begin(), keys.end());
  for (const auto& entry : entries)
    if (!entry.ru.empty() && wanted.contains(key_of(entry.ru.front()))) stems.add_forms(entry.ru);
}

}  // namespace ks_index::glossary

namespace ks_index::db {

using glossary::joined_forms;

// The matches are pointers to entries, copied here so that the page stays valid after a later
// change replaces glossary_. `total` counts matches beyond `limit`, whereas `pairs` and `terms`
// describe the whole glossary whatever the search text.
glossary::GlossaryPage Index::glossary_find(std::string_view text, std::size_t limit) const {
  const auto found = glossary_.find(text, limit);
  glossary::GlossaryPage page;
  page.entries.reserve(found.matches.size());
  for (const auto* entry : found.matches) page.entries.push_back(*entry);
  page.total = found.total;
  const auto& entries = glossary_.entries();
  page.pairs =
      static_cast<std::uint64_t>(std::count_if(entries.begin(), entries.end(), [](const ks_glossary::Entry& e) {
        return e.origin != ks_glossary::Origin::hidden;
      }));
  page.terms = glossary_.term_count();
  return page;
}

std::expected<void, IndexError> Index::set_glossary_pair(const ks_glossary::Pair& pair,
                                                         std::optional<std::string_view> previous_key) {
  // Only a pair that reads back from its stored text is stored: any other row is skipped at every
  // load, and one with a NUL made the full-text refresh of every later change fail.
  const std::string ru_text = joined_forms(pair.ru), en_text = joined_forms(pair.en);
  const auto checked = ks_glossary::Pair::parse(ru_text, en_text);
  if (!checked) return std::unexpected(IndexError::invalid(checked.error().display()));
  // The key comes from the parsed-back text, so it is the key a later load computes for this row.
  const std::string key = checked->key();
  // Both ends of a rename are affected: moving a pair from key "гром" to "гроза" gives the keys
  // {"гроза", "гром"}, and the entries of both lend their stems. An edit that keeps the key lists
  // it once.
  std::vector<std::string> keys{key};
  std::optional<std::string> previous;
  if (previous_key) {
    previous = glossary::key_of(*previous_key);
    if (*previous != key) keys.push_back(*previous);
  }
  glossary::Stems stems;
  // Runs before the write, while glossary_ still holds the old entries; their stems find the rows
  // carrying translations that are about to go.
  glossary::add_stems_of_keys(glossary_.entries(), keys, stems);
  stems.add_forms(pair.ru);

  auto tx = statement::checked(ks_sqlite::Transaction::write(conn_));
  if (!tx) return std::unexpected(tx.error());
  {
    // Only a changed key removes the old row; with an unchanged key the upsert below overwrites it
    // in place.
    if (previous && *previous != key) {
      if (auto r = statement::execute(conn_, glossary::kDelete, *previous); !r) return std::unexpected(r.error());
      // The built-in pair whose key the editor changed stays hidden instead of coming back.
      for (const auto& builtin : ks_glossary::builtin_pairs()) {
        if (builtin.key() != *previous) continue;
        // An empty English side is what marks the built-in pair as hidden. This goes in after the
        // delete, so the old key ends with this row alone.
        if (auto r = glossary::upsert(conn_, *previous, joined_forms(builtin.ru), ""); !r)
          return std::unexpected(r.error());
        break;
      }
    }
    // An error return up to here drops the transaction unfinished and so rolls it back; glossary_
    // has not been reloaded yet and still matches the table.
    if (auto r = glossary::upsert(conn_, key, ru_text, en_text); !r) return std::unexpected(r.error());
  }
  // The argument is evaluated first: the reload and the row refresh are done, uncommitted, before
  // finish decides between commit and rollback.
  return glossary::finish(*this, *tx, apply_glossary_change(std::move(stems).take(), keys));
}

// Deleting a row that replaced or hid a built-in pair brings that pair back. A key without a row
// is no error: the refresh and commit still run and the result is false.
std::expected<bool, IndexError> Index::remove_glossary_pair(std::string_view key_text) {
  const std::vector<std::string> keys{glossary::key_of(key_text)};
  glossary::Stems stems;
  glossary::add_stems_of_keys(glossary_.entries(), keys, stems);
  auto tx = statement::checked(ks_sqlite::Transaction::write(conn_));
  if (!tx) return std::unexpected(tx.error());
  const auto deleted = statement::execute(conn_, glossary::kDelete, keys.front());
  if (!deleted) return std::unexpected(deleted.error());
  if (auto r = glossary::finish(*this, *tx, apply_glossary_change(std::move(stems).take(), keys)); !r)
    return std::unexpected(r.error());
  return *deleted > 0;
}

std::expected<glossary::ImportReport, IndexError> Index::import_glossary(std::string_view text) {
  const auto parsed = ks_glossary::tsv::parse(text);
  glossary::ImportReport report;
  // Refused lines are only reported; the valid lines of the same text are still imported.
  for (const auto& bad : parsed.errors) report.problems.push_back({bad.line, ui(bad.error).wire()});
  std::vector<std::string> keys;
  keys.reserve(parsed.pairs.size());
  // keys[i] belongs to parsed.pairs[i]; the loop below relies on the two lists sharing one order.
  for (const auto& pair : parsed.pairs) keys.push_back(pair.key());
  glossary::Stems stems;
  glossary::add_stems_of_keys(glossary_.entries(), keys, stems);
  for (const auto& pair : parsed.pairs) stems.add_forms(pair.ru);

  auto tx = statement::checked(ks_sqlite::Transaction::write(conn_));
  if (!tx) return std::unexpected(tx.error());
  {
    auto exists = statement::checked(conn_.prepare("SELECT EXISTS(SELECT 1 FROM glossary_user WHERE key = ?1)"));
    if (!exists) return std::unexpected(exists.error());
    for (std::size_t i = 0; i < parsed.pairs.size(); ++i) {
      const auto& pair = parsed.pairs[i];
      // The check sees rows written earlier in this import. Two lines with the same new key
      // therefore count as one added and one replaced, and the later line's texts remain.
      const auto had = statement::scalar<bool>(*exists, keys[i]);
      if (!had) return std::unexpected(had.error());
      const bool had_row = had->value_or(false);  // EXISTS always gives its one row
      exists->reset();                            // the read is finished before the row is written
      if (auto r = glossary::upsert(conn_, keys[i], joined_forms(pair.ru), joined_forms(pair.en)); !r)
        return std::unexpected(r.error());
      ++(had_row ? report.replaced : report.added);
    }
  }
  // All lines share one transaction and one refresh, so a failure stores none of them and the
  // counts are dropped with the report.
  if (auto r = glossary::finish(*this, *tx, apply_glossary_change(std::move(stems).take(), keys)); !r)
    return std::unexpected(r.error());
  return report;
}

std::expected<std::string, IndexError> Index::export_glossary() {
  // Read from the table and not from glossary_, so built-in pairs are left out, as are rows that
  // do not parse.
  const auto pairs = glossary::load_user_pairs(conn_);
  if (!pairs) return std::unexpected(pairs.error());
  return ks_glossary::tsv::write(*pairs);
}

std::expected<void, IndexError> Index::reload_glossary() {
  const auto pairs = glossary::load_user_pairs(conn_);
  if (!pairs) return std::unexpected(pairs.error());
  // Assigned only after a successful read, so a failed reload leaves the previous glossary in use.
  glossary_ = ks_glossary::Glossary::with_user(*pairs);
  return {};
}

std::expected<void, IndexError> Index::refresh_translations_if_stale() {
  const auto stored = fts::stored_fingerprint(conn_);
  if (!stored) return std::unexpected(stored.error());
  // A catalogue with no stored fingerprint counts as stale and is rebuilt too.
  if (*stored && **stored == fts::builtin_fingerprint_text()) return {};

  const auto started = ks_core::clock::monotonic_ms();
  std::uint64_t rows = 0;
  {
    auto tx = statement::checked(ks_sqlite::Transaction::write(conn_));
    if (!tx) return std::unexpected(tx.error());
    // The rows are built from glossary_, so the user's pairs must be loaded before this. The
    // rebuild stores the new fingerprint in the same transaction, so an interrupted run leaves the
    // old one and the next call starts again.
    const auto written = fts::rebuild(conn_, glossary_);
    if (!written) return std::unexpected(written.error());
    if (auto r = statement::checked(tx->commit()); !r) return std::unexpected(r.error());
    rows = *written;
  }
  ks_core::log::info(glossary::kTarget, "словарь новый — поиск пересчитан",
                     {{"rows", rows}, {"took_ms", ks_core::clock::monotonic_ms() - started}});
  return {};
}

std::expected<void, IndexError> Index::apply_glossary_change(std::vector<std::string> stems,
                                                             std::span<const std::string> keys) {
  // Read inside the change's transaction: the pairs as the change leaves them.
  if (auto r = reload_glossary(); !r) return std::unexpected(r.error());
  // The entries as they stand now: a built-in pair that a removal brought back, for one.
  glossary::Stems all;
  for (auto& s : stems) all.add(std::move(s));
  // Suppose a user's row "гром" replaced a built-in pair "гром, раскат" and is removed. The old
  // entry gave only the stem of "гром"; the reloaded one adds that of "раскат", whose files need
  // their translations back.
  glossary::add_stems_of_keys(glossary_.entries(), keys, all);
  // Must follow the reload, because the rows are recomputed with glossary_ as it stands at this
  // point.
  if (auto r = fts::refresh_rows(conn_, glossary_, all.list()); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace ks_index::db
