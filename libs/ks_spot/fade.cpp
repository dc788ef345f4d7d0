/*
 * Multiplies the frames at both ends of a render's clip part by position-dependent gains, and
 * reads the envelope settings from JSON. Both fade functions take the same path: clip_part cuts
 * the clip to the whole render, two frame ranges are derived from it, and scale_range visits the
 * frames of each range that the current block holds. Positions stay in render frames until
 * scale_range converts them to block frames. The overloads without a Window treat the block as the
 * entire render. No state is kept between calls, so blocks can be shaped in any order, but each
 * only once, since gains multiply in place.
 */
#include "ks_spot/fade.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "ks_core/json.hpp"

namespace ks_spot::fade {
namespace {

using ks_core::json::JsonError;

// Indexed by the enumerator's value in name(), so the order must follow EnvelopeShape.
constexpr std::array<std::string_view, 3> kShapeNames{"sine", "sCurve", "linear"};

// Each curve maps 0 to 0 and 1 to 1; halfway, sine gives about 0.707, the other two 0.5.
double shape_gain(EnvelopeShape shape, double t) {
  switch (shape) {
    case EnvelopeShape::sine: return std::sin(t * std::numbers::pi / 2.0);
    case EnvelopeShape::s_curve: return (1.0 - std::cos(t * std::numbers::pi)) / 2.0;
    case EnvelopeShape::linear: return t;
  }
  return t;
}

// `frame` counts from the start of the block and must lie inside it; nothing is checked here.
void scale_frame(std::span<float> block, std::uint16_t channels, std::uint64_t frame, double gain) {
  const auto first = block.begin() + static_cast<std::ptrdiff_t>(frame * channels);
  for (auto it = first; it != first + channels; ++it) *it = static_cast<float>(static_cast<double>(*it) * gain);
}

// Scales each render frame f of from … to that the window's block holds by gain(f).
template <class Gain>
void scale_range(std::span<float> block, std::uint16_t channels, Window w, std::uint64_t from, std::uint64_t to,
                 Gain gain) {
  // Rounds down to whole frames, and divides by `channels`, so callers return early on 0.
  const std::uint64_t end = w.first + block.size() / channels;
  // Clamping to both ranges keeps f - w.first from wrapping. With w.first 200 and a block of 100
  // frames, the range 250 to 400 touches render frames 250 to 299, which are block frames 50 to
  // 99.
  for (std::uint64_t f = std::max(from, w.first); f < std::min(to, end); ++f)
    scale_frame(block, channels, f - w.first, gain(f));
}

// Runs before the callee's check for 0 channels, hence its own guard against dividing by zero.
Window whole(std::span<const float> block, std::uint16_t channels) {
  return {0, channels == 0 ? 0 : block.size() / channels};
}

}  // namespace

// Compares with total - from instead of adding offset + clip_len, which could wrap. A total of
// 100, offset 80 and clip_len 50 give 80 to 100.
ClipPart clip_part(std::uint64_t total, std::uint64_t offset, std::uint64_t clip_len) {
  const std::uint64_t from = std::min(offset, total);
  return {from, from + std::min(clip_len, total - from)};
}

std::string_view name(EnvelopeShape s) noexcept { return kShapeNames[static_cast<std::size_t>(s)]; }

// Keys are checked in the order enabled, ms, shape, and the first bad one ends the reading with
// its error.
std::expected<EnvelopeSettings, JsonError> EnvelopeSettings::from_json(const ks_core::json::Value& v) {
  namespace json = ks_core::json;
  if (!v.is_object()) return std::unexpected(json::value_error(JsonError::Kind::wrong_type, "envelope"));
  EnvelopeSettings s;
  if (const auto it = v.find("enabled"); it != v.end()) {
    const auto enabled = json::as_bool(*it, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    s.enabled = *enabled;
  }
  if (const auto it = v.find("ms"); it != v.end()) {
    const auto ms = json::as_integer<std::uint32_t>(*it, "ms");
    if (!ms) return std::unexpected(ms.error());
    s.ms = *ms;
  }
  if (const auto it = v.find("shape"); it != v.end()) {
    const auto shape = json::enum_value<EnvelopeShape>(*it, "shape", kShapeNames);
    if (!shape) return std::unexpected(shape.error());
    s.shape = *shape;
  }
  return s;
}

std::expected<EnvelopeSettings, JsonError> EnvelopeSettings::read(std::string_view text) {
  const auto doc = ks_core::json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return from_json(*doc);
}

void apply_envelope(std::span<float> block, std::uint16_t channels, std::uint64_t offset, std::uint64_t clip_len,
                    const Envelope& envelope) {
  apply_envelope(block, channels, offset, clip_len, envelope, whole(block, channels));
}

void apply_envelope(std::span<float> block, std::uint16_t channels, std::uint64_t offset, std::uint64_t clip_len,
                    const Envelope& envelope, Window window) {
  if (channels == 0 || clip_len == 0) return;
  // Measured against the render's total, not the block's size, so that every block derives the
  // same fade length.
  const ClipPart part = clip_part(window.total, offset, clip_len);
  const std::uint64_t L = part.to - part.from;
  const std::uint64_t n = std::min(L / 2, envelope.len);
  const auto gain = [&](std::uint64_t k) {
    // With n = 0 both ranges below are empty and this division is never reached. For L = 5, len =
    // 10 and the linear shape, n is 2 and the gains are 0, 0.5, untouched, 0.5, 0.
    const double t = std::min(static_cast<double>(k) / static_cast<double>(n), 1.0);
    return shape_gain(envelope.shape, t);
  };
  // Frame k from either end of the clip part; the two ends never meet.
  scale_range(block, channels, window, offset, offset + n, [&](std::uint64_t f) { return gain(f - offset); });
  // An offset beyond the render gives L = 0 and n = 0, so this range is empty too.
  scale_range(block, channels, window, offset + L - n, offset + L,
              [&](std::uint64_t f) { return gain(offset + L - 1 - f); });
}

void apply_baked_fades(std::span<float> block, std::uint16_t channels, std::uint64_t offset, std::uint64_t clip_len,
                       std::uint64_t fade_in, std::uint64_t fade_out, bool equal_power) {
  apply_baked_fades(block, channels, offset, clip_len, fade_in, fade_out, equal_power, whole(block, channels));
}

void apply_baked_fades(std::span<float> block, std::uint16_t channels, std::uint64_t offset, std::uint64_t clip_len,
                       std::uint64_t fade_in, std::uint64_t fade_out, bool equal_power, Window window) {
  if (channels == 0 || clip_len == 0 || (fade_in == 0 && fade_out == 0)) return;
  const ClipPart part = clip_part(window.total, offset, clip_len);
  const std::uint64_t L = part.to - part.from;
  // For n = 3 the linear gains are 0.25, 0.5 and 0.75; with equal_power the first becomes 0.5.
  const auto gain = [equal_power](std::uint64_t i, std::uint64_t n) {
    const double g = static_cast<double>(i) / static_cast<double>(n + 1);
    return equal_power ? std::sqrt(g) : g;
  };
  // Fades that overlap scale a frame by the fade-in first, then by the fade-out.
  const std::uint64_t n = std::min(L, fade_in);
  scale_range(block, channels, window, offset, offset + n, [&](std::uint64_t f) { return gain(f - offset + 1, n); });
  const std::uint64_t m = std::min(L, fade_out);
  // The index falls from m at the first faded frame to 1 at the clip's last frame, mirroring the
  // fade-in.
  scale_range(block, channels, window, offset + L - m, offset + L,
              [&](std::uint64_t f) { return gain(offset + L - f, m); });
}

}  // namespace ks_spot::fade
