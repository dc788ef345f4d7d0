// start/sweep.hpp: the start-up's upkeep of the data folder, blocking file work run off the main
// thread. The sweep removes what an earlier run of the program left behind when it ended before
// cleaning up: temporary settings and journal files, export reservations, half-written cache
// files and the part files of renders and exports in flight, wherever they were written (the
// journal in the data folder names them with their device and inode). Only names the program
// itself makes are touched, and only when they are older than this start, so a file that another
// running writer has just made is kept. The tightening narrows to the user what an older version
// or the user left open to others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace ks_runtime {
class BlockingPool;
}

namespace kestrun::run {

// How many of each kind were removed.
struct Swept {
  std::size_t data_temporaries = 0;      // "settings.json.{pid}-{n}.tmp", "parts-in-flight.{pid}-{n}.tmp"
  std::size_t export_reservations = 0;   // ".ks-export-{pid}-{ns}" folders and ".{name}.ks-part" files
  std::size_t cache_temporaries = 0;     // "*.tmp" files anywhere under the data folder's "cache"
  std::size_t part_files = 0;            // part files the journal names that still hold their file
  [[nodiscard]] std::size_t total() const noexcept {
    return data_temporaries + export_reservations + cache_temporaries + part_files;
  }
  friend bool operator==(const Swept&, const Swept&) = default;
};

// A file counts as older than the start when its modification time lies more than this before
// `started`: file times are taken from a coarser clock than the one `started` comes from.
inline constexpr std::chrono::seconds kSweepMargin{1};

// The journal of part files in flight, in the data folder.
inline constexpr std::string_view kPartJournal = "parts-in-flight";

// Installs the journal of `data_dir` for every part file this process creates (once; later calls
// change nothing). Called at start before anything can render.
void install_part_journal(const std::filesystem::path& data_dir);

// Sweeps `data_dir` and, when given, the export folder (neither followed through symbolic links;
// a missing folder is skipped), and removes the part files the journal of `data_dir` names whose
// names still hold that very file, wherever they are; those of this process are kept. Removes
// nothing while another running copy of the program holds that journal. Never fails: a leftover
// that cannot be removed is logged at WARN "остаток прошлого запуска не удалён" {path} {error}
// and skipped. Logs INFO "убраны остатки прошлого запуска" {removed} when it removed any.
Swept sweep_leftovers(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& export_folder,
                      std::filesystem::file_time_type started);

// ks_core::private_files::tighten_tree over the data folder tree at `root` (the non-mock one,
// which holds the mock data and the logs too), returned as it came. Logs INFO "права папки данных
// сужены до владельца" {dir} {changed} when it changed any, WARN "права папки данных не сужены"
// {dir} {error} when the walk failed. Costs one lstat per entry, the cache's thousands included.
std::expected<std::uint64_t, std::error_code> tighten_data_folder(const std::filesystem::path& root);

// Hands tighten_data_folder(root) to `pool` and returns at once. Without a pool, or when the pool
// refuses the job (it is stopping), logs the WARN line above with the reason and does not walk.
void submit_tighten(ks_runtime::BlockingPool* pool, const std::filesystem::path& root);

}  // namespace kestrun::run
