// The audio engine over PulseAudio: the default source's spec through the introspection API, then
// a simple-API record stream at that spec in float32 and a capture thread that reads 1024 frames
// at a time and hands them, deinterleaved, to the tap.
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_core/thread.hpp"
#include "platform/linux/speech.hpp"

namespace kestrun::platform::linux_os {

namespace {

using speech::AudioFormat;

constexpr std::size_t kFrames = 1024;

struct SourceSpec {
  std::string name;
  AudioFormat format;
};

// The default source and its spec, read on a private main loop; libpulse's text on failure.
std::expected<SourceSpec, std::string> default_source() {
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return std::unexpected(std::string("pa_mainloop_new"));
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "Kestrun");
  if (ctx == nullptr) {
    pa_mainloop_free(loop);
    return std::unexpected(std::string("pa_context_new"));
  }
  struct Reading {
    bool done = false;
    std::optional<std::string> error;
    SourceSpec spec;
  } r;
  const auto fail_with_context = [&] { r.error = pa_strerror(pa_context_errno(ctx)); };
  const auto run_until = [&](auto&& finished) {
    while (!finished() && !r.error)
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) r.error = "PulseAudio: main loop failed";
  };

  // A missing server is a failure here, not a reason to start one.
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) fail_with_context();
  run_until([&] {
    const pa_context_state_t s = pa_context_get_state(ctx);
    if (!PA_CONTEXT_IS_GOOD(s)) fail_with_context();
    return s == PA_CONTEXT_READY;
  });
  if (!r.error) {
    pa_operation* op = pa_context_get_server_info(
        ctx,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* rd = static_cast<Reading*>(user);
          if (info != nullptr && info->default_source_name != nullptr) rd->spec.name = info->default_source_name;
          else rd->error = "PulseAudio: no default source";
          rd->done = true;
        },
        &r);
    if (op == nullptr) fail_with_context();
    run_until([&] { return r.done; });
    if (op != nullptr) pa_operation_unref(op);
  }
  if (!r.error) {
    r.done = false;
    pa_operation* op = pa_context_get_source_info_by_name(
        ctx, r.spec.name.c_str(),
        [](pa_context* c, const pa_source_info* info, int eol, void* user) {
          auto* rd = static_cast<Reading*>(user);
          if (eol < 0) rd->error = pa_strerror(pa_context_errno(c));
          if (info != nullptr)
            rd->spec.format = AudioFormat{static_cast<double>(info->sample_spec.rate), info->sample_spec.channels, false};
          if (eol != 0) rd->done = true;
        },
        &r);
    if (op == nullptr) fail_with_context();
    run_until([&] { return r.done; });
    if (op != nullptr) pa_operation_unref(op);
  }
  pa_context_disconnect(ctx);
  pa_context_unref(ctx);
  pa_mainloop_free(loop);
  if (r.error) return std::unexpected(std::move(*r.error));
  return r.spec;
}

class PulseEngine final : public speech::AudioEngine {
 public:
  ~PulseEngine() override { stop(); }

  std::expected<AudioFormat, std::string> input_format() override {
    auto source = default_source();
    if (!source) return std::unexpected(std::move(source.error()));
    source_ = std::move(*source);
    return source_->format;
  }

  std::expected<void, std::string> start(speech::Tap tap) override {
    if (stream_ != nullptr) return {};
    if (!source_) {
      if (auto read = input_format(); !read) return std::unexpected(std::move(read.error()));
    }
    const AudioFormat format = source_->format;
    if (format.channels == 0 || format.channels > PA_CHANNELS_MAX)
      return std::unexpected(std::string("PulseAudio: the source has no usable channels"));
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format.rate),
                              static_cast<std::uint8_t>(format.channels)};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(kFrames * format.channels * sizeof(float));
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "Kestrun", PA_STREAM_RECORD, source_->name.c_str(), "voice input",
                                      &spec, nullptr, &attr, &error);
    if (stream == nullptr) return std::unexpected(std::string(pa_strerror(error)));
    stream_ = stream;
    running_.store(true);
    try {
      reader_ = std::thread([this, stream, format, tap = std::move(tap)] { read_loop(stream, format, tap); });
    } catch (const std::system_error& e) {
      running_.store(false);
      pa_simple_free(stream_);
      stream_ = nullptr;
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }

  void stop() override {
    if (stream_ == nullptr) return;
    running_.store(false);
    if (reader_.joinable()) reader_.join();
    pa_simple_free(stream_);
    stream_ = nullptr;
  }

 private:
  void read_loop(pa_simple* stream, AudioFormat format, const speech::Tap& tap) {
    ks_core::thread::install_signal_stack();
    const std::size_t c = format.channels;
    std::vector<float> interleaved(kFrames * c);
    speech::PcmBuffer buffer{format, kFrames, std::vector<std::vector<float>>(c, std::vector<float>(kFrames))};
    while (running_.load()) {
      int error = 0;
      if (pa_simple_read(stream, interleaved.data(), interleaved.size() * sizeof(float), &error) < 0) {
        ks_core::log::warn("kestrun::speech::native", "голосовой ввод: микрофон не читается",
                           {{"error", pa_strerror(error)}});
        return;
      }
      for (std::size_t i = 0; i < kFrames; ++i)
        for (std::size_t ch = 0; ch < c; ++ch) buffer.data[ch][i] = interleaved[i * c + ch];
      tap(buffer);
    }
  }

  std::optional<SourceSpec> source_;  // main thread
  pa_simple* stream_ = nullptr;       // main thread; the reader uses its copy while it runs
  std::atomic<bool> running_{false};
  std::thread reader_;
};

}  // namespace

std::unique_ptr<speech::AudioEngine> make_pulse_engine() { return std::make_unique<PulseEngine>(); }

}  // namespace kestrun::platform::linux_os
