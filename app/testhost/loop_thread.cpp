#include "loop_thread.hpp"

#include <glib.h>

#include <utility>

namespace kestrun::testhost {

LoopThread::LoopThread(GMainContext* context) : context_(context), owner_(std::this_thread::get_id()) {}

LoopThread::~LoopThread() {
  GSource* due = nullptr;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    due = std::exchange(due_, nullptr);
  }
  if (due != nullptr) {
    g_source_destroy(due);
    g_source_unref(due);
  }
}

bool LoopThread::post(std::move_only_function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  queue_.push_back(std::move(fn));
  if (due_ != nullptr) return true;  // the attached drain takes this one too
  // An idle source on every thread: g_main_context_invoke would run the drain at once on the
  // loop's own thread (and on any thread that can acquire the context while the loop is not
  // running), ahead of what is queued.
  due_ = g_idle_source_new();
  g_source_set_priority(due_, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      due_,
      [](gpointer self) -> gboolean {
        static_cast<LoopThread*>(self)->drain();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(due_, context_);
  return true;
}

bool LoopThread::on_main_thread() const { return std::this_thread::get_id() == owner_; }

void LoopThread::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void LoopThread::drain() {
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    if (due_ != nullptr) g_source_unref(std::exchange(due_, nullptr));
  }
  for (auto& fn : batch) fn();
}

}  // namespace kestrun::testhost
