// ks_audio/analysis.hpp: the analysis pass, one read of a decoded file in blocks of 16384 frames
// feeding the peak mipmap builder (and through it the colour analyzer) and, through a hook,
// whatever else the caller builds from the same samples (the spectrogram, a growing sketch).
// Decoding and analysis overlap: a stage thread of the pass reads block n+1 while block n is
// analysed on the caller's thread.
//
//   spectro::SpectroBuilder spectro(src.sample_rate(), src.channels(), {});
//   auto done = Analysis::build_with(src, control, [&](std::span<const float> block, const auto&) {
//     spectro.push(block);
//   });
//   if (!done) return std::unexpected(done.error());  // Cancelled when the owner stopped it
//   auto spectrogram = std::move(spectro).finish();
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "ks_audio/decode.hpp"
#include "ks_audio/error.hpp"
#include "ks_audio/hueline/analyzer.hpp"
#include "ks_audio/peaks.hpp"

namespace ks_audio::analysis {

inline constexpr std::uint64_t kBlockFrames = 16384;

// What the caller gives a pass. Both parts are optional.
struct PassControl {
  // Runs on the pass's thread before every block is read (the final, empty read too), which is
  // while the block before it is still to be analysed; it may block, so a held-back worker waits
  // here.
  std::function<void()> pause;
  // Raised by the owner from any thread; read after each pause and before each block is
  // analysed. A block read when it is raised (at most one) is dropped unanalysed.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// Runs after each block has gone into the mipmap builder, on the pass's thread.
using BlockHook = std::function<void(std::span<const float> samples, const peaks::MipmapBuilder& builder)>;

// What a pass reads: the source's rate and channel count and its block reader, which behaves as
// decode::Source::read_frames_into. For sources other than a decoded file (tests, generators).
// `read` runs on the pass's stage thread, one call at a time, while the hook may run.
struct BlockReader {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::function<std::expected<void, AudioError>(std::uint64_t from, std::uint64_t to, std::vector<float>& out)> read;
};

struct Analysis {
  peaks::Mipmap mipmap;
  hueline::analyzer::HuelineFrames colour;

  // One pass from frame 0 until a block comes back short. Errors: the source's own AudioError,
  // or cancelled when the flag was up before a block; either way nothing partial is returned.
  // Memory: two blocks of samples plus the builders. Without a thread to spare the reads run on
  // the caller's thread, one after another.
  [[nodiscard]] static std::expected<Analysis, AudioError> build_with(decode::Source& source,
                                                                      const PassControl& control,
                                                                      const BlockHook& on_block = {});
  [[nodiscard]] static std::expected<Analysis, AudioError> build_with(const BlockReader& source,
                                                                      const PassControl& control,
                                                                      const BlockHook& on_block = {});
};

}  // namespace ks_audio::analysis
