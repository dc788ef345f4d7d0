// ks_daw/session_files.hpp: what the program lets a session path from the workstation decide on
// disk. Whoever answers on the scripting port names the session, and the spot's files are written
// beside it: the path must name the user's own session file, and the render makes only the one
// "Audio Files" folder next to it, never a chain of folders where a path points.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ks_daw/error.hpp"

namespace ks_daw::session_files {

// Whether `path`, the session path of a GetSessionPath reply, names a session file of `owner`
// (the program's effective user id; tests pass another): an absolute path at which lstat finds
// a regular file (a link is not one) named "<something>.ptx" (the extension in any case) whose
// owner is `owner`. Each refusal is daw.badResponse for GetSessionPath: "путь сессии не
// абсолютный: «path»", "файл сессии не найден: «path»: " + the system's reason, "путь сессии
// ведёт не к обычному файлу: «path»", "файл сессии не «.ptx»: «path»", or "файл сессии чужой
// (владелец uid N): «path»". One lstat; any thread.
[[nodiscard]] std::expected<void, DawError> check_session_file(std::string_view path, uid_t owner);

// Makes `folder`, the session's audio files folder, as the one folder it names inside its parent
// folder: the parent is opened as a folder that is not a link (it must exist), the leaf is made
// with one mkdirat there, and a leaf that already stands there must be a folder, not a link to
// one. The Russian reason, naming the path, when any of it fails. Blocking; any thread.
[[nodiscard]] std::expected<void, std::string> make_audio_files_folder(const std::filesystem::path& folder);

}  // namespace ks_daw::session_files
