/*
 * Runs one spot from the connection to the placed clip as a chain of coroutines. Link::spot takes
 * the lock, opens the session and hands the job to place, which prepares, plans, renders beside
 * the neighbour query and sends the adapter one request. Failures travel up as std::expected
 * values, and Link::spot alone decides whether one of them calls for forget(). On success the lock
 * guard leaves inside the returned tail, so the lock outlasts the spot.
 */
#include "ks_daw/link_spot.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/text.hpp"
#include "ks_daw/link.hpp"
#include "ks_runtime/race.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames, seen in some builds).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ks_daw::link {

namespace {

using Clock = ks_runtime::Clock;
using Occupied = std::expected<std::vector<TimelineRange>, DawError>;
using RenderAnswer = std::expected<RenderedFile, std::string>;

inline constexpr std::string_view kSpotTarget = "ks_daw::spotter";

// The kinds after which the connection is of no more use: Link::spot calls forget() for these two
// and keeps the connection for other errors.
bool gone(const DawError& e) { return e.kind == DawError::Kind::not_running || e.kind == DawError::Kind::no_session; }

// Compares b with the room left above a, so the test itself cannot overflow. With a at 5 below the
// maximum, b = 5 gives the maximum exactly and b = 10 is held there.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A preset name worth sending: trimmed, and none when nothing is left.
std::optional<std::string> preset(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const auto trimmed = ks_core::text::trim(*name);
  // A name of blanks only counts as no name, so place skips the matching builder call.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A result with its own duration: two tasks joined side by side each keep their own figure.
template <class T>
struct Timed {
  T value;
  std::uint64_t ms = 0;
};

// `task` with the time it took on `clock`.
template <class T>
ks_runtime::Task<Timed<T>> timed(const Clock& clock, ks_runtime::Task<T> task) {
  // The time covers waiting as well as work. The clock is held by reference, so it must outlive
  // this task.
  const auto since = clock.now();
  T value = co_await std::move(task);
  co_return Timed<T>{std::move(value), spotter::elapsed_ms(clock, since)};
}

// Stands in for the query when none is needed, so that the join has two tasks either way and the
// code after it has one path.
ks_runtime::Task<Occupied> no_neighbours() { co_return std::vector<TimelineRange>{}; }

std::string fit_text(const NeighbourFit& fit) {
  return fmt::format("trimmed_before={} trimmed_after={} over_clip={} start={} end={}", fit.trimmed_before,
                     fit.trimmed_after, fit.over_clip, fit.start, fit.end);
}

// Steps 2 to 13: from the resolved channels to the placed clip. The caller holds the lock.
ks_runtime::Task<std::expected<SpotReport, DawError>> place(const Link& link, DawSession session, SpotJob job,
                                                            Planning planning, RenderStep render) {
  const Clock& clock = link.clock();
  // prepare_ms, placed_ms and total_ms count from here, so waiting for the lock and connecting are
  // not in them.
  const auto started = clock.now();
  SpotTimings timings;

  // A pick is checked against the source's channel count and may fail; without one every channel
  // is taken. This comes before prepare, so a bad pick ends the spot before the adapter is asked
  // to prepare.
  auto resolved = job.channels ? job.channels->spot_channels(job.channel_count)
                               : std::expected<ks_core::channels::SpotChannels, ks_core::channels::ChannelError>(
                                     ks_core::channels::SpotChannels::all(job.channel_count));
  if (!resolved) co_return std::unexpected(DawError::wrap(resolved.error()));

  auto preparing = link.adapter().prepare();
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  timings.prepare_ms = spotter::elapsed_ms(clock, started);

  // The input refers to job, session and prepared, so it holds only for this call. The call must
  // stay ahead of the RenderInput below, which moves the source out of the job.
  auto planned = planning(PlanningInput{job, session, *prepared, std::move(*resolved)});
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  auto folder = session.audio_files_dir();
  if (!folder) co_return std::unexpected(std::move(folder.error()));

  // Refers into prepared, which stays in this frame and keeps its track, so the reference holds
  // across the awaits below.
  const TrackRef& target = prepared->target.track;
  RenderInput input{std::move(job.source),
                    job.stamp,
                    job.file_name,
                    std::move(*folder),
                    planned->channels,
                    planned->plan,
                    planned->file_rate,
                    session.sample_rate,
                    session.bit_depth,
                    job.processing.rate,
                    job.processing.reverse,
                    job.processing.swap_lr,
                    planned->envelope,
                    job.processing.normalize_dbfs};
  RenderHalf half = render(link.spotter(), std::move(input));
  // The query is worth its time only when the policy trims and prepare saw that there may be clips
  // to trim against.
  const bool ask = job.neighbours == NeighbourPolicy::trim && prepared->may_hold_clips;
  auto query = ask ? link.adapter().occupied(target) : no_neighbours();
  // The query overlaps the render: 300 ms of render and 40 ms of query take about 300 ms, not 340.
  auto [rendered, neighbours] =
      co_await ks_runtime::join(timed(clock, std::move(half.run)), timed(clock, std::move(query)));
  timings.render_ms = rendered.ms;
  timings.neighbours_ms = neighbours.ms;
  // Kept before anything else can fail: the file serves the next identical spot.
  if (rendered.value) half.keep(rendered.value->path);
  // When both halves failed, the render's error is the one reported.
  if (!rendered.value) co_return std::unexpected(DawError::render(std::move(rendered.value.error())));
  if (!neighbours.value) co_return std::unexpected(std::move(neighbours.value.error()));

  SpotRequest request =
      SpotRequest(rendered.value->path, planned->output_channels, planned->plan, target)
          .restoring_tracks(prepared->target.texts);
  // The request is moved through each builder and assigned back; an absent or blank preset leaves
  // it as it was.
  if (auto name = preset(job.fade_in_preset)) request = std::move(request).with_fade_in_preset(*name);
  if (auto name = preset(job.fade_out_preset)) request = std::move(request).with_fade_out_preset(*name);
  if (auto name = preset(job.crossfade_preset)) request = std::move(request).with_crossfade_preset(*name);
  if (planned->fill) request = std::move(request).with_fill(*planned->fill);
  // The policy goes along with the list, since an empty list alone does not tell "no neighbours"
  // from "not asked".
  request.occupied = std::move(*neighbours.value);
  request.neighbours = job.neighbours;

  const auto before_placing = spotter::elapsed_ms(clock, started);
  const auto placing_from = clock.now();
  auto placing = link.adapter().spot(std::move(request));
  auto placed = co_await std::move(placing);
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  timings.spot_ms = spotter::elapsed_ms(clock, placing_from);
  // With 420 ms up to the request and 90 ms reported by the adapter this gives 510, while total_ms
  // runs until the whole adapter call has returned.
  timings.placed_ms = add_saturating(before_placing, placed->spotted_ms);
  timings.total_ms = spotter::elapsed_ms(clock, started);

  SpotReport report;
  report.fill = placed->fill;
  report.fades = std::move(placed->fades);
  report.target = std::move(placed->target.track);
  report.clip_ids = std::move(placed->clip_ids);
  report.warnings = std::move(placed->target.texts);
  report.fit = NeighbourFit{placed->trimmed_before, placed->trimmed_after, placed->blocked, placed->start,
                            placed->end};
  // Moved out only now, because the request above was built from the same fill plan.
  report.fill_plan = std::move(planned->fill);
  report.plan = planned->plan;
  report.rendered = rendered.value->path;
  report.reused = rendered.value->reused;
  report.timings = timings;
  report.whole = planned->whole;
  report.channel_fit = planned->fit;
  report.session = std::move(session);

  ks_core::log::info(kSpotTarget, "спот",
                     {{"track", report.target.name},
                      {"reused", report.reused},
                      {"prepare_ms", timings.prepare_ms},
                      {"render_ms", timings.render_ms},
                      {"neighbours_ms", timings.neighbours_ms},
                      {"spot_ms", timings.spot_ms},
                      {"placed_ms", timings.placed_ms},
                      {"total_ms", timings.total_ms}});
  ks_core::log::debug(kSpotTarget, "укладка среди соседей", {{"result.fit", fit_text(report.fit)}});
  co_return report;
}

}  // namespace

ks_runtime::Task<std::expected<Spotted, DawError>> Link::spot(SpotJob job, Planning planning, RenderStep render) const {
  auto locking = busy_->lock();
  auto guard = co_await std::move(locking);

  // Done under the lock, so two spots on this link cannot open the session at once.
  auto connecting = open_session();
  auto connected = co_await std::move(connecting);
  if (!connected) {
    // The error is inspected before the next line moves it out.
    if (gone(connected.error())) forget();
    co_return std::unexpected(std::move(connected.error()));
  }

  auto running = place(*this, std::move(*connected), std::move(job), std::move(planning), std::move(render));
  auto placed = co_await std::move(running);
  if (!placed) {
    if (gone(placed.error())) forget();
    co_return std::unexpected(std::move(placed.error()));  // the guard goes with this frame
  }

  // A fill ends where its range ends, whatever the clip's own end; a plain spot ends with its
  // clip. Read before the report is moved into the answer.
  const std::uint64_t position = placed->fill_plan ? placed->fill_plan->range_end : placed->fit.end;
  // A copy, so the report still lists the fades that the tail carries.
  std::optional<FadeJob> fades = placed->fades;
  co_return Spotted{std::move(*placed), SpotTail{std::move(fades), std::move(guard), position}};
}

}  // namespace ks_daw::link

#pragma GCC diagnostic pop
