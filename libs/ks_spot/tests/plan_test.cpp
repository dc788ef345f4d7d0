/*
 * Checks how a selection in a source file at one sample rate becomes a clip at a cursor position
 * in a session at another rate, with handles, edges and fades around it. The tests start with
 * frame rates, handle lengths and fade profiles, go on to whole plans and their errors, and end
 * with the JSON form of a fade profile. Handles and the render_from and render_to range count file
 * samples, while clip and render positions, extensions and edges count session samples. Small
 * builders wrap a basic input step by step, and tables compare the plan with numbers worked out by
 * hand. Two seeded random tests check the same rules against a separately written conversion and
 * clamp.
 */
#include "ks_spot/plan.hpp"

#include "print.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace ks_spot;
namespace overflow = ks_spot::error::overflow;

// A 64-bit position times a 32-bit rate needs up to 96 bits, so products are formed in 128. The
// __extension__ keyword keeps pedantic builds from warning about the non-standard type.
__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Half of the 64-bit range: one more than this, doubled by a rate ratio of 1 to 2, is 2^64 + 2 and
// no longer fits.
constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;
constexpr FrameRate kNtsc{30000, 1001};

// The rounding conversion, written out independently of the library.
u128 conv(std::uint64_t x, std::uint32_t from, std::uint32_t to) {
  // Adding half the divisor first makes the division round to nearest: 480 samples from 48000 to
  // 44100 give exactly 441, and 920 from 44100 to 48000 are 1001.36, so 1001. The source rate must
  // not be 0.
  return (static_cast<u128>(x) * to + from / 2) / from;
}

// Sets just the rates, selection, file length and cursor. Everything else keeps the defaults of
// PlanInput, which the tables below rely on to mean no handles, no edge and no fades.
PlanInput input(std::uint32_t file_rate, std::uint32_t session_rate, std::uint64_t sel_start, std::uint64_t sel_end,
                std::uint64_t file_len, std::uint64_t cursor) {
  PlanInput in;
  in.file_rate = file_rate;
  in.session_rate = session_rate;
  in.sel_start = sel_start;
  in.sel_end = sel_end;
  in.file_len = file_len;
  // A sync point on the selection start gives a user sync offset of 0, so rows that don't care
  // about it can expect 0 there.
  in.sync_point = sel_start;
  in.cursor = cursor;
  return in;
}

// Takes the input by value and returns the changed copy, as the next builders do, so calls can be
// nested and a shared base input stays as it was for the following rows.
PlanInput with_handles(PlanInput in, HandleLength head, HandleLength tail) {
  in.head = head;
  in.tail = tail;
  return in;
}

// Replaces the sync point that input() put on the selection start, so it has to wrap input() and
// not the other way round.
PlanInput anchored(PlanInput in, Anchor anchor, std::uint64_t sync_point) {
  in.anchor = anchor;
  in.sync_point = sync_point;
  return in;
}

PlanInput with_edge(PlanInput in, std::uint64_t len, FadePlacement placement) {
  in.edge_len = len;
  in.edge_placement = placement;
  return in;
}

PlanInput with_frame_rate(PlanInput in, std::optional<FrameRate> rate) {
  in.frame_rate = rate;
  return in;
}

TEST(FrameRate, FromFps) {
  struct Case {
    double fps;
    std::optional<FrameRate> want;
  };
  // The limits of 1 and 1000 hold before any snapping to a whole rate: 0.9999 is within a
  // thousandth of 1 and is still refused. A rate that is neither whole nor one of the 1001 rates
  // is kept in thousandths, so 12.3456 becomes 12346/1000.
  const Case cases[] = {
      {29.97, FrameRate{30000, 1001}},
      {23.976, FrameRate{24000, 1001}},
      {59.94, FrameRate{60000, 1001}},
      {25.0, FrameRate{25, 1}},
      {24.0004, FrameRate{24, 1}},  // within a thousandth of a whole rate
      {12.3456, FrameRate{12346, 1000}},
      {1.0, FrameRate{1, 1}},
      {1000.0, FrameRate{1000, 1}},
      {0.5, std::nullopt},
      {0.9999, std::nullopt},
      {1000.01, std::nullopt},
      {std::nan(""), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-25.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    EXPECT_EQ(FrameRate::from_fps(c.fps), c.want);
  }
}

TEST(HandleLength, Requested) {
  struct Case {
    std::string name;
    HandleLength handle;
    std::uint32_t rate;
    std::optional<FrameRate> frame_rate;
    std::optional<std::uint64_t> samples;  // none: the error below
    SpotError error{};
  };
  // Milliseconds are rate * ms / 1000 rounded down, so 1 ms at 44100 is 44.1, thus 44. Frames are
  // rounded to nearest: one frame at 30000/1001 is 48000 * 1001 / 30000 = 1601.6, thus 1602. The
  // largest millisecond row squares 2^32 - 1, which still just fits 64 bits before the division. A
  // whole-file handle asks for the largest 64-bit value and leaves it to the plan to cut it to the
  // file.
  const Case cases[] = {
      {"ms 0", HandleLength::ms(0), 48000, std::nullopt, 0},
      {"ms at 48 kHz", HandleLength::ms(10), 48000, std::nullopt, 480},
      {"ms rounds down", HandleLength::ms(1), 44100, std::nullopt, 44},
      {"largest ms", HandleLength::ms(4294967295u), 4294967295u, std::nullopt, 18446744065119617025u / 1000},
      {"frames 0 need no frame rate", HandleLength::frames(0), 48000, std::nullopt, 0},
      {"frames at 25", HandleLength::frames(2), 48000, FrameRate{25, 1}, 3840},
      {"frames at 29.97 round to nearest", HandleLength::frames(1), 48000, kNtsc, 1602},
      {"frames without a frame rate", HandleLength::frames(1), 48000, std::nullopt, std::nullopt,
       SpotError::no_frame_rate()},
      {"frames with a zero numerator", HandleLength::frames(1), 48000, FrameRate{0, 1}, std::nullopt,
       SpotError::no_frame_rate()},
      {"frames with a zero denominator", HandleLength::frames(1), 48000, FrameRate{25, 0}, std::nullopt,
       SpotError::no_frame_rate()},
      {"frames beyond 64 bits", HandleLength::frames(4294967295u), 4294967295u, FrameRate{1, 1001}, std::nullopt,
       SpotError::overflow(overflow::handle_frames)},
      {"whole file", HandleLength::whole_file(), 48000, std::nullopt, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = c.handle.requested(c.rate, c.frame_rate);
    if (c.samples) {
      // The assertion must come before the value is read, since a result that holds an error has
      // no value. It also ends the whole test, so rows after a failing one don't run.
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.samples);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(FadeProfile, SessionLenAndEdges) {
  // Two frames at 25 per second are 2 * 48000 / 25 = 3840 session samples. The same profile
  // without a frame rate is an error.
  const FadeProfile frames{2, FadeUnit::frames, FadePlacement::minus, false};
  EXPECT_EQ(frames.edges(FrameRate{25, 1}, 48000).value(), (Edge{3840, FadePlacement::minus}));
  EXPECT_EQ(frames.session_len(std::nullopt, 48000).error(), SpotError::no_frame_rate());
  // A length of 0 is 0 in either unit, so the missing frame rate doesn't matter here.
  const FadeProfile none{0, FadeUnit::frames, FadePlacement::plus, false};
  EXPECT_EQ(none.session_len(std::nullopt, 48000).value(), 0u);
  const FadeProfile ms{10, FadeUnit::ms, FadePlacement::plus, false};
  EXPECT_EQ(ms.edges(std::nullopt, 44100).value(), (Edge{441, FadePlacement::plus}));
}

// Positions of a successful plan; render_from and render_to are checked against the handles.
struct Want {
  // The two handles count file samples, the other six values session samples. The table rows fill
  // these by position, so changing the order here changes what each row means.
  std::uint64_t head_handle, tail_handle, clip_start, clip_len, render_start, render_len, sync_offset, user_sync_offset;
};

TEST(Plan, Positions) {
  struct Case {
    std::string name;
    PlanInput in;
    Want want;
  };
  const auto whole = HandleLength::whole_file();
  // In the sync point row, 44541 lies 441 file samples into the selection, which is 480 at 48 kHz,
  // so the clip starts at 10000 - 480 = 9520. The end anchor takes off the whole clip length, 5000
  // - 2000 = 3000. The last row shows that only the start has to fit 64 bits: a clip that begins
  // at the largest position is still planned, though its end lies beyond.
  const Case cases[] = {
      {"equal rates are the identity",
       with_handles(input(48000, 48000, 1000, 3000, 10000, 5000), HandleLength::ms(10), HandleLength::ms(10)),
       {480, 480, 5000, 2000, 4520, 2960, 0, 0}},
      {"one sample at 44.1 kHz into 48 kHz", input(44100, 48000, 100, 101, 1000, 100), {0, 0, 100, 1, 100, 1, 0, 0}},
      {"cursor 0 with the start anchor clamps the head handle to 0",
       with_handles(input(48000, 48000, 5000, 6000, 10000, 0), HandleLength::ms(100), HandleLength::ms(0)),
       {0, 0, 0, 1000, 0, 1000, 0, 0}},
      {"whole-file handles reach the file's ends",
       with_handles(input(48000, 48000, 1000, 3000, 10000, 5000), whole, whole),
       {1000, 7000, 5000, 2000, 4000, 10000, 0, 0}},
      {"whole-file head cut at the session start",
       with_handles(input(48000, 48000, 1000, 3000, 10000, 600), whole, whole),
       {600, 7000, 600, 2000, 0, 9600, 0, 0}},
      // 1000 session samples hold 919 file samples at 44.1 kHz: 920 would convert to 1001.
      {"whole-file head cut at the session start across rates",
       with_handles(input(44100, 48000, 44100, 88200, 132300, 1000), whole, whole),
       {919, 44100, 1000, 48000, 0, 97000, 0, 0}},
      {"frames of value 0 need no frame rate",
       with_handles(input(48000, 48000, 1000, 3000, 10000, 5000), HandleLength::frames(0), HandleLength::frames(0)),
       {0, 0, 5000, 2000, 5000, 2000, 0, 0}},
      {"a head handle of one frame at 29.97",
       with_frame_rate(
           with_handles(input(48000, 48000, 2000, 4000, 10000, 5000), HandleLength::frames(1), HandleLength::ms(0)),
           kNtsc),
       {1602, 0, 5000, 2000, 3398, 3602, 0, 0}},
      {"sync point anchor across rates",
       anchored(input(44100, 48000, 44100, 88200, 132300, 10000), Anchor::sync_point, 44541),
       {0, 0, 9520, 48000, 9520, 48000, 480, 480}},
      {"end anchor",
       anchored(input(48000, 48000, 1000, 3000, 10000, 5000), Anchor::end, 1000),
       {0, 0, 3000, 2000, 3000, 2000, 2000, 0}},
      {"a user sync point after the selection is capped at the clip",
       anchored(input(48000, 48000, 1000, 3000, 10000, 5000), Anchor::start, 9000),
       {0, 0, 5000, 2000, 5000, 2000, 0, 2000}},
      {"a user sync point before the selection counts as 0",
       anchored(input(48000, 48000, 1000, 3000, 10000, 5000), Anchor::start, 10),
       {0, 0, 5000, 2000, 5000, 2000, 0, 0}},
      {"cursor at the largest position",
       with_handles(input(48000, 48000, 1000, 2000, 5000, kMax), whole, whole),
       {1000, 3000, kMax, 1000, kMax - 1000, 5000, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = plan::plan(c.in);
    ASSERT_TRUE(got) << got.error().display();
    const auto& p = *got;
    EXPECT_EQ(p.head_handle, c.want.head_handle);
    EXPECT_EQ(p.tail_handle, c.want.tail_handle);
    EXPECT_EQ(p.clip_start, c.want.clip_start);
    EXPECT_EQ(p.clip_len, c.want.clip_len);
    EXPECT_EQ(p.render_start, c.want.render_start);
    EXPECT_EQ(p.render_len, c.want.render_len);
    EXPECT_EQ(p.sync_offset, c.want.sync_offset);
    EXPECT_EQ(p.user_sync_offset, c.want.user_sync_offset);
    // Handles are already in file samples, so they widen the selection without a conversion.
    EXPECT_EQ(p.render_from, c.in.sel_start - c.want.head_handle);
    EXPECT_EQ(p.render_to, c.in.sel_end + c.want.tail_handle);
    EXPECT_EQ(p.file_rate, c.in.file_rate);
    EXPECT_EQ(p.session_rate, c.in.session_rate);
    EXPECT_EQ(p.anchor, c.in.anchor);
  }
}

// A plus edge lies outside the clip and raises the handles where they are too short to hold it. A
// minus edge lies inside the clip and leaves the handles alone.
TEST(Plan, EdgesAndBakedFades) {
  struct Case {
    std::string name;
    PlanInput in;
    // The handles are in file samples, the extensions, edges and fades in session samples. That is
    // why an edge of 480 stands beside a handle of 442 in the row across rates.
    std::uint64_t head_handle, tail_handle, head_ext, tail_ext, head_edge, tail_edge, fade_in, fade_out;
  };
  const auto base = input(48000, 48000, 1000, 3000, 10000, 5000);
  // The selection is 2001 samples long, so its half rounds down to 1000. The fade-in of 1000 ms
  // would be 48000 samples and stops there, while the fade-out of 5 ms keeps its 240.
  auto long_fades = input(48000, 48000, 1000, 3001, 10000, 5000);
  long_fades.fade_in_ms = 1000;
  long_fades.fade_out_ms = 5;
  long_fades.equal_power = true;
  // In the row with a tail handle of 100, the selection ends at 9900 of 10000, so the 1000 ms
  // asked for shrink to the 100 samples left and the tail edge shrinks with them. The head has
  // room for 480 and is raised from 0. In the minus row of half the clip, 601 samples allow 601 /
  // 2 = 300 at each end.
  const Case cases[] = {
      // Equal rates: the handles grow to exactly the edge, with no extra sample.
      {"plus edge at equal rates", with_edge(base, 500, FadePlacement::plus), 500, 500, 500, 500, 500, 500, 0, 0},
      // 480 session samples are 441.5 → 441 file samples, one more covers the rounding back.
      {"plus edge across rates adds one sample",
       with_edge(input(44100, 48000, 44100, 88200, 132300, 100000), 480, FadePlacement::plus), 442, 442, 480, 480, 480,
       480, 0, 0},
      {"plus edge of 480 against a tail handle of 100",
       with_edge(
           with_handles(input(48000, 48000, 1000, 9900, 10000, 5000), HandleLength::ms(0), HandleLength::ms(1000)), 480,
           FadePlacement::plus),
       480, 100, 480, 100, 480, 100, 0, 0},
      {"minus edge stays inside and leaves the handles", with_edge(base, 480, FadePlacement::minus), 0, 0, 0, 0, 480,
       480, 0, 0},
      {"minus edge longer than half the clip",
       with_edge(input(48000, 48000, 1000, 1601, 10000, 5000), 480, FadePlacement::minus), 0, 0, 0, 0, 300, 300, 0, 0},
      {"edge of length 0 raises nothing", with_edge(base, 0, FadePlacement::plus), 0, 0, 0, 0, 0, 0, 0, 0},
      {"a fade longer than the clip stops at its half", long_fades, 0, 0, 0, 0, 0, 0, 1000, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = plan::plan(c.in);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->head_handle, c.head_handle);
    EXPECT_EQ(got->tail_handle, c.tail_handle);
    EXPECT_EQ(got->head_ext, c.head_ext);
    EXPECT_EQ(got->tail_ext, c.tail_ext);
    EXPECT_EQ(got->head_edge, c.head_edge);
    EXPECT_EQ(got->tail_edge, c.tail_edge);
    EXPECT_EQ(got->fade_in, c.fade_in);
    EXPECT_EQ(got->fade_out, c.fade_out);
    EXPECT_EQ(got->equal_power, c.in.equal_power);
    EXPECT_EQ(got->edge_placement, c.in.edge_placement);
  }
}

// Each row breaks the check it names and also a later one, so the first failing check must win.
TEST(Plan, ChecksInOrder) {
  struct Case {
    std::string name;
    PlanInput in;
    SpotError error;
    // The code is compared as text as well, so renaming one fails here even when the error itself
    // stays equal.
    std::string code;
  };
  auto zero_session = input(48000, 0, 10, 5, 1, 0);
  // No row here sets a frame rate, so this handle fails as soon as it is looked at. It shows that
  // an earlier check stopped the plan first.
  const auto frame_head = HandleLength::frames(1);
  // The order is rates, reversed, empty, outside the file, sync point, too short, session start,
  // edge margin, head handle, tail handle. Two samples at 48 kHz are a third of a sample at 8 kHz
  // and round to 0, which is what too short means.
  const Case cases[] = {
      {"zero file rate before a reversed selection", input(0, 48000, 10, 5, 1, 0), SpotError::invalid_sample_rate(0),
       "spot.invalidSampleRate"},
      {"zero session rate", zero_session, SpotError::invalid_sample_rate(0), "spot.invalidSampleRate"},
      {"reversed before outside the file", input(48000, 48000, 3000, 1000, 500, 0),
       SpotError::reversed_selection(3000, 1000), "spot.reversedSelection"},
      {"empty before outside the file", input(48000, 48000, 600, 600, 500, 0), SpotError::empty_selection(600),
       "spot.emptySelection"},
      {"outside the file before the sync point",
       anchored(input(48000, 48000, 100, 600, 500, 0), Anchor::sync_point, 50),
       SpotError::selection_outside_file(600, 500), "spot.selectionOutsideFile"},
      {"sync point before the selection, before too short",
       anchored(input(48000, 8000, 100, 102, 500, 0), Anchor::sync_point, 99), SpotError::sync_outside(99, 100, 102),
       "spot.syncOutside"},
      {"sync point after the selection", anchored(input(48000, 8000, 100, 102, 500, 0), Anchor::sync_point, 103),
       SpotError::sync_outside(103, 100, 102), "spot.syncOutside"},
      {"two samples at 48 kHz into 8 kHz, before the session start",
       anchored(input(48000, 8000, 0, 2, 500, 0), Anchor::end, 0), SpotError::selection_too_short(2, 48000, 8000),
       "spot.selectionTooShort"},
      {"cursor 0 with the end anchor, before the handles",
       with_handles(anchored(input(48000, 48000, 1000, 3000, 10000, 0), Anchor::end, 1000), frame_head, frame_head),
       SpotError::before_session_start(2000, 0), "spot.beforeSessionStart"},
      {"edge margin overflow before the handles",
       with_handles(with_edge(input(2, 1, 0, 10, 10, 0), k2p63 + 1, FadePlacement::plus), frame_head, frame_head),
       SpotError::overflow(overflow::to_file_rate), "spot.overflow"},
      {"head handle before tail handle",
       with_handles(input(4294967295u, 48000, 0, 100000, 100000, 0), frame_head, HandleLength::frames(4294967295u)),
       SpotError::no_frame_rate(), "spot.noFrameRate"},
      {"tail handle in frames without a frame rate",
       with_handles(input(48000, 48000, 1000, 3000, 10000, 5000), HandleLength::ms(10), HandleLength::frames(2)),
       SpotError::no_frame_rate(), "spot.noFrameRate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = plan::plan(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error) << got.error().display();
    EXPECT_EQ(ui(got.error()).code, c.code);
  }
}

// Near 2^64 every step that could wrap reports which computation overflowed.
TEST(Plan, OverflowsNameTheirComputation) {
  struct Case {
    std::string name;
    PlanInput in;
    std::string_view what;
  };
  const auto whole = HandleLength::whole_file();
  // With rates 1 and 2, a length of 2^63 + 1 doubles past 64 bits. The head handle row selects a
  // single sample, so its clip length fits and the handle is the first to overflow. The edge
  // margin row swaps the rates, so the overflow comes on the way back to the file rate.
  const Case cases[] = {
      {"clip length at the session rate", input(1, 2, 0, k2p63 + 1, kMax, 0), overflow::to_session_rate},
      {"head handle at the session rate",
       with_handles(input(1, 2, k2p63 + 5, k2p63 + 6, kMax, kMax), whole, HandleLength::ms(0)),
       overflow::to_session_rate},
      {"tail handle at the session rate", with_handles(input(1, 2, 0, 1, kMax, 0), HandleLength::ms(0), whole),
       overflow::to_session_rate},
      {"edge margin at the file rate", with_edge(input(2, 1, 0, 10, 10, 0), k2p63 + 1, FadePlacement::plus),
       overflow::to_file_rate},
      {"handle in frames",
       with_frame_rate(with_handles(input(4294967295u, 48000, 0, 100000, 100000, 0), HandleLength::frames(4294967295u),
                                    HandleLength::ms(0)),
                       FrameRate{1, 1001}),
       overflow::handle_frames},
      // Both lengths fit 64 bits at the session rate, their sum does not.
      {"rendered length", with_handles(input(44100, 48000, 0, k2p63, kMax, 0), HandleLength::ms(0), whole),
       overflow::clip_length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = plan::plan(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SpotError::overflow(c.what)) << got.error().display();
  }
}

TEST(ClampHandleToSessionStart, Examples) {
  struct Case {
    // The handle counts file samples, the available room session samples, and the wanted result
    // file samples again.
    std::uint64_t handle, available;
    std::uint32_t file_rate, session_rate;
    std::uint64_t want;
  };
  // A handle that fits is kept whole, but a cut one is not always the largest that would fit. At
  // 48000 to 8000 a handle of 8 still rounds to one session sample, yet 100 is cut to 6, which is
  // that one sample converted back.
  const Case cases[] = {
      {500, 500, 48000, 48000, 500},  // fits exactly
      {500, 499, 48000, 48000, 499},
      {500, 0, 48000, 48000, 0},
      {919, 1000, 44100, 48000, 919},  // converts to 1000.77 → 1000
      {920, 1000, 44100, 48000, 919},  // 1001.86 → 1001 does not fit
      {100, 1, 48000, 8000, 6},        // cut to the one session sample converted back
      {kMax, 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.handle << " into " << c.available << " at " << c.file_rate << "→"
                                    << c.session_rate);
    EXPECT_EQ(plan::clamp_handle_to_session_start(c.handle, c.available, c.file_rate, c.session_rate).value(), c.want);
  }
}

// The handle cut by stepping down one sample at a time from min(handle, available converted back)
// until it fits, as plainly as it can be written.
std::uint64_t clamp_by_steps(std::uint64_t handle, std::uint64_t available, std::uint32_t fr, std::uint32_t sr) {
  // Without this early return a handle that fits, such as 8 against one session sample at 48000 to
  // 8000, would be cut to 6.
  if (conv(handle, fr, sr) <= available) return handle;
  // Rounding can make the converted room too large, hence the steps down: at 1 to 2, one session
  // sample converts back to 1, which converts to 2 and doesn't fit, so the result is 0. The loop
  // ends at 0 at the latest, because 0 converts to 0. The cast loses nothing for the small values
  // tested here.
  std::uint64_t h = std::min<std::uint64_t>(handle, static_cast<std::uint64_t>(conv(available, sr, fr)));
  while (h > 0 && conv(h, fr, sr) > available) --h;
  return h;
}

TEST(ClampHandleToSessionStart, MatchesSteppingDown) {
  // The fixed seed makes a failure repeatable with the same standard library. The distributions
  // may give other numbers with another one, since the standard fixes the engine's output but not
  // theirs.
  std::mt19937_64 rng(20240611);
  // The tiny rates make the rounding coarse, which is where a clamp is most likely to be off by
  // one.
  const std::uint32_t rates[] = {1, 2, 3, 7, 8000, 11025, 22050, 44100, 48000, 96000, 192000};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(rates) - 1);
  std::uniform_int_distribution<std::uint64_t> small(0, 20000);
  for (int i = 0; i < 20000; ++i) {
    const auto fr = rates[pick(rng)];
    const auto sr = rates[pick(rng)];
    const auto handle = small(rng);
    // Every third case has at most 200 session samples of room, so that many handles really have
    // to be cut.
    const auto available = small(rng) / (i % 3 == 0 ? 100 : 1);
    SCOPED_TRACE(testing::Message() << handle << " into " << available << " at " << fr << "→" << sr);
    ASSERT_EQ(plan::clamp_handle_to_session_start(handle, available, fr, sr).value(),
              clamp_by_steps(handle, available, fr, sr));
  }
}

// Chooses evenly between milliseconds, frames, the whole file and no handle. The first two take a
// second number from the generator, so a change here shifts all later inputs of the seeded test.
HandleLength random_handle(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return HandleLength::ms(static_cast<std::uint32_t>(rng() % 5000));
    case 1: return HandleLength::frames(static_cast<std::uint32_t>(rng() % 100));
    case 2: return HandleLength::whole_file();
    default: return HandleLength::ms(0);
  }
}

TEST(Plan, PropertiesOverRandomValidInputs) {
  std::mt19937_64 rng(6101);
  const std::uint32_t rates[] = {8000, 11025, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
  const double fps[] = {23.976, 24.0, 25.0, 29.97, 30.0, 50.0, 59.94, 60.0};
  int planned = 0;
  for (int i = 0; i < 50000; ++i) {
    PlanInput in;
    // Every fifth case takes an arbitrary file rate from 1 to 400000, never 0, so that ratios
    // without a neat common factor come up too.
    in.file_rate = i % 5 == 0 ? static_cast<std::uint32_t>(1 + rng() % 400000) : rates[rng() % std::size(rates)];
    in.session_rate = rates[rng() % std::size(rates)];
    // Every seventh case uses lengths up to 2^40. That is far beyond 32 bits, yet even times
    // 192000 it stays below 2^58, so no overflow error is expected.
    const std::uint64_t scale = i % 7 == 0 ? (std::uint64_t{1} << 40) : 10'000'000;
    in.file_len = 1 + rng() % scale;
    in.sel_start = rng() % in.file_len;
    // The selection has at least one sample and ends within the file. As the start is below the
    // file length, the modulus is at least 1.
    in.sel_end = in.sel_start + 1 + rng() % (in.file_len - in.sel_start);
    // The cast counts on the three anchors being numbered 0 to 2, as the placement below counts on
    // 0 and 1.
    in.anchor = static_cast<Anchor>(rng() % 3);
    // The end of the selection is included, since a sync point exactly there is still valid.
    in.sync_point = in.sel_start + rng() % (in.sel_end - in.sel_start + 1);
    // Every fourth cursor is below 1000, which puts the session start close enough to cut head
    // handles or to refuse the clip.
    in.cursor = i % 4 == 0 ? rng() % 1000 : rng() % (scale * 4);
    in.head = random_handle(rng);
    in.tail = random_handle(rng);
    // All the listed rates are accepted, so a handle in frames can't fail here for want of a frame
    // rate.
    in.frame_rate = FrameRate::from_fps(fps[rng() % std::size(fps)]);
    in.edge_len = rng() % 3 == 0 ? 0 : rng() % 20000;
    in.edge_placement = static_cast<FadePlacement>(rng() % 2);
    in.fade_in_ms = static_cast<std::uint32_t>(rng() % 2000);
    in.fade_out_ms = static_cast<std::uint32_t>(rng() % 2000);
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << in.file_rate << "→" << in.session_rate << " ["
                                    << in.sel_start << ", " << in.sel_end << ") of " << in.file_len << " at "
                                    << in.cursor);
    const auto got = plan::plan(in);
    if (!got) {
      // The only refusals a valid selection can meet.
      const auto k = got.error().kind;
      ASSERT_TRUE(k == SpotError::Kind::before_session_start || k == SpotError::Kind::selection_too_short)
          << got.error().display();
      continue;
    }
    ++planned;
    const auto& p = *got;
    const auto fr = in.file_rate;
    const auto sr = in.session_rate;
    // The handles are converted here with the test's own function, so the checks below don't lean
    // on the library's conversion.
    const u128 hs = conv(p.head_handle, fr, sr);
    const u128 ts = conv(p.tail_handle, fr, sr);
    // Handles inside the file.
    ASSERT_LE(p.head_handle, in.sel_start);
    ASSERT_LE(p.tail_handle, in.file_len - in.sel_end);
    ASSERT_EQ(p.render_from, in.sel_start - p.head_handle);
    ASSERT_EQ(p.render_to, in.sel_end + p.tail_handle);
    // The head handle converted back never starts before the session start.
    ASSERT_LE(hs, p.clip_start);
    // The assertion before this one keeps the unsigned subtraction from wrapping.
    ASSERT_EQ(p.render_start, p.clip_start - hs);
    // The length is the sum of three separately rounded parts. Converting the whole file range at
    // once could differ by a sample.
    ASSERT_EQ(p.render_len, hs + p.clip_len + ts);
    ASSERT_EQ(p.clip_len, conv(in.sel_end - in.sel_start, fr, sr));
    // Whatever the anchor, the anchored point of the clip lands exactly on the cursor.
    ASSERT_EQ(p.clip_start + p.sync_offset, in.cursor);
    ASSERT_LE(p.user_sync_offset, p.clip_len);
    // Plus extensions stay within the handles, and reach the full edge wherever neither the file
    // nor the session start cut the handle.
    ASSERT_LE(p.head_ext, hs);
    ASSERT_LE(p.tail_ext, ts);
    if (in.edge_placement == FadePlacement::plus) {
      ASSERT_EQ(p.head_edge, p.head_ext);
      ASSERT_EQ(p.tail_edge, p.tail_ext);
      // A tail handle shorter than the rest of the file was not cut by it, so the edge must have
      // its full length.
      if (p.tail_handle < in.file_len - in.sel_end) {
        ASSERT_EQ(p.tail_ext, in.edge_len);
      }
      // The head has a second limit. Only if everything before the selection, converted, also fits
      // before the clip start can the session start not have cut the handle.
      if (p.head_handle < in.sel_start && conv(in.sel_start, fr, sr) <= p.clip_start) {
        ASSERT_EQ(p.head_ext, in.edge_len);
      }
    } else {
      ASSERT_EQ(p.head_ext + p.tail_ext, 0u);
      ASSERT_LE(p.head_edge, p.clip_len / 2);
    }
    // Each fade gets at most half the clip, so the fade-in and the fade-out can't overlap.
    ASSERT_LE(p.fade_in, p.clip_len / 2);
    ASSERT_LE(p.fade_out, p.clip_len / 2);
  }
  // Refused inputs are skipped above, so without this count the test would pass even if nearly
  // every plan failed.
  EXPECT_GT(planned, 40000);  // the loop really exercised successful plans
}

TEST(FadeProfileJson, WritesAndReads) {
  const FadeProfile p{12, FadeUnit::frames, FadePlacement::minus, true};
  // The exact text is compared, so key order, spacing and the spelling of the enum names are all
  // fixed by this line.
  EXPECT_EQ(p.to_json(), R"({"length":12,"unit":"frames","placement":"minus","likeHandles":true})");
  EXPECT_EQ(FadeProfile::read(p.to_json()).value(), p);
}

TEST(FadeProfileJson, Reader) {
  using K = ks_core::json::JsonError::Kind;
  struct Case {
    std::string text;
    std::optional<FadeProfile> want;
    K kind = K::syntax;
    std::string detail{};  // checked when not empty
  };
  // An enum value may be a plain string or an object with one key holding null; any other content,
  // such as 0, is a wrong type. Unknown keys are skipped and a missing likeHandles reads as false,
  // while length and placement must be there. A repeated key is refused even when both values
  // would be valid.
  const Case cases[] = {
      {R"({"length":5,"unit":"ms","placement":"plus"})", FadeProfile{5, FadeUnit::ms, FadePlacement::plus, false}},
      {R"({"placement":{"minus":null},"unit":{"frames":null},"length":0,"extra":[1]})",
       FadeProfile{0, FadeUnit::frames, FadePlacement::minus, false}},
      {R"({"length":5,"unit":"ms"})", std::nullopt, K::missing_key, "нет ключа «placement»"},
      {R"({"unit":"ms","placement":"plus"})", std::nullopt, K::missing_key, "нет ключа «length»"},
      {R"({"length":5,"unit":"seconds","placement":"plus"})", std::nullopt, K::invalid_value,
       "неизвестное значение «seconds» в «unit», допустимы: «frames», «ms»"},
      {R"({"length":5,"unit":"ms","placement":{"minus":0}})", std::nullopt, K::wrong_type},
      {R"({"length":5,"unit":"ms","placement":"plus","length":6})", std::nullopt, K::duplicate_key},
      {R"({"length":-1,"unit":"ms","placement":"plus"})", std::nullopt, K::out_of_range},
      {R"({"length":5,"unit":"ms","placement":"plus","likeHandles":1})", std::nullopt, K::wrong_type},
      {R"([5,"ms","plus"])", std::nullopt, K::wrong_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = FadeProfile::read(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind) << got.error().display();
      // Rows without a detail text check the kind of error alone.
      if (!c.detail.empty()) {
        EXPECT_EQ(got.error().detail, c.detail);
      }
    }
  }
}

}  // namespace
