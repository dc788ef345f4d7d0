#include "ks_audio/hueline/prism.hpp"

#include <algorithm>
#include <cmath>

namespace ks_audio::hueline::prism {

namespace {

// Signs are told apart by their sign bit, so a −0 slope counts as falling.
bool same_sign(double a, double b) { return std::signbit(a) == std::signbit(b); }

// The slope at an end anchor from its own segment (h0, d0) and the next one inwards (h1, d1),
// kept from pointing against its segment or overshooting where the data turns.
double end_slope(double h0, double h1, double d0, double d1) {
  const double m = ((2.0 * h0 + h1) * d0 - h0 * d1) / (h0 + h1);
  if (!same_sign(m, d0)) return 0.0;
  if (!same_sign(d0, d1) && std::fabs(m) > std::fabs(3.0 * d0)) return 3.0 * d0;
  return m;
}

std::vector<double> slopes_of(std::span<const Anchor> a) {
  const std::size_t n = a.size();
  if (n == 0) return {};
  if (n == 1) return {0.0};
  if (n == 2) {
    const double d = (a[1].y - a[0].y) / (a[1].x - a[0].x);
    return {d, d};
  }
  std::vector<double> h(n - 1), d(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    h[k] = a[k + 1].x - a[k].x;
    d[k] = (a[k + 1].y - a[k].y) / h[k];
  }
  std::vector<double> m(n, 0.0);
  for (std::size_t k = 1; k + 1 < n; ++k) {
    if (d[k - 1] == 0.0 || d[k] == 0.0 || !same_sign(d[k - 1], d[k])) continue;  // a flat or turning point
    const double w1 = 2.0 * h[k] + h[k - 1];
    const double w2 = h[k] + 2.0 * h[k - 1];
    m[k] = (w1 + w2) / (w1 / d[k - 1] + w2 / d[k]);
  }
  m[0] = end_slope(h[0], h[1], d[0], d[1]);
  m[n - 1] = end_slope(h[n - 2], h[n - 3], d[n - 2], d[n - 3]);
  return m;
}

}  // namespace

Curve::Curve(bool monotone, std::vector<Anchor> anchors)
    : anchors_(std::move(anchors)), slopes_(slopes_of(anchors_)), monotone_(monotone) {}

double Curve::target_hue(double x) const {
  if (anchors_.empty()) return x;
  const Anchor& first = anchors_.front();
  const Anchor& last = anchors_.back();
  if (std::isnan(x)) return first.y;
  if (x <= first.x) return first.y;  // −∞ included
  if (x >= last.x) return last.y;    // +∞ included
  const auto it =
      std::lower_bound(anchors_.begin(), anchors_.end(), x, [](const Anchor& a, double v) { return a.x < v; });
  const auto j = static_cast<std::size_t>(it - anchors_.begin());
  const Anchor& a = anchors_[j - 1];
  const Anchor& b = anchors_[j];
  const double delta = b.x - a.x;
  const double s = (x - a.x) / delta;
  if (!monotone_) return a.y + (b.y - a.y) * s;
  const double s2 = s * s;
  const double s3 = s2 * s;
  const double y = (2.0 * s3 - 3.0 * s2 + 1.0) * a.y + (s3 - 2.0 * s2 + s) * delta * slopes_[j - 1] +
                   (-2.0 * s3 + 3.0 * s2) * b.y + (s3 - s2) * delta * slopes_[j];
  // These slopes keep the cubic within its anchors; only rounding could step an ulp past them
  // (a flat segment's two basis terms need not add up to exactly the anchor value).
  return std::clamp(y, std::min(a.y, b.y), std::max(a.y, b.y));
}

double HueTransfer::apply(double hue_deg) const {
  if (strength == 0.0) return hue_deg;
  if (!std::isfinite(hue_deg)) return curve.target_hue(hue_deg);
  if (!(strength > 0.0)) return hue_deg;
  const double u = curve.target_hue(hue_deg);
  return strength >= 1.0 ? u : hue_deg + strength * (u - hue_deg);
}

HueTransfer default_transfer() {
  return HueTransfer{Curve(true, std::vector<Anchor>(kDefaultAnchors.begin(), kDefaultAnchors.end())), 1.0};
}

}  // namespace ks_audio::hueline::prism
