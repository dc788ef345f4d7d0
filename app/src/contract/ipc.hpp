// contract/ipc.hpp: the events the native side pushes to the pages. An `Emitter` is whatever delivers
// them (the window shell, the test host, a recording fake); `send` and `send_to` check the name
// first so a malformed name never reaches the framework, and serialise nothing themselves: the
// payload is the record's compact JSON.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::ipc {

// Why an event could not be sent.
struct EmitError {
  enum class Kind { bad_name, failed };
  Kind kind = Kind::failed;
  std::string detail;
  [[nodiscard]] std::string display() const;
};

class Emitter {
 public:
  virtual ~Emitter() = default;
  // To every window.
  virtual std::expected<void, EmitError> emit_all(std::string_view name, std::string_view payload_json) = 0;
  // To the window with that label only.
  virtual std::expected<void, EmitError> emit_to(std::string_view label, std::string_view name,
                                                 std::string_view payload_json) = 0;
};

// The framework's rule for event names: an area, "://", a name; both parts non-empty and made of
// ASCII letters, digits, '-' and '_' (the name may also hold '/').
[[nodiscard]] constexpr bool valid_event_name(std::string_view name) noexcept {
  const auto sep = name.find("://");
  if (sep == std::string_view::npos || sep == 0 || sep + 3 == name.size()) return false;
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  for (const char c : name.substr(0, sep))
    if (!plain(c)) return false;
  for (const char c : name.substr(sep + 3))
    if (!plain(c) && c != '/') return false;
  return true;
}

// Checks the name, then emits; bad_name without calling the emitter.
std::expected<void, EmitError> send(Emitter& e, std::string_view name, std::string_view payload_json);
std::expected<void, EmitError> send_to(Emitter& e, std::string_view label, std::string_view name,
                                       std::string_view payload_json);

// Keeps every emit it is given, in order; fails every emit while `fail` is set. Safe from any thread.
class RecordingEmitter final : public Emitter {
 public:
  struct Sent {
    std::string label;  // empty: every window
    std::string name;
    std::string payload;
    friend bool operator==(const Sent&, const Sent&) = default;
  };

  std::expected<void, EmitError> emit_all(std::string_view name, std::string_view payload_json) override;
  std::expected<void, EmitError> emit_to(std::string_view label, std::string_view name,
                                         std::string_view payload_json) override;

  void set_failing(std::string detail);
  [[nodiscard]] std::vector<Sent> sent() const;
  // What a window with `label` receives: the emits to every window plus those to it.
  [[nodiscard]] std::vector<Sent> received_by(std::string_view label) const;

 private:
  std::expected<void, EmitError> record(std::string_view label, std::string_view name, std::string_view payload);

  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::string failing_;
};

}  // namespace kestrun::ipc

namespace kestrun::events {

inline constexpr std::string_view kMainWindow = "main";

inline constexpr std::string_view settings_changed_name = "settings://changed";
inline constexpr std::string_view index_queue = "index://queue";
inline constexpr std::string_view index_progress = "index://progress";
inline constexpr std::string_view index_done = "index://done";
inline constexpr std::string_view index_sketches = "index://sketches";
inline constexpr std::string_view library_roots = "library://roots";
inline constexpr std::string_view playback_position = "playback://position";
inline constexpr std::string_view daw_state = "daw://state";
inline constexpr std::string_view speech_event = "speech://event";
inline constexpr std::string_view joystick_result = "joystick://result";
inline constexpr std::string_view joystick_spot = "joystick://spot";  // to the main window only
inline constexpr std::string_view joystick_window = "joystick://window";
inline constexpr std::string_view spot_fades_waiting = "spot://fades-waiting";
inline constexpr std::string_view spot_fades = "spot://fades";
inline constexpr std::string_view desktop_programs = "desktop://programs";

inline constexpr std::string_view kAll[] = {
    settings_changed_name, index_queue,       index_progress,     index_done,   index_sketches,
    library_roots,         playback_position, daw_state,          speech_event, joystick_result,
    joystick_spot,         joystick_window,   spot_fades_waiting, spot_fades,   desktop_programs,
};

constexpr bool all_names_valid() {
  for (const auto n : kAll)
    if (!ipc::valid_event_name(n)) return false;
  return true;
}
static_assert(all_names_valid(), "every event name follows the framework's rule");

// Sends "settings://changed" with the whole record (its JSON text) to every window. A failed emit is
// logged at DEBUG and otherwise dropped: the settings are already stored.
void settings_changed_json(ipc::Emitter& e, std::string_view record_json);
// The same for the settings record itself, whose type lives above the contract.
template <class Record>
void settings_changed(ipc::Emitter& e, const Record& s) {
  settings_changed_json(e, s.to_json());
}

// Sends the store's current record as settings_changed does, through the store's publish, so
// that records saved on different threads reach the pages in the order they were saved and the
// last one sent is the newest. Every "settings://changed" after a save goes this way.
template <class Store>
void publish_settings(ipc::Emitter& e, const Store& store) {
  store.publish([&e](const auto& s) { settings_changed_json(e, s.to_json()); });
}

// Sends "joystick://spot" (payload null) to the main window only.
std::expected<void, ipc::EmitError> joystick_spot_pressed(ipc::Emitter& e);

}  // namespace kestrun::events
