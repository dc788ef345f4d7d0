// contract/dto_results.hpp: the command results and event payloads the shell owns. Each record writes
// its keys in one fixed order, compactly; a key that may be absent is always written (null when
// absent) and a number that is not finite is written as null, so the page never meets a missing
// key or a null where it expects a number without seeing it in these forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ks_core/channels.hpp"
#include "ks_core/json_write.hpp"
#include "ks_core/model.hpp"

namespace ks_daw::link {
struct NotRunning;
struct NoSession;
struct Failed;
struct Connected;
}  // namespace ks_daw::link

namespace kestrun::dto {

using ks_core::json::Writer;

// What the desktop can open, so that the page offers only buttons that work. While `searching`,
// the two say what was found so far, and "desktop://programs" brings the rest.
struct DesktopOffer {
  bool sound_settings = false;
  bool file_manager = false;
  bool searching = false;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const DesktopOffer&, const DesktopOffer&) = default;
};

// What the backend tells the page at start-up.
struct BackendInfo {
  std::string app_version;
  std::string build_commit;
  std::optional<std::string> ptsl_sdk;
  std::uint32_t ipc_version = 0;
  bool mock = false;
  // Coded message texts of the start-up failures, one a line, settings first; none when both opened.
  std::optional<std::string> startup_error;
  std::vector<std::string> startup_notices;
  // Written as null when no desktop services are hooked up: the page then offers every button.
  std::optional<DesktopOffer> desktop;

  // The build constants plus the three fields the application state keeps.
  [[nodiscard]] static BackendInfo current(bool mock, std::optional<std::string> startup_error,
                                           std::vector<std::string> startup_notices);
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const BackendInfo&, const BackendInfo&) = default;
};

enum class DawLinkState { disconnected, connecting, connected, session_closed, error };
[[nodiscard]] std::string_view name(DawLinkState s) noexcept;

// The workstation as the page shows it. Equality over all eleven fields decides whether a new
// poll is worth an event.
struct DawState {
  DawLinkState link = DawLinkState::disconnected;
  std::optional<std::string> session_name;
  std::uint32_t sample_rate = 0;
  std::uint16_t bit_depth = 0;
  double frame_rate = 0.0;
  std::uint64_t cursor = 0;
  std::uint64_t selection_end = 0;
  std::optional<std::string> track_color;
  std::optional<std::string> target_track;
  std::optional<std::string> track_error;
  std::optional<std::string> error;

  // What the page shows for one reading of the DAW link (the link's own status alias).
  [[nodiscard]] static DawState from_status(const std::variant<ks_daw::link::NotRunning, ks_daw::link::NoSession,
                                                               ks_daw::link::Failed, ks_daw::link::Connected>& status);
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const DawState&, const DawState&) = default;
};

// The repeat-fill part of a spot.
struct FillResult {
  std::uint64_t range_start = 0;
  std::uint64_t range_end = 0;
  std::uint64_t copies = 0;
  std::uint64_t short_by = 0;
  void write(Writer& w) const;
};

// The page's answer to a spot; the workstation side keeps its own record of the same name.
// Positions are session samples (`timeline_start`, `cursor`) or source samples (`rendered_*`).
struct SpotResult {
  std::uint64_t timeline_start = 0;
  std::uint64_t cursor = 0;
  std::uint32_t sample_rate = 0;
  double frame_rate = 0.0;
  std::uint64_t rendered_from = 0;
  std::uint64_t rendered_to = 0;
  std::string rendered_name;
  bool reused = false;
  std::string track_name;
  std::uint64_t trimmed_before = 0;
  std::uint64_t trimmed_after = 0;
  bool over_clip = false;
  std::vector<std::string> warnings;
  std::uint64_t placed_ms = 0;
  std::uint64_t total_ms = 0;
  bool fades_pending = false;
  std::optional<FillResult> fill;
  std::optional<std::string> moved_to;
  std::optional<ks_core::channels::ChannelFit> channel_fit;
  bool whole = false;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

// The outcome of a spot's fades follow-up.
struct SpotFades {
  std::uint64_t total = 0;
  std::vector<std::string> presets;
  std::vector<std::string> warnings;
  std::uint64_t took_ms = 0;
  std::optional<std::string> moved_to;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

enum class JoyDirection { up, down, left, right };
enum class JoyOutcome { cursor, track, edge, folded, refused };
[[nodiscard]] std::string_view name(JoyDirection d) noexcept;
[[nodiscard]] std::string_view name(JoyOutcome o) noexcept;

struct JoystickResult {
  JoyDirection direction = JoyDirection::up;
  JoyOutcome outcome = JoyOutcome::refused;
  std::optional<std::string> track_name;
  std::optional<std::uint64_t> position;
  std::int32_t steps = 0;
  std::optional<std::string> message;
  std::uint64_t took_ms = 0;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

// `active`: at least one global key is registered.
struct GlobalJoystickStatus {
  bool active = false;
  std::vector<std::string> problems;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

// Loose files opened from outside the libraries (negative ids), and the coded texts of the paths
// that could not be opened.
struct ExternalOpened {
  std::vector<ks_core::model::SoundFile> files;
  std::vector<std::string> problems;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

struct ExportResult {
  std::string path;
  bool copied = false;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

struct CacheInfo {
  std::uint64_t details_bytes = 0;
  std::uint64_t sketches_bytes = 0;
  std::uint64_t limit_bytes = 0;
  std::string folder;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

// `kind` is "marker", "attack" or "peak"; `marker` names the marker when it is one.
struct SyncPoint {
  std::uint64_t sample = 0;
  std::string kind;
  std::optional<std::string> marker;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

struct AddedFolder {
  std::string path;
  bool queued = false;  // waits behind another scan rather than started at once
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

struct ScanProgress {
  std::optional<std::int64_t> library_id;
  std::string root_path;
  std::string phase;  // "walk", "headers", "covers", "done"
  std::uint64_t count = 0;
  std::uint64_t total_estimate = 0;
  std::optional<std::string> current;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

struct ScanDone {
  std::optional<std::int64_t> library_id;
  std::string root_path;
  std::string name;
  std::uint64_t found = 0;
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t marked_offline = 0;
  std::uint64_t errors = 0;
  std::uint64_t took_ms = 0;
  std::optional<std::string> error;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

struct SketchesProgress {
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  bool running = false;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

struct RootChange {
  std::int64_t library_id = 0;
  std::string name;
  std::string kind;  // "relocated" or "offline"
  std::optional<std::string> from;
  std::optional<std::string> to;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

struct PlaybackPosition {
  std::optional<std::int64_t> file_id;
  std::uint64_t position = 0;  // sample frame
  bool playing = false;
  bool ended = false;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const PlaybackPosition&, const PlaybackPosition&) = default;
};

enum class SpeechKind { listening, partial, final_text, stopped, error };
enum class SpeechProblem { denied, mic_denied, restricted, no_on_device_model, unavailable, unsupported, failed };
[[nodiscard]] std::string_view name(SpeechKind k) noexcept;
[[nodiscard]] std::string_view name(SpeechProblem p) noexcept;

struct SpeechEvent {
  SpeechKind kind = SpeechKind::stopped;
  std::optional<std::string> text;
  std::optional<SpeechProblem> problem;
  std::optional<std::string> detail;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const SpeechEvent&, const SpeechEvent&) = default;
};

}  // namespace kestrun::dto
