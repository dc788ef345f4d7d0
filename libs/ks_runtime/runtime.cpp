#include "ks_runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "ks_core/thread.hpp"
#include "ks_runtime/pool_service.hpp"

namespace ks_runtime {
struct Runtime::Impl {
  asio::io_context io;
  BlockingPool* pool = nullptr;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> workers;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->pool = &asio::make_service<detail::PoolService>(impl_->io, std::move(options.blocking)).pool();
  impl_->keep_running.emplace(impl_->io.get_executor());
  const auto count = std::max<std::size_t>(options.workers, 1);
  for (std::size_t i = 0; i < count; ++i)
    impl_->workers.emplace_back([this, name = options.name + "-" + std::to_string(i + 1)] {
      ks_core::thread::set_name(name);
      ks_core::thread::install_signal_stack();
      impl_->io.run();
    });
}

Runtime::~Runtime() {
  impl_->keep_running.reset();
  impl_->io.stop();
  for (auto& worker : impl_->workers) worker.join();
  // Running jobs may borrow their awaiting tasks' locals: they end while the context, and with
  // it every suspended task, still exists. Their wake-ups are queued on the stopped context.
  impl_->pool->stop();
  // Destroying the context destroys the suspended tasks.
}

namespace {
// The completion of a detached task: an exception is a lost worker, logged, never a crash.
auto report_lost(std::string name) {
  return [name = std::move(name)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (...) {
      (void)detail::lost_worker(name);
    }
  };
}
}  // namespace

void Runtime::spawn_detached(std::string_view name, Task<void> task) {
  asio::co_spawn(asio::make_strand(impl_->io), std::move(task), report_lost(std::string(name)));
}

Task<void> spawn_detached_here(std::string name, Task<void> task) {
  const auto executor = co_await asio::this_coro::executor;
  // Every task of a Runtime runs on a strand of its io_context: the new one gets a strand of its
  // own there, so it never waits for the task that started it.
  using Strand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = executor.target<Strand>()) {
    asio::co_spawn(asio::make_strand(strand->get_inner_executor()), std::move(task), report_lost(std::move(name)));
  } else {
    asio::co_spawn(executor, std::move(task), report_lost(std::move(name)));
  }
}

BlockingPool& Runtime::blocking_pool() { return *impl_->pool; }

}  // namespace ks_runtime
