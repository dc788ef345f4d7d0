/*
 * Checks the readers that turn Pro Tools reply texts into typed values: sample positions, enum
 * names with numbers, selection states, the target track and the error list sent along with a
 * reply. Tables pair an input with either a value or the exact error, and several also capture the
 * log, since some odd input is accepted with a warning. Errors carry the name and number of the
 * command passed in, so a failure can be traced to its request. The last tests bound hostile
 * sizes: nesting is refused past 64 levels, and long values are cut in error texts.
 */
#include "ks_daw/protools/parse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_daw/protools/commands.hpp"
#include "print.hpp"

namespace {

namespace bodies = ks_daw::protools::bodies;
namespace commands = ks_daw::protools::commands;
namespace parse = ks_daw::protools::parse;
using ks_daw::DawError;
using parse::SelectionState;

// A text that does not parse marks the test as failed and yields a default value, so the caller
// goes on without dereferencing an empty result.
ks_core::json::Value json(std::string_view text) {
  auto v = ks_core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : ks_core::json::Value();
}

TEST(SamplesString, ReadsDigitStringsAndNonNegativeIntegers) {
  struct Case {
    std::string_view json;
    std::optional<std::uint64_t> want;
    std::string_view error = {};  // the reader's text when refused
  };
  // Strings are trimmed and may carry one plus sign; what is left must be digits that fit 64
  // unsigned bits, so 2^64 - 1 passes and 2^64 does not. Bare numbers must be integers by JSON
  // kind, so 48000.0 is refused though it is whole. A bare 2^64 no longer fits an integer and
  // shows up in the error as a floating-point number.
  const Case cases[] = {
      {R"("0")", 0},
      {R"(" 48000 ")", 48000},
      {"\"\\t48000\\n\"", 48000},
      {R"("+7")", 7},
      {"48000", 48000},
      {"0", 0},
      {R"("18446744073709551615")", 18446744073709551615u},
      {"18446744073709551615", 18446744073709551615u},
      {R"("00012")", 12},
      // the string as received, blanks kept
      {R"(" -1 ")", std::nullopt, "не позиция в семплах: « -1 »"},
      {R"("")", std::nullopt, "не позиция в семплах: «»"},
      {R"("+")", std::nullopt, "не позиция в семплах: «+»"},
      {R"("++1")", std::nullopt, "не позиция в семплах: «++1»"},
      {R"("4.5")", std::nullopt, "не позиция в семплах: «4.5»"},
      {R"("1e3")", std::nullopt, "не позиция в семплах: «1e3»"},
      {R"("1 000")", std::nullopt, "не позиция в семплах: «1 000»"},
      {R"("18446744073709551616")", std::nullopt, "не позиция в семплах: «18446744073709551616»"},
      // every other kind as compact JSON, without guillemets
      {"4.5", std::nullopt, "не позиция в семплах: 4.5"},
      {"48000.0", std::nullopt, "не позиция в семплах: 48000.0"},
      {"-1", std::nullopt, "не позиция в семплах: -1"},
      {"18446744073709551616", std::nullopt, "не позиция в семплах: 1.8446744073709552e19"},
      {"null", std::nullopt, "не позиция в семплах: null"},
      {"true", std::nullopt, "не позиция в семплах: true"},
      {"[ 1, \"2\" ]", std::nullopt, "не позиция в семплах: [1,\"2\"]"},
      {"{ \"at\" : 5 }", std::nullopt, "не позиция в семплах: {\"at\":5}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto got = parse::samples_string::read(json(c.json));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ks_core::json::JsonError::Kind::invalid_value);
      // The detail is compared in full, because it tells the kinds apart: a refused string is
      // quoted as received, while other values appear as JSON with the blanks between tokens
      // removed.
      EXPECT_EQ(got.error().detail, c.error);
    }
  }
}

TEST(SamplesString, WritesAJsonStringOfDigits) {
  // 2^63 and 2^64 - 1 lie beyond a signed 64-bit integer, so they would expose a writer that
  // passes through one.
  for (const auto& [n, want] : std::vector<std::pair<std::uint64_t, std::string_view>>{
           {0, R"("0")"},
           {48000, R"("48000")"},
           {std::uint64_t{1} << 63, R"("9223372036854775808")"},
           {std::numeric_limits<std::uint64_t>::max(), R"("18446744073709551615")"}}) {
    SCOPED_TRACE(n);
    ks_core::json::Writer w;
    parse::samples_string::write(w, n);
    EXPECT_EQ(w.str(), want);
    // Comparing the result itself with a number is true only if the reading succeeded, so no
    // separate check is needed.
    EXPECT_EQ(parse::samples_string::read(json(w.str())), n);
  }
}

TEST(EnumNumber, ReadsThePartAfterTheLastUnderscore) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> want;
    // Independent of the outcome: a foreign prefix is logged whether or not a number follows.
    // Rate_44100 gives 44100 with a warning, Rate_abc gives an error with a warning.
    bool warned;  // the prefix differs
  };
  // The number is what follows the last underscore, so SRate_X_88200 gives 88200, without a
  // warning because the text still begins with the expected prefix. Unlike sample positions,
  // blanks are not trimmed: a space before the digits is an error.
  const Case cases[] = {
      {"SRate_48000", 48000, false},
      {"SRate_+96000", 96000, false},
      {"SRate_18446744073709551615", 18446744073709551615u, false},
      {"Rate_44100", 44100, true},
      {"SRate_X_88200", 88200, false},
      {"48000", 48000, true},  // no "_": the whole text
      {"SRate_", std::nullopt, false},
      {"SRate_48k", std::nullopt, false},
      {"SRate_-1", std::nullopt, false},
      {"SRate_ 48000", std::nullopt, false},
      {"SRate_18446744073709551616", std::nullopt, false},
      {"Rate_abc", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A new capture per row, so the line count below belongs to this value alone.
    ks_core::log::ScopedCapture log;
    const auto got = parse::enum_number(c.value, "SRate_", commands::get_session_sample_rate);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), DawError::bad_response("не число в значении «" + std::string(c.value) + "»",
                                                    "GetSessionSampleRate", 35));
    }
    const auto lines = log->lines();
    if (c.warned) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "WARN ks_daw::protools::parse: неожиданный префикс значения enum value=" +
                              std::string(c.value) + " expected_prefix=SRate_");
    } else {
      // The message after << is evaluated only when the check fails, and then there is at least
      // one line, so lines[0] exists.
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

TEST(BitDepth, AcceptsSixteenTwentyFourAndThirtyTwo) {
  struct Case {
    std::string_view value;
    std::optional<std::uint16_t> want;
    std::string_view error = {};
  };
  // A trailing Float is dropped first, then the number is read, then checked against 16, 24 and
  // 32. The errors show these stages: BDepth_64Float is reported as BDepth_64, a number that is
  // not accepted, and BDepth_Float as BDepth_, which has no number at all. Other endings, such as
  // Bit, are not removed.
  const Case cases[] = {
      {"BDepth_16", 16},
      {"BDepth_24", 24},
      {"BDepth_32", 32},
      {"BDepth_32Float", 32},
      {"BDepth_24Float", 24},
      {"BDepth_8", std::nullopt, "непонятная разрядность сессии: «BDepth_8»"},
      {"BDepth_64Float", std::nullopt, "непонятная разрядность сессии: «BDepth_64»"},
      {"BDepth_0", std::nullopt, "непонятная разрядность сессии: «BDepth_0»"},
      {"BDepth_24Bit", std::nullopt, "не число в значении «BDepth_24Bit»"},
      {"BDepth_Float", std::nullopt, "не число в значении «BDepth_»"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = parse::bit_depth(c.value, commands::get_session_bit_depth);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), DawError::bad_response(std::string(c.error), "GetSessionBitDepth", 36));
    }
  }
}

TEST(FrameRate, ReadsTimecodeRateNames) {
  struct Case {
    std::string_view value;
    std::optional<double> want;
  };
  // A trailing Drop does not change the rate: 2997 and 2997Drop both give 29.97. No single divisor
  // fits the fractional names, as 11988 means 119.88 but 23976 means 23.976. Other numbers are
  // taken as whole frames, up to the 32-bit limit; zero is refused. The prefix must match in case,
  // and the digits may carry a plus sign.
  const Case cases[] = {
      {"STCRate_Fps25", 25.0},
      {"STCRate_Fps24", 24.0},
      {"STCRate_Fps2997Drop", 29.97},
      {"STCRate_Fps2997", 29.97},
      {"STCRate_Fps30Drop", 30.0},
      {"STCRate_Fps11988", 119.88},
      {"STCRate_Fps23976", 23.976},
      {"STCRate_Fps47952", 47.952},
      {"STCRate_Fps5994Drop", 59.94},
      {"STCRate_Fps+50", 50.0},
      {"STCRate_Fps4294967295", 4294967295.0},
      {"STCRate_Fps", std::nullopt},
      {"STCRate_Fps0", std::nullopt},
      {"STCRate_FpsDrop", std::nullopt},
      {"STCRate_Fps+", std::nullopt},
      {"STCRate_Fps25x", std::nullopt},
      {"STCRate_Fps 25", std::nullopt},
      {"STCRate_Fps4294967296", std::nullopt},  // beyond 32 bits
      {"STCRate_Fps25Drop25", std::nullopt},
      {"stcrate_fps25", std::nullopt},
      {"Fps25", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Doubles are compared exactly, so the reader has to return the same value as the literal. A
    // refusal is an empty optional without an error text.
    EXPECT_EQ(parse::frame_rate(c.value), c.want);
  }
}

bodies::TrackInfo track(std::string name, std::optional<std::string> selected, std::string type = "TType_Audio") {
  bodies::TrackInfo t;
  // Built before the name is moved on the next line. Tests rely on this pattern to check that the
  // picked id belongs to the picked name.
  t.id = "id-" + name;
  t.name = std::move(name);
  t.type = std::move(type);
  t.track_attributes.is_selected = std::move(selected);
  return t;
}

TEST(SelectionState, ReadsTheLastWordInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    SelectionState want;
  };
  // The word after the last underscore decides, in any letter case, and it must match as a whole.
  // A bare Set is therefore unknown, and a trailing underscore leaves an empty word, which is
  // unknown too.
  const Case cases[] = {
      {std::nullopt, SelectionState::unknown},
      {"TAState_SetExplicitly", SelectionState::explicitly},
      {"setexplicitly", SelectionState::explicitly},
      {"X_Y_SETEXPLICITLY", SelectionState::explicitly},
      {"TAState_SetImplicitly", SelectionState::implicitly},
      {"TAState_None", SelectionState::not_selected},
      {"TAState_NONE", SelectionState::not_selected},
      {"TAState_Set", SelectionState::unknown},
      {"TAState_SetExplicitly_", SelectionState::unknown},
      {"", SelectionState::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    EXPECT_EQ(parse::selection_state(track("A", c.value)), c.want);
  }
}

TEST(IsSet, TrueWhenTheLastWordStartsWithSet) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  // Looser than the selection state: a bare Set counts here. The last word still decides, so
  // Set_None is false, and an absent value is false as well.
  const Case cases[] = {
      {std::nullopt, false}, {"TAState_SetExplicitly", true}, {"TAState_SetImplicitly", true}, {"TAState_SET", true},
      {"set", true},         {"TAState_None", false},         {"TAState_Se", false},           {"Set_None", false},
      {"", false},           {"TAState_Settle", true},  // the rule looks at the first three letters only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    EXPECT_EQ(parse::is_set(c.value), c.want);
  }
}

TEST(PickTargetTrack, ChoosesTheOneExplicitlySelectedAudioTrack) {
  const std::string exp = "TAState_SetExplicitly", imp = "TAState_SetImplicitly", none = "TAState_None";
  struct Case {
    std::string_view why;
    std::vector<bodies::TrackInfo> tracks;
    std::optional<std::string> picked;  // its name; none: refused with `error`
    DawError error = {};
  };
  // An id of blanks only must be treated like a missing one, although the string is not empty.
  auto without_id = track("SFX 1", exp);
  without_id.id = " \t ";
  // Explicit selection wins and implicit selection does not compete with it. With no explicit
  // track, those of unknown state are candidates: a single one is taken, two are too many. The
  // error lists just the candidates, so A and C without the unselected B. Implicit tracks alone
  // count as no selection.
  const Case cases[] = {
      {"one explicit among others", {track("A", none), track("B", exp), track("C", imp)}, "B"},
      {"explicit beside implicit", {track("A", imp), track("B", exp)}, "B"},
      {"single track without attributes", {track("A", std::nullopt)}, "A"},
      {"unknown states count as unknown",
       {track("A", "TAState_Odd"), track("B", "x")},
       std::nullopt,
       DawError::too_many_tracks({"A", "B"})},
      {"two explicit",
       {track("A", exp), track("B", none), track("C", exp)},
       std::nullopt,
       DawError::too_many_tracks({"A", "C"})},
      {"only implicit", {track("A", imp), track("B", none)}, std::nullopt, DawError::no_track_selected()},
      {"empty list", {}, std::nullopt, DawError::no_track_selected()},
      {"blank id", {without_id}, std::nullopt, DawError::bad_response("у дорожки «SFX 1» нет id", "GetTrackList", 3)},
      {"aux track", {track("Рев", exp, "TType_Aux")}, std::nullopt, DawError::not_audio_track("Рев")},
      {"type in other case", {track("A", exp, "TType_audio")}, std::nullopt, DawError::not_audio_track("A")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = parse::pick_target_track(c.tracks);
    if (c.picked) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->track.name, *c.picked);
      EXPECT_EQ(got->track.id, "id-" + *c.picked);
    } else {
      ASSERT_FALSE(got);
      // Compared as a whole, so the names listed in the error count too. The type check is exact
      // in letter case: TType_audio is refused, although selection words are read in any case.
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(PickTargetTrack, CarriesColourFormatAndClipFlag) {
  struct Case {
    std::string_view why;
    std::optional<std::string> color;
    std::optional<std::string> format;
    std::optional<bool> contains_clips;
    std::optional<std::string> want_color;
    ks_daw::TrackFormat want_format;
    // A missing flag must come out as true: without an answer the track has to be treated as one
    // that may hold clips. Only an explicit false clears it.
    bool want_clips;
  };
  // A colour of blanks only becomes absent, while any other colour is kept with its surrounding
  // blanks. A missing format turns into other with an empty name instead of failing the pick.
  const Case cases[] = {
      {"plain", "#ff0000", "TFormat_Stereo", false, "#ff0000", ks_daw::TrackFormat::stereo(), false},
      {"colour kept untrimmed", " #00ff00 ", "TFormat_Mono", true, " #00ff00 ", ks_daw::TrackFormat::mono(), true},
      {"blank colour", "  ", "TFormat_5_1", std::nullopt, std::nullopt, ks_daw::TrackFormat::five_one(), true},
      {"nothing given", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ks_daw::TrackFormat::other(""), true},
      {"other format", std::nullopt, "TFormat_Quad", std::nullopt, std::nullopt,
       ks_daw::TrackFormat::other("TFormat_Quad"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Without a selection state the track is unknown, yet as the only one in the list it is
    // picked, so the test reaches the fields it is about.
    auto t = track("SFX 1", std::nullopt);
    t.color = c.color;
    t.format = c.format;
    t.track_attributes.contains_clips = c.contains_clips;
    const std::vector<bodies::TrackInfo> tracks{t};
    const auto got = parse::pick_target_track(tracks);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->track, (ks_daw::TrackRef{"id-SFX 1", "SFX 1", c.want_color, c.want_format}));
    EXPECT_EQ(got->contains_clips, c.want_clips);
  }
}

}  // namespace

namespace {

using ks_daw::protools::parse::CommandError;

// Like json above, it records a failure and returns a default entry, so the remaining rows are
// still checked.
CommandError entry(std::string_view text) {
  auto e = CommandError::from_json(json(text));
  EXPECT_TRUE(e) << text;
  return e ? *e : CommandError{};
}

TEST(CommandError, IsWarningByTheJsonKindOfItsFlag) {
  struct Case {
    std::string_view entry;
    bool warning;
  };
  // A boolean counts as it is, and an integer when it is not zero and fits a signed 64-bit value,
  // so 2^63 - 1 is a warning and 2^63 is not. In a string the part after the last underscore must
  // be 1 or true in any case: X_True passes, True_X does not. The other kinds, and a missing flag,
  // are no warning, which makes the entry a refusal.
  const Case cases[] = {
      {R"({"is_warning":true})", true},
      {R"({"is_warning":false})", false},
      {R"({"is_warning":1})", true},
      {R"({"is_warning":-1})", true},
      {R"({"is_warning":0})", false},
      {R"({"is_warning":1.0})", false},  // a number with a fraction never counts, whole or not
      {R"({"is_warning":9223372036854775807})", true},
      {R"({"is_warning":9223372036854775808})", false},  // beyond a signed 64-bit value
      {R"({"is_warning":"1"})", true},
      {R"({"is_warning":"Flag_1"})", true},
      {R"({"is_warning":"TRUE"})", true},
      {R"({"is_warning":"X_True"})", true},
      {R"({"is_warning":"True_X"})", false},
      {R"({"is_warning":"yes"})", false},
      {R"({"is_warning":""})", false},
      {R"({"is_warning":null})", false},
      {R"({})", false},
      {R"({"is_warning":[true]})", false},
      {R"({"is_warning":{"a":true}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(entry(c.entry).is_warning(), c.warning);
  }
}

TEST(CommandError, MessageFromTextAndType) {
  struct Case {
    std::string_view entry;
    std::string_view message;
  };
  // The type goes in brackets after the text, or stands alone when the text is empty or null. With
  // neither of them a fixed phrase is used, so the message is never empty.
  const Case cases[] = {
      {R"({"command_error_message":"нет сессии","command_error_type":"PT_NoSession"})", "нет сессии (PT_NoSession)"},
      {R"({"command_error_message":"нет сессии"})", "нет сессии"},
      {R"({"command_error_message":"","command_error_type":"PT_NoSession"})", "PT_NoSession"},
      {R"({"command_error_type":"PT_NoSession","command_error_message":null})", "PT_NoSession"},
      {R"({"command_error_message":""})", "без текста"},
      {R"({"command_error_type":null,"other":5})", "без текста"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(entry(c.entry).message(), c.message);
  }
}

TEST(CheckErrors, NoErrorsWarningsAndRefusals) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> warnings;  // nullopt: refused with `error`
    std::optional<DawError> error = {};
  };
  // The rows below share one command, GetSessionPath with number 43, so only the message varies.
  const auto refused = [](std::string message) { return DawError::command(std::move(message), "GetSessionPath", 43); };
  // An empty text, a null and an object without an errors field mean no errors. An entry without a
  // warning flag is a refusal, as the one with the text stop shows. The result holds the warnings
  // gathered when no entry refuses.
  const Case cases[] = {
      {"", 0},
      {" \n null \t", 0},
      {"{}", 0},
      {R"({"errors":[]})", 0},
      {R"({"other":[1]})", 0},
      {R"([[]])", 0},
      {R"({"errors":[{"is_warning":true,"command_error_message":"w"}]})", 1},
      // the list as the one element of an array
      {R"([[{"is_warning":true,"command_error_message":"w"},{"is_warning":"X_True"}]])", 2},
      {R"({"errors":[{"is_warning":false}]})", std::nullopt, refused("без текста")},
      {R"({"errors":[{"command_error_type":"PT_Fail","command_error_message":"boom"}]})", std::nullopt,
       refused("boom (PT_Fail)")},
      {R"({"errors":[{"is_warning":1.0,"command_error_message":"x"}]})", std::nullopt, refused("x")},
      // the first refusal ends the walk: the later entry is not looked at
      {R"({"errors":[{"is_warning":true,"command_error_message":"w"},{"command_error_message":"stop"},)"
       R"({"command_error_message":"later"}]})",
       std::nullopt, refused("stop")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ks_core::log::ScopedCapture log;
    const auto got = parse::check_errors(commands::get_session_path, c.text);
    if (c.warnings) {
      ASSERT_TRUE(got) << got.error().display();
      // Warnings do not fail the check; they are returned for the caller to pass on or ignore.
      EXPECT_EQ(got->size(), *c.warnings);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    }
  }
}

TEST(CheckErrors, UnreadableListIsABadResponse) {
  // An outer array must hold exactly one element, the list: [[]] is accepted above, but an empty
  // array and one with two lists are not. Entries must be objects, and their type must be a string
  // when it is given.
  const std::string_view texts[] = {"not json", R"({"errors":{}})", R"({"errors":[5]})",
                                    "[]",       "[[],[]]",          R"({"errors":[{"command_error_type":5}]})",
                                    "true"};
  for (const auto text : texts) {
    SCOPED_TRACE(text);
    const auto got = parse::check_errors(commands::get_track_list, text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, DawError::Kind::bad_response);
    // Only the fixed beginning is compared, since the reader's own explanation follows it and
    // differs from row to row.
    EXPECT_TRUE(got.error().message.starts_with("не разбирается response_error_json: ")) << got.error().message;
    EXPECT_EQ(got.error().command_name, "GetTrackList");
    EXPECT_EQ(got.error().command_id, 3u);
  }
}

TEST(CheckErrors, InfoWarningsAtInfoLevelOthersAtWarn) {
  ks_core::log::ScopedCapture log;
  // The log level follows the type by exact match: PT_Info is logged as information, while
  // PT_Infos and an entry without a type are warnings. The level does not affect the result, which
  // keeps all three.
  const auto got = parse::check_errors(
      commands::spot_clips_by_id,
      R"({"errors":[{"is_warning":true,"command_error_type":"PT_Info","command_error_message":"готово"},)"
      R"({"is_warning":true,"command_error_type":"PT_Infos"},{"is_warning":true}]})");
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                              "INFO ks_daw::protools::parse: сообщение Pro Tools command=124 message=готово (PT_Info)",
                              "WARN ks_daw::protools::parse: предупреждение Pro Tools command=124 message=PT_Infos",
                              "WARN ks_daw::protools::parse: предупреждение Pro Tools command=124 message=без текста",
                          }));
}

}  // namespace

namespace {

// `depth` arrays, one inside the other.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A reply nested a million levels deep killed the process on the first poll: the value was
// copied and dumped recursively. The nesting is now refused while reading, at depth 65.
TEST(ReplyDepth, DeepTextsAreRefusedWhileReading) {
  struct Case {
    std::string_view what;
    std::string text;
    bool error_list;  // else a reply body
    bool refused;
  };
  // The wrapping levels count as well. A flag sits inside an object, a list and an entry, so 3 +
  // 62 makes 65 and is refused, while 3 + 61 makes 64 and is read. In a body only the outer object
  // is added: 1 + 64 makes 65.
  const Case cases[] = {
      {"flag a million deep", R"({"errors":[{"is_warning":)" + nested(1'000'000) + "}]}", true, true},
      {"list a million deep", "[" + nested(1'000'000) + "]", true, true},
      {"flag at 65", R"({"errors":[{"is_warning":)" + nested(62) + "}]}", true, true},
      // 64 levels in all is still read: the flag is a list, so the entry is no warning.
      {"flag at 64", R"({"errors":[{"is_warning":)" + nested(61) + "}]}", true, false},
      {"body a million deep", R"({"in_time":)" + nested(1'000'000) + R"(,"out_time":"0"})", false, true},
      {"body at 65", R"({"in_time":)" + nested(64) + R"(,"out_time":"0"})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error_list) {
      const auto got = parse::check_errors(commands::get_session_path, c.text);
      // Every row ends in an error, even the readable one, because a flag that is a list makes its
      // entry a refusal. The kind and the text tell whether the reading or the entry itself
      // failed.
      ASSERT_FALSE(got);
      if (c.refused) {
        EXPECT_EQ(got.error().kind, DawError::Kind::bad_response);
        EXPECT_TRUE(got.error().message.starts_with("не разбирается response_error_json: ")) << got.error().message;
        EXPECT_NE(got.error().message.find("вложенность глубже 64 уровней"), std::string::npos) << got.error().message;
      } else {
        EXPECT_EQ(got.error(), DawError::command("без текста", "GetSessionPath", 43));
      }
    } else {
      const auto got = parse::body<bodies::TimelineSelectionReply>(commands::get_timeline_selection, c.text);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, DawError::Kind::bad_response);
      EXPECT_NE(got.error().message.find("вложенность глубже 64 уровней"), std::string::npos) << got.error().message;
    }
  }
}

// A position given as a big list made an error text as big as the reply: 64 bytes of it are
// shown, cut before a character that would not fit whole.
TEST(SamplesString, ALongListIsCutInTheError) {
  std::string ones = "[1";
  for (int i = 0; i < 1000; ++i) ones += ",1";
  ones += "]";
  std::string letters = "[12,\"";
  for (int i = 0; i < 1000; ++i) letters += "ё";
  letters += "\"]";
  std::string ones_shown = "[1";
  // The limit falls on a whole pair here: 2 bytes of [1 plus 31 pairs of 2 bytes are exactly 64.
  for (int i = 0; i < 31; ++i) ones_shown += ",1";
  std::string letters_shown = "[12,\"";
  // The opening takes 5 bytes and each letter 2 in UTF-8, so 29 letters reach 63. A 30th would end
  // at byte 65, so the cut comes one byte early and leaves no half character.
  for (int i = 0; i < 29; ++i) letters_shown += "ё";
  const std::pair<std::string, std::string> cases[] = {{ones, ones_shown + "…"}, {letters, letters_shown + "…"}};
  for (const auto& [list, shown] : cases) {
    SCOPED_TRACE(shown);
    const auto got = parse::samples_string::read(json(list));
    ASSERT_FALSE(got);
    // The ellipsis marks the cut and comes on top of the 64 bytes.
    EXPECT_EQ(got.error().detail, "не позиция в семплах: " + shown);
  }
}

}  // namespace
