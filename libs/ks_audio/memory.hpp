// ks_audio/memory.hpp: a least-recently-used map weighed in bytes. Values are shared, so an entry
// evicted while in use stays valid for whoever holds it. Not synchronised: its owner guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

namespace ks_audio::memory {

template <class K, class V, class Hash = std::hash<K>>
class ByteLru {
 public:
  explicit ByteLru(std::uint64_t capacity) : capacity_(capacity) {}

  // Every call advances the tick, hit or miss, so recency orders lookups as well as insertions.
  [[nodiscard]] std::shared_ptr<const V> get(const K& key) {
    ++tick_;
    const auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.used = tick_;
    return it->second.value;
  }

  // Replaces the key's entry, then evicts the least recently used others while over capacity.
  // An entry heavier than the whole capacity stays, alone, until the next insertion.
  void insert(const K& key, std::shared_ptr<const V> value, std::uint64_t weight) {
    ++tick_;
    remove(key);
    const auto [fresh, _] = map_.emplace(key, Slot{std::move(value), weight, tick_});
    used_ += weight;
    while (used_ > capacity_ && map_.size() > 1) {
      auto oldest = map_.end();
      for (auto it = map_.begin(); it != map_.end(); ++it)
        if (it != fresh && (oldest == map_.end() || it->second.used < oldest->second.used)) oldest = it;
      used_ -= oldest->second.weight;
      map_.erase(oldest);
    }
  }

  void remove(const K& key) {
    const auto it = map_.find(key);
    if (it == map_.end()) return;
    used_ -= it->second.weight;
    map_.erase(it);
  }

  // The tick keeps counting across a clear.
  void clear() {
    map_.clear();
    used_ = 0;
  }

  [[nodiscard]] std::uint64_t used() const noexcept { return used_; }
  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::uint64_t tick() const noexcept { return tick_; }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }

 private:
  struct Slot {
    std::shared_ptr<const V> value;
    std::uint64_t weight = 0;
    std::uint64_t used = 0;
  };
  std::unordered_map<K, Slot, Hash> map_;
  std::uint64_t capacity_;
  std::uint64_t used_ = 0;
  std::uint64_t tick_ = 0;
};

}  // namespace ks_audio::memory
