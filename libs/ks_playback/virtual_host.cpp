/*
 * Simulates an audio system in which time passes and sound is rendered only when pump() is called.
 * build_stream() hands out a VirtualStream that owns its state, while the host lists a raw pointer
 * to that state from the stream's construction to its destruction. play() and pause() just flip a
 * flag there, which pump() reads to choose the stream to render. One mutex guards the list, the
 * script settings, the counters and the clock; render and error callbacks run after it is
 * released, so they can call the host. The host must outlive its streams, which keep a reference
 * to it.
 */
#include "ks_playback/virtual_host.hpp"

#include <algorithm>
#include <span>

namespace ks_playback::output {

// Held by unique_ptr so that its address stays fixed while the host lists it. A new stream is
// silent until play().
struct VirtualHost::StreamState {
  DeviceConfig config;
  RenderFn render;
  ErrorFn on_error;
  bool playing = false;
};

class VirtualStream final : public OutputStream {
 public:
  VirtualStream(VirtualHost& host, std::unique_ptr<VirtualHost::StreamState> state)
      : host_(host), state_(std::move(state)) {
    std::lock_guard lock(host_.mutex_);
    host_.streams_.push_back(state_.get());
  }
  // The body runs before state_ is destroyed, so the pointer leaves the list while it is still
  // valid.
  ~VirtualStream() override {
    std::lock_guard lock(host_.mutex_);
    std::erase(host_.streams_, state_.get());
  }
  std::expected<void, OutputError> play() override {
    std::lock_guard lock(host_.mutex_);
    ++host_.plays_;
    state_->playing = true;
    return {};
  }
  std::expected<void, OutputError> pause() override {
    std::lock_guard lock(host_.mutex_);
    // A failed pause is not counted and leaves the stream playing, so pump() goes on rendering it.
    if (host_.fail_pause_) return std::unexpected(OutputError{"пауза не удалась"});
    ++host_.pauses_;
    state_->playing = false;
    return {};
  }

 private:
  VirtualHost& host_;
  std::unique_ptr<VirtualHost::StreamState> state_;
};

VirtualHost::VirtualHost(std::vector<VirtualDevice> devices, std::size_t default_index) : devices_(std::move(devices)) {
  // Checks the member, since the parameter has been moved from. An index out of range, as with an
  // empty device list, leaves no default.
  if (default_index < devices_.size()) default_ = default_index;
}

VirtualHost::~VirtualHost() = default;

// The caller must hold mutex_; locking here would deadlock, as the mutex is not recursive. With
// duplicate ids the first device wins.
const VirtualDevice* VirtualHost::find(DeviceId device) const {
  for (const auto& d : devices_)
    if (d.id == device) return &d;
  return nullptr;
}

std::expected<DeviceId, OutputError> VirtualHost::default_device() {
  std::lock_guard lock(mutex_);
  if (!default_) return std::unexpected(OutputError{"нет устройства по умолчанию"});
  return devices_[*default_].id;
}

std::expected<std::string, OutputError> VirtualHost::device_uid(DeviceId device) {
  std::lock_guard lock(mutex_);
  const auto* d = find(device);
  // An empty uid in the script thus stands for a device whose UID can't be read.
  if (!d || d->uid.empty()) return std::unexpected(OutputError{"UID не читается"});
  return d->uid;
}

std::expected<std::string, OutputError> VirtualHost::device_name(DeviceId device) {
  std::lock_guard lock(mutex_);
  const auto* d = find(device);
  if (!d) return std::unexpected(OutputError{"нет такого устройства"});
  return d->name;
}

std::expected<DeviceConfig, OutputError> VirtualHost::default_config(DeviceId device) {
  std::lock_guard lock(mutex_);
  // Counted before the checks, so failed reads are included.
  ++config_reads_;
  const auto* d = find(device);
  if (!d || fail_config_) return std::unexpected(OutputError{"конфигурация не читается"});
  return d->config;
}

std::expected<std::unique_ptr<OutputStream>, OutputError> VirtualHost::build_stream(DeviceId device,
                                                                                    const DeviceConfig& config,
                                                                                    RenderFn render, ErrorFn on_error) {
  {
    // The scope ends the lock before the VirtualStream constructor takes the same mutex.
    std::lock_guard lock(mutex_);
    ++builds_;
    // Each failing call uses up one failure, before the device or format is looked at: after
    // fail_builds(2) two calls fail and the third goes on to the checks.
    if (fail_builds_ > 0) {
      --fail_builds_;
      return std::unexpected(OutputError{"поток не строится"});
    }
    if (!find(device)) return std::unexpected(OutputError{"нет такого устройства"});
    // pump() has a block type for these three formats only.
    if (config.format != SampleFormat::f32 && config.format != SampleFormat::i16 && config.format != SampleFormat::u16)
      return std::unexpected(OutputError{"формат без буфера"});
  }
  auto state = std::make_unique<StreamState>();
  state->config = config;
  state->render = std::move(render);
  state->on_error = std::move(on_error);
  return std::make_unique<VirtualStream>(*this, std::move(state));
}

void VirtualHost::set_default(std::optional<std::size_t> index) {
  std::lock_guard lock(mutex_);
  default_ = index && *index < devices_.size() ? index : std::nullopt;
}
void VirtualHost::fail_config(bool fail) {
  std::lock_guard lock(mutex_);
  fail_config_ = fail;
}
void VirtualHost::fail_builds(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  // Replaces what is left of an earlier count, so 0 cancels it.
  fail_builds_ = count;
}
void VirtualHost::fail_pause(bool fail) {
  std::lock_guard lock(mutex_);
  fail_pause_ = fail;
}
void VirtualHost::set_latency_us(std::int64_t us) {
  std::lock_guard lock(mutex_);
  latency_us_ = us;
}

std::vector<float> VirtualHost::pump(std::size_t frames, Supply supply) {
  StreamState* state = nullptr;
  std::int64_t now = 0;
  std::int64_t latency = 0;
  {
    std::lock_guard lock(mutex_);
    // When several streams play, the last one opened is rendered.
    for (auto* s : streams_)
      if (s->playing) state = s;
    // Returns before the clock moves, so fake time stands still while nothing plays.
    if (!state) return {};
    now = now_us_;
    latency = latency_us_;
    // Keeps a configured rate of 0 from dividing by zero below.
    const auto rate = std::max<std::uint32_t>(state->config.rate, 1);
    // Whole microseconds, rounded down: 480 frames at 48000 add 10000, and 512 at 44100 add 11609.
    now_us_ += static_cast<std::int64_t>(frames * 1'000'000 / rate);
  }
  const std::size_t samples = frames * state->config.channels;
  std::vector<float> out(samples);
  switch (state->config.format) {
    case SampleFormat::i16: {
      std::vector<std::int16_t> block(samples);
      // The callback gets the block's start time and the time it would be heard: at first 1000000
      // and, with the default latency, 1010000.
      state->render(std::span(block), now, now + latency, supply);
      std::ranges::transform(block, out.begin(), [](std::int16_t v) { return static_cast<float>(v) / 32768.0f; });
      break;
    }
    case SampleFormat::u16: {
      // The block starts as zeros, which convert to −1.0; silence in this format is 32768.
      std::vector<std::uint16_t> block(samples);
      state->render(std::span(block), now, now + latency, supply);
      std::ranges::transform(block, out.begin(),
                             [](std::uint16_t v) { return (static_cast<float>(v) - 32768.0f) / 32768.0f; });
      break;
    }
    // Only f32 gets here, since build_stream() refuses the rest, so it renders straight into the
    // result.
    default: state->render(std::span(out), now, now + latency, supply); break;
  }
  return out;
}

void VirtualHost::raise_stream_error(const std::string& text) {
  // Works on a copy so that a callback can use the host without deadlock. The copied pointers
  // don't own the streams, so each must stay alive until its callback is called.
  std::vector<StreamState*> streams;
  {
    std::lock_guard lock(mutex_);
    streams = streams_;
  }
  for (auto* s : streams) s->on_error(text);
}

std::uint32_t VirtualHost::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}
std::uint32_t VirtualHost::config_reads() const {
  std::lock_guard lock(mutex_);
  return config_reads_;
}
std::uint32_t VirtualHost::pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}
std::uint32_t VirtualHost::plays() const {
  std::lock_guard lock(mutex_);
  return plays_;
}
std::size_t VirtualHost::open_streams() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}
bool VirtualHost::stream_playing() const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(streams_, [](const StreamState* s) { return s->playing; });
}

}  // namespace ks_playback::output
