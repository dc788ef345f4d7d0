// ks_core/source_processing.hpp: the processing layers of a sample-source chain: varispeed (a
// changed reported rate), reverse and left-right swap. Each layer owns the one source below it for
// its whole life, except that a rate layer may instead borrow the chain it is given (the exporter
// wraps a finished chain for the length of one render). None holds mutable state.
#pragma once

#include <cstdint>
#include <memory>

#include "ks_core/source.hpp"

namespace ks_core::processing {

// The sample rate that a source of `rate` Hz must report so that playing it at the session's rate
// changes speed and pitch together by `factor`. Unchanged for a non-finite factor, for rate 0 and
// for |factor − 1| < 1e-9; otherwise factor is clamped to [0.25, 4] and the result is rounded to a
// multiple of 25 Hz (halves away from zero), never below 25, saturating at the largest u32.
[[nodiscard]] std::uint32_t varispeed_rate(std::uint32_t rate, double factor) noexcept;

// Reports `rate` as its sample rate; reads pass through unchanged. A renderer that converts the
// reported rate to the session rate thereby changes speed and pitch.
class RetimedSource final : public source::SampleSource {
 public:
  // Owns `inner` (not null).
  RetimedSource(std::unique_ptr<const source::SampleSource> inner, std::uint32_t rate);
  // Borrows `inner`: the caller keeps it alive, unchanged in place, for this layer's whole life.
  RetimedSource(const source::SampleSource& inner, std::uint32_t rate) : inner_(&inner), rate_(rate) {}
  // A temporary would be gone before the first read.
  RetimedSource(const source::SampleSource&& inner, std::uint32_t rate) = delete;

  [[nodiscard]] source::SourceProps props() const override;
  [[nodiscard]] std::expected<source::Block, source::SourceError> read_frames(std::uint64_t from,
                                                                              std::uint64_t to) const override;

 private:
  std::unique_ptr<const source::SampleSource> owned_;  // empty when borrowing
  const source::SampleSource* inner_;
  std::uint32_t rate_;
};

// The inner source backwards: position x is the inner position frames − 1 − x, with the channel
// order of each frame kept. Refuses a range outside the source with `mismatch`
// ("запрошены кадры {from}..{to}, а в источнике {frames}"); inner errors pass through unchanged.
class ReversedSource final : public source::SampleSource {
 public:
  explicit ReversedSource(std::unique_ptr<const source::SampleSource> inner);  // not null

  [[nodiscard]] source::SourceProps props() const override { return inner_->props(); }
  [[nodiscard]] std::expected<source::Block, source::SourceError> read_frames(std::uint64_t from,
                                                                              std::uint64_t to) const override;

 private:
  std::unique_ptr<const source::SampleSource> inner_;
};

// Left and right exchanged in every frame: for stereo (L R → R L) and for 5.1 in the order
// L R C LFE Ls Rs (both pairs exchanged, centre and LFE kept). Any other channel count passes
// through unchanged, as do inner errors.
class SwappedSource final : public source::SampleSource {
 public:
  explicit SwappedSource(std::unique_ptr<const source::SampleSource> inner);  // not null

  [[nodiscard]] source::SourceProps props() const override { return inner_->props(); }
  [[nodiscard]] std::expected<source::Block, source::SourceError> read_frames(std::uint64_t from,
                                                                              std::uint64_t to) const override;

 private:
  std::unique_ptr<const source::SampleSource> inner_;
};

}  // namespace ks_core::processing
