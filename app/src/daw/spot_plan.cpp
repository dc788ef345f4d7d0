/*
 * Turns a spot job and the prepared target track into the plan handed back to the link. plan_spot
 * fits the channels first, then has normalise_selection settle the range and choose_fades pick
 * between edge fade and baked envelope, and passes the results to one of two planners. Equal in
 * and out times mean a clip at the cursor; different ones mean a range to fill. The first step
 * that fails ends the planning with its error, and nothing is kept between calls.
 */
#include "daw/spot_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "ks_core/source_processing.hpp"
#include "ks_daw/protools/steps.hpp"
#include "ks_spot/fill.hpp"

namespace kestrun::daw {

namespace {

using ks_spot::FadeProfile;
using ks_spot::HandleLength;

// The end checks subtract from this instead of adding, so they cannot wrap themselves. With a clip
// start 10 below it, a length of 10 passes and 11 is refused.
constexpr auto kMaxPosition = std::numeric_limits<std::uint64_t>::max();

// Stops at 0 instead of wrapping: minus(3, 5) is 0. The mirroring needs this for a file of 0
// frames, where decoded - 1 would wrap to a huge position.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A sync profile that follows the handles: their length and unit, its own placement.
FadeProfile like_handles(FadeProfile profile, const HandleLength& handle) {
  switch (handle.kind) {
    case HandleLength::Kind::ms:
      profile.length = handle.value;
      profile.unit = ks_spot::FadeUnit::ms;
      break;
    case HandleLength::Kind::frames:
      profile.length = handle.value;
      profile.unit = ks_spot::FadeUnit::frames;
      break;
    // There is no length to copy, so the fade is none; the unit stays as it was, since it makes no
    // difference to a length of 0.
    case HandleLength::Kind::whole_file: profile.length = 0; break;
  }
  return profile;
}

}  // namespace

Selection normalise_selection(std::uint64_t start, std::uint64_t end, std::uint64_t sync,
                              std::optional<std::uint64_t> stored, std::uint64_t decoded, bool reverse) {
  // Must come before the empty check below, which would otherwise take a reversed range for an
  // empty one and turn it into the whole file.
  if (start > end) return Selection{start, end, sync, false};
  // With 1000 stored and 1010 decoded, an end of 1000 or 1005 becomes 1010, while 900 stays.
  // Without a stored length an end of 2000 is cut to 1010.
  end = stored && *stored > 0 && end >= *stored ? decoded : std::min(end, decoded);
  Selection out;
  if (start >= end) {
    // A start beyond the decoded end lands here too: 1200 to 1500 in 1000 frames has its end cut
    // to 1000, which leaves nothing between them.
    out = Selection{0, decoded, std::min(sync, decoded), true};
  } else {
    out = Selection{start, end, std::clamp(sync, start, end), false};
  }
  // The end is exclusive but the sync point is one sample, hence the extra 1 for it alone. In 1000
  // frames, 100 to 300 with sync 150 becomes 700 to 900 with sync 849. A sync at the old end, 300,
  // gives 699, which the clamp lifts to 700.
  if (reverse) {
    const std::uint64_t from = minus(decoded, out.end);
    const std::uint64_t to = minus(decoded, out.start);
    out.sync = std::clamp(minus(minus(decoded, 1), out.sync), from, to);
    out.start = from;
    out.end = to;
  }
  return out;
}

std::expected<FadeChoice, ks_spot::SpotError> choose_fades(const ks_daw::SpotJob& job, bool fill_mode,
                                                          std::optional<ks_spot::FrameRate> frame_rate,
                                                          std::uint32_t session_rate) {
  const bool enveloped = job.envelope && job.envelope->ms > 0;
  FadeChoice out;
  std::optional<FadeProfile> profile;
  if (enveloped && !(fill_mode && job.repeat)) {
    // The cast makes the product 64 bits wide before the division, which rounds down: 50 ms at
    // 48000 is 2400 samples, 5 ms at 44100 is 220. No profile is set on this path, so the edge
    // keeps its default.
    out.envelope = ks_spot::Envelope{std::uint64_t{job.envelope->ms} * session_rate / 1000, job.envelope->shape};
  } else if (fill_mode) {
    profile = job.fill_fade;
  } else {
    profile = job.sync_fade.like_handles ? like_handles(job.sync_fade, job.head) : job.sync_fade;
  }
  if (profile) {
    auto edge = profile->edges(frame_rate, session_rate);
    if (!edge) return std::unexpected(std::move(edge.error()));
    out.edge = *edge;
  }
  return out;
}

std::expected<ks_daw::Planned, ks_daw::DawError> plan_spot(const ks_daw::PlanningInput& in) {
  using ks_daw::DawError;
  const auto& job = in.job;
  const auto& target = in.prepared.target.track;
  const auto track_channels = target.format.channels();
  if (!track_channels) return std::unexpected(DawError::unsupported_format(target.name, target.format.label()));

  // The channel count before fitting, needed only to word the mismatch error.
  const auto asked = static_cast<std::uint16_t>(in.channels.output_channels());
  auto fitted = ks_core::channels::SpotChannels(in.channels).fit(job.channel_count, *track_channels, job.channel_fit);
  if (!fitted) return std::unexpected(ks_daw::protools::steps::format_mismatch(target, asked, job.channel_count));

  ks_daw::Planned out;
  // Read before the next line moves the fitted channels away.
  out.output_channels = static_cast<std::uint16_t>(fitted->channels.output_channels());
  out.channels = std::move(fitted->channels);
  out.fit = fitted->applied;

  const auto frame_rate = ks_spot::FrameRate::from_fps(in.session.frame_rate);
  const std::uint32_t session_rate = in.session.sample_rate;
  const Selection sel = normalise_selection(job.selection_start, job.selection_end, job.sync_point, job.stored_len,
                                            job.decoded_len, job.processing.reverse);
  out.whole = sel.whole;
  // Both planners get this rate in place of the job's own sample rate.
  out.file_rate = ks_core::processing::varispeed_rate(job.sample_rate, job.processing.rate);

  const auto& selection = in.prepared.selection;
  const bool fill_mode = selection.in_time != selection.out_time;
  auto fades = choose_fades(job, fill_mode, frame_rate, session_rate);
  if (!fades) return std::unexpected(DawError::wrap(std::move(fades.error())));
  out.envelope = fades->envelope;

  if (!fill_mode) {
    ks_spot::PlanInput p;
    p.file_rate = out.file_rate;
    p.session_rate = session_rate;
    p.sel_start = sel.start;
    p.sel_end = sel.end;
    p.file_len = job.decoded_len;
    p.anchor = job.mode;
    p.sync_point = sel.sync;
    p.cursor = selection.in_time;
    p.head = job.head;
    p.tail = job.tail;
    p.frame_rate = frame_rate;
    p.edge_len = fades->edge.len;
    p.edge_placement = fades->edge.placement;
    auto planned = ks_spot::plan::plan(p);
    if (!planned) return std::unexpected(DawError::wrap(std::move(planned.error())));
    // The planner places a clip at any cursor; on a real timeline its end, and the render's with
    // the tail handle, must still be a position, or the workstation would be sent a wrapped one.
    if (planned->clip_len > kMaxPosition - planned->clip_start ||
        planned->render_len > kMaxPosition - planned->render_start)
      return std::unexpected(DawError::wrap(ks_spot::SpotError::overflow(ks_spot::error::overflow::clip_end)));
    out.plan = *planned;
    return out;
  }

  // Worked out only for a fill, so a crossfade length that cannot be converted does not stop a
  // plain spot.
  auto crossfade = job.crossfade.session_len(frame_rate, session_rate);
  if (!crossfade) return std::unexpected(DawError::wrap(std::move(crossfade.error())));
  ks_spot::FillInput f;
  f.range_start = selection.in_time;
  f.range_end = selection.out_time;
  f.sel_start = sel.start;
  f.sel_end = sel.end;
  f.file_len = job.decoded_len;
  f.edge_len = fades->edge.len;
  f.edge_placement = fades->edge.placement;
  f.head = job.head;
  f.tail = job.tail;
  f.crossfade = *crossfade;
  f.file_rate = out.file_rate;
  f.session_rate = session_rate;
  f.frame_rate = frame_rate;
  f.repeat = job.repeat;
  auto filled = ks_spot::fill::fill(f);
  if (!filled) return std::unexpected(DawError::wrap(std::move(filled.error())));
  // The plan is copied out first, because the next line moves the whole fill, its plan included.
  out.plan = filled->plan;
  out.fill = std::move(*filled);
  return out;
}

}  // namespace kestrun::daw
