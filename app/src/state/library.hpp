// state/library.hpp: the blocking work behind the library commands that touch single files: export
// into the export folder, showing a sound or the cache folder in the file manager, loose files,
// stars and collections, a sound's location, the export folder choice, and the cache figures and
// cleaning. Each function runs on a blocking worker and may wait on files, the catalogue or
// programs; none holds a state mutex while it decodes, copies, renders or deletes. Errors are
// final texts for the page (wire texts of coded messages, or the plain texts noted).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/dto_results.hpp"
#include "ks_core/model.hpp"

namespace kestrun::state {
class AppState;
}
namespace kestrun::platform {
class Desktop;
}
namespace kestrun::dto {
struct ExportRequest;
}

namespace kestrun::library {

inline constexpr std::string_view kLogTarget = "kestrun::library";

// The request's sound or region into the export folder: an unchanged copy when nothing changes
// the audio, else a rendered WAVE file; never over an existing file. A success is counted in the
// history; a failure writes and counts nothing. Counted among the state's running exports; once
// they are cancelled a render fails with "spot.io" at its next read, and a new export answers
// "app.internal" before touching anything.
[[nodiscard]] std::expected<dto::ExportResult, std::string> export_files(state::AppState& state,
                                                                         const dto::ExportRequest& request);

// Shows the item selected in the file manager, without waiting for it. WARN "файловый менеджер не
// открылся" {error} and "app.openFailed" {program: the program that failed to start, "xdg-open"}
// when nothing could be started.
[[nodiscard]] std::expected<void, std::string> reveal_in_file_manager(platform::Desktop& desktop,
                                                                const std::filesystem::path& path);
// The sound's file; "app.fileMissing" {path} when it is not there, and nothing is started.
[[nodiscard]] std::expected<void, std::string> reveal_file(state::AppState& state, platform::Desktop& desktop,
                                                           ks_core::model::FileId id);
// The derived-data cache folder, created first when missing (a failure answers the plain text
// "{folder}: {system error}").
[[nodiscard]] std::expected<void, std::string> reveal_cache(state::AppState& state, platform::Desktop& desktop);

// Opens each path as a loose file, in order: the rows that opened, and one coded message per
// path that did not. A path already open gives the entry opened before.
[[nodiscard]] std::expected<dto::ExternalOpened, std::string> open_paths(state::AppState& state,
                                                                         std::span<const std::string> paths);
[[nodiscard]] std::expected<dto::ExternalOpened, std::string> open_paths(state::AppState& state,
                                                                         std::span<const std::filesystem::path> paths);
// The loose files' rows, the most recently opened first (the order the page lists them in).
[[nodiscard]] std::expected<std::vector<ks_core::model::SoundFile>, std::string> list_external(state::AppState& state);

// Catalogue edits and reads on the command connection.
[[nodiscard]] std::expected<void, std::string> set_starred(state::AppState& state, ks_core::model::FileId id, bool on);
[[nodiscard]] std::expected<void, std::string> update_collection(state::AppState& state, std::int64_t id,
                                                                 std::string_view name,
                                                                 std::optional<std::string_view> note,
                                                                 std::optional<std::string_view> category,
                                                                 std::optional<std::string_view> color);
// The ids of the collections holding the sound, by collection name.
[[nodiscard]] std::expected<std::vector<std::int64_t>, std::string> collections_of_file(state::AppState& state,
                                                                                        ks_core::model::FileId id);
// The sound's absolute path as lossy UTF-8.
[[nodiscard]] std::expected<std::string, std::string> file_location(state::AppState& state, ks_core::model::FileId id);
// Stores the chosen folder as the export folder, saves the settings and hands them to the
// running services; the folder as text. A save failure answers the store's error, the setting
// unchanged.
[[nodiscard]] std::expected<std::string, std::string> choose_export_folder(state::AppState& state,
                                                                           const std::filesystem::path& folder);

// The room the derived data take, and the limit in force.
[[nodiscard]] std::expected<dto::CacheInfo, std::string> cache_info(state::AppState& state);
// Deletes every derived-data file and stored sketch; the bytes freed.
[[nodiscard]] std::expected<std::uint64_t, std::string> clear_cache(state::AppState& state);
// Deletes the stored sketches of files in no library and the derived-data files unused for
// `cacheGentleDays` days; the bytes freed (a sketch store that grew meanwhile adds 0).
[[nodiscard]] std::expected<std::uint64_t, std::string> clear_cache_gently(state::AppState& state);

}  // namespace kestrun::library
