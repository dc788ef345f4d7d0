/*
 * Implements the rules of the link's records: names and folders from a session path, track format
 * texts, fade preset lists and the building of a spot request. The functions work on their own
 * object or arguments and touch no disk. Names of the neighbour policy come from one table that
 * serves writing and reading alike, so the JSON text and the enum stay in step.
 */
#include "ks_daw/types.hpp"

#include <algorithm>
#include <array>

#include "ks_core/json.hpp"
#include "ks_core/text.hpp"

namespace ks_daw::types {

namespace {
// Positions must match the enumerators of NeighbourPolicy: trim is 0, overlay 1. name() indexes
// this table unchecked, so a new enumerator needs its entry here.
constexpr std::array<std::string_view, 2> kNeighbourNames = {"trim", "overlay"};
}  // namespace

std::string DawSession::name() const {
  const auto file = path.filename();
  // stem() would return .. for a path ending in .., and that would pass for a name.
  if (file.empty() || file == "." || file == "..") return {};
  // Only the last extension goes: Demo v2.1.ptx gives Demo v2.1.
  return ks_core::text::from_lossy_utf8(file.stem().native());
}

std::expected<std::filesystem::path, DawError> DawSession::audio_files_dir() const {
  // A relative path would put the files wherever the program was started; a bare root (its
  // parent_path is itself) is no session's folder.
  if (!path.is_absolute() || path.relative_path().empty())
    return std::unexpected(DawError::bad_session_path(ks_core::text::path_text(path)));
  // The parent is taken from the text alone: /Sessions/.. yields /Sessions/Audio Files, and the
  // folder need not exist.
  return path.parent_path() / "Audio Files";
}

TrackFormat TrackFormat::parse(std::string_view text) {
  if (text == "TFormat_Mono") return mono();
  if (text == "TFormat_Stereo") return stereo();
  if (text == "TFormat_5_1") return five_one();
  return other(std::string(text));
}

std::string TrackFormat::label() const {
  switch (kind) {
    case Kind::mono: return "моно";
    case Kind::stereo: return "стерео";
    case Kind::five_one: return "5.1";
    case Kind::other: break;
  }
  constexpr std::string_view prefix = "TFormat_";
  std::string_view t = text;
  if (t.starts_with(prefix)) t.remove_prefix(prefix.size());
  return std::string(t);
}

std::optional<std::uint16_t> TrackFormat::channels() const noexcept {
  switch (kind) {
    case Kind::mono: return 1;
    case Kind::stereo: return 2;
    case Kind::five_one: return 6;
    case Kind::other: break;
  }
  return std::nullopt;
}

std::expected<TrackRef, DawError> NavTrack::target() const {
  if (kind != "Audio") return std::unexpected(DawError::not_audio_track(name));
  return TrackRef{id, name, color, format};
}

std::string_view name(NeighbourPolicy p) noexcept { return kNeighbourNames[static_cast<std::size_t>(p)]; }

void write(ks_core::json::Writer& w, NeighbourPolicy p) { w.string(name(p)); }

std::expected<NeighbourPolicy, ks_core::json::JsonError> neighbour_policy_from_json(const ks_core::json::Value& v) {
  return ks_core::json::enum_value<NeighbourPolicy>(v, "neighbours", kNeighbourNames);
}

std::string_view name(FadeKind k) noexcept {
  switch (k) {
    case FadeKind::in: return "in";
    case FadeKind::out: return "out";
    case FadeKind::cross: return "cross";
  }
  // Reached only by a value outside the three enumerators.
  return "in";
}

std::vector<std::string> FadeJob::presets() const {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    // Both branches give a view, so a string is built only for a new name. A preset with exactly
    // the text of kLastUsedFade would merge with fades that have none.
    const std::string_view n = op.preset ? std::string_view(*op.preset) : kLastUsedFade;
    if (std::find(out.begin(), out.end(), n) == out.end()) out.emplace_back(n);
  }
  return out;
}

SpotRequest::SpotRequest(std::filesystem::path file_path, std::uint16_t channel_count, ks_spot::SpotPlan spot_plan,
                         TrackRef target_track)
    : file(std::move(file_path)), target(std::move(target_track)), plan(spot_plan), channels(channel_count) {}

SpotRequest SpotRequest::with_fill(ks_spot::fill::FillPlan p) && {
  fill = std::move(p);
  // *this is an lvalue even here, so without std::move the whole request would be copied.
  return std::move(*this);
}
SpotRequest SpotRequest::restoring_tracks(std::vector<std::string> names) && {
  restore_tracks = std::move(names);
  return std::move(*this);
}
SpotRequest SpotRequest::with_fade_in_preset(std::string_view preset) && {
  // Copied into an owning string, so the caller's text may go away afterwards.
  fade_in_preset = std::string(preset);
  return std::move(*this);
}
SpotRequest SpotRequest::with_fade_out_preset(std::string_view preset) && {
  fade_out_preset = std::string(preset);
  return std::move(*this);
}
SpotRequest SpotRequest::with_crossfade_preset(std::string_view preset) && {
  crossfade_preset = std::string(preset);
  return std::move(*this);
}

}  // namespace ks_daw::types
