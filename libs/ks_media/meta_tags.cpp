// The tag-reader path over TagLib: MP3, Ogg and M4A files, and the tags and pictures of AIFF and
// FLAC files.
#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/flacproperties.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4properties.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <cmath>
#include <exception>

#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_media/meta.hpp"
#include "ks_media/meta_stream.hpp"

namespace ks_index::meta {

namespace {

// The kind of container an item came from. The value any is used only in rules, where it matches
// every kind; a Tag always carries a concrete one.
enum class TagKind : std::uint8_t { id3v2, id3v1, vorbis, mp4, ape, any };
enum class Form : std::uint8_t { standard, free_form };
// What an item feeds: the four standard fields; keywords, comment and description by a
// free-form key; or nothing (a standard key that only marks the key as not free-form).
enum class Role : std::uint8_t {
  // The two _if_absent roles fill their field only when it is still unset after the standard
  // items, so they never replace a standard comment or description.
  title,
  artist,
  comment,
  description,
  keywords,
  comment_if_absent,
  description_if_absent,
  none
};

// One row of the table: an item of this kind and form whose key matches feeds the role.
struct KeyRule {
  TagKind kind;
  Form form;
  std::string_view key;  // ASCII case ignored
  Role role;
};

// The one table of tag keys. Standard keys are the reader's own names per tag kind; in ID3v2 every
// frame id is standard and only TXXX descriptions (and COMM descriptions) are free-form keys, in
// MP4 only "----" atoms (their name after the last ":") are. Vorbis comments and APE items are
// free-form unless their key is listed here as standard.
constexpr KeyRule kKeys[] = {
    {TagKind::id3v2, Form::standard, "TIT2", Role::title},
    {TagKind::id3v2, Form::standard, "TPE1", Role::artist},
    {TagKind::id3v2, Form::standard, "COMM", Role::comment},
    {TagKind::id3v1, Form::standard, "title", Role::title},
    {TagKind::id3v1, Form::standard, "artist", Role::artist},
    {TagKind::id3v1, Form::standard, "comment", Role::comment},
    {TagKind::vorbis, Form::standard, "TITLE", Role::title},
    {TagKind::vorbis, Form::standard, "ARTIST", Role::artist},
    {TagKind::vorbis, Form::standard, "COMMENT", Role::comment},
    {TagKind::mp4, Form::standard, "\xC2\xA9nam", Role::title},
    {TagKind::mp4, Form::standard,
     "\xC2\xA9"
     "ART",
     Role::artist},
    {TagKind::mp4, Form::standard,
     "\xC2\xA9"
     "cmt",
     Role::comment},
    {TagKind::mp4, Form::standard, "desc", Role::description},
    {TagKind::ape, Form::standard, "Title", Role::title},
    {TagKind::ape, Form::standard, "Artist", Role::artist},
    {TagKind::ape, Form::standard, "Comment", Role::comment},
    // Further standard keys: they feed nothing, but they are not free-form either.
    {TagKind::vorbis, Form::standard, "ALBUM", Role::none},
    {TagKind::vorbis, Form::standard, "ALBUMARTIST", Role::none},
    {TagKind::vorbis, Form::standard, "TRACKNUMBER", Role::none},
    {TagKind::vorbis, Form::standard, "TRACKTOTAL", Role::none},
    {TagKind::vorbis, Form::standard, "DISCNUMBER", Role::none},
    {TagKind::vorbis, Form::standard, "DATE", Role::none},
    {TagKind::vorbis, Form::standard, "GENRE", Role::none},
    {TagKind::vorbis, Form::standard, "COMPOSER", Role::none},
    {TagKind::vorbis, Form::standard, "PERFORMER", Role::none},
    {TagKind::vorbis, Form::standard, "COPYRIGHT", Role::none},
    {TagKind::vorbis, Form::standard, "LICENSE", Role::none},
    {TagKind::vorbis, Form::standard, "ORGANIZATION", Role::none},
    {TagKind::vorbis, Form::standard, "LOCATION", Role::none},
    {TagKind::vorbis, Form::standard, "CONTACT", Role::none},
    {TagKind::vorbis, Form::standard, "ISRC", Role::none},
    {TagKind::vorbis, Form::standard, "VERSION", Role::none},
    {TagKind::vorbis, Form::standard, "ENCODER", Role::none},
    {TagKind::vorbis, Form::standard, "ENCODED-BY", Role::none},
    {TagKind::vorbis, Form::standard, "LYRICS", Role::none},
    {TagKind::ape, Form::standard, "Album", Role::none},
    {TagKind::ape, Form::standard, "Album Artist", Role::none},
    {TagKind::ape, Form::standard, "Year", Role::none},
    {TagKind::ape, Form::standard, "Track", Role::none},
    {TagKind::ape, Form::standard, "Disc", Role::none},
    {TagKind::ape, Form::standard, "Genre", Role::none},
    {TagKind::ape, Form::standard, "Composer", Role::none},
    {TagKind::ape, Form::standard, "Copyright", Role::none},
    {TagKind::ape, Form::standard, "Publisher", Role::none},
    // Free-form keys, the same in every kind.
    {TagKind::any, Form::free_form, "tags", Role::keywords},
    {TagKind::any, Form::free_form, "keywords", Role::keywords},
    {TagKind::any, Form::free_form, "comment", Role::comment_if_absent},
    {TagKind::any, Form::free_form, "comments", Role::comment_if_absent},
    {TagKind::any, Form::free_form, "description", Role::description_if_absent},
};

using ks_core::text::equal_ascii_ci;

// Scans the table from the top and returns the first match, or null for a key it does not know.
// The kind any is accepted beside the exact one, so a free-form "Keywords" finds the same rule in
// a Vorbis comment and in an MP4 atom. The result points into the constant table and stays valid.
const KeyRule* rule_of(TagKind kind, Form form, std::string_view key) noexcept {
  for (const auto& rule : kKeys)
    if (rule.form == form && (rule.kind == kind || rule.kind == TagKind::any) && equal_ascii_ci(rule.key, key))
      return &rule;
  return nullptr;
}

// Vorbis and APE: a key is standard exactly when the table lists it for the kind.
Form form_of_listed(TagKind kind, std::string_view key) noexcept {
  return rule_of(kind, Form::standard, key) ? Form::standard : Form::free_form;
}

// One text value under its key. A tag entry with several values becomes several items with the
// same key, and their order matters because the first one with text wins a field.
struct Item {
  std::string key;
  Form form;
  std::string value;
};

struct Picture {
  // Uses the ID3v2 picture type numbers for every format; 0 where the format gives no type.
  int type = 0;  // 3: front cover
  TagLib::ByteVector bytes;
};

// One tag of the file brought to a common shape, so that the field and picture choices below need
// no TagLib tag classes.
struct Tag {
  TagKind kind;
  std::vector<Item> items;
  std::vector<Picture> pictures;
};

// The true asks TagLib for UTF-8; without it characters outside Latin-1 would be lost.
std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

// Flattens the frames in file order. Text, user text, comment and picture frames are taken; frames
// of other classes are passed over.
Tag from_id3v2(TagLib::ID3v2::Tag& tag) {
  Tag out{TagKind::id3v2, {}, {}};
  for (auto* frame : tag.frameList()) {
    const auto id = frame->frameID();
    const std::string frame_id(id.data(), id.size());
    // Must be tested before the plain text frame: TagLib derives the user text class from it, so
    // the other order would file every TXXX frame as a standard item under its frame id.
    if (auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame)) {
      auto fields = user->fieldList();
      const std::string key = utf8(user->description());
      // The first field is the description itself.
      for (auto it = fields.begin(); it != fields.end(); ++it)
        if (it != fields.begin()) out.items.push_back({key, Form::free_form, utf8(*it)});
    } else if (auto* text = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(frame)) {
      for (const auto& value : text->fieldList()) out.items.push_back({frame_id, Form::standard, utf8(value)});
    } else if (auto* comment = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame)) {
      // Only a COMM frame without a description is the standard comment. One described as
      // "keywords" becomes a free-form item that feeds the keywords, and one whose description is
      // in no rule is dropped later instead of taking the comment field.
      const auto description = utf8(comment->description());
      if (description.empty()) out.items.push_back({frame_id, Form::standard, utf8(comment->text())});
      else out.items.push_back({description, Form::free_form, utf8(comment->text())});
    } else if (auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
      out.pictures.push_back({static_cast<int>(picture->type()), picture->picture()});
    }
  }
  return out;
}

Tag from_id3v1(TagLib::ID3v1::Tag& tag) {
  Tag out{TagKind::id3v1, {}, {}};
  // These keys must match the id3v1 rows of the table, since ID3v1 itself has fixed fields and no
  // keys.
  const std::pair<const char*, TagLib::String> fields[] = {
      {"title", tag.title()}, {"artist", tag.artist()}, {"comment", tag.comment()}};
  for (const auto& [key, value] : fields)
    if (!value.isEmpty()) out.items.push_back({key, Form::standard, utf8(value)});
  return out;
}

// Serves both Ogg files and native FLAC; either pointer may be null. Pictures from FLAC's own
// picture blocks are added before those inside the comment, so they come first when the picture is
// chosen.
Tag from_xiph(TagLib::Ogg::XiphComment* tag, TagLib::FLAC::File* flac) {
  Tag out{TagKind::vorbis, {}, {}};
  if (flac)
    for (auto* picture : flac->pictureList())
      out.pictures.push_back({static_cast<int>(picture->type()), picture->data()});
  if (!tag) return out;
  for (const auto& [key, values] : tag->fieldListMap()) {
    const std::string k = utf8(key);
    // Decided once per key for all its values: "title" is listed for Vorbis and so standard, while
    // "description" is not listed and becomes free-form, where it can still fill an absent
    // description.
    const Form form = form_of_listed(TagKind::vorbis, k);
    for (const auto& value : values) out.items.push_back({k, form, utf8(value)});
  }
  for (auto* picture : tag->pictureList()) out.pictures.push_back({static_cast<int>(picture->type()), picture->data()});
  return out;
}

Tag from_mp4(TagLib::MP4::Tag& tag) {
  Tag out{TagKind::mp4, {}, {}};
  for (const auto& [key, item] : tag.itemMap()) {
    const std::string k = utf8(key);
    // Handled apart from the text items, so that cover bytes never become an item value.
    if (k == "covr") {
      // MP4 cover art carries no picture type.
      for (const auto& art : item.toCoverArtList()) out.pictures.push_back({0, art.data()});
      continue;
    }
    const bool free_form = k.starts_with("----");
    // A key such as "----:mean:KEYWORDS" gives "KEYWORDS". With no colon at all, rfind returns
    // npos, adding 1 wraps to 0, and the whole key is kept.
    const std::string name = free_form ? k.substr(k.rfind(':') + 1) : k;
    for (const auto& value : item.toStringList())
      out.items.push_back({name, free_form ? Form::free_form : Form::standard, utf8(value)});
  }
  return out;
}

// Turns text items into items and binary cover items into pictures; other entries, such as
// locators, are ignored.
Tag from_ape(TagLib::APE::Tag& tag) {
  Tag out{TagKind::ape, {}, {}};
  for (const auto& [key, item] : tag.itemListMap()) {
    const std::string k = utf8(key);
    // The item type is checked first because the text values and the binary data of an APE item
    // are read through different calls.
    if (item.type() == TagLib::APE::Item::Text) {
      const Form form = form_of_listed(TagKind::ape, k);
      for (const auto& value : item.values()) out.items.push_back({k, form, utf8(value)});
    } else if (item.type() == TagLib::APE::Item::Binary && equal_ascii_ci(k.substr(0, 11), "Cover Art (")) {
      // "Cover Art (Front)": a file name, a zero byte, then the picture.
      const auto data = item.binaryData();
      // With the name "cover.jpg" the zero byte is at index 9 and the picture starts at 10. Data
      // without a zero byte has no recognisable start of the picture and is skipped.
      const int zero = data.find('\0');
      if (zero < 0) continue;
      // Front and back covers get the ID3v2 numbers 3 and 4, so that picture_of can look for 3
      // whatever the format; any other cover name gets 0.
      const int type = equal_ascii_ci(k, "Cover Art (Front)") ? 3 : equal_ascii_ci(k, "Cover Art (Back)") ? 4 : 0;
      out.pictures.push_back({type, data.mid(static_cast<unsigned>(zero) + 1)});
    }
  }
  return out;
}

// The file's tags in the reader's order, and the index of its primary kind's tag.
struct Tags {
  std::vector<Tag> tags;
  // An index rather than a pointer, because adding a tag may move the earlier ones in memory.
  // Empty when the file lacks a tag of its primary kind.
  std::optional<std::size_t> primary;
};

// Finds the concrete file class and collects its tags. The order of the add calls matters twice:
// picture_of searches in it, and the first tag supplies the text when there is no primary. A file
// class not named here gives no tags.
Tags tags_of(TagLib::File* file) {
  Tags out;
  const auto add = [&out](Tag tag, bool primary) {
    // Taken before the push_back, when the size is the index the new tag is about to get.
    if (primary && !out.primary) out.primary = out.tags.size();
    out.tags.push_back(std::move(tag));
  };
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
    // The has checks ask what the file really holds. TagLib also keeps an empty ID3v2 tag object
    // for an MP3 without one, and adding that as primary would hide the text of an APE or ID3v1
    // tag.
    if (mpeg->hasID3v2Tag()) add(from_id3v2(*mpeg->ID3v2Tag()), true);
    if (mpeg->hasAPETag()) add(from_ape(*mpeg->APETag()), false);
    if (mpeg->hasID3v1Tag()) add(from_id3v1(*mpeg->ID3v1Tag()), false);
  } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
    if (aiff->hasID3v2Tag()) add(from_id3v2(*aiff->tag()), true);
  } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
    // Picture blocks are separate from the comment in FLAC, so a file with pictures alone still
    // gets an entry here; otherwise its cover would be missed.
    if (flac->hasXiphComment() || !flac->pictureList().isEmpty())
      add(from_xiph(flac->hasXiphComment() ? flac->xiphComment() : nullptr, flac), true);
    if (flac->hasID3v2Tag()) add(from_id3v2(*flac->ID3v2Tag()), false);
    if (flac->hasID3v1Tag()) add(from_id3v1(*flac->ID3v1Tag()), false);
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
    if (mp4->hasMP4Tag()) add(from_mp4(*mp4->tag()), true);
  } else if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
    if (vorbis->tag()) add(from_xiph(vorbis->tag(), nullptr), true);
  } else if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
    if (opus->tag()) add(from_xiph(opus->tag(), nullptr), true);
  } else if (auto* speex = dynamic_cast<TagLib::Ogg::Speex::File*>(file)) {
    if (speex->tag()) add(from_xiph(speex->tag(), nullptr), true);
  } else if (auto* ogg_flac = dynamic_cast<TagLib::Ogg::FLAC::File*>(file)) {
    if (ogg_flac->hasXiphComment()) add(from_xiph(ogg_flac->tag(), nullptr), true);
  }
  return out;
}

// The first front cover of any tag; else the first picture of the first tag that has one.
std::optional<pictures::EmbeddedPicture> picture_of(const Tags& tags) {
  // Two passes, so a front cover in a later tag beats an untyped picture in an earlier one. If the
  // first tag holds a type 0 picture and the second a type 3, the second is chosen; with no type 3
  // anywhere, the first tag's picture is.
  const Picture* chosen = nullptr;
  for (const auto& tag : tags.tags)
    for (const auto& picture : tag.pictures)
      if (!chosen && picture.type == 3) chosen = &picture;
  for (const auto& tag : tags.tags)
    if (!chosen && !tag.pictures.empty()) chosen = &tag.pictures.front();
  if (!chosen) return std::nullopt;
  return pictures::EmbeddedPicture::inline_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(chosen->bytes.data()), chosen->bytes.size()));
}

// Gives nothing when TagLib has no audio properties or no positive sample rate, since the duration
// is counted in samples and needs the rate.
std::optional<ks_core::model::AudioProps> props_of(TagLib::File* file) {
  const auto* props = file->audioProperties();
  if (!props || props->sampleRate() <= 0) return std::nullopt;
  ks_core::model::AudioProps out;
  out.sample_rate = static_cast<std::uint32_t>(props->sampleRate());
  const double seconds = props->lengthInMilliseconds() / 1000.0;
  // From milliseconds to samples per channel: 2500 ms at 44100 Hz is 2.5 * 44100 = 110250. A
  // negative length becomes 0 before it is turned into an unsigned number. The result is only as
  // fine as TagLib's milliseconds.
  out.duration = ks_core::saturating_round<std::uint64_t>(std::max(0.0, seconds * out.sample_rate));
  // Only these three property classes are asked for a bit depth. For others, such as MP3 and Ogg
  // Vorbis, it stays 0 and the 16 below is reported.
  int bits = 0;
  if (const auto* flac = dynamic_cast<const TagLib::FLAC::Properties*>(props)) bits = flac->bitsPerSample();
  else if (const auto* mp4 = dynamic_cast<const TagLib::MP4::Properties*>(props)) bits = mp4->bitsPerSample();
  else if (const auto* aiff = dynamic_cast<const TagLib::RIFF::AIFF::Properties*>(props)) bits = aiff->bitsPerSample();
  out.bit_depth = bits > 0 ? ks_core::saturating_cast<std::uint16_t>(bits) : std::uint16_t{16};
  // A missing or negative channel count is reported as mono, so readers of the result never see 0
  // channels.
  out.channels = props->channels() > 0 ? ks_core::saturating_cast<std::uint16_t>(props->channels()) : std::uint16_t{1};
  return out;
}

// Fills the summary from one tag in two passes: standard items first, then free-form ones. A
// single pass would let a free-form "comments" that happens to come early take the field before
// the standard comment was seen.
void fill_from_tag(TagSummary& summary, const Tag& tag) {
  for (const auto& item : tag.items) {
    if (item.form != Form::standard) continue;
    const auto* rule = rule_of(tag.kind, Form::standard, item.key);
    if (!rule) continue;
    // The role none gives null here, so a listed key such as ALBUM is recognised but stored
    // nowhere. The pointer refers to the optional field itself, and the test below keeps the first
    // value with text.
    auto* field = rule->role == Role::title         ? &summary.title
                  : rule->role == Role::artist      ? &summary.artist
                  : rule->role == Role::comment     ? &summary.comment
                  : rule->role == Role::description ? &summary.description
                                                    : nullptr;
    // A blank item (ID3v1 pads its fields with spaces) is absent: it must not win the choice of
    // description over an item with text.
    if (field && !*field && !trim(item.value).empty()) *field = item.value;
  }
  // Runs when the standard fields are settled. With COMMENT "a" and comments "b" in a Vorbis tag,
  // the comment stays "a"; if COMMENT is blank, it becomes "b".
  for (const auto& item : tag.items) {
    if (item.form != Form::free_form) continue;
    const auto* rule = rule_of(tag.kind, Form::free_form, item.key);
    if (!rule) continue;
    if (rule->role == Role::keywords) {
      // Keywords have no absent check: every matching item goes to split_tags with the same list,
      // so "tags" and "keywords" are both read.
      split_tags(item.value, summary.tags);
      continue;
    }
    // Relies on the table giving free-form rules only the keywords and _if_absent roles. A new
    // free-form role needs its own branch, or it would land in the description.
    auto* field = rule->role == Role::comment_if_absent ? &summary.comment : &summary.description;
    if (*field) continue;
    // Stored trimmed, unlike the standard items, which keep their value as it was read.
    if (auto text = trim(item.value); !text.empty()) *field = std::move(text);
  }
}

// TagLib's MP4 atom parser recurses: an atom tree nested deep enough overflows the stack of the
// thread that reads it. Any file TagLib may take for MP4 is walked first.
bool safe_for_tag_reader(const ReadOnlyFile& file) {
  // Has its own position, so the walk does not disturb the TagStream that is made afterwards on
  // the same file.
  FileBytes reader(file);
  ReaderBytes bytes(reader);
  const auto walk = ks_core::audio_bounds::mp4_walk(bytes);
  // A file that is not MP4 passes, as the nesting concerns only the MP4 parser. Every other result
  // of the walk keeps the file from TagLib.
  return walk == ks_core::audio_bounds::Mp4Walk::ok || walk == ks_core::audio_bounds::Mp4Walk::not_mp4;
}

}  // namespace

// Holds the file open for the length of the call. A file that cannot be opened gives an empty
// summary, the same as one without tags, so the caller cannot tell the two apart.
TagSummary tag_summary(const std::filesystem::path& path, bool with_props) {
  const auto file = ReadOnlyFile::open(path);
  if (!file) return {};
  return tag_summary(*file, with_props);
}

TagSummary tag_summary(const ReadOnlyFile& file, bool with_props) {
  TagSummary summary;
  try {
    // Must stay ahead of the FileRef, whose constructor already parses the file. A stack overflow
    // is not an exception, and the catch below could not stop it.
    if (!safe_for_tag_reader(file)) return summary;
    TagStream stream(file);
    TagLib::FileRef ref(&stream, with_props);  // destroyed before the stream it reads
    if (ref.isNull()) return summary;
    if (with_props) summary.props = props_of(ref.file());
    const Tags tags = tags_of(ref.file());
    // Text comes from one tag only and is never mixed: the primary, else the first. An MP3 with
    // APE and ID3v1 tags but no ID3v2 takes its text from APE, and a title missing there is not
    // looked up in ID3v1.
    const Tag* used = tags.primary ? &tags.tags[*tags.primary] : tags.tags.empty() ? nullptr : &tags.tags.front();
    if (used) fill_from_tag(summary, *used);
    // Looks through all tags, so the picture may come from another tag than the text.
    summary.picture = picture_of(tags);
  } catch (const std::exception&) {
    // Returns a fresh summary, so a failure halfway leaves no partly filled one.
    return {};
  }
  return summary;
}

// Chooses the picture by the same rules as tag_summary and puts the same MP4 walk before TagLib,
// but skips the audio properties and the text fields. A file that will not open, is refused, is
// unknown to TagLib or throws gives nothing, just as one without a picture does.
std::optional<pictures::EmbeddedPicture> tag_picture(const std::filesystem::path& path) {
  try {
    const auto file = ReadOnlyFile::open(path);
    if (!file || !safe_for_tag_reader(*file)) return std::nullopt;
    TagStream stream(*file);
    // The false tells TagLib not to read the audio properties, which are not needed for a picture.
    TagLib::FileRef ref(&stream, false);
    if (ref.isNull()) return std::nullopt;
    return picture_of(tags_of(ref.file()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace ks_index::meta
