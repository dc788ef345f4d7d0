/*
 * Pins the JSON exchanged with the workstation in both directions. Requests are built from the
 * body types, turned into text and compared with golden lines from a data file, with a check that
 * cases and golden lines cover each other. Replies go the other way: a text is parsed into a
 * record type through the shared parse function, and the test compares either the record or the
 * refusal, whose message has to name the offending key, value or line. The edit mode options link
 * the two, since a reply's options are altered and sent back as a request.
 */
#include "ks_daw/protools/bodies.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "ks_core/testing/test_data.hpp"
#include "ks_daw/protools/commands.hpp"
#include "ks_daw/protools/parse.hpp"
#include "print.hpp"

namespace {

namespace bodies = ks_daw::protools::bodies;
namespace commands = ks_daw::protools::commands;
namespace parse = ks_daw::protools::parse;
using ks_core::json::Value;
using ks_daw::DawError;

// The largest 64-bit position, 18446744073709551615. A double cannot hold it exactly, so a detour
// through floating point on the way out or in would show up as a different number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// name -> body, from tests/data/ptsl_request_bodies.txt.
std::map<std::string, std::string> golden_bodies() {
  // A file that cannot be opened gives an empty map, which the golden test then reports as a
  // missing body for its first case.
  std::ifstream in(ks_core::testing::test_data("ptsl_request_bodies.txt"));
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    // Only the first tab separates name from body, so a body may contain further tabs.
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
      // Records a failure but goes on, so one malformed line does not hide the others.
      ADD_FAILURE() << "golden line without a tab: " << line;
      continue;
    }
    // emplace keeps the first body when a name occurs twice; a later line with the same name is
    // ignored.
    out.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

// Parses a literal used as test input. It returns a value, so it cannot use ASSERT, which needs a
// void function; bad text marks the test as failed and yields a default Value instead of
// dereferencing an error.
Value json(std::string_view text) {
  auto v = ks_core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Follows the path the options take in use: a reply's options go through with_link, and the result
// becomes the body of the set request.
bodies::SetEditModeOptions linked(std::string_view reply_options, bool link) {
  bodies::EditModeOptionsReply reply;
  reply.edit_mode_options = json(reply_options);
  return {reply.with_link(link)};
}

// Compares whole texts, so key order, escaping, number form and spacing all count. A changed body
// therefore needs its golden line changed with it.
TEST(RequestBodies, MatchTheGoldenWireTexts) {
  constexpr std::array<std::string_view, 2> stereo = {"SChannel_Left", "SChannel_Right"};
  constexpr std::array<std::string_view, 1> mono = {"SChannel_Mono"};
  // Each case is a callable, so the body is built inside the loop, where the trace already names
  // the case.
  const std::pair<std::string_view, std::function<std::string()>> cases[] = {
      {"register_connection", [] { return bodies::RegisterConnection{}.to_json(); }},
      {"get_track_list_all", [] { return bodies::GetTrackList::with_filter("TLFilter_All").to_json(); }},
      {"get_track_list_selected", [] { return bodies::GetTrackList::with_filter("TLFilter_Selected").to_json(); }},
      {"select_tracks_sfx1", [] { return bodies::SelectTracksByName{.track_names = {"SFX 1"}}.to_json(); }},
      {"select_tracks_escaped",
       [] {
         // Quotes, a backslash and Cyrillic letters together show what the writer escapes and what
         // it passes through.
         return bodies::SelectTracksByName{.track_names = {"Шум \"двери\" \\ 2", "Фон"}}.to_json();
       }},
      {"select_tracks_none", [] { return bodies::SelectTracksByName{}.to_json(); }},
      {"get_timeline_selection", [] { return bodies::GetTimelineSelection{}.to_json(); }},
      {"set_timeline_selection_edges",
       [] {
         return bodies::SetTimelineSelection{0, kMax}.to_json();
       }},
      {"set_timeline_selection_2p63",
       [] {
         // 2^63 is 9223372036854775808, the first value that a signed 64-bit integer cannot hold.
         return bodies::SetTimelineSelection{48000, std::uint64_t{1} << 63}.to_json();
       }},
      {"import_audio",
       [] {
         return bodies::ImportAudioToClipList{{"/Сессии/Фильм/Audio Files/Дверь \"1\".wav"}, ""}.to_json();
       }},
      {"create_fades_named",
       [] {
         return bodies::CreateFadesBasedOnPreset{"KS Lin In", true}.to_json();
       }},
      {"create_fades_unnamed",
       [] {
         return bodies::CreateFadesBasedOnPreset{"", false}.to_json();
       }},
      {"create_audio_clips_stereo",
       [&] {
         return bodies::CreateAudioClips{{bodies::NewClip::for_channels("SFormat_Stereo", stereo, 0, kMax, 48000)}}
             .to_json();
       }},
      {"create_audio_clips_mono_with_id",
       [&] {
         auto clip = bodies::NewClip::for_channels("SFormat_Mono", mono, 100, 200, 150);
         // The file id is set by hand because for_channels leaves it empty; this mono clip has a
         // single entry, so index 0 is the whole list.
         clip.clip_info[0].file_id = "f-17";
         return bodies::CreateAudioClips{{clip}}.to_json();
       }},
      {"spot_clips_start_zero",
       [] {
         return bodies::SpotClipsById{{"c-1", "c-2"}, "t-9", {bodies::SpotLocationType::start, {0}}}.to_json();
       }},
      {"spot_clips_sync_max",
       [] {
         return bodies::SpotClipsById{{"c-1"}, "t-9", {bodies::SpotLocationType::sync_point, {kMax}}}.to_json();
       }},
      {"spot_clips_end",
       [] {
         return bodies::SpotClipsById{{}, "", {bodies::SpotLocationType::end, {96000}}}.to_json();
       }},
      {"export_selected_track_edl", [] { return bodies::ExportSessionInfoAsText::selected_track_edl().to_json(); }},
      {"edit_mode_options_sorted",
       [] {
         // Keys stand out of order at several depths: z before b on top, y before a inside b, and
         // d before c inside the array. An upper-case and a non-ASCII key are mixed in, so the
         // golden text fixes the order in which the request writes them.
         return bodies::SetEditModeOptions{
             json(R"({"z":1,"b":{"y":true,"a":[{"d":1,"c":2}]},"B":null,"é":"x","a":2.5})")}
             .to_json();
       }},
      {"edit_mode_options_null", [] { return bodies::SetEditModeOptions{Value()}.to_json(); }},
      {"edit_mode_options_string",
       [] { return bodies::SetEditModeOptions{json(R"("EditModeOptions_Off")")}.to_json(); }},
      {"edit_mode_options_array", [] { return bodies::SetEditModeOptions{json(R"([3,{"b":1,"a":2}])")}.to_json(); }},
      {"with_link_replacing",
       [] {
         // The key is already there as false, between two others, and has to come out once, as
         // true.
         return linked(
                    R"({"tab_to_transients":false,"link_timeline_and_edit_selection":false,"insertion_follows_playback":true})",
                    true)
             .to_json();
       }},
      {"with_link_adding", [] { return linked(R"({"tab_to_transients":true})", false).to_json(); }},
      {"with_link_on_null", [] { return linked("null", true).to_json(); }},
  };
  const auto golden = golden_bodies();
  std::set<std::string> checked;
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const auto it = golden.find(std::string(name));
    // Has to be an ASSERT: the next line dereferences the iterator, which must not be end(). A
    // missing body thus ends the test at that case.
    ASSERT_NE(it, golden.end()) << "no golden body";
    EXPECT_EQ(make(), it->second);
    checked.insert(std::string(name));
  }
  // The reverse check: a golden line that no case has used fails here, so renaming or removing a
  // case cannot leave its line behind unnoticed.
  for (const auto& [name, body] : golden) EXPECT_TRUE(checked.contains(name)) << "golden body without a case: " << name;
}

// The position in the name list is also the source channel index: at k = 3 the clip reads source
// channel 3 and writes to SChannel_LFE. All six entries share the same start, end and sync
// positions.
TEST(RequestBodies, NewClipTakesSourceChannelsInNameOrder) {
  constexpr std::array<std::string_view, 6> surround = {"SChannel_Left",         "SChannel_Right",
                                                        "SChannel_Center",       "SChannel_LFE",
                                                        "SChannel_LeftSurround", "SChannel_RightSurround"};
  const auto clip = bodies::NewClip::for_channels("SFormat_5_1", surround, 10, 20, 15);
  // Stops here on a wrong size, because the loop indexes entries 0 to 5 without a further check.
  ASSERT_EQ(clip.clip_info.size(), 6u);
  for (std::uint16_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const auto& c = clip.clip_info[k];
    EXPECT_EQ(c.src_channel.index, k);
    EXPECT_EQ(c.dst_channel.name, surround[k]);
    EXPECT_EQ(c.file_id, "");
    EXPECT_EQ(c.src_start_point.position, 10u);
    EXPECT_EQ(c.src_end_point.position, 20u);
    EXPECT_EQ(c.src_sync_point.position, 15u);
  }
}

// An object gets the key set, in place when it exists and at the end when it does not. Null,
// booleans, numbers, strings and arrays come back unchanged, even an array that holds an object.
TEST(EditModeOptions, WithLinkSetsTheKeyOnlyOnObjects) {
  struct Case {
    // Has to be written compactly, because the last check compares a compact dump with this very
    // text.
    std::string_view options;
    bool link;
    std::string_view want;  // compact, keys in stored order
  };
  const Case cases[] = {
      // replaced where it stood, every other key kept
      {R"({"a":1,"link_timeline_and_edit_selection":false,"b":[true]})", true,
       R"({"a":1,"link_timeline_and_edit_selection":true,"b":[true]})"},
      {R"({"a":1})", false, R"({"a":1,"link_timeline_and_edit_selection":false})"},
      {R"({})", true, R"({"link_timeline_and_edit_selection":true})"},
      // a value of another type under the key is replaced too
      {R"({"link_timeline_and_edit_selection":"on"})", false, R"({"link_timeline_and_edit_selection":false})"},
      {"null", true, "null"},
      {"true", false, "true"},
      {"7", true, "7"},
      {R"("x")", true, R"("x")"},
      {R"([{"a":1}])", true, R"([{"a":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    bodies::EditModeOptionsReply reply{json(c.options)};
    // Comparing the dumped text rather than the values also pins where the key stands among the
    // others.
    EXPECT_EQ(ks_core::json::dump(reply.with_link(c.link)), c.want);
    EXPECT_EQ(ks_core::json::dump(reply.edit_mode_options), c.options);  // the reply itself is untouched
  }
}

// ---- Reply records through parse::body

template <class R>
std::expected<R, DawError> read(std::string_view text, std::uint32_t command = commands::get_track_list) {
  // The record type alone decides how the text is read here; the command number ends up in the
  // error of a refusal. Tests that check a refusal for another command have to pass that command.
  return parse::body<R>(command, text);
}

// Checks what a refused body has in common: its kind, the command by number and name, and the
// start of the message. The checks do not stop the test, so the caller can go on to look for the
// detail it expects in the message.
void expect_bad_response(const DawError& e, std::uint32_t command) {
  EXPECT_EQ(e.kind, DawError::Kind::bad_response) << e.display();
  EXPECT_EQ(e.command_id, command);
  EXPECT_EQ(e.command_name, commands::name(command));
  EXPECT_TRUE(e.message.starts_with("не разбирается тело ответа: ")) << e.message;
}

// Empty text, bare whitespace, an empty object and an empty array all count as a record with no
// values given.
TEST(ReplyBodies, BlankBodyReadsAsAnEmptyObject) {
  for (const std::string_view text : {"", "  \n\t\r\n ", "{}", " {} \n", "[]"}) {
    // The quotes make the empty and the whitespace-only texts visible in a failure message.
    SCOPED_TRACE(testing::Message() << '"' << text << '"');
    // Comparing an expected with a plain record is true only when it holds a value equal to it, so
    // a refusal fails this check too.
    EXPECT_EQ(read<bodies::RegisterConnectionReply>(text), bodies::RegisterConnectionReply{});
    EXPECT_EQ(read<bodies::CurrentSettingReply>(text), bodies::CurrentSettingReply{});
    EXPECT_EQ(read<bodies::SessionPathReply>(text), bodies::SessionPathReply{});
    EXPECT_EQ(read<bodies::SessionInfoReply>(text), bodies::SessionInfoReply{});
    const auto options = read<bodies::EditModeOptionsReply>(text);
    ASSERT_TRUE(options) << options.error().display();
    // Absent options are held as a null Value, which with_link would return unchanged.
    EXPECT_TRUE(options->edit_mode_options.is_null());
    EXPECT_EQ(read<bodies::TrackListReply>(text), bodies::TrackListReply{});
    EXPECT_EQ(read<bodies::CreateAudioClipsReply>(text), bodies::CreateAudioClipsReply{});
    EXPECT_EQ(read<bodies::ImportAudioReply>(text), bodies::ImportAudioReply{});

    // The two records with required keys fail, naming the first missing one.
    const auto selection = read<bodies::TimelineSelectionReply>(text, commands::get_timeline_selection);
    ASSERT_FALSE(selection);
    expect_bad_response(selection.error(), commands::get_timeline_selection);
    EXPECT_NE(selection.error().message.find("in_time"), std::string::npos) << selection.error().message;
    EXPECT_EQ(selection.error().message.find("out_time"), std::string::npos) << selection.error().message;
    const auto rate = read<bodies::SessionSampleRateReply>(text, commands::get_session_sample_rate);
    ASSERT_FALSE(rate);
    expect_bad_response(rate.error(), commands::get_session_sample_rate);
    EXPECT_NE(rate.error().message.find("sample_rate"), std::string::npos) << rate.error().message;
  }
}

// A position may come as a JSON number or as text, and text may carry spaces around it and a plus
// sign: " +7 " reads as 7. Negative, fractional and null positions are refused, and so is a wrong
// number of array values.
TEST(ReplyBodies, TimelineSelectionReadsBothPositionForms) {
  struct Case {
    std::string_view text;
    std::optional<bodies::TimelineSelectionReply> want;  // none: refused
    std::string_view names = {};                         // in the refusal's message
  };
  // The rows also show that key order does not matter, that an unknown key such as
  // play_start_marker_time is skipped, and that ["5",6] fills in_time and then out_time.
  const Case cases[] = {
      {R"({"in_time":"0","out_time":48000})", bodies::TimelineSelectionReply{0, 48000}},
      {R"({"out_time":" +7 ","in_time":"18446744073709551615","play_start_marker_time":"3"})",
       bodies::TimelineSelectionReply{kMax, 7}},
      {R"(["5",6])", bodies::TimelineSelectionReply{5, 6}},
      {R"({"in_time":"5"})", std::nullopt, "out_time"},
      {R"({"out_time":"5"})", std::nullopt, "in_time"},
      {R"(["5"])", std::nullopt, "out_time"},
      {R"(["5",6,7])", std::nullopt, "значений 3"},
      {R"({"in_time":"-1","out_time":"5"})", std::nullopt, "не позиция в семплах: «-1» (в «in_time»)"},
      {R"({"in_time":"1","out_time":2.5})", std::nullopt, "не позиция в семплах: 2.5 (в «out_time»)"},
      {R"({"in_time":null,"out_time":"5"})", std::nullopt, "не позиция в семплах: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = read<bodies::TimelineSelectionReply>(c.text, commands::get_timeline_selection);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      expect_bad_response(got.error(), commands::get_timeline_selection);
      // A refusal row needs its text in names: searching for an empty text succeeds in any
      // message, so the check would then prove nothing.
      EXPECT_NE(got.error().message.find(c.names), std::string::npos) << got.error().message;
    }
  }
}

// Tolerant means that unknown keys are skipped at every level shown, whatever their values hold,
// here is_muted, comments and extra. The keys that are known still have to carry their own type.
TEST(ReplyBodies, TrackListReadsTolerantlyButWithStrictTypes) {
  const auto full = read<bodies::TrackListReply>(R"({"track_list":[
      {"id":"t1","name":"SFX 1","type":"TType_Audio","format":"TFormat_Stereo","index":3,"color":"#ff0000",
       "parent_folder_name":"FX","track_attributes":{"is_selected":"TAState_SetExplicitly","contains_clips":false,
       "is_hidden":"TAState_None","is_open":true,"is_muted":"x"},"comments":[1,{"a":null}]},
      {"id":"t2","name":"Диалог","index":null,"color":null}],"extra":{"deep":[1,2]}})");
  ASSERT_TRUE(full) << full.error().display();
  // The size has to be certain before the elements are indexed below.
  ASSERT_EQ(full->track_list.size(), 2u);
  const auto& first = full->track_list[0];
  EXPECT_EQ(first.id, "t1");
  EXPECT_EQ(first.name, "SFX 1");
  EXPECT_EQ(first.type, "TType_Audio");
  EXPECT_EQ(first.format, "TFormat_Stereo");
  EXPECT_EQ(first.index, 3u);
  EXPECT_EQ(first.color, "#ff0000");
  EXPECT_EQ(first.parent_folder_name, "FX");
  // The four attributes are not of one type: is_selected and is_hidden are state names, while
  // contains_clips and is_open are booleans.
  EXPECT_EQ(first.track_attributes, (bodies::TrackAttributes{"TAState_SetExplicitly", false, "TAState_None", true}));
  // null and missing optional values read as absent, a missing record with its defaults
  EXPECT_EQ(full->track_list[1], (bodies::TrackInfo{"t2", "Диалог", {}, {}, {}, {}, {}, {}}));

  // A record also reads from the array of its values in field order.
  const auto arrays = read<bodies::TrackListReply>(
      R"([[["t3","SFX 3","TType_Audio",null,7,null,null,["TAState_SetImplicitly",true]]]])");
  ASSERT_TRUE(arrays) << arrays.error().display();
  ASSERT_EQ(arrays->track_list.size(), 1u);
  // The outermost bracket is the reply, the next its track list and the third one track. The
  // eighth value is the attributes record, given with two of its four values, so the last two stay
  // absent.
  EXPECT_EQ(arrays->track_list[0],
            (bodies::TrackInfo{"t3", "SFX 3", "TType_Audio", {}, 7u, {}, {}, {"TAState_SetImplicitly", true, {}, {}}}));
}

// The message has to lead to the fault: a path with list indexes for a wrong value, the number of
// values for an array that is too long, or the line for stray text after the body.
TEST(ReplyBodies, RefusesWhatItCannotReadAsBadResponse) {
  struct Case {
    std::string_view why;
    std::string_view text;
    std::string_view names;  // in the message
  };
  const Case cases[] = {
      {"negative index", R"({"track_list":[{"id":"t","index":-1}]})", "track_list[0].index"},
      {"fractional index", R"({"track_list":[{"id":"t","index":2.5}]})", "track_list[0].index"},
      {"index beyond 32 bits", R"({"track_list":[{"index":4294967296}]})", "track_list[0].index"},
      {"null record", R"({"track_list":[{"id":"t","track_attributes":null}]})", "track_list[0].track_attributes"},
      {"flag as a string", R"({"track_list":[{"track_attributes":{"contains_clips":"true"}}]})",
       "track_list[0].track_attributes.contains_clips"},
      {"state as a boolean", R"({"track_list":[{},{"track_attributes":{"is_selected":true}}]})",
       "track_list[1].track_attributes.is_selected"},
      {"null text", R"({"track_list":[{"name":null}]})", "track_list[0].name"},
      {"null list", R"({"track_list":null})", "track_list"},
      {"list as an object", R"({"track_list":{}})", "track_list"},
      {"too many values", R"({"track_list":[["a","b","c","d",1,"e","f",{},"g"]]})", "значений 9"},
      {"repeated key, equal lists", R"({"track_list":[],"track_list":[]})", "track_list"},
      {"two objects", R"({"track_list":[]} {})", "строке 1"},
      {"object and a word", "{\"track_list\":[]}\nok", "строке 2"},
      {"not JSON", R"({"track_list":[)", "ошибка JSON"},
      {"a number", "5", "тело"},
      {"null body", "null", "тело"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "ошибка JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Uses the default command, the same one the next check expects to find in the error.
    const auto got = read<bodies::TrackListReply>(c.text);
    ASSERT_FALSE(got);
    expect_bad_response(got.error(), commands::get_track_list);
    EXPECT_NE(got.error().message.find(c.names), std::string::npos) << got.error().message;
  }
}

TEST(ReplyBodies, PathAndSampleRateRecords) {
  EXPECT_EQ(read<bodies::SessionPathReply>(R"({"session_path":{"path":"/s/Фильм.ptx","info":1}})"),
            (bodies::SessionPathReply{{"/s/Фильм.ptx"}}));
  // An explicit null is refused, both for the record and for the path inside it, although an
  // absent key reads as the default.
  EXPECT_FALSE(read<bodies::SessionPathReply>(R"({"session_path":null})"));
  EXPECT_FALSE(read<bodies::SessionPathReply>(R"({"session_path":{"path":null}})"));
  EXPECT_EQ(read<bodies::SessionSampleRateReply>(R"({"sample_rate":"SRate_48000"})"),
            (bodies::SessionSampleRateReply{"SRate_48000"}));
  // The rate is a name, not a number; unlike a timeline position it has no numeric form.
  EXPECT_FALSE(read<bodies::SessionSampleRateReply>(R"({"sample_rate":48000})"));
  EXPECT_EQ(read<bodies::CurrentSettingReply>(R"({"current_setting":"EMode_Slip","x":null})"),
            (bodies::CurrentSettingReply{"EMode_Slip"}));
  // In the raw literal \t and \n are JSON escapes of two characters each; the record has to hold a
  // real tab and a real line break.
  EXPECT_EQ(read<bodies::SessionInfoReply>(R"({"session_info":"TRACK NAME:\tA\n"})"),
            (bodies::SessionInfoReply{"TRACK NAME:\tA\n"}));
  const auto options = read<bodies::EditModeOptionsReply>(R"({"edit_mode_options":{"b":1,"a":[null]}})");
  ASSERT_TRUE(options);
  EXPECT_EQ(ks_core::json::dump(options->edit_mode_options), R"({"b":1,"a":[null]})");  // kept as it came
}

// The extra keys sit beside known ones at different depths: status inside an imported input,
// warnings at the top.
TEST(ReplyBodies, ImportAndClipRepliesSkipExtraKeys) {
  const auto imported = read<bodies::ImportAudioReply>(R"({
      "file_list":[{"original_input_path":"/r/a.wav","status":"ok",
                    "destination_file_list":[{"file_path":"/s/Audio Files/a.wav","file_id":"f1","clip_id_list":["c1","c2"]}]}],
      "failure_list":[{"file_path":"/r/b.wav","error":null},{"file_path":"/r/c.wav","error":"нет места"}],
      "warnings":[{"x":1}]})",
                                                       commands::import_audio_to_clip_list);
  ASSERT_TRUE(imported) << imported.error().display();
  // The destination files come first in each imported input and the original path second. A null
  // error reads as none, while the failure itself stays in the list with its path.
  EXPECT_EQ(*imported, (bodies::ImportAudioReply{{{{{"/s/Audio Files/a.wav", "f1", {"c1", "c2"}}}, "/r/a.wav"}},
                                                 {{"/r/b.wav", std::nullopt}, {"/r/c.wav", "нет места"}}}));
  // The array form of an imported input takes the destination files first.
  EXPECT_EQ(read<bodies::ImportAudioReply>(R"({"file_list":[[[["p","f2"]],"/r/x.wav"]]})"),
            (bodies::ImportAudioReply{{{{{"p", "f2", {}}}, "/r/x.wav"}}, {}}));
  // An error may be text or null, but a number is not turned into text.
  EXPECT_FALSE(read<bodies::ImportAudioReply>(R"({"failure_list":[{"error":5}]})"));

  // The empty object still counts as a clip, one without ids, so the list keeps its length of two.
  EXPECT_EQ(read<bodies::CreateAudioClipsReply>(R"({"clip_list":[{"clip_ids":["c9"],"name":"x"},{}]})"),
            (bodies::CreateAudioClipsReply{{{{"c9"}}, {}}}));
  // Ids have to be text as well; the number 1 inside the list refuses the whole reply.
  EXPECT_FALSE(read<bodies::CreateAudioClipsReply>(R"({"clip_list":[{"clip_ids":[1]}]})"));
  EXPECT_EQ(read<bodies::RegisterConnectionReply>(R"({"session_id":"abc-1","x":{"y":[1,2]}})"),
            (bodies::RegisterConnectionReply{"abc-1"}));
}

}  // namespace
