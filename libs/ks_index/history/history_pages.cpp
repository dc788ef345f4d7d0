// The reading side of the history: one list at a time, newest first, narrowed by a text, each
// listen or spot joined to the catalogue's current record of its sound.
#include <filesystem>
#include <limits>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "ks_core/log.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "ks_index/history/history.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::history {

using ks_core::json::Writer;

// These words are both the "kind" of the page JSON and the input of kind_from_name.
std::string_view name(HistoryKind kind) noexcept {
  switch (kind) {
    case HistoryKind::listens: return "listens";
    case HistoryKind::searches: return "searches";
    case HistoryKind::spots: return "spots";
  }
  // Reached just for a value cast from outside the enumerators; Index::history answers such a
  // value with an empty list of listens, which agrees with this name.
  return "listens";
}

// Searches through name(), so the spellings exist in one place. The match is exact, and a new kind
// has to be added to this list to be found.
std::optional<HistoryKind> kind_from_name(std::string_view text) noexcept {
  for (const HistoryKind k : {HistoryKind::listens, HistoryKind::searches, HistoryKind::spots})
    if (name(k) == text) return k;
  return std::nullopt;
}

// The fields are folded here but the needle is not, so a caller must pass it through search_key
// first. Fields are tested one at a time: a needle cannot match across the end of one and the
// start of the next.
bool matches(std::string_view needle, std::span<const std::string_view> fields) {
  if (needle.empty()) return true;
  // Both sides are valid UTF-8 in NFC, so a byte match is a match of whole characters.
  for (const std::string_view field : fields)
    if (ks_core::text::search_key(field).find(needle) != std::string::npos) return true;
  return false;
}

namespace {

void write_file(Writer& w, const std::optional<ks_core::model::SoundFile>& file) {
  w.optional(file, [](Writer& out, const ks_core::model::SoundFile& f) { ks_core::model::write(out, f); });
}

// The three write_entry overloads share a name so that the generic lambda in the page writer can
// pick one by the entry's type.
void write_entry(Writer& w, const ListenEntry& e) {
  w.begin_object();
  w.key("id").integer(e.id);
  w.key("at").integer(e.at);
  w.key("sound");
  write(w, e.sound);
  w.key("file");
  write_file(w, e.file);
  w.end_object();
}

void write_entry(Writer& w, const SearchEntry& e) {
  w.begin_object();
  w.key("id").integer(e.id);
  w.key("at").integer(e.at);
  w.key("filter");
  ks_core::filter::write(w, e.filter);
  w.key("found").integer(e.found);
  w.key("capped").boolean(e.capped);
  w.end_object();
}

void write_entry(Writer& w, const SpotEntry& e) {
  w.begin_object();
  w.key("id").integer(e.id);
  w.key("at").integer(e.at);
  w.key("spot");
  write(w, e.spot);
  w.key("file");
  write_file(w, e.file);
  w.end_object();
}

}  // namespace

void write(Writer& w, const HistoryPage& page) {
  w.begin_object();
  // The kind comes from the index of the variant, so an empty list still names itself correctly.
  // It relies on HistoryKind and the variant listing their alternatives in the same order.
  w.key("kind").string(name(page.kind()));
  w.key("entries").begin_array();
  std::visit(
      [&w](const auto& entries) {
        for (const auto& e : entries) write_entry(w, e);
      },
      page.entries);
  w.end_array();
  w.end_object();
}

std::string json_text(const HistoryPage& page) {
  Writer w;
  write(w, page);
  return std::move(w).take();
}

}  // namespace ks_index::history

namespace ks_index::db {
namespace {

using history::HistoryKind;
using history::ListenEntry;
using history::SearchEntry;
using history::SoundRef;
using history::SpotEntry;
using ks_core::saturating_cast;
using ks_sqlite::Row;

constexpr std::string_view kTarget = "ks_index::history";

// Reads the columns of one row in order into the given places; the first failing read is the
// row's error.
class Columns {
 public:
  // Holds the row by reference, so the reader must not outlive the row it was made from.
  explicit Columns(const Row& row) : row_(row) {}
  // Returns itself so that reads can be chained as c(a)(b)(c). The calls run left to right, one
  // column each, so the chain must follow the order of the SELECT list.
  template <class T>
  Columns& operator()(T& out) {
    // After a failure the remaining places keep their values and the first error is preserved, so
    // a reader checks error() once, after the whole chain.
    if (error_) {
      ++next_;
      return *this;
    }
    auto v = row_.get<T>(next_++);
    if (!v) error_ = std::move(v.error());
    else out = std::move(*v);
    return *this;
  }
  [[nodiscard]] const std::optional<ks_sqlite::Error>& error() const { return error_; }

 private:
  const Row& row_;
  int next_ = 0;
  std::optional<ks_sqlite::Error> error_;
};

std::expected<ListenEntry, ks_sqlite::Error> read_listen(const Row& row) {
  ListenEntry e;
  Columns c(row);
  c(e.id)(e.at)(e.sound.file_id)(e.sound.library_root)(e.sound.rel_path)(e.sound.name);
  if (const auto& err = c.error()) return std::unexpected(*err);
  return e;
}

// Keeps the filter as raw text: parsing it is left to Index::history, which can skip a single
// unreadable row, whereas an error from the row reader is reported as a failed read.
struct SearchRow {
  std::int64_t id = 0, at = 0, found = 0;
  std::string filter_json;
  bool capped = false;
};

std::expected<SearchRow, ks_sqlite::Error> read_search(const Row& row) {
  SearchRow s;
  Columns c(row);
  c(s.id)(s.at)(s.filter_json)(s.found)(s.capped);
  if (const auto& err = c.error()) return std::unexpected(*err);
  return s;
}

std::expected<SpotEntry, ks_sqlite::Error> read_spot(const Row& row) {
  SpotEntry e;
  auto& s = e.spot;
  // SQLite integers are signed 64-bit, so the positions and the rate are read into signed locals
  // first and converted once the whole row has been read.
  std::int64_t start = 0, end = 0, sync = 0, cursor = 0, rate = 0;
  std::string channels_json, details_json;
  Columns c(row);
  c(e.id)(e.at)(s.sound.file_id)(s.sound.library_root)(s.sound.rel_path)(s.sound.name)(start)(end)(sync)(s.mode)(
      channels_json)(s.session)(s.track)(cursor)(rate)(s.frame_rate)(s.render_path)(details_json);
  if (const auto& err = c.error()) return std::unexpected(*err);
  // A rate outside 0 to 4294967295 is an error of the row, because the cast below would otherwise
  // wrap it: 4294967296 would turn into 0.
  if (rate < 0 || rate > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(ks_sqlite::Error{ks_sqlite::Error::Kind::column_type, SQLITE_MISMATCH,
                                            "sample_rate вне диапазона: " + std::to_string(rate)});
  // A negative stored position becomes 0 instead of wrapping to a huge sample number.
  s.selection_start = saturating_cast<std::uint64_t>(start);
  s.selection_end = saturating_cast<std::uint64_t>(end);
  s.sync_point = saturating_cast<std::uint64_t>(sync);
  s.cursor = saturating_cast<std::uint64_t>(cursor);
  s.sample_rate = static_cast<std::uint32_t>(rate);
  // Damaged choices or details are shown as empty rather than hiding the spot.
  s.channels = ks_core::channels::ChannelPick::read(channels_json).value_or(ks_core::channels::ChannelPick{});
  s.details = history::read_spot_details(details_json).value_or(history::SpotDetails{});
  return e;
}

}  // namespace

std::expected<std::optional<ks_core::model::SoundFile>, IndexError> Index::resolve(const SoundRef& sound) {
  auto by_id = file(sound.file_id);
  if (!by_id) return std::unexpected(by_id.error());
  // An id is trusted only if the path and then the root agree as well, since an id alone may now
  // belong to another file. The root costs a further lookup and is fetched after the path has
  // matched.
  if (*by_id && (*by_id)->rel_path == sound.rel_path) {
    const auto root = library_root((*by_id)->library_id);
    if (!root) return std::unexpected(root.error());
    if (*root == sound.library_root) return by_id;
  }
  // The id is gone or now names another file: look the sound up where it was.
  const auto library = library_by_root(std::filesystem::path(sound.library_root));
  if (!library) return std::unexpected(library.error());
  // A root that belongs to no library is an ordinary outcome, not an error: the entry is still
  // listed, with its file as null.
  if (!*library) return std::optional<ks_core::model::SoundFile>{};
  return file_by_rel_path((*library)->id, sound.rel_path);
}

std::expected<history::HistoryPage, IndexError> Index::history(HistoryKind kind, std::int64_t since,
                                                               std::string_view query) {
  // Computed once for all rows. A query of nothing but white space is trimmed to an empty needle,
  // which matches() lets through everywhere.
  const std::string needle = ks_core::text::search_key(history::trimmed(query));
  switch (kind) {
    case HistoryKind::listens: {
      // The statement has no LIMIT because the text is matched in C++ on search keys: a limit in
      // SQL would cut the list before the narrowing and could lose older matches. All rows since
      // `since` are therefore read first.
      auto rows =
          statement::rows<ListenEntry>(conn_,
                                       "SELECT id, at, file_id, library_root, rel_path, name FROM history_listens\n"
                                       "             WHERE at >= ?1 ORDER BY at DESC, id DESC",
                                       read_listen, since);
      if (!rows) return std::unexpected(rows.error());
      std::vector<ListenEntry> page;
      for (auto& e : *rows) {
        if (page.size() >= history::kPageLimit) break;
        const std::string_view fields[] = {e.sound.name, e.sound.rel_path};
        if (!history::matches(needle, fields)) continue;
        // Looked up after the text match and the page limit, so at most 500 sounds are resolved
        // for a page. A sound that is not found leaves `file` empty, but a database error ends the
        // whole request.
        auto file = resolve(e.sound);
        if (!file) return std::unexpected(file.error());
        e.file = std::move(*file);
        page.push_back(std::move(e));
      }
      return history::HistoryPage{std::move(page)};
    }
    case HistoryKind::searches: {
      auto rows = statement::rows<SearchRow>(conn_,
                                             "SELECT id, at, filter_json, found, capped FROM history_searches\n"
                                             "             WHERE at >= ?1 ORDER BY at DESC, id DESC",
                                             read_search, since);
      if (!rows) return std::unexpected(rows.error());
      std::vector<SearchEntry> page;
      for (auto& r : *rows) {
        if (page.size() >= history::kPageLimit) break;
        auto filter = ks_core::filter::read_filter_set_text(r.filter_json);
        if (!filter) {
          // One damaged row must not hide the whole list until the purge removes it.
          ks_core::log::warn(kTarget, "поиск из истории пропущен: фильтр не читается",
                             {{"id", r.id}, {"error", filter.error().display()}});
          continue;
        }
        // This view points into `filter`, so the match has to come before the filter is moved into
        // the entry below.
        const std::string_view fields[] = {filter->query};
        if (!history::matches(needle, fields)) continue;
        page.push_back(SearchEntry{r.id, r.at, std::move(*filter), saturating_cast<std::uint64_t>(r.found), r.capped});
      }
      return history::HistoryPage{std::move(page)};
    }
    case HistoryKind::spots: {
      auto rows = statement::rows<SpotEntry>(
          conn_,
          "SELECT id, at, file_id, library_root, rel_path, name, selection_start,\n"
          "                selection_end, sync_point, mode, channels_json, session, track, cursor,\n"
          "                sample_rate, frame_rate, render_path, details_json\n"
          "             FROM history_spots WHERE at >= ?1 ORDER BY at DESC, id DESC",
          read_spot, since);
      if (!rows) return std::unexpected(rows.error());
      std::vector<SpotEntry> page;
      for (auto& e : *rows) {
        if (page.size() >= history::kPageLimit) break;
        const auto& s = e.spot;
        // Spots can also be found by their track and session. The views point into `e`, which is
        // moved into the page after their last use.
        const std::string_view fields[] = {s.sound.name, s.sound.rel_path, s.track, s.session};
        if (!history::matches(needle, fields)) continue;
        auto file = resolve(s.sound);
        if (!file) return std::unexpected(file.error());
        e.file = std::move(*file);
        page.push_back(std::move(e));
      }
      return history::HistoryPage{std::move(page)};
    }
  }
  return history::HistoryPage{std::vector<ListenEntry>{}};
}

}  // namespace ks_index::db
