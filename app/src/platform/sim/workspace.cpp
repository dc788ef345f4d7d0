/*
 * Scripts the front process, the quit ones and a one-time refusal; activate consults them and logs
 * what it accepts, with the mutex held in each member.
 */
#include "platform/sim/workspace.hpp"

namespace kestrun::platform::sim {

std::optional<std::int32_t> SimWorkspace::front_pid() {
  const std::lock_guard lock(mutex_);
  return front_;
}

Workspace::Activation SimWorkspace::activate(std::int32_t pid) {
  const std::lock_guard lock(mutex_);
  // Tested before the refusal, so activating a quit pid leaves a pending refuse_next for a later
  // call. Neither outcome is logged or changes the front.
  if (quit_.contains(pid)) return Activation::gone;
  if (refuse_) {
    refuse_ = false;
    return Activation::refused;
  }
  activations_.push_back({pid, std::this_thread::get_id()});
  front_ = pid;
  return Activation::asked;
}

void SimWorkspace::set_front(std::optional<std::int32_t> pid) {
  const std::lock_guard lock(mutex_);
  front_ = pid;
}

void SimWorkspace::quit(std::int32_t pid) {
  const std::lock_guard lock(mutex_);
  quit_.insert(pid);
  if (front_ == pid) front_.reset();
}

void SimWorkspace::refuse_next() {
  const std::lock_guard lock(mutex_);
  refuse_ = true;
}

std::vector<SimWorkspace::Activated> SimWorkspace::activations() const {
  const std::lock_guard lock(mutex_);
  return activations_;
}

}  // namespace kestrun::platform::sim
