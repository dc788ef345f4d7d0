// ks_core/mix.hpp: turning a channel choice into audio. ListenMix gives the gains with which each
// channel of a sound goes into the two-channel preview heard while auditioning (the playback
// engine builds one per voice); PickedSource is the layer that sits directly on the decoded file in
// every spot and export chain and delivers only the channels to spot, their average, or a
// 5.1-to-stereo downmix. Arithmetic is single precision in a fixed order, so results are
// bit-exact from build to build (the build never contracts into fused multiply-add).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ks_core/channels.hpp"
#include "ks_core/source.hpp"

namespace ks_core::channels {

struct StereoGain {
  float left = 0.0f;
  float right = 0.0f;
  friend bool operator==(const StereoGain&, const StereoGain&) = default;
};

// The gain of each of a sound's channels into the left and right preview outputs.
struct ListenMix {
  std::vector<StereoGain> gains;  // one per channel; (0, 0) for an unused channel

  ListenMix() = default;
  // For a sound of `channels` channels (an empty mix for 0). The resolved pick's channels are used,
  // all channels when none resolves: with sum_mono each gets 1/n on both sides; a single channel
  // goes to both sides; otherwise they alternate left and right (each side adding up to 1), except
  // for a six-channel sound, which takes the 5.1 table scaled down so neither side exceeds 1.
  ListenMix(std::uint16_t channels, const ChannelPick& pick);

  friend bool operator==(const ListenMix&, const ListenMix&) = default;
};

// The layer over the decoded file that delivers the channels a SpotChannels names. Reports the
// file's frames and sample rate with the output channel count of the SpotChannels.
class PickedSource final : public source::SampleSource {
 public:
  // Takes ownership of both. Refuses with `mismatch` ("каналы [0, 1, 7] — а в источнике 2") an
  // empty list or an index the file does not have; the file source is then released.
  [[nodiscard]] static std::expected<PickedSource, source::SourceError> create(
      std::unique_ptr<const source::SampleSource> file, SpotChannels channels);

  [[nodiscard]] source::SourceProps props() const override { return props_; }
  // Reads [from, to) of the file and maps each whole frame; file errors pass through unchanged.
  [[nodiscard]] std::expected<source::Block, source::SourceError> read_frames(std::uint64_t from,
                                                                              std::uint64_t to) const override;

  [[nodiscard]] const SpotChannels& channels() const noexcept { return channels_; }

 private:
  PickedSource(std::unique_ptr<const source::SampleSource> file, SpotChannels channels, source::SourceProps props)
      : file_(std::move(file)), channels_(std::move(channels)), props_(props) {}

  std::unique_ptr<const source::SampleSource> file_;
  SpotChannels channels_;
  source::SourceProps props_;
};

}  // namespace ks_core::channels
