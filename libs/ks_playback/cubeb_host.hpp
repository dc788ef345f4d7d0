// ks_playback/cubeb_host.hpp: the program's AudioHost, on cubeb (PulseAudio here). Devices are
// known by their system name (the UID, stable across reconnection) and get small ids on first
// sight. Streams are F32 or S16 callback streams with cubeb's minimum latency.
//
// Two gaps of the library are filled here. A render request above 8192 frames (PulseAudio asks
// for large ones) is filled in pieces, so the mixer's block limit never turns into silence. And
// a stream whose device goes away may simply stop calling back without an error: a watchdog
// thread per stream raises the error callback when callbacks stop while the stream should run.
// The latency reported with each block is read by that thread too, never in the callback.
//
// On PulseAudio the streams are not cubeb's but open_pulse_stream's (pulse_stream.hpp): cubeb's
// backend drops the server's notice that a stream's queue ran empty, which is the gap a listener
// hears. cubeb still lists the devices and gives the latency the stream asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ks_playback/output.hpp"

struct cubeb;

namespace ks_playback::output {

inline constexpr std::size_t kMaxRenderPiece = 8192;

// Fills `frames` frames of `buffer` (interleaved, `channels`, `format` F32 or I16) through
// `render` in pieces of at most kMaxRenderPiece frames, each piece's playback instant moved on by
// the frames before it. `supply` goes with the first block; the later ones follow it, so they are
// fed. Runs on the audio thread: no allocation.
void render_in_pieces(SampleFormat format, void* buffer, std::size_t frames, std::uint16_t channels, std::uint32_t rate,
                      const RenderFn& render, std::int64_t callback_us, std::int64_t playback_us,
                      Supply supply) noexcept;

// How long callbacks may be missing from a running stream before the watchdog takes it for lost:
// `stall_us`, or twice the latency the stream last reported when that is longer. A loaded server
// asks late in step with its latency (a null sink reported 1.4 s), which is no lost device.
[[nodiscard]] std::int64_t stall_limit_us(std::int64_t stall_us, std::int64_t latency_us) noexcept;

class CubebHost final : public AudioHost {
 public:
  struct Options {
    // Callbacks missing this long while the stream should run count as a stream error.
    std::chrono::milliseconds stall{250};
  };

  [[nodiscard]] static std::expected<std::unique_ptr<CubebHost>, OutputError> create(Options options);
  [[nodiscard]] static std::expected<std::unique_ptr<CubebHost>, OutputError> create() { return create(Options{}); }
  ~CubebHost() override;

  std::expected<DeviceId, OutputError> default_device() override;
  std::expected<std::string, OutputError> device_uid(DeviceId device) override;
  std::expected<std::string, OutputError> device_name(DeviceId device) override;
  std::expected<DeviceConfig, OutputError> default_config(DeviceId device) override;
  std::expected<std::unique_ptr<OutputStream>, OutputError> build_stream(DeviceId device, const DeviceConfig& config,
                                                                         RenderFn render, ErrorFn on_error) override;

 private:
  struct Seen {
    std::string uid;
    std::string name;
    DeviceConfig config;
  };

  CubebHost(cubeb* context, Options options) : context_(context), options_(options) {}
  // Enumerates the output devices, remembering each; the preferred one's id when asked.
  std::expected<DeviceId, OutputError> refresh(bool want_default);
  std::expected<Seen, OutputError> seen(DeviceId device);

  cubeb* context_;
  Options options_;
  std::mutex mutex_;
  std::vector<Seen> devices_;  // id = index + 1
};

// The program's host: a CubebHost made on first use and made again on each try until one finds a
// default device. cubeb settles on a backend when its context is made, so a context made while
// no sound server ran (it falls back to ALSA, which lists no devices) would never see the server
// that starts later. Once a device was found the context stays: streams may be built from it.
class ReopeningHost final : public AudioHost {
 public:
  std::expected<DeviceId, OutputError> default_device() override;
  std::expected<std::string, OutputError> device_uid(DeviceId device) override;
  std::expected<std::string, OutputError> device_name(DeviceId device) override;
  std::expected<DeviceConfig, OutputError> default_config(DeviceId device) override;
  std::expected<std::unique_ptr<OutputStream>, OutputError> build_stream(DeviceId device, const DeviceConfig& config,
                                                                         RenderFn render, ErrorFn on_error) override;

 private:
  std::mutex mutex_;
  std::unique_ptr<CubebHost> host_;  // guarded by mutex_
  bool found_ = false;               // likewise: host_ found a default device once
};

}  // namespace ks_playback::output
