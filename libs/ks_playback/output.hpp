// ks_playback/output.hpp: what the preview player needs of the system's audio output, behind one
// interface: the default output device (an id, a UID that survives reconnection, a description),
// its default configuration, and callback streams that can be started and paused. CubebHost is the
// program's host; VirtualHost scripts devices for tests.
//
// Threads: the host and its streams are used from the player's control thread. The render
// callback runs on the host's audio thread and must not allocate, lock or wait; the error callback
// may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ks_playback::output {

enum class SampleFormat : std::uint8_t { i16, u16, i24, i32, f32, f64 };

// "I16", "U16", "I24", "I32", "F32", "F64".
[[nodiscard]] std::string_view format_name(SampleFormat format) noexcept;

using DeviceId = std::uint32_t;

struct DeviceConfig {
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  SampleFormat format = SampleFormat::f32;
  friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// A host's failure, in the host's own words.
struct OutputError {
  std::string text;
};

// One block to fill: interleaved frames × channels samples in the stream's format.
using DeviceBuffer = std::variant<std::span<float>, std::span<std::int16_t>, std::span<std::uint16_t>>;

// What the host knows of the device's own queue when it asks for a block.
struct Supply {
  enum Kind : std::uint8_t {
    unknown,  // the host saw no gap but cannot rule one out: the render callback judges by lateness
    fed,      // the device still held audio written before: nothing went silent
    ran_dry,  // the device's queue ran empty since the last block was asked for: it played silence
  };
  constexpr Supply(Kind k = unknown, std::uint64_t after = 0) noexcept : kind(k), frames_after(after) {}
  Kind kind;
  // For ran_dry: the frames the host had written after the silence began, before this block. A
  // server's notice of its gap can come only after the host has written what followed it.
  std::uint64_t frames_after;
  friend bool operator==(const Supply&, const Supply&) = default;
};

// Arguments: the block, the instant of the callback and the instant its first frame will sound,
// both in microseconds on the host's clock, and what the host knows of the device's queue.
using RenderFn = std::function<void(DeviceBuffer, std::int64_t callback_us, std::int64_t playback_us, Supply)>;
using ErrorFn = std::function<void(const std::string&)>;

class OutputStream {
 public:
  virtual ~OutputStream() = default;  // stops the stream; no callback runs after it returns
  [[nodiscard]] virtual std::expected<void, OutputError> play() = 0;
  [[nodiscard]] virtual std::expected<void, OutputError> pause() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  [[nodiscard]] virtual std::expected<DeviceId, OutputError> default_device() = 0;
  [[nodiscard]] virtual std::expected<std::string, OutputError> device_uid(DeviceId device) = 0;
  [[nodiscard]] virtual std::expected<std::string, OutputError> device_name(DeviceId device) = 0;
  [[nodiscard]] virtual std::expected<DeviceConfig, OutputError> default_config(DeviceId device) = 0;
  // A stream for `config` with the host's default buffer size, not yet started.
  [[nodiscard]] virtual std::expected<std::unique_ptr<OutputStream>, OutputError> build_stream(
      DeviceId device, const DeviceConfig& config, RenderFn render, ErrorFn on_error) = 0;
};

}  // namespace ks_playback::output
