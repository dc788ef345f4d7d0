// ks_index/parallel.hpp: the catalogue's data-parallel loop over the process-wide TBB pool.
// Every index is a task of its own: the work items here are file reads and picture decodes,
// whose cost varies far more than the cost of a task.
//
// Debian's oneTBB is not built for ThreadSanitizer, so the ordering it gives between the caller
// and its tasks (the caller's writes before the loop, the tasks' writes before the loop returns)
// is invisible to it. An atomic release/acquire pair around each task states the same ordering
// where the tool can see it; it costs two atomic operations per task.
#pragma once

#include <atomic>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace ks_index::parallel {

// Runs body(i) for every i in [0, count) on the pool and returns when all have finished.
// Exceptions thrown by `body` propagate as tbb::parallel_for propagates them.
template <class Body>
void for_each(std::size_t count, Body&& body) {
  std::atomic<std::size_t> handoff{0};
  handoff.store(0, std::memory_order_release);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, count, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        (void)handoff.load(std::memory_order_acquire);
        for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
        handoff.fetch_add(1, std::memory_order_acq_rel);
      },
      tbb::simple_partitioner{});
  (void)handoff.load(std::memory_order_acquire);
}

}  // namespace ks_index::parallel
