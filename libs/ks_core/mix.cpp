/*
 * Turns a channel choice into gains and applies it to decoded samples. The ListenMix constructor
 * fills a table indexed by source channel, and PickedSource::read_frames builds the same table for
 * its downmix, so both follow one set of rules. PickedSource::create checks the channel list
 * against the file once; read_frames then indexes samples and divides by the list length without
 * checking again.
 */
#include "ks_core/mix.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ks_core::channels {
namespace {

using source::Block;
using source::SourceError;

// The single-precision value nearest to 1/√2.
constexpr float kHalfPower = 0.70710677f;

// 5.1 to stereo, by source channel in the order L R C LFE Ls Rs.
constexpr std::array<StereoGain, 6> kSurroundTable{{
    {1.0f, 0.0f},
    {0.0f, 1.0f},
    {kHalfPower, kHalfPower},
    {kHalfPower, kHalfPower},
    {kHalfPower, 0.0f},
    {0.0f, kHalfPower},
}};

}  // namespace

ListenMix::ListenMix(std::uint16_t channels, const ChannelPick& pick) {
  if (channels == 0) return;
  gains.assign(channels, StereoGain{});
  auto used = pick.resolved(channels);
  if (used.empty()) used = SpotChannels::all(channels).channels;
  const std::size_t n = used.size();

  if (pick.sum_mono) {
    const float g = 1.0f / static_cast<float>(n);
    for (const auto c : used) gains[c] = {g, g};
    return;
  }
  // Must come before the split below, where n / 2 would be 0 for a single channel. It also
  // precedes the table, so one channel picked from a six-channel sound gets full gain on both
  // sides.
  if (n == 1) {
    gains[used[0]] = {1.0f, 1.0f};
    return;
  }
  if (channels != 6) {
    // Alternating sides, starting with left; the odd one out goes left, so each side sums to 1.
    const float left = 1.0f / static_cast<float>((n + 1) / 2);
    const float right = 1.0f / static_cast<float>(n / 2);
    // The side follows the position in the pick, not the channel number. Three channels give left
    // 1/2 and right 1: the first and third go left at 0.5, the second right at 1.
    for (std::size_t i = 0; i < n; ++i) gains[used[i]] = i % 2 == 0 ? StereoGain{left, 0.0f} : StereoGain{0.0f, right};
    return;
  }
  for (const auto c : used) gains[c] = kSurroundTable[c];
  float sum_left = -0.0f;
  float sum_right = -0.0f;
  for (const auto& g : gains) {
    sum_left += g.left;
    sum_right += g.right;
  }
  // One divisor serves both sides, which keeps their balance. With all six channels each side sums
  // to 1 + 3 × 0.7071 = 3.1213, so L drops to about 0.3204 and C to 0.2265; L and R alone sum to 1
  // and stay as they are.
  const float m = std::max({sum_left, sum_right, 0.0f});
  if (m > 1.0f) {
    for (auto& g : gains) {
      g.left /= m;
      g.right /= m;
    }
  }
}

std::expected<PickedSource, SourceError> PickedSource::create(std::unique_ptr<const source::SampleSource> file,
                                                              SpotChannels channels) {
  assert(file != nullptr);
  const auto props = file->props();
  const auto& list = channels.channels;
  const bool fits = !list.empty() && std::ranges::all_of(list, [&](ChannelIndex c) { return c < props.channels; });
  // An output count beyond 16 bits could not be reported truthfully in the properties.
  const std::size_t outputs = channels.output_channels();
  if (!fits || outputs > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(
        SourceError::mismatch(fmt::format("каналы [{}] — а в источнике {}", fmt::join(list, ", "), props.channels)));
  const source::SourceProps own{props.frames, props.sample_rate, static_cast<std::uint16_t>(outputs)};
  return PickedSource(std::move(file), std::move(channels), own);
}

std::expected<Block, SourceError> PickedSource::read_frames(std::uint64_t from, std::uint64_t to) const {
  auto read = file_->read_frames(from, to);
  if (!read) return std::unexpected(std::move(read.error()));
  const Block& in = *read;
  const std::uint16_t file_channels = file_->props().channels;
  const std::size_t c = std::max<std::size_t>(file_channels, 1);
  // The frame count comes from the samples delivered, not from to - from, so a short block gives a
  // short result. Integer division drops an incomplete last frame: 7 stereo samples make 3 frames.
  const std::size_t frames = in.size() / c;
  const auto& list = channels_.channels;

  Block out;
  out.reserve(frames * channels_.output_channels());
  switch (channels_.mix) {
    case SpotMix::plain:
      for (std::size_t f = 0; f < frames; ++f)
        for (const auto ch : list) out.push_back(in[f * c + ch]);
      break;
    case SpotMix::sum:
    case SpotMix::sum_to_stereo: {
      const float inv = 1.0f / static_cast<float>(list.size());
      const bool twice = channels_.mix == SpotMix::sum_to_stereo;
      for (std::size_t f = 0; f < frames; ++f) {
        // Negative zero leaves every addend unchanged, while a start at +0.0 would turn a sum of
        // -0.0 samples into +0.0 and change the output bits.
        float s = -0.0f;
        for (const auto ch : list) s += in[f * c + ch];
        const float v = s * inv;
        out.push_back(v);
        if (twice) out.push_back(v);
      }
      break;
    }
    case SpotMix::downmix: {
      const ListenMix mix(file_channels, ChannelPick{list, false});
      for (std::size_t f = 0; f < frames; ++f) {
        float left = -0.0f;
        float right = -0.0f;
        for (std::size_t ch = 0; ch < file_channels; ++ch) {
          const float v = in[f * c + ch];
          left += v * mix.gains[ch].left;
          right += v * mix.gains[ch].right;
        }
        out.push_back(left);
        out.push_back(right);
      }
      break;
    }
  }
  return out;
}

}  // namespace ks_core::channels
