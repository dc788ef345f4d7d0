/*
 * Turns one path into catalogue facts. The extension picks the route: MP3, Ogg and M4A go through
 * a tag summary taken from an open file, while WAVE, AIFF and FLAC go through the chunk readers,
 * with a summary merged in for the last two. Whatever the reader returns, a failure included, is
 * then completed from the file name and normalised, in that order. Failures travel as text inside
 * the result. The text helpers lower down also serve the chunk readers, and the picture-only path
 * shares nothing with the full read but the extension rule.
 */
#include "ks_media/meta.hpp"

#include <algorithm>
#include <exception>

#include "ks_core/text.hpp"
#include "ks_media/meta_mpeg.hpp"
#include "ks_media/meta_stream.hpp"
#include "ks_media/ucs.hpp"

namespace ks_index::meta {

namespace {

using ks_core::model::AudioFormat;
namespace text = ks_core::text;

using ks_core::text::ascii_lower;

// Case-insensitive (ASCII) search for `needle` in `hay` from `from`.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) noexcept {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(hay[i + k]) == ascii_lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Builds the result in one pass and never rescans what it inserted, so a replacement cannot itself
// be replaced. `from` must not be empty: the position would stop advancing and the loop would not
// end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  out.append(s, at);
  s = std::move(out);
}

// The last component split by the extension rule; `name` false when it is not a name (".", ".."
// or empty) or not UTF-8.
struct NameParts {
  bool name = false;
  std::string stem;
  std::string extension;
};

NameParts name_parts(const std::filesystem::path& path) {
  const std::string last = path.filename().native();
  NameParts parts;
  if (last.empty() || last == "." || last == ".." || !text::is_valid_utf8(last)) return parts;
  parts.name = true;
  const auto dot = last.rfind('.');
  // A leading dot is part of the name, not a separator: ".wav" has the stem ".wav" and no
  // extension, while "a.b.wav" splits into "a.b" and "wav".
  if (dot == std::string::npos || dot == 0) {
    parts.stem = last;
  } else {
    parts.stem = last.substr(0, dot);
    parts.extension = last.substr(dot + 1);
  }
  return parts;
}

// Makes blank and absent the same: a value of white space alone becomes nullopt, so later code
// need not test for empty strings.
std::optional<std::string> normalised(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto out = text::to_nfc(trim(*value));
  if (out.empty()) return std::nullopt;
  return out;
}

// An id found in the file wins, and the name is then not consulted at all. Otherwise the name
// supplies the id, but a category or subcategory the file did state stays.
void apply_ucs(FileFacts& facts, const std::filesystem::path& path) {
  auto& m = facts.metadata;
  if (m.cat_id) return;
  const auto parts = name_parts(path);
  const auto match = ucs::from_file_name(parts.name ? text::to_nfc(parts.stem) : std::string());
  if (!match) return;
  m.cat_id = match->cat_id;
  if (!m.category) m.category = match->category;
  if (!m.subcategory) m.subcategory = match->subcategory;
}

void normalise(FileFacts& facts) {
  auto& m = facts.metadata;
  for (auto* field :
       {&m.description, &m.originator, &m.project, &m.scene, &m.take, &m.note, &m.cat_id, &m.category, &m.subcategory})
    *field = normalised(*field);
  std::vector<std::string> tags;
  for (const auto& tag : m.tags) {
    auto t = text::to_nfc(trim(tag));
    // Compared after trimming and NFC, so " Door" and "Door" count as one tag. The first
    // occurrence keeps its place, and case still distinguishes tags.
    if (t.empty() || std::find(tags.begin(), tags.end(), t) != tags.end()) continue;
    tags.push_back(std::move(t));
  }
  m.tags = std::move(tags);
}

FileFacts failed(std::string error) {
  FileFacts facts;
  facts.error = std::move(error);
  facts.error_kind = ErrorKind::unreadable;
  return facts;
}

// An unreadable file keeps only its error (the UCS fields are added afterwards); a missing chunk
// keeps what was read.
FileFacts as_kept(FileFacts facts) {
  return facts.error_kind == ErrorKind::unreadable ? failed(std::move(facts.error).value_or(std::string())) : facts;
}

std::string format_caps(AudioFormat format) {
  std::string name(ks_core::model::name(format));
  for (auto& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

FileFacts read_by_format(const std::filesystem::path& path, AudioFormat format) {
  if (format == AudioFormat::mp3 || format == AudioFormat::ogg || format == AudioFormat::m4a) {
    const auto file = ReadOnlyFile::open(path);
    if (!file) return failed("не читается заголовок " + format_caps(format));
    if (format == AudioFormat::m4a) {
      // TagLib's atom parser recurses: a file nested deep enough overflows the scan worker's stack.
      FileBytes reader(*file);
      // This view only refers to `reader`, which in turn is built on `file`, so all three have to
      // live until the walk is done. The walk must also stay ahead of tag_summary, which is where
      // the atoms get parsed.
      ReaderBytes bytes(reader);
      const auto walk = ks_core::audio_bounds::mp4_walk(bytes);
      if (walk == ks_core::audio_bounds::Mp4Walk::too_deep)
        return failed("не читается заголовок M4A: атомы вложены глубже " +
                      std::to_string(ks_core::audio_bounds::kMaxMp4Depth));
      if (walk == ks_core::audio_bounds::Mp4Walk::too_many)
        return failed("не читается заголовок M4A: атомов больше " +
                      std::to_string(ks_core::audio_bounds::kMaxMp4Atoms));
    }
    TagSummary summary = tag_summary(*file);
    // Without audio properties the whole file counts as unreadable, even if the summary did find
    // tags.
    if (!summary.props) return failed("не читается заголовок " + format_caps(format));
    // TagLib's MP3 length is milliseconds, from the first frame's size without a Xing frame; ours
    // is the decoder's own.
    if (const auto exact = format == AudioFormat::mp3 ? mpeg_length(*file) : std::nullopt;
        exact && exact->sample_rate == summary.props->sample_rate)
      summary.props->duration = exact->frames;
    if (format == AudioFormat::ogg) {
      // TagLib's Ogg length is milliseconds from a last page it may miss; ours is the exact granule.
      FileBytes bytes(*file);
      // A frame count means something only at its own rate: 48000 frames counted at 48 kHz are one
      // second, but labelled 44100 they would last about 1.09 s. When the rates differ the
      // estimate stays.
      if (const auto exact = ogg_length(bytes); exact && exact->sample_rate == summary.props->sample_rate)
        summary.props->duration = exact->frames;
    }
    FileFacts facts;
    // Copied out before the summary is moved into merge_summary, which does not carry the
    // properties over. The format is set next because the summary holds only a placeholder.
    facts.props = summary.props;
    facts.props->format = format;
    merge_summary(facts, std::move(summary));
    return facts;
  }

  auto reader = pictures::FileReader::open(path);
  if (!reader) return failed("не открывается: " + reader.error().message());
  switch (format) {
    case AudioFormat::wav: {
      return as_kept(read_wave(*reader));
    }
    case AudioFormat::aiff: {
      // A missing COMM is not an error here: the walk succeeds without properties, and merge_aiff
      // reports the missing chunk while keeping the texts and markers.
      auto raw = walk_aiff(*reader);
      if (!raw) return failed(std::move(raw.error()));
      // Without an ID3 chunk the tag reader has nothing to give, and it would read far more of
      // the file than the chunk walk did.
      const bool tagged = raw->has_id3;
      return merge_aiff(std::move(*raw), tagged ? tag_summary(path, false) : TagSummary{});
    }
    case AudioFormat::flac: {
      auto props = read_flac(*reader);
      if (!props) return failed(std::move(props.error()));
      FileFacts facts;
      facts.props = *props;
      merge_summary(facts, tag_summary(path, false));
      return facts;
    }
    default: return failed("не читается заголовок " + format_caps(format));
  }
}

}  // namespace

std::string trim(std::string_view s) { return std::string(text::trim(s)); }

// Text after the first zero is ignored, so "Door", a zero and "junk" give "Door"; without a zero
// the whole span is used. Decoding comes before trimming, so the trim works on valid UTF-8.
std::optional<std::string> fixed_text(std::span<const std::uint8_t> bytes) {
  const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<std::size_t>(zero - bytes.begin()));
  auto out = trim(text::from_lossy_utf8(raw));
  if (out.empty()) return std::nullopt;
  return out;
}

void split_tags(std::string_view s, std::vector<std::string>& tags) {
  std::size_t start = 0;
  // Runs one step past the last character so that the end closes the final piece as a separator
  // would: "a, b;;c" gives "a", "b" and "c", the empty piece between the semicolons being dropped.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != ',' && s[i] != ';' && s[i] != '|') continue;
    if (auto piece = trim(s.substr(start, i - start)); !piece.empty()) tags.push_back(std::move(piece));
    start = i + 1;
  }
}

// A plain text search, not an XML parse: nesting is not tracked, and markup inside the element
// stays in the value as text.
std::optional<std::string> xml_element(std::string_view xml, std::string_view name) {
  // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) about "<" + std::string.
  std::string open(1, '<');
  open.append(name);
  std::size_t at = 0;
  std::size_t after = std::string_view::npos;
  for (;;) {
    const auto hit = find_ci(xml, open, at);
    if (hit == std::string_view::npos) return std::nullopt;
    const std::size_t next = hit + open.size();
    if (next >= xml.size()) return std::nullopt;  // an opening tag at the very end
    const char c = xml[next];
    // The name must end here, or a search for "NOTE" would accept "<NOTES>". On such a longer name
    // the search resumes one character after the hit.
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>') {
      after = next;
      break;
    }
    at = hit + 1;
  }
  // Skips any attributes: for NOTE, `<NOTE lang="en">wet</NOTE>` gives "wet".
  const auto gt = xml.find('>', after);
  if (gt == std::string_view::npos) return std::nullopt;
  const std::size_t content = gt + 1;
  std::string close_tag("</");
  close_tag.append(name).push_back('>');
  const auto close = find_ci(xml, close_tag, content);
  if (close == std::string_view::npos) return std::nullopt;
  std::string value(xml.substr(content, close - content));
  replace_all(value, "&lt;", "<");
  replace_all(value, "&gt;", ">");
  replace_all(value, "&quot;", "\"");
  replace_all(value, "&apos;", "'");
  // Must be the last replacement. "&amp;lt;" stands for the literal text "&lt;"; decoding the
  // ampersand first would let the "&lt;" step turn it into "<".
  replace_all(value, "&amp;", "&");
  auto out = trim(value);
  if (out.empty()) return std::nullopt;
  return out;
}

void tidy_markers(std::vector<ks_core::model::FileMarker>& markers, std::optional<std::uint64_t> length) {
  // Stability decides which of two markers at one position survives: the one that came first in
  // the file's order.
  std::stable_sort(markers.begin(), markers.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  std::vector<ks_core::model::FileMarker> kept;
  kept.reserve(markers.size());
  for (auto& marker : markers) {
    // Comparing with the last kept marker is enough because the list is sorted. With length 100,
    // positions 100, 20, 20, 101 end as the first 20 and then 100.
    if (!kept.empty() && kept.back().at == marker.at) continue;
    if (length && marker.at > *length) continue;
    marker.name = normalised(marker.name);
    kept.push_back(std::move(marker));
  }
  markers = std::move(kept);
}

std::string extension_of(const std::filesystem::path& path) { return ascii_lower(name_parts(path).extension); }

void merge_summary(FileFacts& facts, TagSummary summary) {
  auto& m = facts.metadata;
  // Falls back from description to comment to title. This and the originator are assigned
  // outright, so the caller must pass facts that hold neither yet; tags are appended.
  m.description = summary.description ? summary.description : summary.comment ? summary.comment : summary.title;
  m.originator = summary.artist;
  // A comment already serving as the description is not repeated as the note. Description "Rain"
  // with comment "Close mic" keeps both; a comment alone fills only the description.
  if (summary.comment && (!m.description || *summary.comment != *m.description)) {
    auto note = trim(*summary.comment);
    if (!note.empty()) m.note = std::move(note);
  }
  m.tags.insert(m.tags.end(), summary.tags.begin(), summary.tags.end());
  facts.picture = std::move(summary.picture);
}

FileFacts read(const std::filesystem::path& path) {
  try {
    const auto ext = extension_of(path);
    const auto format = ks_core::model::from_extension(ext);
    if (!format) return failed("неизвестное расширение: ." + ext);
    FileFacts facts = read_by_format(path, *format);
    // Runs on failed reads too, which is how an unreadable file still gets its UCS fields. It
    // precedes normalise so that fields taken from the name are trimmed and composed like the
    // rest.
    apply_ucs(facts, path);
    normalise(facts);
    return facts;
  } catch (const std::exception& e) {
    // Only allocation can throw here; the file is reported as unreadable rather than lost.
    return failed(std::string("не читается: ") + e.what());
  }
}

std::optional<pictures::EmbeddedPicture> read_picture(const std::filesystem::path& path) {
  try {
    const auto format = ks_core::model::from_extension(extension_of(path));
    if (!format) return std::nullopt;
    // Only WAVE is located by the chunk walk; the other formats leave opening the file to the tag
    // reader.
    if (*format != AudioFormat::wav) return tag_picture(path);
    auto reader = pictures::FileReader::open(path);
    if (!reader) return std::nullopt;
    const auto position = first_id3_chunk(*reader);
    if (!position) return std::nullopt;
    return pictures::id3_picture(*reader, *position);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace ks_index::meta
