// ks_runtime/runtime.hpp: the asynchronous runtime: an io_context run by a few named worker
// threads, where tasks are spawned, plus the blocking pool of blocking.hpp.
//
//   ks_runtime::Runtime rt;
//   auto job = rt.spawn("ks_daw::watch", watch(link));  // starts at once, detached
//   auto result = co_await job.join();                   // from another task, if wanted
//   co_await ks_runtime::spawn_detached_here("follow-up", follow_up(std::move(guard)));  // from a task
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ks_runtime/blocking.hpp"
#include "ks_runtime/channel.hpp"
#include "ks_runtime/error.hpp"
#include "ks_runtime/task.hpp"

namespace ks_runtime {

struct RuntimeOptions {
  std::size_t workers = 2;          // at least 1
  std::string name = "ks-runtime";  // worker thread names: name, "-" and a number
  BlockingOptions blocking;
};

// A spawned task's result, for whoever wants to await it; dropping the handle leaves the task
// running. Move-only.
template <class T>
class Spawned {
 public:
  // The task's value, or lost_worker when it ended with an exception (already logged) or was
  // destroyed unfinished (the runtime shut down). Once.
  [[nodiscard]] Task<std::expected<T, RuntimeError>> join() {
    auto got = co_await result_.receive();
    if (!got) co_return std::unexpected(RuntimeError{RuntimeError::Kind::lost_worker, name_});
    if constexpr (std::is_void_v<T>) co_return std::expected<void, RuntimeError>();
    else co_return std::move(*got);
  }

 private:
  friend class Runtime;
  using Carried = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  Spawned(std::string name, OneshotReceiver<Carried> result) : name_(std::move(name)), result_(std::move(result)) {}
  std::string name_;
  OneshotReceiver<Carried> result_;
};

// Construction starts the workers; destruction stops them, then stops the blocking pool,
// waiting for its running jobs, and then destroys the tasks still suspended (their destructors
// run).
// spawn() may be called from any thread, also from a task; not during destruction.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the task on a worker, on its own strand (the task's parts never run two at a time;
  // race and join run their branches on that strand too). `name` names the task in the log: a
  // task that ends with an exception is a lost worker, logged as a warning, never a crash.
  template <class T>
  Spawned<T> spawn(std::string_view name, Task<T> task) {
    using Carried = typename Spawned<T>::Carried;
    auto [sender, receiver] = oneshot<Carried>();
    spawn_detached(name, deliver(std::string(name), std::move(task), std::move(sender)));
    return Spawned<T>(std::string(name), std::move(receiver));
  }
  void spawn_detached(std::string_view name, Task<void> task);

  [[nodiscard]] BlockingPool& blocking_pool();

 private:
  // Logs a throwing task before its sender goes, so a joiner sees the error after the warning.
  template <class T, class Carried>
  static Task<void> deliver(std::string name, Task<T> task, OneshotSender<Carried> sender) {
    std::optional<Carried> value;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        value.emplace();
      } else {
        value.emplace(co_await std::move(task));
      }
    } catch (...) {
      (void)detail::lost_worker(name);
    }
    if (value) sender.send(std::move(*value));
  }

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// From inside a task of a runtime: starts `task` on that same runtime, on a strand of its own,
// and returns at once without waiting for it; what Runtime::spawn_detached does for code that
// holds no Runtime (a command's task that leaves work behind after it answers). A task that ends
// with an exception is a lost worker, logged under `name`. A task started from outside a
// runtime's strand runs on the awaiting task's executor instead.
[[nodiscard]] Task<void> spawn_detached_here(std::string name, Task<void> task);

}  // namespace ks_runtime
