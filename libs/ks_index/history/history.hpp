// ks_index/history/history.hpp: what the user did with sounds (listens, first search pages, spots,
// exports) as the catalogue remembers it. The application's history writer thread records one
// event at a time through its own handle (`Index::record`, `Index::purge_history`); the command
// handlers read it back as pages (`Index::history`) and ask which files were heard
// (`Index::heard_since`). Those methods live on ks_index::db::Index; this header holds the records
// and the pure helpers.
//
// Moments are signed milliseconds since the Unix epoch, taken from the wall clock by the sender.
// Sounds are kept by library root plus relative path beside the id, so that they survive rescans
// and the relocation of a library.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ks_core/channels.hpp"
#include "ks_core/filter.hpp"
#include "ks_core/json_write.hpp"
#include "ks_core/model.hpp"

namespace ks_index::history {

// A sound as it was when the event happened.
// JSON: {"fileId":…,"libraryRoot":…,"relPath":…,"name":…}.
struct SoundRef {
  ks_core::model::FileId file_id = 0;  // negative for a file from outside the libraries
  std::string library_root;            // for an outside file: the folder that holds it
  std::string rel_path;
  std::string name;

  // The file's id, relative path and name, with the given root.
  [[nodiscard]] static SoundRef of(const ks_core::model::SoundFile& file, std::string library_root);

  friend bool operator==(const SoundRef&, const SoundRef&) = default;
};

// The settings of one spot, filled by the spot code in its own units and stored unchanged as the
// JSON text of `details_json`. The defaults are also what a missing key reads as.
struct SpotDetails {
  std::string kind;  // "sync" for a spot at a position, "fill" for a fill of the selection
  std::uint64_t range_in = 0;
  std::uint64_t range_out = 0;
  bool repeat = false;
  std::uint32_t copies = 0;
  std::uint64_t fade_in = 0;
  std::uint64_t fade_out = 0;
  std::string fade_placement;  // "plus" or "minus"
  std::uint64_t crossfade = 0;
  std::optional<std::string> fade_in_preset;
  std::optional<std::string> fade_out_preset;
  std::optional<std::string> crossfade_preset;
  bool swap_lr = false;
  bool reverse = false;
  std::optional<float> normalize_dbfs;  // written in single-precision shortest form
  std::uint32_t envelope_ms = 0;
  std::optional<std::string> envelope_shape;  // "sine", "scurve", "linear"
  double pitch_semitones = 0;

  friend bool operator==(const SpotDetails&, const SpotDetails&) = default;
};

// The pitch change of a varispeed rate: 12 × log2(rate) rounded to two decimals (halves away
// from zero); 0 when the rate is not a positive finite number.
[[nodiscard]] double pitch_semitones(double rate) noexcept;

// Compact, all eighteen keys in field order ("kind", "rangeIn", "rangeOut", "repeat", "copies",
// "fadeIn", "fadeOut", "fadePlacement", "crossfade", "fadeInPreset", "fadeOutPreset",
// "crossfadePreset", "swapLr", "reverse", "normalizeDbfs", "envelopeMs", "envelopeShape",
// "pitchSemitones"); absent values and non-finite floats as null.
void write(ks_core::json::Writer& w, const SpotDetails& details);
[[nodiscard]] std::string json_text(const SpotDetails& details);
// Reads a stored text: an object whose keys are all optional (missing ones take the defaults
// above, unknown ones are skipped). A key given twice, a value of the wrong JSON type (null for a
// key that is not optional included) or an integer too wide for its field fails the whole text.
// A normalisation target beyond single precision reads as an infinity of its sign.
[[nodiscard]] std::expected<SpotDetails, ks_core::json::JsonError> read_spot_details(std::string_view text);

// What was spotted and where.
struct SpotRecord {
  SoundRef sound;
  std::uint64_t selection_start = 0;  // samples in the file
  std::uint64_t selection_end = 0;
  std::uint64_t sync_point = 0;
  std::string mode;  // "start", "sync" or "end"
  ks_core::channels::ChannelPick channels;
  std::string session;
  std::string track;
  std::uint64_t cursor = 0;
  std::uint32_t sample_rate = 0;
  double frame_rate = 0;
  std::string render_path;
  SpotDetails details;

  friend bool operator==(const SpotRecord&, const SpotRecord&) = default;
};

// One event for the history writer. Its JSON form is never written.
struct HistoryEvent {
  struct Listen {
    SoundRef sound;
    std::int64_t at = 0;
  };
  struct Search {
    ks_core::filter::FilterSet filter;
    std::int64_t at = 0;
    std::uint64_t found = 0;  // matches as the search counted them
    bool capped = false;      // that count stopped at its cap
  };
  struct Spot {
    SpotRecord spot;
    std::int64_t at = 0;
  };
  struct Export {
    std::int64_t at = 0;
  };
  std::variant<Listen, Search, Spot, Export> value;
};

// Whether the search `next` continues the search `previous` (so `record` updates the latest row
// instead of adding one): every filter field but the query equal, and the trimmed query texts'
// search keys equal at any distance in time, or one a prefix of the other when `next_at` lies at
// most 3000 ms after `previous_at` (a negative distance counts as within).
[[nodiscard]] bool continues_search(const ks_core::filter::FilterSet& previous, std::int64_t previous_at,
                                    const ks_core::filter::FilterSet& next, std::int64_t next_at);

// `text` without its leading and trailing Unicode White_Space.
[[nodiscard]] std::string_view trimmed(std::string_view text) noexcept;

// ---- pages ----

// Which list to read. JSON: "listens", "searches" or "spots".
enum class HistoryKind { listens, searches, spots };
[[nodiscard]] std::string_view name(HistoryKind kind) noexcept;
[[nodiscard]] std::optional<HistoryKind> kind_from_name(std::string_view text) noexcept;

// At most this many entries on a page.
inline constexpr std::size_t kPageLimit = 500;

// JSON: {"id":…,"at":…,"sound":SoundRef,"file":SoundFile|null}.
struct ListenEntry {
  std::int64_t id = 0;
  std::int64_t at = 0;
  SoundRef sound;
  std::optional<ks_core::model::SoundFile> file;  // the current record; none when not found
};

// JSON: {"id":…,"at":…,"filter":FilterSet,"found":…,"capped":…}.
struct SearchEntry {
  std::int64_t id = 0;
  std::int64_t at = 0;  // the last search of the entry
  ks_core::filter::FilterSet filter;
  std::uint64_t found = 0;
  bool capped = false;
};

// JSON: {"id":…,"at":…,"spot":SpotRecord,"file":SoundFile|null}.
struct SpotEntry {
  std::int64_t id = 0;
  std::int64_t at = 0;
  SpotRecord spot;
  std::optional<ks_core::model::SoundFile> file;
};

// One list, newest first. JSON: {"kind":…,"entries":[…]}, compact.
struct HistoryPage {
  std::variant<std::vector<ListenEntry>, std::vector<SearchEntry>, std::vector<SpotEntry>> entries;
  [[nodiscard]] HistoryKind kind() const noexcept { return static_cast<HistoryKind>(entries.index()); }
};

void write(ks_core::json::Writer& w, const SoundRef& sound);
void write(ks_core::json::Writer& w, const SpotRecord& spot);  // keys in field order, details nested
void write(ks_core::json::Writer& w, const HistoryPage& page);
[[nodiscard]] std::string json_text(const HistoryPage& page);

// Whether `needle` (already a search key) occurs inside the search key of any of the fields; an
// empty needle matches everything.
[[nodiscard]] bool matches(std::string_view needle, std::span<const std::string_view> fields);

}  // namespace ks_index::history
