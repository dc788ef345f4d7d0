/*
 * Carries one spot from the page's request to its answer. The file is looked up and decoded off
 * the main thread, then the link gets the job together with the planning and rendering steps, and
 * its report becomes both the answer and a history entry. What is left is a tail holding the
 * workstation lock: it goes to the fades task, is released at once, or is used for the after-spot
 * move. The busy mark is taken first and given up last, here or by the fades task.
 */
#include "daw/spot.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames), reported at the header's
// line, so it is silenced before the includes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "contract/command_text.hpp"
#include "contract/dto_results.hpp"
#include "contract/messages.hpp"
#include "contract/off_main.hpp"
#include "contract/requests.hpp"
#include "daw/fades.hpp"
#include "daw/history.hpp"
#include "daw/render.hpp"
#include "daw/spot_plan.hpp"
#include "ks_audio/sample_source.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/text.hpp"
#include "ks_daw/link.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "ks_runtime/clock.hpp"
#include "ks_runtime/runtime.hpp"
#include "state/daw_handles.hpp"
#include "state/state.hpp"

namespace kestrun::daw {
namespace {

namespace fs = std::filesystem;
using commands::Outcome;

using Located = std::pair<fs::path, std::optional<std::uint64_t>>;

// What one opening of the file yields, so that the job's lengths, channels and stamp belong to the
// source it renders from.
struct Opened {
  std::unique_ptr<const ks_core::SampleSource> source;
  ks_core::SourceProps props;
  ks_daw::SourceStamp stamp;
};

// The log gets the decoder's own error, while the caller gets only the coded message with the
// path. A file that decodes but cannot be stamped fails as well, since the render cache's key
// needs the stamp.
Outcome<Opened> open_source(const fs::path& path) {
  auto decoded = ks_audio::DecodedSource::open(path);
  if (!decoded) {
    ks_core::log::warn(kLogTarget, "звук для спота не открылся", {{"path", path}, {"error", decoded.error()}});
    return std::unexpected(ks_core::UiMessage("audio.unreadable").with("path", path).wire());
  }
  auto stamp = ks_daw::SourceStamp::of(path);
  if (!stamp) return std::unexpected(commands::io_text(path, stamp.error()));
  // Read before the next line moves the decoder into the heap object; the moved-from decoder must
  // not be asked for them.
  const ks_core::SourceProps props = decoded->props();
  return Opened{std::make_unique<ks_audio::DecodedSource>(std::move(*decoded)), props, std::move(*stamp)};
}

ks_spot::Anchor anchor_of(dto::SpotMode mode) {
  switch (mode) {
    case dto::SpotMode::start: return ks_spot::Anchor::start;
    case dto::SpotMode::sync: return ks_spot::Anchor::sync_point;
    case dto::SpotMode::end: return ks_spot::Anchor::end;
  }
  // Reached only by a value outside the enumeration, which then anchors at the start.
  return ks_spot::Anchor::start;
}

// Takes `opened` by value and empties it into the job, whereas the request is only read, because
// the caller still needs it for the history entry.
ks_daw::SpotJob job_of(const dto::SpotRequest& request, std::optional<std::uint64_t> stored, Opened opened,
                       std::string file_name) {
  ks_daw::SpotJob job;
  // Both lengths travel with the job: the catalogue's, which may be absent, and the one the
  // decoder reports.
  job.stored_len = stored;
  job.decoded_len = opened.props.frames;
  job.sample_rate = opened.props.sample_rate;
  job.channel_count = opened.props.channels;
  job.stamp = std::move(opened.stamp);
  job.channels = request.channels;
  job.channel_fit = request.channel_fit;
  job.fade_in_preset = request.fades.fade_in_preset;
  job.fade_out_preset = request.fades.fade_out_preset;
  job.crossfade_preset = request.fades.crossfade_preset;
  job.sync_fade = request.fades.sync;
  job.fill_fade = request.fades.fill;
  job.crossfade = request.fades.crossfade;
  std::tie(job.head, job.tail) = handles(request.handles);
  job.selection_start = request.selection_start;
  job.selection_end = request.selection_end;
  job.sync_point = request.sync_point;
  job.processing = ks_daw::link::SpotProcessing{request.processing.normalize_dbfs, request.processing.rate,
                                                request.processing.swap_lr, request.processing.reverse};
  // Without an envelope in the request the job's field keeps its default.
  if (request.envelope) job.envelope = ks_daw::link::SpotEnvelope{request.envelope->ms, request.envelope->shape};
  job.repeat = request.repeat;
  job.neighbours = request.neighbours;
  job.mode = anchor_of(request.mode);
  job.file_name = std::move(file_name);
  job.source = std::move(opened.source);
  return job;
}

}  // namespace

dto::SpotResult result_of(const ks_daw::SpotReport& report, const ks_daw::DawSession& session) {
  const ks_spot::SpotPlan& plan = report.plan;
  dto::SpotResult a;
  a.timeline_start = report.fit.start;
  // The check subtracts from the maximum so that it cannot overflow itself. A clip at 48000 with a
  // sync offset of 1200 puts the cursor at 49200; a sum that would not fit in 64 bits leaves it at
  // the clip's start.
  a.cursor = plan.sync_offset > std::numeric_limits<std::uint64_t>::max() - plan.clip_start
                 ? plan.clip_start
                 : plan.clip_start + plan.sync_offset;
  a.sample_rate = session.sample_rate;
  a.frame_rate = session.frame_rate;  // written as null when it is not finite
  a.rendered_from = plan.render_from;
  a.rendered_to = plan.render_to;
  a.rendered_name = report.rendered.has_filename() ? ks_core::text::path_text(report.rendered.filename()) : "";
  a.reused = report.reused;
  a.track_name = report.target.name;
  a.trimmed_before = report.fit.trimmed_before;
  a.trimmed_after = report.fit.trimmed_after;
  a.over_clip = report.fit.over_clip;
  a.warnings = report.warnings;
  a.placed_ms = report.timings.placed_ms;
  a.total_ms = report.timings.total_ms;
  // Tells the page whether fades are still to come after this answer.
  a.fades_pending = report.fades.has_value();
  if (report.fill) {
    a.fill =
        dto::FillResult{report.fill->range_start, report.fill->range_end, report.fill->copies, report.fill->uncovered};
  }
  a.channel_fit = report.channel_fit;
  a.whole = report.whole;
  return a;
}

// The parameters are taken by value because the coroutine suspends several times, and references
// could dangle once the caller has moved on.
ks_runtime::Task<std::expected<dto::SpotResult, std::string>> spot(std::shared_ptr<state::AppState> state, Emitter emit,
                                                                   dto::SpotRequest request) {
  state::SpotBusy busy = state->spot_started();

  // The job captures the state pointer and the id by copy, so it depends on nothing in this frame
  // while it runs on another thread.
  auto locate = [state, id = request.file_id]() -> Outcome<Located> { return state->file_path_and_len(id); };
  auto located = co_await commands::off_main(std::move(locate));
  if (!located) co_return std::unexpected(std::move(located.error()));
  auto [path, stored] = std::move(*located);

  // Opened before the lock is asked for: a slow decode keeps no joystick step waiting.
  auto open = [path]() { return open_source(path); };
  auto opened = co_await commands::off_main(std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  std::string file_name = path.has_filename() ? ks_core::text::path_text(path.filename()) : std::string();
  const ks_daw::Link& link = state->daw();
  auto spotting =
      link.spot(job_of(request, stored, std::move(*opened), std::move(file_name)), plan_spot, render_step());
  auto spotted = co_await std::move(spotting);
  // A spot that fails here, or in the lookup or the opening before, leaves no history entry and
  // makes no after-spot move.
  if (!spotted) co_return std::unexpected(messages::coded(spotted.error()));

  // The session the clip went into: reading it afresh could fail for a clip that is placed.
  const ks_daw::SpotReport& report = spotted->report;
  dto::SpotResult answer = result_of(report, report.session);

  // Copies the report and the answer, which must happen before `moved_to` is filled in below; the
  // entry uses only the answer's track and cursor, those of the spot itself.
  auto record = [state, request, report, answer]() -> Outcome<bool> {
    remember(*state, request, report, answer, report.session);
    return true;
  };
  (void)co_await commands::off_main(std::move(record));  // the spot stands whatever became of its entry

  // Read only now, so a setting changed while the spot was running already applies to it.
  const ks_daw::AfterSpot after = state->settings().get().after_spot;
  // A reference into `spotted`, which therefore has to stay alive until the tail has been moved or
  // released.
  ks_daw::SpotTail& tail = spotted->tail;
  if (tail.fades) {
    // The busy mark and the lock leave with the follow-up, so the answer goes out with `moved_to`
    // unset. The release at the end then runs on a moved-from mark, which SpotBusy has to allow.
    auto follow_up = finish_fades(std::move(tail), emit, state, std::move(busy), after);
    co_await ks_runtime::spawn_detached_here("kestrun::daw::finish_fades", std::move(follow_up));
  } else if (after == ks_daw::AfterSpot::none) {
    // With no fades and no move nothing needs the workstation any more, so the lock goes back
    // before the answer.
    tail.guard.release();
  } else {
    // No fades to wait for: a deadline already due lets finish go straight to the move.
    auto finishing = link.finish(std::move(tail), link.clock().sleep_until(link.clock().now()), after);
    const ks_daw::Finished finished = co_await std::move(finishing);
    // A failed move leaves the name empty and does not fail the spot, since the clip is already
    // placed.
    answer.moved_to = moved_name(emit, *state, finished.step);
  }
  // Comes after the move, so the state counts the spot as busy until the track or cursor has
  // changed.
  busy.release();
  co_return answer;
}

}  // namespace kestrun::daw

#pragma GCC diagnostic pop
