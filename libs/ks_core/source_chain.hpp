// ks_core/source_chain.hpp: the order in which spot and export stack their layers on the decoded
// file. Both return the top of the chain, which owns everything below it.
//
//   spot:   file → PickedSource → RetimedSource → ReversedSource? → SwappedSource?
//   export: file → PickedSource → ReversedSource? → SwappedSource?
//
// The exporter then wraps the export chain in a RetimedSource that borrows it for one render:
//   const processing::RetimedSource top(*chain, processing::varispeed_rate(chain->props().sample_rate, factor));
// The rate layer only changes the reported rate, and reverse and swap act on different axes, so
// both orders give the same samples.
#pragma once

#include <expected>
#include <memory>

#include "ks_core/channels.hpp"
#include "ks_core/source.hpp"

namespace ks_core::processing {

struct ChainLayers {
  bool reverse = false;  // play backwards
  bool swap = false;     // exchange left and right
};

// The spot chain over `file` (not null); the rate layer reports
// varispeed_rate(file's sample rate, rate_factor). Fails only as PickedSource::create does (the
// channels do not fit the file), and `file` is then released.
[[nodiscard]] std::expected<std::unique_ptr<source::SampleSource>, source::SourceError> spot_chain(
    std::unique_ptr<const source::SampleSource> file, channels::SpotChannels channels, double rate_factor,
    ChainLayers layers);

// The export chain over `file` (not null), without a rate layer. Fails as spot_chain does.
[[nodiscard]] std::expected<std::unique_ptr<source::SampleSource>, source::SourceError> export_chain(
    std::unique_ptr<const source::SampleSource> file, channels::SpotChannels channels, ChainLayers layers);

}  // namespace ks_core::processing
