/*
 * Connects the player to the system's sound output through cubeb. A host lists devices under small
 * stable numbers and opens streams on them; on a PulseAudio backend it hands the opening to a
 * separate stream type, otherwise it wraps a cubeb stream. In the wrapped stream the library's
 * callback asks the mixer for samples, while a watchdog thread measures latency and reports a
 * stream whose callbacks have stopped. The two threads share a few atomics, so the audio callback
 * takes no lock here. An outer host recreates the whole context until a default device turns up.
 */
#include "ks_playback/cubeb_host.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include <cubeb/cubeb.h>

#include "ks_core/thread.hpp"
#include "ks_playback/pulse_stream.hpp"

namespace ks_playback::output {
namespace {

// The steady clock does not jump when the system time is set, so differences between a callback's
// stamp and the watchdog's reading stay meaningful.
std::int64_t now_us() noexcept {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

OutputError cubeb_error(std::string_view what, int code) {
  return OutputError{std::string(what) + " (cubeb " + std::to_string(code) + ")"};
}

// Both a null pointer and an empty string give the fallback.
std::string text_or(const char* text, std::string_view fallback) {
  return text && *text ? std::string(text) : std::string(fallback);
}

// What the mixer can write for a device that offers `format`: float or 16-bit; other layouts of
// the library (big-endian on this machine) are reported as the nearest format the player refuses.
SampleFormat from_cubeb(cubeb_device_fmt format) noexcept {
  switch (format) {
    case CUBEB_DEVICE_FMT_S16NE: return SampleFormat::i16;
    case CUBEB_DEVICE_FMT_F32NE: return SampleFormat::f32;
    default: return SampleFormat::i32;
  }
}

// The object's address is given to cubeb and to the watchdog thread, so it must stay in place from
// init until destruction. Call init once and successfully before play or pause, since both use
// stream_ unchecked.
class CubebStream final : public OutputStream {
 public:
  CubebStream(DeviceConfig config, RenderFn render, ErrorFn on_error, std::chrono::milliseconds stall)
      : config_(config), render_(std::move(render)), on_error_(std::move(on_error)), stall_(stall) {}

  // The watchdog is joined before the stream is destroyed because it asks that stream for its
  // latency. Setting quit_ under the mutex keeps the wake-up from slipping in between the
  // watchdog's check and its sleep.
  ~CubebStream() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    // The pointer is null when init failed to create the stream, and then there is nothing to
    // stop.
    if (stream_) {
      cubeb_stream_stop(stream_);
      cubeb_stream_destroy(stream_);
    }
  }

  std::expected<void, OutputError> init(cubeb* context, cubeb_devid device, std::uint32_t latency_frames) {
    cubeb_stream_params params{};
    params.format = config_.format == SampleFormat::i16 ? CUBEB_SAMPLE_S16NE : CUBEB_SAMPLE_FLOAT32NE;
    params.rate = config_.rate;
    params.channels = config_.channels;
    params.layout = CUBEB_LAYOUT_UNDEFINED;
    params.prefs = CUBEB_STREAM_PREF_NONE;
    const int rc = cubeb_stream_init(context, &stream_, "Kestrun preview", nullptr, nullptr, device, &params,
                                     latency_frames, &CubebStream::data, &CubebStream::state, this);
    if (rc != CUBEB_OK) {
      // Clearing the pointer keeps the destructor from stopping a stream that was never made.
      stream_ = nullptr;
      return std::unexpected(cubeb_error("поток cubeb не создаётся", rc));
    }
    try {
      // The thread starts last because it uses stream_. If it cannot start, the stream already
      // exists and is released by the destructor when the caller drops the object.
      watchdog_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      return std::unexpected(OutputError{"сторож потока вывода не запускается"});
    }
    return {};
  }

  std::expected<void, OutputError> play() override {
    // The stamp is renewed before should_run_ is set. Otherwise the watchdog would measure silence
    // from zero, or from before a long pause, and report a stall at once.
    last_callback_us_.store(now_us(), std::memory_order_relaxed);
    should_run_.store(true, std::memory_order_release);
    if (const int rc = cubeb_stream_start(stream_); rc != CUBEB_OK) {
      // The start failed, so no callbacks are due and the watchdog must not wait for them.
      should_run_.store(false, std::memory_order_release);
      return std::unexpected(cubeb_error("поток cubeb не запускается", rc));
    }
    return {};
  }

  std::expected<void, OutputError> pause() override {
    // Cleared before the stop, so that the silence which follows is not taken for a stall.
    should_run_.store(false, std::memory_order_release);
    if (const int rc = cubeb_stream_stop(stream_); rc != CUBEB_OK) {
      // The stream is presumed still running after a failed stop, so it goes back under watch.
      should_run_.store(true, std::memory_order_release);
      return std::unexpected(cubeb_error("поток cubeb не останавливается", rc));
    }
    return {};
  }

 private:
  // Runs on cubeb's thread. It stamps the time, works out when the first frame will be heard and
  // lets render_in_pieces fill the buffer. The latency is the watchdog's last reading, so the
  // library is not queried from here.
  static long data(cubeb_stream*, void* user, const void*, void* out, long nframes) {
    auto* self = static_cast<CubebStream*>(user);
    const std::int64_t now = now_us();
    self->last_callback_us_.store(now, std::memory_order_relaxed);
    const auto frames = static_cast<std::size_t>(std::max(nframes, 0L));
    // Frames become microseconds: 512 frames at 48000 Hz give 10666. A rate of zero counts as 1 to
    // avoid dividing by zero.
    const auto latency = std::int64_t{self->latency_frames_.load(std::memory_order_relaxed)} * 1'000'000 /
                         std::max<std::int64_t>(self->config_.rate, 1);
    // cubeb does not tell whether the device's queue ran dry: the mixer judges by lateness.
    render_in_pieces(self->config_.format, out, frames, self->config_.channels, self->config_.rate, self->render_, now,
                     now + latency, Supply::unknown);
    // The full count keeps the stream going; cubeb takes a smaller one as the end of the sound and
    // drains.
    return nframes;
  }

  static void state(cubeb_stream*, void* user, cubeb_state s) {
    if (s == CUBEB_STATE_ERROR) static_cast<CubebStream*>(user)->raise("поток cubeb сообщил об ошибке");
  }

  // Both cubeb's error state and the watchdog can end up here, possibly at the same moment. The
  // exchange lets one of them through, so on_error_ is called at most once in the stream's life.
  void raise(const char* text) {
    if (!raised_.exchange(true, std::memory_order_acq_rel)) on_error_(text);
  }

  // Every 10 ms: reads the latency and checks that callbacks still come while they should.
  void watch() {
    ks_core::thread::set_name("ks-playback-watchdog");
    std::unique_lock lock(mutex_);
    // wait_for returns false on a timeout, which runs one check, and true once quit_ is set, which
    // ends the loop. The mutex is held during the check, so on_error_ called from here must not
    // destroy this stream: the destructor needs the same mutex and joins this thread.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return quit_; })) {
      if (!should_run_.load(std::memory_order_acquire)) continue;
      std::uint32_t latency = 0;
      // When the query fails, the last known latency stays in use.
      if (cubeb_stream_get_latency(stream_, &latency) == CUBEB_OK)
        latency_frames_.store(latency, std::memory_order_relaxed);
      const auto silent_us = now_us() - last_callback_us_.load(std::memory_order_relaxed);
      const auto latency_us = std::int64_t{latency_frames_.load(std::memory_order_relaxed)} * 1'000'000 /
                              std::max<std::int64_t>(config_.rate, 1);
      // should_run_ is read again because pause may have come since the top of the loop, and its
      // silence is no stall.
      if (should_run_.load(std::memory_order_acquire) &&
          silent_us > stall_limit_us(std::chrono::duration_cast<std::chrono::microseconds>(stall_).count(), latency_us))
        raise("обратные вызовы потока вывода прекратились");
    }
  }

  const DeviceConfig config_;
  const RenderFn render_;
  const ErrorFn on_error_;
  const std::chrono::milliseconds stall_;
  cubeb_stream* stream_ = nullptr;
  // Written by play and by each callback, read by the watchdog.
  std::atomic<std::int64_t> last_callback_us_{0};
  std::atomic<std::uint32_t> latency_frames_{0};
  std::atomic<bool> should_run_{false};
  // Never reset, so a stream that has reported an error stays silent about later ones.
  std::atomic<bool> raised_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_, unlike the atomics above.
  bool quit_ = false;
  std::thread watchdog_;
};

}  // namespace

// The limit is the larger of the configured stall time and twice the latency, as a device with a
// long queue calls back rarely. With a stall of 500000, a latency of 300000 gives 600000 and one
// of 10666 leaves 500000. A latency of zero or less counts as unknown, and a doubling that would
// overflow gives the largest value instead.
std::int64_t stall_limit_us(std::int64_t stall_us, std::int64_t latency_us) noexcept {
  if (latency_us <= 0) return stall_us;
  return std::max(stall_us, latency_us > std::numeric_limits<std::int64_t>::max() / 2
                                ? std::numeric_limits<std::int64_t>::max()
                                : 2 * latency_us);
}

// Splits one device buffer into pieces of at most kMaxRenderPiece frames, so render never sees a
// longer block. All pieces share callback_us, while their playback times move on. With zero frames
// render is not called.
void render_in_pieces(SampleFormat format, void* buffer, std::size_t frames, std::uint16_t channels, std::uint32_t rate,
                      const RenderFn& render, std::int64_t callback_us, std::int64_t playback_us,
                      Supply supply) noexcept {
  const std::size_t c = std::max<std::uint16_t>(channels, 1);
  const auto r = std::max<std::int64_t>(rate, 1);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(frames - done, kMaxRenderPiece);
    // Computed from the total done and not by adding up pieces, so rounding does not build up. A
    // piece that starts 512 frames in at 48000 Hz plays 10666 µs after the first.
    const std::int64_t at = playback_us + static_cast<std::int64_t>(done) * 1'000'000 / r;
    // The caller's word on the queue describes the moment of the callback, so it goes with the
    // first piece; the rest follow directly on and count as fed.
    const Supply s = done == 0 ? supply : Supply::fed;
    // The offset is in samples, frames times channels, because the channels are interleaved.
    if (format == SampleFormat::i16)
      render(std::span(static_cast<std::int16_t*>(buffer) + done * c, n * c), callback_us, at, s);
    else render(std::span(static_cast<float*>(buffer) + done * c, n * c), callback_us, at, s);
    done += n;
  }
}

std::expected<std::unique_ptr<CubebHost>, OutputError> CubebHost::create(Options options) {
  cubeb* context = nullptr;
  if (const int rc = cubeb_init(&context, "Kestrun", nullptr); rc != CUBEB_OK)
    return std::unexpected(cubeb_error("звуковая система недоступна", rc));
  return std::unique_ptr<CubebHost>(new CubebHost(context, options));
}

// cubeb requires all streams of a context to be destroyed before the context, so streams built by
// this host must not outlive it.
CubebHost::~CubebHost() { cubeb_destroy(context_); }

// Brings the device table up to date and returns the default device. Without one it gives an error
// if want_default is set and 0 otherwise. A failed listing returns before the table is touched.
std::expected<DeviceId, OutputError> CubebHost::refresh(bool want_default) {
  cubeb_device_collection all{};
  if (const int rc = cubeb_enumerate_devices(context_, CUBEB_DEVICE_TYPE_OUTPUT, &all); rc != CUBEB_OK)
    return std::unexpected(cubeb_error("устройства вывода не перечисляются", rc));
  std::optional<DeviceId> preferred;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < all.count; ++i) {
      const cubeb_device_info& d = all.device[i];
      // Skipped devices keep the entry they had, so the table can still describe one that has been
      // unplugged.
      if (!d.device_id || d.state != CUBEB_DEVICE_STATE_ENABLED) continue;
      // The strings are copied because the collection that owns them is freed below.
      Seen seen{d.device_id,
                text_or(d.friendly_name, d.device_id),
                {d.default_rate, static_cast<std::uint16_t>(std::min<std::uint32_t>(d.max_channels, 65535)),
                 from_cubeb(d.default_format)}};
      // A known device is updated in its slot and a new one goes to the end; none is removed. This
      // keeps ids stable: the id is the position plus one, so the first device is 1 and 0 is free
      // to mean none.
      auto it = std::ranges::find(devices_, seen.uid, &Seen::uid);
      if (it == devices_.end()) it = devices_.insert(devices_.end(), std::move(seen));
      else *it = std::move(seen);
      const auto id = static_cast<DeviceId>(it - devices_.begin() + 1);
      // If several devices carry the multimedia preference, the first one listed wins.
      if ((d.preferred & CUBEB_DEVICE_PREF_MULTIMEDIA) != 0 && !preferred) preferred = id;
    }
  }
  cubeb_device_collection_destroy(context_, &all);
  if (want_default && !preferred) return std::unexpected(OutputError{"нет устройства вывода по умолчанию"});
  return preferred.value_or(0);
}

// Id 3 is slot 2, and 0 or an id past the end is an error. The entry is returned as a copy, so
// callers can use it after the lock is released while another refresh rewrites the table.
std::expected<CubebHost::Seen, OutputError> CubebHost::seen(DeviceId device) {
  std::lock_guard lock(mutex_);
  if (device == 0 || device > devices_.size()) return std::unexpected(OutputError{"неизвестное устройство вывода"});
  return devices_[device - 1];
}

// Lists the devices anew on each call, so a change of the system's default is noticed.
std::expected<DeviceId, OutputError> CubebHost::default_device() { return refresh(true); }

std::expected<std::string, OutputError> CubebHost::device_uid(DeviceId device) {
  auto s = seen(device);
  if (!s) return std::unexpected(s.error());
  return s->uid;
}

std::expected<std::string, OutputError> CubebHost::device_name(DeviceId device) {
  auto s = seen(device);
  if (!s) return std::unexpected(s.error());
  return s->name;
}

std::expected<DeviceConfig, OutputError> CubebHost::default_config(DeviceId device) {
  // Refreshed first because the device's rate or channel count may have changed; the default id it
  // returns is not needed.
  if (auto r = refresh(false); !r) return std::unexpected(r.error());
  auto s = seen(device);
  if (!s) return std::unexpected(s.error());
  return s->config;
}

std::expected<std::unique_ptr<OutputStream>, OutputError> CubebHost::build_stream(DeviceId device,
                                                                                  const DeviceConfig& config,
                                                                                  RenderFn render, ErrorFn on_error) {
  if (config.format != SampleFormat::f32 && config.format != SampleFormat::i16)
    return std::unexpected(OutputError{"cubeb пишет только F32 и I16"});
  auto s = seen(device);
  if (!s) return std::unexpected(s.error());
  cubeb_stream_params params{};
  params.format = config.format == SampleFormat::i16 ? CUBEB_SAMPLE_S16NE : CUBEB_SAMPLE_FLOAT32NE;
  params.rate = config.rate;
  params.channels = config.channels;
  params.layout = CUBEB_LAYOUT_UNDEFINED;
  std::uint32_t latency = 0;
  // Without a usable answer the latency is 10 ms of frames, 480 at 48000 Hz.
  if (cubeb_get_min_latency(context_, &params, &latency) != CUBEB_OK || latency == 0) latency = config.rate / 100;

  // The stream names its device by the system's name, which PulseAudio's backend takes as the id.
  cubeb_device_collection all{};
  // The table holds names but not cubeb's own handles, so the handle is looked up afresh, which
  // also finds out whether the device is still there.
  if (const int rc = cubeb_enumerate_devices(context_, CUBEB_DEVICE_TYPE_OUTPUT, &all); rc != CUBEB_OK)
    return std::unexpected(cubeb_error("устройства вывода не перечисляются", rc));
  cubeb_devid devid = nullptr;
  for (std::size_t i = 0; i < all.count; ++i)
    if (all.device[i].device_id && s->uid == all.device[i].device_id) devid = all.device[i].devid;
  if (!devid) {
    cubeb_device_collection_destroy(context_, &all);
    return std::unexpected(OutputError{"устройство вывода пропало: " + s->uid});
  }
  // On PulseAudio the stream is our own, so the server's word on its queue reaches the mixer.
  if (const char* backend = cubeb_get_backend_id(context_); backend && std::string_view(backend).starts_with("pulse")) {
    cubeb_device_collection_destroy(context_, &all);
    return open_pulse_stream(s->uid, config, latency, options_.stall, std::move(render), std::move(on_error));
  }
  auto stream = std::make_unique<CubebStream>(config, std::move(render), std::move(on_error), options_.stall);
  // The collection is kept until init has used devid. If init fails, the unique_ptr cleans up
  // whatever was created.
  auto r = stream->init(context_, devid, latency);
  cubeb_device_collection_destroy(context_, &all);
  if (!r) return std::unexpected(r.error());
  return stream;
}

// Until a default device has been found, each call throws the old context away and makes a new
// one. After the first success found_ stays set and the same host serves from then on, even if a
// later lookup fails.
std::expected<DeviceId, OutputError> ReopeningHost::default_device() {
  std::lock_guard lock(mutex_);
  if (!found_) {
    // The old context is closed before the new one opens. If creation then fails, host_ stays null
    // and the other methods report that there is no sound system.
    host_.reset();
    auto made = CubebHost::create();
    if (!made) return std::unexpected(made.error());
    host_ = std::move(*made);
  }
  auto device = host_->default_device();
  if (device) found_ = true;
  return device;
}

namespace {
OutputError no_sound_system() { return OutputError{"звуковая система недоступна"}; }
}  // namespace

std::expected<std::string, OutputError> ReopeningHost::device_uid(DeviceId device) {
  std::lock_guard lock(mutex_);
  // host_ is null until default_device has made a context, so that call has to come first.
  if (!host_) return std::unexpected(no_sound_system());
  return host_->device_uid(device);
}

std::expected<std::string, OutputError> ReopeningHost::device_name(DeviceId device) {
  std::lock_guard lock(mutex_);
  if (!host_) return std::unexpected(no_sound_system());
  return host_->device_name(device);
}

std::expected<DeviceConfig, OutputError> ReopeningHost::default_config(DeviceId device) {
  std::lock_guard lock(mutex_);
  if (!host_) return std::unexpected(no_sound_system());
  return host_->default_config(device);
}

std::expected<std::unique_ptr<OutputStream>, OutputError> ReopeningHost::build_stream(DeviceId device,
                                                                                   const DeviceConfig& config,
                                                                                   RenderFn render, ErrorFn on_error) {
  // The lock is held for the whole opening, so default_device on another thread cannot replace the
  // host in the middle of it.
  std::lock_guard lock(mutex_);
  if (!host_) return std::unexpected(no_sound_system());
  return host_->build_stream(device, config, std::move(render), std::move(on_error));
}

}  // namespace ks_playback::output
