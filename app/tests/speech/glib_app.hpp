// speech/glib_app.hpp: an application handle whose main thread is GLib's default main context, as
// the window's is, run by the thread that made it; and a watch of that loop's stand-stills. For
// the tests and the bench that show the window's loop never waits on voice input or a save.
#pragma once

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "contract/dispatch.hpp"
#include "contract/ipc.hpp"
#include "ks_runtime/main_thread.hpp"

namespace kestrun::testing {

class GlibMain final : public ks_runtime::MainThread {
 public:
  using Fn = std::move_only_function<void()>;
  GlibMain() = default;
  GlibMain(const GlibMain&) = delete;
  GlibMain& operator=(const GlibMain&) = delete;
  ~GlibMain() override {
    const std::lock_guard lock(mutex_);
    if (source_ != 0) g_source_remove(source_);
  }

  // Any thread: queued here, under a lock the thread checker sees (GLib's own hand-over is not
  // built for it), and run by one idle source on the default context at the default priority, so
  // that timers of the same priority take turns with it.
  bool post(Fn fn) override {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
    return true;
  }
  [[nodiscard]] bool on_main_thread() const override { return std::this_thread::get_id() == main_; }

 private:
  static gboolean drain(gpointer self) {
    auto* m = static_cast<GlibMain*>(self);
    std::deque<Fn> now;
    {
      const std::lock_guard lock(m->mutex_);
      now.swap(m->queue_);
      m->source_ = 0;
    }
    for (auto& fn : now) fn();
    return G_SOURCE_REMOVE;
  }

  const std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::deque<Fn> queue_;  // under mutex_
  guint source_ = 0;      // likewise: the idle source that will run it
};

class GlibApp final : public run::App {
 public:
  [[nodiscard]] ipc::Emitter& emitter() override { return emitter_; }
  [[nodiscard]] ks_runtime::MainThread& main_thread() override { return main_; }
  void exit(int) override {}
  [[nodiscard]] ipc::RecordingEmitter& recorded() { return emitter_; }

  // Turns the default context until `done()` holds; false when `limit` passes first.
  static bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // Wakes the context now and then, so a wait with nothing else due still sees the limit.
    const guint wake = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < give_up) {
      g_main_context_iteration(nullptr, TRUE);
      held = done();
    }
    g_source_remove(wake);
    return held;
  }
  // Runs what is due now.
  static void settle() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

 private:
  ipc::RecordingEmitter emitter_;
  GlibMain main_;
};

// A timer on the default context every `every` between start() and stop(); the longest any tick
// came after its due time (the previous tick plus `every`) is how long the loop stood still.
class LoopWatch {
 public:
  explicit LoopWatch(std::chrono::milliseconds every = std::chrono::milliseconds(1)) : every_(every) {}
  ~LoopWatch() { stop(); }
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;

  void start() {
    stop();
    longest_ = {};
    ticks_ = 0;
    last_ = Clock::now();
    source_ = g_timeout_add(static_cast<guint>(every_.count()), tick, this);
  }
  void stop() {
    if (source_ == 0) return;
    g_source_remove(source_);
    source_ = 0;
    note(Clock::now());
  }
  [[nodiscard]] double longest_late_ms() const { return std::chrono::duration<double, std::milli>(longest_).count(); }
  [[nodiscard]] std::size_t ticks() const { return ticks_; }

 private:
  using Clock = std::chrono::steady_clock;
  void note(Clock::time_point now) {
    longest_ = std::max(longest_, now - (last_ + every_));
    last_ = now;
  }
  static gboolean tick(gpointer self) {
    auto* w = static_cast<LoopWatch*>(self);
    w->note(Clock::now());
    ++w->ticks_;
    return G_SOURCE_CONTINUE;
  }
  std::chrono::milliseconds every_;
  guint source_ = 0;
  Clock::time_point last_;
  Clock::duration longest_{};
  std::size_t ticks_ = 0;
};

}  // namespace kestrun::testing
