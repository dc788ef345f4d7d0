// ks_audio/hueline/mixer.hpp: mixes spectral modes, each with its own hue, into one sRGB colour.
// Every mode brings a tone from a warm-to-cold ramp by its position; the mix averages lightness
// and chroma in Oklab, takes the weighted mean of the modes' hues, bends it through the hue
// transfer and brings the result into the sRGB gamut by lowering chroma.
#pragma once

#include <array>
#include <span>

#include "ks_audio/hueline/prism.hpp"
#include "ks_audio/hueline/transport.hpp"

namespace ks_audio::hueline::mixer {

// sRGB channels; in 0..1 wherever this module returns one.
struct Rgb {
  double r = 0.0;
  double g = 0.0;
  double b = 0.0;
  bool operator==(const Rgb&) const = default;
};

// The colour of "nothing to colour": a pale blue grey, exactly as the single-precision values
// the rest of the program stores.
inline constexpr Rgb kFallback{static_cast<double>(0.84f), static_cast<double>(0.89f), static_cast<double>(0.96f)};

struct ToneStop {
  float position;
  float r, g, b;
};

// From the warm low end (position 0) to the cold high end (position 1).
inline constexpr std::array<ToneStop, 5> kToneStops{{{0.0f, 0.96f, 0.25f, 0.12f},
                                                     {0.24f, 1.00f, 0.55f, 0.16f},
                                                     {0.48f, 0.86f, 0.67f, 0.32f},
                                                     {0.72f, 0.48f, 0.48f, 0.94f},
                                                     {1.0f, 0.10f, 0.68f, 0.94f}}};

// The ramp at `position`: the first stop at or below 0 (and for NaN), the last at or above 1,
// linear between stops otherwise; each channel within 0..1.
[[nodiscard]] Rgb tone(double position);

struct Oklab {
  double L = 0.0;
  double a = 0.0;
  double b = 0.0;

  // Gamma-encoded sRGB in, through linear sRGB and the reference Oklab matrices.
  [[nodiscard]] static Oklab from_srgb(double r, double g, double b);
  // The reverse, gamma-encoded; not limited to 0..1 (out-of-gamut colours come out beyond it).
  [[nodiscard]] Rgb to_srgb() const;
};

class Mixer {
 public:
  explicit Mixer(prism::HueTransfer transfer) : transfer_(std::move(transfer)) {}

  // The colour of `modes`, one hue in degrees per mode (index for index; a hue list of another
  // length gives the fallback colour). Modes of weight 0 or less are skipped; when no mode has a
  // positive weight the fallback colour. Every channel in 0..1.
  [[nodiscard]] Rgb srgb_for(std::span<const transport::Mode> modes, std::span<const double> hues_deg) const;

  // The same with hues in radians.
  [[nodiscard]] Rgb mix(std::span<const transport::Mode> modes, std::span<const double> hues_rad) const;

  [[nodiscard]] const prism::HueTransfer& transfer() const { return transfer_; }

 private:
  prism::HueTransfer transfer_;
};

}  // namespace ks_audio::hueline::mixer
