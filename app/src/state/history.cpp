/*
 * Writes history events to the catalogue on a detached thread with its own connection. send pushes
 * mail into a queue and Writer::run takes it off, inserting records and purging old events on
 * other mail or when the interval has passed. The handle and the thread share the queue, the day
 * count and Progress through shared pointers, so neither depends on the other's lifetime. Closing
 * the queue is what ends the thread, and close_and_wait then watches Progress for that end.
 */
#include "state/history.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "ks_core/clock.hpp"
#include "ks_core/log.hpp"
#include "ks_core/panic.hpp"
#include "ks_core/thread.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/history/history.hpp"

namespace kestrun::history {

struct History::Progress {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t unwritten = 0;  // under mutex: records sent and not yet handled by the thread
  bool ended = false;           // under mutex: the thread has closed its connection and ends

  void add(std::int64_t n) {
    const std::lock_guard lock(mutex);
    // Summed as signed so that -1 subtracts: 3 with n = -1 becomes 2.
    unwritten = static_cast<std::uint64_t>(static_cast<std::int64_t>(unwritten) + n);
    if (n < 0) changed.notify_all();
  }
  void end() {
    const std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
};

namespace {

constexpr std::string_view kTarget = "kestrun::history";

using Queue = timed_queue::TimedQueue<Mail>;

struct Writer {
  ks_index::db::Index index;
  std::shared_ptr<Queue> queue;
  // Shared with the handle, so a value set by swap_days applies from the next purge without a
  // message.
  std::shared_ptr<std::atomic<std::uint32_t>> days;
  // Borrowed: it must outlive the detached thread, which reads it until the queue closes.
  timed_queue::WaitClock* clock;
  std::function<std::int64_t()> wall_ms;
  std::shared_ptr<History::Progress> progress;

  // Removes events older than the kept days, counted back from the wall clock. A setting of 0 is
  // raised to 1, so the last day's events stay. A failure is only logged, and the next purge tries
  // again.
  void purge() {
    const std::int64_t now = std::max<std::int64_t>(wall_ms(), 0);
    const std::int64_t keep_days = std::max<std::uint32_t>(days->load(std::memory_order_acquire), 1);
    const auto removed = index.purge_history(now - keep_days * kDayMs);
    if (!removed) {
      ks_core::log::warn(kTarget, "история не почистилась", {{"error", removed.error().display()}});
    } else if (*removed > 0) {
      ks_core::log::info(kTarget, "из истории ушло старое", {{"removed", *removed}});
    }
  }

  void run() {
    purge();
    auto last_purge = clock->now();
    for (;;) {
      // The deadline starts afresh on each pass, so steady mail could keep it from ever expiring;
      // the check at the end of the loop keeps the purge interval in that case.
      auto got = queue->pop_until(clock->now() + kPurgeEvery);
      if (std::holds_alternative<timed_queue::Closed>(got)) return;
      if (auto* mail = std::get_if<Mail>(&got)) {
        if (auto* rec = std::get_if<Mail::Record>(&mail->value)) {
          if (rec->event) {
            const auto done = index.record(*rec->event);
            if (!done) ks_core::log::warn(kTarget, "событие истории не записано", {{"error", done.error().display()}});
          }
          // Counted down for a null event or a failed insert too, because send counted the mail
          // and the number means unhandled, not unsaved.
          progress->add(-1);
        } else {
          purge();
          last_purge = clock->now();
          continue;
        }
      }
      if (clock->now() - last_purge >= kPurgeEvery) {
        purge();
        last_purge = clock->now();
      }
    }
  }
};

}  // namespace

Mail Mail::record(ks_index::history::HistoryEvent event) {
  return Mail{Record{std::make_unique<ks_index::history::HistoryEvent>(std::move(event))}};
}

std::int64_t now_unix_ms() noexcept { return std::max<std::int64_t>(ks_core::clock::unix_millis(), 0); }

History::History(std::uint32_t days) : days_(std::make_shared<std::atomic<std::uint32_t>>(days)) {}

History& History::operator=(History&& other) noexcept {
  if (this != &other) {
    // The thread holds its own reference to the old queue, so dropping the pointer alone would
    // leave it waiting forever.
    if (queue_) queue_->close();
    days_ = std::move(other.days_);
    queue_ = std::move(other.queue_);
    progress_ = std::move(other.progress_);
  }
  return *this;
}

History::~History() {
  if (queue_) queue_->close();
}

History History::start(const std::filesystem::path& data_folder, std::uint32_t days, Clocks clocks) {
  History handle(days);
  // The history searches nothing: the user's glossary, slow to build, is not needed here.
  auto index = ks_index::db::Index::open(data_folder, ks_index::db::GlossaryLoad::deferred);
  if (!index) {
    ks_core::log::warn(kTarget, "история не пишется: база не открылась", {{"error", index.error().display()}});
    // This handle has no queue, so send drops its mail and close_and_wait returns at once, while
    // days and swap_days still work.
    return handle;
  }
  timed_queue::WaitClock* clock = clocks.monotonic ? clocks.monotonic : &timed_queue::steady_wait_clock();
  auto queue = std::make_shared<Queue>(*clock);
  auto progress = std::make_shared<Progress>();
  auto writer = std::make_unique<Writer>(Writer{std::move(*index), queue, handle.days_, clock,
                                                clocks.wall_ms ? std::move(clocks.wall_ms) : &now_unix_ms, progress});
  try {
    std::thread([w = std::move(writer), progress]() mutable {
      ks_core::thread::set_name("ks-history");
      try {
        w->run();
      } catch (const std::exception& e) {
        ks_core::log::warn(kTarget, "поток истории упал", {{"error", e.what()}});
        w->queue->close();  // senders go on dropping their mail instead of queueing it forever
      }
      w.reset();        // the connection closes on this thread
      progress->end();  // only now may the process end without losing the catalogue's last writes
    }).detach();
  } catch (const std::system_error&) {
    ks_core::panic("поток истории создаётся");
  }
  handle.queue_ = std::move(queue);
  handle.progress_ = std::move(progress);
  return handle;
}

void History::send(Mail mail) const {
  if (!queue_) return;
  // Counted before the push, so the thread never handles a record that is not counted yet.
  const bool record = std::holds_alternative<Mail::Record>(mail.value);
  if (record) progress_->add(1);
  // A closed queue refuses the mail, so the count added above is taken back; otherwise unwritten
  // would stay too high for good.
  if (!queue_->push(std::move(mail)) && record) progress_->add(-1);
}

Drained History::close_and_wait(timed_queue::WaitClock& clock, timed_queue::WaitClock::time_point at) const {
  if (!queue_) return {};
  queue_->close();
  Progress& p = *progress_;
  const bool ended = timed_queue::wait_until(clock, p.mutex, p.changed, at, [&p] { return p.ended; });
  // The lock is taken again to read the count. If the wait timed out, the thread may still be
  // working, so the number holds only for this moment.
  const std::lock_guard lock(p.mutex);
  return Drained{ended, p.unwritten};
}

std::uint32_t History::swap_days(std::uint32_t days) noexcept {
  return days_->exchange(days, std::memory_order_acq_rel);
}

std::uint32_t History::days() const noexcept { return days_->load(std::memory_order_acquire); }

void History::wait_idle() const {
  if (queue_) queue_->wait_idle();
}

}  // namespace kestrun::history
