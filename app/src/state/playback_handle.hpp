// state/playback_handle.hpp: the handle through which the program reaches the playback controller
// thread (audition/playback.hpp), and the commands it queues. The application state holds one;
// audition/ starts the thread behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "ks_audio/decode.hpp"
#include "ks_core/channels.hpp"
#include "state/timed_queue.hpp"

namespace ks_playback::output {
class AudioHost;
}
namespace kestrun::ipc {
class Emitter;
}

namespace kestrun::playback {

// What a command answers: nothing, or the answer text for the page (a coded message's wire text).
using Answer = std::expected<void, std::string>;
using AnswerQueue = timed_queue::TimedQueue<Answer>;

// How long play and seek wait for the thread's answer.
inline constexpr std::chrono::milliseconds kAnswerWait = std::chrono::seconds(5);

// The thread's end of one waiting call. It answers once; dropped unanswered, it closes the
// caller's queue, so the caller stops waiting at once ("app.playbackNoAnswer").
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<AnswerQueue> queue) : queue_(std::move(queue)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Hands `answer` over; a caller that stopped waiting never reads it. Later answers are dropped.
  void answer(Answer answer);

 private:
  std::shared_ptr<AnswerQueue> queue_;  // null once answered
};

// A fresh reply channel on `clock`: the thread's end and the queue the caller waits on.
[[nodiscard]] std::pair<Reply, std::shared_ptr<AnswerQueue>> reply_channel(timed_queue::WaitClock& clock);

// A message to the controller thread.
struct Command {
  using Region = std::pair<std::uint64_t, std::uint64_t>;  // start and end frame

  // Plays the opened file from `start` with `channels`; answers once it sounds, or why it does
  // not. The file is opened by the caller, so the thread never waits on a file system.
  struct Play {
    Reply reply;
    ks_audio::decode::Source source;
    std::optional<ks_core::channels::ChannelPick> channels;  // none: every channel of the file
    std::int64_t file_id = 0;
    std::uint64_t start = 0;
  };
  // The channels of the sound that plays; dropped before the first play (every play brings its own).
  struct Channels {
    std::optional<ks_core::channels::ChannelPick> pick;  // none: every channel of the file
  };
  struct Processing {
    bool swap = false;  // left with right (and the surround pair of a six-channel sound)
    bool reverse = false;
  };
  struct Loop {
    std::optional<Region> range;
  };
  struct Stop {};
  // Plays the current sound again from `frame`; answers success when nothing has played yet.
  struct Seek {
    Reply reply;
    std::uint64_t frame = 0;
  };
  struct Gain {
    float db = 0.0f;  // silence at or below −60 dB and when not finite; at most +12 dB applies
  };
  struct Rate {
    float rate = 1.0f;  // limited to 0.25 … 4; 1 when not finite
  };
  struct ClickGuard {
    std::uint32_t ms = 5;
  };
  struct Quit {};

  std::variant<Play, Channels, Processing, Loop, Stop, Seek, Gain, Rate, ClickGuard, Quit> value;
};

// The handle of the controller thread. `start` starts the thread; the destructor sends Quit and
// joins it, so the emitter, the host and the clock given to `start` must outlive the handle. Every
// member may be called from any thread; play and seek block their caller for up to 5 s.
class Playback {
 public:
  // A handle without a controller thread: every command answers "app.playbackUnavailable".
  Playback() = default;
  // Starts "ks-playback" over `host` (null: no output device, every play answers
  // "playback.noDevice"). Waits and the player's device checks run on `clock`. A thread that
  // cannot be created ends the process ("поток воспроизведения создаётся"). Every growth of a
  // voice's underrun count is added to perf::UNDERRUNS; with `measure` (none: the process's
  // measurement mode) each play's start is recorded in perf::AUDIO_STARTS.
  [[nodiscard]] static Playback start(ipc::Emitter& emitter, std::shared_ptr<ks_playback::output::AudioHost> host,
                                      timed_queue::WaitClock& clock, std::optional<bool> measure = std::nullopt);

  // A handle whose commands go into `queue` for the caller to read, without a thread; play and
  // seek wait on `clock` for answers that only the caller can give. For tests.
  [[nodiscard]] static Playback recording(std::shared_ptr<timed_queue::TimedQueue<Command>> queue,
                                          timed_queue::WaitClock& clock);

  Playback(Playback&& other) noexcept;
  Playback& operator=(Playback&& other) noexcept;
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;
  ~Playback();

  // Queues the command. "app.playbackUnavailable" without a thread; "app.internal" (with a WARN
  // line) once the thread has ended, the command dropped.
  Answer send(Command command) const;
  // Sends Play or Seek and waits for the answer: a send error as it is; "app.playbackNoAnswer"
  // when none comes within 5 s (a late one is dropped) or the thread ends without one. play first
  // opens the file and reads its header on the calling thread (a blocking-pool one: a file on a
  // volume that stopped answering holds that thread, never the controller's); a file that does not
  // open answers its coded error at once ("audio.unreadable" for anything but a regular file, as
  // for a missing one) and nothing is sent.
  Answer play(std::int64_t file_id, const std::filesystem::path& path, std::uint64_t start,
              std::optional<ks_core::channels::ChannelPick> channels) const;
  Answer seek(std::uint64_t frame) const;

  // The click guard last sent with set_click_guard (5 for a new handle).
  [[nodiscard]] std::uint32_t click_guard_ms() const noexcept {
    return click_guard_ms_.load(std::memory_order_relaxed);
  }
  // Stores `ms` and sends ClickGuard; the value stays stored when the send fails.
  Answer set_click_guard(std::uint32_t ms);

  [[nodiscard]] bool running() const noexcept { return queue_ != nullptr; }
  // Blocks until the thread has handled every queued command, looked at the latest move of a
  // hand-driven clock and waits again, or has ended. For tests.
  void wait_idle() const;
  // Commands sent and not yet taken by the thread. For tests.
  [[nodiscard]] std::size_t queued() const;

 private:
  struct Loop;  // the thread's state

  Answer wait_for(std::shared_ptr<AnswerQueue> answers) const;
  void quit_and_join() noexcept;

  std::shared_ptr<timed_queue::TimedQueue<Command>> queue_;  // null: no thread; set once
  timed_queue::WaitClock* clock_ = nullptr;                  // likewise
  std::atomic<std::uint32_t> click_guard_ms_{5};
  std::thread thread_;  // owner only: joined by the destructor
};

}  // namespace kestrun::playback
