/*
 * Turns settings.json into a typed Settings record and back, and keeps the running copy that
 * several threads read and change. Loading parses the text, upgrades old keys in the raw JSON
 * tree, reads the typed record and then clamps its values; each stage relies on the one before. A
 * file that fails on the way is remembered by path, and the next save of that path moves it aside
 * before the new one takes its place. The store applies a change to a copy, sanitizes and saves
 * it, and makes it current once the save has succeeded. Changes are serialized by mutex_, while
 * readers take a separately locked copy, so a slow save does not hold them up.
 */
#include "settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "ks_core/durable_file.hpp"
#include "ks_core/json.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/private_files.hpp"
#include "ks_core/text.hpp"
#include "ks_runtime/serial_worker.hpp"

namespace kestrun::settings {
namespace {

namespace fs = std::filesystem;
namespace json = ks_core::json;
using ks_core::UiMessage;

constexpr std::string_view kTarget = "kestrun::settings";
constexpr std::string_view kFileName = "settings.json";
// Appended to the whole file name, so the kept file is "settings.json.unreadable" in the same
// folder.
constexpr std::string_view kUnreadableSuffix = ".unreadable";

// Each name table is indexed by the enumerator's value in name() and handed to the reader as well,
// so its order must be the order of the enum. The strings are what the file holds: changing one
// changes the file format.
constexpr std::array<std::string_view, 2> kLanguageNames{"ru", "en"};
constexpr std::array<std::string_view, 3> kPreviewModeNames{"waveSpectro", "wave", "spectro"};
constexpr std::array<std::string_view, 2> kPitchModeNames{"music", "percent"};
constexpr std::array<std::string_view, 2> kNameFontNames{"mono", "sans"};
constexpr std::array<std::string_view, 2> kSpaceAfterStopNames{"resume", "fromStart"};
constexpr std::array<std::string_view, 4> kClickGuardNames{"off", "ms2", "ms5", "ms10"};
// The column keys a saved list may contain; sanitized() drops an entry with another key.
constexpr std::array<std::string_view, 12> kColumnKeys{"star",     "name",     "duration", "sampleRate",
                                                       "bitDepth", "channels", "library",  "category",
                                                       "added",    "peak",     "format",   "description"};
// The first default global keys, which files without a key revision may still hold.
constexpr std::array<std::string_view, 4> kDirections{"up", "down", "left", "right"};
// Matched by position with kDirections in migrate_legacy, so both arrays must keep the same order.
constexpr std::array<std::string_view, 4> kOldKeys{"Control+Alt+ArrowUp", "Control+Alt+ArrowDown",
                                                   "Control+Alt+ArrowLeft", "Control+Alt+ArrowRight"};

// Leaves the enclosing function with the error of a failed std::expected. A success value is
// discarded, so it suits calls that write their result through a reference. The do/while makes it
// one statement, usable under an unbraced if.
#define KS_TRY(expr)                                                              \
  do {                                                                            \
    if (auto ks_try_ = (expr); !ks_try_) return std::unexpected(ks_try_.error()); \
  } while (false)

// Returning std::unexpected rather than a full expected lets every reader use it, whatever its
// value type.
std::unexpected<JsonError> wrong_type(std::string_view what) {
  return std::unexpected(json::value_error(JsonError::Kind::wrong_type, std::string(what)));
}

// The pointer leads into obj and holds only until obj is changed. A key whose value is null is
// found; nullptr means the key is absent.
const Value* member(const Value& obj, std::string_view key) {
  const auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// An absent key is a success that leaves `out` at its default, which is how a file written before
// a setting existed still loads. A null that is present goes to `read`, which decides on it. On an
// error `out` is untouched.
template <class T, class Read>
std::expected<void, JsonError> read_into(const Value& obj, std::string_view key, T& out, Read read) {
  const Value* v = member(obj, key);
  if (v == nullptr) return {};
  auto got = read(*v, key);
  if (!got) return std::unexpected(got.error());
  out = std::move(*got);
  return {};
}

// The returned reader holds a reference to the table, so `names` must outlive it; the static
// tables above do.
template <class E, std::size_t N>
auto enum_reader(const std::array<std::string_view, N>& names) {
  return [&names](const Value& v, std::string_view what) { return json::enum_value<E>(v, what, names); };
}

// For the records that have a reader of their own.
template <class T>
auto record_reader() {
  // The key is ignored here: a record's own from_json names what is wrong in its errors.
  return [](const Value& v, std::string_view) { return T::from_json(v); };
}

std::expected<float, JsonError> as_f32(const Value& v, std::string_view what) {
  const auto d = json::as_double(v, what);
  if (!d) return std::unexpected(d.error());
  return dto::to_f32(*d);
}

// One bad element fails the whole list; nothing is skipped, because a shortened list would be
// written back at the next save.
std::expected<std::vector<float>, JsonError> f32_list(const Value& v, std::string_view what) {
  if (!v.is_array()) return wrong_type(what);
  std::vector<float> out;
  out.reserve(v.size());
  for (const auto& x : v) {
    const auto f = as_f32(x, what);
    if (!f) return std::unexpected(f.error());
    out.push_back(*f);
  }
  return out;
}

std::expected<std::vector<std::string>, JsonError> string_list(const Value& v, std::string_view what) {
  if (!v.is_array()) return wrong_type(what);
  std::vector<std::string> out;
  for (const auto& x : v) {
    auto s = json::as_string(x, what);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Null is a valid value here, meaning "none", and replaces whatever default the member had; an
// absent key never reaches this reader.
std::expected<std::optional<std::string>, JsonError> nullable_string(const Value& v, std::string_view what) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = json::as_string(v, what);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>{std::move(*s)};
}

std::expected<std::vector<ColumnState>, JsonError> column_list(const Value& v, std::string_view what) {
  if (!v.is_array()) return wrong_type(what);
  std::vector<ColumnState> out;
  for (const auto& x : v) {
    auto c = ColumnState::from_json(x);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

void write_f32_list(Writer& w, const std::vector<float>& values) {
  w.begin_array();
  for (const float f : values) w.number_f32(f);
  w.end_array();
}

// NaN and both infinities take `otherwise`, not the nearer bound: std::clamp would let a NaN
// through, since its comparisons are false. With the cache limit's arguments (0, 1024, 1), 5000
// becomes 1024 but infinity becomes 1.
template <class T>
T clamp_finite(T v, T lo, T hi, T otherwise) {
  return std::isfinite(v) ? std::clamp(v, lo, hi) : otherwise;
}

// 0 becomes 1, then at most `hi`.
std::uint32_t at_least_one(std::uint32_t v, std::uint32_t hi) { return std::clamp<std::uint32_t>(v, 1, hi); }

std::string trimmed(std::string_view s) { return std::string(ks_core::text::trim(s)); }

// Text of blanks alone becomes "no value" instead of an empty string. `t` is a view into *s, so a
// new string is built from it before *s is replaced.
void trim_or_drop(std::optional<std::string>& s) {
  if (!s) return;
  const auto t = ks_core::text::trim(*s);
  if (t.empty()) s.reset();
  else *s = std::string(t);
}

// An absolute path that can reach a system call (no NUL inside).
bool is_absolute_folder(std::string_view folder) {
  return folder.starts_with('/') && folder.find('\0') == std::string_view::npos;
}

// Sorting comes before std::unique, which removes adjacent equals only; it also makes the same set
// of collapsed sections give the same file text. A hidden panel cannot hold `keep`.
void sanitize_panel(PanelState& p) {
  p.width = std::clamp<std::uint32_t>(p.width, 180, 560);
  std::sort(p.collapsed.begin(), p.collapsed.end());  // char_traits<char> compares bytes unsigned
  p.collapsed.erase(std::unique(p.collapsed.begin(), p.collapsed.end()), p.collapsed.end());
  if (!p.visible) p.keep = false;
}

// Files set aside: the settings files whose last load failed, so that the next save keeps them.
std::mutex unreadable_mutex;
// Shared by the whole process: load_migrated marks a path, save reads and clears the mark. Paths
// are compared as written, so both must be given the folder in the same spelling.
std::set<fs::path> unreadable_files;  // guarded by unreadable_mutex

void mark_unreadable(const fs::path& file, bool unreadable) {
  const std::lock_guard lock(unreadable_mutex);
  if (unreadable) unreadable_files.insert(file);
  else unreadable_files.erase(file);
}

bool is_marked_unreadable(const fs::path& file) {
  const std::lock_guard lock(unreadable_mutex);
  return unreadable_files.contains(file);
}

// The error's detail goes to the log; the returned message for the window carries the path alone.
// It also sets the mark that makes the next save keep the old file.
std::string unreadable(const fs::path& file, std::string_view error) {
  ks_core::log::warn(kTarget, "настройки не читаются", {{"path", file}, {"error", error}});
  mark_unreadable(file, true);
  return UiMessage("app.settingsUnreadable").with("path", file).wire();
}

std::string not_saved(const fs::path& file, std::string_view error) {
  ks_core::log::warn(kTarget, "настройки не записаны", {{"path", file}, {"error", error}});
  return UiMessage("app.settingsNotSaved").with("path", file).wire();
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Never null: set_file_calls turns a null into the system's table.
std::atomic<const ks_core::durable_file::Calls*> active_calls{&ks_core::durable_file::system_calls()};

}  // namespace

// --- names and the system language ---

std::string_view name(Language v) noexcept { return kLanguageNames[static_cast<std::size_t>(v)]; }
std::string_view name(PreviewMode v) noexcept { return kPreviewModeNames[static_cast<std::size_t>(v)]; }
std::string_view name(PitchMode v) noexcept { return kPitchModeNames[static_cast<std::size_t>(v)]; }
std::string_view name(NameFont v) noexcept { return kNameFontNames[static_cast<std::size_t>(v)]; }
std::string_view name(SpaceAfterStop v) noexcept { return kSpaceAfterStopNames[static_cast<std::size_t>(v)]; }
std::string_view name(ClickGuard v) noexcept { return kClickGuardNames[static_cast<std::size_t>(v)]; }

// The first variable that is set and not empty decides alone, even when it names another language:
// LC_ALL=C with LANG=ru_RU.UTF-8 gives English. LANGUAGE is a colon-separated list of which the
// first entry counts, so "ru:en" gives Russian.
Language language_from(const std::function<std::optional<std::string>(const char*)>& env) {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = env(var);
    if (!value || value->empty()) continue;
    std::string_view first = *value;
    if (std::string_view(var) == "LANGUAGE") first = first.substr(0, first.find(':'));
    return ks_core::text::ascii_lower(first).starts_with("ru") ? Language::ru : Language::en;
  }
  return Language::en;
}

Language system_language() {
  return language_from([](const char* var) -> std::optional<std::string> {
    const char* v = std::getenv(var);
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later change of the environment may invalidate getenv's pointer.
    return std::string(v);
  });
}

// --- panels and columns ---

std::expected<PanelState, JsonError> PanelState::from_json(const Value& v) {
  if (!v.is_object()) return wrong_type("panel");
  // Members missing from the object keep the defaults of a fresh PanelState; the width is limited
  // later, in sanitize_panel.
  PanelState p;
  KS_TRY(read_into(v, "visible", p.visible, json::as_bool));
  KS_TRY(read_into(v, "width", p.width, json::as_integer<std::uint32_t>));
  KS_TRY(read_into(v, "collapsed", p.collapsed, string_list));
  KS_TRY(read_into(v, "keep", p.keep, json::as_bool));
  return p;
}

void PanelState::write(Writer& w) const {
  w.begin_object();
  w.key("visible").boolean(visible);
  w.key("width").integer(width);
  w.key("collapsed").begin_array();
  for (const auto& c : collapsed) w.string(c);
  w.end_array();
  w.key("keep").boolean(keep);
  w.end_object();
}

std::expected<ColumnState, JsonError> ColumnState::from_json(const Value& v) {
  if (!v.is_object()) return wrong_type("column");
  // Checked up front because read_into accepts an absent key silently, and a column without its
  // key or visibility has no sensible default.
  for (const std::string_view required : {"key", "visible"})
    if (member(v, required) == nullptr)
      return std::unexpected(json::value_error(JsonError::Kind::missing_key, std::string(required)));
  ColumnState c;
  KS_TRY(read_into(v, "key", c.key, json::as_string));
  KS_TRY(read_into(v, "visible", c.visible, json::as_bool));
  KS_TRY(read_into(v, "width", c.width,
                   [](const Value& x, std::string_view what) -> std::expected<std::optional<std::uint32_t>, JsonError> {
                     // A null width and an absent one both mean that the column has no width of
                     // its own.
                     if (x.is_null()) return std::nullopt;
                     const auto n = json::as_integer<std::uint32_t>(x, what);
                     if (!n) return std::unexpected(n.error());
                     return *n;
                   }));
  return c;
}

void ColumnState::write(Writer& w) const {
  w.begin_object();
  w.key("key").string(key);
  w.key("visible").boolean(visible);
  w.key("width").optional(width, [](Writer& out, std::uint32_t n) { out.integer(n); });
  w.end_object();
}

bool is_column_key(std::string_view key) noexcept {
  return std::find(kColumnKeys.begin(), kColumnKeys.end(), key) != kColumnKeys.end();
}

// --- the record ---

std::expected<Settings, JsonError> Settings::from_json(const Value& v) {
  if (!v.is_object()) return wrong_type("settings");
  // Begins with the defaults and overwrites what the file has. The first value of a wrong type
  // ends the load, so a half-read record is never returned. Ranges are not checked here;
  // sanitized() does that. A key not listed below is ignored and so is gone after the next save.
  Settings s;
  KS_TRY(read_into(v, "language", s.language, enum_reader<Language>(kLanguageNames)));
  KS_TRY(read_into(v, "handles", s.handles, record_reader<dto::HandleSettings>()));
  KS_TRY(read_into(v, "fades", s.fades, record_reader<ks_daw::SpotFadeSettings>()));
  KS_TRY(read_into(v, "fillRepeat", s.fill_repeat, json::as_bool));
  KS_TRY(read_into(v, "envelope", s.envelope, record_reader<dto::EnvelopeSettings>()));
  KS_TRY(read_into(v, "normalize", s.normalize, record_reader<dto::NormalizeSettings>()));
  // The wrapper drops the key argument, giving a one-argument function the (value, key) form
  // read_into calls.
  KS_TRY(read_into(v, "neighbours", s.neighbours,
                   [](const Value& x, std::string_view) { return ks_daw::types::neighbour_policy_from_json(x); }));
  KS_TRY(read_into(v, "autoAudition", s.auto_audition, json::as_bool));
  KS_TRY(read_into(v, "previewMode", s.preview_mode, enum_reader<PreviewMode>(kPreviewModeNames)));
  KS_TRY(read_into(v, "spectroBrightness", s.spectro_brightness, as_f32));
  KS_TRY(read_into(v, "auditionGainDb", s.audition_gain_db, as_f32));
  KS_TRY(read_into(v, "cacheLimitGb", s.cache_limit_gb, json::as_double));
  KS_TRY(read_into(v, "historyDays", s.history_days, json::as_integer<std::uint32_t>));
  KS_TRY(read_into(v, "afterSpot", s.after_spot,
                   [](const Value& x, std::string_view) { return ks_daw::nav::after_spot_from_json(x); }));
  KS_TRY(read_into(v, "globalJoystick", s.global_joystick, record_reader<dto::GlobalJoystick>()));
  KS_TRY(read_into(v, "joystickWindow", s.joystick_window, record_reader<dto::JoystickWindow>()));
  KS_TRY(read_into(v, "loopPlayback", s.loop_playback, json::as_bool));
  KS_TRY(read_into(v, "pitchMode", s.pitch_mode, enum_reader<PitchMode>(kPitchModeNames)));
  KS_TRY(read_into(v, "gainSnapsDb", s.gain_snaps_db, f32_list));
  KS_TRY(read_into(v, "pitchSnaps", s.pitch_snaps, f32_list));
  KS_TRY(read_into(v, "rulerFrames", s.ruler_frames, json::as_bool));
  KS_TRY(read_into(v, "previewHeight", s.preview_height, json::as_integer<std::uint32_t>));
  KS_TRY(read_into(v, "leftPanel", s.left_panel, record_reader<PanelState>()));
  KS_TRY(read_into(v, "rightPanel", s.right_panel, record_reader<PanelState>()));
  KS_TRY(read_into(v, "columns", s.columns, column_list));
  KS_TRY(read_into(v, "exportFolder", s.export_folder, nullable_string));
  KS_TRY(read_into(v, "cacheGentleDays", s.cache_gentle_days, json::as_integer<std::uint32_t>));
  KS_TRY(read_into(v, "nameFont", s.name_font, enum_reader<NameFont>(kNameFontNames)));
  KS_TRY(read_into(v, "channelFit", s.channel_fit, record_reader<ks_core::channels::ChannelFitPolicy>()));
  KS_TRY(read_into(v, "playOnClick", s.play_on_click, json::as_bool));
  KS_TRY(read_into(v, "coverTileSize", s.cover_tile_size, json::as_integer<std::uint32_t>));
  KS_TRY(read_into(v, "spaceAfterStop", s.space_after_stop, enum_reader<SpaceAfterStop>(kSpaceAfterStopNames)));
  KS_TRY(read_into(v, "clickGuard", s.click_guard, enum_reader<ClickGuard>(kClickGuardNames)));
  return s;
}

// The keys must match those in from_json letter for letter: a key written but not read there would
// fall back to its default at the next load, without an error. A new setting needs a line in both.
void Settings::write(Writer& w) const {
  w.begin_object();
  w.key("language").string(name(language));
  w.key("handles");
  handles.write(w);
  w.key("fades");
  fades.write(w);
  w.key("fillRepeat").boolean(fill_repeat);
  w.key("envelope");
  dto::write(w, envelope);
  w.key("normalize");
  normalize.write(w);
  w.key("neighbours");
  ks_daw::types::write(w, neighbours);
  w.key("autoAudition").boolean(auto_audition);
  w.key("previewMode").string(name(preview_mode));
  w.key("spectroBrightness").number_f32(spectro_brightness);
  w.key("auditionGainDb").number_f32(audition_gain_db);
  w.key("cacheLimitGb").number(cache_limit_gb);
  w.key("historyDays").integer(history_days);
  w.key("afterSpot");
  ks_daw::nav::write(w, after_spot);
  w.key("globalJoystick");
  global_joystick.write(w);
  w.key("joystickWindow");
  joystick_window.write(w);
  w.key("loopPlayback").boolean(loop_playback);
  w.key("pitchMode").string(name(pitch_mode));
  w.key("gainSnapsDb");
  write_f32_list(w, gain_snaps_db);
  w.key("pitchSnaps");
  write_f32_list(w, pitch_snaps);
  w.key("rulerFrames").boolean(ruler_frames);
  w.key("previewHeight").integer(preview_height);
  w.key("leftPanel");
  left_panel.write(w);
  w.key("rightPanel");
  right_panel.write(w);
  w.key("columns").begin_array();
  for (const auto& c : columns) c.write(w);
  w.end_array();
  w.key("exportFolder").optional(export_folder, [](Writer& out, const std::string& f) { out.string(f); });
  w.key("cacheGentleDays").integer(cache_gentle_days);
  w.key("nameFont").string(name(name_font));
  w.key("channelFit");
  channel_fit.write(w);
  w.key("playOnClick").boolean(play_on_click);
  w.key("coverTileSize").integer(cover_tile_size);
  w.key("spaceAfterStop").string(name(space_after_stop));
  w.key("clickGuard").string(name(click_guard));
  w.end_object();
}

std::string Settings::to_json(bool pretty) const {
  Writer w(pretty);
  write(w);
  return std::move(w).take();
}

// --- sanitising and migration ---

std::vector<float> tidy_snaps(std::vector<float> values, float lo, float hi) {
  // NaN has to go before the sort, whose comparison needs a consistent order; infinities are
  // dropped rather than turned into a mark at a bound.
  std::erase_if(values, [](float f) { return !std::isfinite(f); });
  // Clamped, then rounded to hundredths: -3.456 becomes -3.46. Rounding before duplicates are
  // removed lets 1.001 and 1.004 merge into a single 1.
  for (float& f : values) f = std::round(std::clamp(f, lo, hi) * 100.0f) / 100.0f;
  // Total order: -0.0 sorts before 0.0 (no NaN is left).
  std::sort(values.begin(), values.end(),
            [](float a, float b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); });
  // -0.0 equals 0.0 here, so of the two the first in the sort, -0.0, is the one that stays.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  // The list is ascending by now, so the eight lowest marks are kept and the highest are cut.
  if (values.size() > 8) values.resize(8);
  return values;
}

// Consumes the record and returns one with its values in range. It repairs instead of failing, so
// an odd number in the file costs that one setting and not the whole load. The store runs it on
// every change too, so callers of update need not check ranges themselves.
Settings Settings::sanitized() && {
  Settings s = std::move(*this);
  s.handles.ms = clamp_finite(s.handles.ms, 0.0, 600000.0, 0.0);
  // Frames are whole numbers: 12.4 becomes 12. A value that is not finite becomes 10, while ms
  // above falls back to 0.
  s.handles.frames = std::isfinite(s.handles.frames) ? std::round(std::clamp(s.handles.frames, 0.0, 432000.0)) : 10.0;
  s.cover_tile_size = std::clamp<std::uint32_t>(s.cover_tile_size, 40, 160);
  s.spectro_brightness = clamp_finite(s.spectro_brightness, 0.25f, 2.5f, 1.0f);
  s.audition_gain_db = clamp_finite(s.audition_gain_db, -60.0f, 12.0f, 0.0f);
  trim_or_drop(s.fades.fade_in_preset);
  trim_or_drop(s.fades.fade_out_preset);
  trim_or_drop(s.fades.crossfade_preset);
  for (auto* profile : {&s.fades.sync, &s.fades.fill, &s.fades.crossfade})
    profile->length = std::min<std::uint32_t>(profile->length, 10000);
  // Zero is raised to 1 here, unlike the fade lengths above, which have only an upper limit and
  // may be 0.
  s.envelope.ms = at_least_one(s.envelope.ms, 5000);
  s.normalize.target_dbfs = clamp_finite(s.normalize.target_dbfs, -24.0f, 0.0f, -3.0f);
  s.history_days = at_least_one(s.history_days, 365);
  for (auto* key : {&s.global_joystick.up, &s.global_joystick.down, &s.global_joystick.left, &s.global_joystick.right})
    *key = trimmed(*key);
  // Each coordinate is dropped on its own, so one may remain without the other.
  for (auto* coord : {&s.joystick_window.x, &s.joystick_window.y})
    if (*coord && !std::isfinite(**coord)) coord->reset();
  s.gain_snaps_db = tidy_snaps(std::move(s.gain_snaps_db), -60.0f, 12.0f);
  s.pitch_snaps = tidy_snaps(std::move(s.pitch_snaps), -24.0f, 24.0f);
  s.preview_height = std::clamp<std::uint32_t>(s.preview_height, 148, 900);
  sanitize_panel(s.left_panel);
  sanitize_panel(s.right_panel);
  std::vector<ColumnState> kept_columns;
  // Keeps the order of the saved list, which is the user's column order. Unknown keys are dropped
  // and of a repeated key the first entry wins. Columns missing from the list are not added here.
  for (auto& c : s.columns) {
    if (!is_column_key(c.key)) continue;
    if (std::any_of(kept_columns.begin(), kept_columns.end(),
                    [&](const ColumnState& kept) { return kept.key == c.key; }))
      continue;
    if (c.width) c.width = std::clamp<std::uint32_t>(*c.width, 28, 1200);
    // The name column cannot be hidden, whatever the file or a change says.
    if (c.key == "name") c.visible = true;
    kept_columns.push_back(std::move(c));
  }
  s.columns = std::move(kept_columns);
  // The folder comes from a folder dialog, never from typing: its text is kept byte for byte
  // ("Exports " and "Exports" are two folders), and a relative one would follow the working folder.
  if (s.export_folder && !is_absolute_folder(*s.export_folder)) {
    ks_core::log::warn(kTarget, "папка экспорта не абсолютная — не используется", {{"folder", *s.export_folder}});
    s.export_folder.reset();
  }
  s.cache_gentle_days = at_least_one(s.cache_gentle_days, 3650);
  s.cache_limit_gb = clamp_finite(s.cache_limit_gb, 0.0, 1024.0, 1.0);
  return s;
}

// Works on the JSON tree before the typed reader, which does not know the old keys and would
// ignore them. Where a new key is already present it wins and the old one is just removed.
// `changed` tells the caller that the tree differs from the file; `notices` holds messages for the
// user.
Migration migrate_legacy(Value& v) {
  Migration m;
  if (!v.is_object()) return m;

  if (const auto it = v.find("gainSnaps"); it != v.end()) {
    // The value is moved out first, since erase ends the life of what `it` points to.
    const Value old = std::move(*it);
    v.erase(it);
    m.changed = true;
    if (!v.contains("gainSnapsDb")) {
      std::vector<double> percents;
      if (old.is_array())
        for (const auto& x : old)
          if (x.is_number()) percents.push_back(x.get<double>());
      Value db = Value::array();
      // This must be tested before the general conversion, which would turn a lone 90 into the
      // single mark -3.
      if (percents.size() == 1 && percents[0] == 90.0) {
        // The old single default mark becomes the two new default marks.
        db.push_back(-6.0);
        db.push_back(-3.0);
      } else {
        for (const double p : percents) {
          // Zero and negative percentages have no logarithm and are skipped; written as a negated
          // comparison, the test skips NaN as well.
          if (!(p > 0)) continue;
          // Percent to decibels, rounded to tenths: 50 gives 20·log10(0.5) = -6.02, stored as
          // -6.0. The exception is 90, for which the formula would give -0.9: it was the old
          // default mark and becomes the new one, -3.
          if (std::abs(p - 90.0) < 1e-9) db.push_back(-3.0);
          else db.push_back(std::round(20.0 * std::log10(p / 100.0) * 10.0) / 10.0);
        }
      }
      v["gainSnapsDb"] = std::move(db);
    }
  }

  if (const auto it = v.find("afterSpotDown"); it != v.end()) {
    // A value that is not a boolean counts as false and becomes "none".
    const bool down = it->is_boolean() && it->get<bool>();
    v.erase(it);
    m.changed = true;
    if (!v.contains("afterSpot")) v["afterSpot"] = down ? "down" : "none";
  }

  auto joystick = v.find("globalJoystick");
  // A missing object is created so that the revision can be stamped on it. With no direction keys
  // in it, it counts as untouched below and receives the current defaults.
  if (joystick == v.end()) {
    v["globalJoystick"] = Value::object();
    joystick = v.find("globalJoystick");
  }
  // The reference stays valid because nothing is added to or removed from v itself after this
  // point.
  Value& keys = *joystick;
  // A revision already present means this step has run before, so keys the user set back to the
  // old combination later are left alone.
  if (!keys.is_object() || keys.contains("keysRevision")) return m;
  keys["keysRevision"] = dto::kKeysRevision;
  m.changed = true;
  bool untouched = true;
  for (std::size_t i = 0; i < kDirections.size(); ++i) {
    const auto k = keys.find(std::string(kDirections[i]));
    // A direction counts as untouched when it is absent or still holds the old default. One that
    // differs keeps all four as they are: with only "up" changed, "down" stays
    // Control+Alt+ArrowDown, and the revision alone is added.
    untouched = untouched && (k == keys.end() || (k->is_string() && k->get<std::string>() == kOldKeys[i]));
  }
  if (untouched) {
    const dto::GlobalJoystick fresh;
    keys["up"] = fresh.up;
    keys["down"] = fresh.down;
    keys["left"] = fresh.left;
    keys["right"] = fresh.right;
    m.notices.push_back(UiMessage("app.joystickKeysMoved").wire());
  }
  return m;
}

// --- the file ---

const ks_core::durable_file::Calls* set_file_calls(const ks_core::durable_file::Calls* calls) noexcept {
  // Returns the table used until now, so a caller can put it back. Only the pointer is stored: the
  // table must live as long as it is set.
  return active_calls.exchange(calls != nullptr ? calls : &ks_core::durable_file::system_calls());
}

// With no file the result is the defaults in the system's language, which is not an error. A file
// that does not read gives the message for the user and is marked for save. Nothing is written
// here: the caller learns from Migration::changed that the record differs from the file.
std::expected<std::pair<Settings, Migration>, std::string> Settings::load_migrated(const fs::path& dir) {
  const fs::path file = dir / kFileName;
  struct ::stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    Settings s;
    s.language = system_language();
    return std::pair{std::move(s), Migration{}};
  }

  std::string text;
  {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(unreadable(file, errno_text(errno)));
    char buf[16384];
    // Kept apart from errno, which the close below may overwrite before the text is made.
    int error = 0;
    for (;;) {
      const ::ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal has transferred nothing and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (error != 0) return std::unexpected(unreadable(file, errno_text(error)));
  }
  if (!ks_core::text::is_valid_utf8(text)) return std::unexpected(unreadable(file, "текст не в UTF-8"));

  auto doc = json::parse(text);
  if (!doc) return std::unexpected(unreadable(file, doc.error().display()));
  Migration migration = migrate_legacy(*doc);
  auto settings = Settings::from_json(*doc);
  if (!settings) return std::unexpected(unreadable(file, settings.error().display()));
  // Cleared only after parsing and the typed read have both succeeded; otherwise the next save
  // would replace the user's file instead of setting it aside.
  mark_unreadable(file, false);
  return std::pair{std::move(*settings).sanitized(), std::move(migration)};
}

std::expected<void, std::string> Settings::save(const fs::path& dir) const {
  const fs::path file = dir / kFileName;
  if (const auto ec = ks_core::private_files::make_dirs(dir)) return std::unexpected(not_saved(file, ec.message()));

  // Loaded once, so a single save uses one table throughout even if set_file_calls runs meanwhile.
  const ks_core::durable_file::Calls& calls = *active_calls.load();
  // A file that did not read at start is the user's whole setup: keep it beside the new one
  // rather than replace it. Done in the held folder once the new file is whole and synced.
  const auto set_aside_unreadable = [&](int folder) -> std::error_code {
    if (!is_marked_unreadable(file)) return {};
    fs::path kept = file;
    kept += kUnreadableSuffix;
    // Both names are relative to the held folder's descriptor, so the rename stays in that folder
    // even if its path changes. An earlier ".unreadable" file is replaced. ENOENT means the bad
    // file has vanished and there is nothing to keep; another error is handed back with the mark
    // still set, so the next save tries again.
    if (calls.renameat(folder, file.filename().c_str(), folder, kept.filename().c_str()) == 0)
      ks_core::log::warn(kTarget, "нечитаемые настройки сохранены рядом", {{"path", file}, {"kept", kept}});
    else if (errno != ENOENT) return {errno, std::generic_category()};
    // The mark goes once the bad file is out of the way; if it stayed, the following save would
    // move the good settings over the copy kept here.
    mark_unreadable(file, false);
    return {};
  };
  // The file is in place once the rename is done, so a folder that will not sync is no failed
  // save (replace does not count it as one).
  if (auto replaced = ks_core::durable_file::replace(file, to_json(/*pretty=*/true), ks_core::private_files::kFileMode,
                                                     calls, set_aside_unreadable);
      !replaced)
    return std::unexpected(not_saved(file, replaced.error().error.message()));
  return {};
}

// --- the store ---

// Each update_later queues its change and posts one job; the first job to run takes every change
// queued by then, so the later jobs of that batch find nothing and end at once. A change is thus
// saved and reported by the time its own job is done, which is what flush waits for.
struct SettingsStore::Later {
  // One queued change and the callback for its outcome; `saved` may be empty.
  struct Change {
    std::function<void(Settings&)> change;
    Saved saved;
  };
  ks_runtime::SerialWorker worker{"ks-settings-writer"};
  std::mutex mutex;
  std::vector<Change> queue;  // guarded by mutex
};

// current_ is copied from settings_, not from `current`, which has been moved from by then;
// settings_ must therefore be declared before current_ in the class.
SettingsStore::SettingsStore(fs::path dir, Settings current)
    : dir_(std::move(dir)), settings_(std::move(current)), current_(0, settings_), later_(std::make_unique<Later>()) {}

// The writer's jobs use this store through `this`, so the worker is stopped while the members
// still exist.
SettingsStore::~SettingsStore() { close(); }

void SettingsStore::close() { later_->worker.stop(); }

Settings SettingsStore::get() const {
  // The published record, not the one under mutex_: that is held across a save's two syncs, and
  // the main thread reads the settings too.
  const std::lock_guard lock(current_mutex_);
  return current_.second;
}

// `change` runs on the caller's thread with mutex_ held, so it must not call an update of the same
// store.
std::expected<Settings, std::string> SettingsStore::update(const std::function<void(Settings&)>& change) {
  const std::lock_guard lock(mutex_);
  return apply_locked(change);
}

// The caller holds mutex_. The change is made on a copy, so after a failed save the current
// settings are as before. The returned record is the sanitized one and may differ from what
// `change` set, for instance a panel width of 20 comes back as 180.
std::expected<Settings, std::string> SettingsStore::apply_locked(const std::function<void(Settings&)>& change) {
  Settings next = settings_;
  change(next);
  next = std::move(next).sanitized();
  // Held across the save: saves never interleave, and the file always matches what is current.
  if (auto saved = next.save(dir_); !saved) return std::unexpected(std::move(saved.error()));
  commit_locked(next);
  return next;
}

// Locks current_mutex_ while the caller holds mutex_; code that needs both must take them in this
// order. The number goes up with each commit, which is how publish tells a new record from one
// already sent.
void SettingsStore::commit_locked(const Settings& next) {
  settings_ = next;
  const std::lock_guard lock(current_mutex_);
  current_ = {current_.first + 1, next};
}

// publish_mutex_ keeps sends one at a time and in order, and guards published_. After commits 4
// and 5 the first publish sends 5, and a second finds 5 already sent and returns, so listeners see
// the newest record and never an older one after it.
void SettingsStore::publish(const std::function<void(const Settings&)>& send) const {
  const std::lock_guard order(publish_mutex_);
  std::pair<std::uint64_t, Settings> now;
  {
    const std::lock_guard lock(current_mutex_);
    if (published_ == current_.first) return;
    now = current_;
  }
  // Sent without current_mutex_, so get() and commits go on meanwhile. A commit made during the
  // send has a higher number than now.first and is left for the next publish.
  send(now.second);
  published_ = now.first;
}

std::expected<Settings, std::string> SettingsStore::update_in_order(std::uint64_t arrival,
                                                                   const std::function<void(Settings&)>& change) {
  const std::lock_guard lock(mutex_);
  // A request overtaken by a newer one is dropped, and the current settings are returned as a
  // success: after arrival 7 is saved, arrival 5 changes nothing. An equal number is still
  // applied.
  if (arrival < newest_arrival_) return settings_;
  auto done = apply_locked(change);
  // A failed save does not advance the mark, so an older request that comes later can still be
  // applied.
  if (done) newest_arrival_ = arrival;
  return done;
}

// The outcome reaches the caller through `saved` alone. The queue's lock is released before the
// post, because a job that runs right here takes the same mutex in write_queued.
void SettingsStore::update_later(std::function<void(Settings&)> change, Saved saved) {
  {
    const std::lock_guard lock(later_->mutex);
    later_->queue.push_back(Later::Change{std::move(change), std::move(saved)});
  }
  // Once the writer has ended (or could not start) the job runs here, before post returns.
  (void)later_->worker.post([this] { write_queued(); });
}

bool SettingsStore::flush(std::chrono::steady_clock::time_point deadline) const {
  return later_->worker.wait_idle(deadline);
}

void SettingsStore::write_queued() {
  std::vector<Later::Change> batch;
  {
    const std::lock_guard lock(later_->mutex);
    // The swap empties the queue under a short lock, so new changes can be queued while this batch
    // is being saved.
    batch.swap(later_->queue);
  }
  if (batch.empty()) return;  // an earlier job saved this one's change with its own
  // Everything queued by now goes into one save: only the latest state is worth a sync.
  const auto outcome = [&] {
    const std::lock_guard lock(mutex_);
    // Changes run in the order they were queued, each seeing the result of the one before; of two
    // that set the same field the later wins. Sanitizing happens once, after the last.
    return apply_locked([&batch](Settings& next) {
      for (const Later::Change& c : batch) c.change(next);
    });
  }();
  // mutex_ is free again here, so a callback may use the store. Every change of the batch gets the
  // same outcome: a failed save fails them all, and none is queued again.
  for (const Later::Change& c : batch)
    if (c.saved) c.saved(outcome);
}

}  // namespace kestrun::settings
