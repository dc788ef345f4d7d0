// ks_spot/no_replace.hpp: giving a finished file its final name without ever replacing a file
// that holds that name already, also one that appeared after the name was chosen. Renders and
// exports end with this step; it is ks_core::durable_file's move, with the calls a test can put
// in place for every render and export of the process.
//
// The kernel's no-replace rename is the first choice. Where a file system refuses the flag, a
// hard link is made and the old name removed; FAT, exFAT and many network shares have no links
// either: there the name is first reserved by creating it exclusively and the file is then
// renamed over its own reservation. A name is removed only after fstatat shows it still holds
// the file being moved.
//
// move_durably adds what a power cut needs: the file's data reaches the device before the file
// takes its name, and the folder's new entry right after, so the final name never points at a
// file that is empty or short after a restart.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "ks_core/durable_file.hpp"

namespace ks_spot::no_replace {

// The system calls the step is made of (rename_noreplace, linkat, openat for the reservation,
// renameat over it, fsync of the file and the folder).
using FsCalls = ks_core::durable_file::Calls;

// The calls of the running system.
[[nodiscard]] const FsCalls& system_calls() noexcept;

// Puts `calls` in place of the system's for every later move (nullptr: the system's again) and
// returns the ones that were in place. For tests; not meant to change while a move runs.
const FsCalls* set_calls(const FsCalls* calls) noexcept;
// The calls in place.
[[nodiscard]] const FsCalls& calls() noexcept;

// ks_core::durable_file::move_durably with the calls in place: the file `ours`, named `from` in
// the folder held as `from_dir`, takes the name `to` in `to_dir`, durably and never over a name
// that exists. Its errors.
[[nodiscard]] std::expected<void, std::error_code> move_durably(int from_dir, std::string_view from, int to_dir,
                                                                std::string_view to,
                                                                ks_core::durable_file::FileId ours);

// The same moves for callers that have only paths: the folders of `from` and `to` are opened, and
// the file `from` names at that moment is the one moved (a link there is not followed: ENOENT
// unless it is a regular file). Fails like the moves above; paths holding a NUL byte are refused
// as invalid_argument. move is move_durably without the two flushes.
[[nodiscard]] std::expected<void, std::error_code> move(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);
[[nodiscard]] std::expected<void, std::error_code> move_durably(const std::filesystem::path& from,
                                                                const std::filesystem::path& to);

}  // namespace ks_spot::no_replace
