// contract/dto.hpp: the records the page and the native side exchange inside larger ones (the settings,
// spot and export requests). Each reads from a parsed JSON value with a default for every
// missing key and skips keys it does not know; each writes its keys in one fixed order, compact
// or indented as the writer is.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ks_core/json_write.hpp"
#include "ks_spot/fade.hpp"

namespace kestrun::dto {

using ks_core::json::JsonError;
using ks_core::json::Value;
using ks_core::json::Writer;

// A JSON number narrowed to single precision for a float field: beyond float's range gives an
// infinity of that sign (which sanitising then replaces), never undefined behaviour.
[[nodiscard]] float to_f32(double v) noexcept;

enum class HandleUnit { ms, frames };  // "ms", "frames"
[[nodiscard]] std::string_view name(HandleUnit u) noexcept;

// Handles around a spotted or exported region. JSON {"ms","wholeFile","unit","frames"}.
struct HandleSettings {
  double ms = 250.0;
  bool whole_file = false;  // handles reach the file's edges; the lengths are ignored
  HandleUnit unit = HandleUnit::ms;
  double frames = 10.0;  // in session timecode frames

  // The one reader of every caller. Every key is optional; the four number keys ("ms",
  // "frames" and the older "beforeMs", "afterMs") also take null, which counts as missing. The
  // length is "ms" when given, else the larger of "beforeMs" and "afterMs" (or the one given),
  // else 250. wrong_type for a non-object or a value of the wrong type, invalid_value for an
  // unknown unit.
  [[nodiscard]] static std::expected<HandleSettings, JsonError> from_json(const Value& v);
  void write(Writer& w) const;

  friend bool operator==(const HandleSettings&, const HandleSettings&) = default;
};

// The render envelope is the spotting plan's own record; only its writing lives here.
// JSON {"enabled","ms","shape"}.
using EnvelopeSettings = ks_spot::EnvelopeSettings;
void write(Writer& w, const EnvelopeSettings& e);

// Peak normalisation of the selection. JSON {"enabled","targetDbfs"}.
struct NormalizeSettings {
  bool enabled = false;
  float target_dbfs = -3.0f;

  // Missing keys keep their defaults; wrong_type for a non-object or a value of the wrong type.
  [[nodiscard]] static std::expected<NormalizeSettings, JsonError> from_json(const Value& v);
  void write(Writer& w) const;

  friend bool operator==(const NormalizeSettings&, const NormalizeSettings&) = default;
};

// The revision of the default global key set; files that have seen an older one are migrated.
inline constexpr std::uint32_t kKeysRevision = 2;

// The global hotkeys of the four joystick directions; an empty key is none.
// JSON {"enabled","up","down","left","right","keysRevision"}.
struct GlobalJoystick {
  bool enabled = true;
  std::string up = "F13";
  std::string down = "F14";
  std::string left = "F15";
  std::string right = "F16";
  std::uint32_t keys_revision = kKeysRevision;

  // Missing keys keep their defaults; wrong_type for a non-object or a value of the wrong type,
  // out_of_range for a revision beyond u32.
  [[nodiscard]] static std::expected<GlobalJoystick, JsonError> from_json(const Value& v);
  void write(Writer& w) const;

  friend bool operator==(const GlobalJoystick&, const GlobalJoystick&) = default;
};

// Whether the joystick window is open and its last logical position. JSON {"open","x","y"}.
struct JoystickWindow {
  bool open = false;
  std::optional<double> x;
  std::optional<double> y;

  // Missing keys keep their defaults; "x" and "y" also take null.
  [[nodiscard]] static std::expected<JoystickWindow, JsonError> from_json(const Value& v);
  void write(Writer& w) const;

  friend bool operator==(const JoystickWindow&, const JoystickWindow&) = default;
};

}  // namespace kestrun::dto
