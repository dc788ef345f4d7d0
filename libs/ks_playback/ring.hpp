// ks_playback/ring.hpp: the bounded single-producer single-consumer ring that carries samples
// from a decoder feeder to the audio callback, and voices between the control thread and the
// callback. Exactly one thread uses the Producer and one the Consumer; neither ever waits, locks
// or allocates. Each end caches the other end's index and reloads it only when its cached view
// says there is not enough (or when asked), so the shared cache line is touched rarely.
//
//   auto [tx, rx] = ks_playback::ring::make_ring<float>(4096);   // allocates; not in the callback
//   auto w = tx.write_spans();  fill w.first, then w.second;  tx.commit(n);
//   auto r = rx.read_spans();   copy out;                     rx.release(n);
//
// Memory orders: a side publishes its index with a release store after touching the slots, and
// the other side reads it with an acquire load, so slot contents are visible before the index.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

namespace ks_playback::ring {

// Two contiguous runs of the ring, in order: the second is non-empty only when the run wraps.
template <class T>
struct Spans {
  std::span<T> first;
  std::span<T> second;
  [[nodiscard]] std::size_t size() const noexcept { return first.size() + second.size(); }
};

namespace detail {

// Indices count items ever written and read; they never wrap in a program's life (2^64).
template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)), slots(new T[capacity]()) {}
  const std::size_t capacity;
  const std::unique_ptr<T[]> slots;
  alignas(64) std::atomic<std::size_t> written{0};  // producer's index
  alignas(64) std::atomic<std::size_t> read{0};     // consumer's index

  // The run of `count` slots from absolute index `at`, split at the end of the storage.
  [[nodiscard]] Spans<T> run(std::size_t at, std::size_t count) const noexcept {
    const std::size_t start = at % capacity;
    const std::size_t head = std::min(count, capacity - start);
    return {std::span<T>(slots.get() + start, head), std::span<T>(slots.get(), count - head)};
  }
};

}  // namespace detail

template <class T>
class Producer {
 public:
  Producer() = default;  // an empty end: capacity 0, never has room
  explicit Producer(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }
  [[nodiscard]] std::size_t capacity() const noexcept { return state_ ? state_->capacity : 0; }

  // Free slots as last seen; may understate (never overstate) the truth.
  [[nodiscard]] std::size_t room_cached() const noexcept {
    return state_ ? state_->capacity - (written_ - read_cache_) : 0;
  }
  // Reloads the consumer's index and returns the free slots.
  std::size_t reload() noexcept {
    if (!state_) return 0;
    read_cache_ = state_->read.load(std::memory_order_acquire);
    return room_cached();
  }
  // Free slots, reloading only when fewer than `wanted` are known to be free.
  std::size_t room(std::size_t wanted = 1) noexcept {
    const std::size_t known = room_cached();
    return known >= wanted ? known : reload();
  }

  // The free slots as known now (reloaded when none are known), to be filled in order and then
  // published with commit().
  [[nodiscard]] Spans<T> write_spans() noexcept {
    if (!state_) return {};
    return state_->run(written_, room());
  }
  // Publishes the first `n` slots of the last write_spans() (n at most their size).
  void commit(std::size_t n) noexcept {
    written_ += n;
    state_->written.store(written_, std::memory_order_release);
  }

  // One item; false (and `value` untouched) when the ring is full.
  bool try_push(T&& value) noexcept(std::is_nothrow_move_assignable_v<T>) {
    if (room(1) == 0) return false;
    state_->run(written_, 1).first[0] = std::move(value);
    commit(1);
    return true;
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
  std::size_t written_ = 0;     // own index, the only writer
  std::size_t read_cache_ = 0;  // the consumer's index as last loaded
};

template <class T>
class Consumer {
 public:
  Consumer() = default;  // an empty end: capacity 0, never has data
  explicit Consumer(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }
  [[nodiscard]] std::size_t capacity() const noexcept { return state_ ? state_->capacity : 0; }

  // Filled slots as last seen; may understate (never overstate) the truth.
  [[nodiscard]] std::size_t filled_cached() const noexcept { return written_cache_ - read_; }
  // Reloads the producer's index and returns the filled slots.
  std::size_t reload() noexcept {
    if (!state_) return 0;
    written_cache_ = state_->written.load(std::memory_order_acquire);
    return filled_cached();
  }
  // Filled slots, reloading only when fewer than `wanted` are known.
  std::size_t filled(std::size_t wanted = 1) noexcept {
    const std::size_t known = filled_cached();
    return known >= wanted ? known : reload();
  }

  // The filled slots as known now (reloaded when none are known), oldest first.
  [[nodiscard]] Spans<T> read_spans() noexcept {
    if (!state_) return {};
    return state_->run(read_, filled());
  }
  // Hands the first `n` slots of the last read_spans() back to the producer.
  void release(std::size_t n) noexcept {
    read_ += n;
    state_->read.store(read_, std::memory_order_release);
  }

  // The oldest item, moved out (its slot is left holding T{}); none when the ring is empty.
  std::optional<T> try_pop() noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (filled(1) == 0) return std::nullopt;
    T& slot = state_->run(read_, 1).first[0];
    std::optional<T> out(std::move(slot));
    slot = T{};
    release(1);
    return out;
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
  std::size_t read_ = 0;           // own index, the only writer
  std::size_t written_cache_ = 0;  // the producer's index as last loaded
};

// A ring of `capacity` slots (at least 1), all T{} at first. Allocates: call it off the audio
// thread. The state lives until both ends are gone.
template <class T>
[[nodiscard]] std::pair<Producer<T>, Consumer<T>> make_ring(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Producer<T>(state), Consumer<T>(state)};
}

// Capacity of a play's sample ring: a quarter second of output, at least 64 frames.
[[nodiscard]] constexpr std::size_t sample_ring_capacity(std::uint32_t output_rate, std::uint16_t channels) noexcept {
  return std::max<std::size_t>(std::size_t{output_rate / 4} * channels, std::size_t{64} * channels);
}

}  // namespace ks_playback::ring
