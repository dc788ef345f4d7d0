/*
 * Answers desktop requests from memory: reveal, open_target and copy_text each record their
 * argument and then take the next queued failure, if there is one. One mutex guards the records,
 * the failures and the program search; the folders are const and are read without it. Callbacks
 * run after the mutex is released.
 */
#include "platform/sim/desktop.hpp"

#include <utility>

namespace kestrun::platform::sim {

SimDesktop::SimDesktop() : folders_(Folders{}) {}
SimDesktop::SimDesktop(Folders folders) : folders_(std::move(folders)) {}

std::filesystem::path SimDesktop::app_folder() const { return folders_.app; }
std::optional<std::filesystem::path> SimDesktop::documents_folder() const { return folders_.documents; }

// The caller must hold mutex_. The three recording methods share this queue, so a failure goes to
// whichever of them is called first, and each failure is used once.
std::expected<void, DesktopError> SimDesktop::next() {
  if (failures_.empty()) return {};
  auto error = std::move(failures_.front());
  failures_.pop_front();
  return std::unexpected(std::move(error));
}

std::expected<void, DesktopError> SimDesktop::reveal(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  // Recorded before the outcome is known, so a call that fails still shows in revealed(); opened()
  // and copied() work the same way.
  revealed_.push_back(path);
  return next();
}

std::expected<void, DesktopError> SimDesktop::open_target(std::string_view target) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(target);
  return next();
}

std::expected<void, DesktopError> SimDesktop::copy_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  copied_.emplace_back(text);
  return next();
}

SystemFacts SimDesktop::system_facts() const { return {"Kestrun Sim OS", "sim"}; }

DesktopPrograms SimDesktop::programs_found() {
  std::lock_guard lock(mutex_);
  return programs_;
}

void SimDesktop::find_programs(std::function<void(const DesktopPrograms&)> found) {
  std::unique_lock lock(mutex_);
  if (programs_.searching) {
    // There is one slot, so another call during the same search replaces the callback kept here.
    found_ = std::move(found);
    return;
  }
  const DesktopPrograms now = programs_;
  // Unlocked before the call so that the callback may use this desktop again; the mutex is not
  // recursive.
  lock.unlock();
  if (found) found(now);
}

void SimDesktop::set_programs(DesktopPrograms programs) {
  std::unique_lock lock(mutex_);
  programs_ = std::move(programs);
  if (programs_.searching || !found_) return;
  // Emptying the slot under the lock makes the kept callback run once, even if set_programs is
  // called again.
  const auto found = std::exchange(found_, nullptr);
  const DesktopPrograms now = programs_;
  lock.unlock();
  found(now);
}

void SimDesktop::fail_next(DesktopError error) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(error));
}

std::vector<std::filesystem::path> SimDesktop::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}
std::vector<std::string> SimDesktop::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::vector<std::string> SimDesktop::copied() const {
  std::lock_guard lock(mutex_);
  return copied_;
}

}  // namespace kestrun::platform::sim
