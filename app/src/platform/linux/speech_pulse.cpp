// The audio engine over PulseAudio's asynchronous API on a threaded main loop: the default
// source's spec through the introspection API, then a record stream at that spec in float32 whose
// reads are gathered into 1024-frame buffers and handed, deinterleaved, to the tap on the loop's
// thread. Every wait on the server is bounded (kServerWait): libpulse's own waits are 30 s, and a
// server that accepts and never answers would hold its caller that long. A stream that brings
// nothing for kServerWait has broken off.
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ks_core/log.hpp"
#include "platform/linux/speech.hpp"

namespace kestrun::platform::linux_os {

namespace {

using speech::AudioFormat;

constexpr std::size_t kFrames = 1024;
constexpr std::string_view kTarget = "kestrun::speech::native";

// What the loop's callbacks share with the engine; touched only under the loop's lock.
struct Shared {
  pa_threaded_mainloop* loop = nullptr;
  bool timed_out = false;  // the current wait's deadline passed
  // The server's answers to the introspection.
  bool answered = false;
  std::optional<std::string> error;
  std::string source;
  AudioFormat format;
  // The capture.
  bool running = false;
  bool broken = false;  // `failed` was called
  std::vector<float> gathered;  // interleaved, up to one buffer
  speech::PcmBuffer buffer;
  speech::Tap tap;
  speech::Failure failed;
  pa_time_event* silence = nullptr;  // the break-off timer while running
};

pa_usec_t usec(std::chrono::milliseconds d) { return static_cast<pa_usec_t>(d.count()) * PA_USEC_PER_MSEC; }

timeval after(std::chrono::milliseconds d) {
  timeval tv{};
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, usec(d));
  return tv;
}

void signal_loop(Shared& s) { pa_threaded_mainloop_signal(s.loop, 0); }

class PulseEngine final : public speech::AudioEngine {
 public:
  ~PulseEngine() override { stop(); }

  std::expected<AudioFormat, std::string> input_format() override {
    if (auto connected = connect(); !connected) return std::unexpected(std::move(connected.error()));
    Lock lock(shared_.loop);
    shared_.answered = false;
    shared_.error.reset();
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) noexcept {
          auto& s = *static_cast<Shared*>(user);
          if (info != nullptr && info->default_source_name != nullptr) s.source = info->default_source_name;
          else s.error = "PulseAudio: нет источника по умолчанию";
          s.answered = true;
          signal_loop(s);
        },
        &shared_);
    if (auto waited = wait_for(op, [this] { return shared_.answered; }); !waited) return std::unexpected(waited.error());
    if (shared_.error) return std::unexpected(*shared_.error);
    shared_.answered = false;
    op = pa_context_get_source_info_by_name(
        context_, shared_.source.c_str(),
        [](pa_context* c, const pa_source_info* info, int eol, void* user) noexcept {
          auto& s = *static_cast<Shared*>(user);
          if (eol < 0) s.error = pa_strerror(pa_context_errno(c));
          if (info != nullptr)
            s.format = AudioFormat{static_cast<double>(info->sample_spec.rate), info->sample_spec.channels, false};
          if (eol != 0) {
            s.answered = true;
            signal_loop(s);
          }
        },
        &shared_);
    if (auto waited = wait_for(op, [this] { return shared_.answered; }); !waited) return std::unexpected(waited.error());
    if (shared_.error) return std::unexpected(*shared_.error);
    return shared_.format;
  }

  std::expected<void, std::string> start(speech::Tap tap, speech::Failure failed) override {
    if (stream_ != nullptr) return {};
    if (shared_.source.empty()) {
      if (auto read = input_format(); !read) return std::unexpected(std::move(read.error()));
    }
    const AudioFormat format = shared_.format;
    if (format.channels == 0 || format.channels > PA_CHANNELS_MAX)
      return std::unexpected(std::string("PulseAudio: у источника нет годных каналов"));
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format.rate),
                              static_cast<std::uint8_t>(format.channels)};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(kFrames * format.channels * sizeof(float));

    Lock lock(shared_.loop);
    pa_stream* stream = pa_stream_new(context_, "voice input", &spec, nullptr);
    if (stream == nullptr) return std::unexpected(context_error());
    stream_ = stream;
    shared_.tap = std::move(tap);
    shared_.failed = std::move(failed);
    shared_.gathered.clear();
    shared_.gathered.reserve(kFrames * format.channels);
    shared_.buffer = speech::PcmBuffer{format, kFrames,
                                       std::vector<std::vector<float>>(format.channels, std::vector<float>(kFrames))};
    pa_stream_set_state_callback(stream, [](pa_stream*, void* user) noexcept { signal_loop(*static_cast<Shared*>(user)); },
                                 &shared_);
    pa_stream_set_read_callback(stream, on_read, &shared_);
    if (pa_stream_connect_record(stream, shared_.source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      auto error = context_error();
      drop_stream();
      return std::unexpected(std::move(error));
    }
    const auto ready = wait_until([&] {
      const pa_stream_state_t st = pa_stream_get_state(stream);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!ready || pa_stream_get_state(stream) != PA_STREAM_READY) {
      auto error = ready ? context_error() : ready.error();
      drop_stream();
      return std::unexpected(std::move(error));
    }
    shared_.running = true;
    shared_.broken = false;
    const timeval due = after(kSilenceLimit);
    shared_.silence = api()->time_new(api(), &due, on_silence, &shared_);
    return {};
  }

  void stop() override {
    if (shared_.loop == nullptr) return;
    {
      Lock lock(shared_.loop);
      shared_.running = false;  // the callbacks run under this lock: none is running now or later
      shared_.tap = nullptr;
      shared_.failed = nullptr;
      if (shared_.silence != nullptr) {
        api()->time_free(shared_.silence);
        shared_.silence = nullptr;
      }
      drop_stream();
      if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);  // closes the socket; waits for nothing
        pa_context_unref(context_);
        context_ = nullptr;
      }
    }
    pa_threaded_mainloop_stop(shared_.loop);  // the loop's thread only polls: it ends at once
    pa_threaded_mainloop_free(shared_.loop);
    shared_.loop = nullptr;
    shared_.source.clear();
  }

 private:
  static constexpr std::chrono::milliseconds kSilenceLimit = kServerWait;

  // The loop's lock for a scope.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(shared_.loop); }
  std::string context_error() { return pa_strerror(pa_context_errno(context_)); }

  // The loop, its thread and a context that is ready; once per engine.
  std::expected<void, std::string> connect() {
    if (context_ != nullptr) return {};
    if (shared_.loop == nullptr) {
      shared_.loop = pa_threaded_mainloop_new();
      if (shared_.loop == nullptr) return std::unexpected(std::string("PulseAudio: цикл событий не создан (pa_threaded_mainloop_new)"));
      if (pa_threaded_mainloop_start(shared_.loop) < 0) {
        pa_threaded_mainloop_free(shared_.loop);
        shared_.loop = nullptr;
        return std::unexpected(std::string("PulseAudio: цикл событий не запустился (pa_threaded_mainloop_start)"));
      }
    }
    Lock lock(shared_.loop);
    context_ = pa_context_new(api(), "Kestrun");
    if (context_ == nullptr) return std::unexpected(std::string("PulseAudio: соединение не создано (pa_context_new)"));
    pa_context_set_state_callback(context_, [](pa_context*, void* user) noexcept { signal_loop(*static_cast<Shared*>(user)); },
                                  &shared_);
    // A missing server is a failure here, not a reason to start one.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::unexpected(context_error());
    const auto ready = wait_until([this] {
      const pa_context_state_t st = pa_context_get_state(context_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!ready) return std::unexpected(ready.error());
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return std::unexpected(context_error());
    return {};
  }

  // Waits, the loop's lock held, until done() or kServerWait has passed; the text of a timeout.
  template <class Done>
  std::expected<void, std::string> wait_until(Done done) {
    shared_.timed_out = false;
    const timeval due = after(kServerWait);
    pa_time_event* timer = api()->time_new(
        api(), &due,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) noexcept {
          auto& s = *static_cast<Shared*>(user);
          s.timed_out = true;
          signal_loop(s);
        },
        &shared_);
    while (!done() && !shared_.timed_out) pa_threaded_mainloop_wait(shared_.loop);
    api()->time_free(timer);
    if (done()) return {};
    return std::unexpected(std::string("PulseAudio: сервер не ответил за ") + std::to_string(kServerWait.count() / 1000) +
                           " с");
  }

  // An operation's wait: its answer, a failed context or the deadline.
  template <class Done>
  std::expected<void, std::string> wait_for(pa_operation* op, Done done) {
    if (op == nullptr) return std::unexpected(context_error());
    auto waited = wait_until([&] { return done() || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); });
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);  // its callback never comes
    pa_operation_unref(op);
    if (!waited) return waited;
    if (!done()) return std::unexpected(context_error());
    return {};
  }

  void drop_stream() {
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void on_read(pa_stream* stream, std::size_t, void* user) noexcept {
    auto& s = *static_cast<Shared*>(user);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (data != nullptr && s.running) gather(s, static_cast<const float*>(data), bytes / sizeof(float));
      (void)pa_stream_drop(stream);  // a hole (no data) is dropped too
    }
  }

  static void gather(Shared& s, const float* samples, std::size_t n) {
    // Anything arriving proves the server is alive.
    if (s.silence != nullptr) {
      const timeval due = after(kSilenceLimit);
      pa_threaded_mainloop_get_api(s.loop)->time_restart(s.silence, &due);
    }
    const std::size_t c = s.buffer.format.channels;
    const std::size_t whole = kFrames * c;
    for (std::size_t i = 0; i < n;) {
      const std::size_t take = std::min(n - i, whole - s.gathered.size());
      s.gathered.insert(s.gathered.end(), samples + i, samples + i + take);
      i += take;
      if (s.gathered.size() < whole) break;
      for (std::size_t f = 0; f < kFrames; ++f)
        for (std::size_t ch = 0; ch < c; ++ch) s.buffer.data[ch][f] = s.gathered[f * c + ch];
      s.gathered.clear();
      if (s.tap) s.tap(s.buffer);
    }
  }

  static void on_silence(pa_mainloop_api*, pa_time_event*, const timeval*, void* user) noexcept {
    auto& s = *static_cast<Shared*>(user);
    if (!s.running || s.broken) return;
    s.broken = true;
    const std::string error = "PulseAudio: нет звука " + std::to_string(kSilenceLimit.count() / 1000) + " с";
    ks_core::log::warn(kTarget, "голосовой ввод: микрофон не читается", {{"error", error}});
    if (s.failed) s.failed(error);
  }

  Shared shared_;                  // the loop's pointer is the engine's; the rest under the loop's lock
  pa_context* context_ = nullptr;  // under the loop's lock once the loop runs
  pa_stream* stream_ = nullptr;    // likewise
};

}  // namespace

std::unique_ptr<speech::AudioEngine> make_pulse_engine() { return std::make_unique<PulseEngine>(); }

}  // namespace kestrun::platform::linux_os
