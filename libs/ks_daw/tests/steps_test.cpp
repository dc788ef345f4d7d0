/*
 * Checks how a request to place a rendered file on a track becomes an ordered list of steps, and
 * which JSON body a step yields. Helpers build a common plan and the expected steps; a test then
 * changes a few plan fields and compares what spot_steps returns. The channel layout is checked
 * first, and a refusal there yields no steps. Occupied ranges are ignored under the overlay
 * policy, while under trim they cut a single clip or refuse a fill. Fades come back as a separate
 * job, which fade_steps turns into steps of its own.
 */
#include "ks_daw/protools/steps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "print.hpp"

namespace {

namespace steps = ks_daw::protools::steps;
namespace bodies = ks_daw::protools::bodies;
using ks_daw::DawError;
using ks_daw::FadeJob;
using ks_daw::FadeKind;
using ks_daw::FadeOp;
using ks_daw::NeighbourPolicy;
using ks_daw::SpotRequest;
using ks_daw::TimelineRange;
using ks_daw::TimelineSelection;
using ks_daw::TrackFormat;
using ks_daw::TrackRef;
using steps::DawStep;
using Loc = bodies::SpotLocationType;

// The highest sample position, from which the overflow rows count back.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The id appears letter for letter in the golden spot body, so the two must change together.
TrackRef stereo_track() {
  return TrackRef{"{0000000a-0000000b-0000000c-0000000d}", "SFX 3", std::nullopt, TrackFormat::stereo()};
}

// A one-second clip at 10 s, rendered with a 1000-sample head handle.
ks_spot::SpotPlan plan() {
  ks_spot::SpotPlan p;
  p.clip_start = 480000;
  p.clip_len = 48000;
  // The render covers 479000 to 529000 and the clip 480000 to 528000, so 1000 samples are spare at
  // each side.
  p.render_start = 479000;
  p.render_len = 50000;
  p.file_rate = 48000;
  p.session_rate = 48000;
  p.anchor = ks_spot::Anchor::start;
  return p;
}

// Overlay is the default, so occupied ranges have no effect unless a test asks for trim.
SpotRequest request(ks_spot::SpotPlan p, NeighbourPolicy policy = NeighbourPolicy::overlay) {
  SpotRequest r("/S/Audio Files/door.wav", 2, p, stereo_track());
  r.neighbours = policy;
  return r;
}

DawStep import() { return DawStep{steps::ImportFile{{"/S/Audio Files/door.wav"}, {}}}; }

// The positions count from the start of the rendered file, not along the timeline: the clip start
// 480000 less the render start 479000 gives 1000.
DawStep create(std::uint64_t start, std::uint64_t end, std::uint64_t sync) {
  const std::vector<std::string_view> names{"SChannel_Left", "SChannel_Right"};
  return DawStep{steps::CreateClips{{bodies::NewClip::for_channels("SFormat_Stereo", names, start, end, sync)}}};
}

// The location is a timeline position. The list of clips is empty because the steps are planned
// before the clips have been created.
DawStep spot(std::uint64_t location, Loc type) {
  return DawStep{steps::SpotClips{{}, stereo_track().id, location, type}};
}

TEST(Layout, RefusesWhatCannotBePlaced) {
  struct Case {
    const char* name;
    TrackFormat format;
    std::string id;
    std::uint16_t channels;
    DawError want;
  };
  // The first row is wrong in its id and its format, and the error shows that the id is checked
  // first; spaces and tabs count as blank. The hint depends on the channel count too: a stereo
  // track given one channel gets another hint than one given six. An unsupported format is shown
  // without its prefix.
  const Case cases[] = {
      {"blank id before format", TrackFormat::other("TFormat_Quad"), " \t", 3, DawError::no_track_selected()},
      {"mono with 2", TrackFormat::mono(), "t", 2,
       DawError::format_mismatch("T", "моно", std::string(ks_daw::error::hint::one_channel), 2)},
      {"stereo with 1", TrackFormat::stereo(), "t", 1,
       DawError::format_mismatch("T", "стерео", std::string(ks_daw::error::hint::track_format), 1)},
      {"stereo with 6", TrackFormat::stereo(), "t", 6,
       DawError::format_mismatch("T", "стерео", std::string(ks_daw::error::hint::two_channels), 6)},
      {"5.1 with 2", TrackFormat::five_one(), "t", 2,
       DawError::format_mismatch("T", "5.1", std::string(ks_daw::error::hint::track_format), 2)},
      {"quad", TrackFormat::other("TFormat_Quad"), "t", 4, DawError::unsupported_format("T", "Quad")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpotRequest r("/f.wav", c.channels, plan(), TrackRef{c.id, "T", std::nullopt, c.format});
    auto got = steps::checked_layout(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
    // The whole plan is refused the same way, before any step exists.
    auto planned = steps::spot_steps(r);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error(), c.want);
  }
}

TEST(Layout, FiveOneChannelsInOrder) {
  SpotRequest r("/f.wav", 6, plan(), TrackRef{"t", "A", std::nullopt, TrackFormat::five_one()});
  auto got = steps::checked_layout(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->channel_format, "SFormat_5_1");
  EXPECT_EQ(got->channel_count, 6);
  // The order matters: as the golden stereo body shows, a name's place in the list is the source
  // channel it takes, so swapping two names would swap their audio.
  EXPECT_EQ(got->channel_names,
            (std::vector<std::string_view>{"SChannel_Left", "SChannel_Right", "SChannel_Center", "SChannel_LFE",
                                           "SChannel_LeftSurround", "SChannel_RightSurround"}));
}

TEST(Placement, StartOverlayGoldenBodies) {
  auto r = request(plan());
  r.occupied = {{470000, 490000}};  // overlay ignores it
  auto got = steps::spot_steps(r);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // In the file the clip runs from 480000 - 479000 = 1000 to 528000 - 479000 = 49000. Import comes
  // first, since there is nothing to cut until then, and spotting comes last.
  EXPECT_EQ(got->steps, (std::vector<DawStep>{import(), create(1000, 49000, 1000), spot(480000, Loc::start)}));
  EXPECT_FALSE(got->fades.has_value());
  EXPECT_EQ(got->start, 480000u);
  EXPECT_EQ(got->end, 528000u);
  EXPECT_FALSE(got->blocked);
  EXPECT_EQ(got->clip_count, 1u);

  // Compared as exact text, so key order counts. Points inside the file are JSON numbers, while
  // the timeline location is a number written as a string.
  const char* golden[] = {
      R"({"file_list":["/S/Audio Files/door.wav"],"audio_operations":"AOperations_AddAudio","destination_path":""})",
      R"({"clip_list":[{"channel_format":"SFormat_Stereo","clip_info":[{"file_id":"","src_start_point":{"position":1000,"time_type":"BTType_Samples"},"src_end_point":{"position":49000,"time_type":"BTType_Samples"},"src_sync_point":{"position":1000,"time_type":"BTType_Samples"},"src_channel":{"index":0},"dst_channel":{"name":"SChannel_Left"}},{"file_id":"","src_start_point":{"position":1000,"time_type":"BTType_Samples"},"src_end_point":{"position":49000,"time_type":"BTType_Samples"},"src_sync_point":{"position":1000,"time_type":"BTType_Samples"},"src_channel":{"index":1},"dst_channel":{"name":"SChannel_Right"}}]}]})",
      R"({"src_clips":[],"dst_track_id":"{0000000a-0000000b-0000000c-0000000d}","dst_location_data":{"location_type":"SLType_Start","location":{"time_type":"TLType_Samples","location":"480000"}}})",
  };
  // Ids, names and golden bodies run in step order; a change in the order of steps has to be made
  // in each of them.
  const std::uint32_t ids[] = {123, 127, 124};
  const char* names[] = {"ImportAudioToClipList", "CreateAudioClips", "SpotClipsByID"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    auto body = got->steps[i].body_json();
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->id, ids[i]);
    EXPECT_EQ(body->name, names[i]);
    EXPECT_EQ(body->json, golden[i]);
  }
}

TEST(Placement, AnchorsAndTrims) {
  struct Case {
    const char* name;
    ks_spot::SpotPlan plan;
    NeighbourPolicy policy;
    std::vector<TimelineRange> occupied;
    std::vector<DawStep> want_steps;
    // The last two count the samples cut from the clip before and after the insertion point.
    std::uint64_t start, end, before, after;
    bool blocked;
  };
  // The offset equals the clip length, so the cursor falls on the clip's end, 528000. The clip is
  // then placed by its end, and its sync point is kept on the last sample, 48999, one short of the
  // end point 49000.
  auto sync_end = plan();
  sync_end.anchor = ks_spot::Anchor::sync_point;
  sync_end.sync_offset = 48000;
  sync_end.user_sync_offset = 48000;
  // The tail of 500 moves the end from 528000 to 528500 and the end in the file from 49000 to
  // 49500. Without a user sync offset the sync point stays at the start.
  auto end_tail = plan();
  end_tail.anchor = ks_spot::Anchor::end;
  end_tail.sync_offset = 48000;
  end_tail.tail_ext = 500;
  end_tail.tail_edge = 500;
  auto mid = plan();
  mid.sync_offset = 24000;  // the cursor lies mid-clip at 504000
  // With a neighbour from 480000 on, the plain plan has nothing before the insertion point and is
  // blocked. This head leaves 479600 to 480000, in the file 600 to 1000. All 48000 samples after
  // the point are cut, and the sync point is pulled back to the last one kept, 999.
  auto head = plan();
  head.head_ext = 400;
  // Under trim the cut is made around the insertion point, here 504000 for the mid-clip plan. A
  // neighbour over 500000 to 510000 covers that point, so the result is blocked, with nothing
  // trimmed. One ending exactly at 504000 does not cover it: the clip loses 504000 - 480000 =
  // 24000 samples, and its start in the file moves from 1000 to 25000.
  const Case cases[] = {
      {"sync point at the very end",
       sync_end,
       NeighbourPolicy::overlay,
       {},
       {import(), create(1000, 49000, 48999), spot(528000, Loc::end)},
       480000,
       528000,
       0,
       0,
       false},
      {"end with a tail extension",
       end_tail,
       NeighbourPolicy::overlay,
       {},
       {import(), create(1000, 49500, 1000), spot(528500, Loc::end)},
       480000,
       528500,
       0,
       0,
       false},
      {"occupied around the insertion point",
       mid,
       NeighbourPolicy::trim,
       {{500000, 510000}},
       {import(), create(1000, 49000, 1000), spot(504000, Loc::start)},
       480000,
       528000,
       0,
       0,
       true},
      {"occupied ending at the insertion point",
       mid,
       NeighbourPolicy::trim,
       {{470000, 504000}},
       {import(), create(25000, 49000, 25000), spot(504000, Loc::start)},
       504000,
       528000,
       24000,
       0,
       false},
      {"occupied starting at the insertion point, no head",
       plan(),
       NeighbourPolicy::trim,
       {{480000, 600000}},
       {import(), create(1000, 49000, 1000), spot(480000, Loc::start)},
       480000,
       528000,
       0,
       0,
       true},
      {"occupied starting at the insertion point, a head remains",
       head,
       NeighbourPolicy::trim,
       {{480000, 600000}},
       {import(), create(600, 1000, 999), spot(479600, Loc::start)},
       479600,
       480000,
       0,
       48000,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.plan, c.policy);
    // Set after the request is built, since the helper fills in only the policy.
    r.occupied = c.occupied;
    auto got = steps::spot_steps(r);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->steps, c.want_steps);
    EXPECT_EQ(got->start, c.start);
    EXPECT_EQ(got->end, c.end);
    EXPECT_EQ(got->trimmed_before, c.before);
    EXPECT_EQ(got->trimmed_after, c.after);
    EXPECT_EQ(got->blocked, c.blocked);
  }
}

TEST(Placement, EndTailExtensionLeavesAnOutFade) {
  auto p = plan();
  p.anchor = ks_spot::Anchor::end;
  p.sync_offset = 48000;
  p.tail_ext = 500;
  p.tail_edge = 500;
  // The spaces around the name are stripped before it reaches the fade.
  auto r = request(p).with_fade_out_preset("  KS Out ");
  // Handed on in the fade job, so that the selection can be put back once the fades are made.
  r.restore = TimelineSelection{7, 9};
  auto got = steps::spot_steps(r);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->fades.has_value());
  // The fade covers just the extension, from the clip's own end at 528000 to 528500.
  EXPECT_EQ(*got->fades,
            (FadeJob{TimelineSelection{7, 9}, {FadeOp{"KS Out", 528000, 528500, FadeKind::out}}, "SFX 3"}));
}

TEST(Placement, PlusHeadIntoClipEndingAtClipStart) {
  auto p = plan();
  p.head_ext = 500;
  p.head_edge = 500;
  auto r = request(p, NeighbourPolicy::trim);
  // The neighbour ends exactly where the clip starts, so only the head extension, 479500 to
  // 480000, is in its way.
  r.occupied = {{400000, 480000}};
  auto got = steps::spot_steps(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->start, 480000u);
  // Losing the extension does not count as trimming: the clip's own samples are untouched.
  EXPECT_EQ(got->trimmed_before, 0u);
  EXPECT_FALSE(got->blocked);
  EXPECT_FALSE(got->fades.has_value());  // the In fade needed room before the clip start
  EXPECT_EQ(got->steps, (std::vector<DawStep>{import(), create(1000, 49000, 1000), spot(480000, Loc::start)}));

  // Without the neighbour the head extension stays and carries the In fade.
  r.occupied.clear();
  got = steps::spot_steps(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->start, 479500u);
  ASSERT_TRUE(got->fades.has_value());
  // No fade-in preset was set on the request, so the fade carries no name.
  EXPECT_EQ(got->fades->ops, (std::vector<FadeOp>{FadeOp{std::nullopt, 479500, 480000, FadeKind::in}}));
}

TEST(Placement, RestoreTracks) {
  struct Case {
    const char* name;
    std::vector<std::string> tracks;
    bool adds;
  };
  const Case cases[] = {
      {"empty", {}, false}, {"only the target", {"SFX 3"}, false}, {"target and another", {"SFX 3", "FX"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A restore step is worth adding only if the selection held something besides the target
    // track. It then names the complete list, target included, because it replaces the selection.
    auto r = request(plan()).restoring_tracks(c.tracks);
    std::vector<DawStep> out;
    steps::restore_steps(r, out);
    if (c.adds) {
      EXPECT_EQ(out, (std::vector<DawStep>{DawStep{steps::RestoreTracks{c.tracks, "SMode_Replace"}}}));
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(Placement, OverflowTexts) {
  struct Case {
    const char* name;
    std::uint64_t clip_start, clip_len, sync_offset, tail_ext, user_sync;
    const char* text;
  };
  // Each row passes the maximum by one in a single sum. For the clip end, kMax - 10 + 11 is too
  // much; the other rows use a length of 5, which ends at kMax - 5, so that sum holds and a later
  // one fails. For the tail it is kMax - 5 + 6.
  const Case cases[] = {
      {"clip end", kMax - 10, 11, 0, 0, 0, "конец видимой части"},
      {"cursor", kMax - 10, 5, 11, 0, 0, "точка на курсоре"},
      {"tail", kMax - 10, 5, 0, 6, 0, "конец клипа с фейдом"},
      {"user sync", kMax - 10, 5, 0, 0, 11, "sync-точка пользователя"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = plan();
    p.clip_start = c.clip_start;
    p.clip_len = c.clip_len;
    p.sync_offset = c.sync_offset;
    p.tail_ext = c.tail_ext;
    p.user_sync_offset = c.user_sync;
    // Moves the render along with the clip, so the clip begins at 0 within the file.
    p.render_start = c.clip_start;
    auto got = steps::spot_steps(request(p));
    ASSERT_FALSE(got.has_value());
    // The text says which sum overflowed, so comparing the entire error also proves that the right
    // check refused.
    EXPECT_EQ(got.error(), DawError::wrap(ks_spot::SpotError::overflow(c.text)));
  }
}

ks_spot::FillPlan fill_plan() {
  ks_spot::FillPlan f;
  f.plan = plan();
  f.range_start = 1000;
  f.range_end = 4000;
  // Each copy is a timeline start, a timeline end and the offset in the file where it begins. The
  // second fills 2000 to 3000 from offset 100. Copies meet without a gap, and the joins below
  // reach ten samples to each side of the borders at 2000 and 3000.
  f.copies = {{1000, 2000, 0}, {2000, 3000, 100}, {3000, 4000, 200}};
  f.joins = {{1990, 2010}, {2990, 3010}};
  f.fade_in = ks_spot::SampleRange{1000, 1100};
  f.fade_out = ks_spot::SampleRange{3900, 4000};
  return f;
}

TEST(Fill, OccupiedInsideTheRange) {
  struct Case {
    const char* name;
    TimelineRange occupied;
    std::uint64_t sample;
  };
  // The sample reported is the first occupied one inside the range: 2500 for a neighbour starting
  // there, but the range start 1000 for one that began at 500.
  const Case cases[] = {{"starts inside", {2500, 2600}, 2500}, {"began earlier", {500, 1500}, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(plan(), NeighbourPolicy::trim).with_fill(fill_plan());
    // The first range lies wholly before the fill and must not be the one reported.
    r.occupied = {{0, 10}, c.occupied};
    auto got = steps::spot_steps(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), DawError::range_occupied(c.sample));
  }
}

TEST(Fill, HeadAndTailTrimsAndCopies) {
  auto f = fill_plan();
  f.range_start = 1050;  // the copies reach past the range at both ends
  f.range_end = 3950;
  auto r = request(plan(), NeighbourPolicy::trim).with_fill(f).with_crossfade_preset("X");
  // Neighbours that only touch the range, ending at 1050 or starting at 3950, do not occupy it.
  // The ranges come unsorted and overlapping, which must not matter.
  r.occupied = {{900, 1050}, {800, 1020}, {3950, 5000}, {3960, 3970}};
  auto got = steps::spot_steps(r);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  const std::vector<std::string_view> names{"SChannel_Left", "SChannel_Right"};
  auto clip = [&](std::uint64_t s, std::uint64_t e) {
    return bodies::NewClip::for_channels("SFormat_Stereo", names, s, e, s);
  };
  const auto& id = stereo_track().id;
  // The first copy loses 50 samples at its head, so it starts at 50 in the file and at 1050 on the
  // timeline; the last ends at 200 + 950 = 1150. One step creates the three clips, and each copy
  // is then spotted by its index in that list.
  EXPECT_EQ(got->steps, (std::vector<DawStep>{
                            import(),
                            DawStep{steps::CreateClips{{clip(50, 1000), clip(100, 1100), clip(200, 1150)}}},
                            DawStep{steps::SpotCopy{{}, id, 1050, Loc::start, 0}},
                            DawStep{steps::SpotCopy{{}, id, 2000, Loc::start, 1}},
                            DawStep{steps::SpotCopy{{}, id, 3000, Loc::start, 2}},
                        }));
  EXPECT_EQ(got->start, 1050u);
  EXPECT_EQ(got->end, 3950u);
  EXPECT_EQ(got->clip_count, 3u);
  // The 50 samples were cut to fit the fill's range, and this count does not include them.
  EXPECT_EQ(got->trimmed_before, 0u);
  EXPECT_FALSE(got->blocked);
  ASSERT_TRUE(got->fades.has_value());
  // The joins come first, then the edges. The In fade planned for 1000 to 1100 is cut to 1050, and
  // the Out fade for 3900 to 4000 ends at 3950. The crossfade preset goes to the joins alone.
  EXPECT_EQ(got->fades->ops, (std::vector<FadeOp>{{"X", 1990, 2010, FadeKind::cross},
                                                  {"X", 2990, 3010, FadeKind::cross},
                                                  {std::nullopt, 1050, 1100, FadeKind::in},
                                                  {std::nullopt, 3900, 3950, FadeKind::out}}));
}

TEST(Fill, OverlayPlacesCopiesUntouched) {
  auto r = request(plan(), NeighbourPolicy::overlay).with_fill(fill_plan());
  // The range lies in the middle of the fill, where the trim policy would refuse the request.
  r.occupied = {{1500, 2500}};
  auto got = steps::spot_steps(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->start, 1000u);
  EXPECT_EQ(got->end, 4000u);
  // One import, one creation and three copies.
  EXPECT_EQ(got->steps.size(), 5u);
}

TEST(Fades, StepsInOrderAndBodies) {
  FadeJob job{TimelineSelection{10, 20},
              {FadeOp{"KS In", 1, 2, FadeKind::in}, FadeOp{std::nullopt, 3, 4, FadeKind::out}},
              "SFX 3"};
  auto got = steps::fade_steps(job);
  // A fade takes two steps, and their order is essential: the create body holds no range, so the
  // fade falls on whatever was selected just before. The original selection is restored once, at
  // the end.
  EXPECT_EQ(got, (std::vector<DawStep>{DawStep{steps::SelectFadeRange{1, 2}}, DawStep{steps::CreateFade{"KS In", true}},
                                       DawStep{steps::SelectFadeRange{3, 4}}, DawStep{steps::CreateFade{"", true}},
                                       DawStep{steps::RestoreTimeline{10, 20}}}));
  ASSERT_EQ(got.size(), 5u);
  auto unnamed = got[3].body_json();
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(unnamed->id, 7u);
  EXPECT_EQ(unnamed->name, "CreateFadesBasedOnPreset");
  // Without a preset the body leaves the name out altogether.
  EXPECT_EQ(unnamed->json, R"({"auto_adjust_bounds":true})");
  auto restore = got[4].body_json();
  ASSERT_TRUE(restore.has_value());
  EXPECT_EQ(restore->id, 81u);
  EXPECT_EQ(restore->json, R"({"location_type":"TLType_Samples","in_time":"10","out_time":"20"})");
}

// A name of nothing but spaces and tabs counts as no preset. Otherwise only the ends are stripped;
// the space inside the name stays.
TEST(Fades, PresetName) {
  EXPECT_EQ(steps::preset_name(std::nullopt), std::nullopt);
  EXPECT_EQ(steps::preset_name(std::string(" \t")), std::nullopt);
  EXPECT_EQ(steps::preset_name(std::string(" KS In ")), std::optional<std::string>("KS In"));
}

}  // namespace

namespace {

TEST(Fades, MinusEdgeFadesStayInsideTheClip) {
  struct Case {
    const char* name;
    std::uint64_t head_edge, tail_edge, start, end;
    std::vector<FadeOp> want;
  };
  // These fades lie inside the clip: 100 from the start gives 1000 to 1100, and 200 back from the
  // end gives 1800 to 2000. Edges of 900 would overlap in a clip of 1000, so each is capped at 500
  // and they meet at 1500. A zero edge gives no fade, and neither does a range whose end comes
  // before its start.
  const Case cases[] = {
      {"both edges", 100, 200, 1000, 2000, {{"I", 1000, 1100, FadeKind::in}, {"O", 1800, 2000, FadeKind::out}}},
      {"capped at half the clip",
       900,
       900,
       1000,
       2000,
       {{"I", 1000, 1500, FadeKind::in}, {"O", 1500, 2000, FadeKind::out}}},
      {"no edges", 0, 0, 1000, 2000, {}},
      {"reversed range", 100, 100, 2000, 1000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = plan();
    p.edge_placement = ks_spot::FadePlacement::minus;
    p.head_edge = c.head_edge;
    p.tail_edge = c.tail_edge;
    EXPECT_EQ(steps::sync_fade_ops(p, c.end, c.start, c.end, "I", "O"), c.want);
  }
}

TEST(Fill, TrimmedEdgeFadesAreDroppedWhenNothingOfThemIsLeft) {
  auto f = fill_plan();
  f.range_start = 1100;  // the head neighbour ends where the In fade ends
  f.range_end = 3900;    // the tail neighbour starts where the Out fade starts
  auto r = request(plan(), NeighbourPolicy::trim).with_fill(f);
  // Both neighbours only touch the shortened range, so the fill is accepted.
  r.occupied = {{900, 1100}, {3900, 5000}};
  auto got = steps::spot_steps(r);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_TRUE(got->fades.has_value());
  // The edge fades would now be empty, 1100 to 1100 and 3900 to 3900. The job itself remains
  // because the two joins still need their crossfades.
  for (const auto& op : got->fades->ops) EXPECT_EQ(op.kind, FadeKind::cross);
  EXPECT_EQ(got->start, 1100u);
  EXPECT_EQ(got->end, 3900u);
}

// The body has the same id and name as that of a single clip. The index, 1 here, does not appear
// in the JSON; the clip is named by its id alone.
TEST(Fill, SpotCopyBody) {
  auto body = DawStep{steps::SpotCopy{{"c-1"}, "{t}", 2000, Loc::start, 1}}.body_json();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->id, 124u);
  EXPECT_EQ(body->name, "SpotClipsByID");
  EXPECT_EQ(
      body->json,
      R"({"src_clips":["c-1"],"dst_track_id":"{t}","dst_location_data":{"location_type":"SLType_Start","location":{"time_type":"TLType_Samples","location":"2000"}}})");
}

}  // namespace
