// ks_daw/adapter.hpp: DawAdapter, the one interface behind which a workstation backend sits (the
// live Pro Tools adapter and the mock workstation). The link, the status watch and the spot and
// joystick tasks hold one adapter through a std::shared_ptr<const DawAdapter> and call it from
// several tasks at once: every operation is const and an implementation must allow concurrent
// calls. Keeping a spot and a joystick step from interleaving is the link's lock, not the
// adapter's.
//
// Operations are coroutines, started when awaited. Arguments are taken by value so that a call
// never refers to the caller's objects after it was made. A workstation that is gone answers
// daw.notRunning, a closed session daw.noSession.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ks_daw/error.hpp"
#include "ks_daw/types.hpp"
#include "ks_runtime/task.hpp"

namespace ks_daw::adapter {

template <class T>
using DawResult = ks_runtime::Task<std::expected<T, DawError>>;

// A selected track's name and the index the workstation gave it, if any.
using IndexedTrack = std::pair<std::string, std::optional<std::uint32_t>>;

// The operations in their fixed slot order; both backends supply them in this order.
class DawAdapter {
 public:
  virtual ~DawAdapter() = default;

  // 1. Registers, checks the host version and reads the session's facts.
  [[nodiscard]] virtual DawResult<DawSession> connect() const = 0;
  // 2. The open session's file path as the workstation reports it.
  [[nodiscard]] virtual DawResult<std::string> session_path() const = 0;
  // 3. The timeline selection.
  [[nodiscard]] virtual DawResult<TimelineSelection> cursor() const = 0;
  // 4. The one selected audio track.
  [[nodiscard]] virtual DawResult<TrackRef> target_track() const = 0;
  // 5. Target, selection, explicitly selected names and whether the target may hold clips;
  //    daw.shuffle in Shuffle edit mode.
  [[nodiscard]] virtual DawResult<Preparation> prepare() const = 0;
  // 6. The clip ranges on that track, sorted and merged.
  [[nodiscard]] virtual DawResult<std::vector<TimelineRange>> occupied(TrackRef track) const = 0;
  // 7. Imports, creates and places the clip.
  [[nodiscard]] virtual DawResult<SpotResult> spot(SpotRequest request) const = 0;
  // 8. Makes the fades; the warnings as coded-message wire texts.
  [[nodiscard]] virtual DawResult<std::vector<std::string>> fades(FadeJob job) const = 0;
  // 9. Sets the timeline selection (in == out moves the cursor).
  [[nodiscard]] virtual DawResult<void> restore_selection(std::uint64_t in_time, std::uint64_t out_time) const = 0;
  // 10. All tracks in session order.
  [[nodiscard]] virtual DawResult<std::vector<NavTrack>> track_list() const = 0;
  // 11. The explicitly selected tracks' names.
  [[nodiscard]] virtual DawResult<std::vector<std::string>> selected_track_names() const = 0;
  // 12. The explicitly selected tracks with their indices.
  [[nodiscard]] virtual DawResult<std::vector<IndexedTrack>> selected_tracks_indexed() const = 0;
  // 13. Makes that track the only selected one.
  [[nodiscard]] virtual DawResult<void> select_track(std::string name) const = 0;
  // 14. Every clip start and end on that track, ascending, each once.
  [[nodiscard]] virtual DawResult<std::vector<std::uint64_t>> clip_boundaries(std::string name) const = 0;
};

}  // namespace ks_daw::adapter

namespace ks_daw {
using adapter::DawAdapter;
using adapter::DawResult;
using adapter::IndexedTrack;
}  // namespace ks_daw
