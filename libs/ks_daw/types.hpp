// ks_daw/types.hpp: the records the workstation link speaks: the open session, its tracks,
// selections and fades, one spot's request and result, and what preparing a spot found. Both
// adapters (live and mock), the link and the application's spot and joystick tasks exchange
// these; none is serialised except NeighbourPolicy. All timeline positions and lengths are
// session samples counted from the session start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ks_core/json_write.hpp"
#include "ks_daw/error.hpp"
#include "ks_daw/host_version.hpp"
#include "ks_spot/fill.hpp"
#include "ks_spot/plan.hpp"

namespace ks_daw::types {

// The session open in the workstation.
struct DawSession {
  std::filesystem::path path;  // the session file
  std::uint32_t sample_rate = 0;
  std::uint16_t bit_depth = 0;
  double frame_rate = 0;  // timecode frames per second; 0 when it could not be read
  HostVersion host;

  // The file stem of `path` as lossy UTF-8 (".ptx" is its own stem); "" when the path has no
  // file name (empty, the root, or ending in "..").
  [[nodiscard]] std::string name() const;
  // The folder of `path` joined with "Audio Files": where rendered spot files go. A path that is
  // empty, relative or the root alone names no folder of the session, and is refused as
  // bad_session_path rather than guessed from the working folder.
  [[nodiscard]] std::expected<std::filesystem::path, DawError> audio_files_dir() const;
  friend bool operator==(const DawSession&, const DawSession&) = default;
};

// A track's channel layout as the workstation names it.
struct TrackFormat {
  enum class Kind { mono, stereo, five_one, other };
  Kind kind = Kind::other;
  std::string text;  // only for other: the workstation's text as it came

  [[nodiscard]] static TrackFormat mono() { return {Kind::mono, {}}; }
  [[nodiscard]] static TrackFormat stereo() { return {Kind::stereo, {}}; }
  [[nodiscard]] static TrackFormat five_one() { return {Kind::five_one, {}}; }
  [[nodiscard]] static TrackFormat other(std::string text) { return {Kind::other, std::move(text)}; }

  // "TFormat_Mono", "TFormat_Stereo", "TFormat_5_1" exactly (case and blanks count); any other
  // text, the empty one too, is other holding it.
  [[nodiscard]] static TrackFormat parse(std::string_view text);
  // "моно", "стерео", "5.1"; other: its text without one leading "TFormat_".
  [[nodiscard]] std::string label() const;
  // 1, 2 or 6; none for other.
  [[nodiscard]] std::optional<std::uint16_t> channels() const noexcept;

  friend bool operator==(const TrackFormat&, const TrackFormat&) = default;
};

// The track a spot goes to.
struct TrackRef {
  std::string id;  // the workstation's track id
  std::string name;
  std::optional<std::string> color;
  TrackFormat format;
  friend bool operator==(const TrackRef&, const TrackRef&) = default;
};

// One entry of the session's track list, as navigation sees it.
struct NavTrack {
  std::string id;
  std::string name;
  std::string kind;  // the track type without "TType_": "Audio", "Aux", "BasicFolder" …
  std::optional<std::string> color;
  std::optional<std::string> parent;  // the enclosing folder track's name
  TrackFormat format;
  std::uint32_t index = 0;  // as reported, else the 1-based position in the list
  bool hidden = false;
  bool open = false;  // an expanded folder

  // The spot target for an audio track (kind exactly "Audio"); not_audio_track naming it otherwise.
  [[nodiscard]] std::expected<TrackRef, DawError> target() const;
  friend bool operator==(const NavTrack&, const NavTrack&) = default;
};

// The result of one navigation step.
struct Moved {
  NavTrack track;          // now selected
  std::int32_t steps = 0;  // as asked: negative upwards
  friend bool operator==(const Moved&, const Moved&) = default;
};
struct CursorMoved {
  std::uint64_t position = 0;
  std::int32_t steps = 0;  // negative for steps to the left
  friend bool operator==(const CursorMoved&, const CursorMoved&) = default;
};
struct Edge {  // nothing lies in that direction; nothing was changed
  friend bool operator==(const Edge&, const Edge&) = default;
};
using NavOutcome = std::variant<Moved, CursorMoved, Edge>;

// Navigation steps asked for and not yet made, kept by the link.
struct NavPending {
  std::int32_t tracks_pending = 0;
  std::int32_t boundaries_pending = 0;
  bool tracks_in_flight = false;
  bool boundaries_in_flight = false;
  friend bool operator==(const NavPending&, const NavPending&) = default;
};

// The workstation's timeline selection; in_time == out_time is the plain cursor.
struct TimelineSelection {
  std::uint64_t in_time = 0;
  std::uint64_t out_time = 0;
  friend bool operator==(const TimelineSelection&, const TimelineSelection&) = default;
};

// Samples that existing clips cover on a track, end exclusive.
struct TimelineRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const TimelineRange&, const TimelineRange&) = default;
};

// What a spot does with clips already where the new one goes: trim keeps clear of them (a single
// clip is shortened, a fill over them refused), overlay places over them. JSON "trim", "overlay".
enum class NeighbourPolicy { trim, overlay };

[[nodiscard]] std::string_view name(NeighbourPolicy p) noexcept;
void write(ks_core::json::Writer& w, NeighbourPolicy p);
// A name or {"name": null}: wrong_type for any other form, invalid_value listing "trim",
// "overlay" for an unknown name.
[[nodiscard]] std::expected<NeighbourPolicy, ks_core::json::JsonError> neighbour_policy_from_json(
    const ks_core::json::Value& v);

enum class FadeKind : std::uint8_t { in = 0, out = 1, cross = 2 };
[[nodiscard]] std::string_view name(FadeKind k) noexcept;  // "in", "out", "cross"

// One fade to make once the clip is in place.
struct FadeOp {
  std::optional<std::string> preset;  // none: the workstation's last used fade settings
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  FadeKind kind = FadeKind::in;
  friend bool operator==(const FadeOp&, const FadeOp&) = default;
};

// The text FadeJob::presets lists for a fade without a preset.
inline constexpr std::string_view kLastUsedFade = "последние настройки";

// The fades a spot leaves to do.
struct FadeJob {
  std::optional<TimelineSelection> restore;  // put back after the fades
  std::vector<FadeOp> ops;                   // in the order they are made
  std::string track;                         // the track holding the new clip

  // The distinct preset names of `ops`, first seen first, a fade without one as kLastUsedFade;
  // names compare exactly.
  [[nodiscard]] std::vector<std::string> presets() const;
  friend bool operator==(const FadeJob&, const FadeJob&) = default;
};

// Everything one spot hands to the workstation. The builder steps consume the request and
// return it, so they chain: SpotRequest(file, 2, plan, track).with_fade_in_preset("A").
struct SpotRequest {
  std::optional<TimelineSelection> restore;  // set by the caller
  std::optional<ks_spot::fill::FillPlan> fill;
  std::filesystem::path file;  // the rendered WAVE file to import
  TrackRef target;
  std::vector<std::string> restore_tracks;  // tracks whose selection is put back after the spot
  std::vector<TimelineRange> occupied;      // clips already on the target, set by the caller
  std::optional<std::string> fade_in_preset;
  std::optional<std::string> fade_out_preset;
  std::optional<std::string> crossfade_preset;
  ks_spot::SpotPlan plan;
  std::uint16_t channels = 0;  // of the rendered sound
  NeighbourPolicy neighbours = NeighbourPolicy::trim;

  // No fill, nothing to restore, nothing occupied, no preset names, trim.
  SpotRequest(std::filesystem::path file, std::uint16_t channels, ks_spot::SpotPlan plan, TrackRef target);

  // Each replaces the field (dropping an earlier value).
  [[nodiscard]] SpotRequest with_fill(ks_spot::fill::FillPlan plan) &&;
  [[nodiscard]] SpotRequest restoring_tracks(std::vector<std::string> names) &&;
  [[nodiscard]] SpotRequest with_fade_in_preset(std::string_view name) &&;
  [[nodiscard]] SpotRequest with_fade_out_preset(std::string_view name) &&;
  [[nodiscard]] SpotRequest with_crossfade_preset(std::string_view name) &&;
};

// A target track with a list of texts: from `prepare`, the selected tracks' names; from the live
// `spot`, the step runner's warnings; empty from the mock.
struct SpotTarget {
  TrackRef track;
  std::vector<std::string> texts;
  friend bool operator==(const SpotTarget&, const SpotTarget&) = default;
};

// What a fill placed.
struct SpotFill {
  std::uint64_t range_start = 0;
  std::uint64_t range_end = 0;
  std::uint64_t copies = 0;
  std::uint64_t uncovered = 0;  // left empty at the range end
  friend bool operator==(const SpotFill&, const SpotFill&) = default;
};

struct SpotResult {
  std::optional<SpotFill> fill;  // for a fill only
  std::optional<FadeJob> fades;  // left to make
  std::vector<std::string> clip_ids;
  SpotTarget target;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t trimmed_before = 0;
  std::uint64_t trimmed_after = 0;
  bool blocked = false;  // the trim policy found no room
  std::uint64_t placed_start = 0;
  std::uint64_t placed_len = 0;  // end − start, 0 when end lies before start
  std::uint64_t step_count = 0;
  std::uint64_t spotted_ms = 0;  // from the run's start to the last placement
  friend bool operator==(const SpotResult&, const SpotResult&) = default;
};

// What `prepare` found: where the spot goes and what to put back afterwards.
struct Preparation {
  SpotTarget target;  // texts: the explicitly selected tracks' names, in track-list order
  TimelineSelection selection;
  bool may_hold_clips = true;  // false only when the track says it holds none
  friend bool operator==(const Preparation&, const Preparation&) = default;
};

}  // namespace ks_daw::types

namespace ks_daw {
using types::CursorMoved;
using types::DawSession;
using types::Edge;
using types::FadeJob;
using types::FadeKind;
using types::FadeOp;
using types::Moved;
using types::NavOutcome;
using types::NavPending;
using types::NavTrack;
using types::NeighbourPolicy;
using types::Preparation;
using types::SpotFill;
using types::SpotRequest;
using types::SpotResult;
using types::SpotTarget;
using types::TimelineRange;
using types::TimelineSelection;
using types::TrackFormat;
using types::TrackRef;
}  // namespace ks_daw
