// ks_daw/fade_presets.hpp: the program's own fade presets in Pro Tools' "Fade Presets" folders.
// Fades after a spot are made from named presets; `install` puts the three default ones in
// place, and `check_preset` tells the settings page whether a typed name exists, before a spot
// fails on it. Synchronous file work: the application runs both on a blocking worker, with the
// Pro Tools folder that holds "Fade Presets" (the base folder).
//
// Layout: base/"Fade Presets"/<kind folder>/<preset name>.fdpreset, kind folders "Fade In",
// "Fade Out", "Cross Fade" and "Batch Fade" (the last one only searched).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ks_core/json_write.hpp"

namespace ks_daw::fade_presets {

// The one body all three installed presets share, written byte for byte. Its fields belong to
// Pro Tools' preset format; other presets are only ever looked at by name.
extern const std::array<std::uint8_t, 239> kPresetBody;

// Which kind of fade a checked name is for. JSON "fadeIn", "fadeOut", "crossFade".
enum class PresetWindow { fade_in, fade_out, cross_fade };

[[nodiscard]] std::string_view name(PresetWindow w) noexcept;
[[nodiscard]] std::string_view folder_name(PresetWindow w) noexcept;  // "Fade In", "Fade Out", "Cross Fade"
// A name or {"name": null}: wrong_type for any other form, invalid_value for an unknown name.
[[nodiscard]] std::expected<PresetWindow, ks_core::json::JsonError> preset_window_from_json(
    const ks_core::json::Value& v);

// installed: written now; same: already there with exactly our body; kept: a file of that name
// with other content (the user's), left untouched. JSON "installed", "same", "kept".
enum class PresetOutcome { installed, same, kept };
[[nodiscard]] std::string_view name(PresetOutcome o) noexcept;

struct PresetItem {
  std::string folder;  // the kind folder's name
  std::string name;    // the preset name
  PresetOutcome outcome = PresetOutcome::installed;
  friend bool operator==(const PresetItem&, const PresetItem&) = default;
};

// JSON {"folder": …, "items": [{"folder": …, "name": …, "outcome": …}, …]}.
struct PresetInstall {
  std::string folder;             // the full path of "Fade Presets", as display text
  std::vector<PresetItem> items;  // in installation order: Lin In, Lin Out, Equal Power
  void write(ks_core::json::Writer& w) const;
  [[nodiscard]] std::string to_json() const;  // compact
  friend bool operator==(const PresetInstall&, const PresetInstall&) = default;
};

// JSON {"status": "empty" | "found" | "missing" | "noFolder"}, {"status":"case","actual": …} or
// {"status":"elsewhere","folder": …,"own": …}.
struct PresetCheck {
  enum class Status {
    empty,       // the name is blank
    found,       // exactly this name is in the kind's own folder
    missing,     // nowhere
    other_case,  // in the own folder in other letter case: `actual` is the stored name
    elsewhere,   // in another kind's folder `folder`; `own`: the own folder has it too
    no_folder,   // there is no "Fade Presets" folder
  };
  Status status = Status::missing;
  std::string actual;
  std::string folder;
  bool own = false;
  void write(ks_core::json::Writer& w) const;
  [[nodiscard]] std::string to_json() const;  // compact
  friend bool operator==(const PresetCheck&, const PresetCheck&) = default;
};

// Writes the three presets into base/"Fade Presets", creating the kind folders as needed. A file
// is only ever created new (never replaced) and is forced to the storage device before it counts
// as installed; a file that fails half-way is removed again. The error is a coded message's wire
// text: "presets.noProTools" {path: base} when base is not a folder (nothing is created), else
// "presets.writeFailed" from write_failed for the first folder or file that fails; presets
// installed before it stay.
[[nodiscard]] std::expected<PresetInstall, std::string> install(const std::filesystem::path& base);

// Whether `name` (trimmed, NFC) is a preset of that kind, in this order: empty; no_folder;
// elsewhere for the first of "Batch Fade", "Cross Fade", "Fade In", "Fade Out" (the own folder
// skipped) that holds it exactly; found; other_case for the first own name equal after
// lower-casing; missing. Never fails: unreadable folders count as empty.
[[nodiscard]] PresetCheck check_preset(const std::filesystem::path& base, PresetWindow window, std::string_view name);

// The names of the ".fdpreset" files (exact case) in `folder`, without the suffix, as lossy UTF-8
// in NFC, sorted by bytes; empty when the folder cannot be listed.
[[nodiscard]] std::vector<std::string> preset_names(const std::filesystem::path& folder);

// Logs the failure at WARN (target "ks_daw::fade_presets", fields path and error) and returns the
// wire text of "presets.writeFailed" {path}.
[[nodiscard]] std::string write_failed(const std::filesystem::path& path, const std::error_code& error);

}  // namespace ks_daw::fade_presets
