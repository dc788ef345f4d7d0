// ks_spot/no_replace.hpp: giving a finished file its final name without ever replacing a file
// that holds that name already, also one that appeared after the name was chosen. Renders and
// exports end with this step.
//
// A hard link is the first choice: it fails on an existing name on every file system that has
// links. FAT, exFAT and many network shares have none; there the file is renamed with the
// kernel's no-replace flag, and where that flag is refused too, the name is first reserved by
// creating it exclusively and the file is then renamed over its own reservation.
//
// move_durably adds what a power cut needs: the file's data reaches the device before the file
// takes its name, and the folder's new entry right after, so the final name never points at a
// file that is empty or short after a restart.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace ks_spot::no_replace {

// The system calls the step is made of, each returning 0 or −1 with errno set. Tests put their
// own in place to act out file systems that lack a call.
struct FsCalls {
  int (*link)(const char* from, const char* to);
  int (*rename_noreplace)(const char* from, const char* to);  // fails with EEXIST on an existing `to`
  int (*reserve)(const char* to);                             // creates an empty `to`; EEXIST if it exists
  int (*rename)(const char* from, const char* to);            // replaces `to`
  int (*sync)(int fd);                                        // fsync of an open file or folder
};

// The calls of the running system.
[[nodiscard]] const FsCalls& system_calls() noexcept;

// Puts `calls` in place of the system's for every later move (nullptr: the system's again) and
// returns the ones that were in place. For tests; not meant to change while a move runs.
const FsCalls* set_calls(const FsCalls* calls) noexcept;

// Moves the file `from` to the name `to`, in the same folder or at least on the same file
// system. Afterwards `to` holds the file and `from` is gone (a left-over `from` after a link is
// removed, and a failure of that removal is ignored). Fails when `to` exists (EEXIST) or with the
// error of the last step tried; then `from` is still there and `to`, if it existed, unchanged.
// Paths holding a NUL byte are refused as invalid_argument.
[[nodiscard]] std::expected<void, std::error_code> move(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);

// move, made to survive a power cut: first `from`'s data is flushed to the device, then the file
// is moved, then the folder of `to` is flushed. Every exported or rendered file takes its final
// name through this. Fails with the flush's error before the move (nothing moved), move's errors,
// or the folder flush's error after it: then `to` already holds the file, which stays there.
// Costs one flush of the file (nothing left to write when its writer flushed it already) and one
// of the folder.
[[nodiscard]] std::expected<void, std::error_code> move_durably(const std::filesystem::path& from,
                                                                const std::filesystem::path& to);

}  // namespace ks_spot::no_replace
