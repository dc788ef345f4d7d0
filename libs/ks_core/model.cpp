/*
 * Converts catalogue records to JSON, reads formats and markers back from it, and maps audio
 * formats to names and file extensions. The write overloads nest: the one for SoundFile calls
 * those for AudioProps, Metadata and FileMarker on the same Writer, each adding a single value
 * where the writer stands. The readers hand the first JsonError they meet back to the caller.
 * Markers are the one record that makes the round trip, so markers_json and read_markers have to
 * agree on key names.
 */
#include "ks_core/model.hpp"

#include <cmath>

#include <fmt/format.h>

#include "ks_core/json.hpp"
#include "ks_core/text.hpp"

namespace ks_core::time {

std::string debug_text(Samples s) { return fmt::format("Samples({})", s.value); }
std::string debug_text(SessionSamples s) { return fmt::format("SessionSamples({})", s.value); }

}  // namespace ks_core::time

namespace ks_core::model {
namespace {

using json::JsonError;
using json::Value;
using json::Writer;

// Callers pass the result of w.key(...), so the key is already written and a value has to follow;
// null fills that place when the optional is empty.
void optional_string(Writer& w, const std::optional<std::string>& v) {
  if (v) w.string(*v);
  else w.null();
}

template <class T>
void optional_integer(Writer& w, const std::optional<T>& v) {
  if (v) w.integer(*v);
  else w.null();
}

// "name" of a marker: absent and null both mean no name.
std::expected<std::optional<std::string>, JsonError> read_marker_name(const Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = json::as_string(v, "name");
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>{std::move(*s)};
}

}  // namespace

std::string_view name(AudioFormat format) noexcept {
  // There is no default case, so a compiler that checks enum switches can point out a new format
  // without a name. The return after the switch is reached only by a value outside the
  // enumerators.
  switch (format) {
    case AudioFormat::wav: return "wav";
    case AudioFormat::aiff: return "aiff";
    case AudioFormat::flac: return "flac";
    case AudioFormat::mp3: return "mp3";
    case AudioFormat::ogg: return "ogg";
    case AudioFormat::m4a: return "m4a";
  }
  return "wav";
}

std::optional<AudioFormat> from_extension(std::string_view extension) noexcept {
  // Only ASCII letters are lowered: a non-ASCII look-alike must not turn into an accepted name.
  // No accepted extension is longer than four characters.
  if (extension.empty() || extension.size() > 4) return std::nullopt;
  // The length check above keeps the index within these four bytes. The buffer has no terminator,
  // so the view below takes its length from the extension.
  char lower[4];
  for (std::size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    lower[i] = ks_core::text::ascii_lower(c);
  }
  const std::string_view e(lower, extension.size());
  if (e == "wav" || e == "bwf") return AudioFormat::wav;
  if (e == "aif" || e == "aiff" || e == "aifc") return AudioFormat::aiff;
  if (e == "flac") return AudioFormat::flac;
  if (e == "mp3") return AudioFormat::mp3;
  if (e == "ogg" || e == "oga") return AudioFormat::ogg;
  if (e == "m4a") return AudioFormat::m4a;
  return std::nullopt;
}

std::expected<AudioFormat, JsonError> read_audio_format(const Value& v) {
  if (!v.is_string()) return std::unexpected(json::value_error(JsonError::Kind::wrong_type, "format"));
  const auto& text = v.get_ref<const std::string&>();
  // Comparing against name() ties reading to the spelling that write produces. Extensions such as
  // bwf or aif are not format names and are refused here, though from_extension takes them.
  for (const auto f : kAudioFormats)
    if (text == name(f)) return f;
  return std::unexpected(
      json::value_error(JsonError::Kind::invalid_value, fmt::format("неизвестный формат «{}»", text)));
}

std::string Metadata::ucs_text() const {
  std::string out;
  // A flag is used instead of testing out for emptiness because a present empty value counts as a
  // part: an empty cat_id followed by the category AMBIENCE gives one space and then AMBIENCE.
  bool first = true;
  for (const auto* part : {&cat_id, &category, &subcategory}) {
    if (!*part) continue;
    if (!first) out += ' ';
    out += **part;
    first = false;
  }
  return out;
}

std::expected<FileMarker, JsonError> read_marker(const Value& v) {
  FileMarker marker;
  if (v.is_array()) {
    if (v.empty() || v.size() > 2)
      return std::unexpected(json::value_error(JsonError::Kind::invalid_value,
                                               fmt::format("метка: ожидалось 1 или 2 значения, а их {}", v.size())));
    auto at = json::as_integer<std::uint64_t>(v[0], "at");
    if (!at) return std::unexpected(at.error());
    marker.at = *at;
    if (v.size() == 2) {
      auto n = read_marker_name(v[1]);
      if (!n) return std::unexpected(n.error());
      marker.name = std::move(*n);
    }
    return marker;
  }
  if (!v.is_object()) return std::unexpected(json::value_error(JsonError::Kind::wrong_type, "marker"));
  // Position 0 is valid and also the default of FileMarker, so only a flag can tell a given 0 from
  // a missing key.
  bool have_at = false;
  // Errors surface in the order of iteration, so an object with a bad name and no position reports
  // the name, not the missing key.
  for (const auto& [key, item] : v.items()) {
    if (key == "at") {
      auto at = json::as_integer<std::uint64_t>(item, "at");
      if (!at) return std::unexpected(at.error());
      marker.at = *at;
      have_at = true;
    } else if (key == "name") {
      auto n = read_marker_name(item);
      if (!n) return std::unexpected(n.error());
      marker.name = std::move(*n);
    }
  }
  if (!have_at) return std::unexpected(json::value_error(JsonError::Kind::missing_key, "at"));
  return marker;
}

std::expected<std::vector<FileMarker>, JsonError> read_markers(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array()) return std::unexpected(json::value_error(JsonError::Kind::wrong_type, "markers"));
  std::vector<FileMarker> out;
  out.reserve(doc->size());
  // The first bad entry ends the read and drops the markers already collected. Both shapes may be
  // mixed in one array: [[480], {"at":960}] gives two unnamed markers.
  for (const auto& item : *doc) {
    auto m = read_marker(item);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

// One marker at 480 without a name becomes [{"at":480,"name":null}], and read_marker_name turns
// that null back into an absent name.
std::string markers_json(const std::vector<FileMarker>& markers) {
  Writer w;
  w.begin_array();
  for (const auto& m : markers) write(w, m);
  w.end_array();
  return std::move(w).take();
}

void write(Writer& w, AudioFormat format) { w.string(name(format)); }

void write(Writer& w, const AudioProps& p) {
  w.begin_object();
  w.key("duration").integer(p.duration);
  w.key("sampleRate").integer(p.sample_rate);
  w.key("bitDepth").integer(p.bit_depth);
  w.key("channels").integer(p.channels);
  w.key("format");
  write(w, p.format);
  w.end_object();
}

void write(Writer& w, const Metadata& m) {
  w.begin_object();
  optional_string(w.key("description"), m.description);
  optional_string(w.key("originator"), m.originator);
  optional_string(w.key("project"), m.project);
  optional_string(w.key("scene"), m.scene);
  optional_string(w.key("take"), m.take);
  optional_string(w.key("note"), m.note);
  optional_string(w.key("catId"), m.cat_id);
  optional_string(w.key("category"), m.category);
  optional_string(w.key("subcategory"), m.subcategory);
  w.key("tags").begin_array();
  for (const auto& t : m.tags) w.string(t);
  w.end_array();
  w.end_object();
}

// read_marker matches these keys and skips unknown ones, so renaming "at" here would make stored
// markers fail to load, and renaming "name" would silently lose their names.
void write(Writer& w, const FileMarker& m) {
  w.begin_object();
  w.key("at").integer(m.at);
  optional_string(w.key("name"), m.name);
  w.end_object();
}

void write(Writer& w, const SoundFile& f) {
  w.begin_object();
  w.key("id").integer(f.id);
  w.key("libraryId").integer(f.library_id);
  w.key("libraryName").string(f.library_name);
  w.key("relPath").string(f.rel_path);
  w.key("folder").string(f.folder);
  w.key("name").string(f.name);
  w.key("ext").string(f.ext);
  w.key("size").integer(f.size);
  w.key("mtime").integer(f.mtime);
  w.key("offline").boolean(f.offline);
  w.key("props");
  if (f.props) write(w, *f.props);
  else w.null();
  w.key("metadata");
  write(w, f.metadata);
  optional_string(w.key("error"), f.error);
  w.key("clipped").boolean(f.clipped);
  // The key is written inside the condition because a key must be followed by a value; the two are
  // left out together.
  if (!f.markers.empty()) {
    w.key("markers").begin_array();
    for (const auto& m : f.markers) write(w, m);
    w.end_array();
  }
  w.key("peakDb");
  // JSON has no form for infinities or NaN, and the peak of pure silence is minus infinity
  // decibels. Presence is tested first, as the dereference needs a value.
  if (f.peak_db && std::isfinite(*f.peak_db)) w.number(*f.peak_db);
  else w.null();
  w.key("starred").boolean(f.starred);
  optional_integer(w.key("addedAt"), f.added_at);
  optional_integer(w.key("coverId"), f.cover_id);
  w.end_object();
}

void write(Writer& w, const Cover& c) {
  w.begin_object();
  optional_string(w.key("autoPath"), c.auto_path);
  optional_string(w.key("userPath"), c.user_path);
  optional_string(w.key("thumbPath"), c.thumb_path);
  w.end_object();
}

void write(Writer& w, const Library& l) {
  w.begin_object();
  w.key("id").integer(l.id);
  w.key("name").string(l.name);
  w.key("rootPath").string(l.root_path);
  optional_string(w.key("volumeId"), l.volume_id);
  optional_string(w.key("volumePath"), l.volume_path);
  w.key("cover");
  // The cover has no null form here: a library without pictures gets an object holding three
  // nulls.
  write(w, l.cover);
  w.key("fileCount").integer(l.file_count);
  w.key("brokenCount").integer(l.broken_count);
  w.key("offline").boolean(l.offline);
  w.key("addedAt").integer(l.added_at);
  optional_integer(w.key("scannedAt"), l.scanned_at);
  w.end_object();
}

void write(Writer& w, const PackCover& c) {
  w.begin_object();
  w.key("id").integer(c.id);
  w.key("label").string(c.label);
  w.key("embedded").boolean(c.embedded);
  optional_string(w.key("thumbPath"), c.thumb_path);
  w.key("count").integer(c.count);
  w.end_object();
}

void write(Writer& w, const Collection& c) {
  w.begin_object();
  w.key("id").integer(c.id);
  // Child collections are not nested in their parent's object; parentId is what links the tree in
  // this output.
  optional_integer(w.key("parentId"), c.parent_id);
  w.key("name").string(c.name);
  optional_string(w.key("note"), c.note);
  w.key("order").integer(c.order);
  w.key("itemCount").integer(c.item_count);
  optional_string(w.key("category"), c.category);
  optional_string(w.key("color"), c.color);
  w.end_object();
}

}  // namespace ks_core::model
