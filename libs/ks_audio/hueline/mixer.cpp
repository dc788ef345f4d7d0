/*
 * Mixes modes by taking lightness and chroma from a tone ramp and the hue from the caller, each
 * weighted by the mode's share of the positive weight. Tones are converted from gamma-encoded sRGB
 * to Oklab for the averaging, and the mixed colour is converted back. If that result leaves the
 * sRGB range, chroma alone is lowered by trial conversions, so lightness and hue hold.
 */
#include "ks_audio/hueline/mixer.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include "ks_audio/hueline/smoothing.hpp"

namespace ks_audio::hueline::mixer {

namespace {

using smoothing::clamp01;

// The published Oklab reference conversion, linear sRGB <-> LMS <-> Lab. These are the only
// copies: both directions read them, so a colour and its round trip agree.
constexpr double kRgbToLms[3][3] = {{0.4122214708, 0.5363325363, 0.0514459929},
                                    {0.2119034982, 0.6806995451, 0.1073969566},
                                    {0.0883024619, 0.2817188376, 0.6299787005}};
// Applies to the cube roots of the LMS values, not to the values themselves.
constexpr double kLmsToLab[3][3] = {{0.2104542553, 0.7936177850, -0.0040720468},
                                    {1.9779984951, -2.4285922050, 0.4505937099},
                                    {0.0259040371, 0.7827717662, -0.8086757660}};
// Yields cube roots, so they must be cubed before kLmsToRgb is applied.
constexpr double kLabToLms[3][3] = {
    {1.0, 0.3963377774, 0.2158037573}, {1.0, -0.1055613458, -0.0638541728}, {1.0, -0.0894841775, -1.2914855480}};
constexpr double kLmsToRgb[3][3] = {{4.0767416621, -3.3077115913, 0.2309699292},
                                    {-1.2684380046, 2.6097574011, -0.3413193965},
                                    {-0.0041960863, -0.7034186147, 1.7076147010}};

struct Vec3 {
  double x, y, z;
};

Vec3 times(const double (&m)[3][3], Vec3 v) {
  return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
          m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

double decode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
// Negative channels take the linear branch, so pow never sees a negative base and an out-of-gamut
// colour stays a negative number that in_gamut can reject.
double encode(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

bool in_gamut(const Rgb& c) {
  // NaN fails both comparisons and so counts as out of gamut.
  const auto ok = [](double x) { return x >= 0.0 && x <= 1.0; };
  return ok(c.r) && ok(c.g) && ok(c.b);
}

Rgb clamped(const Rgb& c) { return {clamp01(c.r), clamp01(c.g), clamp01(c.b)}; }

// Each step halves the interval, so 18 steps narrow the chroma to 1/262144 of its starting value.
constexpr int kChromaSteps = 18;

}  // namespace

Rgb tone(double position) {
  const auto widen = [](const ToneStop& s) {
    return Rgb{static_cast<double>(s.r), static_cast<double>(s.g), static_cast<double>(s.b)};
  };
  if (!(position > 0.0)) return widen(kToneStops.front());
  if (position >= 1.0) return widen(kToneStops.back());
  // j ends at the second-to-last stop at the latest, which keeps j + 1 valid. Position 0.5 passes
  // the stops at 0.24 and 0.48, giving j = 2 and t = 0.02 / 0.24, about 0.083.
  std::size_t j = 0;
  while (j + 2 < kToneStops.size() && position >= static_cast<double>(kToneStops[j + 1].position)) ++j;
  const Rgb lo = widen(kToneStops[j]);
  const Rgb hi = widen(kToneStops[j + 1]);
  const double p0 = static_cast<double>(kToneStops[j].position);
  const double t = (position - p0) / (static_cast<double>(kToneStops[j + 1].position) - p0);
  return clamped({lo.r + (hi.r - lo.r) * t, lo.g + (hi.g - lo.g) * t, lo.b + (hi.b - lo.b) * t});
}

Oklab Oklab::from_srgb(double r, double g, double b) {
  const Vec3 lms = times(kRgbToLms, {decode(r), decode(g), decode(b)});
  const Vec3 lab = times(kLmsToLab, {std::cbrt(lms.x), std::cbrt(lms.y), std::cbrt(lms.z)});
  return {lab.x, lab.y, lab.z};
}

Rgb Oklab::to_srgb() const {
  const Vec3 root = times(kLabToLms, {L, a, b});
  const Vec3 lin = times(kLmsToRgb, {root.x * root.x * root.x, root.y * root.y * root.y, root.z * root.z * root.z});
  return {encode(lin.x), encode(lin.y), encode(lin.z)};
}

Rgb Mixer::srgb_for(std::span<const transport::Mode> modes, std::span<const double> hues_deg) const {
  std::vector<double> rad(hues_deg.size());
  for (std::size_t i = 0; i < hues_deg.size(); ++i) rad[i] = hues_deg[i] * std::numbers::pi / 180.0;
  return mix(modes, rad);
}

Rgb Mixer::mix(std::span<const transport::Mode> modes, std::span<const double> hues_rad) const {
  if (hues_rad.size() != modes.size()) return kFallback;
  double total = 0.0;
  // Negative and NaN weights add nothing here and are skipped in the loop below, so the shares of
  // the remaining modes add up to 1.
  for (const auto& m : modes) total += smoothing::non_negative(m.weight);
  if (!(total > 0.0)) return kFallback;

  // The hue is the weighted mean of the modes' own hues (the tones' hues are not used), the
  // chroma the weighted root mean square of the tones' chromas, the lightness their mean.
  double hue = 0.0;
  // Averaging squares favours the colourful tones: chromas 0 and 0.2 in equal shares give about
  // 0.141, not 0.1.
  double chroma2 = 0.0;
  double lightness = 0.0;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    if (!(modes[i].weight > 0.0)) continue;
    const Rgb t = tone(modes[i].position);
    const Oklab lab = Oklab::from_srgb(t.r, t.g, t.b);
    const double chroma = std::sqrt(lab.a * lab.a + lab.b * lab.b);
    const double share = modes[i].weight / total;
    // A plain mean of the angles without wrapping at a full turn: 40 and 200 degrees in equal
    // shares give 120. Both palettes stay within 35 to 280 degrees.
    hue += share * hues_rad[i];
    chroma2 += share * (chroma * chroma);
    lightness += share * lab.L;
  }

  // The transfer works in degrees. Skipping it at strength 0 also spares the hue a round trip
  // through degrees, which could change its last bits.
  if (transfer_.strength != 0.0) hue = transfer_.apply(hue * 180.0 / std::numbers::pi) * std::numbers::pi / 180.0;

  const double c = std::sqrt(chroma2);
  const Oklab mixed{lightness, c * std::cos(hue), c * std::sin(hue)};
  const Rgb direct = mixed.to_srgb();
  if (in_gamut(direct)) return direct;

  // Out of gamut: the largest chroma at this lightness and hue that fits, by bisection.
  const double full = std::sqrt(mixed.a * mixed.a + mixed.b * mixed.b);
  // Without chroma there is nothing to lower, so clamping is all that remains; a NaN chroma also
  // ends here.
  if (!(full > 0.0)) return clamped(direct);
  const double angle = std::atan2(mixed.b, mixed.a);
  double lo = 0.0;
  double hi = full;
  // The grey of this lightness is the result if no candidate fits.
  Oklab best{lightness, 0.0, 0.0};
  for (int step = 0; step < kChromaSteps; ++step) {
    const double mid = (lo + hi) / 2.0;
    const Oklab candidate{lightness, mid * std::cos(angle), mid * std::sin(angle)};
    if (in_gamut(candidate.to_srgb())) {
      // lo is the largest chroma found to fit so far, or 0, and best moves along with it; hi is
      // the smallest one found not to fit.
      lo = mid;
      best = candidate;
    } else {
      hi = mid;
    }
  }
  // The accepted candidates are already in range; the clamp matters for the starting grey, which
  // was never tested.
  return clamped(best.to_srgb());
}

}  // namespace ks_audio::hueline::mixer
