/*
 * Keeps windows as records in a map by label, with one focused label beside it for the whole
 * desktop. create makes a record from the spec and the current scale; bring_to_front, move,
 * minimise and close then change or drop it, and the queries read it back. focused_ is empty when
 * no window has the focus, so minimising or closing the focused window clears it and no other
 * window takes over. The callbacks run synchronously, inside move and request_close.
 */
#include "platform/sim/windows.hpp"

#include <string>

#include "ks_core/numeric.hpp"

namespace kestrun::platform::sim {

std::expected<void, WindowError> SimWindows::create(const WindowSpec& spec) {
  // Checked before the scripted failure, so a refused label does not use up fail_next_.
  if (spec.label.empty() || windows_.contains(spec.label))
    return std::unexpected(WindowError{WindowError::Kind::bad_label, spec.label});
  if (fail_next_) {
    fail_next_ = false;
    return std::unexpected(WindowError{WindowError::Kind::failed, "no display"});
  }
  // Placed where asked, in physical pixels like every reported position.
  const WindowPosition at = spec.x && spec.y ? WindowPosition{ks_core::saturating_round<int>(*spec.x * scale_),
                                                              ks_core::saturating_round<int>(*spec.y * scale_)}
                                             : WindowPosition{};
  // The scale is stored with the window: a later set_scale changes neither this record's scale nor
  // its position. At scale 1.5 a spec at 100, 50 is recorded at 150, 75; with x or y unset it
  // stands at 0, 0.
  windows_[spec.label] = State{spec, false, at, scale_, false};
  ++created_;
  if (spec.takes_focus) focused_ = spec.label;
  return {};
}

bool SimWindows::exists(std::string_view label) const { return windows_.contains(label); }

bool SimWindows::visible(std::string_view label) const {
  const auto it = windows_.find(label);
  return it != windows_.end() && !it->second.minimised;
}

bool SimWindows::minimised(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() || it->second.minimised;
}

// Without the exists test an empty label would match an empty focused_.
bool SimWindows::focused(std::string_view label) const { return exists(label) && focused_ == label; }

// Covering by other windows is not modelled, so this is the same as visible.
bool SimWindows::on_screen(std::string_view label) const { return visible(label); }

std::expected<void, WindowError> SimWindows::bring_to_front(std::string_view label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(WindowError{WindowError::Kind::no_window, std::string(label)});
  it->second.minimised = false;
  focused_ = it->first;
  return {};
}

void SimWindows::close(std::string_view label) {
  if (const auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
  if (focused_ == label) focused_.clear();
}

void SimWindows::set_title(std::string_view label, std::string_view title) {
  if (const auto it = windows_.find(label); it != windows_.end()) it->second.spec.title = title;
}

std::optional<WindowPosition> SimWindows::position(std::string_view label) const {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.at;
}

double SimWindows::scale(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? 1.0 : it->second.scale;
}

std::expected<void, WindowError> SimWindows::track_pointer(std::string_view label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(WindowError{WindowError::Kind::no_window, std::string(label)});
  it->second.tracks_pointer = true;
  return {};
}

bool SimWindows::tracks_pointer(std::string_view label) const {
  const auto it = windows_.find(label);
  return it != windows_.end() && it->second.tracks_pointer;
}

void SimWindows::on_close_requested(CloseRequested callback) { close_requested_ = std::move(callback); }
void SimWindows::on_moved(Moved callback) { moved_ = std::move(callback); }

void SimWindows::minimise(std::string_view label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.minimised = true;
  if (focused_ == label) focused_.clear();
}

void SimWindows::move(std::string_view label, WindowPosition to) {
  const auto it = windows_.find(label);
  // A move to the position the window already has is no move, and the callback stays silent.
  if (it == windows_.end() || it->second.at == to) return;
  it->second.at = to;
  if (moved_) moved_(it->first, to);
}

void SimWindows::request_close(std::string_view label) {
  if (!exists(label)) return;
  // A copy, because label may view the record's own key, which is gone once the window closes. The
  // callback may close the window itself; close then finds nothing and does no harm.
  const std::string name(label);
  if (close_requested_) close_requested_(name);
  close(name);
}

std::optional<WindowSpec> SimWindows::spec(std::string_view label) const {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.spec;
}

}  // namespace kestrun::platform::sim
