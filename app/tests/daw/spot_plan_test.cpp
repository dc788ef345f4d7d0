/*
 * Checks the arithmetic behind a spot with plain values, without a workstation, sound files or a
 * runtime. Small builders supply a job, a session and a prepared track, and plan() hands them to
 * plan_spot; the steps that settle the selection and the fades are also called directly. Tables
 * hold the edge cases, each row starting from fresh values and named in the trace. Expected
 * numbers are samples, at 48 kHz unless a test sets another rate.
 */
#include "daw/spot_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "ks_daw/types.hpp"

namespace {

using kestrun::daw::FadeChoice;
using kestrun::daw::Selection;
using ks_spot::FadePlacement;
using ks_spot::FadeProfile;
using ks_spot::FadeUnit;
using ks_spot::HandleLength;

// Serves both as the longest decoded length and as the last position on the timeline.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// One second of stereo with 100 ms to 200 ms selected, so the 10 ms handles (480 samples) fit on
// both sides. The sync point is the selection's start, which puts the clip's start on the cursor.
ks_daw::SpotJob stereo_job() {
  ks_daw::SpotJob j;
  j.decoded_len = 48000;
  j.sample_rate = 48000;
  j.channel_count = 2;
  j.selection_start = 4800;
  j.selection_end = 9600;
  j.sync_point = 4800;
  j.head = HandleLength::ms(10);
  j.tail = HandleLength::ms(10);
  // The three fades differ in length so that a result shows which one was taken: at 25 fps they
  // are 3840, 144 and 7680 samples. The last value, false, means that the profile uses its own
  // length and not that of the handles.
  j.sync_fade = FadeProfile{2, FadeUnit::frames, FadePlacement::plus, false};
  j.fill_fade = FadeProfile{3, FadeUnit::ms, FadePlacement::minus, false};
  j.crossfade = FadeProfile{4, FadeUnit::frames, FadePlacement::plus, false};
  return j;
}

// A rate of 0.0 plays the session whose frame rate can't be read.
ks_daw::DawSession session(double fps = 25.0) {
  return {"/S/Film.ptx", 48000, 24, fps, ks_daw::HostVersion{2025, 6, 0}};
}

// A track with a timeline selection. Equal start and end make a point, which is spotted at;
// different ones make a range, which is filled.
ks_daw::Preparation on(ks_daw::TrackFormat format, ks_daw::TimelineSelection selection = {48000, 48000}) {
  return {{ks_daw::TrackRef{"id", "SFX 1", std::nullopt, std::move(format)}, {}}, selection, true};
}

// Plans with all of the job's channels picked, so a test changes the width through channel_count
// alone.
std::expected<ks_daw::Planned, ks_daw::DawError> plan(const ks_daw::SpotJob& job, const ks_daw::Preparation& p,
                                                      const ks_daw::DawSession& s = session()) {
  return kestrun::daw::plan_spot(
      ks_daw::PlanningInput{job, s, p, ks_core::channels::SpotChannels::all(job.channel_count)});
}

TEST(NormaliseSelection, FollowsTheFileAndTheCataloguesLength) {
  struct Case {
    const char* name;
    std::uint64_t start, end, sync;
    // An end at or past this length is moved to the decoded end: with 900 stored and 1000 decoded,
    // 900 becomes 1000 but 899 stays. A stored length of 0 counts as unknown; otherwise each end
    // would reach it.
    std::optional<std::uint64_t> stored;
    // The mirror turns 100..300 of 1000 into 700..900. The sync point is one sample, so it mirrors
    // from the last index: 999 - 200 = 799. It is clamped into the range first: 50 becomes 100 and
    // then 899, where mirroring first would give 949, clamped to 900.
    bool reverse;
    // The last field is true when the range is empty once clamped: 2000..3000 shrinks to
    // 1000..1000 and becomes the whole file. The sync point is then clamped to the file, not to
    // the selection asked for. A reversed range comes back untouched for the planner to refuse.
    Selection want;
  };
  // Decoded length 1000 in every row.
  const Case cases[] = {
      {"inside", 100, 300, 200, 900, false, {100, 300, 200, false}},
      {"sync kept within the range", 100, 300, 900, 900, false, {100, 300, 300, false}},
      {"empty: the whole file", 100, 100, 2000, 900, false, {0, 1000, 1000, true}},
      {"beyond the decoded end: the whole file", 2000, 3000, 50, 900, false, {0, 1000, 50, true}},
      // The catalogue's last sample reaches the decoded end, even past the stored length.
      {"end at the stored length", 100, 900, 200, 900, false, {100, 1000, 200, false}},
      {"end past the stored length", 100, 950, 200, 900, false, {100, 1000, 200, false}},
      {"end short of the stored length", 100, 899, 200, 900, false, {100, 899, 200, false}},
      {"stored length 0 only clamps", 100, 900, 200, 0, false, {100, 900, 200, false}},
      {"stored length 0, end past the file", 100, 1500, 200, 0, false, {100, 1000, 200, false}},
      {"unknown stored length", 100, 1500, 200, std::nullopt, false, {100, 1000, 200, false}},
      {"reversed stays as it is", 500, 300, 400, 900, false, {500, 300, 400, false}},
      {"reversed stays as it is with reverse", 500, 300, 400, 900, true, {500, 300, 400, false}},
      {"reverse mirrors range and sync", 100, 300, 200, 900, true, {700, 900, 799, false}},
      {"reverse mirrors the clamped sync", 100, 300, 50, 900, true, {700, 900, 899, false}},
      {"reverse of the whole file", 0, 0, 0, 900, true, {0, 1000, 999, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kestrun::daw::normalise_selection(c.start, c.end, c.sync, c.stored, 1000, c.reverse), c.want);
  }
}

// With a length of 0 there is no last index, and 0 - 1 in unsigned numbers would wrap to the
// highest 64-bit value.
TEST(NormaliseSelection, ReverseNeverGoesBelowZero) {
  // An empty decoded file: the mirror saturates instead of wrapping.
  EXPECT_EQ(kestrun::daw::normalise_selection(0, 0, 5, std::nullopt, 0, true), (Selection{0, 0, 0, true}));
}

// An envelope takes the place of the edge fade, except in a repeating fill, which uses the fill
// fade and no envelope. Without an envelope, a fill takes the fill fade and a point spot the sync
// fade.
TEST(ChooseFades, TheFiveSituations) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> envelope_ms;
    bool fill;
    bool repeat;
    FadeChoice want;
  };
  // 10 ms are 480 samples, one frame at 25 fps is 48000 / 25 = 1920, and 3 ms are 144. No row
  // expects 7680, the job's crossfade.
  const ks_spot::Envelope baked{480, ks_spot::EnvelopeShape::linear};  // 10 ms at 48 kHz
  const ks_spot::Edge none{0, FadePlacement::plus};
  const ks_spot::Edge sync{3840, FadePlacement::plus};  // 2 frames at 25 fps
  const ks_spot::Edge fill{144, FadePlacement::minus};  // 3 ms
  const Case cases[] = {
      {"envelope, plain spot", 10, false, false, {none, baked}},
      {"envelope, fill without repeat", 10, true, false, {none, baked}},
      {"envelope, repeating fill", 10, true, true, {fill, std::nullopt}},
      {"no envelope, fill", std::nullopt, true, false, {fill, std::nullopt}},
      {"no envelope, plain spot", std::nullopt, false, false, {sync, std::nullopt}},
      {"an envelope of 0 ms is none", 0, false, false, {sync, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = stereo_job();
    // A row with 0 ms still sets an envelope on the job, so a present but empty one is tested
    // apart from a missing one.
    if (c.envelope_ms) job.envelope = ks_daw::link::SpotEnvelope{*c.envelope_ms, ks_spot::EnvelopeShape::linear};
    job.repeat = c.repeat;
    const auto got = kestrun::daw::choose_fades(job, c.fill, ks_spot::FrameRate{25, 1}, 48000);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ChooseFades, ASyncProfileLikeTheHandlesTakesTheirLength) {
  struct Case {
    const char* name;
    HandleLength head;
    std::uint64_t want;
  };
  // 250 ms are 12000 samples and 5 frames are 5 * 1920 = 9600. Handles that take the whole file
  // have no length to lend, so the fade is 0.
  const Case cases[] = {{"250 ms handles", HandleLength::ms(250), 12000},
                        {"5 frame handles", HandleLength::frames(5), 9600},
                        {"unbounded handles", HandleLength::whole_file(), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = stereo_job();
    // The true at the end asks for the handles' length. The profile's own 7 frames would be 13440
    // samples, which no row expects, so a match shows that they were ignored.
    job.sync_fade = FadeProfile{7, FadeUnit::frames, FadePlacement::minus, true};
    job.head = job.tail = c.head;
    const auto got = kestrun::daw::choose_fades(job, false, ks_spot::FrameRate{25, 1}, 48000);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->edge, (ks_spot::Edge{c.want, FadePlacement::minus}));  // its own placement kept
  }
}

TEST(ChooseFades, AFrameLengthNeedsAFrameRate) {
  // The job's sync fade is 2 frames long, which can't be turned into samples without a frame rate.
  const auto got = kestrun::daw::choose_fades(stereo_job(), false, std::nullopt, 48000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ks_spot::SpotError::Kind::no_frame_rate);
  // Through the planning step as well: a session without a readable frame rate.
  const auto planned = plan(stereo_job(), on(ks_daw::TrackFormat::stereo()), session(0.0));
  ASSERT_FALSE(planned);
  EXPECT_EQ(ui(planned.error()).code, "spot.noFrameRate");
}

TEST(PlanSpot, FitsTheChannelsToTheTrackByThePolicy) {
  auto job = stereo_job();
  auto got = plan(job, on(ks_daw::TrackFormat::mono()));
  ASSERT_TRUE(got) << got.error().display();
  // Nothing in the job asks for this, so summing both sides is the default.
  EXPECT_EQ(got->fit, ks_core::channels::ChannelFit::stereo_to_mono_sum);
  EXPECT_EQ(got->output_channels, 1);

  job.channel_fit.stereo_to_mono = ks_core::channels::StereoToMono::right;
  got = plan(job, on(ks_daw::TrackFormat::mono()));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->fit, ks_core::channels::ChannelFit::stereo_to_mono_right);
  // Channels count from 0, so 1 is the right one.
  EXPECT_EQ(got->channels.channels, std::vector<std::uint16_t>{1});
  EXPECT_EQ(got->output_channels, 1);

  got = plan(job, on(ks_daw::TrackFormat::stereo()));
  ASSERT_TRUE(got) << got.error().display();
  // The job still asks for the right side, but equal widths need no fit, and the policy has no
  // effect.
  EXPECT_EQ(got->fit, std::nullopt);
  EXPECT_EQ(got->output_channels, 2);
}

TEST(PlanSpot, RefusesTracksAndSelectionsItCannotPlan) {
  // Each row has one thing wrong, so its code names that reason. The quad track is refused for its
  // format, with a source of just two channels, and a reversed selection is refused for a point,
  // for reversed playback and for a fill alike.
  struct Case {
    const char* name;
    std::uint16_t channels;
    ks_daw::TrackFormat format;
    std::uint64_t start, end;
    bool reverse;
    ks_daw::TimelineSelection at;
    std::string code;
  };
  const ks_daw::TimelineSelection point{48000, 48000};
  const ks_daw::TimelineSelection range{48000, 96000};
  const Case cases[] = {
      {"4 channels onto stereo", 4, ks_daw::TrackFormat::stereo(), 0, 100, false, point, "daw.formatMismatch"},
      {"a quad track", 2, ks_daw::TrackFormat::other("TFormat_Quad"), 0, 100, false, point, "daw.unsupportedFormat"},
      {"reversed", 2, ks_daw::TrackFormat::stereo(), 900, 100, false, point, "spot.reversedSelection"},
      {"reversed with reverse", 2, ks_daw::TrackFormat::stereo(), 900, 100, true, point, "spot.reversedSelection"},
      {"reversed in a fill", 2, ks_daw::TrackFormat::stereo(), 900, 100, false, range, "spot.reversedSelection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = stereo_job();
    job.channel_count = c.channels;
    job.selection_start = c.start;
    job.selection_end = c.end;
    job.processing.reverse = c.reverse;
    const auto got = plan(job, on(c.format, c.at));
    ASSERT_FALSE(got);
    EXPECT_EQ(ui(got.error()).code, c.code);
  }
}

TEST(PlanSpot, APlanThatOverflowsIsItsSpotError) {
  // A selection of 2^63 samples at 44.1 kHz with the rest of the file as its tail: each length
  // fits 64 bits at 48 kHz, their sum does not.
  auto job = stereo_job();
  // The selection is half of the 64-bit range and the tail nearly the other half. Going from 44.1
  // to 48 kHz makes each about 1.09 times longer, some 1.0e19 samples, which still fits below
  // 1.8e19; together they make 2.0e19.
  job.decoded_len = kMax;
  job.sample_rate = 44100;
  job.selection_start = 0;
  job.selection_end = std::uint64_t{1} << 63;
  // No head, so the overflow can come from the clip and its tail alone.
  job.head = HandleLength::ms(0);
  job.tail = HandleLength::whole_file();
  const auto got = plan(job, on(ks_daw::TrackFormat::stereo()));
  ASSERT_FALSE(got);
  EXPECT_EQ(ui(got.error()).code, "spot.overflow");
}

TEST(PlanSpot, AClipEndingPastTheLastPositionIsRefused) {
  // The planner places a clip at any cursor; near the end of the timeline its end does not exist.
  const auto at = [](std::uint64_t cursor) {
    return plan(stereo_job(), on(ks_daw::TrackFormat::stereo(), {cursor, cursor}));
  };
  const auto normal = at(48000);
  ASSERT_TRUE(normal) << normal.error().display();
  // Measured on a normal plan instead of written as a number, so the rows below follow the
  // planner. The head lies before the cursor and does not count.
  const auto reach = normal->plan.render_start + normal->plan.render_len - 48000;  // clip and tail
  // The third row needs a tail: if the clip reached as far as the render, its cursor would be the
  // first row's, and the two would contradict each other.
  ASSERT_GT(reach, normal->plan.clip_len);
  struct Case {
    std::string name;
    std::uint64_t cursor;
    bool fits;
  };
  const Case cases[] = {
      {"the render ends on the last position", kMax - reach, true},
      {"one sample later", kMax - reach + 1, false},
      {"the clip fits, its tail does not", kMax - normal->plan.clip_len, false},
      {"at the last position", kMax, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = at(c.cursor);
    if (c.fits) {
      ASSERT_TRUE(got) << got.error().display();
      // An end on the highest value is still allowed; one sample more would wrap round to 0.
      EXPECT_EQ(got->plan.render_start + got->plan.render_len, kMax);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(ui(got.error()).code, "spot.overflow");
    }
  }
}

TEST(PlanSpot, APointSpotsAndARangeFills) {
  auto job = stereo_job();
  job.processing.rate = 2.0;
  auto got = plan(job, on(ks_daw::TrackFormat::stereo()));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_FALSE(got->fill);
  EXPECT_EQ(got->file_rate, 96000u);  // varispeed: the source read as if at twice its rate
  EXPECT_EQ(got->plan.file_rate, 96000u);
  EXPECT_EQ(got->plan.clip_start, 48000u);
  // The clip lasts 4800 * 48000 / 96000 = 2400 samples on the timeline.
  EXPECT_EQ(got->plan.clip_len, 2400u);  // 4800 file samples played at double speed

  job.processing.rate = 1.0;
  // A range of 432000 samples, nine seconds, is what turns the same job into a fill.
  got = plan(job, on(ks_daw::TrackFormat::stereo(), {48000, 480000}));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(got->fill);
  EXPECT_EQ(got->fill->range_start, 48000u);
  EXPECT_EQ(got->fill->range_end, 480000u);
  // A fill's plan is also given as the main plan, so code that reads just that one sees the same
  // values.
  EXPECT_EQ(got->plan, got->fill->plan);
}

TEST(PlanSpot, AnEmptySelectionSpotsTheWholeFile) {
  auto job = stereo_job();
  // Start and end are both 4800, an empty range inside the file.
  job.selection_end = job.selection_start;
  const auto got = plan(job, on(ks_daw::TrackFormat::stereo()));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->whole);
  // The whole file leaves no samples for the 10 ms handles, so the render stays within 0..48000
  // instead of starting before 0.
  EXPECT_EQ(got->plan.render_from, 0u);
  EXPECT_EQ(got->plan.render_to, 48000u);
}

}  // namespace
