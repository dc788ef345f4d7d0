/*
 * Answers the workstation calls from one in-memory state behind a mutex. Each operation passes
 * through enter, which logs the call and applies the failures that stop everything; the other
 * three failures are looked at in prepare, spot and fades themselves. A successful spot adds its
 * range to the clip list that prepare, occupied and clip_boundaries read later, and the track
 * selection decides what prepare and target_track answer. The helpers record, check and pick lock
 * the mutex themselves, so they must be called without it held.
 */
#include "ks_daw/mock/mock_daw.hpp"

#include <algorithm>

#include "ks_daw/protools/commands.hpp"
#include "ks_daw/protools/steps.hpp"

namespace ks_daw::mock {

namespace {

// Tracks are visible and open unless told otherwise. Index 2 gets the id "{mock-2}"; index 4 gets
// the published constant, so callers can name that track by id.
NavTrack demo(std::uint32_t index, std::string name, std::string kind, TrackFormat format,
              std::optional<std::string> parent, bool hidden = false, bool open = true) {
  std::string id = index == 4 ? std::string(kSfx3Id) : "{mock-" + std::to_string(index) + "}";
  return NavTrack{std::move(id),     std::move(name), std::move(kind), std::nullopt, std::move(parent),
                  std::move(format), index,           hidden,          open};
}

TrackRef ref_of(const NavTrack& t) { return TrackRef{t.id, t.name, t.color, t.format}; }

}  // namespace

std::vector<NavTrack> demo_tracks() {
  const auto none = TrackFormat::other("TFormat_None");
  // Parents are given by name and must match a folder's name here. Track 5 is hidden, and track 10
  // lies inside the closed folder 9.
  return {
      demo(1, "FX", "BasicFolder", none, std::nullopt),
      demo(2, "SFX 1", "Audio", TrackFormat::mono(), "FX"),
      demo(3, "SFX 2", "Audio", TrackFormat::stereo(), "FX"),
      demo(4, "SFX 3", "Audio", TrackFormat::stereo(), "FX"),
      demo(5, "SFX old", "Audio", TrackFormat::stereo(), "FX", true),
      demo(6, "SFX 4", "Audio", TrackFormat::stereo(), "FX"),
      demo(7, "Ambience", "Audio", TrackFormat::five_one(), std::nullopt),
      demo(8, "Music Bus", "Aux", TrackFormat::stereo(), std::nullopt),
      demo(9, "Archive", "BasicFolder", none, std::nullopt, false, false),
      demo(10, "Old take", "Audio", TrackFormat::mono(), "Archive"),
  };
}

MockState MockState::demo() {
  MockState s;
  // kDemoCursor depends on these rates: 173391360 / 48000 is 3612.32 s, and the 0.32 s are 8
  // frames at 25 fps. Change a rate and the same position reads as another timecode.
  s.session = DawSession{"/Sessions/Demo/Demo.ptx", 48000, 24, 25.0, HostVersion{2026, 4, 0}};
  s.tracks = demo_tracks();
  // Position 3 is the track with index 4, since the indexes start at 1. The tracks must be filled
  // in before this line.
  s.selected = {ref_of(s.tracks[3])};
  // Equal ends make this a bare cursor, not a range.
  s.cursor = TimelineSelection{kDemoCursor, kDemoCursor};
  return s;
}

MockDaw::MockDaw(std::shared_ptr<const ks_runtime::Clock> clock)
    : clock_(std::move(clock)), state_(MockState::demo()) {}

// Only the session changes; the demo tracks, selection and cursor stay.
MockDaw& MockDaw::with_session(DawSession session) {
  const std::lock_guard lock(mutex_);
  state_.session = std::move(session);
  return *this;
}

// One failure is in force at a time: a new one replaces the last, and nullopt clears it.
void MockDaw::set_failure(std::optional<MockFailure> failure) {
  const std::lock_guard lock(mutex_);
  state_.failure = std::move(failure);
}

// A fades call reads the delay once, before it waits, so a change does not reach a call already
// waiting.
void MockDaw::set_fade_delay(ks_runtime::Clock::duration delay) {
  const std::lock_guard lock(mutex_);
  state_.fade_delay = delay;
}

// Returns a copy, so the caller can read it while further calls are being logged.
std::vector<MockCall> MockDaw::calls() const {
  const std::lock_guard lock(mutex_);
  return state_.calls;
}

void MockDaw::record(MockCall c) const {
  const std::lock_guard lock(mutex_);
  state_.calls.push_back(std::move(c));
}

// Shuffle, SpotRefused and FadesRefused fall through to success here. With Shuffle set, for
// instance, connect still answers and prepare is the call that fails.
std::expected<void, DawError> MockDaw::check() const {
  const std::lock_guard lock(mutex_);
  if (!state_.failure) return {};
  const auto& f = *state_.failure;
  if (std::holds_alternative<Disconnected>(f)) {
    return std::unexpected(DawError::not_running("мок: соединение отключено"));
  }
  if (std::holds_alternative<NoSession>(f)) return std::unexpected(DawError::no_session());
  if (const auto* old = std::get_if<OldVersion>(&f)) {
    return std::unexpected(DawError::old_version(old->found, HostVersion{2025, 6, 0}));
  }
  return {};
}

// Holds no lock of its own: both helpers take the mutex, and a std::mutex must not be locked twice
// by one thread.
std::expected<void, DawError> MockDaw::enter(MockCall c) const {
  // Recorded first, so that a failed call is in the log too.
  record(std::move(c));
  return check();
}

// Exactly one selected track will do. None is an error, and two or more give an error that lists
// all their names.
std::expected<TrackRef, DawError> MockDaw::pick() const {
  const std::lock_guard lock(mutex_);
  if (state_.selected.empty()) return std::unexpected(DawError::no_track_selected());
  if (state_.selected.size() > 1) {
    std::vector<std::string> names;
    for (const auto& t : state_.selected) names.push_back(t.name);
    return std::unexpected(DawError::too_many_tracks(std::move(names)));
  }
  return state_.selected.front();
}

// g++ 12 under ThreadSanitizer takes Asio's sized frame delete for a mismatch with its frame new
// (a known g++ false positive of -Wmismatched-new-delete on coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

DawResult<DawSession> MockDaw::connect() const {
  if (auto ok = enter(call::Connect{}); !ok) co_return std::unexpected(std::move(ok.error()));
  // Locked only after enter has returned, since enter locks too. The other operations keep this
  // order.
  const std::lock_guard lock(mutex_);
  co_return state_.session;
}

DawResult<std::string> MockDaw::session_path() const {
  if (auto ok = enter(call::SessionPath{}); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::lock_guard lock(mutex_);
  co_return state_.session.path.string();
}

DawResult<TimelineSelection> MockDaw::cursor() const {
  if (auto ok = enter(call::Cursor{}); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::lock_guard lock(mutex_);
  co_return state_.cursor;
}

DawResult<TrackRef> MockDaw::target_track() const {
  if (auto ok = enter(call::TargetTrack{}); !ok) co_return std::unexpected(std::move(ok.error()));
  // No lock here, because pick takes it.
  co_return pick();
}

DawResult<Preparation> MockDaw::prepare() const {
  if (auto ok = enter(call::Prepare{}); !ok) co_return std::unexpected(std::move(ok.error()));
  {
    // The enclosing block releases the mutex before pick locks it again; without the block this
    // thread would lock it twice.
    const std::lock_guard lock(mutex_);
    if (state_.failure && std::holds_alternative<Shuffle>(*state_.failure)) {
      co_return std::unexpected(DawError::shuffle());
    }
  }
  auto track = pick();
  if (!track) co_return std::unexpected(std::move(track.error()));
  const std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& t : state_.selected) names.push_back(t.name);
  // The last field stays false until a first spot lands, and while it is false the link does not
  // ask for occupied ranges.
  co_return Preparation{SpotTarget{std::move(*track), std::move(names)}, state_.cursor, !state_.clips.empty()};
}

// There is one clip list for the whole session, so the track is not looked at: a range spotted on
// one track is answered for another too. Ranges come in the order they were spotted, not sorted.
DawResult<std::vector<TimelineRange>> MockDaw::occupied(TrackRef) const {
  if (auto ok = enter(call::Occupied{}); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::lock_guard lock(mutex_);
  std::vector<TimelineRange> out;
  for (const auto& [s, e] : state_.clips) out.push_back(TimelineRange{s, e});
  co_return out;
}

DawResult<SpotResult> MockDaw::spot(SpotRequest request) const {
  // The log shares one immutable copy of the request, so copies of the log point at the same
  // object, while the request itself is still used below.
  auto shared = std::make_shared<const SpotRequest>(request);
  if (auto ok = enter(call::Spot{std::move(shared)}); !ok) co_return std::unexpected(std::move(ok.error()));
  // Planned before the state is touched, so a request the planner refuses leaves the clip list
  // alone. Its error also wins over a simulated refusal.
  auto planned = protools::steps::spot_steps(request);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  {
    const std::lock_guard lock(mutex_);
    if (state_.failure) {
      if (const auto* refused = std::get_if<SpotRefused>(&*state_.failure)) {
        co_return std::unexpected(DawError::command(refused->text,
                                                    protools::commands::name(protools::commands::spot_clips_by_id),
                                                    protools::commands::spot_clips_by_id));
      }
    }
    // Reached only when nothing refused the spot; from now on the range counts as occupied.
    state_.clips.emplace_back(planned->start, planned->end);
  }
  SpotResult out;
  // One id per channel: a stereo request gives mock-clip-0 and mock-clip-1. Numbering restarts
  // with each spot, so ids do not tell two spots apart.
  for (std::uint16_t i = 0; i < request.channels; ++i) out.clip_ids.push_back("mock-clip-" + std::to_string(i));
  out.fades = std::move(planned->fades);
  out.target = SpotTarget{request.target, {}};
  out.start = planned->start;
  out.end = planned->end;
  out.trimmed_before = planned->trimmed_before;
  out.trimmed_after = planned->trimmed_after;
  out.blocked = planned->blocked;
  out.placed_start = planned->start;
  // The comparison guards the unsigned subtraction: 48000 to 96000 gives 48000, and an end at or
  // before the start gives 0 instead of wrapping round.
  out.placed_len = planned->end > planned->start ? planned->end - planned->start : 0;
  out.step_count = planned->steps.size();
  if (request.fill) {
    const auto& f = *request.fill;
    out.fill = SpotFill{f.range_start, f.range_end, f.copies.size(), f.uncovered};
  }
  co_return out;
}

DawResult<std::vector<std::string>> MockDaw::fades(FadeJob job) const {
  if (auto ok = enter(call::Fades{std::move(job)}); !ok) co_return std::unexpected(std::move(ok.error()));
  // Both settings are copied out under the lock so that the mutex is free during the sleep. A
  // coroutine may resume on another thread, and a std::mutex must be unlocked by the thread that
  // locked it.
  ks_runtime::Clock::duration delay{0};
  std::optional<std::string> refused;
  {
    const std::lock_guard lock(mutex_);
    delay = state_.fade_delay;
    if (state_.failure) {
      if (const auto* f = std::get_if<FadesRefused>(&*state_.failure)) refused = f->text;
    }
  }
  // The kit's timer suspends this task only; no runtime thread waits meanwhile.
  if (delay > ks_runtime::Clock::duration::zero()) co_await clock_->sleep_for(delay);
  std::vector<std::string> warnings;
  // A refusal comes back as a warning in a successful answer, not as an error, and only after the
  // delay.
  if (refused) warnings.push_back("CreateFadesBasedOnPreset: " + *refused);
  co_return warnings;
}

DawResult<void> MockDaw::restore_selection(std::uint64_t in_time, std::uint64_t out_time) const {
  if (auto ok = enter(call::RestoreSelection{in_time, out_time}); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::lock_guard lock(mutex_);
  // Stored as given, with no check that the ends are in order; the next cursor or prepare call
  // answers this pair.
  state_.cursor = TimelineSelection{in_time, out_time};
  co_return std::expected<void, DawError>();
}

DawResult<std::vector<NavTrack>> MockDaw::track_list() const {
  if (auto ok = enter(call::TrackList{}); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::lock_guard lock(mutex_);
  co_return state_.tracks;
}

DawResult<std::vector<std::string>> MockDaw::selected_track_names() const {
  if (auto ok = enter(call::SelectedTracks{}); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& t : state_.selected) names.push_back(t.name);
  co_return names;
}

DawResult<std::vector<IndexedTrack>> MockDaw::selected_tracks_indexed() const {
  // Logs the same call as selected_track_names, so the log does not tell the two apart.
  if (auto ok = enter(call::SelectedTracks{}); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::lock_guard lock(mutex_);
  std::vector<IndexedTrack> out;
  for (const auto& t : state_.selected) {
    // Matched by name, first hit wins. A selected track missing from the list is kept with no
    // index, so the answer is as long as the selection.
    const auto it = std::ranges::find(state_.tracks, t.name, &NavTrack::name);
    out.emplace_back(t.name, it == state_.tracks.end() ? std::nullopt : std::optional<std::uint32_t>(it->index));
  }
  co_return out;
}

DawResult<void> MockDaw::select_track(std::string name) const {
  if (auto ok = enter(call::SelectTrack{name}); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::lock_guard lock(mutex_);
  // Hidden tracks are found as well. An unknown name returns below with the old selection still in
  // place.
  const auto it = std::ranges::find(state_.tracks, name, &NavTrack::name);
  if (it == state_.tracks.end()) {
    co_return std::unexpected(DawError::command("мок: нет дорожки «" + name + "»",
                                                protools::commands::name(protools::commands::select_tracks_by_name),
                                                protools::commands::select_tracks_by_name));
  }
  // Replaces the whole selection, so pick finds exactly one track afterwards.
  state_.selected = {ref_of(*it)};
  co_return std::expected<void, DawError>();
}

DawResult<std::vector<std::uint64_t>> MockDaw::clip_boundaries(std::string) const {
  if (auto ok = enter(call::ClipBoundaries{}); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  for (const auto& [s, e] : state_.clips) {
    out.push_back(s);
    out.push_back(e);
  }
  // unique drops only adjacent repeats, so the sort must come first. Clips 100 to 200 and 200 to
  // 300 give 100, 200, 200, 300, and then 100, 200, 300.
  std::ranges::sort(out);
  const auto dup = std::ranges::unique(out);
  out.erase(dup.begin(), dup.end());
  co_return out;
}

#pragma GCC diagnostic pop

}  // namespace ks_daw::mock
