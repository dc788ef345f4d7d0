/*
 * Checks ks_core helpers at their edges: numeric casts that clamp instead of wrapping, the cut
 * kernel name of a thread beside its full one, and the clocks.
 */
#include <cstdint>
#include <limits>
#include <thread>

#include <pthread.h>

#include <gtest/gtest.h>

#include "ks_core/clock.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/thread.hpp"

namespace {

TEST(SaturatingCast, LimitsAtTheRange) {
  using ks_core::saturating_cast;
  EXPECT_EQ(saturating_cast<std::uint32_t>(-1), 0u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(std::int64_t{1} << 40), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(saturating_cast<std::int16_t>(40000u), 32767);
  EXPECT_EQ(saturating_cast<std::uint64_t>(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-1e30), std::numeric_limits<std::int64_t>::min());
  // NaN lies on neither side of the range, so zero is expected instead of a limit.
  EXPECT_EQ(saturating_cast<std::int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.9), -2);
  EXPECT_EQ(saturating_cast<std::uint32_t>(std::numeric_limits<float>::infinity()), 4294967295u);
  // Halves round away from zero, whereas the plain cast above drops the fraction.
  EXPECT_EQ(ks_core::saturating_round<std::int32_t>(2.5), 3);
  EXPECT_EQ(ks_core::saturating_round<std::int32_t>(-2.5), -3);
}

TEST(ThreadName, KeepsFullNameAndCutsKernelName) {
  EXPECT_EQ(ks_core::thread::kernel_name("ks-preview-window"), "ks-preview-wind");
  EXPECT_EQ(ks_core::thread::kernel_name("ks-history"), "ks-history");
  // Three ASCII bytes and six two-byte letters make exactly 15.
  EXPECT_EQ(ks_core::thread::kernel_name("ks-ёёёёёёёё"), "ks-ёёёёёё");  // never half a character
  // Names are per thread, so naming a fresh one leaves the test runner's alone.
  std::thread t([] {
    ks_core::thread::set_name("ks-preview-low-12");
    EXPECT_EQ(ks_core::thread::current_name(), "ks-preview-low-12");
    char kernel[32] = {};
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    EXPECT_STREQ(kernel, "ks-preview-low-");
  });
  t.join();
}

TEST(Clock, MonotonicNeverGoesBack) {
  auto last = ks_core::clock::monotonic_ms();
  for (int i = 0; i < 1000; ++i) {
    const auto now = ks_core::clock::monotonic_ms();
    // Equal readings must pass, as many turns fall within one millisecond.
    ASSERT_GE(now, last);
    last = now;
  }
  EXPECT_GT(ks_core::clock::unix_seconds(), 1'700'000'000);
}

}  // namespace
