#include "ks_audio/memory.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using Lru = ks_audio::memory::ByteLru<int, std::string>;

std::shared_ptr<const std::string> text(const char* s) { return std::make_shared<const std::string>(s); }

TEST(ByteLru, EvictsTheLeastRecentlyUsedByWeight) {
  Lru lru(100);
  lru.insert(1, text("a"), 40);
  lru.insert(2, text("b"), 40);
  ASSERT_TRUE(lru.get(1));  // 2 is now the oldest
  lru.insert(3, text("c"), 40);
  EXPECT_TRUE(lru.get(1));
  EXPECT_FALSE(lru.get(2));
  EXPECT_TRUE(lru.get(3));
  EXPECT_EQ(lru.used(), 80u);

  // Replacing a key takes its old weight out first.
  lru.insert(3, text("c2"), 60);
  EXPECT_EQ(lru.used(), 100u);
  EXPECT_EQ(*lru.get(3), "c2");
  EXPECT_EQ(lru.size(), 2u);

  lru.remove(1);
  EXPECT_EQ(lru.used(), 60u);
  lru.remove(42);
  EXPECT_EQ(lru.used(), 60u);
}

TEST(ByteLru, AnOversizedEntryStaysAloneUntilTheNextInsertion) {
  Lru lru(100);
  lru.insert(1, text("a"), 10);
  lru.insert(2, text("huge"), 500);
  EXPECT_FALSE(lru.get(1));
  const auto held = lru.get(2);
  ASSERT_TRUE(held);
  EXPECT_EQ(lru.size(), 1u);
  EXPECT_EQ(lru.used(), 500u);
  lru.insert(3, text("small"), 1);
  EXPECT_FALSE(lru.get(2));
  EXPECT_TRUE(lru.get(3));
  EXPECT_EQ(lru.used(), 1u);
  EXPECT_EQ(*held, "huge");  // a value handed out outlives its eviction
}

TEST(ByteLru, EveryLookupAdvancesTheTick) {
  Lru lru(100);
  EXPECT_FALSE(lru.get(1));  // empty map
  EXPECT_EQ(lru.tick(), 1u);
  lru.insert(1, text("a"), 50);
  lru.insert(2, text("b"), 50);
  EXPECT_FALSE(lru.get(9));  // a miss
  EXPECT_EQ(lru.tick(), 4u);
  // The miss did not refresh anything: 1 is still the oldest and goes first.
  lru.insert(3, text("c"), 50);
  EXPECT_FALSE(lru.get(1));
  EXPECT_TRUE(lru.get(2));
  lru.clear();
  EXPECT_EQ(lru.used(), 0u);
  EXPECT_EQ(lru.size(), 0u);
  EXPECT_EQ(lru.tick(), 7u);
}

}  // namespace
