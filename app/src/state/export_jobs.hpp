// state/export_jobs.hpp: the exports running now, so that the program's end can stop them before
// the process goes. An export holds a `Ticket` while it works and reads its sound through a
// `CancellableSource`; `cancel_all` makes every such read fail, so the render gives up and removes
// its temporary folder on its own path out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "ks_core/source.hpp"
#include "state/timed_queue.hpp"

namespace kestrun::state {

// Any thread.
class ExportJobs {
 public:
  // Counts one running export from construction to destruction. Must not outlive its jobs.
  class Ticket {
   public:
    explicit Ticket(ExportJobs& jobs);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    ExportJobs& jobs_;
  };

  // Marks every export, running or started later, as cancelled; returns how many run now.
  std::size_t cancel_all();
  [[nodiscard]] bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Set once by cancel_all (which notifies its waiters); what a reader may wait on.
  [[nodiscard]] const std::atomic<bool>& cancel_flag() const noexcept { return cancelled_; }
  [[nodiscard]] std::size_t running() const;
  // Whether no export runs any more before `clock` reaches `at`.
  [[nodiscard]] bool wait_ended(timed_queue::WaitClock& clock, timed_queue::WaitClock::time_point at);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t running_ = 0;  // under mutex_
  std::atomic<bool> cancelled_{false};
};

// `inner` (borrowed) read through, except that a read answers a `failed` error once the jobs are
// cancelled, looked at before and after each read of `inner`.
class CancellableSource final : public ks_core::SampleSource {
 public:
  CancellableSource(const ks_core::SampleSource& inner, const ExportJobs& jobs) : inner_(inner), jobs_(jobs) {}
  [[nodiscard]] ks_core::SourceProps props() const override { return inner_.props(); }
  [[nodiscard]] std::expected<ks_core::source::Block, ks_core::SourceError> read_frames(
      std::uint64_t from, std::uint64_t to) const override;

 private:
  const ks_core::SampleSource& inner_;
  const ExportJobs& jobs_;
};

}  // namespace kestrun::state
