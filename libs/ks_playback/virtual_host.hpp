// ks_playback/virtual_host.hpp: an AudioHost for tests. Devices are scripted (any sample format,
// including ones the player refuses), the default can be switched, every call can be made to fail,
// and audio moves only when the test pumps it, with timestamps from a fake clock. Streams render in
// their own format; pump() hands the block back as floats.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ks_playback/output.hpp"

namespace ks_playback::output {

struct VirtualDevice {
  DeviceId id = 1;
  std::string uid;
  std::string name;
  DeviceConfig config;
};

class VirtualHost final : public AudioHost {
 public:
  explicit VirtualHost(std::vector<VirtualDevice> devices, std::size_t default_index = 0);
  ~VirtualHost() override;

  std::expected<DeviceId, OutputError> default_device() override;
  std::expected<std::string, OutputError> device_uid(DeviceId device) override;
  std::expected<std::string, OutputError> device_name(DeviceId device) override;
  std::expected<DeviceConfig, OutputError> default_config(DeviceId device) override;
  std::expected<std::unique_ptr<OutputStream>, OutputError> build_stream(DeviceId device, const DeviceConfig& config,
                                                                         RenderFn render, ErrorFn on_error) override;

  // Scripting.
  void set_default(std::optional<std::size_t> index);  // none: no default device
  void fail_config(bool fail);                         // default_config fails
  void fail_builds(std::uint32_t count);               // the next `count` build_stream calls fail
  void fail_pause(bool fail);
  void set_latency_us(std::int64_t us);

  // Renders `frames` frames of the stream that plays (empty when none does) and returns them as
  // floats (I16 / 32768, U16 offset by 32768). Advances the fake clock by the block's duration.
  // `supply` is what the device tells of its queue before the block.
  std::vector<float> pump(std::size_t frames, Supply supply = Supply::unknown);
  // Calls the error callback of every open stream, as a system does when a device goes away.
  void raise_stream_error(const std::string& text);

  // Counters.
  [[nodiscard]] std::uint32_t builds() const;
  [[nodiscard]] std::uint32_t config_reads() const;
  [[nodiscard]] std::uint32_t pauses() const;
  [[nodiscard]] std::uint32_t plays() const;
  [[nodiscard]] std::size_t open_streams() const;
  [[nodiscard]] bool stream_playing() const;  // an open stream is started and not paused

  struct StreamState;

 private:
  friend class VirtualStream;
  const VirtualDevice* find(DeviceId device) const;

  mutable std::mutex mutex_;
  std::vector<VirtualDevice> devices_;
  std::optional<std::size_t> default_;
  std::vector<StreamState*> streams_;
  bool fail_config_ = false;
  bool fail_pause_ = false;
  std::uint32_t fail_builds_ = 0;
  std::uint32_t builds_ = 0;
  std::uint32_t config_reads_ = 0;
  std::uint32_t pauses_ = 0;
  std::uint32_t plays_ = 0;
  std::int64_t now_us_ = 1'000'000;
  std::int64_t latency_us_ = 10'000;
};

}  // namespace ks_playback::output
