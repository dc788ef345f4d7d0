/*
 * Turns result and event records into JSON text for the page. A to_json call hands its record to
 * compact, which runs the record's write on a fresh Writer and takes the finished text. A write
 * appends one balanced object to whatever writer it is given, so records nest: BackendInfo embeds
 * DesktopOffer, and SpotResult embeds FillResult. Enum fields go out as words, which name() looks
 * up in a table by the enumerator's number. BackendInfo::current also fills the start-up record
 * from the build constants.
 */
#include "contract/dto_results.hpp"

#include <array>
#include <utility>

#include "contract/build_info.hpp"

namespace kestrun::dto {
namespace {

// An empty string still counts as a value and goes out as a string; only an unset optional becomes
// null.
void opt_text(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key).optional(v, [](Writer& out, const std::string& s) { out.string(s); });
}

// T comes from the optional itself, so one helper serves the signed ids and the unsigned joystick
// position without a cast that could lose a sign.
template <class T>
void opt_int(Writer& w, std::string_view key, const std::optional<T>& v) {
  w.key(key).optional(v, [](Writer& out, T n) { out.integer(n); });
}

// An empty list gives an empty array, not null.
void texts(Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// Takes a record with a const write. An AddedFolder with path "a" and queued false becomes
// {"path":"a","queued":false}.
template <class R>
std::string compact(const R& r) {
  Writer w;
  r.write(w);
  // This spends the writer: take is called on it as an rvalue, so w must not be used afterwards.
  return std::move(w).take();
}

// The order must follow DawLinkState, because the enumerator's number is the index: session_closed
// is 3 and gives "sessionClosed". With the size fixed at 5, an extra name fails to compile, but a
// missing one compiles and leaves an empty word at the end.
constexpr std::array<std::string_view, 5> kLinkNames{"disconnected", "connecting", "connected", "sessionClosed",
                                                     "error"};
constexpr std::array<std::string_view, 4> kDirectionNames{"up", "down", "left", "right"};
constexpr std::array<std::string_view, 5> kOutcomeNames{"cursor", "track", "edge", "folded", "refused"};
constexpr std::array<std::string_view, 5> kSpeechKindNames{"listening", "partial", "final", "stopped", "error"};
// A problem inserted in the middle of SpeechProblem needs its word at the same place here, or the
// later problems go out under a neighbour's word.
constexpr std::array<std::string_view, 7> kSpeechProblemNames{
    "denied", "micDenied", "restricted", "noOnDeviceModel", "unavailable", "unsupported", "failed"};

}  // namespace

// The index is not range-checked, so these overloads rely on being given a listed enumerator.
std::string_view name(DawLinkState s) noexcept { return kLinkNames[static_cast<std::size_t>(s)]; }
std::string_view name(JoyDirection d) noexcept { return kDirectionNames[static_cast<std::size_t>(d)]; }
std::string_view name(JoyOutcome o) noexcept { return kOutcomeNames[static_cast<std::size_t>(o)]; }
std::string_view name(SpeechKind k) noexcept { return kSpeechKindNames[static_cast<std::size_t>(k)]; }
std::string_view name(SpeechProblem p) noexcept { return kSpeechProblemNames[static_cast<std::size_t>(p)]; }

// Leaves desktop unset, so it goes out as null until the caller fills it in.
BackendInfo BackendInfo::current(bool mock, std::optional<std::string> startup_error,
                                 std::vector<std::string> startup_notices) {
  BackendInfo b;
  b.app_version = std::string(build::kAppVersion);
  b.build_commit = std::string(build::kBuildCommit);
  b.ptsl_sdk = std::string(build::kPtslSdk);
  b.ipc_version = build::kIpcVersion;
  b.mock = mock;
  b.startup_error = std::move(startup_error);
  b.startup_notices = std::move(startup_notices);
  return b;
}

void BackendInfo::write(Writer& w) const {
  w.begin_object();
  w.key("appVersion").string(app_version);
  w.key("buildCommit").string(build_commit);
  opt_text(w, "ptslSdk", ptsl_sdk);
  w.key("ipcVersion").integer(ipc_version);
  w.key("mock").boolean(mock);
  opt_text(w, "startupError", startup_error);
  texts(w, "startupNotices", startup_notices);
  // The key must be followed by exactly one value, so both branches write one: the nested object
  // or null.
  w.key("desktop");
  if (desktop) desktop->write(w);
  else w.null();
  w.end_object();
}
std::string BackendInfo::to_json() const { return compact(*this); }

void DesktopOffer::write(Writer& w) const {
  w.begin_object();
  w.key("soundSettings").boolean(sound_settings);
  w.key("fileManager").boolean(file_manager);
  w.key("searching").boolean(searching);
  w.end_object();
}
std::string DesktopOffer::to_json() const { return compact(*this); }

// When the link is not connected, from_status leaves the rates and positions at 0, and they are
// written as 0. Only "link" tells a real cursor at 0 from having no session.
void DawState::write(Writer& w) const {
  w.begin_object();
  w.key("link").string(name(link));
  opt_text(w, "sessionName", session_name);
  w.key("sampleRate").integer(sample_rate);
  w.key("bitDepth").integer(bit_depth);
  w.key("frameRate").number(frame_rate);
  w.key("cursor").integer(cursor);
  w.key("selectionEnd").integer(selection_end);
  opt_text(w, "trackColor", track_color);
  opt_text(w, "targetTrack", target_track);
  // Separate from "error": a connected link whose target could not be read writes "connected", a
  // null targetTrack and the reason here, while "error" stays null.
  opt_text(w, "trackError", track_error);
  opt_text(w, "error", error);
  w.end_object();
}
std::string DawState::to_json() const { return compact(*this); }

void FillResult::write(Writer& w) const {
  w.begin_object();
  w.key("rangeStart").integer(range_start);
  w.key("rangeEnd").integer(range_end);
  w.key("copies").integer(copies);
  w.key("shortBy").integer(short_by);
  w.end_object();
}

void SpotResult::write(Writer& w) const {
  w.begin_object();
  w.key("timelineStart").integer(timeline_start);
  w.key("cursor").integer(cursor);
  w.key("sampleRate").integer(sample_rate);
  w.key("frameRate").number(frame_rate);
  w.key("renderedFrom").integer(rendered_from);
  w.key("renderedTo").integer(rendered_to);
  w.key("renderedName").string(rendered_name);
  w.key("reused").boolean(reused);
  w.key("trackName").string(track_name);
  w.key("trimmedBefore").integer(trimmed_before);
  w.key("trimmedAfter").integer(trimmed_after);
  w.key("overClip").boolean(over_clip);
  texts(w, "warnings", warnings);
  w.key("placedMs").integer(placed_ms);
  w.key("totalMs").integer(total_ms);
  w.key("fadesPending").boolean(fades_pending);
  // The nested record writes into the same writer, passed on as out, so its object lands directly
  // under "fill".
  w.key("fill").optional(fill, [](Writer& out, const FillResult& f) { f.write(out); });
  opt_text(w, "movedTo", moved_to);
  w.key("channelFit").optional(channel_fit, [](Writer& out, ks_core::channels::ChannelFit c) {
    out.string(ks_core::channels::name(c));
  });
  w.key("whole").boolean(whole);
  w.end_object();
}
std::string SpotResult::to_json() const { return compact(*this); }

void SpotFades::write(Writer& w) const {
  w.begin_object();
  w.key("total").integer(total);
  texts(w, "presets", presets);
  texts(w, "warnings", warnings);
  w.key("tookMs").integer(took_ms);
  opt_text(w, "movedTo", moved_to);
  w.end_object();
}
std::string SpotFades::to_json() const { return compact(*this); }

void JoystickResult::write(Writer& w) const {
  w.begin_object();
  w.key("direction").string(name(direction));
  w.key("outcome").string(name(outcome));
  opt_text(w, "trackName", track_name);
  // Position 0 is a real value and goes out as 0; null means there is none.
  opt_int(w, "position", position);
  w.key("steps").integer(steps);
  opt_text(w, "message", message);
  w.key("tookMs").integer(took_ms);
  w.end_object();
}
std::string JoystickResult::to_json() const { return compact(*this); }

void GlobalJoystickStatus::write(Writer& w) const {
  w.begin_object();
  w.key("active").boolean(active);
  texts(w, "problems", problems);
  w.end_object();
}
std::string GlobalJoystickStatus::to_json() const { return compact(*this); }

void ExternalOpened::write(Writer& w) const {
  w.begin_object();
  w.key("files").begin_array();
  // The namespace is needed: inside this member a plain write would find ExternalOpened::write,
  // which takes only a writer, and the lookup would stop there.
  for (const auto& f : files) ks_core::model::write(w, f);
  w.end_array();
  texts(w, "problems", problems);
  w.end_object();
}
std::string ExternalOpened::to_json() const { return compact(*this); }

void ExportResult::write(Writer& w) const {
  w.begin_object();
  w.key("path").string(path);
  w.key("copied").boolean(copied);
  w.end_object();
}
std::string ExportResult::to_json() const { return compact(*this); }

void CacheInfo::write(Writer& w) const {
  w.begin_object();
  w.key("detailsBytes").integer(details_bytes);
  w.key("sketchesBytes").integer(sketches_bytes);
  w.key("limitBytes").integer(limit_bytes);
  w.key("folder").string(folder);
  w.end_object();
}
std::string CacheInfo::to_json() const { return compact(*this); }

void SyncPoint::write(Writer& w) const {
  w.begin_object();
  w.key("sample").integer(sample);
  // This kind is already a string and goes out unchecked, with no table behind it, so whoever
  // fills the record must use the words given at its declaration.
  w.key("kind").string(kind);
  opt_text(w, "marker", marker);
  w.end_object();
}
std::string SyncPoint::to_json() const { return compact(*this); }

void AddedFolder::write(Writer& w) const {
  w.begin_object();
  w.key("path").string(path);
  w.key("queued").boolean(queued);
  w.end_object();
}
std::string AddedFolder::to_json() const { return compact(*this); }

void ScanProgress::write(Writer& w) const {
  w.begin_object();
  opt_int(w, "libraryId", library_id);
  w.key("rootPath").string(root_path);
  w.key("phase").string(phase);
  w.key("count").integer(count);
  w.key("totalEstimate").integer(total_estimate);
  opt_text(w, "current", current);
  w.end_object();
}
std::string ScanProgress::to_json() const { return compact(*this); }

void ScanDone::write(Writer& w) const {
  w.begin_object();
  opt_int(w, "libraryId", library_id);
  w.key("rootPath").string(root_path);
  // Here name is the record's own string, which hides the name() functions inside this method. An
  // enum field added to ScanDone would need dto::name to become a word.
  w.key("name").string(name);
  w.key("found").integer(found);
  w.key("added").integer(added);
  w.key("updated").integer(updated);
  w.key("markedOffline").integer(marked_offline);
  w.key("errors").integer(errors);
  w.key("tookMs").integer(took_ms);
  opt_text(w, "error", error);
  w.end_object();
}
std::string ScanDone::to_json() const { return compact(*this); }

void SketchesProgress::write(Writer& w) const {
  w.begin_object();
  w.key("count").integer(count);
  w.key("total").integer(total);
  w.key("running").boolean(running);
  w.end_object();
}
std::string SketchesProgress::to_json() const { return compact(*this); }

void RootChange::write(Writer& w) const {
  w.begin_object();
  w.key("libraryId").integer(library_id);
  w.key("name").string(name);
  w.key("kind").string(kind);
  opt_text(w, "from", from);
  opt_text(w, "to", to);
  w.end_object();
}
std::string RootChange::to_json() const { return compact(*this); }

void PlaybackPosition::write(Writer& w) const {
  w.begin_object();
  // The id is signed and written as it is, so the negative ids of loose files reach the page
  // unchanged.
  opt_int(w, "fileId", file_id);
  w.key("position").integer(position);
  w.key("playing").boolean(playing);
  w.key("ended").boolean(ended);
  w.end_object();
}
std::string PlaybackPosition::to_json() const { return compact(*this); }

void SpeechEvent::write(Writer& w) const {
  w.begin_object();
  w.key("kind").string(name(kind));
  opt_text(w, "text", text);
  // An unset problem gives null; mic_denied, number 1, gives "micDenied".
  w.key("problem").optional(problem, [](Writer& out, SpeechProblem p) { out.string(name(p)); });
  opt_text(w, "detail", detail);
  w.end_object();
}
std::string SpeechEvent::to_json() const { return compact(*this); }

}  // namespace kestrun::dto
