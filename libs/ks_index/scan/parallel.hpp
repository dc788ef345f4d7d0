// ks_index/scan/parallel.hpp: the catalogue's data-parallel loop over the process-wide TBB pool.
// Every index is a task of its own: the work items here are file reads and picture decodes,
// whose cost varies far more than the cost of a task.
//
// Debian's oneTBB is not built for ThreadSanitizer: its own synchronisation is invisible to the
// tool, so under TBB every task would race with everything. In the ThreadSanitizer build the loop
// runs on plain threads instead, whose start and join the tool does see, and no TBB frame needs
// a suppression that would hide the tasks' own races too.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define KS_PARALLEL_PLAIN_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KS_PARALLEL_PLAIN_THREADS 1
#endif
#endif

#if !defined(KS_PARALLEL_PLAIN_THREADS)
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#endif

namespace ks_index::parallel {

namespace detail {

inline constexpr const char* kUnknown = "исключение неизвестного типа";

// The first failure of a loop; once one is recorded the tasks not yet started are skipped.
class Failure {
 public:
  [[nodiscard]] bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

  void record(const char* what) noexcept {
    try {
      const std::lock_guard lock(mutex_);
      if (!what_) what_ = what;
    } catch (...) {
      // No memory left even for the text: the flag alone still fails the loop.
    }
    failed_.store(true, std::memory_order_release);
  }

  [[nodiscard]] std::expected<void, std::string> result() {
    if (!failed()) return {};
    const std::lock_guard lock(mutex_);
    return std::unexpected(what_ ? std::move(*what_) : std::string(kUnknown));
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::optional<std::string> what_;
};

template <class Body>
void run_one(Failure& failure, Body& body, std::size_t i) noexcept {
  if (failure.failed()) return;
  try {
    body(i);
  } catch (const std::exception& e) {
    failure.record(e.what());
  } catch (...) {
    failure.record(kUnknown);
  }
}

}  // namespace detail

// Runs body(i) for every i in [0, count) and returns when all have finished. An exception thrown
// by a task is caught in that task: the tasks not yet started are skipped and the result carries
// the first exception's text, so nothing is thrown through the caller (nor through TBB).
template <class Body>
[[nodiscard]] std::expected<void, std::string> for_each(std::size_t count, Body&& body) {
  detail::Failure failure;
  if (count == 0) return {};
#if defined(KS_PARALLEL_PLAIN_THREADS)
  // The index handed out is relaxed on purpose: an acquire here would order one task after
  // another and hide a race between their bodies from the tool.
  std::atomic<std::size_t> next{0};
  auto worker = [&]() noexcept {
    for (auto i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      detail::run_one(failure, body, i);
    }
  };
  const std::size_t wanted = std::min<std::size_t>(count, std::max(2u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  try {
    threads.reserve(wanted - 1);
    for (std::size_t t = 1; t < wanted; ++t) threads.emplace_back(worker);
  } catch (...) {
    // Fewer threads than wanted: those started and the caller do the work.
  }
  worker();
  for (auto& thread : threads) thread.join();
#else
  try {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t i = range.begin(); i != range.end(); ++i) detail::run_one(failure, body, i);
        },
        tbb::simple_partitioner{});
  } catch (const std::exception& e) {
    // The pool itself failed (out of memory for its tasks).
    failure.record(e.what());
  } catch (...) {
    failure.record(detail::kUnknown);
  }
#endif
  return failure.result();
}

// Runs `background()` on a thread of its own while `foreground()` runs on the caller's thread, and
// returns foreground's result once both have finished: a batch is prepared while the one before it
// is written. When no thread can be started, background runs to its end first, then foreground.
// background must not throw (its failures belong in what it fills in, as for_each's do).
template <class Background, class Foreground>
[[nodiscard]] std::invoke_result_t<Foreground&> beside(Background&& background, Foreground&& foreground) {
  std::thread helper;
  try {
    helper = std::thread([&background]() noexcept { background(); });
  } catch (...) {
    background();
  }
  // The thread is joined however foreground ends: nothing it touches may go away before.
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{helper};
  return foreground();
}

}  // namespace ks_index::parallel
