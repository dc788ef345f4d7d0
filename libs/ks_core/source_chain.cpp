/*
 * Builds the stack of sources that a spot or an export reads through, each layer owning the one
 * below. Both start with the channel pick, whose failure is returned at once; only a spot is then
 * retimed, and the optional reverse and swap go on top.
 */
#include "ks_core/source_chain.hpp"

#include "ks_core/mix.hpp"
#include "ks_core/source_processing.hpp"

namespace ks_core::processing {
namespace {

using Chain = std::unique_ptr<source::SampleSource>;

Chain add_layers(Chain chain, ChainLayers layers) {
  // With both flags set the swap is outermost: a read enters it first and reaches the reversed
  // source through it.
  if (layers.reverse) chain = std::make_unique<ReversedSource>(std::move(chain));
  if (layers.swap) chain = std::make_unique<SwappedSource>(std::move(chain));
  return chain;
}

// Takes over `file` whether or not the pick succeeds.
std::expected<Chain, source::SourceError> picked(std::unique_ptr<const source::SampleSource> file,
                                                 channels::SpotChannels channels) {
  auto p = channels::PickedSource::create(std::move(file), std::move(channels));
  if (!p) return std::unexpected(std::move(p.error()));
  return std::make_unique<channels::PickedSource>(std::move(*p));
}

}  // namespace

std::expected<Chain, source::SourceError> spot_chain(std::unique_ptr<const source::SampleSource> file,
                                                     channels::SpotChannels channels, double rate_factor,
                                                     ChainLayers layers) {
  auto chain = picked(std::move(file), std::move(channels));
  if (!chain) return chain;
  // Read the rate before the next line moves the picked source away.
  const auto rate = varispeed_rate((*chain)->props().sample_rate, rate_factor);
  return add_layers(std::make_unique<RetimedSource>(std::move(*chain), rate), layers);
}

std::expected<Chain, source::SourceError> export_chain(std::unique_ptr<const source::SampleSource> file,
                                                       channels::SpotChannels channels, ChainLayers layers) {
  auto chain = picked(std::move(file), std::move(channels));
  if (!chain) return chain;
  return add_layers(std::move(*chain), layers);
}

}  // namespace ks_core::processing
