// daw/render.hpp: the render half of a spot: the render cache's key, the lookup that lets an
// identical spot reuse an earlier file, and the blocking job that builds the sample-source chain
// and writes the Broadcast WAV file into the session's audio files folder.
//
//   auto spotted = co_await link.spot(std::move(job), kestrun::daw::plan_spot, kestrun::daw::render_step());
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "ks_daw/link_spot.hpp"
#include "ks_daw/spotter.hpp"
#include "ks_spot/wav.hpp"

namespace kestrun::daw {

// 16 and 24 bits as integer PCM, 32 as float; any other depth the wire text of
// "spot.badBitDepth" {bits}.
[[nodiscard]] std::expected<ks_spot::SampleFormat, std::string> sample_format(std::uint16_t bits);

// Everything that shapes the rendered audio: the fitted channels, the source's stamp, the
// envelope, the folder, the normalisation target in hundredths of a dB (halves away from zero),
// the plan's file range (and the selection within it when an envelope or normalisation acts on
// it), the two rates, the bit depth, reverse and swap. Not the track, the cursor or the fades.
[[nodiscard]] ks_daw::RenderKey render_key(const ks_daw::RenderInput& in);

// The blocking render: the new file's path, or the error text (the wire text of
// "spot.badBitDepth", or the Russian display text of a folder, channel or render failure).
// Makes `in.folder` as the one "Audio Files" folder inside the session's existing folder
// (session_files::make_audio_files_folder), then writes `in.folder`/<file name stem>_KS<n>.wav,
// described by the file name, with the fades left to the workstation.
[[nodiscard]] std::expected<std::filesystem::path, std::string> render_job(ks_daw::RenderInput in);

using RenderJob = std::move_only_function<std::expected<std::filesystem::path, std::string>(ks_daw::RenderInput)>;

// The render half over `cache`: the remembered file when it is still there (reused), else `job`
// on the blocking pool; a job that was lost answers the wire text of "app.internal". `keep`
// remembers the path under the key, a reused one too. `cache` must outlive the half.
[[nodiscard]] ks_daw::RenderHalf render_half(ks_daw::Spotter& cache, ks_daw::RenderInput in, RenderJob job);

// The render step Link::spot takes, over `job` (the real render unless a test says otherwise).
[[nodiscard]] ks_daw::RenderStep render_step(std::function<std::expected<std::filesystem::path, std::string>(
                                                 ks_daw::RenderInput)> job = render_job);

}  // namespace kestrun::daw
