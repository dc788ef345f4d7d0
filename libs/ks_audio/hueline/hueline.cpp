/*
 * Reads a distribution as modes, derives one confidence from both, and gives each mode a hue
 * before the mixer folds modes and hues into a single colour. The confidence is shared by all
 * modes of a call, so it moves the palette blend for the whole colour at once.
 */
#include "ks_audio/hueline/hueline.hpp"

#include <cmath>
#include <vector>

#include "ks_audio/hueline/confidence.hpp"
#include "ks_audio/hueline/palette.hpp"
#include "ks_audio/hueline/smoothing.hpp"
#include "ks_audio/hueline/transport.hpp"

namespace ks_audio::hueline {

namespace {

using smoothing::clamp01;

// Confidence at which palette B has fully taken over.
constexpr double kFullConfidence = 0.75;

}  // namespace

double mode_hue(double position, double confidence) {
  // Half of the full confidence, 0.375, gives 0.5 here, so both palettes count equally.
  const double k = smoothing::smootherstep(clamp01(confidence / kFullConfidence));
  // Equal steps of position are equal frequency ratios: position 0.5 gives about 894 Hz.
  const double hz = 40.0 * std::pow(500.0, clamp01(position));
  const double a = palette::interpolate(palette::kA, hz);
  const double b = palette::interpolate(palette::kB, hz);
  return a + (b - a) * clamp01(k);
}

Rgb spectral_color_with(std::span<const float> distribution, const prism::HueTransfer& transfer) {
  if (distribution.empty()) return mixer::kFallback;
  const auto modes = transport::modes(distribution);
  if (modes.empty()) return mixer::kFallback;
  const double c = confidence::evaluate(distribution, modes);
  std::vector<double> hues(modes.size());
  for (std::size_t i = 0; i < modes.size(); ++i) hues[i] = mode_hue(modes[i].position, c);
  return mixer::Mixer(transfer).srgb_for(modes, hues);
}

Rgb spectral_color(std::span<const float> distribution) {
  // Built on the first call and reused; C++ makes this initialisation thread-safe.
  static const prism::HueTransfer standard = prism::default_transfer();
  return spectral_color_with(distribution, standard);
}

}  // namespace ks_audio::hueline
