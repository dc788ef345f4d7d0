/*
 * Counts the running exports under a mutex and carries one cancel flag, which the exports' reads
 * check. Closing down takes two steps: cancel_all makes the reads fail, then wait_ended waits for
 * the tickets to go.
 */
#include "state/export_jobs.hpp"

namespace kestrun::state {

namespace {

ks_core::SourceError stopped() { return ks_core::SourceError::failed("выгрузка прервана: программа закрывается"); }

}  // namespace

ExportJobs::Ticket::Ticket(ExportJobs& jobs) : jobs_(jobs) {
  const std::lock_guard lock(jobs_.mutex_);
  ++jobs_.running_;
}

ExportJobs::Ticket::~Ticket() {
  const std::lock_guard lock(jobs_.mutex_);
  --jobs_.running_;
  // Notified with the lock still held, so a waiter cannot see zero and return while this ticket is
  // still using the condition variable.
  jobs_.changed_.notify_all();
}

std::size_t ExportJobs::cancel_all() {
  cancelled_.store(true, std::memory_order_release);
  cancelled_.notify_all();
  // Counted after the flag is set: an export that starts later is missing from the number, but its
  // reads fail all the same.
  return running();
}

std::size_t ExportJobs::running() const {
  const std::lock_guard lock(mutex_);
  return running_;
}

bool ExportJobs::wait_ended(timed_queue::WaitClock& clock, timed_queue::WaitClock::time_point at) {
  return timed_queue::wait_until(clock, mutex_, changed_, at, [this] { return running_ == 0; });
}

std::expected<ks_core::source::Block, ks_core::SourceError> CancellableSource::read_frames(std::uint64_t from,
                                                                                           std::uint64_t to) const {
  if (jobs_.cancelled()) return std::unexpected(stopped());
  auto block = inner_.read_frames(from, to);
  // A read that ran while the program began to close is thrown away rather than written out.
  if (jobs_.cancelled()) return std::unexpected(stopped());
  return block;
}

}  // namespace kestrun::state
