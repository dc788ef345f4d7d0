// ks_daw/protools/steps.hpp: a spot (or its fades) turned into the PTSL script that carries it
// out, before anything is sent. Planning is pure, so the live adapter and the mock run the very
// same plan, and a spot that cannot work is refused while the session is still untouched.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "ks_daw/error.hpp"
#include "ks_daw/protools/bodies.hpp"
#include "ks_daw/types.hpp"
#include "ks_spot/fill.hpp"
#include "ks_spot/plan.hpp"

namespace ks_daw::protools::steps {

// The rendered file to bring into the clip list.
struct ImportFile {
  std::vector<std::string> files;  // one entry: the file's path as text
  std::string destination;         // always empty
  friend bool operator==(const ImportFile&, const ImportFile&) = default;
};
struct CreateClips {
  std::vector<bodies::NewClip> clips;
  friend bool operator==(const CreateClips&, const CreateClips&) = default;
};
// The clip ids stay empty until the runner knows them.
struct SpotClips {
  std::vector<std::string> clip_ids;
  std::string track_id;
  std::uint64_t location = 0;
  bodies::SpotLocationType type = bodies::SpotLocationType::start;
  friend bool operator==(const SpotClips&, const SpotClips&) = default;
};
// One fill copy's placement; always aligned by its start.
struct SpotCopy {
  std::vector<std::string> clip_ids;
  std::string track_id;
  std::uint64_t location = 0;
  bodies::SpotLocationType type = bodies::SpotLocationType::start;
  std::uint64_t copy = 0;  // from 0, in timeline order
  friend bool operator==(const SpotCopy&, const SpotCopy&) = default;
};
struct SelectFadeRange {
  std::uint64_t in_time = 0;
  std::uint64_t out_time = 0;
  friend bool operator==(const SelectFadeRange&, const SelectFadeRange&) = default;
};
struct CreateFade {
  std::string preset;  // empty: the workstation's last used fade settings
  bool auto_adjust_bounds = true;
  friend bool operator==(const CreateFade&, const CreateFade&) = default;
};
struct RestoreTimeline {
  std::uint64_t in_time = 0;
  std::uint64_t out_time = 0;
  friend bool operator==(const RestoreTimeline&, const RestoreTimeline&) = default;
};
struct RestoreTracks {
  std::vector<std::string> names;
  std::string mode = "SMode_Replace";
  friend bool operator==(const RestoreTracks&, const RestoreTracks&) = default;
};

// What a step sends: the command's id, its name (static text) and the body.
struct StepBody {
  std::uint32_t id = 0;
  std::string_view name;
  std::string json;
  friend bool operator==(const StepBody&, const StepBody&) = default;
};

// One scripted command.
struct DawStep {
  std::variant<ImportFile, CreateClips, SpotClips, SpotCopy, SelectFadeRange, CreateFade, RestoreTimeline,
               RestoreTracks>
      step;

  // The command and its body; bad_response naming the command if the body cannot be written.
  [[nodiscard]] std::expected<StepBody, DawError> body_json() const;
  friend bool operator==(const DawStep&, const DawStep&) = default;
};

// The channel layout of the new clip.
struct ClipLayout {
  std::string_view channel_format;
  std::vector<std::string_view> channel_names;
  std::uint16_t channel_count = 0;
  friend bool operator==(const ClipLayout&, const ClipLayout&) = default;
};

// A planned spot or fill.
struct SpotSteps {
  std::optional<FadeJob> fades;  // made after the spot; none when there are none
  std::vector<DawStep> steps;
  std::uint64_t start = 0;           // first timeline sample of the new material
  std::uint64_t end = 0;             // exclusive
  std::uint64_t trimmed_before = 0;  // lost at the head to neighbours (0 for a fill)
  std::uint64_t trimmed_after = 0;   // lost at the tail to neighbours (0 for a fill)
  bool blocked = false;              // trim found no room at the insertion point
  std::uint64_t clip_count = 0;      // 1, or the number of fill copies
  friend bool operator==(const SpotSteps&, const SpotSteps&) = default;
};

// The target's layout when it suits the sound: no_track_selected for a blank id (checked
// first), format_mismatch for a wrong channel count, unsupported_format for another layout.
[[nodiscard]] std::expected<ClipLayout, DawError> checked_layout(const SpotRequest& request);

// format_mismatch with the hint that fits the track's channel count and the source's.
[[nodiscard]] DawError format_mismatch(const TrackRef& track, std::uint16_t channels, std::uint16_t source_channels);

// The new clip over [start, end) of the rendered file with its sync point.
[[nodiscard]] bodies::NewClip new_clip(const ClipLayout& layout, std::uint64_t start, std::uint64_t end,
                                       std::uint64_t sync);

[[nodiscard]] DawStep import_step(const std::filesystem::path& path);

// Appends what puts the timeline and track selection back after the spot.
void restore_steps(const SpotRequest& request, std::vector<DawStep>& steps);

// The edge fades of one clip covering [start, end) whose visible part ends at clip_end.
[[nodiscard]] std::vector<FadeOp> sync_fade_ops(const ks_spot::SpotPlan& plan, std::uint64_t clip_end,
                                                std::uint64_t start, std::uint64_t end,
                                                const std::optional<std::string>& fade_in_preset,
                                                const std::optional<std::string>& fade_out_preset);

// The name trimmed of white space; none when nothing is left.
[[nodiscard]] std::optional<std::string> preset_name(const std::optional<std::string>& preset);

// Errors: those of checked_layout, spot wrapping overflow for positions past 64 bits,
// range_occupied for a fill under the trim policy. A single spot without room is `blocked`.
[[nodiscard]] std::expected<SpotSteps, DawError> spot_steps(const SpotRequest& request);
[[nodiscard]] std::expected<SpotSteps, DawError> fill_steps(const SpotRequest& request, const ks_spot::FillPlan& fill);

// Per op a selection and a fade, then the restored selection.
[[nodiscard]] std::vector<DawStep> fade_steps(const FadeJob& job);

}  // namespace ks_daw::protools::steps
