#include "ks_spot/fade.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "ks_core/json.hpp"

namespace ks_spot::fade {
namespace {

using ks_core::json::JsonError;

constexpr std::array<std::string_view, 3> kShapeNames{"sine", "sCurve", "linear"};

double shape_gain(EnvelopeShape shape, double t) {
  switch (shape) {
    case EnvelopeShape::sine: return std::sin(t * std::numbers::pi / 2.0);
    case EnvelopeShape::s_curve: return (1.0 - std::cos(t * std::numbers::pi)) / 2.0;
    case EnvelopeShape::linear: return t;
  }
  return t;
}

// Frames of the clip part that the block holds.
std::uint64_t clip_part(std::span<const float> block, std::uint16_t channels, std::uint64_t offset,
                        std::uint64_t clip_len) {
  const std::uint64_t frames = block.size() / channels;
  return std::min(frames > offset ? frames - offset : 0, clip_len);
}

void scale_frame(std::span<float> block, std::uint16_t channels, std::uint64_t frame, double gain) {
  const auto first = block.begin() + static_cast<std::ptrdiff_t>(frame * channels);
  for (auto it = first; it != first + channels; ++it) *it = static_cast<float>(static_cast<double>(*it) * gain);
}

}  // namespace

std::string_view name(EnvelopeShape s) noexcept { return kShapeNames[static_cast<std::size_t>(s)]; }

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
  if (channels == 0 || clip_len == 0) return;
  const std::uint64_t L = clip_part(block, channels, offset, clip_len);
  const std::uint64_t n = std::min(L / 2, envelope.len);
  for (std::uint64_t k = 0; k < n; ++k) {
    const double t = std::min(static_cast<double>(k) / static_cast<double>(n), 1.0);
    const double gain = shape_gain(envelope.shape, t);
    scale_frame(block, channels, offset + k, gain);
    scale_frame(block, channels, offset + L - 1 - k, gain);
  }
}

void apply_baked_fades(std::span<float> block, std::uint16_t channels, std::uint64_t offset, std::uint64_t clip_len,
                       std::uint64_t fade_in, std::uint64_t fade_out, bool equal_power) {
  if (channels == 0 || clip_len == 0 || (fade_in == 0 && fade_out == 0)) return;
  const std::uint64_t L = clip_part(block, channels, offset, clip_len);
  const auto gain = [equal_power](std::uint64_t i, std::uint64_t n) {
    const double g = static_cast<double>(i) / static_cast<double>(n + 1);
    return equal_power ? std::sqrt(g) : g;
  };
  const std::uint64_t n = std::min(L, fade_in);
  for (std::uint64_t i = 1; i <= n; ++i) scale_frame(block, channels, offset + i - 1, gain(i, n));
  const std::uint64_t m = std::min(L, fade_out);
  for (std::uint64_t i = 1; i <= m; ++i) scale_frame(block, channels, offset + L - i, gain(i, m));
}

}  // namespace ks_spot::fade
