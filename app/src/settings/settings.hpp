// Area settings/: the settings record, its JSON form, file and store. It includes the libraries and contract/dto.hpp
// only; the settings commands live in commands/settings.*.
// settings/settings.hpp: the user's settings, their JSON form, and the file and store that keep them.
// The page, the settings file and the native side agree key for key on one record; everything
// that uses a setting reads it from the store, which sanitises and writes every change to disk
// before it becomes current, so the file always holds what the program uses.
//
//   auto loaded = Settings::load_migrated(dir);     // once, at start
//   SettingsStore store(dir, loaded ? loaded->first : Settings::defaults());
//   store.update([](Settings& s) { s.after_spot = ks_daw::AfterSpot::down; });
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/dto.hpp"
#include "ks_core/channels.hpp"
#include "ks_core/json_write.hpp"
#include "ks_daw/nav.hpp"
#include "ks_daw/spotter.hpp"
#include "ks_daw/types.hpp"

namespace ks_core::durable_file {
struct Calls;
}  // namespace ks_core::durable_file

namespace kestrun::settings {

using ks_core::json::JsonError;
using ks_core::json::Value;
using ks_core::json::Writer;

enum class Language { ru, en };                          // "ru", "en"
enum class PreviewMode { wave_spectro, wave, spectro };  // "waveSpectro", "wave", "spectro"
enum class PitchMode { music, percent };                 // "music", "percent"
enum class NameFont { mono, sans };                      // "mono", "sans"
enum class SpaceAfterStop { resume, from_start };        // "resume", "fromStart"
enum class ClickGuard { off, ms2, ms5, ms10 };           // "off", "ms2", "ms5", "ms10"

[[nodiscard]] std::string_view name(Language v) noexcept;
[[nodiscard]] std::string_view name(PreviewMode v) noexcept;
[[nodiscard]] std::string_view name(PitchMode v) noexcept;
[[nodiscard]] std::string_view name(NameFont v) noexcept;
[[nodiscard]] std::string_view name(SpaceAfterStop v) noexcept;
[[nodiscard]] std::string_view name(ClickGuard v) noexcept;

// The user's first preferred language: the first of LANGUAGE (a colon-separated list, its first
// entry), LC_ALL, LC_MESSAGES and LANG that is set and not empty; ru when it begins with "ru" in
// any case, en otherwise (also "C", and when none is set).
[[nodiscard]] Language system_language();
// The same over a lookup of the variables (none: unset), for callers that hold the environment.
[[nodiscard]] Language language_from(const std::function<std::optional<std::string>(const char*)>& env);

// A side panel. JSON {"visible","width","collapsed","keep"}.
struct PanelState {
  bool visible = true;
  std::uint32_t width = 248;           // pixels
  std::vector<std::string> collapsed;  // the page's section keys, stored unchecked
  bool keep = false;                   // stays shown even in a narrow window

  // Missing keys keep the defaults above (width 248 for either panel).
  [[nodiscard]] static std::expected<PanelState, JsonError> from_json(const Value& v);
  void write(Writer& w) const;
  friend bool operator==(const PanelState&, const PanelState&) = default;
};

// One column of the results table. JSON {"key","visible","width"}.
struct ColumnState {
  std::string key;
  bool visible = true;
  std::optional<std::uint32_t> width;  // none: the column's default width

  // "key" and "visible" are required (missing_key); "width" may be missing or null.
  [[nodiscard]] static std::expected<ColumnState, JsonError> from_json(const Value& v);
  void write(Writer& w) const;
  friend bool operator==(const ColumnState&, const ColumnState&) = default;
};

// The twelve column keys the table knows; sanitising drops any other.
[[nodiscard]] bool is_column_key(std::string_view key) noexcept;

// What loading learned while migrating an older file.
struct Migration {
  std::vector<std::string> notices;  // coded messages in wire form, shown once at start
  bool changed = false;              // the migrated settings should be written back
  friend bool operator==(const Migration&, const Migration&) = default;
};

// The 33 settings, in the order in which they are written.
struct Settings {
  Language language = Language::ru;
  dto::HandleSettings handles;
  ks_daw::SpotFadeSettings fades;
  bool fill_repeat = false;
  dto::EnvelopeSettings envelope;
  dto::NormalizeSettings normalize;
  ks_daw::NeighbourPolicy neighbours = ks_daw::NeighbourPolicy::trim;
  bool auto_audition = true;
  PreviewMode preview_mode = PreviewMode::wave_spectro;
  float spectro_brightness = 1.0f;
  float audition_gain_db = 0.0f;
  double cache_limit_gb = 1.0;  // GiB; 0: no limit
  std::uint32_t history_days = 30;
  ks_daw::AfterSpot after_spot = ks_daw::AfterSpot::none;
  dto::GlobalJoystick global_joystick;
  dto::JoystickWindow joystick_window;
  bool loop_playback = false;
  PitchMode pitch_mode = PitchMode::music;
  std::vector<float> gain_snaps_db{-6.0f, -3.0f};
  std::vector<float> pitch_snaps{-12.0f, -6.0f, 6.0f, 12.0f};
  bool ruler_frames = false;
  std::uint32_t preview_height = 148;
  PanelState left_panel{true, 248, {}, false};
  PanelState right_panel{true, 300, {}, false};
  std::vector<ColumnState> columns;  // empty: the page's default layout
  std::optional<std::string> export_folder;  // absolute, as chosen (never trimmed); none: not chosen
  std::uint32_t cache_gentle_days = 30;
  NameFont name_font = NameFont::mono;
  ks_core::channels::ChannelFitPolicy channel_fit;
  bool play_on_click = true;
  std::uint32_t cover_tile_size = 72;
  SpaceAfterStop space_after_stop = SpaceAfterStop::resume;
  ClickGuard click_guard = ClickGuard::ms5;

  // The defaults (language ru; only loading without a file asks the system).
  [[nodiscard]] static Settings defaults() { return Settings{}; }

  // Reads a JSON object: keys matched exactly, unknown ones skipped, missing ones from the
  // defaults. A present key of the wrong form (type, enumeration name, an integer that is
  // negative, too large or written with a fraction or exponent, a null where none is allowed)
  // fails the whole record with the reader's error. The result is not yet sanitised.
  [[nodiscard]] static std::expected<Settings, JsonError> from_json(const Value& v);
  // The 33 keys in order; compact for the command contract, pretty for the file.
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json(bool pretty = false) const;

  // Every value brought into its range, lists cleaned, impossible combinations dropped; an
  // export folder that is not an absolute path becomes none (logged at WARN). The defaults are a
  // fixed point.
  [[nodiscard]] Settings sanitized() &&;
  [[nodiscard]] Settings sanitized() const& { return Settings(*this).sanitized(); }

  // Reads "settings.json" in `dir`: no file gives the defaults with the system language and an
  // empty Migration; otherwise the file is migrated, read and sanitised. Any failure to read,
  // parse or read the record is logged at WARN and answers "app.settingsUnreadable" {path} in
  // wire form, and the unreadable file is set aside as "settings.json.unreadable" by the next
  // save into `dir` rather than overwritten.
  [[nodiscard]] static std::expected<std::pair<Settings, Migration>, std::string> load_migrated(
      const std::filesystem::path& dir);

  // Writes the record pretty to "settings.json" in `dir` (created with its parents, the file
  // private to the user) through a temporary file that is synced to the device before it is
  // renamed into place, in the folder held open from first to last (ks_core::durable_file::
  // replace), so a crash leaves the old file or the whole new one. A file whose load failed is
  // first renamed to "settings.json.unreadable". A failure is logged at WARN and answers
  // "app.settingsNotSaved" {path} in wire form; the temporary file is then removed and an earlier
  // settings.json is unchanged. Costs one fsync of the file and one of the folder.
  [[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& dir) const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Cleans one snap list: drops non-finite values, clamps to lo..hi, rounds to two decimals
// (halves away from zero), sorts (-0.0 before 0.0), drops values equal to their predecessor and
// keeps the first eight.
[[nodiscard]] std::vector<float> tidy_snaps(std::vector<float> values, float lo, float hi);

// Rewrites the keys older versions wrote ("gainSnaps", "afterSpotDown", a global key set without
// a revision) in the parsed file, in place. Anything but an object is left alone.
[[nodiscard]] Migration migrate_legacy(Value& v);

// A save is ks_core::durable_file::replace with the system calls put in place here (its
// temporary names, "<name>.<pid>-<n>.tmp", come from durable_file's counter for the process).
// Puts `calls` in place for every later save (nullptr: the system's again); returns the earlier.
// For tests; not to be changed while a save runs.
const ks_core::durable_file::Calls* set_file_calls(const ks_core::durable_file::Calls* calls) noexcept;

// The current settings of the program. get and update may be called from any thread; one mutex
// guards the settings and is held across a save, so saves never interleave and a get during a
// save sees either the old or the new settings. update saves on the caller's thread;
// update_later hands the change to the store's one writer thread ("ks-settings-writer", started at
// the first such change), for the threads that must not wait for a disk (the window's).
class SettingsStore {
 public:
  // What update_later reports once its change was saved (the settings made current) or not (the
  // save's error, wire form; the current settings stay).
  using Saved = std::function<void(const std::expected<Settings, std::string>& saved)>;

  // `current` should already be sanitised (load_migrated's result or the defaults).
  SettingsStore(std::filesystem::path dir, Settings current);
  // Saves what is still queued, then ends the writer (close).
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The current settings; any thread, never waiting for a save.
  [[nodiscard]] Settings get() const;
  // Applies `change` to a copy of the current settings, sanitises and saves it; on success it
  // becomes current and a copy is returned, otherwise the current settings stay and the save's
  // error (wire form) is returned.
  [[nodiscard]] std::expected<Settings, std::string> update(const std::function<void(Settings&)>& change);
  // update for a change that replaces the whole record, numbered in the order the requests came
  // (`arrival`, increasing). Saves run on whichever thread is free, so an older record can reach
  // the store after a newer one: it is then dropped unsaved, and the current settings, which
  // already hold everything it had, are returned.
  [[nodiscard]] std::expected<Settings, std::string> update_in_order(std::uint64_t arrival,
                                                                     const std::function<void(Settings&)>& change);
  // Any thread; returns at once. The writer applies the queued changes in the order they came to
  // the then current settings and saves once for all it finds queued (the last change of a key
  // wins), as update does; then it calls each one's `saved` in that order, without the lock. When
  // no writer thread can be started, or after close, the writer's work (this change and any other
  // still queued) runs on the caller's thread instead.
  void update_later(std::function<void(Settings&)> change, Saved saved = {});
  // Waits until every change update_later queued before the call is saved or failed and its
  // `saved` has returned, or until `deadline`; false when that passed first. Not from a `saved`.
  [[nodiscard]] bool flush(std::chrono::steady_clock::time_point deadline) const;
  // Saves what is still queued and waits for the writer to end; a later update_later saves on the
  // caller's thread. For the owner of what the `saved` callbacks use, before that goes.
  void close();

  // Hands the current settings to `send`, for the page, unless an earlier publish already sent
  // them. Saves on different threads (the writer, the command workers) end in any order; their
  // publishes run one at a time, each takes the settings current when it runs, and none sends an
  // older version than the last one sent, so the last record sent is always the newest. Call it
  // after a save, from any thread; it waits for another publish, never for a save. `send` runs
  // on the caller's thread, must not block and must not publish.
  void publish(const std::function<void(const Settings&)>& send) const;

  [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  struct Later;  // the writer and its queue
  // update's work, with mutex_ held.
  std::expected<Settings, std::string> apply_locked(const std::function<void(Settings&)>& change);
  // The writer's job: saves, in one go, every change queued by now, then reports to each.
  void write_queued();

  const std::filesystem::path dir_;  // set once
  mutable std::mutex mutex_;
  Settings settings_;  // guarded by mutex_; always sanitised
  std::uint64_t newest_arrival_ = 0;  // guarded by mutex_: of the update_in_order saved last
  // What publish sends: the current settings and their version (one more for each save that made
  // settings current), set under mutex_ and current_mutex_ together, read under current_mutex_
  // alone, so neither get nor a publish waits for a save's disk.
  mutable std::mutex current_mutex_;
  std::pair<std::uint64_t, Settings> current_;
  mutable std::mutex publish_mutex_;       // held across a publish's send
  mutable std::optional<std::uint64_t> published_;  // guarded by publish_mutex_: the version sent last
  // Makes `next` current, with mutex_ held.
  void commit_locked(const Settings& next);

  const std::unique_ptr<Later> later_;  // made by the constructor, never null
};

}  // namespace kestrun::settings
