/*
 * Plans the commands of a spot or a fade run as an ordered list of steps, without sending
 * anything. spot_steps plans one clip and passes a request with a fill plan to fill_steps; both
 * check the track's layout first, then emit import, clip creation, placement and restoring of the
 * selections, in that order. Clip ids stay empty in the plan, because run_steps fills them in from
 * the replies, so creation must come before placement. Fades are returned apart from the steps as
 * a FadeJob, which fade_steps turns into a script of its own. DawStep::body_json gives a step its
 * command id, name and JSON.
 */
#include "ks_daw/protools/steps.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <span>
#include <utility>

#include "ks_core/text.hpp"
#include "ks_daw/protools/commands.hpp"
#include "ks_spot/error.hpp"

namespace ks_daw::protools::steps {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Positions past 64 bits are refused, never wrapped: a wrapped location would put the clip at
// the session start.
std::expected<std::uint64_t, DawError> checked_add(std::uint64_t a, std::uint64_t b, std::string_view what) {
  // Tested by subtraction because a + b would already have wrapped; a sum of exactly kMax still
  // passes.
  if (a > kMax - b) return std::unexpected(DawError::wrap(ks_spot::SpotError::overflow(what)));
  return a + b;
}

// Stops at zero: 5 minus 8 gives 0, not a huge wrapped number.
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The cast is needed because std::isspace is undefined for negative values, which UTF-8 bytes
// become where char is signed.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The job carries the selection to put back and the track name, since the fades run as a separate
// script and are then looked up in that track's edit list.
FadeJob job_of(const SpotRequest& request, std::vector<FadeOp> ops) {
  return FadeJob{request.restore, std::move(ops), request.target.name};
}

template <typename Body>
StepBody with_id(std::uint32_t id, const Body& body) {
  return StepBody{id, commands::name(id), body.to_json()};
}

}  // namespace

// run_steps builds the import and creation bodies itself, so there this serves the placements and
// what follows them; a placement must have its clip ids set before the call. A step type without
// an overload in Visit does not compile.
std::expected<StepBody, DawError> DawStep::body_json() const {
  // The request records write themselves without failing, so every case has its body.
  struct Visit {
    StepBody operator()(const ImportFile& s) const {
      return with_id(commands::import_audio_to_clip_list, bodies::ImportAudioToClipList{s.files, s.destination});
    }
    StepBody operator()(const CreateClips& s) const {
      return with_id(commands::create_audio_clips, bodies::CreateAudioClips{s.clips});
    }
    StepBody operator()(const SpotClips& s) const {
      return with_id(commands::spot_clips_by_id, bodies::SpotClipsById{s.clip_ids, s.track_id, {s.type, {s.location}}});
    }
    StepBody operator()(const SpotCopy& s) const {
      return with_id(commands::spot_clips_by_id, bodies::SpotClipsById{s.clip_ids, s.track_id, {s.type, {s.location}}});
    }
    StepBody operator()(const SelectFadeRange& s) const {
      return with_id(commands::set_timeline_selection, bodies::SetTimelineSelection{s.in_time, s.out_time});
    }
    StepBody operator()(const CreateFade& s) const {
      return with_id(commands::create_fades_based_on_preset,
                     bodies::CreateFadesBasedOnPreset{s.preset, s.auto_adjust_bounds});
    }
    StepBody operator()(const RestoreTimeline& s) const {
      return with_id(commands::set_timeline_selection, bodies::SetTimelineSelection{s.in_time, s.out_time});
    }
    StepBody operator()(const RestoreTracks& s) const {
      return with_id(commands::select_tracks_by_name, bodies::SelectTracksByName{s.names, s.mode, {}});
    }
  };
  return std::visit(Visit{}, step);
}

// Picks the hint by the first matching pair of counts. A track whose count is unknown becomes 0
// and gets the general hint; a track of 2 channels with 6 for both counts gets the two-channel
// one.
DawError format_mismatch(const TrackRef& track, std::uint16_t channels, std::uint16_t source_channels) {
  const std::uint16_t track_channels = track.format.channels().value_or(0);
  std::string_view h = error::hint::track_format;
  if (track_channels == 6 && source_channels == 6) {
    h = error::hint::all_six;
  } else if (track_channels == 2 && source_channels >= 2 && channels != 2) {
    h = error::hint::two_channels;
  } else if (track_channels == 1 && source_channels > 1) {
    h = error::hint::one_channel;
  }
  return DawError::format_mismatch(track.name, track.format.label(), std::string(h), channels);
}

// Checks the track id, then the format, then the channel count, so the first problem in that order
// is the one reported. The count must match exactly: nothing here mixes up or down.
std::expected<ClipLayout, DawError> checked_layout(const SpotRequest& request) {
  const auto& target = request.target;
  if (trimmed(target.id).empty()) return std::unexpected(DawError::no_track_selected());
  ClipLayout layout;
  switch (target.format.kind) {
    case TrackFormat::Kind::mono: layout = {"SFormat_Mono", {"SChannel_Mono"}, 1}; break;
    case TrackFormat::Kind::stereo: layout = {"SFormat_Stereo", {"SChannel_Left", "SChannel_Right"}, 2}; break;
    case TrackFormat::Kind::five_one:
      layout = {"SFormat_5_1",
                {"SChannel_Left", "SChannel_Right", "SChannel_Center", "SChannel_LFE", "SChannel_LeftSurround",
                 "SChannel_RightSurround"},
                6};
      break;
    case TrackFormat::Kind::other:
      return std::unexpected(DawError::unsupported_format(target.name, target.format.label()));
  }
  if (request.channels != layout.channel_count) {
    return std::unexpected(format_mismatch(target, request.channels, request.channels));
  }
  return layout;
}

// The three positions count from the start of the imported file, not along the timeline. run_steps
// writes the file id into each channel before sending.
bodies::NewClip new_clip(const ClipLayout& layout, std::uint64_t start, std::uint64_t end, std::uint64_t sync) {
  return bodies::NewClip::for_channels(std::string(layout.channel_format),
                                       std::span<const std::string_view>(layout.channel_names), start, end, sync);
}

DawStep import_step(const std::filesystem::path& path) {
  return DawStep{ImportFile{{ks_core::text::from_lossy_utf8(path.native())}, {}}};
}

// Appended after the placements, so a failure here is only a warning in run_steps. Track selection
// is restored only if some name differs from the target: {"A"} with target "A" adds no step, {"A",
// "B"} adds one with both names.
void restore_steps(const SpotRequest& request, std::vector<DawStep>& steps) {
  if (request.restore) steps.push_back(DawStep{RestoreTimeline{request.restore->in_time, request.restore->out_time}});
  const bool other =
      std::ranges::any_of(request.restore_tracks, [&](const std::string& n) { return n != request.target.name; });
  if (other) steps.push_back(DawStep{RestoreTracks{request.restore_tracks, "SMode_Replace"}});
}

// A preset of nothing but spaces counts as no preset.
std::optional<std::string> preset_name(const std::optional<std::string>& preset) {
  if (!preset) return std::nullopt;
  const auto t = trimmed(*preset);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// With minus placement the fades lie inside the clip, each at most half its length so that they
// cannot overlap: start 100, end 140, head_edge 30 and tail_edge 10 give a fade-in 100-120 and a
// fade-out 130-140. Otherwise they fill the extensions outside the visible part, and an extension
// trimmed away by a neighbour gets no fade.
std::vector<FadeOp> sync_fade_ops(const ks_spot::SpotPlan& plan, std::uint64_t clip_end, std::uint64_t start,
                                  std::uint64_t end, const std::optional<std::string>& fade_in_preset,
                                  const std::optional<std::string>& fade_out_preset) {
  std::vector<FadeOp> ops;
  if (plan.edge_placement == ks_spot::FadePlacement::minus) {
    const std::uint64_t half = end < start ? 0 : (end - start) / 2;
    const std::uint64_t fi = std::min(half, plan.head_edge);
    if (fi > 0) {
      const std::uint64_t fi_end = start > kMax - fi ? end : start + fi;
      ops.push_back(FadeOp{fade_in_preset, start, fi_end, FadeKind::in});
    }
    const std::uint64_t fo = std::min(half, plan.tail_edge);
    if (fo > 0) ops.push_back(FadeOp{fade_out_preset, end < fo ? start : end - fo, end, FadeKind::out});
    return ops;
  }
  if (start < plan.clip_start && plan.head_edge != 0) {
    ops.push_back(FadeOp{fade_in_preset, start, std::min(end, plan.clip_start), FadeKind::in});
  }
  if (clip_end < end && plan.tail_edge != 0) {
    ops.push_back(FadeOp{fade_out_preset, std::max(start, clip_end), end, FadeKind::out});
  }
  return ops;
}

std::expected<SpotSteps, DawError> spot_steps(const SpotRequest& request) {
  if (request.fill) return fill_steps(request, *request.fill);
  auto layout = checked_layout(request);
  if (!layout) return std::unexpected(std::move(layout.error()));
  const auto& p = request.plan;

  // f to g is the visible part, m the point that lands on the cursor, v to t the whole clip with
  // its fade extensions. With clip_start 1000, clip_len 500, sync_offset 200, head_ext 50 and
  // tail_ext 80: g 1500, m 1200, v 950, t 1580.
  const std::uint64_t f = p.clip_start;
  auto g = checked_add(f, p.clip_len, "конец видимой части");
  if (!g) return std::unexpected(std::move(g.error()));
  auto m = checked_add(f, p.sync_offset, "точка на курсоре");
  if (!m) return std::unexpected(std::move(m.error()));
  auto t0 = checked_add(*g, p.tail_ext, "конец клипа с фейдом");
  if (!t0) return std::unexpected(std::move(t0.error()));
  std::uint64_t t = *t0;
  // A head extension reaching before the session start is dropped whole, not shortened: clip_start
  // 30 with head_ext 50 leaves v at 30.
  std::uint64_t v = p.head_ext <= f ? f - p.head_ext : f;

  bool blocked = false;
  // Neighbours cut the clip from both sides of m: c is the nearest start to the right, d the
  // farthest end to the left. In the example above, ranges 900-980 and 1550-1700 leave 980-1550.
  if (request.neighbours == NeighbourPolicy::trim) {
    std::uint64_t c = t;
    std::uint64_t d = v;
    bool inside = false;
    for (const auto& r : request.occupied) {
      if (!(r.start < t && r.start < r.end && r.end > v)) continue;
      // Both comparisons are strict: a range starting exactly at m is a right neighbour and one
      // ending there a left neighbour, so the clip may still touch m.
      if (r.start < *m && *m < r.end) {
        inside = true;
        break;
      }
      if (*m < r.end) {
        c = std::min(c, r.start);
      } else {
        d = std::max(d, r.end);
      }
    }
    // With m inside a neighbour or no length left, v and t keep their untrimmed values and the
    // result only carries the blocked flag.
    if (inside || c <= d) {
      blocked = true;
    } else {
      v = d;
      t = c;
    }
  }

  // Only losses of the visible part count; a neighbour that eats just the fade extension leaves
  // these at 0.
  const std::uint64_t trimmed_before = v > f ? v - f : 0;
  const std::uint64_t trimmed_after = *g > t ? *g - t : 0;
  auto u = checked_add(f, p.user_sync_offset, "sync-точка пользователя");
  if (!u) return std::unexpected(std::move(u.error()));

  // Timeline positions become file positions by subtracting render_start: with 900, the span
  // 980-1550 is 80-650 in the file.
  const std::uint64_t b = p.render_start;
  const std::uint64_t file_start = sub_floor(v, b);
  const std::uint64_t file_end = sub_floor(t, b);
  // The user's sync point is held inside the trimmed clip and at most at file_end - 1, because the
  // end itself is outside the clip.
  const std::uint64_t clamped = std::max(v, std::min(*u, t));
  const std::uint64_t sync = std::min(sub_floor(file_end, 1), sub_floor(clamped, b));

  std::uint64_t location = *m;
  auto type = bodies::SpotLocationType::start;
  switch (p.anchor) {
    // The clip begins f - v earlier than its visible part, so the location moves back by as much:
    // m 1000 with an extension of 50 gives 950.
    case ks_spot::Anchor::start: location = v > f ? *m : *m - (f - v); break;
    case ks_spot::Anchor::end:
      type = bodies::SpotLocationType::end;
      // The mirror case: the location moves on by the tail extension, unless that would pass 64
      // bits; then it stays at m.
      if (t > *g && *m <= kMax - (t - *g)) location = *m + (t - *g);
      break;
    case ks_spot::Anchor::sync_point:
      // When trimming has brought the end down to m, no sync point can sit there, so the clip is
      // placed by its end instead.
      location = std::min(*m, t);
      type = *m < t ? bodies::SpotLocationType::sync_point : bodies::SpotLocationType::end;
      break;
  }

  SpotSteps out;
  out.steps.push_back(import_step(request.file));
  out.steps.push_back(DawStep{CreateClips{{new_clip(*layout, file_start, file_end, sync)}}});
  out.steps.push_back(DawStep{SpotClips{{}, request.target.id, location, type}});
  restore_steps(request, out.steps);

  auto ops = sync_fade_ops(p, *g, v, t, preset_name(request.fade_in_preset), preset_name(request.fade_out_preset));
  if (!ops.empty()) out.fades = job_of(request, std::move(ops));
  out.start = v;
  out.end = t;
  out.trimmed_before = trimmed_before;
  out.trimmed_after = trimmed_after;
  out.blocked = blocked;
  out.clip_count = 1;
  return out;
}

// Lays several clips of one imported file over a range, each with its own placement. The copies
// and outer fades are duplicated first because trimming changes them, while the plan stays as
// given.
std::expected<SpotSteps, DawError> fill_steps(const SpotRequest& request, const ks_spot::FillPlan& fill) {
  auto layout = checked_layout(request);
  if (!layout) return std::unexpected(std::move(layout.error()));
  auto copies = fill.copies;
  auto fade_in = fill.fade_in;
  auto fade_out = fill.fade_out;
  const std::uint64_t s = fill.range_start;
  const std::uint64_t e = fill.range_end;

  if (request.neighbours == NeighbourPolicy::trim && !copies.empty()) {
    // k is where the filled part really ends: range 1000-2000 with 300 uncovered gives 1700, so a
    // neighbour at 1800 does not refuse the fill.
    const std::uint64_t covered = sub_floor(sub_floor(e, s), fill.uncovered);
    const std::uint64_t k = std::min(e, s > kMax - covered ? kMax : s + covered);
    for (const auto& r : request.occupied) {
      // Anything occupied within s to k refuses the whole fill, even with the trim policy; only
      // the parts sticking out beyond it are trimmed below.
      if (r.start < k && r.end > s && r.start < r.end) {
        return std::unexpected(DawError::range_occupied(std::max(r.start, s)));
      }
    }
    auto& first = copies.front();
    std::optional<std::uint64_t> head;
    for (const auto& r : request.occupied) {
      if (r.end > first.start && r.end <= s) head = std::max(head.value_or(0), r.end);
    }
    if (head) {
      // The file offset moves with the start, so the sound keeps its place on the timeline: start
      // 950, offset 40 and a neighbour ending at 970 give start 970, offset 60. head is always
      // past first.start, so the shift cannot wrap.
      const std::uint64_t shift = *head - first.start;
      first.offset = first.offset > kMax - shift ? kMax : first.offset + shift;
      first.start = *head;
      // A fade-in reaching across the new start is shortened to begin there; one lying wholly
      // before it is dropped.
      if (fade_in && fade_in->start < *head) {
        if (*head < fade_in->end) {
          fade_in->start = *head;
        } else {
          fade_in.reset();
        }
      }
    }
    auto& last = copies.back();
    std::optional<std::uint64_t> tail;
    for (const auto& r : request.occupied) {
      if (r.start >= k && r.start < last.end) tail = std::min(tail.value_or(kMax), r.start);
    }
    if (tail) {
      // Only the end moves, to the nearest neighbour's start; the offset holds because the copy
      // still begins where it did.
      last.end = *tail;
      if (fade_out && fade_out->end > *tail) {
        if (fade_out->start < *tail) {
          fade_out->end = *tail;
        } else {
          fade_out.reset();
        }
      }
    }
  }

  SpotSteps out;
  out.steps.push_back(import_step(request.file));
  CreateClips create;
  for (const auto& c : copies) {
    const std::uint64_t len = sub_floor(c.end, c.start);
    const std::uint64_t clip_end = c.offset > kMax - len ? kMax : c.offset + len;
    // The sync point is the clip's own start, in line with the placement by start below.
    create.clips.push_back(new_clip(*layout, c.offset, clip_end, c.offset));
  }
  out.steps.push_back(DawStep{std::move(create)});
  for (std::size_t i = 0; i < copies.size(); ++i) {
    // The index i ties this placement to the i-th created clip, so both loops must run over the
    // copies in the same order.
    out.steps.push_back(DawStep{SpotCopy{{}, request.target.id, copies[i].start, bodies::SpotLocationType::start, i}});
  }
  restore_steps(request, out.steps);

  std::vector<FadeOp> ops;
  for (const auto& j : fill.joins) {
    ops.push_back(FadeOp{preset_name(request.crossfade_preset), j.start, j.end, FadeKind::cross});
  }
  if (fade_in) ops.push_back(FadeOp{preset_name(request.fade_in_preset), fade_in->start, fade_in->end, FadeKind::in});
  if (fade_out) {
    ops.push_back(FadeOp{preset_name(request.fade_out_preset), fade_out->start, fade_out->end, FadeKind::out});
  }
  if (!ops.empty()) out.fades = job_of(request, std::move(ops));
  if (!copies.empty()) {
    out.start = copies.front().start;
    out.end = copies.back().end;
  }
  out.clip_count = copies.size();
  return out;
}

// The creation step carries no range and works on the current selection, so each CreateFade must
// directly follow its SelectFadeRange. The fade kind is not sent either; it serves the later check
// for missing fades.
std::vector<DawStep> fade_steps(const FadeJob& job) {
  // Each step is made in its place: moving a freshly built one in made g++ 12 at -O3 warn about
  // the other alternatives' storage of the variant.
  std::vector<DawStep> out;
  // Two steps per fade and one for the restore: two fades need at most five.
  out.reserve(job.ops.size() * 2 + 1);
  for (const auto& op : job.ops) {
    out.emplace_back(SelectFadeRange{op.start, op.end});
    out.emplace_back(CreateFade{op.preset.value_or(std::string{}), true});
  }
  // Comes last because every fade before it has moved the timeline selection.
  if (job.restore) out.emplace_back(RestoreTimeline{job.restore->in_time, job.restore->out_time});
  return out;
}

}  // namespace ks_daw::protools::steps
