/*
 * Turns playback calls into commands on a queue and, for play and seek, waits for the answer. Each
 * such call makes a small queue with two ends: the Reply travels inside the command, and the
 * caller waits on the other end for at most kAnswerWait. Ending the handle queues Quit and joins
 * the thread.
 */
#include "state/playback_handle.hpp"

#include "contract/messages.hpp"

namespace kestrun::playback {

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // Overwriting drops the reply held so far, so its queue is closed first, as the destructor
    // would do.
    if (queue_) queue_->close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

Reply::~Reply() {
  if (queue_) queue_->close();
}

void Reply::answer(Answer answer) {
  // Only the first answer counts: it resets the queue, and later calls end here.
  if (!queue_) return;
  (void)queue_->push(std::move(answer));
  queue_->close();
  queue_.reset();
}

std::pair<Reply, std::shared_ptr<AnswerQueue>> reply_channel(timed_queue::WaitClock& clock) {
  auto queue = std::make_shared<AnswerQueue>(clock);
  return {Reply(queue), queue};
}

// Starts no thread: commands just collect in the given queue, and whoever holds it must answer
// them.
Playback Playback::recording(std::shared_ptr<timed_queue::TimedQueue<Command>> queue, timed_queue::WaitClock& clock) {
  Playback handle;
  handle.queue_ = std::move(queue);
  handle.clock_ = &clock;
  return handle;
}

Playback::Playback(Playback&& other) noexcept
    : queue_(std::move(other.queue_)),
      clock_(other.clock_),
      click_guard_ms_(other.click_guard_ms_.load(std::memory_order_relaxed)),
      thread_(std::move(other.thread_)) {}

Playback& Playback::operator=(Playback&& other) noexcept {
  if (this != &other) {
    // The old thread must have ended before its queue and handle are overwritten.
    quit_and_join();
    queue_ = std::move(other.queue_);
    clock_ = other.clock_;
    click_guard_ms_.store(other.click_guard_ms_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Playback::~Playback() { quit_and_join(); }

// Quit goes in before the join, which would otherwise wait for a thread nobody told to stop. With
// the queue reset, a second call does nothing. The playback thread must not run this, as it cannot
// join itself.
void Playback::quit_and_join() noexcept {
  if (queue_) (void)queue_->push(Command{Command::Quit{}});  // refused once the thread has ended
  if (thread_.joinable()) thread_.join();
  queue_.reset();
}

Answer Playback::send(Command command) const {
  if (!queue_) return std::unexpected(messages::msg("app.playbackUnavailable").wire());
  if (!queue_->push(std::move(command)))
    return std::unexpected(messages::internal(std::string_view("поток воспроизведения не принимает команды")));
  return {};
}

Answer Playback::wait_for(std::shared_ptr<AnswerQueue> answers) const {
  auto got = answers->pop_until(clock_->now() + kAnswerWait);
  if (auto* answer = std::get_if<Answer>(&got)) return std::move(*answer);
  return std::unexpected(messages::msg("app.playbackNoAnswer").wire());
}

Answer Playback::play(std::int64_t file_id, const std::filesystem::path& path, std::uint64_t start,
                      std::optional<ks_core::channels::ChannelPick> channels) const {
  if (!queue_) return std::unexpected(messages::msg("app.playbackUnavailable").wire());
  // Opened on the caller's thread, so a file that fails to open is answered without any command
  // being sent.
  auto source = ks_audio::decode::Source::open(path);
  if (!source) return std::unexpected(messages::coded(source.error()));
  auto [reply, answers] = reply_channel(*clock_);
  if (auto sent =
          send(Command{Command::Play{std::move(reply), std::move(*source), std::move(channels), file_id, start}});
      !sent)
    return sent;
  return wait_for(std::move(answers));
}

Answer Playback::seek(std::uint64_t frame) const {
  if (!queue_) return std::unexpected(messages::msg("app.playbackUnavailable").wire());
  auto [reply, answers] = reply_channel(*clock_);
  if (auto sent = send(Command{Command::Seek{std::move(reply), frame}}); !sent) return sent;
  return wait_for(std::move(answers));
}

Answer Playback::set_click_guard(std::uint32_t ms) {
  // Stored before sending, so the value stays even when the command is refused.
  click_guard_ms_.store(ms, std::memory_order_relaxed);
  return send(Command{Command::ClickGuard{ms}});
}

void Playback::wait_idle() const {
  if (queue_) queue_->wait_idle();
}

std::size_t Playback::queued() const { return queue_ ? queue_->size() : 0; }

}  // namespace kestrun::playback
