/*
 * Checks how a timeline range is filled with copies of a file selection, joined by crossfades and
 * optionally faded at the outer edges. Fixed layouts pin exact copies, joins and fades; further
 * tables pin the refusals and the limit on the number of copies. The last test draws random inputs
 * and checks rules that hold for any successful result instead of exact numbers. Small helpers
 * build the inputs and shift expected positions, so the tables can be written relative to the
 * start of the range.
 */
#include "ks_spot/fill.hpp"

#include "print.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace ks_spot;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kS = 48000;  // a range start far enough from the session start for any handle

// A selection of `clip` samples with `head` and `tail` samples of file around it (taken as
// whole-file handles), equal rates, repeating on, crossfade 200.
FillInput layout(std::uint64_t start, std::uint64_t len, std::uint64_t clip, std::uint64_t head, std::uint64_t tail) {
  FillInput in;
  in.range_start = start;
  in.range_end = start + len;
  in.sel_start = head;
  in.sel_end = head + clip;
  // The file is exactly head, clip and tail, so with whole-file handles these two numbers are the
  // material available on either side of the selection.
  in.file_len = head + clip + tail;
  in.head = HandleLength::whole_file();
  in.tail = HandleLength::whole_file();
  in.crossfade = 200;
  in.file_rate = 48000;
  in.session_rate = 48000;
  in.repeat = true;
  return in;
}

FillInput no_repeat(FillInput in) {
  in.repeat = false;
  return in;
}

FillInput edged(FillInput in, std::uint64_t len, FadePlacement placement) {
  in.edge_len = len;
  in.edge_placement = placement;
  return in;
}

std::vector<FillCopy> copies_at(std::uint64_t by, std::vector<FillCopy> copies) {
  // Only start and end move. The offset counts from the beginning of the copy's rendered material,
  // so it does not depend on where the copy lies on the timeline.
  for (auto& c : copies) {
    c.start += by;
    c.end += by;
  }
  return copies;
}

std::vector<SampleRange> joins_at(std::uint64_t by, std::vector<SampleRange> ranges) {
  for (auto& r : ranges) {
    r.start += by;
    r.end += by;
  }
  return ranges;
}

// Returns an optional so that the result can stand directly in the fade_in and fade_out columns,
// where nullopt means no fade.
std::optional<SampleRange> range_at(std::uint64_t by, std::uint64_t start, std::uint64_t end) {
  return SampleRange{by + start, by + end};
}

TEST(Fill, Layouts) {
  struct Case {
    std::string name;
    FillInput in;
    std::vector<FillCopy> copies;
    std::vector<SampleRange> joins;
    std::optional<SampleRange> fade_in, fade_out;
    std::uint64_t uncovered, crossfade;
  };
  // With 300 samples of handle on both sides, a join can take its 100 samples per side from
  // outside the selection, so copies repeat at the full clip length of 1000 and the last one is
  // trimmed to 500.
  const auto base = layout(kS, 3500, 1000, 300, 300);
  // Without handles a join has to use the clip itself. For the whole-file selection the first copy
  // ends at 900, leaving its last 100 samples for the join over 800 to 1000, and the next copy
  // enters at offset 100, so the period is 1000 − 200 = 800. Minus fades lie inside the range and
  // plus fades outside it. A plus fade moves the outer copy's edge and lowers its offset: 200
  // samples out of a 300 head leave offset 100.
  const Case cases[] = {
      {"three joins over [S, S + 3500)", base,
       copies_at(kS, {{0, 1000, 300}, {1000, 2000, 300}, {2000, 3000, 300}, {3000, 3500, 300}}),
       joins_at(kS, {{900, 1100}, {1900, 2100}, {2900, 3100}}), std::nullopt, std::nullopt, 0, 200},
      // At the session start the head handle is cut to nothing, so the first copy has no head
      // material and the period grows by the tail reach only.
      {"the same range at the session start",
       layout(0, 3500, 1000, 300, 300),
       {{0, 1000, 0}, {1000, 1900, 100}, {1900, 2800, 100}, {2800, 3500, 100}},
       {{900, 1100}, {1800, 2000}, {2700, 2900}},
       std::nullopt,
       std::nullopt,
       0,
       200},
      {"a whole-file selection has period 800",
       layout(0, 3500, 1000, 0, 0),
       {{0, 900, 0}, {900, 1700, 100}, {1700, 2500, 100}, {2500, 3300, 100}, {3300, 3500, 100}},
       {{800, 1000}, {1600, 1800}, {2400, 2600}, {3200, 3400}},
       std::nullopt,
       std::nullopt,
       0,
       200},
      {"a range within half a crossfade of the clip takes one copy",
       layout(kS, 1050, 1000, 300, 300),
       copies_at(kS, {{0, 1050, 300}}),
       {},
       std::nullopt,
       std::nullopt,
       0,
       200},
      {"repeating on, clip longer than the range: one trimmed copy",
       layout(kS, 800, 1000, 300, 300),
       copies_at(kS, {{0, 800, 300}}),
       {},
       std::nullopt,
       std::nullopt,
       0,
       0},
      {"repeating off leaves the rest uncovered",
       no_repeat(layout(kS, 1500, 1000, 300, 300)),
       copies_at(kS, {{0, 1000, 300}}),
       {},
       std::nullopt,
       std::nullopt,
       500,
       0},
      {"repeating off trims a longer clip",
       no_repeat(layout(kS, 1500, 2000, 300, 300)),
       copies_at(kS, {{0, 1500, 300}}),
       {},
       std::nullopt,
       std::nullopt,
       0,
       0},
      {"minus edge on one region",
       edged(no_repeat(layout(kS, 1000, 1000, 300, 300)), 200, FadePlacement::minus),
       copies_at(kS, {{0, 1000, 300}}),
       {},
       range_at(kS, 0, 200),
       range_at(kS, 800, 1000),
       0,
       0},
      {"minus edge longer than half the region",
       edged(no_repeat(layout(kS, 1000, 1000, 300, 300)), 800, FadePlacement::minus),
       copies_at(kS, {{0, 1000, 300}}),
       {},
       range_at(kS, 0, 500),
       range_at(kS, 500, 1000),
       0,
       0},
      {"minus edge on several copies", edged(base, 200, FadePlacement::minus),
       copies_at(kS, {{0, 1000, 300}, {1000, 2000, 300}, {2000, 3000, 300}, {3000, 3500, 300}}),
       joins_at(kS, {{900, 1100}, {1900, 2100}, {2900, 3100}}), range_at(kS, 0, 200), range_at(kS, 3300, 3500), 0, 200},
      // Each outer fade stops halfway to its join: (1000 − 100) / 2 and (500 − 100) / 2.
      {"long minus edge on several copies", edged(base, 1000, FadePlacement::minus),
       copies_at(kS, {{0, 1000, 300}, {1000, 2000, 300}, {2000, 3000, 300}, {3000, 3500, 300}}),
       joins_at(kS, {{900, 1100}, {1900, 2100}, {2900, 3100}}), range_at(kS, 0, 450), range_at(kS, 3300, 3500), 0, 200},
      {"plus edge with only 120 samples before the selection",
       edged(no_repeat(layout(kS, 1000, 1000, 120, 880)), 200, FadePlacement::plus),
       {{kS - 120, kS + 1200, 0}},
       {},
       SampleRange{kS - 120, kS},
       range_at(kS, 1000, 1200),
       0,
       0},
      {"plus edges reach into the outer copies' handles",
       edged(base, 200, FadePlacement::plus),
       {{kS - 200, kS + 1000, 100},
        {kS + 1000, kS + 2000, 300},
        {kS + 2000, kS + 3000, 300},
        {kS + 3000, kS + 3700, 300}},
       joins_at(kS, {{900, 1100}, {1900, 2100}, {2900, 3100}}),
       SampleRange{kS - 200, kS},
       range_at(kS, 3500, 3700),
       0,
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fill::fill(c.in);
    // Fatal, because the checks below dereference got; the first refused layout therefore ends the
    // whole test.
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->copies, c.copies);
    EXPECT_EQ(got->joins, c.joins);
    EXPECT_EQ(got->fade_in, c.fade_in);
    EXPECT_EQ(got->fade_out, c.fade_out);
    EXPECT_EQ(got->uncovered, c.uncovered);
    EXPECT_EQ(got->crossfade, c.crossfade);
    EXPECT_EQ(got->range_start, c.in.range_start);
    EXPECT_EQ(got->range_end, c.in.range_end);
    // The plan stays anchored at the range start even when an outward fade makes the first copy
    // begin earlier.
    EXPECT_EQ(got->plan.clip_start, c.in.range_start);
  }
}

TEST(Fill, Refusals) {
  struct Case {
    std::string name;
    FillInput in;
    SpotError error;
  };
  auto empty = layout(kS, 0, 1000, 300, 300);
  auto reversed = layout(kS, 0, 1000, 300, 300);
  // The end now lies one sample before the start. It must give the same error as an empty range,
  // which carries only the start, rather than a huge unsigned length.
  reversed.range_end = kS - 1;
  auto bad_plan = layout(kS, 1000, 1000, 300, 300);
  // The file is 300 + 1000 + 300 = 1600 samples long, so the selection ends at 1601. The plan's
  // own error is expected to come through unchanged.
  bad_plan.sel_end = bad_plan.file_len + 1;
  // The outward tail fade of a copy ending 1000 samples before the largest position reaches 2000
  // further: its end would wrap to the start of the timeline.
  auto wraps = edged(no_repeat(layout(kMax - 2000, 1000, 1000, 0, 5000)), 2000, FadePlacement::plus);
  // One sample is too short to repeat, while the copy limit test below repeats a clip of two.
  const Case cases[] = {
      {"empty range", empty, SpotError::empty_range(kS)},
      {"range ending before it starts", reversed, SpotError::empty_range(kS)},
      {"repeating a one-sample clip", layout(kS, 10, 1, 0, 0), SpotError::repeat_too_short(1)},
      {"the copy's own plan fails", bad_plan, SpotError::selection_outside_file(1601, 1600)},
      {"an outward fade past the largest position", wraps, SpotError::overflow(error::overflow::render_end)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fill::fill(c.in);
    ASSERT_FALSE(got);
    // Compares the whole error with its numbers, not just its kind.
    EXPECT_EQ(got.error(), c.error) << got.error().display();
  }
  // One sample closer to the start, the same fade ends exactly at the largest position.
  const auto fits = fill::fill(edged(no_repeat(layout(kMax - 3000, 1000, 1000, 0, 5000)), 2000, FadePlacement::plus));
  ASSERT_TRUE(fits) << fits.error().display();
  // The range ends at kMax − 3000 + 1000 = kMax − 2000 and the fade adds 2000, so the largest
  // position itself is still a permitted end.
  EXPECT_EQ(fits->copies.back().end, kMax);
}

TEST(Fill, CopyLimit) {
  struct Case {
    std::string name;
    FillInput in;
    std::optional<std::size_t> copies;  // nullopt: refused as too many
  };
  // A 2-sample clip lays copies every 2 samples; a 1000-sample one with 100-sample handles and a
  // 200 crossfade every 1000, its last copy taking up to half a crossfade of what is left.
  const Case cases[] = {
      {"2-sample copies: the most", layout(kS, 20'000, 2, 0, 0), 10'000},
      {"2-sample copies: one more", layout(kS, 20'001, 2, 0, 0), std::nullopt},
      {"crossfaded copies: the most", layout(kS, 10'000'100, 1000, 100, 100), 10'000},
      {"crossfaded copies: one more", layout(kS, 10'000'101, 1000, 100, 100), std::nullopt},
      // Refused at once rather than after laying out 2^61 copies.
      {"a range of 2^62 samples", layout(kS, std::uint64_t{1} << 62, 2, 0, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fill::fill(c.in);
    if (c.copies) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->copies.size(), *c.copies);
      // Reaching the limit must not cut the fill short: the last copy still ends at the range end.
      EXPECT_EQ(got->copies.back().end, c.in.range_end);
    } else {
      ASSERT_FALSE(got);
      // The error reports the clip length and the limit, not the number of copies that would have
      // been needed.
      EXPECT_EQ(got.error(), SpotError::too_many_copies(c.in.sel_end - c.in.sel_start, 10'000));
    }
  }
}

TEST(Fill, PropertiesOverRandomInputs) {
  // The seed is fixed and the engine's sequence is set by the C++ standard. Taking remainders
  // instead of using the library distributions, whose output may differ between implementations,
  // keeps a case number reproducible.
  std::mt19937_64 rng(6102);
  const std::uint32_t rates[] = {8000, 22050, 44100, 48000, 96000};
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    FillInput in;
    in.file_rate = rates[rng() % std::size(rates)];
    in.session_rate = rates[rng() % std::size(rates)];
    in.file_len = 2 + rng() % 200000;
    // At least two samples remain after sel_start, and the length drawn next is at least 1 and at
    // most what remains, so the selection is never empty and never leaves the file. Together with
    // a range of at least one sample, this is why errors about empty ranges or selections outside
    // the file count as failures below.
    in.sel_start = rng() % (in.file_len - 1);
    in.sel_end = in.sel_start + 1 + rng() % std::min<std::uint64_t>(in.file_len - in.sel_start, 20000);
    // Starts below 100000 include positions close to the session start, where a head handle can be
    // cut.
    in.range_start = rng() % 100000;
    in.range_end = in.range_start + 1 + rng() % 300000;
    in.edge_len = rng() % 2 == 0 ? 0 : rng() % 5000;
    in.edge_placement = static_cast<FadePlacement>(rng() % 2);
    in.head = rng() % 2 == 0 ? HandleLength::whole_file() : HandleLength::ms(static_cast<std::uint32_t>(rng() % 200));
    in.tail = rng() % 2 == 0 ? HandleLength::whole_file() : HandleLength::ms(static_cast<std::uint32_t>(rng() % 200));
    in.crossfade = rng() % 10000;
    in.repeat = rng() % 4 != 0;
    SCOPED_TRACE(testing::Message() << "case " << i);
    const auto got = fill::fill(in);
    if (!got) {
      const auto k = got.error().kind;
      if (k == SpotError::Kind::too_many_copies) {
        // Every copy covers at least one sample, so only a range longer than the limit needs more.
        ASSERT_TRUE(in.repeat);
        ASSERT_GT(in.range_end - in.range_start, fill::kMaxCopies);
        continue;
      }
      // Only a clip too short to use or to repeat is accepted as a further reason for refusal;
      // such cases are skipped without being counted.
      ASSERT_TRUE(k == SpotError::Kind::selection_too_short || k == SpotError::Kind::repeat_too_short)
          << got.error().display();
      continue;
    }
    ++checked;
    const auto& f = *got;
    const std::uint64_t S = in.range_start;
    const std::uint64_t E = in.range_end;
    const std::uint64_t C = f.plan.clip_len;
    const std::uint64_t R = f.plan.render_len;
    // Length by which an outward fade extends the first copy before the range, and zero for an
    // inward fade or none. Et is the same for the last copy's end.
    const std::uint64_t Eh = f.fade_in && in.edge_placement == FadePlacement::plus ? S - f.fade_in->start : 0;
    const std::uint64_t Et =
        f.fade_out && in.edge_placement == FadePlacement::plus ? f.fade_out->end - f.fade_out->start : 0;
    ASSERT_FALSE(f.copies.empty());
    ASSERT_EQ(f.copies.front().start, S - Eh);
    // A repeated fill must reach the end of the range. A single copy stops at the end of the clip
    // or of the range, whichever comes first.
    const std::uint64_t covered_to = in.repeat ? E : std::min(E, S + C);
    ASSERT_EQ(f.copies.back().end, covered_to + Et);
    // The comparison C < E - S guards the unsigned subtraction, which would wrap for a clip longer
    // than the range. A clip of 1000 in a range of 1500 leaves 500.
    ASSERT_EQ(f.uncovered, !in.repeat && C < E - S ? E - S - C : 0);
    // An even crossfade splits into two equal whole halves around a boundary, and the midpoint
    // taken below relies on that.
    ASSERT_EQ(f.crossfade % 2, 0u);
    ASSERT_LE(f.crossfade, C / 2);
    for (std::size_t k = 0; k < f.copies.size(); ++k) {
      const auto& c = f.copies[k];
      ASSERT_LT(c.start, c.end);
      // Each copy plays only rendered material.
      ASSERT_LE(c.offset + (c.end - c.start), R);
      if (k + 1 < f.copies.size()) {
        ASSERT_EQ(c.end, f.copies[k + 1].start);  // contiguous, in order
      }
    }
    // There may be fewer joins than boundaries, since a boundary without a crossfade is allowed.
    ASSERT_LE(f.joins.size() + 1, f.copies.size());
    // Joins come in timeline order, each centred on a boundary, with both sides' material under
    // the whole crossfade.
    std::size_t next = 1;
    for (const auto& j : f.joins) {
      const std::uint64_t b = (j.start + j.end) / 2;
      while (next < f.copies.size() && f.copies[next].start != b) ++next;
      ASSERT_LT(next, f.copies.size()) << "join not centred on a boundary";
      const auto& before = f.copies[next - 1];
      const auto& after = f.copies[next];
      // start − offset is where the copy's rendered material begins on the timeline, and adding R
      // gives its end. In the whole-file layout above that is 0 − 0 + 1000, exactly where the
      // first join ends.
      ASSERT_LE(j.end, before.start - before.offset + R);
      // The offset is added on the left rather than subtracted on the right, so a position before
      // zero cannot wrap. For the join starting at 900 in the session start layout, 900 + 100 just
      // meets 1000.
      ASSERT_GE(j.start + after.offset, after.start);
      ASSERT_LE(j.end - j.start, f.crossfade);
      ++next;
    }
  }
  // Without this floor the test could pass with nearly every input refused and no layout examined.
  EXPECT_GT(checked, 15000);
}

}  // namespace
