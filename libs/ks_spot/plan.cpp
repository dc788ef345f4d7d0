/*
 * Converts between file and session sample counts and combines them into one clip's plan, with the
 * small value types that feed it. Fade and handle lengths are resolved to samples first:
 * FadeProfile goes through HandleLength, which needs a frame rate only for lengths counted in
 * frames. plan() then validates, places the clip by its anchor, sizes the handles and limits the
 * fades, in that order, because later subtractions rely on earlier checks. Nothing is shared or
 * stored between calls; the first failing step returns its error.
 */
#include "ks_spot/plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "ks_core/json.hpp"
#include "ks_core/numeric.hpp"

namespace ks_spot::plan {
namespace {

// A 64-bit count times a 32-bit rate needs up to 96 bits, so the products below cannot wrap before
// the division.
__extension__ typedef unsigned __int128 u128;

namespace overflow = error::overflow;
using ks_core::json::JsonError;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Indexed by the enum's numeric value and also handed to the JSON reader, so the order here must
// follow the declaration order of FadeUnit; the same holds for kPlacementNames and FadePlacement.
constexpr std::array<std::string_view, 2> kUnitNames{"frames", "ms"};
constexpr std::array<std::string_view, 2> kPlacementNames{"plus", "minus"};

// x at rate `from` counted at rate `to`, rounded to nearest; `what` names the use on overflow.
std::expected<std::uint64_t, SpotError> conv(std::uint64_t x, std::uint32_t from, std::uint32_t to,
                                             std::string_view what) {
  // Adding half the divisor before dividing rounds halves up: 1 sample from 96000 to 48000 gives
  // (48000 + 48000) / 96000 = 1. `from` must not be zero, which plan() checks before converting.
  const u128 q = (static_cast<u128>(x) * to + from / 2) / from;
  if (q > kMax) return std::unexpected(SpotError::overflow(what));
  return static_cast<std::uint64_t>(q);
}

// The largest h with conv(h, from, to) ≤ a: conv(h) ≤ a ⇔ h × to + ⌊from/2⌋ < (a + 1) × from.
// The result may exceed 64 bits; callers take a minimum with a 64-bit value.
u128 largest_fitting(std::uint64_t a, std::uint32_t from, std::uint32_t to) {
  // Subtracting 1 before the division turns the strict bound into an inclusive one. For a = 10
  // from 48000 to 44100 the limit is 504000 and the result 11: 11 converts to 10, while 12 would
  // convert to 11.
  const u128 limit = (static_cast<u128>(a) + 1) * from - from / 2;  // ≥ 1, as from ≥ 1
  return (limit - 1) / to;
}

}  // namespace

std::string_view name(FadeUnit u) noexcept { return kUnitNames[static_cast<std::size_t>(u)]; }
std::string_view name(FadePlacement p) noexcept { return kPlacementNames[static_cast<std::size_t>(p)]; }

std::optional<FrameRate> FrameRate::from_fps(double fps) {
  if (!std::isfinite(fps) || fps < 1.0 || fps > 1000.0) return std::nullopt;
  const double r = std::round(fps);
  // Whole rates are tried before NTSC ones, so a value within 0.001 of an integer becomes n/1.
  if (std::fabs(fps - r) < 0.001) return FrameRate{ks_core::saturating_cast<std::uint32_t>(r), 1};
  // Finds the nominal rate behind an NTSC value: 29.97 × 1.001 rounds to 30, and 30000/1001 lies
  // within the tolerance of 29.97.
  const double e = std::round(fps * 1.001);
  if (std::fabs(e * 1000.0 / 1001.0 - fps) < 0.001)
    return FrameRate{ks_core::saturating_cast<std::uint32_t>(e) * 1000u, 1001};
  // The fraction is not reduced: 12.5 becomes 12500/1000, which compares unequal to 25/2.
  return FrameRate{ks_core::saturating_round<std::uint32_t>(fps * 1000.0), 1000};
}

std::expected<std::uint64_t, SpotError> HandleLength::requested(std::uint32_t rate,
                                                                std::optional<FrameRate> frame_rate) const {
  switch (kind) {
    // Two 32-bit factors fit in 64 bits, so no overflow check is needed; 1 ms at 44100 gives 44.
    case Kind::ms: return static_cast<std::uint64_t>(value) * rate / 1000;
    case Kind::frames: {
      // Tested before the frame rate, so that a zero length works in a session without one.
      if (value == 0) return 0;
      if (!frame_rate || frame_rate->num == 0 || frame_rate->den == 0)
        return std::unexpected(SpotError::no_frame_rate());
      // One frame lasts den / num seconds. One frame at 30000/1001 and 48000 Hz is (48048000 +
      // 15000) / 30000 = 1602 samples.
      const u128 q = (static_cast<u128>(value) * rate * frame_rate->den + frame_rate->num / 2) / frame_rate->num;
      if (q > kMax) return std::unexpected(SpotError::overflow(overflow::handle_frames));
      return static_cast<std::uint64_t>(q);
    }
    case Kind::whole_file: return kMax;
  }
  return 0;
}

std::expected<std::uint64_t, SpotError> FadeProfile::session_len(std::optional<FrameRate> frame_rate,
                                                                 std::uint32_t rate) const {
  // like_handles is not consulted here; a caller that honours it must substitute the length and
  // unit beforehand.
  const auto as_handle = unit == FadeUnit::ms ? HandleLength::ms(length) : HandleLength::frames(length);
  return as_handle.requested(rate, frame_rate);
}

std::expected<Edge, SpotError> FadeProfile::edges(std::optional<FrameRate> frame_rate, std::uint32_t rate) const {
  const auto len = session_len(frame_rate, rate);
  if (!len) return std::unexpected(len.error());
  return Edge{*len, placement};
}

void FadeProfile::write(ks_core::json::Writer& w) const {
  w.begin_object()
      .key("length")
      .integer(length)
      .key("unit")
      .string(name(unit))
      .key("placement")
      .string(name(placement))
      .key("likeHandles")
      .boolean(like_handles)
      .end_object();
}

std::string FadeProfile::to_json() const {
  ks_core::json::Writer w;
  write(w);
  return std::move(w).take();
}

std::expected<FadeProfile, JsonError> FadeProfile::from_json(const ks_core::json::Value& v) {
  namespace json = ks_core::json;
  if (!v.is_object()) return std::unexpected(json::value_error(JsonError::Kind::wrong_type, "fadeProfile"));
  // All required keys are looked for before any value is read, so a missing "unit" is reported
  // even when "length" is malformed.
  for (const std::string_view key : {"length", "unit", "placement"})
    if (!v.contains(key)) return std::unexpected(json::value_error(JsonError::Kind::missing_key, std::string(key)));
  FadeProfile p;
  const auto length = json::as_integer<std::uint32_t>(v.at("length"), "length");
  if (!length) return std::unexpected(length.error());
  p.length = *length;
  const auto unit = json::enum_value<FadeUnit>(v.at("unit"), "unit", kUnitNames);
  if (!unit) return std::unexpected(unit.error());
  p.unit = *unit;
  const auto placement = json::enum_value<FadePlacement>(v.at("placement"), "placement", kPlacementNames);
  if (!placement) return std::unexpected(placement.error());
  p.placement = *placement;
  if (const auto it = v.find("likeHandles"); it != v.end()) {
    const auto like = json::as_bool(*it, "likeHandles");
    if (!like) return std::unexpected(like.error());
    p.like_handles = *like;
  }
  return p;
}

std::expected<FadeProfile, JsonError> FadeProfile::read(std::string_view text) {
  const auto doc = ks_core::json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return from_json(*doc);
}

std::expected<std::uint64_t, SpotError> clamp_handle_to_session_start(std::uint64_t handle, std::uint64_t available,
                                                                      std::uint32_t file_rate,
                                                                      std::uint32_t session_rate) {
  const auto c = conv(handle, file_rate, session_rate, overflow::to_session_rate);
  if (!c) return std::unexpected(c.error());
  if (*c <= available) return handle;
  // Converting back can overshoot through rounding. With 6 session samples available at 48000 and
  // a 44100 file, b is 6, but 6 file samples convert to 7; largest_fitting gives 5, which fits.
  const auto b = conv(available, session_rate, file_rate, overflow::to_file_rate);
  if (!b) return std::unexpected(b.error());
  // Stepping down one sample at a time from min(handle, b) would take up to file_rate ÷
  // session_rate steps; conversion is monotonic, so the last h that fits is found directly.
  const u128 fits = largest_fitting(available, file_rate, session_rate);
  // The cast loses nothing, because the minimum includes a 64-bit value.
  return static_cast<std::uint64_t>(std::min<u128>(std::min(handle, *b), fits));
}

std::expected<SpotPlan, SpotError> plan(const PlanInput& in) {
  const auto fr = in.file_rate;
  const auto sr = in.session_rate;
  if (fr == 0 || sr == 0) return std::unexpected(SpotError::invalid_sample_rate(0));
  if (in.sel_start > in.sel_end) return std::unexpected(SpotError::reversed_selection(in.sel_start, in.sel_end));
  if (in.sel_start == in.sel_end) return std::unexpected(SpotError::empty_selection(in.sel_start));
  if (in.sel_end > in.file_len) return std::unexpected(SpotError::selection_outside_file(in.sel_end, in.file_len));

  const std::uint64_t anchor_at = in.anchor == Anchor::start ? in.sel_start
                                  : in.anchor == Anchor::end ? in.sel_end
                                                             : in.sync_point;
  // Both ends are allowed, since the end anchor equals sel_end. Past this check, anchor_at -
  // sel_start cannot wrap.
  if (anchor_at < in.sel_start || anchor_at > in.sel_end)
    return std::unexpected(SpotError::sync_outside(anchor_at, in.sel_start, in.sel_end));

  const auto to_session = [&](std::uint64_t x) { return conv(x, fr, sr, overflow::to_session_rate); };
  const auto clip_len = to_session(in.sel_end - in.sel_start);
  if (!clip_len) return std::unexpected(clip_len.error());
  // A non-empty selection can still round to nothing: 1 sample from 192000 to 48000 gives 0.
  if (*clip_len == 0) return std::unexpected(SpotError::selection_too_short(in.sel_end - in.sel_start, fr, sr));

  const auto sync_offset = to_session(anchor_at - in.sel_start);
  if (!sync_offset) return std::unexpected(sync_offset.error());
  std::uint64_t user_offset = 0;
  // Unlike the anchor, a sync point outside the selection is no error here: before it the offset
  // stays 0, after it the offset is the clip's length.
  if (in.sync_point >= in.sel_start) {
    const auto u = to_session(std::min(in.sync_point, in.sel_end) - in.sel_start);
    if (!u) return std::unexpected(u.error());
    user_offset = *u;
  }
  // Guards the unsigned subtraction that follows.
  if (in.cursor < *sync_offset) return std::unexpected(SpotError::before_session_start(*sync_offset, in.cursor));
  const std::uint64_t clip_start = in.cursor - *sync_offset;

  // A plus edge fade lies in the handles, so each handle reaches at least that far; across rates
  // one more sample covers the rounding of the conversion back.
  std::uint64_t margin = 0;
  if (in.edge_placement == FadePlacement::plus && in.edge_len > 0) {
    const auto m = conv(in.edge_len, sr, fr, overflow::to_file_rate);
    if (!m) return std::unexpected(m.error());
    margin = *m;
    // With a 192000 session, a 48000 file and an edge of 5, the margin rounds to 1, which covers
    // only 4 session samples; 2 cover 8. The kMax test keeps the increment from wrapping to 0.
    if (fr != sr && margin < kMax) ++margin;
  }

  auto head = in.head.requested(fr, in.frame_rate);
  if (!head) return std::unexpected(head.error());
  auto tail = in.tail.requested(fr, in.frame_rate);
  if (!tail) return std::unexpected(tail.error());
  // The file limit is applied last, so it wins over both the request and the margin, and a
  // whole_file request becomes everything before the selection.
  const std::uint64_t head_in_file = std::min(in.sel_start, std::max(*head, margin));
  const std::uint64_t tail_in_file = std::min(in.file_len - in.sel_end, std::max(*tail, margin));
  const auto head_handle = clamp_handle_to_session_start(head_in_file, clip_start, fr, sr);
  if (!head_handle) return std::unexpected(head_handle.error());
  const std::uint64_t tail_handle = tail_in_file;

  const auto hs = to_session(*head_handle);
  if (!hs) return std::unexpected(hs.error());
  const auto ts = to_session(tail_handle);
  if (!ts) return std::unexpected(ts.error());

  if (clip_start < *hs) return std::unexpected(SpotError::overflow(overflow::clip_start));
  // Checked in two steps by subtraction, so that the test itself cannot wrap.
  if (*hs > kMax - *clip_len || *ts > kMax - (*hs + *clip_len))
    return std::unexpected(SpotError::overflow(overflow::clip_length));
  if (in.sel_start < *head_handle) return std::unexpected(SpotError::overflow(overflow::render_start));
  if (tail_handle > kMax - in.sel_end) return std::unexpected(SpotError::overflow(overflow::render_end));

  SpotPlan p;
  p.render_from = in.sel_start - *head_handle;
  p.render_to = in.sel_end + tail_handle;
  p.head_handle = *head_handle;
  p.tail_handle = tail_handle;
  p.clip_start = clip_start;
  p.clip_len = *clip_len;
  p.render_start = clip_start - *hs;
  // The sum of three separately rounded parts, which can differ from converting the whole range: 1
  // + 1 + 1 samples from 96000 to 48000 give 3, while 3 at once give 2.
  p.render_len = *hs + *clip_len + *ts;
  p.sync_offset = *sync_offset;
  p.user_sync_offset = std::min(*clip_len, user_offset);

  // Rounded down, so a fade in and a fade out never overlap: a clip of 101 samples allows 50 each.
  const std::uint64_t half = *clip_len / 2;
  p.fade_in = std::min(half, static_cast<std::uint64_t>(in.fade_in_ms) * sr / 1000);
  p.fade_out = std::min(half, static_cast<std::uint64_t>(in.fade_out_ms) * sr / 1000);

  if (in.edge_len > 0) {
    if (in.edge_placement == FadePlacement::minus) {
      p.head_edge = p.tail_edge = std::min(half, in.edge_len);
    } else {
      // The handle may have been cut by the file or the session start, so the edge shrinks to what
      // is rendered: a handle of 200 session samples limits an edge of 480 to 200.
      p.head_ext = p.head_edge = std::min(*hs, in.edge_len);
      p.tail_ext = p.tail_edge = std::min(*ts, in.edge_len);
    }
  }

  p.equal_power = in.equal_power;
  p.file_rate = fr;
  p.session_rate = sr;
  p.anchor = in.anchor;
  p.edge_placement = in.edge_placement;
  return p;
}

}  // namespace ks_spot::plan
