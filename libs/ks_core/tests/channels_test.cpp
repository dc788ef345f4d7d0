/*
 * Pins the channel rules: which enabled indices survive a file, which selections can be placed,
 * how a selection is fitted to a track of another width, and how these types appear as JSON and as
 * messages. A ChannelPick is checked against a file's channel count to give SpotChannels, which
 * fit then adapts to a track under a ChannelFitPolicy. Larger tests walk a table of cases, where
 * an empty `want` means that the input must be refused, and SCOPED_TRACE tells which row failed.
 */
#include "ks_core/channels.hpp"
#include "ks_core/json.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace ks_core::channels;
using ks_core::json::JsonError;
using K = JsonError::Kind;

TEST(ChannelPickResolved, KeepsIndicesInsideTheFileSortedOnce) {
  struct Case {
    std::vector<ChannelIndex> enabled;
    std::uint16_t file_channels;
    std::vector<ChannelIndex> want;
  };
  // In the first row both 3s fall outside a three-channel file, whose indices are 0 to 2, so they
  // vanish for range and not for repetition. A repeated index that survives the range check is
  // covered by the row "two, resolved order" in the next test. A file with zero channels leaves
  // nothing, even for index 0.
  const Case cases[] = {
      {{3, 0, 3, 1}, 3, {0, 1}}, {{5, 4}, 6, {4, 5}}, {{7, 9}, 6, {}}, {{}, 2, {}}, {{0}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.enabled) + " of " + std::to_string(c.file_channels));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((ChannelPick{c.enabled, false}.resolved(c.file_channels)), c.want);
  }
}

// The count is judged after resolving against the file: {2, 5} of a stereo file is refused as
// none_enabled, not as two channels. The error for an unsupported count carries the number that
// was left.
TEST(ChannelPickSpotChannels, AcceptsRenderableCountsOnly) {
  struct Case {
    const char* name;
    ChannelPick pick;
    std::uint16_t file_channels;
    std::optional<SpotChannels> want;  // nullopt: refused with `error`
    // Accepted rows can stop after `want`, because this default is compared only in the refused
    // branch.
    ChannelError error{ChannelError::Kind::none_enabled};
  };
  using E = ChannelError::Kind;
  // Without the sum switch, one or two channels pass, and six pass only when the file itself has
  // exactly six; the same six indices of an eight-channel file are refused. With the switch on,
  // counts such as 3 and 7 become a sum, while a single channel stays plain. The expected lists
  // are sorted and free of repeats, so {1, 0, 1} must come out as {0, 1}.
  const Case cases[] = {
      {"nothing enabled", {{}, false}, 2, std::nullopt, {E::none_enabled}},
      {"only channels beyond the file", {{2, 5}, true}, 2, std::nullopt, {E::none_enabled}},
      {"one", {{1}, false}, 2, SpotChannels{{1}, SpotMix::plain}},
      {"two, resolved order", {{1, 0, 1}, false}, 4, SpotChannels{{0, 1}, SpotMix::plain}},
      {"three without sum", {{0, 1, 2}, false}, 4, std::nullopt, {E::unsupported_count, 3}},
      {"three summed", {{2, 0, 1}, true}, 4, SpotChannels{{0, 1, 2}, SpotMix::sum}},
      // A single channel is not summed even with the switch on.
      {"one with sum", {{3}, true}, 4, SpotChannels{{3}, SpotMix::plain}},
      {"six of a 5.1 file", {{5, 4, 3, 2, 1, 0}, false}, 6, SpotChannels::all(6)},
      {"six of an eight-channel file", {{0, 1, 2, 3, 4, 5}, false}, 8, std::nullopt, {E::unsupported_count, 6}},
      {"four", {{0, 1, 2, 3}, false}, 8, std::nullopt, {E::unsupported_count, 4}},
      {"seven summed", {{0, 1, 2, 3, 4, 5, 6}, true}, 8, SpotChannels{{0, 1, 2, 3, 4, 5, 6}, SpotMix::sum}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = c.pick.spot_channels(c.file_channels);
    if (c.want) {
      // ASSERT and not EXPECT, because dereferencing a refused result below would be undefined. It
      // leaves the test at once, so later rows do not run after such a failure.
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// A count of zero yields an empty plain list and not an error; otherwise the indices run from 0 to
// the count minus 1.
TEST(SpotChannels, AllListsEveryChannelPlain) {
  EXPECT_EQ(SpotChannels::all(0), (SpotChannels{{}, SpotMix::plain}));
  EXPECT_EQ(SpotChannels::all(3), (SpotChannels{{0, 1, 2}, SpotMix::plain}));
}

// A plain mix has one output per listed entry, repeats included, so {1, 1, 0} gives 3. The other
// mixes have a fixed width whatever the length of the list: 1 for sum, 2 for sum_to_stereo and
// downmix.
TEST(SpotChannels, OutputCountFollowsTheMix) {
  EXPECT_EQ((SpotChannels{{1, 1, 0}, SpotMix::plain}.output_channels()), 3u);
  EXPECT_EQ((SpotChannels{{0, 1, 2}, SpotMix::sum}.output_channels()), 1u);
  EXPECT_EQ((SpotChannels{{0, 1, 2}, SpotMix::sum_to_stereo}.output_channels()), 2u);
  EXPECT_EQ((SpotChannels::all(6).output_channels()), 6u);
  EXPECT_EQ((SpotChannels{{0, 1, 2, 3, 4, 5}, SpotMix::downmix}.output_channels()), 2u);
}

TEST(SpotChannelsFit, FollowsTheFittingRules) {
  using F = ChannelFit;
  // The rows using this rely on the default policy being sum, left_right and sum; the JSON tests
  // further down expect the same defaults.
  const ChannelFitPolicy defaults;
  const ChannelFitPolicy left{StereoToMono::left, SurroundToStereo::left_right, SurroundToMono::sum};
  const ChannelFitPolicy right{StereoToMono::right, SurroundToStereo::left_right, SurroundToMono::sum};
  // Differs from the defaults in every field, so the rows that expect an unchanged selection also
  // show that the policy was not applied.
  const ChannelFitPolicy others{StereoToMono::right, SurroundToStereo::downmix, SurroundToMono::centre};
  const SpotChannels six = SpotChannels::all(6);
  struct Case {
    const char* name;
    SpotChannels in;
    std::uint16_t source, track;
    ChannelFitPolicy policy;
    std::optional<FittedChannels> want;  // nullopt: cannot be fitted
  };
  // Left and right mean the first and second entry of the selection, not file channels 0 and 1:
  // {2, 3} onto mono keeps {2} under `left` and {3} under `right`. A plain mono channel reaches
  // stereo by being listed twice, {3} becoming {3, 3}, but a sum has no single index to repeat and
  // changes its mix to sum_to_stereo instead. The 5.1 fittings need a six-channel source as well
  // as six entries, and centre is index 2. A selection that already has the track's width succeeds
  // with `{}` in place of a fit, which is distinct from nullopt.
  const Case cases[] = {
      // Same count: unchanged, whatever the policy says.
      {"mono onto mono", {{3}, SpotMix::plain}, 4, 1, others, FittedChannels{{{3}, SpotMix::plain}, {}}},
      {"sum onto mono", {{0, 1, 2}, SpotMix::sum}, 3, 1, others, FittedChannels{{{0, 1, 2}, SpotMix::sum}, {}}},
      {"stereo onto stereo", {{1, 0}, SpotMix::plain}, 2, 2, others, FittedChannels{{{1, 0}, SpotMix::plain}, {}}},
      {"downmix onto stereo",
       {{0, 1, 2, 3, 4, 5}, SpotMix::downmix},
       6,
       2,
       defaults,
       FittedChannels{{{0, 1, 2, 3, 4, 5}, SpotMix::downmix}, {}}},
      {"5.1 onto 5.1", six, 6, 6, others, FittedChannels{six, {}}},
      // Mono onto stereo.
      {"sum onto stereo",
       {{0, 1, 2}, SpotMix::sum},
       3,
       2,
       defaults,
       FittedChannels{{{0, 1, 2}, SpotMix::sum_to_stereo}, F::mono_to_stereo}},
      {"mono onto stereo",
       {{3}, SpotMix::plain},
       4,
       2,
       others,
       FittedChannels{{{3, 3}, SpotMix::plain}, F::mono_to_stereo}},
      // Stereo onto mono.
      {"stereo onto mono, sum",
       {{2, 3}, SpotMix::plain},
       4,
       1,
       defaults,
       FittedChannels{{{2, 3}, SpotMix::sum}, F::stereo_to_mono_sum}},
      {"stereo onto mono, left",
       {{2, 3}, SpotMix::plain},
       4,
       1,
       left,
       FittedChannels{{{2}, SpotMix::plain}, F::stereo_to_mono_left}},
      {"stereo onto mono, right",
       {{2, 3}, SpotMix::plain},
       4,
       1,
       right,
       FittedChannels{{{3}, SpotMix::plain}, F::stereo_to_mono_right}},
      // 5.1 onto mono and stereo.
      {"5.1 onto mono, centre", six, 6, 1, others, FittedChannels{{{2}, SpotMix::plain}, F::surround_to_mono_centre}},
      {"5.1 onto mono, sum", six, 6, 1, defaults,
       FittedChannels{{six.channels, SpotMix::sum}, F::surround_to_mono_sum}},
      {"5.1 onto stereo, downmix", six, 6, 2, others,
       FittedChannels{{six.channels, SpotMix::downmix}, F::surround_to_stereo_downmix}},
      {"5.1 onto stereo, left and right", six, 6, 2, defaults,
       FittedChannels{{{0, 1}, SpotMix::plain}, F::surround_to_stereo_lr}},
      // Everything else has no fitting.
      {"sum to stereo onto mono", {{0, 1}, SpotMix::sum_to_stereo}, 2, 1, defaults, std::nullopt},
      {"downmix onto mono", {{0, 1, 2, 3, 4, 5}, SpotMix::downmix}, 6, 1, defaults, std::nullopt},
      {"mono onto 5.1", {{0}, SpotMix::plain}, 1, 6, defaults, std::nullopt},
      {"sum onto 5.1", {{0, 1}, SpotMix::sum}, 2, 6, defaults, std::nullopt},
      {"stereo onto 5.1", {{0, 1}, SpotMix::plain}, 2, 6, defaults, std::nullopt},
      {"six of an eight-channel file onto stereo", six, 8, 2, others, std::nullopt},
      {"six of an eight-channel file onto mono", six, 8, 1, others, std::nullopt},
      {"three onto stereo", {{0, 1, 2}, SpotMix::plain}, 3, 2, defaults, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the row is copied into a value that may be moved from.
    auto in = c.in;
    EXPECT_EQ(std::move(in).fit(c.source, c.track, c.policy), c.want);
  }
}

// Writing does not resolve the pick: order and repeats stay as entered, since the file's channel
// count is not known here. The round trip uses 65535, the largest index the reader accepts.
TEST(ChannelPickJson, WritesBothKeysInOrder) {
  EXPECT_EQ((ChannelPick{{1, 0, 1}, false}.to_json()), R"({"enabled":[1,0,1],"sumMono":false})");
  EXPECT_EQ((ChannelPick{{}, true}.to_json()), R"({"enabled":[],"sumMono":true})");
  const ChannelPick pick{{65535, 2}, true};
  EXPECT_EQ(ChannelPick::read(pick.to_json()).value(), pick);
}

TEST(ChannelPickJson, ReadsAndRefuses) {
  struct Case {
    std::string_view text;
    std::optional<ChannelPick> want;  // nullopt: refused with `kind`
    K kind = K::syntax;
  };
  // `enabled` is required, while a missing `sumMono` reads as false and unknown keys are skipped,
  // nested values included. An explicit null does not count as missing; it is a wrong type.
  // Integers outside 0 to 65535 are out_of_range, but 1.0 is wrong_type although its value is
  // whole. A repeated key is refused instead of letting one of the two win.
  const Case cases[] = {
      {R"({"enabled":[0]})", ChannelPick{{0}, false}},
      {R"({"sumMono":true,"x":{"y":[]},"enabled":[65535,3,3]})", ChannelPick{{65535, 3, 3}, true}},
      {R"({})", std::nullopt, K::missing_key},
      {R"({"sumMono":false})", std::nullopt, K::missing_key},
      {R"({"enabled":[0],"enabled":[1]})", std::nullopt, K::duplicate_key},
      {R"({"enabled":[0],"sumMono":true,"sumMono":false})", std::nullopt, K::duplicate_key},
      {R"({"enabled":[65536]})", std::nullopt, K::out_of_range},
      {R"({"enabled":[-1]})", std::nullopt, K::out_of_range},
      {R"({"enabled":[1.0]})", std::nullopt, K::wrong_type},
      {R"({"enabled":0})", std::nullopt, K::wrong_type},
      {R"({"enabled":null})", std::nullopt, K::wrong_type},
      {R"({"enabled":[0],"sumMono":1})", std::nullopt, K::wrong_type},
      {R"({"enabled":[0],"sumMono":null})", std::nullopt, K::wrong_type},
      {R"([0])", std::nullopt, K::wrong_type},
      {R"({"enabled":[0])", std::nullopt, K::syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ChannelPick::read(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // Only the kind is compared; the message is printed to help with a failure, so its wording
      // is not fixed by this test.
      EXPECT_EQ(got.error().kind, c.kind) << got.error().display();
    }
  }
}

TEST(ChannelFitPolicyJson, WritesAllThreeKeys) {
  // Even a default policy writes all its keys, although the reader would accept an empty object in
  // its place.
  EXPECT_EQ(ChannelFitPolicy{}.to_json(),
            R"({"stereoToMono":"sum","surroundToStereo":"leftRight","surroundToMono":"sum"})");
  ks_core::json::Writer pretty(/*pretty=*/true);
  ChannelFitPolicy{StereoToMono::right, SurroundToStereo::downmix, SurroundToMono::centre}.write(pretty);
  EXPECT_EQ(
      pretty.str(),
      "{\n  \"stereoToMono\": \"right\",\n  \"surroundToStereo\": \"downmix\",\n  \"surroundToMono\": \"centre\"\n}");
}

// Covers 3 × 2 × 2 = 12 policies. The enumerators are listed by hand, so a new one is tested only
// once it is added to these loops.
TEST(ChannelFitPolicyJson, EveryPolicyReadsBack) {
  for (const auto s2m : {StereoToMono::sum, StereoToMono::left, StereoToMono::right})
    for (const auto s2s : {SurroundToStereo::left_right, SurroundToStereo::downmix})
      for (const auto s2mono : {SurroundToMono::sum, SurroundToMono::centre}) {
        const ChannelFitPolicy p{s2m, s2s, s2mono};
        SCOPED_TRACE(p.to_json());
        // value() throws when the read is refused, so a refusal fails the test as surely as a
        // different policy does.
        EXPECT_EQ(ChannelFitPolicy::read(p.to_json()).value(), p);
      }
}

TEST(ChannelFitPolicyJson, ReadsDefaultsAndRefuses) {
  struct Case {
    std::string_view text;
    std::optional<ChannelFitPolicy> want;  // nullopt: refused with `kind`
    K kind = K::syntax;
  };
  // Unlike ChannelPick, no key is required here: an absent one keeps its default, so {} reads as
  // the default policy. Names must match exactly, which makes "Sum" and "center" an invalid_value,
  // whereas a number or null is a wrong_type. Bad input is never replaced by the default.
  const Case cases[] = {
      {R"({})", ChannelFitPolicy{}},
      {R"({"surroundToMono":"centre","other":[1]})",
       ChannelFitPolicy{StereoToMono::sum, SurroundToStereo::left_right, SurroundToMono::centre}},
      {R"({"surroundToStereo":"downmix","stereoToMono":"left"})",
       ChannelFitPolicy{StereoToMono::left, SurroundToStereo::downmix, SurroundToMono::sum}},
      {R"({"stereoToMono":"Sum"})", std::nullopt, K::invalid_value},
      {R"({"surroundToStereo":"lr"})", std::nullopt, K::invalid_value},
      {R"({"surroundToMono":"center"})", std::nullopt, K::invalid_value},
      {R"({"stereoToMono":0})", std::nullopt, K::wrong_type},
      {R"({"surroundToMono":null})", std::nullopt, K::wrong_type},
      {R"({"stereoToMono":"sum","stereoToMono":"left"})", std::nullopt, K::duplicate_key},
      {R"("sum")", std::nullopt, K::wrong_type},
      {R"({"stereoToMono":"sum",})", std::nullopt, K::syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ChannelFitPolicy::read(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind) << got.error().display();
    }
  }
}

// Each name is checked in three directions: enum to text, text to enum, and JSON value to enum.
// One table feeds all three, so they cannot drift apart unnoticed.
TEST(ChannelFitNames, EveryFitHasItsNameAndReadsBack) {
  const std::pair<ChannelFit, std::string_view> names[] = {
      {ChannelFit::stereo_to_mono_sum, "stereoToMonoSum"},
      {ChannelFit::stereo_to_mono_left, "stereoToMonoLeft"},
      {ChannelFit::stereo_to_mono_right, "stereoToMonoRight"},
      {ChannelFit::surround_to_stereo_lr, "surroundToStereoLr"},
      {ChannelFit::surround_to_stereo_downmix, "surroundToStereoDownmix"},
      {ChannelFit::surround_to_mono_sum, "surroundToMonoSum"},
      {ChannelFit::surround_to_mono_centre, "surroundToMonoCentre"},
      {ChannelFit::mono_to_stereo, "monoToStereo"},
  };
  for (const auto& [fit, text] : names) {
    SCOPED_TRACE(text);
    EXPECT_EQ(name(fit), text);
    EXPECT_EQ(from_name<ChannelFit>(text), fit);
    EXPECT_EQ(enum_from_json<ChannelFit>(ks_core::json::Value(std::string(text)), "fit").value(), fit);
  }
  // Lookup is case-sensitive, and an unknown or empty name gives nullopt. The JSON variant reports
  // an error instead, separating an unknown string from a value that is not a string.
  EXPECT_EQ(from_name<ChannelFit>("monotostereo"), std::nullopt);
  EXPECT_EQ(from_name<ChannelFit>(""), std::nullopt);
  EXPECT_EQ(enum_from_json<ChannelFit>(ks_core::json::Value("stereo"), "fit").error().kind, K::invalid_value);
  EXPECT_EQ(enum_from_json<ChannelFit>(ks_core::json::Value(3), "fit").error().kind, K::wrong_type);
}

// These strings are what to_json writes, so renaming one would make policies written earlier
// unreadable. Lookup stays within the requested enum: "left" belongs to StereoToMono and is
// therefore unknown to SurroundToMono.
TEST(ChannelFitNames, PolicyNamesAreTheirJsonStrings) {
  EXPECT_EQ(name(StereoToMono::sum), "sum");
  EXPECT_EQ(name(StereoToMono::left), "left");
  EXPECT_EQ(name(StereoToMono::right), "right");
  EXPECT_EQ(name(SurroundToStereo::left_right), "leftRight");
  EXPECT_EQ(name(SurroundToStereo::downmix), "downmix");
  EXPECT_EQ(name(SurroundToMono::sum), "sum");
  EXPECT_EQ(name(SurroundToMono::centre), "centre");
  EXPECT_EQ(from_name<SurroundToStereo>("leftRight"), SurroundToStereo::left_right);
  EXPECT_EQ(from_name<SurroundToMono>("left"), std::nullopt);
}

// Checked at compile time: if ChannelError stops satisfying Coded, this test no longer builds.
static_assert(ks_core::message::Coded<ChannelError>);

TEST(ChannelErrorMessage, CodesAndTexts) {
  struct Case {
    ChannelError error;
    std::string_view wire, text;
  };
  // The wire form carries a code and parameters without any prose, while display gives the full
  // sentence. Parameters travel as strings, so a count of 3 is written "3", and a kind without
  // parameters still writes an empty object.
  const Case cases[] = {
      {{ChannelError::Kind::none_enabled},
       R"({"code":"channels.noneEnabled","params":{}})",
       "не включён ни один канал — включите хотя бы один"},
      {{ChannelError::Kind::unsupported_count, 3},
       R"({"code":"channels.unsupportedCount","params":{"count":"3"}})",
       "включено каналов: 3 — Pro Tools ставит моно (1), стерео (2) или 5.1 (все 6 у 5.1-файла): оставьте один или "
       "два канала или включите «Σ моно»"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(ui(c.error).wire(), c.wire);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

}  // namespace
