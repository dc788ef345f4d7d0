// The own header readers: RIFF/WAVE chunks, AIFF/AIFC chunks and the FLAC stream header.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "ks_core/audio_bounds.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_media/meta.hpp"

namespace ks_index::meta {

namespace {

using ks_core::model::AudioFormat;
using ks_core::model::AudioProps;
using ks_core::model::FileMarker;
using pictures::Reader;

constexpr std::uint64_t kMaxPayload = 1048576;  // 1 MiB: no chunk payload is read beyond this

std::uint16_t le16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint16_t be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

bool id_is(const std::array<std::uint8_t, 4>& id, const char (&name)[5]) noexcept {
  return std::memcmp(id.data(), name, 4) == 0;
}

// One chunk as the walk meets it: its id, where its payload starts, and its length limited to
// the bytes the file still has.
struct Chunk {
  std::array<std::uint8_t, 4> id{};
  std::uint64_t payload = 0;
  std::uint64_t length = 0;
};

bool is_id3_chunk(const std::array<std::uint8_t, 4>& id) noexcept {
  return id_is(id, "ID3 ") || id_is(id, "id3 ") || std::memcmp(id.data(), "ID3\0", 4) == 0 ||
         std::memcmp(id.data(), "id3\0", 4) == 0;
}

// Real chunk ids are four printable ASCII bytes (and the ID3 spellings with a zero byte). Anything
// else is audio or padding read as a header: a data chunk whose size was never written (0) puts
// the walk into the samples.
bool plausible_id(const std::array<std::uint8_t, 4>& id) noexcept {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }) || is_id3_chunk(id);
}

// No real file has this many chunks; a walk through samples that happen to look like ids stops here.
constexpr int kMaxChunks = 4096;

// `on_chunk` returns an error text to end the whole read, or nullopt to go on; returning
// `stop` (true) from the walk's point of view is done through `keep_going`. The walk ends quietly
// at the end of the file, at an id that is not plausible, and after kMaxChunks chunks.
std::optional<std::string> walk_chunks(
    Reader& reader, bool big_endian,
    const std::function<std::optional<std::string>(const Chunk&, bool& keep_going)>& on_chunk) {
  const std::uint64_t size = reader.size();
  if (size < 20) return std::nullopt;
  std::uint64_t payload = 20;
  for (int count = 0; count < kMaxChunks; ++count) {
    if (auto ec = reader.seek(payload - 8)) return "чтение чанков: " + ec.message();
    std::array<std::uint8_t, 8> header{};
    if (reader.read_exact(header)) return std::nullopt;  // no further header: the walk ends normally
    Chunk chunk;
    std::memcpy(chunk.id.data(), header.data(), 4);
    if (!plausible_id(chunk.id)) return std::nullopt;
    const std::uint32_t field = big_endian ? be32(header.data() + 4) : le32(header.data() + 4);
    chunk.payload = payload;
    chunk.length = std::min<std::uint64_t>(field, size - payload);
    bool keep_going = true;
    if (auto error = on_chunk(chunk, keep_going)) return error;
    if (!keep_going) return std::nullopt;
    const std::uint64_t next = payload + chunk.length + (chunk.length & 1) + 8;
    if (next > size) return std::nullopt;
    payload = next;
  }
  return std::nullopt;
}

// Exactly min(length, limit) bytes of a chunk's payload.
std::expected<Bytes, std::string> read_payload(Reader& reader, const Chunk& chunk, std::uint64_t limit = kMaxPayload) {
  Bytes bytes(static_cast<std::size_t>(std::min(chunk.length, limit)));
  if (auto ec = reader.seek(chunk.payload)) return std::unexpected("обрыв чанка: " + ec.message());
  if (auto ec = reader.read_exact(bytes)) return std::unexpected("обрыв чанка: " + ec.message());
  return bytes;
}

std::string lossy(Span bytes) {
  return ks_core::text::from_lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Bytes [from, from + n) of `p`, limited to what `p` has.
Span clipped(Span p, std::uint64_t from, std::uint64_t n) noexcept {
  if (from >= p.size()) return {};
  return p.subspan(static_cast<std::size_t>(from),
                   static_cast<std::size_t>(std::min<std::uint64_t>(n, p.size() - from)));
}

std::vector<RiffRaw::Info> parse_info(Span p) {
  std::vector<RiffRaw::Info> entries;
  std::uint64_t at = 4;  // after "INFO"
  while (at <= p.size() && p.size() - at >= 8) {
    const auto i = static_cast<std::size_t>(at);
    const std::uint32_t size = le32(p.data() + i + 4);
    if (auto text = fixed_text(clipped(p, at + 8, size))) entries.push_back({lossy(p.subspan(i, 4)), std::move(*text)});
    at += 8 + std::uint64_t{size} + (size & 1);
  }
  return entries;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> parse_cues(Span p) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cues;
  const std::uint32_t count = le32(p.data());
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t at = 4 + 24 * k;
    if (at + 24 > p.size()) break;
    const auto i = static_cast<std::size_t>(at);
    cues.emplace_back(le32(p.data() + i), le32(p.data() + i + 20));
  }
  return cues;
}

// The labels of an "adtl" list (the payload starts with the list type).
std::vector<std::pair<std::uint32_t, std::string>> parse_adtl(Span p) {
  std::vector<std::pair<std::uint32_t, std::string>> labels;
  std::uint64_t at = 4;
  while (at <= p.size() && p.size() - at >= 8) {
    const auto i = static_cast<std::size_t>(at);
    const std::uint32_t size = le32(p.data() + i + 4);
    const Span body = clipped(p, at + 8, size);
    if (std::memcmp(p.data() + i, "labl", 4) == 0 && body.size() >= 4) {
      if (auto text = fixed_text(body.subspan(4))) labels.emplace_back(le32(body.data()), std::move(*text));
    }
    at += 8 + std::uint64_t{size} + (size & 1);
  }
  return labels;
}

constexpr std::uint16_t kExtensible = 0xFFFE;

// The format code of a fmt payload (16 bytes or more): an extensible fmt's sub-format code when
// its GUID has the standard tail, else the code as written.
std::uint16_t format_code(Span p) noexcept {
  static constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  const std::uint16_t code = le16(p.data());
  if (code == kExtensible && p.size() >= 40 && std::memcmp(p.data() + 26, kGuidTail, sizeof kGuidTail) == 0)
    return le16(p.data() + 24);
  return code;
}

// Formats whose every block is one frame: PCM, float, A-law, µ-law, and an extensible fmt of an
// unknown sub-format (read as before). For the others a block holds many frames.
bool one_frame_per_block(std::uint16_t code) noexcept {
  return code == 1 || code == 3 || code == 6 || code == 7 || code == kExtensible;
}

// The number of frames, or nullopt when the fmt gives no way to count them.
std::optional<std::uint64_t> wave_frames(const RiffRaw& raw) {
  const bool linear = one_frame_per_block(raw.format_code);
  const std::uint64_t block_bytes =
      raw.block_align != 0 ? raw.block_align : std::uint64_t{raw.channels} * ((raw.bits_per_sample + 7u) / 8u);
  if (!linear && raw.fact_frames) {
    // The stated count, no more than the blocks of data hold (a partly filled last block counts).
    if (!raw.samples_per_block || *raw.samples_per_block == 0 || raw.block_align == 0) return *raw.fact_frames;
    return ks_core::audio_bounds::by_blocks(*raw.fact_frames, raw.data_length + raw.block_align - 1, raw.block_align,
                                            *raw.samples_per_block);
  }
  if (block_bytes == 0) return std::nullopt;
  const std::uint64_t blocks = raw.data_length / block_bytes;
  if (!linear && raw.samples_per_block && *raw.samples_per_block != 0) return blocks * *raw.samples_per_block;
  return blocks;
}

std::expected<RiffRaw, std::string> walk_riff(Reader& reader) {
  RiffRaw raw;
  auto error = walk_chunks(reader, false, [&](const Chunk& c, bool&) -> std::optional<std::string> {
    const auto& id = c.id;
    if (id_is(id, "fmt ")) {
      if (c.length < 16) return std::nullopt;
      auto p = read_payload(reader, c, 40);
      if (!p) return p.error();
      raw.format_code = format_code(*p);
      raw.channels = le16(p->data() + 2);
      raw.sample_rate = le32(p->data() + 4);
      raw.block_align = le16(p->data() + 12);
      raw.bits_per_sample = le16(p->data() + 14);
      // The extension of ADPCM and GSM formats starts with the samples per block; an extensible
      // fmt has its valid bits there instead.
      raw.samples_per_block.reset();
      if (le16(p->data()) != kExtensible && p->size() >= 20 && le16(p->data() + 16) >= 2)
        raw.samples_per_block = le16(p->data() + 18);
    } else if (id_is(id, "fact")) {
      if (c.length < 4) return std::nullopt;
      auto p = read_payload(reader, c, 4);
      if (!p) return p.error();
      raw.fact_frames = le32(p->data());
    } else if (id_is(id, "data")) {
      raw.has_data = true;
      raw.data_length = c.length;
    } else if (id_is(id, "bext")) {
      if (c.length < 256) return std::nullopt;
      auto p = read_payload(reader, c);
      if (!p) return p.error();
      raw.bext = std::move(*p);
    } else if (id_is(id, "iXML") || id_is(id, "IXML") || id_is(id, "ixml")) {
      auto p = read_payload(reader, c);
      if (!p) return p.error();
      raw.ixml = lossy(*p);
    } else if (id_is(id, "LIST")) {
      if (c.length < 4) return std::nullopt;
      auto p = read_payload(reader, c);
      if (!p) return p.error();
      if (std::memcmp(p->data(), "INFO", 4) == 0) raw.info = parse_info(*p);
      else if (std::memcmp(p->data(), "adtl", 4) == 0) raw.labels = parse_adtl(*p);
    } else if (id_is(id, "cue ")) {
      if (c.length < 4) return std::nullopt;
      auto p = read_payload(reader, c);
      if (!p) return p.error();
      raw.cues = parse_cues(*p);
    } else if (is_id3_chunk(id)) {
      raw.id3_position = c.payload;
    }
    return std::nullopt;
  });
  if (error) return std::unexpected(std::move(*error));
  return raw;
}

void set_if_empty(std::optional<std::string>& field, const std::optional<std::string>& value) {
  if (field || !value) return;
  auto trimmed = trim(*value);
  if (!trimmed.empty()) field = std::move(trimmed);
}

// The AIFF 80-bit extended sample rate; nullopt when exponent and mantissa are both 0.
std::optional<double> extended_rate(const std::uint8_t* b) noexcept {
  const int exponent = ((b[0] & 0x7F) << 8) | b[1];
  std::uint64_t mantissa = 0;
  for (int i = 2; i < 10; ++i) mantissa = (mantissa << 8) | b[i];
  if (exponent == 0 && mantissa == 0) return std::nullopt;
  const double rate = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
  return (b[0] & 0x80) ? -rate : rate;
}

std::vector<FileMarker> parse_mark(Span p) {
  std::vector<FileMarker> markers;
  const std::uint16_t count = be16(p.data());
  if (count == 0 || p.size() < 9) return markers;
  std::uint64_t at = 2;
  for (std::uint32_t k = 0; k < count; ++k) {
    if (at > p.size() || p.size() - at < 7) break;
    const auto i = static_cast<std::size_t>(at);
    const std::uint32_t position = be32(p.data() + i + 2);
    const std::uint8_t n = p[i + 6];
    markers.push_back({position, fixed_text(clipped(p, at + 7, n))});
    at += 7 + std::uint64_t{n} + ((n + 1) & 1);  // the Pascal string is padded to an even length
  }
  return markers;
}

}  // namespace

FileFacts read_wave(Reader& reader) {
  FileFacts facts;
  const auto fail = [&facts](std::string error, ErrorKind kind = ErrorKind::unreadable) {
    facts.error = std::move(error);
    facts.error_kind = kind;
  };
  std::array<std::uint8_t, 12> header{};
  if (reader.seek(0) || reader.read_exact(header)) {
    fail("файл короче заголовка RIFF");
    return facts;
  }
  if (std::memcmp(header.data(), "RIFF", 4) != 0 || std::memcmp(header.data() + 8, "WAVE", 4) != 0) {
    fail("не RIFF/WAVE");
    return facts;
  }
  auto walked = walk_riff(reader);
  if (!walked) {
    fail(std::move(walked.error()));
    return facts;
  }
  RiffRaw& raw = *walked;

  // A compressed format may report 0 bits (GSM 6.10); it is catalogued as 16, as the tag-reader
  // formats that report none are.
  const bool bits_known = raw.bits_per_sample != 0 || !one_frame_per_block(raw.format_code);
  const auto frames = raw.has_data ? wave_frames(raw) : std::nullopt;
  if (raw.channels != 0 && raw.sample_rate != 0 && bits_known && frames) {
    const std::uint16_t bits = raw.bits_per_sample != 0 ? raw.bits_per_sample : std::uint16_t{16};
    facts.props = AudioProps{*frames, raw.sample_rate, bits, raw.channels, AudioFormat::wav};
  } else {
    fail("нет чанка fmt или data", ErrorKind::missing_chunk);
  }

  auto& m = facts.metadata;
  if (!raw.bext.empty()) {
    const Span bext(raw.bext);
    m.description = fixed_text(bext.first(std::min<std::size_t>(bext.size(), 256)));
    if (bext.size() >= 288) m.originator = fixed_text(bext.subspan(256, 32));
  }
  if (raw.ixml) {
    const std::string_view xml = *raw.ixml;
    set_if_empty(m.project, xml_element(xml, "PROJECT"));
    set_if_empty(m.scene, xml_element(xml, "SCENE"));
    set_if_empty(m.take, xml_element(xml, "TAKE"));
    set_if_empty(m.note, xml_element(xml, "NOTE"));
    set_if_empty(m.cat_id, xml_element(xml, "CATID"));
    set_if_empty(m.category, xml_element(xml, "CATEGORY"));
    set_if_empty(m.subcategory, xml_element(xml, "SUBCATEGORY"));
    set_if_empty(m.description, xml_element(xml, "DESCRIPTION"));
    if (auto tags = xml_element(xml, "TAGS")) split_tags(*tags, m.tags);
  }
  for (const auto& entry : raw.info) {
    if (entry.id.size() != 4) continue;
    const std::optional<std::string> text = entry.text;
    if (entry.id == "ICMT") {
      if (!m.description) set_if_empty(m.description, text);
      else set_if_empty(m.note, text);
    } else if (entry.id == "ISBJ") {
      set_if_empty(m.description, text);
    } else if (entry.id == "IART" || entry.id == "IENG") {
      set_if_empty(m.originator, text);
    } else if (entry.id == "IKEY") {
      split_tags(entry.text, m.tags);
    } else if (entry.id == "IPRD") {
      set_if_empty(m.project, text);
    }
  }

  // A hash map, not a search per cue: a 1 MiB cue chunk holds 43,690 cues.
  std::unordered_map<std::uint32_t, const std::string*> label_of;
  label_of.reserve(raw.labels.size());
  for (const auto& [cue, label] : raw.labels) label_of.try_emplace(cue, &label);  // the first label of a cue wins
  facts.markers.reserve(raw.cues.size());
  for (const auto& [cue, position] : raw.cues) {
    FileMarker marker{position, std::nullopt};
    if (const auto label = label_of.find(cue); label != label_of.end()) marker.name = *label->second;
    facts.markers.push_back(std::move(marker));
  }
  tidy_markers(facts.markers, facts.props ? std::optional(facts.props->duration) : std::nullopt);

  if (raw.id3_position) facts.picture = pictures::id3_picture(reader, *raw.id3_position);
  return facts;
}

std::optional<std::uint64_t> first_id3_chunk(Reader& reader) {
  std::array<std::uint8_t, 12> header{};
  if (reader.seek(0) || reader.read_exact(header)) return std::nullopt;
  if (std::memcmp(header.data(), "RIFF", 4) != 0 || std::memcmp(header.data() + 8, "WAVE", 4) != 0) return std::nullopt;
  std::optional<std::uint64_t> found;
  auto error = walk_chunks(reader, false, [&](const Chunk& c, bool& keep_going) -> std::optional<std::string> {
    if (is_id3_chunk(c.id)) {
      found = c.payload;
      keep_going = false;
    }
    return std::nullopt;
  });
  if (error) return std::nullopt;
  return found;
}

std::expected<AiffRaw, std::string> walk_aiff(Reader& reader) {
  std::array<std::uint8_t, 12> header{};
  if (reader.seek(0) || reader.read_exact(header)) return std::unexpected(std::string("файл короче заголовка AIFF"));
  if (std::memcmp(header.data(), "FORM", 4) != 0 ||
      (std::memcmp(header.data() + 8, "AIFF", 4) != 0 && std::memcmp(header.data() + 8, "AIFC", 4) != 0))
    return std::unexpected(std::string("не FORM/AIFF"));

  AiffRaw raw;
  bool annotated = false;
  auto error = walk_chunks(reader, true, [&](const Chunk& c, bool&) -> std::optional<std::string> {
    const auto& id = c.id;
    if (id_is(id, "COMM")) {
      if (c.length < 18) return std::nullopt;
      auto p = read_payload(reader, c, 64);
      if (!p) return p.error();
      const std::uint16_t channels = be16(p->data());
      const std::uint32_t frames = be32(p->data() + 2);
      const std::uint16_t bits = be16(p->data() + 6);
      const auto rate = extended_rate(p->data() + 8);
      if (rate && channels != 0 && *rate > 0)
        raw.props =
            AudioProps{frames, ks_core::saturating_round<std::uint32_t>(*rate), bits, channels, AudioFormat::aiff};
    } else if (id_is(id, "MARK")) {
      if (c.length < 2) return std::nullopt;
      auto p = read_payload(reader, c);
      if (!p) return p.error();
      raw.markers = parse_mark(*p);
    } else if (is_id3_chunk(id)) {
      raw.has_id3 = true;
    } else if (id_is(id, "NAME") || id_is(id, "AUTH") || id_is(id, "ANNO")) {
      const bool anno = id_is(id, "ANNO");
      if (anno && annotated) return std::nullopt;
      auto p = read_payload(reader, c);
      if (!p) return p.error();
      auto text = fixed_text(*p);
      if (anno) {
        annotated = text.has_value();
        raw.annotation = std::move(text);
      } else {
        (id_is(id, "NAME") ? raw.name : raw.author) = std::move(text);
      }
    }
    return std::nullopt;
  });
  if (error) return std::unexpected(std::move(*error));
  if (raw.props) {
    // No more than the sample data holds, by the decoder's rule.
    ReaderBytes bytes(reader);
    raw.props->duration = ks_core::audio_bounds::aiff_frames(bytes).value_or(raw.props->duration);
  }
  return raw;
}

FileFacts merge_aiff(AiffRaw raw, TagSummary summary) {
  FileFacts facts;
  auto& m = facts.metadata;
  m.description = raw.annotation ? raw.annotation : summary.description ? summary.description : raw.name;
  m.originator = raw.author ? raw.author : summary.artist;
  if (m.description && summary.comment && *summary.comment != *m.description) {
    auto note = trim(*summary.comment);
    if (!note.empty()) m.note = std::move(note);
  }
  m.tags.insert(m.tags.end(), summary.tags.begin(), summary.tags.end());
  facts.picture = std::move(summary.picture);
  facts.props = raw.props;
  if (!facts.props) {
    facts.error = "нет чанка COMM";
    facts.error_kind = ErrorKind::missing_chunk;
  }
  facts.markers = std::move(raw.markers);
  tidy_markers(facts.markers, facts.props ? std::optional(facts.props->duration) : std::nullopt);
  return facts;
}

std::expected<AudioProps, std::string> read_flac(Reader& reader) {
  std::array<std::uint8_t, 4> magic{}, block{};
  std::array<std::uint8_t, 34> info{};
  if (reader.seek(0) || reader.read_exact(magic)) return std::unexpected(std::string("файл короче заголовка FLAC"));
  if (std::memcmp(magic.data(), "fLaC", 4) != 0) return std::unexpected(std::string("не FLAC"));
  if (reader.read_exact(block)) return std::unexpected(std::string("нет блока STREAMINFO"));
  if ((block[0] & 0x7F) != 0) return std::unexpected(std::string("первый блок не STREAMINFO"));
  if (reader.read_exact(info)) return std::unexpected(std::string("обрыв STREAMINFO"));
  std::uint64_t v = 0;
  for (int i = 10; i < 18; ++i) v = (v << 8) | info[static_cast<std::size_t>(i)];
  const auto rate = static_cast<std::uint32_t>(v >> 44);
  if (rate == 0) return std::unexpected(std::string("нулевая частота в STREAMINFO"));
  // STREAMINFO's total, no more than the frames reach, by the decoder's rule.
  ReaderBytes bytes(reader);
  const std::uint64_t total = v & ((std::uint64_t{1} << 36) - 1);
  return AudioProps{ks_core::audio_bounds::flac_frames(bytes).value_or(total), rate, static_cast<std::uint16_t>(((v >> 36) & 31) + 1),
                    static_cast<std::uint16_t>(((v >> 41) & 7) + 1), AudioFormat::flac};
}

}  // namespace ks_index::meta
