// ks_audio/hueline/prism.hpp: the hue transfer that bends a mixed hue before it is shown. The
// default curve spreads the warm and middle hues apart and compresses the cold end, mapping hues
// 35..280 onto 35..330 (below 35 gives 35, above 280 gives 330).
#pragma once

#include <array>
#include <span>
#include <vector>

namespace ks_audio::hueline::prism {

struct Anchor {
  double x;  // input hue, degrees
  double y;  // output hue, degrees
};

// A curve through anchors, either a monotone cubic Hermite (the Fritsch–Carlson slope rule:
// never overshoots the anchors around it) or straight lines between them.
class Curve {
 public:
  // Needs x strictly increasing. Slopes are computed here, once, for either kind.
  Curve(bool monotone, std::vector<Anchor> anchors);

  // The output hue for `hue_deg`. Before the first anchor (and for −∞ and NaN) the first output,
  // after the last (and for +∞) the last output. A curve without anchors returns its input.
  [[nodiscard]] double target_hue(double hue_deg) const;

  [[nodiscard]] std::span<const Anchor> anchors() const { return anchors_; }
  [[nodiscard]] std::span<const double> slopes() const { return slopes_; }  // one per anchor
  [[nodiscard]] bool monotone() const { return monotone_; }

 private:
  std::vector<Anchor> anchors_;
  std::vector<double> slopes_;
  bool monotone_;
};

// A curve applied with a strength: 0 leaves hues alone, 1 (or more) applies the curve fully, in
// between moves that fraction of the way; a negative strength leaves finite hues alone.
struct HueTransfer {
  Curve curve;
  double strength = 1.0;

  // The transferred hue in degrees. Whenever the strength is not 0, a non-finite hue is taken
  // through the curve whatever the strength, so it always comes out as an anchor output.
  [[nodiscard]] double apply(double hue_deg) const;
};

inline constexpr std::array<Anchor, 11> kDefaultAnchors{{{35, 35},
                                                         {52.5, 106.21811224489795},
                                                         {70, 163.7252869897959},
                                                         {95, 226.28985969387756},
                                                         {115, 260.5672034438776},
                                                         {140, 288.78706951530614},
                                                         {165, 306.3221460459184},
                                                         {195, 319.0433673469388},
                                                         {225, 326.1734693877551},
                                                         {255, 330},
                                                         {280, 330}}};

// The default anchors, monotone, strength 1.
[[nodiscard]] HueTransfer default_transfer();

}  // namespace ks_audio::hueline::prism
