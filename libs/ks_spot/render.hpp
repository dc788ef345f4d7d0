// ks_spot/render.hpp: the audio file of a spot or an export. `render` reads exactly the file
// samples a plan asks for, brings them to the session's rate with a linear-phase sinc resampler
// whose output it aligns sample-exactly, shapes and normalises the clip, and writes a Broadcast
// WAV file under the next free name of the folder: first as the hidden ".ks-part" twin, which
// takes the final name only when complete and never over a file that holds it already.
//
// Synchronous; runs on a blocking worker. The render streams: the source is read, converted,
// shaped and written a block of about a megabyte of samples at a time, the converter carried
// from block to block, so memory stays at a few blocks and the converter's tables whatever the
// length (an hour of 5.1 as much as a second). Normalising reads and converts the render twice:
// once for its peaks, once to write it. A render is at most kMaxSeconds long, longer than any
// session needs of one clip.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ks_core/durable_file.hpp"
#include "ks_core/source.hpp"
#include "ks_spot/error.hpp"
#include "ks_spot/fade.hpp"
#include "ks_spot/plan.hpp"
#include "ks_spot/wav.hpp"

namespace ks_spot::render {

// The longest render, in seconds: a day.
inline constexpr std::uint64_t kMaxSeconds = 24 * 3600;

// The most frames of one render at `session_rate`: kMaxSeconds of them (0 at rate 0).
[[nodiscard]] std::uint64_t max_frames(std::uint32_t session_rate);

struct RenderOptions {
  std::string name;                  // the output is named after it; also the originator reference
  std::optional<std::string> note;   // appended to the description
  std::optional<float> normalize;    // target peak in dBFS, taken within −24 … 0
  std::optional<Envelope> envelope;  // fades of the clip part
  bool bake_fades = false;           // apply the plan's fade_in / fade_out to the audio
  SampleFormat format = SampleFormat::pcm24;

  // The name, or "{name} — {note}".
  [[nodiscard]] std::string description() const;
};

struct Rendered {
  std::filesystem::path path;     // the final file
  std::uint64_t frames = 0;       // the plan's render_len
  std::uint32_t sample_rate = 0;  // the plan's session_rate
  std::uint16_t channels = 0;     // the source's
  SampleFormat format = SampleFormat::pcm24;
  ks_core::durable_file::FileId id;  // the file's device and inode, to tell it from one put in its place
};

// Renders the plan's file samples render_from … render_to of `source` (borrowed; read once, plus
// up to a few thousand frames either side when the rates differ) into `folder`, which is created
// with its parents when missing. The file holds exactly render_len frames at session_rate; file
// sample x lands on output frame conv(x − render_from). The Broadcast WAV fields carry the
// description, "Kestrun", the name and render_start as the time reference.
//
// Errors, in the order checked: source_mismatch before any read when the source's rate is not
// the plan's file_rate, it has no channels, or it is shorter than render_to; render_too_long
// (render_len, session_rate, max_frames) before any read when render_len passes max_frames;
// overflow "размер блока рендера в байтах" before any read when the render's or the read's
// sample count cannot be addressed; render_too_long also when memory runs out for the blocks;
// then a read refused as out of range (source_mismatch) or failed (io); resample; io for the
// folder, the name (numbers exhausted), the write or the final move. The folder is created at
// the first block written, so a failure of the first read or of the converter leaves nothing;
// a read failing later leaves the folder but no file.
//
// The ".ks-part" file is created inside the folder, opened without following a link in the
// folder's place, with O_EXCL and O_NOFOLLOW: a name taken meanwhile (a link planted there
// included) moves on to the next number, and nothing outside the new file is ever written. No
// ".ks-part" file is left behind, and only this render's own is removed. A file that took the
// final name meanwhile is kept: the render then fails with io, as it does (EEXIST) when the part
// name no longer held the render when it took the final name. The file is on the device before
// it takes its name and the folder's entry right after; a failure of that last flush is io too,
// with the file left under its final name.
[[nodiscard]] std::expected<Rendered, SpotError> render(const ks_core::SampleSource& source, const SpotPlan& plan,
                                                        const std::filesystem::path& folder,
                                                        const RenderOptions& options);

// The interleaved `samples` of `channels` channels converted from `from` to `to` Hz in one pass
// over the whole input: linear phase, very high quality, pass band up to 0.947 of the lower
// Nyquist frequency. round(frames × to ÷ from) frames come back, aligned with the input (no
// added delay). Empty for no channels or fewer samples than channels; a trailing partial frame is
// ignored. A rate the converter refuses (0 among them) is a resample error with its text.
[[nodiscard]] std::expected<std::vector<float>, SpotError> resample(std::span<const float> samples,
                                                                    std::uint16_t channels, std::uint32_t from,
                                                                    std::uint32_t to);

// The gain that brings a clip part peaking at `clip_peak` to `target_db`, taken within −24 … 0
// dBFS, yet takes no sample of a render peaking at `render_peak`, handles included, past full
// scale. None for a silent (peak ≤ 1e−6) or non-finite clip part, a NaN target and a gain within
// 2^−23 of 1.
[[nodiscard]] std::optional<float> normal_gain(float clip_peak, float render_peak, float target_db);

}  // namespace ks_spot::render

namespace ks_spot {
using render::Rendered;
using render::RenderOptions;
}  // namespace ks_spot
