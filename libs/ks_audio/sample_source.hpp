// ks_audio/sample_source.hpp: a sound file as a ks_core::SampleSource, the bottom of every
// sample-source chain (spot renders, exports). Reads of one DecodedSource are serialised by its
// own mutex, so one chain may be shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "ks_audio/decode.hpp"
#include "ks_core/source.hpp"

namespace ks_audio::sample_source {

class DecodedSource final : public ks_core::SampleSource {
 public:
  // Opens the file with decode::Source; the error is the AudioError's display text.
  [[nodiscard]] static std::expected<DecodedSource, std::string> open(const std::filesystem::path& path);

  DecodedSource(DecodedSource&&) noexcept;
  DecodedSource& operator=(DecodedSource&&) noexcept;
  ~DecodedSource() override;

  // The header's frames, rate and channels, as read at open.
  [[nodiscard]] ks_core::SourceProps props() const override { return props_; }

  // Exactly (to − from) × channels samples. A range with to < from or past props().frames is
  // refused with `mismatch` ("запрошены кадры {from}..{to}, а в файле {frames}"); a decoder
  // failure is `failed` with its display text. Where the file ends before its header says, the
  // rest of the block is silence. A file whose length is unknown (frames 0) refuses every range
  // that ends after frame 0.
  [[nodiscard]] std::expected<ks_core::source::Block, ks_core::SourceError> read_frames(
      std::uint64_t from, std::uint64_t to) const override;

 private:
  struct Shared;
  DecodedSource(std::filesystem::path path, ks_core::SourceProps props, std::unique_ptr<Shared> shared);

  std::filesystem::path path_;
  ks_core::SourceProps props_;
  std::unique_ptr<Shared> shared_;  // the Source and the mutex around it
};

}  // namespace ks_audio::sample_source

namespace ks_audio {
using sample_source::DecodedSource;
}
