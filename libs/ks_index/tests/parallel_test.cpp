// The catalogue's parallel loop: every index once, a task's exception returned instead of thrown,
// and (in the ThreadSanitizer build) a race between task bodies reported by the tool.
#include "ks_index/scan/parallel.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ks_index::parallel {
namespace {

TEST(ParallelForEach, RunsEveryIndexOnce) {
  for (const std::size_t count : {0u, 1u, 2u, 1000u}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(count);
    const auto r = for_each(count, [&](std::size_t i) { runs[i].fetch_add(1, std::memory_order_relaxed); });
    ASSERT_TRUE(r) << r.error();
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

// An exception in a task used to leave the loop through TBB and then every std::expected caller.
TEST(ParallelForEach, ATaskThatThrowsGivesAnErrorWithItsText) {
  struct Case {
    std::string name;
    void (*fail)();
    std::string want;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("нет памяти"); }, "нет памяти"},
      {"another type", [] { throw 42; }, "исключение неизвестного типа"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = for_each(500, [&](std::size_t i) {
      if (i == 3) c.fail();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

#if defined(KS_PARALLEL_PLAIN_THREADS)
// Tasks that each add to a plain counter, at least two of them at once.
void racy_loop() {
  std::atomic<int> started{0};
  int counter = 0;
  (void)for_each(64, [&](std::size_t) {
    // Relaxed on purpose: the tasks must not be ordered by anything but the loop itself.
    started.fetch_add(1, std::memory_order_relaxed);
    for (int spin = 0; spin < 1'000'000 && started.load(std::memory_order_relaxed) < 2; ++spin) {
      std::this_thread::yield();
    }
    ++counter;
  });
  std::exit(counter > 0 ? 0 : 1);
}

// The pool used to be hidden from ThreadSanitizer by suppressions matching every task's stack.
TEST(ParallelForEachDeathTest, ARaceBetweenTaskBodiesIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(racy_loop(), ::testing::ExitedWithCode(66), "ThreadSanitizer: data race");
}
#endif

}  // namespace
}  // namespace ks_index::parallel
