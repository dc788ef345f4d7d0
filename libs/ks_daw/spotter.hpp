// ks_daw/spotter.hpp: what a spot needs besides the workstation: the user's fade settings for
// spots (part of the settings file and of the spot command, read leniently so older files still
// load), the render cache that lets an identical spot reuse an earlier rendered file, and the
// phase timer of the spot report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "ks_core/json_write.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_spot/fade.hpp"
#include "ks_spot/plan.hpp"

namespace ks_daw::spotter {

__extension__ typedef unsigned __int128 u128;

// The names of the presets the program installs (fade_presets.hpp), the default names here.
inline constexpr std::string_view kFadeInPreset = "KS Lin In";
inline constexpr std::string_view kFadeOutPreset = "KS Lin Out";
inline constexpr std::string_view kCrossfadePreset = "KS Equal Power";

// The input form of SpotFadeSettings: every key optional, unknown keys skipped.
struct SpotFadeSettingsWire {
  std::optional<ks_spot::FadeProfile> sync;
  std::optional<ks_spot::FadeProfile> fill;
  std::optional<ks_spot::FadeProfile> crossfade;
  // Outer none: the key was absent; inner none: it was null.
  std::optional<std::optional<std::string>> fade_in_preset;
  std::optional<std::optional<std::string>> fade_out_preset;
  std::optional<std::optional<std::string>> crossfade_preset;
  // The older single name for fade-in and fade-out ("fadePreset", also spelled "preset"); null
  // counts as absent.
  std::optional<std::string> fade_preset;

  // An object with the keys "sync", "fill", "crossfade" (profile objects), "fadeInPreset",
  // "fadeOutPreset", "crossfadePreset", "fadePreset" or "preset" (text or null), or an array of
  // up to seven values in that order (values missing at the end are absent keys). Errors:
  // wrong_type for a value of the wrong type or another top-level form; duplicate_key naming
  // "fadePreset" when both spellings are given; invalid_value for an eighth array value; a
  // profile's own errors. `read` also refuses text that is not strict JSON.
  [[nodiscard]] static std::expected<SpotFadeSettingsWire, ks_core::json::JsonError> from_json(
      const ks_core::json::Value& v);
  [[nodiscard]] static std::expected<SpotFadeSettingsWire, ks_core::json::JsonError> read(std::string_view text);
};

// Which edge fades a spot and a fill get, the crossfade between repeated copies, and the
// workstation presets that make them. A preset of none makes that fade with the workstation's
// last used settings.
struct SpotFadeSettings {
  ks_spot::FadeProfile sync{0, ks_spot::FadeUnit::frames, ks_spot::FadePlacement::plus, false};
  ks_spot::FadeProfile fill{2, ks_spot::FadeUnit::frames, ks_spot::FadePlacement::plus, false};
  ks_spot::FadeProfile crossfade{4, ks_spot::FadeUnit::frames, ks_spot::FadePlacement::plus, false};
  std::optional<std::string> fade_in_preset{std::string(kFadeInPreset)};
  std::optional<std::string> fade_out_preset{std::string(kFadeOutPreset)};
  std::optional<std::string> crossfade_preset{std::string(kCrossfadePreset)};

  // Profiles as given, else the defaults. Fade-in and fade-out: the value of their own key when
  // it was there (null: none), else the older single name, else the default. Crossfade: its own
  // key, else the default; the older single name never fills it.
  [[nodiscard]] static SpotFadeSettings from(const SpotFadeSettingsWire& wire);

  // {"sync","fill","crossfade","fadeInPreset","fadeOutPreset","crossfadePreset"} in this order,
  // a missing preset as null; compact or indented as `w` is.
  void write(ks_core::json::Writer& w) const;
  [[nodiscard]] std::string to_json() const;  // compact
  // Through the wire form.
  [[nodiscard]] static std::expected<SpotFadeSettings, ks_core::json::JsonError> from_json(
      const ks_core::json::Value& v);
  [[nodiscard]] static std::expected<SpotFadeSettings, ks_core::json::JsonError> read(std::string_view text);

  friend bool operator==(const SpotFadeSettings&, const SpotFadeSettings&) = default;
};

// A source file and its version.
struct SourceStamp {
  std::filesystem::path path;  // as given
  u128 modified = 0;           // nanoseconds since the Unix epoch; 0 before it
  std::uint64_t size = 0;      // bytes

  // The file's status, following symbolic links; the system's error when there is none.
  [[nodiscard]] static std::expected<SourceStamp, std::error_code> of(const std::filesystem::path& path);

  friend bool operator==(const SourceStamp&, const SourceStamp&) = default;
};

// Everything that makes two renders byte-identical; equal keys name the same render.
struct RenderKey {
  std::vector<std::uint16_t> channels;  // the picked source channels, as listed
  std::uint8_t channel_mode = 0;        // how they are combined (the pick's mix)
  SourceStamp source;
  std::optional<ks_spot::Envelope> envelope;
  std::filesystem::path folder;           // the session's audio files folder
  std::optional<std::int32_t> normalize;  // target level in hundredths of a dB
  std::uint64_t render_from = 0;          // the plan's file range
  std::uint64_t render_to = 0;
  // The selection within that range, where the envelope and the normalisation act; 0 and 0 when
  // neither is on, so that the same material serves any selection inside it.
  std::uint64_t clip_from = 0;
  std::uint64_t clip_to = 0;
  std::uint32_t session_rate = 0;
  std::uint32_t file_rate = 0;  // after varispeed
  std::uint16_t bit_depth = 0;
  bool reverse = false;
  bool swap_lr = false;

  friend bool operator==(const RenderKey&, const RenderKey&) = default;
};

struct RenderKeyHash {
  [[nodiscard]] std::size_t operator()(const RenderKey& key) const noexcept;
};

// What identifies one version of a rendered file: lstat's device, inode, size and modification
// time to the nanosecond. A file rewritten in place, replaced or swapped for a link differs.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  u128 modified = 0;  // the seconds since the epoch above bit 32, the nanoseconds below

  // The identity of the regular file at `path`, not following a link; none for anything else.
  [[nodiscard]] static std::optional<FileIdentity> of(const std::filesystem::path& path);
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The render cache of the link: which file an earlier identical render produced, and which
// version of it. Not persisted; it holds the kCapacity most recently used renders. All members
// may be called from any thread; the lock is held only for the map access and the one lstat.
class Spotter {
 public:
  static constexpr std::size_t kCapacity = 256;

  // The remembered file when lstat still finds the very file that was remembered (FileIdentity);
  // an entry whose file is gone or changed is dropped, and none is answered. A hit counts as a
  // use.
  [[nodiscard]] std::optional<std::filesystem::path> lookup(const RenderKey& key);
  // Replaces an earlier path for the key, with the identity the file has now; a path that names
  // no regular file is not remembered (and forgets the key). The least recently used entry goes
  // when a new one would pass kCapacity.
  void remember(RenderKey key, std::filesystem::path path);
  [[nodiscard]] std::size_t size();

 private:
  struct Entry {
    RenderKey key;
    std::filesystem::path path;
    FileIdentity identity;
  };
  using Order = std::list<Entry>;  // most recently used first

  std::mutex mutex_;
  Order order_;                                                            // guarded by mutex_
  std::unordered_map<RenderKey, Order::iterator, RenderKeyHash> renders_;  // guarded by mutex_
};

// Whole milliseconds from `since` to clock.now(); 0 when `since` lies in the future.
[[nodiscard]] std::uint64_t elapsed_ms(const ks_runtime::Clock& clock, ks_runtime::Clock::time_point since);

}  // namespace ks_daw::spotter

namespace ks_daw {
using spotter::RenderKey;
using spotter::SourceStamp;
using spotter::SpotFadeSettings;
using spotter::SpotFadeSettingsWire;
using spotter::Spotter;
}  // namespace ks_daw
