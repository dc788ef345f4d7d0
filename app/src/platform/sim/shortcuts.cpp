/*
 * Keeps the registered shortcuts in a list and plays the desktop's part when a press is simulated.
 * Shortcuts are matched by id, that is by modifiers and key. Each method takes the mutex, and
 * press() lets go of it before it calls the handler.
 */
#include "platform/sim/shortcuts.hpp"

#include <algorithm>
#include <utility>

namespace kestrun::platform::sim {

std::expected<void, std::string> SimShortcuts::register_shortcut(const Shortcut& shortcut) {
  const std::lock_guard lock(mutex_);
  // Logged before the checks, so refused registrations appear in the log too.
  log_.push_back("register " + shortcut_text(shortcut));
  if (elsewhere_.contains(shortcut.id())) return std::unexpected("held by another program");
  // A repeat succeeds without a second entry, so the shortcut keeps its first place in the order.
  const bool held = std::ranges::any_of(registered_, [&](const Shortcut& s) { return s.id() == shortcut.id(); });
  if (!held) registered_.push_back(shortcut);
  return {};
}

std::expected<void, std::string> SimShortcuts::unregister_all() {
  const std::lock_guard lock(mutex_);
  log_.emplace_back("unregister all");
  // Returns before the clear, so after a failure the shortcuts are still registered and can still
  // be pressed.
  if (fail_unregister_) return std::unexpected("the registry did not answer");
  registered_.clear();
  return {};
}

void SimShortcuts::set_handler(Handler handler) {
  const std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void SimShortcuts::hold_elsewhere(std::uint32_t id) {
  const std::lock_guard lock(mutex_);
  elsewhere_.insert(id);
}

void SimShortcuts::fail_unregister(bool fail) {
  const std::lock_guard lock(mutex_);
  fail_unregister_ = fail;
}

bool SimShortcuts::press(std::uint32_t id, bool pressed) {
  Handler handler;
  {
    const std::lock_guard lock(mutex_);
    if (std::ranges::none_of(registered_, [&](const Shortcut& s) { return s.id() == id; })) return false;
    // The handler is copied so that it can run unlocked; it may then register shortcuts or replace
    // the handler without a deadlock.
    handler = handler_;
  }
  if (handler) handler(id, pressed);
  // True means the id was registered, even when no handler was set to hear the press.
  return true;
}

std::vector<Shortcut> SimShortcuts::registered() const {
  const std::lock_guard lock(mutex_);
  return registered_;
}

std::vector<std::string> SimShortcuts::log() const {
  const std::lock_guard lock(mutex_);
  return log_;
}

void SimShortcuts::clear_log() {
  const std::lock_guard lock(mutex_);
  log_.clear();
}

}  // namespace kestrun::platform::sim
