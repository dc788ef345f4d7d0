/*
 * Plays rendered audio on a PulseAudio sink through a corked playback stream driven by its own
 * threaded main loop. Opening connects context and stream in turn, waiting on the loop until each
 * is ready, and then arms a periodic watchdog. Once play() uncorks the stream, the server's
 * requests for data arrive on the loop's thread, where the render function fills the server's
 * buffers in place, told of the expected latency and of earlier underflows. Control calls and
 * callbacks share their state under the loop's lock. A lost connection, a refused write or a long
 * silence reaches the error function at most once per stream.
 */
#include "ks_playback/pulse_stream.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include <pulse/pulseaudio.h>

#include "ks_core/thread.hpp"
#include "ks_playback/cubeb_host.hpp"

namespace ks_playback::output {
namespace {

// In microseconds, as PulseAudio counts time: 10 ms between looks.
constexpr pa_usec_t kTickUs = 10'000;  // how often the stall watchdog looks
// The shortest silence the watchdog takes for a lost server. The server itself tells of a sink
// that goes (it kills or moves the stream), so the watchdog is only for a server that stopped
// answering; a loaded one asks late, by a quarter of a second even at the start of a play,
// before it has reported any latency.
constexpr std::int64_t kServerSilenceUs = 2'000'000;

// Steady time, so a change of the wall clock can't make the watchdog see a silence that never was.
std::int64_t now_us() noexcept {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Owns the loop, the context and the stream, which are created in that order and released in
// reverse. The loop's thread holds the loop's lock while it runs callbacks, so these touch the
// plain fields without locking again.
class PulseStream final : public OutputStream {
 public:
  // A frame is channels × sample size, for example 2 × 4 = 8 bytes for stereo float. Zero channels
  // count as one here, so that the divisions and the remainder by frame_bytes_ stay defined.
  PulseStream(const DeviceConfig& config, RenderFn render, ErrorFn on_error, std::chrono::milliseconds stall)
      : config_(config),
        render_(std::move(render)),
        on_error_(std::move(on_error)),
        stall_us_(std::chrono::duration_cast<std::chrono::microseconds>(stall).count()),
        frame_bytes_(std::size_t{std::max<std::uint16_t>(config.channels, 1)} *
                     (config.format == SampleFormat::i16 ? 2 : 4)) {}

  // Also cleans up after an open() that failed half way, hence the test of each handle. It must
  // not run on the loop's own thread, which it stops and joins.
  ~PulseStream() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    running_.store(false, std::memory_order_relaxed);
    if (tick_) pa_threaded_mainloop_get_api(loop_)->time_free(tick_);
    if (stream_) {
      // The callbacks go before the disconnect, since disconnecting changes the state and would
      // otherwise call back into an object that is being torn down.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    // The lock is released before the stop: the loop's thread needs it to finish, and stopping
    // with it held would deadlock.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // The loop's thread is started before connect(), because connect() sleeps until callbacks on
  // that thread signal progress. Handles made before a failure stay in the object for the
  // destructor.
  std::expected<void, OutputError> open(const std::string& sink, std::uint32_t latency_frames) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected(OutputError{"цикл PulseAudio не создаётся"});
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) return std::unexpected(OutputError{"цикл PulseAudio не запускается"});
    pa_threaded_mainloop_lock(loop_);
    auto r = connect(api, sink, latency_frames);
    pa_threaded_mainloop_unlock(loop_);
    return r;
  }

  std::expected<void, OutputError> play() override {
    pa_threaded_mainloop_lock(loop_);
    // No block is written during a pause, so the watchdog's measure starts afresh here. Otherwise
    // on_tick() would count from the last block before the pause and could report a stall at once.
    last_write_us_.store(now_us(), std::memory_order_relaxed);
    // Raised before the uncork, because cork() gives up the lock while it waits: write() would
    // ignore a request that arrives meanwhile if this were still false.
    running_.store(true, std::memory_order_relaxed);
    std::expected<void, OutputError> r;
    // The server asked for its queue's worth while the stream was corked; that is written now,
    // on the loop's own thread like every block.
    if (cork(false)) {
      pa_mainloop_api_once(pa_threaded_mainloop_get_api(loop_), &PulseStream::on_start, this);
    } else {
      running_.store(false, std::memory_order_relaxed);
      r = std::unexpected(error("поток PulseAudio не запускается"));
    }
    pa_threaded_mainloop_unlock(loop_);
    return r;
  }

  std::expected<void, OutputError> pause() override {
    pa_threaded_mainloop_lock(loop_);
    // Lowered first, so that neither the watchdog nor an underflow notice takes the coming silence
    // for a fault. If the server refuses, the stream plays on and the flag is put back.
    running_.store(false, std::memory_order_relaxed);
    std::expected<void, OutputError> r;
    if (!cork(true)) {
      running_.store(true, std::memory_order_relaxed);
      r = std::unexpected(error("поток PulseAudio не останавливается"));
    }
    pa_threaded_mainloop_unlock(loop_);
    return r;
  }

 private:
  // Under the loop's lock.
  std::expected<void, OutputError> connect(pa_mainloop_api* api, const std::string& sink,
                                           std::uint32_t latency_frames) {
    // Queued rather than called, as it has to act on the loop's thread. It runs once the first
    // wait below releases the lock.
    pa_mainloop_api_once(api, &PulseStream::on_loop_start, nullptr);
    context_ = pa_context_new(api, "Kestrun");
    if (!context_) return std::unexpected(OutputError{"связь с PulseAudio не создаётся"});
    pa_context_set_state_callback(context_, &PulseStream::on_context, this);
    // The flag keeps the client library from starting a server of its own when none is running.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(error("PulseAudio не отвечает"));
    // The state is read again after each wake-up, since a signal says that something changed, not
    // what. The wait releases the lock and takes it back before returning.
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(error("PulseAudio не отвечает"));
      pa_threaded_mainloop_wait(loop_);
    }

    const pa_sample_spec spec{config_.format == SampleFormat::i16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE, config_.rate,
                              static_cast<std::uint8_t>(std::min<std::uint16_t>(config_.channels, 255))};
    // Rejects a rate or channel count PulseAudio can't carry, zero channels among them, before a
    // stream is made from it.
    if (!pa_sample_spec_valid(&spec)) return std::unexpected(OutputError{"PulseAudio не примет такой поток"});
    pa_channel_map map{};
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(context_, "Kestrun preview", &spec, &map);
    if (!stream_) return std::unexpected(error("поток PulseAudio не создаётся"));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
    pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, this);
    // The queue cubeb asks for: the whole latency as target, requests of a quarter of it.
    pa_buffer_attr attr{};
    // The largest value leaves the choice to the server, here for the queue's upper bound and
    // below for the prebuffering.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // In bytes: 4800 frames of stereo float make 4800 × 8 = 38400, and the request size below
    // becomes 9600, or 1200 frames.
    attr.tlength = static_cast<std::uint32_t>(latency_frames * frame_bytes_);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = attr.tlength / 4;
    attr.fragsize = attr.minreq;
    // The stream starts corked, so no sound is due before play(). The two timing flags keep the
    // latency that write() reads up to date between the server's reports.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
      return std::unexpected(error("поток PulseAudio не создаётся"));
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(error("поток PulseAudio не создаётся"));
      pa_threaded_mainloop_wait(loop_);
    }
    // Made last, because a set tick_ also marks the stream as opened: until then on_context() and
    // on_state() leave a failure to the loops above, which return it to the caller instead of
    // raising it.
    tick_ = pa_context_rttime_new(context_, pa_rtclock_now() + kTickUs, &PulseStream::on_tick, this);
    return {};
  }

  OutputError error(const char* what) const {
    const int code = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
    return OutputError{std::string(what) + " (" + pa_strerror(code) + ")"};
  }

  // Under the loop's lock; waits for the server's answer.
  bool cork(bool on) {
    pa_operation* op = pa_stream_cork(stream_, on ? 1 : 0, &PulseStream::on_done, this);
    if (!op) return false;
    // The stream's state is tested too, so that a stream that dies during the wait ends it;
    // on_state() signals the loop in that case.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
      pa_threaded_mainloop_wait(loop_);
    // A finished operation only means that the answer came; cork_ok_ holds whether the server
    // agreed. A cancelled one never sets cork_ok_, which may then be left from an earlier call.
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE && cork_ok_;
    pa_operation_unref(op);
    return done;
  }

  void raise(const char* text) noexcept {
    // The exchange lets the first caller through and silences the rest, so a watchdog that keeps
    // finding the same stall reports it once.
    if (!raised_.exchange(true, std::memory_order_acq_rel)) on_error_(text);
  }

  // On the loop's thread: fills `bytes` of the queue, block by block.
  void write(std::size_t bytes) noexcept {
    if (!stream_ || !running_.load(std::memory_order_relaxed)) return;
    const std::int64_t now = now_us();
    // Stamped before any block is written: the request itself shows that the server is alive, even
    // if it is for less than a frame.
    last_write_us_.store(now, std::memory_order_relaxed);
    while (bytes >= frame_bytes_) {
      void* data = nullptr;
      std::size_t size = bytes;
      // Asks for the server's own buffer to render into without a copy. `size` comes back as what
      // is really available, often less than wanted, which is why this is a loop.
      if (pa_stream_begin_write(stream_, &data, &size) < 0 || !data) {
        raise("PulseAudio не даёт места для звука");
        return;
      }
      size = std::min(size, bytes);
      // Cut to whole frames; with 8-byte frames, 1004 bytes become 1000. If nothing is left, the
      // buffer is handed back unused.
      size -= size % frame_bytes_;
      if (size == 0) {
        pa_stream_cancel_write(stream_);
        return;
      }
      pa_usec_t latency = 0;
      int negative = 0;
      // Before the first timing report the call fails; that and a negative latency both count as
      // zero, so the block is taken to sound now.
      if (pa_stream_get_latency(stream_, &latency, &negative) != 0 || negative) latency = 0;
      latency_us_ = static_cast<std::int64_t>(std::min<pa_usec_t>(latency, std::numeric_limits<std::int64_t>::max()));
      Supply supply = Supply::fed;
      if (dry_count_ > 0) {
        // Tells the block how many frames were written after the gap: an underflow at frame 4800
        // with 5280 written gives 480. The minimum keeps the unsigned subtraction from wrapping.
        supply = Supply{Supply::ran_dry, written_ - std::min(dry_at_.front(), written_)};
        // Drops the entry just told. With 100, 200, 300 waiting, the shift covers three entries
        // and leaves 200, 300 and a count of 2, so the next block tells of 200.
        std::shift_left(dry_at_.begin(), dry_at_.begin() + static_cast<std::ptrdiff_t>(dry_count_--), 1);
      }
      const std::size_t frames = size / frame_bytes_;
      render_in_pieces(config_.format, data, frames, config_.channels, config_.rate, render_, now,
                       now + static_cast<std::int64_t>(latency), supply);
      if (pa_stream_write(stream_, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        raise("PulseAudio не принял звук");
        return;
      }
      // Advanced after the server's library took the block, so the distance above counts earlier
      // blocks and not the one being rendered.
      written_ += frames;
      bytes -= size;
    }
  }

  static void on_loop_start(pa_mainloop_api*, void*) noexcept {
    ks_core::thread::install_signal_stack();
    ks_core::thread::set_name("ks-playback-pulse");
  }

  static void on_context(pa_context* context, void* user) noexcept {
    auto* self = static_cast<PulseStream*>(user);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && self->tick_) self->raise("связь с PulseAudio оборвалась");
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_state(pa_stream* stream, void* user) noexcept {
    auto* self = static_cast<PulseStream*>(user);
    // A sink that goes away takes its streams with it: the server kills them.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && self->tick_) self->raise("поток PulseAudio оборвался");
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_done(pa_stream*, int success, void* user) noexcept {
    auto* self = static_cast<PulseStream*>(user);
    self->cork_ok_ = success != 0;
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_start(pa_mainloop_api*, void* user) noexcept {
    auto* self = static_cast<PulseStream*>(user);
    // The call may still be queued when the destructor has already let go of the stream, hence the
    // test.
    if (self->stream_) self->write(pa_stream_writable_size(self->stream_));
  }

  static void on_write(pa_stream*, std::size_t bytes, void* user) noexcept {
    static_cast<PulseStream*>(user)->write(bytes);
  }

  // The server played silence because the queue ran empty. Its notice names the stream's byte
  // at which that happened; blocks written since then came after the gap.
  static void on_underflow(pa_stream* stream, void* user) noexcept {
    auto* self = static_cast<PulseStream*>(user);
    // Running dry while paused is expected and not noted. With all eight places taken, a further
    // notice is dropped and the oldest are kept.
    if (!self->running_.load(std::memory_order_relaxed) || self->dry_count_ == self->dry_at_.size()) return;
    const std::int64_t at = pa_stream_get_underflow_index(stream);
    // The index is in bytes: 38400 with 8-byte frames is frame 4800. Without a known index the gap
    // is put after everything written so far, a distance of 0 if told to the next block.
    self->dry_at_[self->dry_count_++] = at >= 0 ? static_cast<std::uint64_t>(at) / self->frame_bytes_ : self->written_;
  }

  static void on_tick(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* user) noexcept {
    auto* self = static_cast<PulseStream*>(user);
    // The limit is the larger of the fixed two seconds and the one worked out from the caller's
    // stall time and the last latency, so a short stall setting can't go below two seconds.
    if (self->running_.load(std::memory_order_relaxed) &&
        now_us() - self->last_write_us_.load(std::memory_order_relaxed) >
            std::max(kServerSilenceUs, stall_limit_us(self->stall_us_, self->latency_us_)))
      self->raise("обратные вызовы потока вывода прекратились");
    // A time event fires once, so it is set again on each look, also after a stall was raised.
    pa_context_rttime_restart(self->context_, event, pa_rtclock_now() + kTickUs);
  }

  const DeviceConfig config_;
  const RenderFn render_;
  const ErrorFn on_error_;
  const std::int64_t stall_us_;
  const std::size_t frame_bytes_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;  // this and the rest: under the loop's lock
  pa_stream* stream_ = nullptr;
  pa_time_event* tick_ = nullptr;
  bool cork_ok_ = false;
  std::uint64_t written_ = 0;  // frames written since the stream was made: its write index
  std::int64_t latency_us_ = 0;  // the server's latency for the stream at the last write
  // Underflows not yet told to a block, oldest first, each as the frame before which it fell.
  // Several can come between two blocks: the notices queue behind the requests for audio.
  std::array<std::uint64_t, 8> dry_at_{};
  std::size_t dry_count_ = 0;
  std::atomic<bool> running_{false};
  // Time of the last request served or of the last play(), whichever is later; the watchdog
  // measures from it.
  std::atomic<std::int64_t> last_write_us_{0};
  std::atomic<bool> raised_{false};
};

}  // namespace

std::expected<std::unique_ptr<OutputStream>, OutputError> open_pulse_stream(const std::string& sink,
                                                                            const DeviceConfig& config,
                                                                            std::uint32_t latency_frames,
                                                                            std::chrono::milliseconds stall,
                                                                            RenderFn render, ErrorFn on_error) {
  auto stream = std::make_unique<PulseStream>(config, std::move(render), std::move(on_error), stall);
  // On failure the half-opened stream is destroyed on return, and its destructor releases what was
  // made.
  if (auto r = stream->open(sink, latency_frames); !r) return std::unexpected(r.error());
  return stream;
}

}  // namespace ks_playback::output
