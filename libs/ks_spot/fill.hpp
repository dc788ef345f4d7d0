// ks_spot/fill.hpp: the layout of a clip spotted into a timeline range. The clip fills the range
// once, trimmed to it, or with repeating on as copies laid end to end and joined by crossfades,
// with edge fades at the two outer ends. Every copy is a region of the one rendered file whose
// plan this computes; the DAW step planner turns the layout into clips and fades.
//
// All values are session samples; positions count from the session start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ks_spot/error.hpp"
#include "ks_spot/plan.hpp"

namespace ks_spot::fill {

// The most copies one fill lays out: far more than a session track holds in a usable way, and few
// enough that the layout and the clips it becomes stay small.
inline constexpr std::size_t kMaxCopies = 10'000;

struct FillInput {
  std::uint64_t range_start = 0;  // the timeline range to fill, end exclusive
  std::uint64_t range_end = 0;
  std::uint64_t sel_start = 0;  // selection in file samples
  std::uint64_t sel_end = 0;
  std::uint64_t file_len = 0;  // file samples
  std::uint64_t edge_len = 0;  // edge fade (FadeProfile::edges), 0 for none
  FadePlacement edge_placement = FadePlacement::plus;
  HandleLength head;
  HandleLength tail;
  std::uint64_t crossfade = 0;  // between copies (FadeProfile::session_len)
  std::uint32_t file_rate = 0;
  std::uint32_t session_rate = 0;
  std::optional<FrameRate> frame_rate;
  bool repeat = false;
};

// One placed copy: it covers [start, end) of the timeline, and `offset` (session samples from
// the rendered file's first sample) is what plays at `start`.
struct FillCopy {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const FillCopy&, const FillCopy&) = default;
};

struct SampleRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  friend bool operator==(const SampleRange&, const SampleRange&) = default;
};

struct FillPlan {
  SpotPlan plan;                        // of the one rendered copy
  std::vector<FillCopy> copies;         // at least one; contiguous, in timeline order
  std::vector<SampleRange> joins;       // crossfades centred on the joins between neighbours
  std::optional<SampleRange> fade_in;   // edge fade at the range start
  std::optional<SampleRange> fade_out;  // edge fade at the range end
  std::uint64_t range_start = 0;
  std::uint64_t range_end = 0;
  std::uint64_t uncovered = 0;  // empty length left at the range end (one short copy, repeating off)
  std::uint64_t crossfade = 0;  // the crossfade used: even, at most half the clip; 0 without repeating

  friend bool operator==(const FillPlan&, const FillPlan&) = default;
};

// The layout for `input`. Errors: empty_range (at the range start) when the range is empty; the
// errors of plan::plan for the one copy; repeat_too_short when repeating needs copies of a clip
// shorter than 2 samples; too_many_copies (the clip length, kMaxCopies) when it needs more than
// kMaxCopies copies, found before more are laid out; overflow "конец рендера" when the last
// copy's end would pass the largest position. The copy list grows with the range ÷ the clip
// length, to kMaxCopies at most.
[[nodiscard]] std::expected<FillPlan, SpotError> fill(const FillInput& input);

}  // namespace ks_spot::fill

namespace ks_spot {
using fill::FillCopy;
using fill::FillInput;
using fill::FillPlan;
using fill::SampleRange;
}  // namespace ks_spot
