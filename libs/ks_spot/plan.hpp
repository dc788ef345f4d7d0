// ks_spot/plan.hpp: the spotting plan. A selection in a sound file becomes exact sample positions
// on the session's timeline and in the file: where the clip lands relative to the cursor, its
// length at the session rate, the handles rendered with it, how far an edge fade reaches, and
// which file samples to read. The fill, the renderer, the export and the DAW step planner all
// work from this plan.
//
// Pure computation on small values, without I/O. File samples are frames at the
// file's rate, session samples frames at the session's rate counted from the session start.
// Every rate conversion rounds to nearest, (x × to + from ÷ 2) ÷ from, without wrapping: a
// result beyond 64 bits is an overflow error naming the conversion.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ks_core/json_write.hpp"
#include "ks_spot/error.hpp"

namespace ks_spot::plan {

// A video frame rate as an exact fraction, num / den frames per second.
struct FrameRate {
  std::uint32_t num = 0;
  std::uint32_t den = 0;

  // The fraction for a rate the workstation reports as a float: whole rates as n/1, NTSC rates
  // as n × 1000/1001 (29.97 → 30000/1001), others to a thousandth (12.3456 → 12346/1000). None
  // for NaN, infinities and rates outside [1, 1000].
  [[nodiscard]] static std::optional<FrameRate> from_fps(double fps);

  friend bool operator==(const FrameRate&, const FrameRate&) = default;
};

enum class FadeUnit { frames, ms };            // "frames", "ms"
enum class FadePlacement { plus, minus };      // "plus": outside the clip, in the handle; "minus": inside
enum class Anchor { start, sync_point, end };  // which selection point lands on the cursor

[[nodiscard]] std::string_view name(FadeUnit u) noexcept;
[[nodiscard]] std::string_view name(FadePlacement p) noexcept;

// A requested handle: milliseconds, video frames, or as much as the file allows.
struct HandleLength {
  enum class Kind { ms, frames, whole_file };
  Kind kind = Kind::ms;
  std::uint32_t value = 0;  // ms or frames; unused for whole_file

  [[nodiscard]] static HandleLength ms(std::uint32_t n) { return {Kind::ms, n}; }
  [[nodiscard]] static HandleLength frames(std::uint32_t n) { return {Kind::frames, n}; }
  [[nodiscard]] static HandleLength whole_file() { return {Kind::whole_file, 0}; }

  // The handle in samples at `rate`: milliseconds rounded down; frames rounded to nearest (needs
  // a frame rate with non-zero parts unless the count is 0: no_frame_rate; overflow
  // "длина хендла в кадрах"); whole_file the largest u64, which the plan cuts to the file.
  [[nodiscard]] std::expected<std::uint64_t, SpotError> requested(std::uint32_t rate,
                                                                  std::optional<FrameRate> frame_rate) const;

  friend bool operator==(const HandleLength&, const HandleLength&) = default;
};

// An edge fade length and where it lies: what the caller puts into `PlanInput::edge_len` and
// `edge_placement`.
struct Edge {
  std::uint64_t len = 0;  // session samples, 0 for none
  FadePlacement placement = FadePlacement::plus;
  friend bool operator==(const Edge&, const Edge&) = default;
};

// A fade or edge length preset, from the settings or a spot request.
// JSON: {"length":…,"unit":…,"placement":…,"likeHandles":…}, written in that order.
struct FadeProfile {
  std::uint32_t length = 0;  // in `unit`s; 0: no fade
  FadeUnit unit = FadeUnit::ms;
  FadePlacement placement = FadePlacement::plus;
  bool like_handles = false;  // the spot takes length and unit from the head handle instead

  // The length in samples at `rate` (the session rate), with the errors of
  // HandleLength::requested; length 0 is 0 without needing a frame rate.
  [[nodiscard]] std::expected<std::uint64_t, SpotError> session_len(std::optional<FrameRate> frame_rate,
                                                                    std::uint32_t rate) const;
  // session_len together with the placement.
  [[nodiscard]] std::expected<Edge, SpotError> edges(std::optional<FrameRate> frame_rate, std::uint32_t rate) const;

  void write(ks_core::json::Writer& w) const;
  [[nodiscard]] std::string to_json() const;  // compact
  // "length" (u32), "unit" and "placement" are required (missing_key naming the first one
  // absent), "likeHandles" defaults to false, other keys are skipped. The two enumerations are
  // read as their names or as {"name": null}. `read` also refuses text that is not strict JSON,
  // a key given twice included.
  [[nodiscard]] static std::expected<FadeProfile, ks_core::json::JsonError> from_json(const ks_core::json::Value& v);
  [[nodiscard]] static std::expected<FadeProfile, ks_core::json::JsonError> read(std::string_view text);

  friend bool operator==(const FadeProfile&, const FadeProfile&) = default;
};

struct PlanInput {
  std::uint32_t file_rate = 0;  // the rate the source is read at (after varispeed)
  std::uint32_t session_rate = 0;
  std::uint64_t sel_start = 0;  // selection in file samples, end exclusive
  std::uint64_t sel_end = 0;
  std::uint64_t file_len = 0;  // file samples
  Anchor anchor = Anchor::start;
  std::uint64_t sync_point = 0;  // file samples; for Anchor::sync_point and user_sync_offset
  std::uint64_t cursor = 0;      // session position where the anchor point lands
  HandleLength head;
  HandleLength tail;
  std::optional<FrameRate> frame_rate;  // the session's; needed for lengths in frames
  std::uint64_t edge_len = 0;           // edge fade in session samples (FadeProfile::edges), 0 for none
  FadePlacement edge_placement = FadePlacement::plus;
  std::uint32_t fade_in_ms = 0;  // baked fades, 0 for none
  std::uint32_t fade_out_ms = 0;
  bool equal_power = false;  // baked fades on the square-root curve
};

// One spotted clip. File positions: render_from, render_to, head_handle, tail_handle; every other
// position or length is in session samples.
struct SpotPlan {
  std::uint64_t render_from = 0;  // first file sample to render: sel_start − head_handle
  std::uint64_t render_to = 0;    // after the last one: sel_end + tail_handle
  std::uint64_t head_handle = 0;  // file samples, after every limit
  std::uint64_t tail_handle = 0;
  std::uint64_t clip_start = 0;        // session position of the selection start
  std::uint64_t clip_len = 0;          // the selection's length
  std::uint64_t render_start = 0;      // session position of the first rendered sample
  std::uint64_t render_len = 0;        // head + clip_len + tail
  std::uint64_t sync_offset = 0;       // the anchor point's distance from clip_start
  std::uint64_t user_sync_offset = 0;  // the user's sync point's, at most clip_len
  std::uint64_t head_ext = 0;          // how far a plus edge fade extends the clip outward
  std::uint64_t tail_ext = 0;
  std::uint64_t head_edge = 0;  // edge fade lengths at the clip's ends
  std::uint64_t tail_edge = 0;
  std::uint64_t fade_in = 0;  // baked fades, at most half the clip each
  std::uint64_t fade_out = 0;
  bool equal_power = false;
  std::uint32_t file_rate = 0;
  std::uint32_t session_rate = 0;
  Anchor anchor = Anchor::start;
  FadePlacement edge_placement = FadePlacement::plus;

  friend bool operator==(const SpotPlan&, const SpotPlan&) = default;
};

// The plan of one clip. Checks run in a fixed order and the first failing one is the error: a
// zero rate (invalid_sample_rate), a reversed, empty or out-of-file selection, an anchor outside
// the selection (sync_outside), a selection shorter than one session sample (selection_too_short),
// a clip that would start before the session (before_session_start), then the handles' own errors
// and overflows. Handles are raised to the reach of a plus edge fade, then cut to the file and to
// the session start.
[[nodiscard]] std::expected<SpotPlan, SpotError> plan(const PlanInput& input);

// The head handle cut so that the render never starts before the session does: `handle` itself
// when its length at the session rate fits in the `available` session samples before the clip;
// otherwise the largest h, at most `handle` and at most `available` converted to file samples,
// whose length at the session rate fits (at worst 0). Errors: overflow of a conversion.
[[nodiscard]] std::expected<std::uint64_t, SpotError> clamp_handle_to_session_start(std::uint64_t handle,
                                                                                    std::uint64_t available,
                                                                                    std::uint32_t file_rate,
                                                                                    std::uint32_t session_rate);

}  // namespace ks_spot::plan

namespace ks_spot {
using plan::Anchor;
using plan::Edge;
using plan::FadePlacement;
using plan::FadeProfile;
using plan::FadeUnit;
using plan::FrameRate;
using plan::HandleLength;
using plan::PlanInput;
using plan::SpotPlan;
}  // namespace ks_spot
