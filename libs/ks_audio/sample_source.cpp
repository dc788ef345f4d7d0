/*
 * Keeps one open decoder behind a mutex and turns each range request into a single locked read of
 * it. The file's properties are copied out at open, so a range is checked without the lock.
 * Decoder errors leave as display text, and a short read is padded to full length.
 */
#include "ks_audio/sample_source.hpp"

#include <mutex>

#include <fmt/format.h>

namespace ks_audio::sample_source {

struct DecodedSource::Shared {
  explicit Shared(decode::Source s) : source(std::move(s)) {}
  std::mutex mutex;
  decode::Source source;  // guarded by mutex
};

DecodedSource::DecodedSource(std::filesystem::path path, ks_core::SourceProps props, std::unique_ptr<Shared> shared)
    : path_(std::move(path)), props_(props), shared_(std::move(shared)) {}
DecodedSource::DecodedSource(DecodedSource&&) noexcept = default;
DecodedSource& DecodedSource::operator=(DecodedSource&&) noexcept = default;
DecodedSource::~DecodedSource() = default;

std::expected<DecodedSource, std::string> DecodedSource::open(const std::filesystem::path& path) {
  auto source = decode::Source::open(path);
  if (!source) return std::unexpected(source.error().display());
  // Source::open refuses a track without channels already; this keeps the promise local.
  if (source->channels() == 0) return std::unexpected(std::string("в файле нет каналов"));
  const ks_core::SourceProps props{source->frames(), source->sample_rate(), source->channels()};
  // A mutex cannot be moved, so it sits on the heap beside the source; this is what lets
  // DecodedSource itself be moved.
  return DecodedSource(path, props, std::make_unique<Shared>(std::move(*source)));
}

std::expected<ks_core::source::Block, ks_core::SourceError> DecodedSource::read_frames(std::uint64_t from,
                                                                                       std::uint64_t to) const {
  if (to < from || props_.frames < to)
    return std::unexpected(
        ks_core::SourceError::mismatch(fmt::format("запрошены кадры {}..{}, а в файле {}", from, to, props_.frames)));
  ks_core::source::Block block;
  {
    std::lock_guard lock(shared_->mutex);
    if (auto r = shared_->source.read_frames_into(from, to, block); !r)
      return std::unexpected(ks_core::SourceError::failed(r.error().display()));
  }
  // The range check above keeps to − from from wrapping. Stereo frames 0..100 want 200 samples; if
  // 60 frames were decoded, 120 arrive and 80 zeros follow.
  const auto want = static_cast<std::size_t>(to - from) * props_.channels;
  if (block.size() < want) block.resize(want, 0.0f);
  return block;
}

}  // namespace ks_audio::sample_source
