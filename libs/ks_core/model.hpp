// ks_core/model.hpp: the catalogue's records as the rest of the program and the page see them
// (libraries, sound files with their properties, metadata and markers, collections, covers), the
// accepted audio formats, the id types and the two sample-count types.
//
// Records are plain values; the catalogue fills them from its rows. Every record has a compact
// JSON writer: keys in declaration order, every key present (only an empty `markers` list of a
// sound file is left out), absent optional values as null, doubles in their shortest text.
//   ks_core::json::Writer w; ks_core::model::write(w, file); send(std::move(w).take());
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/json_write.hpp"

namespace ks_core::time {

// A sample count or position at a file's own sample rate.
struct Samples {
  std::uint64_t value = 0;
  friend constexpr auto operator<=>(Samples, Samples) = default;
};

// A sample count or position at the workstation session's sample rate. Kept a distinct type so
// that the two rates are never mixed up silently.
struct SessionSamples {
  std::uint64_t value = 0;
  friend constexpr auto operator<=>(SessionSamples, SessionSamples) = default;
};

// Texts for log fields only: "Samples(48000)", "SessionSamples(48000)". Neither type has a JSON
// form.
[[nodiscard]] std::string debug_text(Samples s);
[[nodiscard]] std::string debug_text(SessionSamples s);

}  // namespace ks_core::time

namespace ks_core::model {

// Catalogue file ids are positive; negative ids belong to loose files opened from outside the
// libraries. All three are written as JSON numbers and shown as plain decimal text.
using FileId = std::int64_t;
using LibraryId = std::int64_t;
using SavedSearchId = std::int64_t;

// Container and coding family, in this fixed order.
enum class AudioFormat : std::uint8_t { wav, aiff, flac, mp3, ogg, m4a };
inline constexpr AudioFormat kAudioFormats[] = {AudioFormat::wav, AudioFormat::aiff, AudioFormat::flac,
                                                AudioFormat::mp3, AudioFormat::ogg,  AudioFormat::m4a};

// The lower-case name, which is also the JSON form: "wav", "aiff", "flac", "mp3", "ogg", "m4a".
[[nodiscard]] std::string_view name(AudioFormat format) noexcept;

// The format of a file extension given without the dot, after lower-casing ASCII A–Z only:
// wav bwf → wav; aif aiff aifc → aiff; flac; mp3; ogg oga → ogg; m4a. Anything else, the
// empty text included, gives nullopt (such files are not sounds to the catalogue).
[[nodiscard]] std::optional<AudioFormat> from_extension(std::string_view extension) noexcept;

// Reads the JSON form: exactly one of the six lower-case names as a JSON string ("WAV" is
// refused). wrong_type for a non-string, invalid_value for an unknown name.
[[nodiscard]] std::expected<AudioFormat, json::JsonError> read_audio_format(const json::Value& v);

// Technical properties of a readable sound.
struct AudioProps {
  std::uint64_t duration = 0;  // sample frames at sample_rate
  std::uint32_t sample_rate = 0;
  std::uint16_t bit_depth = 0;
  std::uint16_t channels = 0;
  AudioFormat format = AudioFormat::wav;
  friend bool operator==(const AudioProps&, const AudioProps&) = default;
};

// Descriptive metadata; each text is absent when the file does not carry it.
struct Metadata {
  std::optional<std::string> description;
  std::optional<std::string> originator;
  std::optional<std::string> project;
  std::optional<std::string> scene;
  std::optional<std::string> take;
  std::optional<std::string> note;
  std::optional<std::string> cat_id;  // UCS category identifier
  std::optional<std::string> category;
  std::optional<std::string> subcategory;
  std::vector<std::string> tags;  // keywords as read, in file order

  // The full-text index's text for the UCS fields: the present values of cat_id, category and
  // subcategory in that order, joined by single spaces. An absent value takes no place; a
  // present empty one does (two spaces may follow). Empty when none is present.
  [[nodiscard]] std::string ucs_text() const;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// A named position inside a sound file. Its JSON form is also how the catalogue stores a file's
// markers: an array of these objects.
struct FileMarker {
  std::uint64_t at = 0;  // sample frames from the start of the file
  std::optional<std::string> name;
  friend bool operator==(const FileMarker&, const FileMarker&) = default;
};

// Reads one marker: an object with a required unsigned "at" and an optional "name" (absent or
// null: no name; otherwise a string), unknown keys skipped; or the array [at] / [at, name].
// Fails with wrong_type, out_of_range, missing_key or invalid_value (array of another length).
[[nodiscard]] std::expected<FileMarker, json::JsonError> read_marker(const json::Value& v);
// Reads a stored markers text: a JSON array of markers. Any failure fails the whole list (the
// caller decides what an unreadable list means); a key given twice is refused.
[[nodiscard]] std::expected<std::vector<FileMarker>, json::JsonError> read_markers(std::string_view text);
// The stored markers text: a compact array of {"at":…,"name":…} objects ("[]" when empty).
[[nodiscard]] std::string markers_json(const std::vector<FileMarker>& markers);

// One catalogued sound.
struct SoundFile {
  FileId id = 0;
  LibraryId library_id = 0;
  std::string library_name;
  std::string rel_path;  // "/"-joined, NFC
  std::string folder;    // rel_path before its last "/"; empty directly in the root
  std::string name;      // file name without its extension
  std::string ext;       // extension without the dot, lower case
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool offline = false;
  std::optional<AudioProps> props;  // absent until (or when not) the header was read
  Metadata metadata;
  std::optional<std::string> error;  // why the file could not be read
  bool clipped = false;
  std::vector<FileMarker> markers;  // left out of the JSON when empty
  std::optional<double> peak_db;    // dBFS; written as null when absent or not finite
  bool starred = false;
  std::optional<std::int64_t> added_at;
  std::optional<std::int64_t> cover_id;  // the pack cover that applies
  friend bool operator==(const SoundFile&, const SoundFile&) = default;
};

// A library's cover pictures, all absolute paths.
struct Cover {
  std::optional<std::string> auto_path;
  std::optional<std::string> user_path;
  std::optional<std::string> thumb_path;
  friend bool operator==(const Cover&, const Cover&) = default;
};

// A catalogued library root.
struct Library {
  LibraryId id = 0;
  std::string name;
  std::string root_path;
  std::optional<std::string> volume_id;
  std::optional<std::string> volume_path;  // the root relative to the volume's mount point
  Cover cover;                             // always written as an object
  std::uint64_t file_count = 0;
  std::uint64_t broken_count = 0;
  bool offline = false;
  std::int64_t added_at = 0;
  std::optional<std::int64_t> scanned_at;  // absent before the first completed scan
  friend bool operator==(const Library&, const Library&) = default;
};

// The cover picture of a sample pack folder.
struct PackCover {
  std::int64_t id = 0;
  std::string label;
  bool embedded = false;  // taken from inside a sound file, not from an image file
  std::optional<std::string> thumb_path;
  std::uint64_t count = 0;  // readable files the cover applies to
  friend bool operator==(const PackCover&, const PackCover&) = default;
};

// One node of the user's tree of collections.
struct Collection {
  std::int64_t id = 0;
  std::optional<std::int64_t> parent_id;  // absent at the top level
  std::string name;
  std::optional<std::string> note;
  std::int64_t order = 0;
  std::uint64_t item_count = 0;  // sound files directly in it
  std::optional<std::string> category;
  std::optional<std::string> color;
  friend bool operator==(const Collection&, const Collection&) = default;
};

// Writers: one JSON value at the writer's current place (a nested value or the whole text).
void write(json::Writer& w, AudioFormat format);
void write(json::Writer& w, const AudioProps& props);
void write(json::Writer& w, const Metadata& metadata);
void write(json::Writer& w, const FileMarker& marker);
void write(json::Writer& w, const SoundFile& file);
void write(json::Writer& w, const Cover& cover);
void write(json::Writer& w, const Library& library);
void write(json::Writer& w, const PackCover& cover);
void write(json::Writer& w, const Collection& collection);

// The compact JSON text of one record.
template <class Record>
requires requires(json::Writer& w, const Record& r) { write(w, r); }
[[nodiscard]] std::string json_text(const Record& record) {
  json::Writer w;
  write(w, record);
  return std::move(w).take();
}

}  // namespace ks_core::model
