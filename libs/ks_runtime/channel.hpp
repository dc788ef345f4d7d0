// ks_runtime/channel.hpp: channels between tasks, and from plain threads into tasks.
//
// oneshot<T>() carries one value; channel<T>() carries any number from any number of senders to
// one receiver, unbounded. For both: send() never blocks and may be called from any thread, also
// before the receiver waits; a send to a dropped receiver is ignored (the value is destroyed at
// once); a receiver whose senders are all gone without a value sees RuntimeError::Kind::closed
// (for channel<T>, after the values already sent).
//
//   auto [tx, rx] = ks_runtime::oneshot<Reply>();
//   std::thread([tx = std::move(tx)]() mutable { tx.send(read_reply()); }).detach();
//   auto reply = co_await rx.receive();
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ks_runtime/error.hpp"
#include "ks_runtime/signal.hpp"
#include "ks_runtime/task.hpp"

namespace ks_runtime {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

struct BridgeAccess;

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;      // guarded by mutex
  bool sender_done = false;    // sent or dropped; guarded by mutex
  bool receiver_gone = false;  // guarded by mutex
  std::shared_ptr<Signal> wake = Signal::make();
};

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;         // guarded by mutex
  std::size_t senders = 1;     // guarded by mutex
  bool receiver_gone = false;  // guarded by mutex
  std::shared_ptr<Signal> wake = Signal::make();
};

inline RuntimeError closed_error() { return RuntimeError{RuntimeError::Kind::closed, {}}; }

}  // namespace detail

template <class T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// Move-only. Dropping it unsent closes the channel.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Any thread, once. False when the receiver is gone (the value is dropped).
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (state->receiver_gone) return false;
      state->value.emplace(std::move(value));
    }
    state->wake->notify();
    return true;
  }
  // Whether the receiver is still there to take a value.
  [[nodiscard]] bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  void close() {
    auto state = std::move(state_);
    if (!state) return;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
    }
    state->wake->notify();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// Move-only; one task receives at a time.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { leave(); }

  // The value, or closed when the sender was dropped without one (or the value was taken).
  [[nodiscard]] Task<std::expected<T, RuntimeError>> receive() {
    auto state = state_;
    if (!state) co_return std::unexpected(detail::closed_error());
    for (;;) {
      std::optional<std::expected<T, RuntimeError>> got;
      {
        std::lock_guard lock(state->mutex);
        if (state->value) {
          got.emplace(std::move(*state->value));
          state->value.reset();
        } else if (state->sender_done) {
          got.emplace(std::unexpected(detail::closed_error()));
        }
      }
      if (got) co_return std::move(*got);
      co_await state->wake->wait();
    }
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  friend struct detail::BridgeAccess;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  void leave() {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    dropped = std::move(state->value);
    state->value.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// Copyable: each copy is one more sender. The channel closes when the last one is dropped.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->wake->notify();
  }

  // Any thread. False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->wake->notify();
    return true;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Move-only; one task receives at a time. Values arrive in the order each sender sent them.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { leave(); }

  // The next value, or closed once every sender is gone and the queue is empty.
  [[nodiscard]] Task<std::expected<T, RuntimeError>> receive() {
    auto state = state_;
    if (!state) co_return std::unexpected(detail::closed_error());
    for (;;) {
      std::optional<std::expected<T, RuntimeError>> got;
      {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty()) {
          got.emplace(std::move(state->queue.front()));
          state->queue.pop_front();
        } else if (state->senders == 0) {
          got.emplace(std::unexpected(detail::closed_error()));
        }
      }
      if (got) co_return std::move(*got);
      co_await state->wake->wait();
    }
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void leave() {
    auto state = std::move(state_);
    if (!state) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    dropped.swap(state->queue);
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace ks_runtime
