// Test doubles for the playback engine: an in-memory FeedSource that records what was asked of
// it, a latch on a feeder's thread end, and helpers that fill and drain sample rings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ks_core/thread.hpp"
#include "ks_playback/engine.hpp"
#include "ks_playback/ring.hpp"

namespace ks_playback_test {

using namespace std::chrono_literals;
using ks_playback::engine::FeedSource;

// Sample values that tell frames and channels apart and stay exact in f32.
inline float sample_of(std::uint64_t frame, std::uint16_t channel) {
  return static_cast<float>(frame) + static_cast<float>(channel) * 0.5f;
}

using Range = std::pair<std::uint64_t, std::uint64_t>;

// What the feeder asked for, readable by the test once the feeder's thread has ended.
struct ReadLog {
  std::mutex mutex;
  std::vector<Range> ranges;
  std::string thread_name;  // the reading thread's full role name, seen at the first read
  std::vector<Range> snapshot() {
    std::lock_guard lock(mutex);
    return ranges;
  }
};

class MemorySource final : public FeedSource {
 public:
  // `fail_at`: the index of the read that fails with a decode error. `known`: whether frames()
  // tells the length (a stream of unknown length ends only by a short read).
  MemorySource(std::uint64_t frames, std::uint16_t channels, std::shared_ptr<ReadLog> log,
               std::optional<std::size_t> fail_at = std::nullopt, bool known = true)
      : frames_(frames), channels_(channels), log_(std::move(log)), fail_at_(fail_at), known_(known) {}

  std::uint64_t frames() const noexcept override { return known_ ? frames_ : 0; }
  std::uint16_t channels() const noexcept override { return channels_; }
  std::expected<void, ks_audio::AudioError> read_frames_into(std::uint64_t from, std::uint64_t to,
                                                             std::vector<float>& out) override {
    std::size_t index = 0;
    {
      std::lock_guard lock(log_->mutex);
      if (log_->ranges.empty()) log_->thread_name = std::string(ks_core::thread::current_name());
      index = log_->ranges.size();
      log_->ranges.emplace_back(from, to);
    }
    out.clear();
    if (fail_at_ && index == *fail_at_) return std::unexpected(ks_audio::AudioError::decode("memory.wav", "сбой"));
    for (std::uint64_t f = from; f < std::min(to, frames_); ++f)
      for (std::uint16_t c = 0; c < channels_; ++c) out.push_back(sample_of(f, c));
    return {};
  }

 private:
  std::uint64_t frames_;
  std::uint16_t channels_;
  std::shared_ptr<ReadLog> log_;
  std::optional<std::size_t> fail_at_;
  bool known_;
};

// Opens when the feeder's thread has run its last step.
class ExitLatch {
 public:
  std::function<void()> hook() {
    return [self = state_] {
      std::lock_guard lock(self->mutex);
      self->done = true;
      self->at = std::chrono::steady_clock::now();
      self->cv.notify_all();
    };
  }
  // Whether the thread ended within `limit`.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
  }
  [[nodiscard]] std::chrono::steady_clock::time_point ended_at() {
    std::lock_guard lock(state_->mutex);
    return state_->at;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::chrono::steady_clock::time_point at;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Moves everything the ring holds now into `out`; returns how many samples.
inline std::size_t drain(ks_playback::ring::Consumer<float>& rx, std::vector<float>& out) {
  const auto spans = rx.read_spans();
  out.insert(out.end(), spans.first.begin(), spans.first.end());
  out.insert(out.end(), spans.second.begin(), spans.second.end());
  rx.release(spans.size());
  return spans.size();
}

// Pushes up to values.size() samples; returns how many went in.
inline std::size_t fill(ks_playback::ring::Producer<float>& tx, std::span<const float> values) {
  std::size_t done = 0;
  while (done < values.size()) {
    const auto spans = tx.write_spans();
    if (spans.size() == 0) break;
    std::size_t n = 0;
    for (auto* part : {&spans.first, &spans.second})
      for (float& slot : *part) {
        if (done + n == values.size()) break;
        slot = values[done + n];
        ++n;
      }
    tx.commit(n);
    done += n;
  }
  return done;
}

// Polls `done` every millisecond for at most `limit` (a bound on a wait, never a pause).
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A voice over its own ring, with the feeder's end kept by the test.
struct VoiceRig {
  std::shared_ptr<ks_playback::engine::VoiceControl> control;
  ks_playback::ring::Producer<float> tx;
};

// A voice of `channels` output channels whose ring (of `capacity` samples) holds `values`.
inline std::pair<ks_playback::engine::LiveVoice, VoiceRig> make_voice(ks_playback::engine::LiveVoice::Config config,
                                                                      std::size_t capacity,
                                                                      std::span<const float> values) {
  if (!config.control) config.control = std::make_shared<ks_playback::engine::VoiceControl>(config.start, 1.0f, 1.0f);
  auto [tx, rx] = ks_playback::ring::make_ring<float>(capacity);
  fill(tx, values);
  VoiceRig rig{config.control, std::move(tx)};
  return {ks_playback::engine::LiveVoice(std::move(config), std::move(rx)), std::move(rig)};
}

}  // namespace ks_playback_test
