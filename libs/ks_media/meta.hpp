// ks_media/meta.hpp: what the catalogue stores about one audio file, read from its header: the
// technical properties, descriptive metadata, markers and embedded picture, or why the file
// cannot be read. WAVE (Broadcast WAV too), AIFF/AIFC and the FLAC stream header are read by our
// own chunk readers, and so is an Ogg stream's length; the rest of MP3, Ogg and M4A files, and
// the tags and pictures of AIFF and FLAC files, come through TagLib.
//
// Lengths are frames, at most what the file's data can hold, by the rules the decoder shares
// (ks_core/audio_bounds.hpp): exact for WAVE (the data chunk's bytes that exist over the block
// size; a compressed format's from its "fact" chunk, bounded by its blocks), AIFF (COMM's count,
// bounded by the SSND data; no SSND holds none), FLAC (STREAMINFO's total, bounded by the end of
// the last whole frame) and Ogg (the last believable page's granule; the tag reader's estimate
// when no whole page is found); MP3 lengths are the decoder's (ks_core/mpeg_frames.hpp: the
// stated frame count, else a walk of the frame headers, gapless); M4A lengths are the tag reader's
// milliseconds times the rate. An M4A whose atoms nest deeper than the tag reader can safely
// follow is unreadable. Bit depth is what the file states; a format that states
// none (MP3, Vorbis, Opus, AAC, a compressed WAVE that writes 0 bits such as GSM 6.10) is
// catalogued as 16, and stored catalogues carry that 16. So a bit depth never tells a compressed
// source from PCM: code that needs to know (an export choosing its bit depth) tests the format,
// never a bit depth of 0.
//
// Called from many scan pool threads at once, from the loose-file registry and (read_picture)
// from the pack-cover pass. No state, nothing shared; each call opens the file read-only and has
// closed it again when it returns.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/audio_bounds.hpp"
#include "ks_core/model.hpp"
#include "ks_media/pictures.hpp"

namespace ks_index::meta {

// What a failed read keeps; set together with FileFacts::error.
enum class ErrorKind : std::uint8_t {
  none,           // no error
  unreadable,     // nothing from the file is kept: only the error and the UCS fields of its name
  missing_chunk,  // no usable fmt/data ("нет чанка fmt или data") or COMM ("нет чанка COMM"):
                  // the metadata, markers and picture that were read are kept
};

// The result of one read. A failed read carries `error` and `error_kind`; what else it keeps
// follows from the kind.
struct FileFacts {
  std::optional<ks_core::model::AudioProps> props;
  ks_core::model::Metadata metadata;
  std::vector<ks_core::model::FileMarker> markers;  // by position, no two at one position
  std::optional<pictures::EmbeddedPicture> picture;
  std::optional<std::string> error;  // Russian, stored with the file
  ErrorKind error_kind = ErrorKind::none;
  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

// Reads one file; never fails as a whole (every problem becomes `error`). The format comes from
// the extension (ASCII case ignored): an unknown one gives "неизвестное расширение: .<ext>" and
// nothing else. Costs a few small reads for our own formats (payloads capped at 1 MiB, seeks
// between chunks); the TagLib formats cost what TagLib reads.
[[nodiscard]] FileFacts read(const std::filesystem::path& path);

// Only the embedded picture, for the pack-cover pass; any problem gives nullopt. A WAVE file's
// picture is located in its first ID3 chunk without reading any other payload.
[[nodiscard]] std::optional<pictures::EmbeddedPicture> read_picture(const std::filesystem::path& path);

// ---- the pieces, exposed for tests, fuzzing and the benchmark -----------------------------------

// What the tag reader yields for one file; `props` carries a placeholder format the caller replaces.
struct TagSummary {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> comment;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<pictures::EmbeddedPicture> picture;
  std::optional<ks_core::model::AudioProps> props;
};

// The tag reader's summary of `path`; `with_props` false skips the audio properties (cheaper;
// the AIFF and FLAC readers take theirs from the header). An unreadable file gives an empty summary.
[[nodiscard]] TagSummary tag_summary(const std::filesystem::path& path, bool with_props = true);

// The WAVE chunk walk's findings before they are interpreted.
struct RiffRaw {
  struct Info {
    std::string id;  // four bytes read as lossy UTF-8 (longer when they were not UTF-8)
    std::string text;
  };
  std::uint16_t format_code = 0;  // an extensible fmt's sub-format code when its GUID is the standard one
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::optional<std::uint16_t> samples_per_block;  // from the fmt extension of a non-extensible fmt
  std::optional<std::uint32_t> fact_frames;        // the "fact" chunk's sample length
  bool has_data = false;
  std::uint64_t data_length = 0;
  std::vector<std::uint8_t> bext;
  std::optional<std::string> ixml;
  std::vector<Info> info;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cues;  // cue id, sample position
  std::vector<std::pair<std::uint32_t, std::string>> labels;  // cue id, text
  std::optional<std::uint64_t> id3_position;                  // payload position of an ID3 chunk
};

// The own readers over an open byte source, without the tag reader (AIFF and FLAC: the caller
// merges the summary with merge_aiff / merge_flac). `facts.error` and `facts.error_kind` carry the
// reader's failure; an unreadable file may still hold what was read before the failure.
[[nodiscard]] FileFacts read_wave(pictures::Reader& reader);

struct AiffRaw {
  std::optional<ks_core::model::AudioProps> props;  // from the last valid COMM
  std::vector<ks_core::model::FileMarker> markers;  // from the last MARK, untidied
  std::optional<std::string> name, author, annotation;
  bool has_id3 = false;  // an ID3 chunk exists: the only place TagLib finds AIFF tags and pictures
};
// The AIFF chunk walk. The error is the whole read's failure text.
[[nodiscard]] std::expected<AiffRaw, std::string> walk_aiff(pictures::Reader& reader);
[[nodiscard]] FileFacts merge_aiff(AiffRaw raw, TagSummary summary);

[[nodiscard]] std::expected<ks_core::model::AudioProps, std::string> read_flac(pictures::Reader& reader);

// The exact length of an Ogg Vorbis, Opus or FLAC stream, by the decoder's rule
// (ks_core::audio_bounds::ogg_length): the granule position of the last believable page of the
// first page's stream, found in the last 64 KiB of the source; for Opus less its pre-skip,
// counted at 48 kHz. nullopt for another codec, a first page that does not read, or no whole page
// of the stream in the tail (the caller keeps the tag reader's estimate).
struct OggLength {
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  friend bool operator==(const OggLength&, const OggLength&) = default;
};
[[nodiscard]] std::optional<OggLength> ogg_length(pictures::Reader& reader);

// The shared length rules' view of a reader, which must outlive it.
class ReaderBytes final : public ks_core::audio_bounds::Bytes {
 public:
  explicit ReaderBytes(pictures::Reader& reader) noexcept : reader_(reader) {}
  [[nodiscard]] std::uint64_t size() const noexcept override { return reader_.size(); }
  [[nodiscard]] bool read_at(std::uint64_t at, std::span<std::uint8_t> out) noexcept override {
    return !reader_.seek(at) && !reader_.read_exact(out);
  }

 private:
  pictures::Reader& reader_;
};
// Description, originator, note, tags and picture from a summary, as FLAC and the TagLib
// formats take them.
void merge_summary(FileFacts& facts, TagSummary summary);

// Text helpers. fixed_text: the bytes up to the first zero, lossy UTF-8, trimmed of Unicode
// white space; empty gives nullopt.
[[nodiscard]] std::optional<std::string> fixed_text(std::span<const std::uint8_t> bytes);
// Appends the pieces of a keyword text split at ",", ";" and "|", trimmed, empty ones dropped.
void split_tags(std::string_view text, std::vector<std::string>& tags);
// The unescaped, trimmed content of the first element `name` (ASCII case ignored) of an XML
// text; nullopt when absent or empty.
[[nodiscard]] std::optional<std::string> xml_element(std::string_view xml, std::string_view name);
// Sorts by position (stable), keeps the first of equal positions, drops markers beyond a known
// length (one exactly at it stays); names trimmed and NFC, empty ones absent.
void tidy_markers(std::vector<ks_core::model::FileMarker>& markers, std::optional<std::uint64_t> length);
// The extension by the reader's rule: text after the last "." of the last component, unless that
// "." is its first character; lower-cased ASCII; empty when none or not UTF-8.
[[nodiscard]] std::string extension_of(const std::filesystem::path& path);
// The text without leading and trailing Unicode white space.
[[nodiscard]] std::string trim(std::string_view text);
// The payload position of the first ID3 chunk of a RIFF/WAVE source; nullopt without one.
[[nodiscard]] std::optional<std::uint64_t> first_id3_chunk(pictures::Reader& reader);
// The picture the tag reader finds in `path` (front cover first), read without audio properties.
[[nodiscard]] std::optional<pictures::EmbeddedPicture> tag_picture(const std::filesystem::path& path);

}  // namespace ks_index::meta
