/*
 * Checks a session path against the disk and makes the one folder the audio files go into. Both
 * entry points test the form of the path first, then ask the system, and stop at the first failure
 * with a Russian reason that quotes the path. check_session_file only reads, and wraps its reason
 * in a DawError for GetSessionPath; make_audio_files_folder changes the disk and returns the bare
 * text.
 */
#include "ks_daw/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <system_error>

#include "ks_core/text.hpp"
#include "ks_daw/protools/commands.hpp"

namespace ks_daw::session_files {

namespace {

namespace commands = protools::commands;

DawError refused(std::string message) {
  return DawError::bad_response(std::move(message), commands::name(commands::get_session_path),
                                commands::get_session_path);
}

std::string quoted(const std::filesystem::path& path) { return "«" + ks_core::text::path_text(path) + "»"; }

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

// Closes the folder's descriptor at the end of the scope.
class Fd {
 public:
  // Takes ownership of the descriptor, and may be given the -1 of a failed open, which the
  // destructor skips. Copying is deleted because two owners would close the same number twice.
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Something must precede the extension: ".ptx" alone is refused, "a.PTX" passes. Only A to Z are
// folded, so the locale plays no part.
bool is_session_name(std::string_view name) {
  constexpr std::string_view kExtension = ".ptx";
  if (name.size() <= kExtension.size()) return false;
  const auto tail = name.substr(name.size() - kExtension.size());
  for (std::size_t i = 0; i < kExtension.size(); ++i) {
    const char c = tail[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kExtension[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<void, DawError> check_session_file(std::string_view path, uid_t owner) {
  const std::filesystem::path file{std::string(path)};
  if (!file.is_absolute()) return std::unexpected(refused("путь сессии не абсолютный: " + quoted(file)));
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0)
    return std::unexpected(refused("файл сессии не найден: " + quoted(file) + ": " + reason(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused("путь сессии ведёт не к обычному файлу: " + quoted(file)));
  // Any file of the user's would otherwise do (~/.bashrc), and the render would make its folder
  // beside it.
  if (!is_session_name(file.filename().native()))
    return std::unexpected(refused("файл сессии не «.ptx»: " + quoted(file)));
  if (st.st_uid != owner)
    return std::unexpected(
        refused("файл сессии чужой (владелец uid " + std::to_string(st.st_uid) + "): " + quoted(file)));
  return {};
}

std::expected<void, std::string> make_audio_files_folder(const std::filesystem::path& folder) {
  // "/s/Audio Files" splits into "/s" and "Audio Files". A trailing slash leaves an empty leaf,
  // which the next test refuses along with "." and "..".
  const auto parent = folder.parent_path();
  const auto leaf = folder.filename();
  if (!folder.is_absolute() || parent.empty() || leaf.empty() || leaf == "." || leaf == "..")
    return std::unexpected("не папка файлов сессии: " + quoted(folder));
  // The open descriptor pins the parent, so mkdirat and fstatat below act in the same folder even
  // if its path is renamed in between.
  const Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected("папка сессии не открыта: " + quoted(parent) + ": " + reason(errno));
  // An existing leaf is no failure here, since a session's folder may already be there; what it
  // really is gets settled by the fstatat below. The mode 0777 is still narrowed by the process's
  // umask.
  if (::mkdirat(dir.get(), leaf.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected("папка не создана: " + quoted(folder) + ": " + reason(errno));
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW a link to a folder would report the folder's own type and pass the
  // S_ISDIR test.
  if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected("папка не найдена: " + quoted(folder) + ": " + reason(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("на месте папки стоит не папка: " + quoted(folder));
  return {};
}

}  // namespace ks_daw::session_files
