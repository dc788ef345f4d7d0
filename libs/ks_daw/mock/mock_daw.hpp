// ks_daw/mock/mock_daw.hpp: MockDaw, a workstation held in memory. Everything above the adapter
// (polling, navigation, spotting with fades) runs against a fixed demo session without Pro Tools;
// spots are planned with the live adapter's own planner, so a refused spot is refused the same
// way. Development scenarios and tests switch in a failure or a fades delay and read the calls;
// the program itself offers no operation for them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ks_daw/adapter.hpp"
#include "ks_daw/types.hpp"
#include "ks_runtime/clock.hpp"

namespace ks_daw::mock {

// The id of the demo track "SFX 3", in the workstation's track-id form.
inline constexpr std::string_view kSfx3Id = "{5f1c0a3e-9b7d4e21-a6c83f05-d2e4b719}";
inline constexpr std::uint64_t kDemoCursor = 173391360;  // 01:00:12:08 at 25 fps, 48 kHz

// The simulated failures; each gives what the live adapter reports in that situation.
struct Disconnected {
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct NoSession {
  friend bool operator==(const NoSession&, const NoSession&) = default;
};
struct OldVersion {
  HostVersion found;
  friend bool operator==(const OldVersion&, const OldVersion&) = default;
};
struct Shuffle {
  friend bool operator==(const Shuffle&, const Shuffle&) = default;
};
struct SpotRefused {
  std::string text;
  friend bool operator==(const SpotRefused&, const SpotRefused&) = default;
};
struct FadesRefused {
  std::string text;
  friend bool operator==(const FadesRefused&, const FadesRefused&) = default;
};
using MockFailure = std::variant<Disconnected, NoSession, OldVersion, Shuffle, SpotRefused, FadesRefused>;

// One recorded call.
namespace call {
// clang-format off
struct Connect { friend bool operator==(const Connect&, const Connect&) = default; };
struct SessionPath { friend bool operator==(const SessionPath&, const SessionPath&) = default; };
struct Cursor { friend bool operator==(const Cursor&, const Cursor&) = default; };
struct TargetTrack { friend bool operator==(const TargetTrack&, const TargetTrack&) = default; };
struct Prepare { friend bool operator==(const Prepare&, const Prepare&) = default; };
struct Occupied { friend bool operator==(const Occupied&, const Occupied&) = default; };
struct Spot { std::shared_ptr<const SpotRequest> request; };
struct Fades { FadeJob job; friend bool operator==(const Fades&, const Fades&) = default; };
struct RestoreSelection {
  std::uint64_t in_time = 0;
  std::uint64_t out_time = 0;
  friend bool operator==(const RestoreSelection&, const RestoreSelection&) = default;
};
struct TrackList { friend bool operator==(const TrackList&, const TrackList&) = default; };
struct SelectedTracks { friend bool operator==(const SelectedTracks&, const SelectedTracks&) = default; };
struct SelectTrack { std::string name; friend bool operator==(const SelectTrack&, const SelectTrack&) = default; };
struct ClipBoundaries { friend bool operator==(const ClipBoundaries&, const ClipBoundaries&) = default; };
// clang-format on
}  // namespace call
using MockCall = std::variant<call::Connect, call::SessionPath, call::Cursor, call::TargetTrack, call::Prepare,
                              call::Occupied, call::Spot, call::Fades, call::RestoreSelection, call::TrackList,
                              call::SelectedTracks, call::SelectTrack, call::ClipBoundaries>;

struct MockState {
  DawSession session;
  std::vector<TrackRef> selected;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> clips;  // spotted ranges, session samples
  std::optional<MockFailure> failure;
  std::vector<MockCall> calls;  // in arrival order, never trimmed
  std::vector<NavTrack> tracks;
  TimelineSelection cursor;
  ks_runtime::Clock::duration fade_delay{0};

  // The demo session "/Sessions/Demo/Demo.ptx", its ten tracks, "SFX 3" selected.
  [[nodiscard]] static MockState demo();
};

// The ten demo tracks in index order.
[[nodiscard]] std::vector<NavTrack> demo_tracks();

class MockDaw final : public DawAdapter {
 public:
  // A delayed `fades` waits on `clock`, which must outlive every call.
  explicit MockDaw(std::shared_ptr<const ks_runtime::Clock> clock);

  // Replaces the session; a builder step right after construction.
  MockDaw& with_session(DawSession session);

  // For development scenarios and tests only.
  void set_failure(std::optional<MockFailure> failure);
  void set_fade_delay(ks_runtime::Clock::duration delay);
  [[nodiscard]] std::vector<MockCall> calls() const;

  [[nodiscard]] DawResult<DawSession> connect() const override;
  [[nodiscard]] DawResult<std::string> session_path() const override;
  [[nodiscard]] DawResult<TimelineSelection> cursor() const override;
  [[nodiscard]] DawResult<TrackRef> target_track() const override;
  [[nodiscard]] DawResult<Preparation> prepare() const override;
  [[nodiscard]] DawResult<std::vector<TimelineRange>> occupied(TrackRef track) const override;
  [[nodiscard]] DawResult<SpotResult> spot(SpotRequest request) const override;
  [[nodiscard]] DawResult<std::vector<std::string>> fades(FadeJob job) const override;
  [[nodiscard]] DawResult<void> restore_selection(std::uint64_t in_time, std::uint64_t out_time) const override;
  [[nodiscard]] DawResult<std::vector<NavTrack>> track_list() const override;
  [[nodiscard]] DawResult<std::vector<std::string>> selected_track_names() const override;
  [[nodiscard]] DawResult<std::vector<IndexedTrack>> selected_tracks_indexed() const override;
  [[nodiscard]] DawResult<void> select_track(std::string name) const override;
  [[nodiscard]] DawResult<std::vector<std::uint64_t>> clip_boundaries(std::string name) const override;

 private:
  void record(MockCall c) const;
  // The failure in force that stops every operation, as its error.
  [[nodiscard]] std::expected<void, DawError> check() const;
  [[nodiscard]] std::expected<TrackRef, DawError> pick() const;
  // record, then check: the prologue of every operation.
  [[nodiscard]] std::expected<void, DawError> enter(MockCall c) const;

  std::shared_ptr<const ks_runtime::Clock> clock_;
  mutable std::mutex mutex_;
  mutable MockState state_;
};

}  // namespace ks_daw::mock
