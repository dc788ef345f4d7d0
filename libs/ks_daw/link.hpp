// ks_daw/link.hpp: Link, the application's one handle on the workstation. It wraps the adapter
// chosen at start-up and adds what every caller needs around it: the connected session, the last
// target-track reading and the track list (caches, so a status poll costs one workstation call),
// the render cache, the workstation lock that keeps a spot and a joystick step from interleaving,
// and track and clip-boundary navigation.
//
// The application makes one Link and shares it (std::shared_ptr) between the status watch, the
// command tasks, the spot task with its fades follow-up, and the joystick. Every member may be
// called from any task at once; the link must outlive the tasks it returns. The caches sit under
// plain mutexes held only to copy or swap a value, never across a wait, so a poll never waits for
// a spot. Only `busy` is held across workstation calls.
//
//   auto guard = co_await link->busy()->lock();       // a spot, before its first call
//   ...                                                // place the clip
//   co_await link->finish({job, std::move(guard), end}, clock.sleep_for(deadline), after);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "ks_daw/adapter.hpp"
#include "ks_daw/error.hpp"
#include "ks_daw/link_spot.hpp"
#include "ks_daw/nav.hpp"
#include "ks_daw/spotter.hpp"
#include "ks_daw/types.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/mutex.hpp"
#include "ks_runtime/task.hpp"

namespace ks_daw::link {

inline constexpr std::string_view kLogTarget = "ks_daw::link";
// How long navigation trusts a cached track list.
inline constexpr std::chrono::milliseconds kTrackTtl = std::chrono::seconds(2);
// A full poll refreshes the track list while the last track step is younger than this.
inline constexpr std::chrono::milliseconds kNavWindow = std::chrono::seconds(60);

// The last target-track reading: the track, or the wire text of the error the reading gave.
using TargetReading = std::expected<TrackRef, std::string>;

// One status reading (poll). The page shows NotRunning as "disconnected", NoSession as
// "sessionClosed", Failed as "error" and Connected as "connected".
struct NotRunning {     // daw.notRunning and daw.notImplemented
  std::string message;  // the error's coded-message wire text
  friend bool operator==(const NotRunning&, const NotRunning&) = default;
};
struct NoSession {
  friend bool operator==(const NoSession&, const NoSession&) = default;
};
struct Failed {  // every other error
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Connected {
  DawSession session;
  TargetReading target;
  TimelineSelection cursor;
  friend bool operator==(const Connected&, const Connected&) = default;
};
using LinkStatus = std::variant<NotRunning, NoSession, Failed, Connected>;

// The status an error shows as; logged at debug level.
[[nodiscard]] LinkStatus status_of(const DawError& error);

// The track the workstation has selected: its name and index (when it gave one).
using CurrentTrack = IndexedTrack;

// What a spot leaves for finish once its clip is placed.
struct SpotTail {
  std::optional<FadeJob> fades;         // still to make
  ks_runtime::AsyncMutex::Guard guard;  // the link's busy lock, taken by the spot
  std::uint64_t position = 0;           // where "right" puts the cursor: the end of the clip or fill
};

// A placed spot: what to answer, and what is left for finish.
struct Spotted {
  SpotReport report;
  SpotTail tail;
};

// What finish did: its warnings (coded-message wire texts, in the order they arose) and the
// after-spot step's result (none when there was no step).
struct Finished {
  std::vector<std::string> warnings;
  std::optional<std::expected<NavOutcome, DawError>> step;
};

class Link {
 public:
  // Caches empty, lock free, nothing pending. The track lifetime and the navigation window run
  // on `clock`, which must outlive the link.
  Link(std::shared_ptr<const DawAdapter> adapter, std::shared_ptr<const ks_runtime::Clock> clock);
  explicit Link(std::shared_ptr<const DawAdapter> adapter);  // on the steady clock
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  [[nodiscard]] const DawAdapter& adapter() const noexcept { return *adapter_; }
  [[nodiscard]] const ks_runtime::Clock& clock() const noexcept { return *clock_; }
  // The workstation lock. A spot takes it before its first workstation call and hands the guard
  // to finish; a joystick pass takes it for one step. Never taken by poll.
  [[nodiscard]] const std::shared_ptr<ks_runtime::AsyncMutex>& busy() const noexcept { return busy_; }
  // The render cache; safe from any thread.
  [[nodiscard]] Spotter& spotter() const noexcept { return spotter_; }

  // ---- Session and status.

  // The cached session, else connects and caches it (logging "Pro Tools на связи"). A failed
  // connect is returned unchanged and leaves the caches as they were. A connect or a session
  // path read (here, in a full poll or before a spot) refused for another reason than a missing
  // Pro Tools or session (a reply it cannot take, such as an unknown sample rate or a path that
  // names no session file of the user's) is logged at warning level as "сессия не прочитана"
  // once while the same refusal keeps coming back poll after poll; another outcome ends the
  // series.
  [[nodiscard]] DawResult<DawSession> session() const;
  [[nodiscard]] std::optional<DawSession> cached() const;

  // One status reading; workstation errors become the error statuses. A light poll makes one
  // call (cursor) besides a connect when nothing is cached and reports the target stored by the
  // last full poll or track step. A full poll reads, in this order: the session path (a changed
  // one forgets everything and reconnects), the target track, the track list when none is cached
  // or a track step ran within the last 60 s, then the cursor. A not-running or no-session error
  // forgets the caches; a failed target reading or track list does not end the poll.
  [[nodiscard]] ks_runtime::Task<LinkStatus> poll(bool full) const;

  // Empties the session, target and track caches, so the next operation connects afresh.
  void forget() const;
  void store_tracks(std::vector<NavTrack> tracks) const;  // stamped with now
  [[nodiscard]] bool has_track_cache() const;
  [[nodiscard]] bool nav_recent() const;  // a track step within the last 60 s
  // Records the landed track as the target reading (a non-audio track as its error) and
  // returns Moved with it.
  NavOutcome moved_to(NavTrack track, std::int32_t steps) const;

  // The one selected track; daw.noTrackSelected for none, daw.tooManyTracks naming all of them.
  [[nodiscard]] DawResult<CurrentTrack> current_track() const;
  // Puts the timeline cursor at `position` (an empty selection there): CursorMoved with 1 step.
  [[nodiscard]] DawResult<NavOutcome> cursor_to(std::uint64_t position) const;

  // ---- Navigation. Each step expects the caller to hold `busy`.

  // The current track with the track list: the cached list while younger than 2 s and holding
  // that track (by name, and by index when the workstation gave one), else a fresh one, stored.
  [[nodiscard]] DawResult<std::tuple<std::string, std::optional<std::uint32_t>, std::vector<NavTrack>>>
  current_and_tracks() const;
  // Selects the track `steps` visible places away (audio_only: the nearest audio track in that
  // direction, whatever the size); Edge when there is none. A failed selection is retried once
  // on a fresh track list.
  [[nodiscard]] DawResult<NavOutcome> step_track(std::int32_t steps, bool audio_only) const;
  // Moves the cursor `steps` clip boundaries along the current track; Edge when none lies there.
  [[nodiscard]] DawResult<NavOutcome> step_boundary(std::int32_t steps) const;
  // One joystick press. Presses on an axis while its series runs are summed and made as one
  // step when the running one is done; such a press answers none. The press that started the
  // series answers the result of its last step (none when the presses cancelled out). Each step
  // takes `busy`; not-running and no-session errors forget the caches.
  [[nodiscard]] ks_runtime::Task<std::optional<std::expected<NavOutcome, DawError>>> nudge(nav::Direction d) const;

  // ---- The spot.

  // Takes `busy`, makes sure of the session (a cached one only after one read of the session
  // path shows it still open; another path connects afresh, reading rate, bit depth and frame
  // rate as a full poll does, and a refused read refuses the spot), prepares the workstation, resolves the job's
  // channels, lets `planning` plan, then renders through `render` (or reuses an earlier file)
  // while asking for the clips already on the target track (only with the trim policy on a
  // track that may hold clips), and places the clip. The lock goes to the tail on success and
  // is released on any failure; a not-running or no-session error forgets the caches first. A
  // failed render is daw.render carrying its text; a render that succeeded stays cached whatever
  // fails after it. Logs "спот" (info) and "укладка среди соседей" (debug).
  [[nodiscard]] ks_runtime::Task<std::expected<Spotted, DawError>> spot(SpotJob job, Planning planning,
                                                                        RenderStep render) const;

  // ---- The spot's tail.

  // Makes the pending fades, bounded by `deadline`, puts the selection back to the job's
  // restore pair, then takes the after-spot step ("down"/"up": the nearest audio track, "right":
  // the cursor to the tail's position). Never fails: fades that fail or miss the deadline and a
  // selection not put back become warnings; no fade command is sent after the deadline. Fades
  // that end in the same instant as the deadline count as finished. The busy lock is released
  // when it ends, or when the task is dropped.
  [[nodiscard]] ks_runtime::Task<Finished> finish(SpotTail tail, ks_runtime::Task<void> deadline,
                                                  AfterSpot after) const;

 private:
  // Starts or ends the series of one logged refusal (see session); `error` null: a success.
  void note_refusal(const DawError* error) const;
  // The session a spot may go to (see spot).
  [[nodiscard]] DawResult<DawSession> open_session() const;
  // The fades of `job` against `deadline`, then the selection put back; their warnings.
  [[nodiscard]] ks_runtime::Task<std::vector<std::string>> run_fades(FadeJob job,
                                                                     ks_runtime::Task<void> deadline) const;

  // Set once, then read-only.
  std::shared_ptr<const DawAdapter> adapter_;
  std::shared_ptr<const ks_runtime::Clock> clock_;
  std::shared_ptr<ks_runtime::AsyncMutex> busy_;

  // Each under its own mutex, held only for a copy, a swap or a comparison; never two at once.
  mutable std::mutex session_mutex_;
  mutable std::optional<DawSession> session_;
  mutable std::mutex status_mutex_;
  mutable std::optional<TargetReading> status_;
  mutable std::mutex tracks_mutex_;
  mutable std::optional<std::pair<ks_runtime::Clock::time_point, std::vector<NavTrack>>> tracks_;
  mutable std::mutex nav_mutex_;
  mutable NavPending nav_;
  mutable std::mutex last_nav_mutex_;
  mutable std::optional<ks_runtime::Clock::time_point> last_nav_;  // never cleared
  // The display text of the connect refusal last logged; cleared by a connect that ends otherwise.
  mutable std::mutex refusal_mutex_;
  mutable std::optional<std::string> refusal_;

  mutable Spotter spotter_;  // has its own lock
};

}  // namespace ks_daw::link

namespace ks_daw {
using link::Finished;
using link::Link;
using link::LinkStatus;
using link::Spotted;
using link::SpotTail;
}  // namespace ks_daw
