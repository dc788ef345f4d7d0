/*
 * Passes events to an Emitter and supplies the recording one. send and send_to return an error for
 * a malformed name and otherwise whatever the emitter reports. Both emit methods of
 * RecordingEmitter end in record, with one mutex guarding the list and the failure text.
 */
#include "contract/ipc.hpp"

#include <utility>

#include "ks_core/log.hpp"

namespace kestrun::ipc {

// For bad_name the detail is just the rejected name, so it gets a prefix; for failed it is already
// the message.
std::string EmitError::display() const {
  return kind == Kind::bad_name ? "недопустимое имя события " + detail : detail;
}

std::expected<void, EmitError> send(Emitter& e, std::string_view name, std::string_view payload_json) {
  if (!valid_event_name(name)) return std::unexpected(EmitError{EmitError::Kind::bad_name, std::string(name)});
  return e.emit_all(name, payload_json);
}

std::expected<void, EmitError> send_to(Emitter& e, std::string_view label, std::string_view name,
                                       std::string_view payload_json) {
  if (!valid_event_name(name)) return std::unexpected(EmitError{EmitError::Kind::bad_name, std::string(name)});
  return e.emit_to(label, name, payload_json);
}

std::expected<void, EmitError> RecordingEmitter::emit_all(std::string_view name, std::string_view payload_json) {
  return record({}, name, payload_json);
}

std::expected<void, EmitError> RecordingEmitter::emit_to(std::string_view label, std::string_view name,
                                                         std::string_view payload_json) {
  return record(label, name, payload_json);
}

std::expected<void, EmitError> RecordingEmitter::record(std::string_view label, std::string_view name,
                                                        std::string_view payload) {
  const std::lock_guard lock(mutex_);
  // A failed emit is not recorded. The check and the append share one lock, so set_failing on
  // another thread cannot fall between them.
  if (!failing_.empty()) return std::unexpected(EmitError{EmitError::Kind::failed, failing_});
  sent_.push_back({std::string(label), std::string(name), std::string(payload)});
  return {};
}

// An empty detail lets emits succeed again; what was recorded stays.
void RecordingEmitter::set_failing(std::string detail) {
  const std::lock_guard lock(mutex_);
  failing_ = std::move(detail);
}

std::vector<RecordingEmitter::Sent> RecordingEmitter::sent() const {
  const std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<RecordingEmitter::Sent> RecordingEmitter::received_by(std::string_view label) const {
  const std::lock_guard lock(mutex_);
  std::vector<Sent> out;
  // With emits labelled "", "main" and "other", asking for "main" returns the first two, in order.
  for (const auto& s : sent_)
    if (s.label.empty() || s.label == label) out.push_back(s);
  return out;
}

}  // namespace kestrun::ipc

namespace kestrun::events {

void settings_changed_json(ipc::Emitter& e, std::string_view record_json) {
  const auto sent = ipc::send(e, settings_changed_name, record_json);
  if (!sent) ks_core::log::debug("kestrun::events", "событие настроек не ушло", {{"error", sent.error().display()}});
}

std::expected<void, ipc::EmitError> joystick_spot_pressed(ipc::Emitter& e) {
  // The payload is the JSON literal null, not an empty text. Unlike with the settings event, a
  // failure goes back to the caller.
  return ipc::send_to(e, kMainWindow, joystick_spot, "null");
}

}  // namespace kestrun::events
