// ks_spot/fade.hpp: gain shaping of the clip part of a rendered block, before it is written: the
// envelope (a fade-in and fade-out on the user's choice of curve) and the baked fades (linear or
// square-root, lengths from the plan). Both work in place on the interleaved block of the whole
// render and touch only the clip part, never the handles.
//
// The clip part starts at frame `offset` (the head handle at the rendered rate) and is `clip_len`
// frames long, cut to what the block holds. Gains are applied in double precision and stored as
// f32. A render shaped block by block passes each block's Window: every frame then gets exactly
// the gain it gets when the whole render is one block.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "ks_core/json_write.hpp"

namespace ks_spot::fade {

enum class EnvelopeShape { sine, s_curve, linear };  // "sine", "sCurve", "linear"

[[nodiscard]] std::string_view name(EnvelopeShape s) noexcept;

struct Envelope {
  std::uint64_t len = 0;  // frames at the rendered rate, at each end
  EnvelopeShape shape = EnvelopeShape::sine;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The envelope as the page sends it with a spot or an export.
struct EnvelopeSettings {
  bool enabled = false;
  std::uint32_t ms = 10;
  EnvelopeShape shape = EnvelopeShape::sine;

  // Keys "enabled", "ms" (u32), "shape" (a name or {"name": null}); a missing key keeps its
  // default, other keys are skipped. `read` also refuses text that is not strict JSON, a key
  // given twice included.
  [[nodiscard]] static std::expected<EnvelopeSettings, ks_core::json::JsonError> from_json(
      const ks_core::json::Value& v);
  [[nodiscard]] static std::expected<EnvelopeSettings, ks_core::json::JsonError> read(std::string_view text);

  friend bool operator==(const EnvelopeSettings&, const EnvelopeSettings&) = default;
};

// Where a block lies in the render it belongs to: its first frame and the render's length in
// frames. The whole block by default.
struct Window {
  std::uint64_t first = 0;
  std::uint64_t total = 0;
};

// The clip part of a render of `total` frames: frames offset … offset + clip_len, cut to the
// render (empty at `total` when the offset lies beyond it).
struct ClipPart {
  std::uint64_t from = 0, to = 0;
};
[[nodiscard]] ClipPart clip_part(std::uint64_t total, std::uint64_t offset, std::uint64_t clip_len);

// Fades the first and last n = min(clip part ÷ 2, envelope.len) frames of the clip part: frame
// k from either end is scaled by the curve at k ÷ n, so both ends start at gain 0 and an odd
// middle frame keeps gain 1. Nothing for 0 channels, an empty clip or n = 0.
void apply_envelope(std::span<float> block, std::uint16_t channels, std::uint64_t offset, std::uint64_t clip_len,
                    const Envelope& envelope);
void apply_envelope(std::span<float> block, std::uint16_t channels, std::uint64_t offset, std::uint64_t clip_len,
                    const Envelope& envelope, Window window);

// Fade-in over the first min(clip part, fade_in) = n frames, frame i (from 1) scaled by
// i ÷ (n + 1), and fade-out likewise from the last frame backwards; the square roots of those
// gains when `equal_power`. The gains never reach 0 or 1. The plan already limits each fade to
// half the clip.
void apply_baked_fades(std::span<float> block, std::uint16_t channels, std::uint64_t offset, std::uint64_t clip_len,
                       std::uint64_t fade_in, std::uint64_t fade_out, bool equal_power);
void apply_baked_fades(std::span<float> block, std::uint16_t channels, std::uint64_t offset, std::uint64_t clip_len,
                       std::uint64_t fade_in, std::uint64_t fade_out, bool equal_power, Window window);

}  // namespace ks_spot::fade

namespace ks_spot {
using fade::Envelope;
using fade::EnvelopeSettings;
using fade::EnvelopeShape;
}  // namespace ks_spot
