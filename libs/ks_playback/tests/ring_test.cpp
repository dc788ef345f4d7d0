/*
 * Checks a bounded single-producer, single-consumer ring through its two ends. The producer fills
 * write spans and commits, the consumer reads spans and releases, and try_push and try_pop move
 * single items. Each end works from a cached view of the other's progress, which may be out of
 * date until it reloads.
 */
#include "ks_playback/ring.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using ks_playback::ring::make_ring;

TEST(Ring, SpansWrapInTwoPiecesAndCountsFollow) {
  auto [tx, rx] = make_ring<int>(5);
  auto w = tx.write_spans();
  ASSERT_EQ(w.size(), 5u);
  for (int i = 0; i < 4; ++i) w.first[static_cast<std::size_t>(i)] = i;
  tx.commit(4);
  auto r = rx.read_spans();
  ASSERT_EQ(r.size(), 4u);
  rx.release(3);  // one item stays
  EXPECT_EQ(tx.write_spans().size(), 1u) << "room as last seen, without a reload";
  tx.reload();
  w = tx.write_spans();
  // Free: slot 4, then slots 0..2 after the wrap.
  EXPECT_EQ(w.first.size(), 1u);
  EXPECT_EQ(w.second.size(), 3u);
  w.first[0] = 4;
  w.second[0] = 5;
  w.second[1] = 6;
  // Slots 4, 0 and 1 join the unread item in slot 3, so the read side wraps after two items. Four
  // of five slots are then held, leaving a room of 1.
  tx.commit(3);
  rx.reload();
  r = rx.read_spans();
  ASSERT_EQ(r.first.size(), 2u);
  ASSERT_EQ(r.second.size(), 2u);
  EXPECT_EQ((std::vector<int>{r.first[0], r.first[1], r.second[0], r.second[1]}), (std::vector<int>{3, 4, 5, 6}));
  EXPECT_EQ(tx.reload(), 1u);
}

TEST(Ring, CachedCountsUnderstateUntilReloaded) {
  auto [tx, rx] = make_ring<int>(4);
  EXPECT_EQ(rx.filled_cached(), 0u);
  ASSERT_TRUE(tx.try_push(1));
  ASSERT_TRUE(tx.try_push(2));
  EXPECT_EQ(rx.filled_cached(), 0u) << "the consumer has not looked yet";
  EXPECT_EQ(rx.filled(2), 2u) << "asking for more than it knows reloads";
  ASSERT_TRUE(rx.try_pop());
  // The pop made real room 3, but the producer still counts 4 - 2. A stale count errs low, so it
  // can never lead to overwriting unread items.
  EXPECT_EQ(tx.room_cached(), 2u);
  EXPECT_EQ(tx.room(3), 3u);
}

TEST(Ring, FullAndEmptyEnds) {
  auto [tx, rx] = make_ring<std::unique_ptr<int>>(2);
  ASSERT_TRUE(tx.try_push(std::make_unique<int>(1)));
  ASSERT_TRUE(tx.try_push(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
  // Both slots of a capacity of 2 are usable, so the third push is the first refused.
  EXPECT_FALSE(tx.try_push(std::move(third)));
  EXPECT_NE(third, nullptr) << "a refused item stays with the caller";
  EXPECT_EQ(**rx.try_pop(), 1);
  EXPECT_EQ(**rx.try_pop(), 2);
  EXPECT_FALSE(rx.try_pop());
  // A default-constructed producer has no ring behind it: it refuses pushes and offers empty
  // spans.
  ks_playback::ring::Producer<int> none;
  EXPECT_FALSE(none.try_push(1));
  EXPECT_EQ(none.write_spans().size(), 0u);
}

// Two threads through a ring smaller than the data: every item arrives once, in order. Run under
// ThreadSanitizer this also checks the index publication orders.
TEST(Ring, CarriesAStreamBetweenTwoThreads) {
  constexpr std::size_t kItems = 200000;
  auto [tx, rx] = make_ring<std::uint32_t>(97);
  // The thread uses tx by reference, so it must be joined before this scope ends.
  std::thread producer([&tx = tx] {
    std::uint32_t next = 0;
    while (next < kItems) {
      auto w = tx.write_spans();
      std::size_t n = 0;
      for (auto* part : {&w.first, &w.second})
        for (auto& slot : *part)
          if (next < kItems) slot = next++, ++n;
      tx.commit(n);
    }
  });
  std::uint32_t expected = 0;
  bool in_order = true;
  while (expected < kItems) {
    const auto r = rx.read_spans();
    for (auto* part : {&r.first, &r.second})
      for (const auto v : *part) in_order = in_order && v == expected++;
    // Release comes after the comparison because the producer may overwrite released slots at
    // once.
    rx.release(r.size());
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(rx.reload(), 0u);
}

TEST(Ring, SampleRingHoldsAQuarterSecondOrSixtyFourFrames) {
  EXPECT_EQ(ks_playback::ring::sample_ring_capacity(48000, 2), 24000u);
  EXPECT_EQ(ks_playback::ring::sample_ring_capacity(44100, 1), 11025u);
  // A quarter second at 100 Hz is only 25 frames, so the minimum of 64 applies, times two
  // channels.
  EXPECT_EQ(ks_playback::ring::sample_ring_capacity(100, 2), 128u);
}

}  // namespace
