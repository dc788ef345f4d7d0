// commands/covers.hpp: the library and pack cover pictures: "list_pack_covers",
// "choose_library_cover", "reset_library_cover", "cover_thumbnail", and `allow_covers`, which
// start-up calls for each cover folder so the pages may load the thumbnails in it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

// Admits one folder to the pages' asset scope, its files only (the shell's asset scope); the
// error text is for the log.
using AdmitFolder = std::function<std::expected<void, std::string>(const std::filesystem::path& folder)>;

// Creates the folder with its parents (mode 0700) and admits it. Failures are
// logged at WARN only: "папка обложек не создана" / "папка обложек не открыта окну" {path, error}.
void allow_covers(const AdmitFolder& admit, const std::filesystem::path& folder);

// The thumbnail path when it lies in `covers_dir` by whole components after lexical
// normalisation (a ".." left over refuses it) and the file's metadata can be read.
[[nodiscard]] std::optional<std::string> checked_thumbnail(const std::filesystem::path& covers_dir,
                                                           const std::string& thumb_path);

void register_cover_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
