#include "ks_audio/analysis.hpp"

#include <algorithm>

namespace ks_audio::analysis {

std::expected<Analysis, AudioError> Analysis::build_with(decode::Source& source, const PassControl& control,
                                                         const BlockHook& on_block) {
  const BlockReader reader{source.sample_rate(), source.channels(),
                           [&source](std::uint64_t from, std::uint64_t to, std::vector<float>& out) {
                             return source.read_frames_into(from, to, out);
                           }};
  return build_with(reader, control, on_block);
}

std::expected<Analysis, AudioError> Analysis::build_with(const BlockReader& source, const PassControl& control,
                                                         const BlockHook& on_block) {
  const std::size_t c = std::max<std::size_t>(source.channels, 1);
  peaks::MipmapBuilder builder(source.sample_rate, source.channels);
  std::vector<float> block;
  block.reserve(c * kBlockFrames);
  std::uint64_t position = 0;
  for (;;) {
    if (control.pause) control.pause();
    if (control.cancel && control.cancel->load(std::memory_order_acquire))
      return std::unexpected(AudioError::cancelled());
    if (!source.read) return std::unexpected(AudioError::failed("no reader"));
    if (auto r = source.read(position, position + kBlockFrames, block); !r) return std::unexpected(r.error());
    if (block.empty()) break;
    builder.push(block);
    if (on_block) on_block(block, builder);
    const std::uint64_t frames = block.size() / c;
    position += frames;
    if (frames < kBlockFrames) break;
  }
  auto [mipmap, colour] = std::move(builder).finish();
  return Analysis{std::move(mipmap), std::move(colour)};
}

}  // namespace ks_audio::analysis
