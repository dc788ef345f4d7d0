// ks_core/source.hpp: decoded audio read by frames. Rendering a spot and exporting a region read
// through this one interface; the file-backed source sits at the bottom of every chain and
// decorators (channel picking, varispeed, reverse, swap) are stacked on it. Renderers take the top
// of a chain as a plain SampleSource and know nothing of the layers below.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace ks_core::source {

// What a source reports about itself: constant for the life of the source.
struct SourceProps {
  std::uint64_t frames = 0;       // number of frames in the source
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;

  friend bool operator==(const SourceProps&, const SourceProps&) = default;
};

// The result of a read: frames one after another, the channels of each frame in channel order.
// A block for [from, to) holds (to − from) × channels values.
using Block = std::vector<float>;

struct SourceError {
  enum class Kind {
    mismatch,  // the request does not fit the source (frame range, channel): a caller or plan fault
    failed,    // the source could not deliver (decoder failure): a file error
  };
  Kind kind;
  std::string text;  // Russian, for the log

  [[nodiscard]] static SourceError mismatch(std::string text) { return {Kind::mismatch, std::move(text)}; }
  [[nodiscard]] static SourceError failed(std::string text) { return {Kind::failed, std::move(text)}; }
  [[nodiscard]] const std::string& display() const { return text; }

  friend bool operator==(const SourceError&, const SourceError&) = default;
};

// A source of decoded audio. Reading never changes what a source observably is: any range may be
// read again, in any order. Whether reads may overlap from several threads depends only on the
// bottom source (the file source serialises them); the program reads a chain from one worker.
class SampleSource {
 public:
  virtual ~SampleSource() = default;

  [[nodiscard]] virtual SourceProps props() const = 0;

  // The frames [from, to) as one interleaved block. The caller owes from ≤ to ≤ props().frames;
  // a range outside the source is refused with `mismatch`. Nothing is partly returned on failure.
  [[nodiscard]] virtual std::expected<Block, SourceError> read_frames(std::uint64_t from, std::uint64_t to) const = 0;

 protected:
  SampleSource() = default;
  // Copying and moving only through a concrete type, never by slicing a base.
  SampleSource(const SampleSource&) = default;
  SampleSource(SampleSource&&) = default;
  SampleSource& operator=(const SampleSource&) = default;
  SampleSource& operator=(SampleSource&&) = default;
};

}  // namespace ks_core::source

namespace ks_core {
using source::SampleSource;
using source::SourceError;
using source::SourceProps;
}  // namespace ks_core
