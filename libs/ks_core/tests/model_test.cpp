/*
 * Pins the text forms of the catalogue's data types: format names taken from file extensions, the
 * joined category text, and the JSON of sound files, libraries, pack covers, collections and
 * markers. The JSON tests compare whole strings, so key order, null handling and number spelling
 * are all part of what is fixed. Audio formats and markers are also read back, with refusals
 * checked by error kind. The remaining types are tested in the writing direction alone.
 */
#include "ks_core/model.hpp"
#include "ks_core/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace ks_core::model;
using ks_core::json::JsonError;
using Kind = ks_core::json::JsonError::Kind;

TEST(AudioFormatFromExtension, AcceptsOnlyTheListedSpellingsInAsciiCase) {
  struct Case {
    std::string_view ext;
    std::optional<AudioFormat> want;
  };
  const Case cases[] = {
      {"wav", AudioFormat::wav},
      {"WAV", AudioFormat::wav},
      {"Wav", AudioFormat::wav},
      {"bwf", AudioFormat::wav},
      {"BwF", AudioFormat::wav},
      {"aif", AudioFormat::aiff},
      {"aiff", AudioFormat::aiff},
      {"AIFC", AudioFormat::aiff},
      {"aifc", AudioFormat::aiff},
      {"flac", AudioFormat::flac},
      {"FLAC", AudioFormat::flac},
      {"mp3", AudioFormat::mp3},
      {"MP3", AudioFormat::mp3},
      {"ogg", AudioFormat::ogg},
      {"oga", AudioFormat::ogg},
      {"OGA", AudioFormat::ogg},
      {"m4a", AudioFormat::m4a},
      {"M4A", AudioFormat::m4a},
      // Near misses and other containers.
      {"mp4", {}},
      {"aac", {}},
      {"m4b", {}},
      {"wave", {}},
      {"aiffc", {}},
      {"fla", {}},
      {"og", {}},
      // No extension, or the dot and spaces left on.
      {"", {}},
      {".wav", {}},
      {"wav ", {}},
      {" wav", {}},
      {std::string_view("wav\0", 4), {}},
      // Look-alikes: Cyrillic а (U+0430), full-width letters, Cyrillic М (U+041C). Only ASCII
      // letters are lowered, so none of these may become an accepted name.
      {"w\xD0\xB0v", {}},
      {"\xEF\xBD\x97\xEF\xBD\x81\xEF\xBD\x96", {}},
      {"\xD0\x9C"
       "P3",
       {}},
  };
  for (const auto& c : cases) {
    // The quotes make a leading or trailing space visible in the trace of a failed case.
    SCOPED_TRACE(testing::Message() << '"' << c.ext << '"');
    EXPECT_EQ(from_extension(c.ext), c.want);
  }
}

TEST(AudioFormatJson, WritesLowerCaseNamesAndReadsOnlyThem) {
  // Runs over kAudioFormats, so a format added to that list is covered without a new case here.
  for (const auto f : kAudioFormats) {
    SCOPED_TRACE(std::string(name(f)));
    const auto text = json_text(f);
    EXPECT_EQ(text, "\"" + std::string(name(f)) + "\"");
    const auto back = read_audio_format(*ks_core::json::parse(text));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, f);
  }
  struct Case {
    std::string_view json;
    Kind kind;
  };
  // A string that is no format name is an invalid value, and any other JSON type is a wrong type.
  // Extension spellings do not count as names: "aif" and "WAV" are accepted by from_extension but
  // refused here.
  const Case refused[] = {{R"("WAV")", Kind::invalid_value}, {R"("aif")", Kind::invalid_value},
                          {R"("")", Kind::invalid_value},    {R"(" wav")", Kind::invalid_value},
                          {"0", Kind::wrong_type},           {"null", Kind::wrong_type},
                          {R"(["wav"])", Kind::wrong_type}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.json);
    // The parse result is dereferenced without a check, so each text in the table has to be valid
    // JSON; the refusal must come from the format reader and not from the parser.
    const auto got = read_audio_format(*ks_core::json::parse(c.json));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
  }
}

TEST(MetadataUcsText, JoinsPresentValuesInOrder) {
  struct Case {
    std::optional<std::string> cat_id, category, subcategory;
    std::string_view want;
  };
  // An absent value is skipped together with its separator, while a present empty one still gets
  // its place. That is why an empty category between DOORWood and WOOD leaves two spaces.
  const Case cases[] = {
      {{}, {}, {}, ""},
      {{}, "DOORS", {}, "DOORS"},
      {"DOORWood", "DOORS", "WOOD", "DOORWood DOORS WOOD"},
      {"DOORWood", {}, "WOOD", "DOORWood WOOD"},
      {{}, {}, "WOOD", "WOOD"},
      // A present empty value keeps its place.
      {"DOORWood", "", "WOOD", "DOORWood  WOOD"},
      {"", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Metadata m;
    m.cat_id = c.cat_id;
    m.category = c.category;
    m.subcategory = c.subcategory;
    // Set in each case to show that the description stays out of the joined text.
    m.description = "ignored";
    EXPECT_EQ(m.ucs_text(), c.want);
  }
}

// Gives every optional field a value and picks values that are easy to damage. The size is the
// largest 64-bit unsigned number, which a detour through a double would round; mtime and cover_id
// are negative; quotes and a tab need escaping; and one of the two markers has no name.
SoundFile full_sound() {
  SoundFile f;
  f.id = 42;
  f.library_id = 7;
  f.library_name = "Двери";
  f.rel_path = "Wood/Door \"old\".wav";
  f.folder = "Wood";
  f.name = "Door \"old\"";
  f.ext = "wav";
  f.size = 18446744073709551615ULL;
  f.mtime = -1;
  f.offline = true;
  f.props = AudioProps{96000, 48000, 24, 2, AudioFormat::flac};
  f.metadata = Metadata{"скрип\tдвери", "Me", "P", "S", "T", "N", "DOORWood", "DOORS", "WOOD", {"door", "скрип"}};
  f.error = "bad";
  f.clipped = true;
  f.markers = {{0, "start"}, {48000, std::nullopt}};
  f.peak_db = -0.0003;
  f.starred = true;
  f.added_at = 1700000000;
  f.cover_id = -3;
  return f;
}

TEST(SoundFileJson, GoldenTextWithEveryValuePresent) {
  // The expected text is made of raw literals, so \" and \t in it are the two-character JSON
  // escapes and not the characters themselves. A key added, renamed or moved in the output has to
  // be changed here too.
  EXPECT_EQ(json_text(full_sound()),
            R"({"id":42,"libraryId":7,"libraryName":"Двери","relPath":"Wood/Door \"old\".wav","folder":"Wood",)"
            R"("name":"Door \"old\"","ext":"wav","size":18446744073709551615,"mtime":-1,"offline":true,)"
            R"("props":{"duration":96000,"sampleRate":48000,"bitDepth":24,"channels":2,"format":"flac"},)"
            R"("metadata":{"description":"скрип\tдвери","originator":"Me","project":"P","scene":"S","take":"T",)"
            R"("note":"N","catId":"DOORWood","category":"DOORS","subcategory":"WOOD","tags":["door","скрип"]},)"
            R"("error":"bad","clipped":true,"markers":[{"at":0,"name":"start"},{"at":48000,"name":null}],)"
            R"("peakDb":-0.0003,"starred":true,"addedAt":1700000000,"coverId":-3})");
}

TEST(SoundFileJson, GoldenTextWithEverythingAbsentLeavesOutOnlyMarkers) {
  SoundFile f;
  f.id = -1;  // a loose file
  f.library_id = 0;
  f.name = "x";
  f.ext = "wav";
  // Absent optional values are written as null and empty tags as [], but an empty marker list
  // drops its key altogether. Whoever reads this text has to take a missing markers key as no
  // markers.
  EXPECT_EQ(json_text(f),
            R"({"id":-1,"libraryId":0,"libraryName":"","relPath":"","folder":"","name":"x","ext":"wav","size":0,)"
            R"("mtime":0,"offline":false,"props":null,"metadata":{"description":null,"originator":null,"project":null,)"
            R"("scene":null,"take":null,"note":null,"catId":null,"category":null,"subcategory":null,"tags":[]},)"
            R"("error":null,"clipped":false,"peakDb":null,"starred":false,"addedAt":null,"coverId":null})");
}

TEST(SoundFileJson, PeakIsShortestTextAndNullWhenNotFinite) {
  struct Case {
    std::optional<double> peak;
    std::string_view want;
  };
  // JSON has no spelling for NaN or the infinities, so they become null just like an absent peak.
  // Finite values use the fewest digits that read back to the same double: 0.1 + 0.2 needs all
  // seventeen, while -6.0 needs one and keeps its ".0".
  const Case cases[] = {
      {std::nullopt, "null"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {-6.0, "-6.0"},
      {0.0, "0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1.5e-7, "-1.5e-7"},
      {-96.32999999999998, "-96.32999999999998"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    SoundFile f;
    f.peak_db = c.peak;
    const auto text = json_text(f);
    const auto at = text.find("\"peakDb\":");
    ASSERT_NE(at, std::string::npos);
    // The searched key with its quotes and colon is 9 characters long, so the value starts at at +
    // 9 and runs to the next comma. This relies on peakDb not being the last key of the object;
    // starred follows it.
    const auto value = text.substr(at + 9, text.find(',', at) - at - 9);
    EXPECT_EQ(value, c.want);
    if (c.want != "null") {
      // Exact equality is intended, since the text must give back the very same double. Cases that
      // expect null are left out because their peak may be absent, and a NaN would not equal even
      // itself.
      EXPECT_EQ(std::strtod(std::string(value).c_str(), nullptr), *c.peak);
    }
  }
}

TEST(LibraryJson, GoldenTexts) {
  // A library that was never scanned: the fields left unset show the defaults, with null for the
  // scan time and volume, and zero counts. The cover object is still written, with three null
  // paths inside.
  Library never;
  never.id = 3;
  never.name = "SFX";
  never.root_path = "/Volumes/SFX";
  never.added_at = 1600000000;
  EXPECT_EQ(json_text(never),
            R"({"id":3,"name":"SFX","rootPath":"/Volumes/SFX","volumeId":null,"volumePath":null,)"
            R"("cover":{"autoPath":null,"userPath":null,"thumbPath":null},"fileCount":0,"brokenCount":0,)"
            R"("offline":false,"addedAt":1600000000,"scannedAt":null})");

  // Starts as a copy, so id, name, root path and the time of adding stay the same, and the second
  // text differs just in the values set below.
  Library full = never;
  full.volume_id = "3F2A-UUID";
  full.volume_path = "SFX";
  full.cover = Cover{"/a.jpg", "/u.png", "/cache/covers/3.png"};
  full.file_count = 3;
  full.broken_count = 1;
  full.offline = true;
  full.scanned_at = 1600000100;
  EXPECT_EQ(json_text(full),
            R"({"id":3,"name":"SFX","rootPath":"/Volumes/SFX","volumeId":"3F2A-UUID","volumePath":"SFX",)"
            R"("cover":{"autoPath":"/a.jpg","userPath":"/u.png","thumbPath":"/cache/covers/3.png"},"fileCount":3,)"
            R"("brokenCount":1,"offline":true,"addedAt":1600000000,"scannedAt":1600000100})");
}

TEST(PackCoverJson, GoldenTexts) {
  EXPECT_EQ(json_text(PackCover{5, "Rain Pack", true, "/cache/pack-covers/5.png", 12}),
            R"({"id":5,"label":"Rain Pack","embedded":true,"thumbPath":"/cache/pack-covers/5.png","count":12})");
  // An empty label stays an empty string, whereas a missing thumbnail path becomes null; the two
  // must not be merged.
  EXPECT_EQ(json_text(PackCover{6, "", false, std::nullopt, 0}),
            R"({"id":6,"label":"","embedded":false,"thumbPath":null,"count":0})");
}

TEST(CollectionJson, GoldenTexts) {
  // Values are given by position, so reordering the fields of Collection would shift them: here 2
  // is the parent, -1 the order and 14 the item count. A negative order is written as it is.
  EXPECT_EQ(json_text(Collection{9, 2, "Шаги", "по снегу", -1, 14, "foley", "#ff0000"}),
            R"({"id":9,"parentId":2,"name":"Шаги","note":"по снегу","order":-1,"itemCount":14,)"
            R"("category":"foley","color":"#ff0000"})");
  // A collection without a parent writes parentId as null and does not leave the key out. The same
  // holds for note, category and color.
  EXPECT_EQ(
      json_text(Collection{1, std::nullopt, "Top", std::nullopt, 0, 0, std::nullopt, std::nullopt}),
      R"({"id":1,"parentId":null,"name":"Top","note":null,"order":0,"itemCount":0,"category":null,"color":null})");
}

TEST(FileMarkerJson, ReaderAcceptsObjectsAndArraysAndRefusesTheRest) {
  struct Case {
    std::string_view json;
    std::optional<FileMarker> want;  // nullopt: refused with `kind`
    Kind kind = Kind::syntax;
  };
  // An object may list its keys in any order and carry unknown ones, while an array is read by
  // position, at first and then the optional name. A null name equals a missing one, but an empty
  // name is kept as a value. The number must be written as an integer: 1.0 is a wrong type, and -1
  // is an integer out of range. A missing at is a missing key in an object but an invalid value in
  // an empty array. Accepted cases leave kind at its default, which is then not looked at.
  const Case cases[] = {
      {R"({"at":5,"name":"hit"})", FileMarker{5, "hit"}},
      {R"({"name":"hit","at":5})", FileMarker{5, "hit"}},
      {R"({"at":5})", FileMarker{5, std::nullopt}},
      {R"({"at":5,"name":null})", FileMarker{5, std::nullopt}},
      {R"({"at":5,"name":""})", FileMarker{5, ""}},
      {R"({"at":18446744073709551615,"extra":{"x":[1]}})", FileMarker{18446744073709551615ULL, std::nullopt}},
      {R"([7])", FileMarker{7, std::nullopt}},
      {R"([7,"hit"])", FileMarker{7, "hit"}},
      {R"([7,null])", FileMarker{7, std::nullopt}},
      {R"({"name":"hit"})", std::nullopt, Kind::missing_key},
      {R"({"at":null})", std::nullopt, Kind::wrong_type},
      {R"({"at":-1})", std::nullopt, Kind::out_of_range},
      {R"({"at":1.0})", std::nullopt, Kind::wrong_type},
      {R"({"at":"5"})", std::nullopt, Kind::wrong_type},
      {R"({"at":5,"name":3})", std::nullopt, Kind::wrong_type},
      {R"({"at":5,"at":6})", std::nullopt, Kind::duplicate_key},
      {R"([])", std::nullopt, Kind::invalid_value},
      {R"([1,"a",2])", std::nullopt, Kind::invalid_value},
      {R"(5)", std::nullopt, Kind::wrong_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Through the stored-list reader, so the duplicate-key refusal of the text reader counts too.
    const auto got = read_markers("[" + std::string(c.json) + "]");
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      // Checked before front() is called, which must not be used on an empty vector.
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front(), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind);
    }
  }
}

TEST(FileMarkerJson, StoredListRoundTrips) {
  // Two markers share position 48000 on purpose: the list is stored in the given order, and equal
  // positions are not merged.
  const std::vector<FileMarker> markers = {{0, "a\"b"}, {48000, std::nullopt}, {48000, "снова"}};
  const auto text = markers_json(markers);
  EXPECT_EQ(text, R"([{"at":0,"name":"a\"b"},{"at":48000,"name":null},{"at":48000,"name":"снова"}])");
  const auto back = read_markers(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, markers);
  // Here an empty list is written out as [], unlike in the JSON of a sound file, where the markers
  // key disappears.
  EXPECT_EQ(markers_json({}), "[]");
  EXPECT_FALSE(read_markers(R"({"at":1})"));  // one object is not a list
  EXPECT_FALSE(read_markers("[{\"at\":1}"));  // cut short
}

TEST(SampleCounts, DebugText) {
  // The type's name is part of the text, so the two kinds of sample count stay distinct in test
  // output even when their numbers are equal.
  EXPECT_EQ(ks_core::time::debug_text(ks_core::time::Samples{48000}), "Samples(48000)");
  EXPECT_EQ(ks_core::time::debug_text(ks_core::time::SessionSamples{0}), "SessionSamples(0)");
}

}  // namespace
