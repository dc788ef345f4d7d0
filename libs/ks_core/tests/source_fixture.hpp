// An in-memory sample source for the chain tests: the frames are given as one interleaved block.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ks_core/source.hpp"

namespace ks_test {

struct ReadRange {
  std::uint64_t from, to;
  friend bool operator==(const ReadRange&, const ReadRange&) = default;
};

class MemorySource final : public ks_core::SampleSource {
 public:
  // `samples` holds whole frames of `channels` values.
  MemorySource(std::uint16_t channels, std::vector<float> samples, std::uint32_t rate = 48000)
      : props_{channels == 0 ? 0 : samples.size() / channels, rate, channels}, samples_(std::move(samples)) {}

  // Every read fails with this error from then on.
  void fail_with(ks_core::SourceError e) { failure_ = std::move(e); }
  // Shared, so a test can still see the reads after the source moved into a chain.
  [[nodiscard]] std::shared_ptr<std::vector<ReadRange>> reads() const { return reads_; }

  [[nodiscard]] ks_core::SourceProps props() const override { return props_; }
  [[nodiscard]] std::expected<ks_core::source::Block, ks_core::SourceError> read_frames(
      std::uint64_t from, std::uint64_t to) const override {
    reads_->push_back({from, to});
    if (failure_) return std::unexpected(*failure_);
    if (to < from || to > props_.frames)
      return std::unexpected(
          ks_core::SourceError::mismatch(fmt::format("запрошены кадры {}..{}, а в файле {}", from, to, props_.frames)));
    const auto c = static_cast<std::ptrdiff_t>(props_.channels);
    return ks_core::source::Block(samples_.begin() + static_cast<std::ptrdiff_t>(from) * c,
                                  samples_.begin() + static_cast<std::ptrdiff_t>(to) * c);
  }

 private:
  ks_core::SourceProps props_;
  std::vector<float> samples_;
  std::optional<ks_core::SourceError> failure_;
  std::shared_ptr<std::vector<ReadRange>> reads_ = std::make_shared<std::vector<ReadRange>>();
};

inline std::unique_ptr<MemorySource> memory(std::uint16_t channels, std::vector<float> samples,
                                            std::uint32_t rate = 48000) {
  return std::make_unique<MemorySource>(channels, std::move(samples), rate);
}

}  // namespace ks_test
