#include "ks_runtime/blocking.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/this_coro.hpp>

#include "ks_core/thread.hpp"
#include "ks_runtime/pool_service.hpp"
#include "ks_runtime/signal.hpp"

namespace ks_runtime {

struct BlockingPool::State {
  const BlockingOptions options;

  std::mutex mutex;
  std::condition_variable work;     // a wake token or stop for an idle thread
  std::condition_variable drained;  // threads reached 0, for stop()
  // Guarded by mutex:
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;         // threads waiting for work and not yet handed a wake token
  std::size_t wake_tokens = 0;  // wake-ups handed to idle threads and not yet taken
  std::size_t next_number = 1;
  bool stopping = false;

  explicit State(BlockingOptions o) : options(std::move(o)) {}
};

namespace {

void run_thread(std::shared_ptr<BlockingPool::State> state, std::size_t number);

void run_job(std::move_only_function<void()>& job) {
  try {
    job();
  } catch (...) {
    (void)detail::lost_worker("blocking");
  }
}

void run_thread(std::shared_ptr<BlockingPool::State> state, std::size_t number) {
  ks_core::thread::set_name(state->options.name + "-" + std::to_string(number));
  ks_core::thread::install_signal_stack();
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->jobs.empty()) {
      auto job = std::move(state->jobs.front());
      state->jobs.pop_front();
      lock.unlock();
      run_job(job);
      job = nullptr;  // its captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    const bool woken = state->work.wait_for(lock, state->options.idle_limit,
                                            [&] { return state->wake_tokens > 0 || state->stopping; });
    if (woken && state->wake_tokens > 0) {
      --state->wake_tokens;  // the submitter took us off the idle count
      continue;
    }
    --state->idle;
    break;  // idle too long, or stopping
  }
  if (--state->threads == 0) state->drained.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(BlockingOptions options) : state_(std::make_shared<State>(std::move(options))) {}

BlockingPool::~BlockingPool() { stop(); }

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return false;
  state_->jobs.push_back(std::move(job));
  if (state_->idle > 0) {
    --state_->idle;
    ++state_->wake_tokens;
    state_->work.notify_one();
  } else if (state_->threads < state_->options.max_threads) {
    ++state_->threads;
    const auto number = state_->next_number++;
    std::thread(run_thread, state_, number).detach();
  }
  return true;
}

void BlockingPool::stop() {
  std::deque<std::move_only_function<void()>> dropped;  // destroyed outside the lock
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->jobs);
  state_->work.notify_all();
  state_->drained.wait(lock, [&] { return state_->threads == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size();
}

namespace detail {

Task<std::expected<void, RuntimeError>> run_blocking(std::move_only_function<void()> job) {
  const auto executor = co_await asio::this_coro::executor;
  auto& pool =
      asio::use_service<PoolService>(asio::query(executor, asio::execution::context_as<asio::execution_context&>))
          .pool();
  // Written by the job before it wakes the task; read after the wake-up.
  struct Outcome {
    bool ran = false;
    std::optional<RuntimeError> error;
  };
  auto outcome = std::make_shared<Outcome>();
  // Wakes the task whether the job ran or was dropped unrun by a stopping pool.
  struct Wake {
    std::shared_ptr<Signal> signal;
    ~Wake() {
      if (signal) signal->notify();
    }
    Wake(std::shared_ptr<Signal> s) : signal(std::move(s)) {}
    Wake(Wake&&) noexcept = default;
  };
  auto done = Signal::make();
  const bool queued = pool.submit([job = std::move(job), outcome, wake = Wake(done)]() mutable {
    try {
      job();
    } catch (...) {
      outcome->error = lost_worker("blocking");
    }
    outcome->ran = true;
    job = nullptr;
  });
  if (queued) co_await done->wait_through_cancel();
  if (!outcome->ran) co_return std::unexpected(RuntimeError{RuntimeError::Kind::stopped, "blocking"});
  if (outcome->error) co_return std::unexpected(*outcome->error);
  co_return std::expected<void, RuntimeError>();
}

}  // namespace detail
}  // namespace ks_runtime
