/*
 * Puts cached state between callers and the workstation adapter, and builds status polls,
 * navigation steps and the work after a spot on it. Operations take the cached session or connect,
 * and copy shared values out under a mutex before they wait on the adapter. Poll, nudge and finish
 * call forget() on errors that say a held session or the workstation is gone, after which
 * session() connects again. Presses gather in nav_ and one series per axis drains them, each step
 * under busy_, the same lock that finish() lets go at its end.
 */
#include "ks_daw/link.hpp"

#include <algorithm>

#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/text.hpp"
#include "ks_runtime/race.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames, seen in some builds).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ks_daw::link {

namespace {

using ks_core::UiMessage;
using StepResult = std::expected<NavOutcome, DawError>;

// The errors after which the link must connect afresh.
bool gone(const DawError& e) { return e.kind == DawError::Kind::not_running || e.kind == DawError::Kind::no_session; }

std::string wire(const DawError& e) { return ui(e).wire(); }

// With audio_only just the sign of `steps` counts: -3 and -1 both ask for the audio track above, 1
// for the one below. Otherwise the whole number goes to neighbour. The result may be null, so
// callers test it before use.
const NavTrack* choose(const std::vector<NavTrack>& tracks, const std::string& name, std::int32_t steps,
                       bool audio_only) {
  if (!audio_only) return nav::neighbour(tracks, name, steps);
  return steps < 0 ? nav::audio_above(tracks, name) : nav::audio_below(tracks, name);
}

// Marks one axis's press series as running. Its destructor is the clean-up of a series that
// ended early (a cancelled task); a series that ran out was made idle where it read its last
// count, and disarms this.
class Busy {
 public:
  Busy(std::mutex& mutex, NavPending& pending, nav::Axis axis) : mutex_(mutex), pending_(pending), axis_(axis) {}
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  // Also runs when the coroutine frame is destroyed at a wait, which is how a cancelled series
  // ends. Were the axis left marked as running, later presses would be folded into a series that
  // nobody drains.
  ~Busy() {
    if (!armed_) return;
    std::lock_guard lock(mutex_);
    nav::abandon(pending_, axis_);
  }
  void disarm() noexcept { armed_ = false; }  // under the mutex, with the take that read 0

 private:
  std::mutex& mutex_;
  NavPending& pending_;
  nav::Axis axis_;
  bool armed_ = true;
};

}  // namespace

// not_implemented shares the NotRunning status but keeps its own message text. NoSession carries
// no text, so there the log line is the one place that still has the error's wording.
LinkStatus status_of(const DawError& error) {
  ks_core::log::debug(kLogTarget, "опрос Pro Tools", {{"error", error.display()}});
  switch (error.kind) {
    case DawError::Kind::not_running:
    case DawError::Kind::not_implemented: return NotRunning{wire(error)};
    case DawError::Kind::no_session: return NoSession{};
    default: return Failed{wire(error)};
  }
}

Link::Link(std::shared_ptr<const DawAdapter> adapter, std::shared_ptr<const ks_runtime::Clock> clock)
    : adapter_(std::move(adapter)), clock_(std::move(clock)), busy_(std::make_shared<ks_runtime::AsyncMutex>()) {}

Link::Link(std::shared_ptr<const DawAdapter> adapter)
    : Link(std::move(adapter), std::make_shared<const ks_runtime::SteadyClock>()) {}

// session_mutex_ is not held across the connect, so callers that find the cache empty at the same
// time each connect, and the one that stores last leaves its session there.
DawResult<DawSession> Link::session() const {
  if (auto held = cached()) co_return std::move(*held);
  auto connecting = adapter_->connect();
  auto got = co_await std::move(connecting);
  // Must come before the error is moved out below, because it reads the error through a pointer. A
  // success passes null, which ends a running series of refusals.
  note_refusal(got ? nullptr : &got.error());
  if (!got) co_return std::unexpected(std::move(got.error()));
  ks_core::log::info(
      kLogTarget, "Pro Tools на связи",
      {{"session", got->name()}, {"rate", got->sample_rate}, {"bits", got->bit_depth}, {"host", display(got->host)}});
  {
    std::lock_guard lock(session_mutex_);
    session_ = *got;
  }
  co_return std::move(*got);
}

std::optional<DawSession> Link::cached() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

void Link::note_refusal(const DawError* error) const {
  // The watch reads the session again every 2 s while it is refused: one line a series, not a poll.
  std::optional<std::string> refusal;
  // A gone error leaves `refusal` empty, just as a success does, so it also ends the series. For
  // the outcomes A, A, not running, A the warning is logged twice: at the first A and at the last.
  if (error != nullptr && !gone(*error)) refusal = error->display();
  bool fresh = false;
  {
    std::lock_guard lock(refusal_mutex_);
    fresh = refusal && refusal != refusal_;
    refusal_ = refusal;
  }
  if (fresh) ks_core::log::warn(kLogTarget, "сессия не прочитана", {{"error", *refusal}});
}

// Compares the path the workstation reports now with the cached one. With nothing cached there is
// no path to compare, so it goes straight to session().
DawResult<DawSession> Link::open_session() const {
  auto held = cached();
  if (held) {
    // The user may have switched sessions since the last full poll: a spot rendered for the
    // cached one would land in its folder at its rate and be imported into the new one.
    auto path_read = adapter_->session_path();
    auto path = co_await std::move(path_read);
    note_refusal(path ? nullptr : &path.error());
    if (!path) {
      // Only a gone error empties the caches. After another refusal the cached session stays, and
      // the next call reads the path again.
      if (gone(path.error())) forget();
      co_return std::unexpected(std::move(path.error()));
    }
    if (ks_core::text::same_path(std::filesystem::path(*path), held->path)) co_return std::move(*held);
    ks_core::log::info(kLogTarget, "сессия сменилась", {{"old", held->path}, {"new", *path}});
    // Has to precede session(), which would otherwise hand back the cached session of the old
    // path.
    forget();
  }
  auto connecting = session();
  co_return co_await std::move(connecting);
}

ks_runtime::Task<LinkStatus> Link::poll(bool full) const {
  auto first = session();
  auto got = co_await std::move(first);
  if (!got) co_return status_of(got.error());
  // A copy of its own, so a forget() from another task during the waits below cannot change the
  // session this poll reports.
  DawSession current = std::move(*got);

  if (full) {
    auto path_read = adapter_->session_path();
    auto path = co_await std::move(path_read);
    note_refusal(path ? nullptr : &path.error());
    if (!path) {
      if (gone(path.error())) forget();
      co_return status_of(path.error());
    }
    const std::filesystem::path now_path(*path);
    if (!ks_core::text::same_path(now_path, current.path)) {
      ks_core::log::info(kLogTarget, "сессия сменилась", {{"old", current.path}, {"new", now_path}});
      // Drops the old session's target and track list as well, so the track list is read again
      // further down whatever the time of the last step.
      forget();
      auto again = session();
      auto fresh = co_await std::move(again);
      if (!fresh) co_return status_of(fresh.error());
      current = std::move(*fresh);
    }

    auto target_read = adapter_->target_track();
    auto target = co_await std::move(target_read);
    TargetReading reading;
    if (target) {
      reading = std::move(*target);
    } else {
      // forget() clears status_ too, so it must run before the reading is stored. In the other
      // order the error text would be lost and the poll would report that no track is selected.
      if (gone(target.error())) forget();
      reading = std::unexpected(wire(target.error()));
    }
    {
      std::lock_guard lock(status_mutex_);
      status_ = std::move(reading);
    }

    // A failed read is passed over and leaves any earlier list in place. Its age still limits its
    // use, since current_and_tracks checks kTrackTtl itself.
    if (!has_track_cache() || nav_recent()) {
      auto list_read = adapter_->track_list();
      auto list = co_await std::move(list_read);
      if (list) store_tracks(std::move(*list));
    }
  }

  auto cursor_read = adapter_->cursor();
  auto cursor = co_await std::move(cursor_read);
  if (!cursor) {
    if (gone(cursor.error())) forget();
    co_return status_of(cursor.error());
  }
  std::optional<TargetReading> stored;
  {
    std::lock_guard lock(status_mutex_);
    stored = status_;
  }
  // Nothing is stored when no full poll or track step has run since the last forget(). The page
  // then gets the text for no selected track in place of a target.
  TargetReading target =
      stored ? std::move(*stored) : TargetReading(std::unexpected(wire(DawError::no_track_selected())));
  co_return Connected{std::move(current), std::move(target), *cursor};
}

// The three locks are taken one after another, never nested, so another task may briefly see the
// session gone and the tracks still there. last_nav_ stays, so a reconnect does not end the
// navigation window.
void Link::forget() const {
  {
    std::lock_guard lock(session_mutex_);
    session_.reset();
  }
  {
    std::lock_guard lock(status_mutex_);
    status_.reset();
  }
  std::lock_guard lock(tracks_mutex_);
  tracks_.reset();
}

// After the swap `entry` holds the old list. It was declared before the lock, so it is destroyed
// after the unlock and the mutex is not held while a long list is freed.
void Link::store_tracks(std::vector<NavTrack> tracks) const {
  auto entry = std::make_optional(std::pair(clock_->now(), std::move(tracks)));
  std::lock_guard lock(tracks_mutex_);
  tracks_.swap(entry);
}

bool Link::has_track_cache() const {
  std::lock_guard lock(tracks_mutex_);
  return tracks_.has_value();
}

// False before the first step. The limit itself is outside the window: for a step at 10 s the
// answer is still true at 69.9 s and false at 70 s.
bool Link::nav_recent() const {
  std::optional<ks_runtime::Clock::time_point> last;
  {
    std::lock_guard lock(last_nav_mutex_);
    last = last_nav_;
  }
  // A stamp ahead of now counts as no time elapsed.
  return last && clock_->now() - *last < kNavWindow;
}

NavOutcome Link::moved_to(NavTrack track, std::int32_t steps) const {
  auto target = track.target();
  TargetReading reading = target ? TargetReading(std::move(*target)) : std::unexpected(wire(target.error()));
  {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(reading);
  }
  return Moved{std::move(track), steps};
}

DawResult<CurrentTrack> Link::current_track() const {
  auto read = adapter_->selected_tracks_indexed();
  auto selected = co_await std::move(read);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  if (selected->empty()) co_return std::unexpected(DawError::no_track_selected());
  if (selected->size() == 1) co_return std::move(selected->front());
  std::vector<std::string> names;
  for (auto& [name, index] : *selected) names.push_back(std::move(name));
  co_return std::unexpected(DawError::too_many_tracks(std::move(names)));
}

DawResult<NavOutcome> Link::cursor_to(std::uint64_t position) const {
  auto put = adapter_->restore_selection(position, position);
  auto done = co_await std::move(put);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return CursorMoved{position, 1};
}

DawResult<std::tuple<std::string, std::optional<std::uint32_t>, std::vector<NavTrack>>> Link::current_and_tracks()
    const {
  std::optional<std::vector<NavTrack>> copy;
  {
    std::lock_guard lock(tracks_mutex_);
    // Copied under the lock because the selection is read across a wait, where the mutex must not
    // be held. The copy also stays whole if another task swaps the list meanwhile.
    if (tracks_ && clock_->now() - tracks_->first < kTrackTtl) copy = tracks_->second;
  }

  if (copy) {
    auto read = current_track();
    auto current = co_await std::move(read);
    if (!current) co_return std::unexpected(std::move(current.error()));
    auto& [name, index] = *current;
    // The index tells apart tracks that share a name. If the cache has "Dlg" at index 4 and the
    // workstation reports "Dlg" at 5, the list is out of date and is read again; without a
    // reported index the name alone is enough.
    const bool known = std::any_of(copy->begin(), copy->end(),
                                   [&](const NavTrack& t) { return t.name == name && (!index || t.index == *index); });
    if (known) co_return std::tuple(std::move(name), index, std::move(*copy));
    auto list_read = adapter_->track_list();
    auto list = co_await std::move(list_read);
    if (!list) co_return std::unexpected(std::move(list.error()));
    store_tracks(*list);
    co_return std::tuple(std::move(name), index, std::move(*list));
  }

  auto read = current_track();
  auto list_read = adapter_->track_list();
  // Without a usable cached list both reads are needed whatever the selection is, so they are
  // joined. If both fail, the selection's error is the one returned, and a list read beside a
  // failed selection is not stored.
  auto [current, list] = co_await ks_runtime::join(std::move(read), std::move(list_read));
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!list) co_return std::unexpected(std::move(list.error()));
  store_tracks(*list);
  co_return std::tuple(std::move(current->first), current->second, std::move(*list));
}

DawResult<NavOutcome> Link::step_track(std::int32_t steps, bool audio_only) const {
  auto connecting = session();
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  {
    std::lock_guard lock(last_nav_mutex_);
    // Stamped before the step's outcome is known, so a step that ends at an edge or fails still
    // keeps full polls refreshing the track list.
    last_nav_ = clock_->now();
  }

  auto reading = current_and_tracks();
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const std::string name = std::get<0>(*read);
  const std::vector<NavTrack> tracks = std::move(std::get<2>(*read));

  const NavTrack* target = choose(tracks, name, steps, audio_only);
  if (!target) co_return Edge{};
  NavTrack chosen = *target;
  auto selecting = adapter_->select_track(chosen.name);
  auto selected = co_await std::move(selecting);
  if (selected) co_return moved_to(std::move(chosen), steps);

  // The cached list may be stale (a track renamed or removed since): once more on a fresh one.
  DawError kept = std::move(selected.error());
  auto list_read = adapter_->track_list();
  auto fresh = co_await std::move(list_read);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  store_tracks(*fresh);
  // Counts again from the same starting name, as the failed selection is taken not to have moved
  // anything. If the fresh list has no track there, the first error is returned rather than Edge.
  target = choose(*fresh, name, steps, audio_only);
  if (!target) co_return std::unexpected(std::move(kept));
  chosen = *target;
  auto again = adapter_->select_track(chosen.name);
  auto retried = co_await std::move(again);
  if (!retried) co_return std::unexpected(std::move(retried.error()));
  co_return moved_to(std::move(chosen), steps);
}

DawResult<NavOutcome> Link::step_boundary(std::int32_t steps) const {
  auto connecting = session();
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));

  auto track_read = current_track();
  auto cursor_read = adapter_->cursor();
  auto [current, cursor] = co_await ks_runtime::join(std::move(track_read), std::move(cursor_read));
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));

  // Waits for the join above because it needs the track's name. The search then starts from the
  // selection's in_time, so the end of a selected range plays no part.
  auto boundaries_read = adapter_->clip_boundaries(current->first);
  auto boundaries = co_await std::move(boundaries_read);
  if (!boundaries) co_return std::unexpected(std::move(boundaries.error()));
  const auto at = nav::boundary(*boundaries, cursor->in_time, steps);
  if (!at) co_return Edge{};
  auto put = adapter_->restore_selection(*at, *at);
  auto done = co_await std::move(put);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return CursorMoved{*at, steps};
}

ks_runtime::Task<std::optional<std::expected<NavOutcome, DawError>>> Link::nudge(nav::Direction d) const {
  const nav::Axis axis = nav::axis(d);
  bool starts = false;
  {
    std::lock_guard lock(nav_mutex_);
    // The press is added and the start decided under one lock, the same one take() runs under. A
    // press therefore either joins a series that will still read it or starts a new one.
    starts = nav::press(nav_, axis, nav::step(d));
  }
  if (!starts) co_return std::nullopt;  // folded into the series in flight

  // Made only by the press that started the series. A folded press has returned by now, so its end
  // cannot abandon a series owned by another.
  Busy series(nav_mutex_, nav_, axis);
  std::optional<StepResult> last;
  for (;;) {
    auto locking = busy_->lock();
    auto guard = co_await std::move(locking);
    std::int32_t count = 0;
    {
      std::lock_guard lock(nav_mutex_);
      // Taken after busy_ is held, so presses that arrive while a spot keeps the lock go into one
      // step. With presses worth 1 each, two more during the first step give counts of 1, 2 and
      // then 0.
      count = nav::take(nav_, axis);
      // The axis is idle from here, and a new press may start its own series once the mutex is
      // free. A destructor still armed would abandon that one.
      if (count == 0) series.disarm();
    }
    if (count == 0) break;
    std::optional<StepResult> result;
    if (axis == nav::Axis::tracks) {
      auto stepping = step_track(count, false);
      result = co_await std::move(stepping);
    } else {
      auto stepping = step_boundary(count);
      result = co_await std::move(stepping);
    }
    // Done before the guard is released, so the next holder of busy_ finds the caches empty and
    // connects. The error does not end the loop: presses still pending are tried, and the last
    // result replaces this one.
    if (!*result && gone(result->error())) forget();
    guard.release();
    last = std::move(result);
  }
  co_return last;
}

ks_runtime::Task<std::vector<std::string>> Link::run_fades(FadeJob job, ks_runtime::Task<void> deadline) const {
  std::vector<std::string> warnings;
  // The selection goes back once, here, after the race: never from inside fades that may be cut.
  const auto restore = job.restore;
  // Read before the ops are moved into the job for the adapter, since the timeout log still needs
  // the number.
  const auto count = job.ops.size();
  auto fading = adapter_->fades(FadeJob{std::nullopt, std::move(job.ops), std::move(job.track)});
  // An empty result means the deadline came first. Otherwise it holds the adapter's answer, either
  // an error or the warnings of fades that were made.
  auto raced = co_await ks_runtime::race(std::move(fading), std::move(deadline));
  if (!raced) {
    ks_core::log::warn(kLogTarget, "фейды не подтвердились в срок", {{"fades", count}});
    warnings.push_back(UiMessage("spot.fadesTimeout").wire());
  } else if (!*raced) {
    const DawError& error = raced->error();
    ks_core::log::warn(kLogTarget, "фейды не сделаны", {{"error", error.display()}});
    warnings.push_back(UiMessage("spot.fadesFailed").with("reason", ui(error).code).wire());
  } else {
    for (auto& w : **raced) warnings.push_back(std::move(w));
  }

  // Reached after a timeout, a failure and a success alike, so fades that were cut short still
  // give the selection back.
  if (restore) {
    auto put = adapter_->restore_selection(restore->in_time, restore->out_time);
    auto done = co_await std::move(put);
    if (!done) {
      ks_core::log::warn(kLogTarget, "курсор не возвращён", {{"error", done.error().display()}});
      warnings.push_back(UiMessage("spot.cursorNotRestored").wire());
    }
  }
  co_return warnings;
}

// The fades and their restore come before the step. In the other order the restore would undo the
// cursor position that cursor_to sets. Without fades the deadline is not awaited.
ks_runtime::Task<Finished> Link::finish(SpotTail tail, ks_runtime::Task<void> deadline, AfterSpot after) const {
  Finished out;
  if (tail.fades) {
    auto running = run_fades(std::move(*tail.fades), std::move(deadline));
    out.warnings = co_await std::move(running);
  }

  switch (after) {
    case AfterSpot::none: break;
    case AfterSpot::down:
    case AfterSpot::up: {
      auto stepping = step_track(after == AfterSpot::down ? 1 : -1, true);
      out.step = co_await std::move(stepping);
      break;
    }
    case AfterSpot::right: {
      auto moving = cursor_to(tail.position);
      out.step = co_await std::move(moving);
      break;
    }
  }
  // Looks at the step's error alone, as fade and restore errors were already turned into warnings.
  // It runs before the release so that whoever takes busy_ next does not start from a dead
  // session.
  if (out.step && !*out.step && gone(out.step->error())) forget();
  tail.guard.release();
  co_return out;
}

}  // namespace ks_daw::link

#pragma GCC diagnostic pop
