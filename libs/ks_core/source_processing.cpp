/*
 * Computes the varispeed rate and implements the layers' reads. A read enters at the top layer and
 * descends through nested read_frames calls. On the way back up, reverse reorders whole frames,
 * swap exchanges samples inside each frame, and the rate layer alters only props. Blocks hold
 * interleaved floats, so frame positions are multiplied by the channel count.
 */
#include "ks_core/source_processing.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>

#include <fmt/format.h>

#include "ks_core/numeric.hpp"

namespace ks_core::processing {

using source::Block;
using source::SampleSource;
using source::SourceError;
using source::SourceProps;

std::uint32_t varispeed_rate(std::uint32_t rate, double factor) noexcept {
  // The finite test must precede the clamp, which would turn infinity into 4 and let NaN through.
  if (!std::isfinite(factor) || rate == 0 || std::abs(factor - 1.0) < 1e-9) return rate;
  factor = std::clamp(factor, 0.25, 4.0);
  // Counts 25 Hz steps: 44100 at 1.1 is 48510, or 1940.4 steps, so 1940 steps and 48500 Hz.
  const double steps = std::round(factor * static_cast<double>(rate) / 25.0);
  const auto retimed = saturating_cast<std::uint32_t>(steps * 25.0);
  // Low rates can round to zero steps: 40 Hz at 0.25 is 0.4 of a step.
  return std::max<std::uint32_t>(retimed, 25);
}

RetimedSource::RetimedSource(std::unique_ptr<const SampleSource> inner, std::uint32_t rate)
    : owned_(std::move(inner)), inner_(owned_.get()), rate_(rate) {
  assert(inner_ != nullptr);
}

SourceProps RetimedSource::props() const {
  auto p = inner_->props();
  p.sample_rate = rate_;
  return p;
}

std::expected<Block, SourceError> RetimedSource::read_frames(std::uint64_t from, std::uint64_t to) const {
  return inner_->read_frames(from, to);
}

ReversedSource::ReversedSource(std::unique_ptr<const SampleSource> inner) : inner_(std::move(inner)) {
  assert(inner_ != nullptr);
}

std::expected<Block, SourceError> ReversedSource::read_frames(std::uint64_t from, std::uint64_t to) const {
  const auto p = inner_->props();
  // Must run before the subtractions below, which are unsigned and would wrap.
  if (to < from || to > p.frames)
    return std::unexpected(
        SourceError::mismatch(fmt::format("запрошены кадры {}..{}, а в источнике {}", from, to, p.frames)));
  // Of 10 frames, a request for 2..5 reads inner 5..8 and emits frames 7, 6, 5.
  auto inner = inner_->read_frames(p.frames - to, p.frames - from);
  if (!inner) return std::unexpected(std::move(inner.error()));
  const std::size_t c = std::max<std::size_t>(p.channels, 1);
  const std::size_t whole = inner->size() / c;
  Block out;
  out.reserve(whole * c);
  // Tests before decrementing, so the unsigned index ends at 0 and an empty block is skipped.
  for (std::size_t f = whole; f-- > 0;) {
    const auto frame = inner->begin() + static_cast<std::ptrdiff_t>(f * c);
    out.insert(out.end(), frame, frame + static_cast<std::ptrdiff_t>(c));
  }
  return out;
}

SwappedSource::SwappedSource(std::unique_ptr<const SampleSource> inner) : inner_(std::move(inner)) {
  assert(inner_ != nullptr);
}

namespace {

// Output channel i of each frame takes input channel order[i]; a trailing partial frame is left.
template <std::size_t C>
void permute_frames(Block& block, const std::array<std::size_t, C>& order) {
  // Holds the original frame, since writing in place would overwrite samples still to be read.
  std::array<float, C> frame{};
  for (std::size_t at = 0; at + C <= block.size(); at += C) {
    std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(at), C, frame.begin());
    for (std::size_t i = 0; i < C; ++i) block[at + i] = frame[order[i]];
  }
}

}  // namespace

std::expected<Block, SourceError> SwappedSource::read_frames(std::uint64_t from, std::uint64_t to) const {
  auto block = inner_->read_frames(from, to);
  if (!block) return block;
  switch (inner_->props().channels) {
    case 2: permute_frames<2>(*block, {1, 0}); break;
    case 6: permute_frames<6>(*block, {1, 0, 2, 3, 5, 4}); break;
    default: break;
  }
  return block;
}

}  // namespace ks_core::processing
