#include "ks_runtime/signal.hpp"

#include <condition_variable>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "ks_runtime/error.hpp"

namespace ks_runtime::detail {

// Lists the signals that hold a suspended task of one io_context, so that the context's
// destruction destroys those tasks too (they would otherwise keep each other alive for ever
// through the signal and the task's frame).
class WaitRegistry final : public asio::detail::execution_context_service_base<WaitRegistry> {
 public:
  explicit WaitRegistry(asio::execution_context& context) : execution_context_service_base(context) {}

  // False once the context is shutting down: the waiter is then dropped.
  bool add(Signal& signal) {
    std::lock_guard lock(mutex_);
    if (shut_) return false;
    parked_.emplace(&signal, signal.weak_from_this());
    return true;
  }
  // The waiter is being resumed from `signal`: a post to the context is about to happen. The
  // context's shutdown waits for resumed() so that no thread is still inside that post (or still
  // holds the waiter's executor) when the scheduler and strands are destroyed.
  void resuming(Signal& signal) {
    std::lock_guard lock(mutex_);
    parked_.erase(&signal);
    ++in_flight_;
  }
  void resumed() {
    std::lock_guard lock(mutex_);
    if (--in_flight_ == 0) drained_.notify_all();
  }
  void remove(Signal& signal) {
    std::lock_guard lock(mutex_);
    parked_.erase(&signal);
  }

  void shutdown() override {
    std::unordered_map<Signal*, std::weak_ptr<Signal>> parked;
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
      parked.swap(parked_);
    }
    for (auto& entry : parked)
      if (auto signal = entry.second.lock()) signal->abandon();
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return in_flight_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  // Guarded by mutex_:
  bool shut_ = false;
  std::size_t in_flight_ = 0;
  std::unordered_map<Signal*, std::weak_ptr<Signal>> parked_;
};

struct SignalAccess {
  template <class Handler>
  static void park(Signal& self, Handler handler, bool cancellable) {
    const auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The parked waiter counts as work, so a context run until it has none waits for it.
    auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    auto& registry =
        asio::use_service<WaitRegistry>(asio::query(executor, asio::execution::context_as<asio::execution_context&>));
    std::move_only_function<void(bool)> resume = [handler = std::move(handler),
                                                  work = std::move(work)](bool aborted) mutable {
      const auto error = aborted ? std::error_code(asio::error::operation_aborted) : std::error_code();
      asio::post(work, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
      work = nullptr;  // let go of the context before the caller reports the resume done
    };

    std::move_only_function<void(bool)> now;      // run outside the lock
    std::move_only_function<void(bool)> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(self.mutex_);
      if (self.permit_) {
        self.permit_ = false;
        now = std::move(resume);
      } else if (!registry.add(self)) {
        dropped = std::move(resume);  // the context is going away: so is the waiting task
      } else {
        self.parked_ = std::move(resume);
        self.registry_ = &registry;
        const auto ticket = ++self.ticket_;
        if (cancellable && slot.is_connected())
          slot.assign([weak = self.weak_from_this(), ticket](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto signal = weak.lock()) signal->cancel(ticket);
          });
      }
    }
    if (now) now(false);
  }
};

std::shared_ptr<Signal> Signal::make() { return std::shared_ptr<Signal>(new Signal()); }

Signal::~Signal() {
  if (registry_ != nullptr) registry_->remove(*this);
}

Signal::Claimed Signal::claim() {
  std::lock_guard lock(mutex_);
  if (parked_) return take_locked();
  permit_ = true;
  return {};
}

Task<void> Signal::wait() { return suspend(true); }
Task<void> Signal::wait_through_cancel() { return suspend(false); }

Task<void> Signal::suspend(bool cancellable) {
  auto self = shared_from_this();  // the frame keeps the signal alive while it waits
  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    ready = std::exchange(permit_, false);
  }
  if (ready) co_return;
  // A named initiation holding a plain pointer: `self` keeps the signal alive, and g++ 12
  // mishandles the lifetime of a capturing temporary inside a co_await expression.
  Signal* const signal = this;
  auto initiation = [signal, cancellable](auto handler) {
    SignalAccess::park(*signal, std::move(handler), cancellable);
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(std::move(initiation),
                                                                                      asio::use_awaitable);
}

void Signal::on_cancel(std::move_only_function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void Signal::cancel(std::uint64_t ticket) {
  Claimed taken;
  std::move_only_function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (!parked_ || ticket != ticket_) return;  // already woken, or a cancellation of an older wait
    taken = take_locked();
    hook = std::move(hook_);
  }
  if (hook) {
    try {
      hook();
    } catch (...) {
      (void)lost_worker("cancel hook");
    }
  }
  taken.run(true);
}

void Signal::abandon() {
  std::move_only_function<void(bool)> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = std::move(parked_);
    parked_ = nullptr;
    registry_ = nullptr;  // the registry has already forgotten this signal
  }
}

Signal::Claimed Signal::take_locked() {
  Claimed taken;
  taken.resume_ = std::move(parked_);
  taken.registry_ = registry_;
  parked_ = nullptr;
  registry_ = nullptr;
  if (taken.registry_ != nullptr) taken.registry_->resuming(*this);
  return taken;
}

void Signal::Claimed::run(bool aborted) {
  if (!resume_) return;
  auto resume = std::move(resume_);
  resume_ = nullptr;
  resume(aborted);
  resume = nullptr;
  if (auto* registry = std::exchange(registry_, nullptr)) registry->resumed();
}

}  // namespace ks_runtime::detail
