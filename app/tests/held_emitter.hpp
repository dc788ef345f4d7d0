// held_emitter.hpp: an emitter that can hold the emitting thread inside an event.
#pragma once

#include <condition_variable>
#include <expected>
#include <mutex>
#include <string_view>

#include "contract/ipc.hpp"

namespace kestrun::testing {

// Forwards every event to another emitter. While held, the thread that emits waits inside its
// next event until release(), so a test can hold a service thread (the playback controller) at a
// known point while commands pile up behind it.
class HeldEmitter final : public ipc::Emitter {
 public:
  explicit HeldEmitter(ipc::Emitter& to) : to_(to) {}
  std::expected<void, ipc::EmitError> emit_all(std::string_view name, std::string_view payload) override {
    wait_while_held();
    return to_.emit_all(name, payload);
  }
  std::expected<void, ipc::EmitError> emit_to(std::string_view label, std::string_view name,
                                              std::string_view payload) override {
    wait_while_held();
    return to_.emit_to(label, name, payload);
  }
  void hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  // Returns once the controller waits inside an event.
  void wait_inside() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return inside_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  void wait_while_held() {
    std::unique_lock lock(mutex_);
    inside_ = held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    inside_ = false;
  }
  ipc::Emitter& to_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;    // guarded by mutex_
  bool inside_ = false;  // likewise
};

}  // namespace kestrun::testing
