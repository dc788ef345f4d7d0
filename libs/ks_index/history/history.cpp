// The writing side of the history. Recording opens no transaction: each statement commits by
// itself, so a failure halfway leaves the earlier steps done (a `heard` count without its row, a
// new row without its day counter). The merge rules look only at the newest row of a table, which
// the index on `at` finds at once however long the history grows.
#include "ks_index/history/history.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ks_core/json.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "ks_index/history/stats.hpp"
#include "ks_sqlite/query.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::history {

using ks_core::json::JsonError;
using ks_core::json::Value;
using ks_core::json::Writer;

// The braces fill the members in declaration order (id, root, relative path, name). Three of them
// are strings, so reordering the fields of SoundRef would still compile and put the root in the
// wrong place.
SoundRef SoundRef::of(const ks_core::model::SoundFile& file, std::string library_root) {
  return SoundRef{file.id, std::move(library_root), file.rel_path, file.name};
}

double pitch_semitones(double rate) noexcept {
  // log2 gives minus infinity for 0 and NaN for a negative rate, so such rates leave here before
  // the logarithm.
  if (!std::isfinite(rate) || rate <= 0) return 0;
  // Scaling by 100 around the rounding keeps two decimals: a rate of 1.5 gives 7.01955, then
  // 701.955, rounded to 702, so 7.02. A rate of 2 gives 12 and 0.5 gives -12.
  return std::round(12.0 * std::log2(rate) * 100.0) / 100.0;
}

// The result is a view, not a string of its own, so the text passed in has to outlive it;
// record_search copies it into a std::string before binding.
std::string_view trimmed(std::string_view text) noexcept { return ks_core::text::trim(text); }

// ---- SpotDetails text ----

void write(Writer& w, const SpotDetails& d) {
  // Shared by the four optional strings. The key spellings below are repeated in
  // read_spot_details, which skips keys it does not know: a key renamed on one side alone would
  // read back as its default without an error.
  const auto text = [](Writer& out, const std::string& s) { out.string(s); };
  w.begin_object();
  w.key("kind").string(d.kind);
  w.key("rangeIn").integer(d.range_in);
  w.key("rangeOut").integer(d.range_out);
  w.key("repeat").boolean(d.repeat);
  w.key("copies").integer(d.copies);
  w.key("fadeIn").integer(d.fade_in);
  w.key("fadeOut").integer(d.fade_out);
  w.key("fadePlacement").string(d.fade_placement);
  w.key("crossfade").integer(d.crossfade);
  w.key("fadeInPreset").optional(d.fade_in_preset, text);
  w.key("fadeOutPreset").optional(d.fade_out_preset, text);
  w.key("crossfadePreset").optional(d.crossfade_preset, text);
  w.key("swapLr").boolean(d.swap_lr);
  w.key("reverse").boolean(d.reverse);
  // Written as a float because widening to double first would spell out the conversion: 0.1f would
  // become 0.10000000149011612.
  w.key("normalizeDbfs").optional(d.normalize_dbfs, [](Writer& out, float v) { out.number_f32(v); });
  w.key("envelopeMs").integer(d.envelope_ms);
  w.key("envelopeShape").optional(d.envelope_shape, text);
  w.key("pitchSemitones").number(d.pitch_semitones);
  w.end_object();
}

std::string json_text(const SpotDetails& details) {
  Writer w;
  write(w, details);
  return std::move(w).take();
}

namespace {

// One field of a details text into its member; the member's type says what is accepted.
template <class T>
std::expected<void, JsonError> read_field(const Value& v, std::string_view what, T& out) {
  // The branches are chosen at compile time from the member's type. The last one treats whatever
  // is left as an integer, so a member of another type needs a branch of its own before it.
  if constexpr (std::is_same_v<T, std::string>) {
    auto s = ks_core::json::as_string(v, what);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto b = ks_core::json::as_bool(v, what);
    if (!b) return std::unexpected(b.error());
    out = *b;
  } else if constexpr (std::is_same_v<T, double>) {
    auto d = ks_core::json::as_double(v, what);
    if (!d) return std::unexpected(d.error());
    out = *d;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // Null is accepted just for the optional members and clears them. For the other types it
    // reaches the typed reader, which refuses it.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    // Read through the plain string case into a local, so a failed read leaves the member as it
    // was.
    std::string s;
    if (auto r = read_field(v, what, s); !r) return r;
    out = std::move(s);
  } else if constexpr (std::is_same_v<T, std::optional<float>>) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    double d = 0;
    if (auto r = read_field(v, what, d); !r) return r;
    // Converting a double beyond the float range is undefined; such a target is an infinity.
    constexpr double kMax = std::numeric_limits<float>::max();
    // The largest float is about 3.4e38, so 1e39 becomes plus infinity and -1e39 minus infinity,
    // while a value in between is narrowed to the nearest float.
    if (d > kMax) out = std::numeric_limits<float>::infinity();
    else if (d < -kMax) out = -std::numeric_limits<float>::infinity();
    else out = static_cast<float>(d);
  } else {
    // T carries the width of the member: 4294967296 fails for the 32-bit `copies` but fits the
    // 64-bit `rangeIn`.
    auto n = ks_core::json::as_integer<T>(v, what);
    if (!n) return std::unexpected(n.error());
    out = *n;
  }
  return {};
}

}  // namespace

std::expected<SpotDetails, JsonError> read_spot_details(std::string_view text) {
  auto doc = ks_core::json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  // Valid JSON that is not an object, such as [] or null, is an error too and does not read as a
  // set of defaults.
  if (!doc->is_object()) return std::unexpected(ks_core::json::value_error(JsonError::Kind::wrong_type, "details"));
  // Starts from the member defaults; the loop overwrites just the keys present in the text, which
  // is how a missing key keeps its default.
  SpotDetails d;
  for (const auto& [key, v] : doc->items()) {
    // A default-constructed expected holds success, so a key that matches no branch leaves `r`
    // good and is passed over.
    std::expected<void, JsonError> r;
    if (key == "kind") r = read_field(v, key, d.kind);
    else if (key == "rangeIn") r = read_field(v, key, d.range_in);
    else if (key == "rangeOut") r = read_field(v, key, d.range_out);
    else if (key == "repeat") r = read_field(v, key, d.repeat);
    else if (key == "copies") r = read_field(v, key, d.copies);
    else if (key == "fadeIn") r = read_field(v, key, d.fade_in);
    else if (key == "fadeOut") r = read_field(v, key, d.fade_out);
    else if (key == "fadePlacement") r = read_field(v, key, d.fade_placement);
    else if (key == "crossfade") r = read_field(v, key, d.crossfade);
    else if (key == "fadeInPreset") r = read_field(v, key, d.fade_in_preset);
    else if (key == "fadeOutPreset") r = read_field(v, key, d.fade_out_preset);
    else if (key == "crossfadePreset") r = read_field(v, key, d.crossfade_preset);
    else if (key == "swapLr") r = read_field(v, key, d.swap_lr);
    else if (key == "reverse") r = read_field(v, key, d.reverse);
    else if (key == "normalizeDbfs") r = read_field(v, key, d.normalize_dbfs);
    else if (key == "envelopeMs") r = read_field(v, key, d.envelope_ms);
    else if (key == "envelopeShape") r = read_field(v, key, d.envelope_shape);
    else if (key == "pitchSemitones") r = read_field(v, key, d.pitch_semitones);
    // The first bad value ends the read and the half-filled details are dropped, so a caller gets
    // a complete set or an error. The history list turns that error into empty details.
    if (!r) return std::unexpected(r.error());
  }
  return d;
}

// ---- record JSON forms ----

void write(Writer& w, const SoundRef& s) {
  w.begin_object();
  w.key("fileId").integer(s.file_id);
  w.key("libraryRoot").string(s.library_root);
  w.key("relPath").string(s.rel_path);
  w.key("name").string(s.name);
  w.end_object();
}

void write(Writer& w, const SpotRecord& s) {
  w.begin_object();
  // A key must be followed directly by its value, here the nested object that the SoundRef
  // overload writes. The same pairing holds for the channels and the details below.
  w.key("sound");
  write(w, s.sound);
  w.key("selectionStart").integer(s.selection_start);
  w.key("selectionEnd").integer(s.selection_end);
  w.key("syncPoint").integer(s.sync_point);
  w.key("mode").string(s.mode);
  w.key("channels");
  s.channels.write(w);
  w.key("session").string(s.session);
  w.key("track").string(s.track);
  w.key("cursor").integer(s.cursor);
  w.key("sampleRate").integer(s.sample_rate);
  w.key("frameRate").number(s.frame_rate);
  w.key("renderPath").string(s.render_path);
  w.key("details");
  write(w, s.details);
  w.end_object();
}

// ---- merge rule of searches ----

namespace {

// The filter set with its query left out, for comparing the other fields.
ks_core::filter::FilterSet without_query(const ks_core::filter::FilterSet& f) {
  // Clearing the query in a copy lets continues_search compare whole filter sets with their own
  // operator, so this code needs no list of the fields that count.
  ks_core::filter::FilterSet out = f;
  out.query.clear();
  return out;
}

// The limit is inclusive: a gap of exactly 3000 ms still merges, 3001 ms does not.
constexpr std::int64_t kTypingWindowMs = 3000;

}  // namespace

// With equal filters, "ra" at 1000 followed by "rain" at 3500 merges, the gap being 2500. The same
// "rain" at 4001 starts a new entry, and so does "wind" at any moment, since neither text begins
// with the other.
bool continues_search(const ks_core::filter::FilterSet& previous, std::int64_t previous_at,
                      const ks_core::filter::FilterSet& next, std::int64_t next_at) {
  if (without_query(previous) != without_query(next)) return false;
  const std::string a = ks_core::text::search_key(trimmed(previous.query));
  const std::string b = ks_core::text::search_key(trimmed(next.query));
  // Tested before the time limit, so repeating the latest search an hour later refreshes its row
  // and adds no second one.
  if (a == b) return true;
  // Saturating difference: moments near the 64-bit limits must not wrap into the window.
  std::int64_t gap = 0;
  // The builtin returns true when the exact difference does not fit. The replacement keeps the
  // sign: a huge forward gap becomes the maximum and fails the limit, a huge backward one becomes
  // the minimum and passes it.
  if (__builtin_sub_overflow(next_at, previous_at, &gap))
    gap = next_at > previous_at ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  if (gap > kTypingWindowMs) return false;
  // Both directions are tried because the user may type on ("ra" to "rain") or delete ("rain" to
  // "ra"). An empty key is a prefix of any text, so a search by filters alone is continued by the
  // first letters typed within the window.
  return b.starts_with(a) || a.starts_with(b);
}

}  // namespace ks_index::history

namespace ks_index::db {
namespace {

using history::HistoryEvent;

// Positions are unsigned in the records but signed in SQLite: the largest ones are stored as
// the largest signed value.
std::int64_t stored(std::uint64_t v) noexcept { return ks_core::saturating_cast<std::int64_t>(v); }

// The newest row of a history table as the statement selects it: (id, a number, a text).
using Newest = std::tuple<std::int64_t, std::int64_t, std::string>;
// The outer expected reports a database failure, the inner optional an empty table. The statement
// must select two integers and a text in that order; the second integer is file_id for listens and
// `at` for searches.
std::expected<std::optional<Newest>, IndexError> newest(ks_sqlite::Connection& conn, std::string_view sql) {
  return statement::one<Newest>(conn, sql, [](const ks_sqlite::Row& row) -> std::expected<Newest, ks_sqlite::Error> {
    ks_sqlite::Columns c(row);
    const auto id = c.next<std::int64_t>();
    if (!id) return std::unexpected(id.error());
    const auto number = c.next<std::int64_t>();
    if (!number) return std::unexpected(number.error());
    auto text = c.next<std::string>();
    if (!text) return std::unexpected(text.error());
    return Newest{*id, *number, std::move(*text)};
  });
}

std::expected<void, IndexError> record_listen(Index& index, const HistoryEvent::Listen& e) {
  const history::SoundRef& s = e.sound;
  auto& conn = index.connection();
  // Must run before the row is inserted or moved below: afterwards the query would find this very
  // listen and the sound would not be counted. Listening to A, B and A again on one day leaves
  // three rows but raises `heard` twice.
  const auto seen = statement::scalar<std::int64_t>(
      conn, "SELECT 1 FROM history_listens\n                 WHERE at >= ?1 AND file_id = ?2 AND rel_path = ?3 LIMIT 1",
      stats::day_start(e.at), s.file_id, s.rel_path);
  if (!seen) return std::unexpected(seen.error());
  if (!*seen)
    if (auto b = stats::bump(conn, e.at, stats::DayCounter::heard); !b) return b;
  // Rows with the same moment are ordered by id, so the one with the higher id counts as the
  // newest.
  const auto latest =
      newest(conn, "SELECT id, file_id, rel_path FROM history_listens ORDER BY at DESC, id DESC LIMIT 1");
  if (!latest) return std::unexpected(latest.error());
  if (*latest) {
    const auto& [id, file_id, rel_path] = **latest;
    // Listening again to the newest sound moves its row to the new moment instead of adding one.
    // The root and the name are not compared, and they keep their stored values.
    if (file_id == s.file_id && rel_path == s.rel_path) {
      const auto moved = statement::execute(conn, "UPDATE history_listens SET at = ?2 WHERE id = ?1", id, e.at);
      if (!moved) return std::unexpected(moved.error());
      return {};
    }
  }
  const auto inserted = statement::execute(conn,
                                           "INSERT INTO history_listens (at, file_id, library_root, rel_path, name)\n  "
                                           "           VALUES (?1, ?2, ?3, ?4, ?5)",
                                           e.at, s.file_id, s.library_root, s.rel_path, s.name);
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

std::expected<void, IndexError> record_search(Index& index, const HistoryEvent::Search& e) {
  // A search without any filter leaves neither a row nor a count.
  if (ks_core::filter::is_empty(e.filter)) return {};
  // The JSON keeps the query as it was typed, while the `query` column gets the trimmed text. That
  // does no harm to merging, since continues_search trims both sides itself.
  const std::string filter_json = ks_core::filter::json_text(e.filter);
  const std::string query(history::trimmed(e.filter.query));
  const std::int64_t found = stored(e.found);
  auto& conn = index.connection();

  const auto latest =
      newest(conn, "SELECT id, at, filter_json FROM history_searches ORDER BY at DESC, id DESC LIMIT 1");
  if (!latest) return std::unexpected(latest.error());
  if (*latest) {
    const auto& [id, at, text] = **latest;
    // A damaged stored filter reads as the empty one rather than blocking new entries.
    const auto previous = ks_core::filter::read_filter_set_text(text).value_or(ks_core::filter::FilterSet{});
    // The comparison is with the moment stored last, and a merge moves that moment on. Typing "r",
    // "ra" and "rain" at 0, 2000 and 4000 ms therefore ends in one row, although the whole takes
    // longer than the window.
    if (history::continues_search(previous, at, e.filter, e.at)) {
      const auto merged = statement::execute(conn,
                                             "UPDATE history_searches SET at = ?2, query = ?3, filter_json = ?4,\n     "
                                             "                   found = ?5, capped = ?6 WHERE id = ?1",
                                             id, e.at, query, filter_json, found, e.capped);
      if (!merged) return std::unexpected(merged.error());
      // Returns without touching the day counter, so `searches` counts the entries added and not
      // the steps of typing that were merged into them.
      return {};
    }
  }
  if (auto r = statement::execute(conn,
                                  "INSERT INTO history_searches (at, query, filter_json, found, capped)\n             "
                                  "VALUES (?1, ?2, ?3, ?4, ?5)",
                                  e.at, query, filter_json, found, e.capped);
      !r)
    return std::unexpected(r.error());
  return stats::bump(conn, e.at, stats::DayCounter::searches);
}

// Spots are not merged: repeating the same spot adds another row and another count.
std::expected<void, IndexError> record_spot(Index& index, const HistoryEvent::Spot& e) {
  const history::SpotRecord& s = e.spot;
  const std::string channels_json = s.channels.to_json();
  const std::string details_json = history::json_text(s.details);
  // SQLite stores a NaN as NULL, which the NOT NULL column refuses: the whole spot row would be
  // lost over an unusable frame rate.
  const double frame_rate = std::isnan(s.frame_rate) ? 0.0 : s.frame_rate;
  // The seventeen values are bound by position and must follow the column list. The four positions
  // go through stored(), so 18446744073709551615 is kept as 9223372036854775807.
  const auto inserted = statement::execute(
      index.connection(),
      "INSERT INTO history_spots (at, file_id, library_root, rel_path, name,\n"
      "                selection_start, selection_end, sync_point, mode, channels_json,\n"
      "                session, track, cursor, sample_rate, frame_rate, render_path, details_json)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
      e.at, s.sound.file_id, s.sound.library_root, s.sound.rel_path, s.sound.name, stored(s.selection_start),
      stored(s.selection_end), stored(s.sync_point), s.mode, channels_json, s.session, s.track, stored(s.cursor),
      s.sample_rate, frame_rate, s.render_path, details_json);
  if (!inserted) return std::unexpected(inserted.error());
  // `repeat` matters just for a fill. A kind other than "fill", an empty one included, counts as a
  // sync spot even when `repeat` is set.
  const stats::DayCounter counter =
      s.details.kind == "fill" ? (s.details.repeat ? stats::DayCounter::spots_repeat : stats::DayCounter::spots_fill)
                               : stats::DayCounter::spots_sync;
  return stats::bump(index.connection(), e.at, counter);
}

}  // namespace

// The visitor has one overload for each kind of event, so a new alternative in HistoryEvent
// without an overload here does not compile.
std::expected<void, IndexError> Index::record(const history::HistoryEvent& event) {
  struct Visitor {
    Index& index;
    std::expected<void, IndexError> operator()(const HistoryEvent::Listen& e) const { return record_listen(index, e); }
    std::expected<void, IndexError> operator()(const HistoryEvent::Search& e) const { return record_search(index, e); }
    std::expected<void, IndexError> operator()(const HistoryEvent::Spot& e) const { return record_spot(index, e); }
    // An export leaves no history row; the day counter is its whole record.
    std::expected<void, IndexError> operator()(const HistoryEvent::Export& e) const {
      return stats::bump(index.connection(), e.at, stats::DayCounter::exports);
    }
  };
  return std::visit(Visitor{*this}, event.value);
}

// An entry exactly at `before` stays, matching the inclusive `at >=` of the reading queries. No
// transaction is opened here: if a later DELETE fails, the caller gets the error and not the
// number of rows already removed. The day counters are not touched.
std::expected<std::uint64_t, IndexError> Index::purge_history(std::int64_t before) {
  static constexpr std::array<std::string_view, 3> kStatements = {
      "DELETE FROM history_listens WHERE at < ?1",
      "DELETE FROM history_searches WHERE at < ?1",
      "DELETE FROM history_spots WHERE at < ?1",
  };
  std::uint64_t removed = 0;
  for (const std::string_view sql : kStatements) {
    const auto n = statement::execute(conn_, sql, before);
    if (!n) return std::unexpected(n.error());
    // The count is signed, and a negative one cast directly would become a huge unsigned number:
    // -1 would add 18446744073709551615.
    removed += static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
  }
  return removed;
}

// Returns the ids as they were recorded, without checking them against the catalogue, so negative
// ids of outside files can be among them. A listen exactly at `since` is included, and the order
// is unspecified.
std::expected<std::vector<ks_core::model::FileId>, IndexError> Index::heard_since(std::int64_t since) {
  return statement::rows<ks_core::model::FileId>(
      conn_, "SELECT DISTINCT file_id FROM history_listens WHERE at >= ?1",
      [](const ks_sqlite::Row& row) { return row.get<std::int64_t>(0); }, since);
}

}  // namespace ks_index::db
