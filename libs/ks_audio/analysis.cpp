#include "ks_audio/analysis.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "ks_core/thread.hpp"

namespace ks_audio::analysis {
namespace {

// Decodes one block at a time on a thread of its own, so that the pass analyses block n while
// block n+1 is decoded. One read is outstanding at most; the reads run in order, never at once.
class ReadStage {
 public:
  explicit ReadStage(const BlockReader& source) : source_(source) {}
  ~ReadStage() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ReadStage(const ReadStage&) = delete;
  ReadStage& operator=(const ReadStage&) = delete;

  // Starts reading [from, to) into `out`, which the stage owns until take() returns. Without a
  // thread (none could be started) the read happens in take().
  void start(std::uint64_t from, std::uint64_t to, std::vector<float>& out) {
    if (!thread_.joinable() && !no_thread_) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        no_thread_ = true;
      }
    }
    std::lock_guard lock(mutex_);
    job_ = Job{from, to, &out};
    result_.reset();
    if (!no_thread_) wake_.notify_all();
  }

  // Waits for the read start() asked for and gives its outcome.
  std::expected<void, AudioError> take() {
    std::unique_lock lock(mutex_);
    if (no_thread_) {
      const Job job = *job_;
      job_.reset();
      lock.unlock();
      return source_.read(job.from, job.to, *job.out);
    }
    done_.wait(lock, [this] { return result_.has_value(); });
    auto got = std::move(*result_);
    result_.reset();
    return got;
  }

 private:
  struct Job {
    std::uint64_t from = 0, to = 0;
    std::vector<float>* out = nullptr;
  };

  void run() {
    ks_core::thread::install_signal_stack();
    ks_core::thread::set_name("ks-analysis-read");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || job_.has_value(); });
      if (quit_) return;
      const Job job = *job_;
      job_.reset();
      lock.unlock();
      auto got = source_.read(job.from, job.to, *job.out);
      lock.lock();
      result_ = std::move(got);
      done_.notify_all();
    }
  }

  const BlockReader& source_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::optional<Job> job_;
  std::optional<std::expected<void, AudioError>> result_;
  bool quit_ = false;
  bool no_thread_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<Analysis, AudioError> Analysis::build_with(decode::Source& source, const PassControl& control,
                                                         const BlockHook& on_block) {
  const BlockReader reader{source.sample_rate(), source.channels(),
                           [&source](std::uint64_t from, std::uint64_t to, std::vector<float>& out) {
                             return source.read_frames_into(from, to, out);
                           }};
  return build_with(reader, control, on_block);
}

std::expected<Analysis, AudioError> Analysis::build_with(const BlockReader& source, const PassControl& control,
                                                         const BlockHook& on_block) {
  const std::size_t c = std::max<std::size_t>(source.channels, 1);
  if (!source.read) return std::unexpected(AudioError::failed("no reader"));
  peaks::MipmapBuilder builder(source.sample_rate, source.channels);
  // Two blocks: one analysed here while the stage decodes into the other.
  std::vector<float> blocks[2];
  for (auto& b : blocks) b.reserve(c * kBlockFrames);
  const auto cancelled = [&] { return control.cancel && control.cancel->load(std::memory_order_acquire); };
  const auto next = [&] {
    if (control.pause) control.pause();
    return !cancelled();
  };

  ReadStage stage(source);
  std::uint64_t position = 0;
  std::size_t current = 0;
  if (!next()) return std::unexpected(AudioError::cancelled());
  stage.start(position, position + kBlockFrames, blocks[current]);
  for (;;) {
    if (auto r = stage.take(); !r) return std::unexpected(r.error());
    // A flag raised while this block was read (by the hook of the one before, say) drops it.
    if (cancelled()) return std::unexpected(AudioError::cancelled());
    const std::vector<float>& block = blocks[current];
    if (block.empty()) break;
    const std::uint64_t frames = block.size() / c;
    position += frames;
    const bool last = frames < kBlockFrames;
    // The next block is asked for before this one is analysed; a pause or a cancel takes
    // effect there, so one block may be read that is never analysed.
    bool go_on = !last;
    if (go_on) {
      go_on = next();
      if (go_on) stage.start(position, position + kBlockFrames, blocks[1 - current]);
    }
    builder.push(block);
    if (on_block) on_block(block, builder);
    if (last) break;
    if (!go_on) return std::unexpected(AudioError::cancelled());
    current = 1 - current;
  }
  auto [mipmap, colour] = std::move(builder).finish();
  return Analysis{std::move(mipmap), std::move(colour)};
}

}  // namespace ks_audio::analysis
