// ks_spot/export.hpp: the file work of exporting a sound into any folder: an unchanged copy, or
// a rendered region with handles, varispeed, envelope and normalisation, without a workstation
// session. Either is completed under a temporary name inside the target folder and only then
// given its final name, "{stem}_KS{n}.{ext}", with a step that fails rather than replace a file
// that appeared meanwhile: of two exports racing for one name, one wins and the other fails.
// Synchronous; runs on a blocking worker. Nothing is locked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ks_core/source.hpp"
#include "ks_spot/error.hpp"
#include "ks_spot/fade.hpp"
#include "ks_spot/plan.hpp"

namespace ks_spot::export_ {

// The region of a sound to render, and how.
struct ExportRender {
  std::optional<float> normalize;  // target peak in dBFS
  HandleLength head;               // material around the region; dropped when an envelope is given
  HandleLength tail;
  std::optional<Envelope> envelope;  // fades of the region, frames at the source's rate
  std::uint64_t sel_start = 0;       // the region in source frames, end exclusive
  std::uint64_t sel_end = 0;
  double speed = 1.0;                   // varispeed factor: speed and pitch together
  std::optional<FrameRate> frame_rate;  // for handles in video frames
};

// The first free final path for the cleaned stem of `name` (naming.hpp) and `ext` (leading dots
// dropped, ASCII lower-cased; "wav" when nothing is left): the number continues after the highest
// one the folder holds for the stem with any extension, and a name is free when neither it nor
// its ".ks-part" twin exists. Fails with io "в папке {folder} уже есть «{stem}» под номером
// 100000" once the numbers run out.
[[nodiscard]] std::expected<std::filesystem::path, SpotError> next_free_with_ext(const std::filesystem::path& folder,
                                                                                 std::string_view name,
                                                                                 std::string_view ext);

// Gives the finished file `from` the name `to` (no_replace.hpp: never over an existing file,
// also where the file system has no hard links), durably: the file reaches the device before it
// takes the name and the folder after. The file moved is the one `from` names when called. Fails
// with io "{to}: {error}", `from` then left in place for the caller to remove; only a failed flush
// of the folder leaves the file under `to`.
[[nodiscard]] std::expected<void, SpotError> claim(const std::filesystem::path& from, const std::filesystem::path& to);

// The export folder is the user's choice and may be a link: its path is resolved when it is
// opened, and from then on it is held by descriptor; everything below is made inside it by that
// descriptor, so a folder renamed or replaced meanwhile is not followed.
//
// Copies the file `source` (contents and permission bits) into `folder` under the next free name
// for its own name and extension ("wav" when it has none). The source is opened as playback opens
// it, without blocking and without following a link, and refused unless it is a regular file (a
// FIFO answers at once). The temporary copy is created inside the folder with O_EXCL and
// O_NOFOLLOW: a name taken meanwhile, by a link too, moves on to the next number, and nothing but
// the new file is ever written or removed.
// Errors (io): "нет папки {folder}" when the folder is missing or not a folder, then nothing is
// created; "{source}: {error}" for the source (missing, a link, not a regular file: not_supported;
// nothing created) and the copy; "{folder}: {error}" when the folder cannot be held; claim's
// error, EEXIST also when the temporary name no longer held the copy. No temporary copy is left
// behind.
[[nodiscard]] std::expected<std::filesystem::path, SpotError> copy_to(const std::filesystem::path& source,
                                                                      const std::filesystem::path& folder);

// Renders the request's region of `source` (borrowed) into `folder` as "{stem}_KS{n}.wav" at the
// source's own rate: a speed other than 1 reads the source as if at the varispeed rate, so the
// file is shorter or longer and pitched up or down. Handles come from the request unless an
// envelope of non-zero length is given, which drops them. bit_depth 1–16 gives 16-bit PCM, 17–24
// 24-bit PCM, anything else (0 too) 32-bit float. The Broadcast WAV time reference is 2^40 minus
// the head handle. Errors: "нет папки {folder}" (io, nothing created), the plan's and the
// render's errors, "{folder}: {error}" when the folder cannot be held, "{path}: {error}" (io) for
// the temporary render folder, then the naming and claim errors; "{path}: {EEXIST}" when the
// temporary folder no longer holds the render (replaced meanwhile): nothing is then moved. The
// temporary folder (".ks-export-{pid}-{nanoseconds}", inside the held folder) is removed on every
// path where it holds nothing but the render's own files.
[[nodiscard]] std::expected<std::filesystem::path, SpotError> render_to(const ks_core::SampleSource& source,
                                                                        std::string_view stem, std::uint16_t bit_depth,
                                                                        const ExportRender& request,
                                                                        const std::filesystem::path& folder);

}  // namespace ks_spot::export_

namespace ks_spot {
using export_::ExportRender;
}  // namespace ks_spot
