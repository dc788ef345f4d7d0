/*
 * Creates a file in a folder held open, remembers its device and inode, and later renames or
 * removes it only if the name still leads to that same file. A caller opens a Folder, creates a
 * PartFile in it, writes through fd() and ends with claim or unlink_if_ours, passing the same
 * Folder, since the names are resolved against its descriptor. An installed journal is told of the
 * file at creation and again once its part name no longer holds it.
 */
#include "ks_spot/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ks_spot/no_replace.hpp"
#include "ks_spot/part_journal.hpp"

namespace ks_spot::part_file {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::expected<Folder, std::error_code> Folder::open(const std::filesystem::path& path) {
  if (has_nul(path.native())) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return Folder(fd, path);
}

std::expected<Folder, std::error_code> Folder::open_chosen(const std::filesystem::path& path) {
  if (has_nul(path.native())) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec);
  // The resolved path goes through open, which follows no link in the last component, so a folder
  // swapped for a link after canonical is refused.
  return open(resolved);
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so only one of the two objects closes the descriptor.
Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

std::expected<PartFile, std::error_code> PartFile::create(const Folder& folder, std::string name, mode_t mode) {
  // A slash would let openat leave the held folder, and a NUL would cut the name short.
  if (name.empty() || has_nul(name) || name.find('/') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // The error is saved first because close and unlinkat may overwrite errno.
    const auto ec = last_error();
    ::close(fd);
    // The file is ours but cannot be told apart from a stranger's later: only the fresh name goes.
    ::unlinkat(folder.fd(), name.c_str(), 0);
    return std::unexpected(ec);
  }
  // This has to come before the return below, which moves name away.
  if (auto* journal = part_journal::installed()) journal->add(folder.path() / name, ks_core::durable_file::id_of(st));
  return PartFile(fd, std::move(name), st.st_dev, st.st_ino);
}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

PartFile::PartFile(PartFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)), dev_(other.dev_), ino_(other.ino_) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

bool PartFile::is_named(const Folder& folder, std::string_view name) const {
  const std::string n(name);
  struct stat st{};
  if (::fstatat(folder.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Inode numbers are unique only within one file system, so the device is compared too.
  return S_ISREG(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
}

std::error_code PartFile::close() {
  if (fd_ < 0) return {};
  // The descriptor is given up before the close, so even after a failed close the destructor
  // doesn't close a number that may by then belong to another file.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return last_error();
  return {};
}

void PartFile::forget_if_gone(const Folder& folder) const {
  if (auto* journal = part_journal::installed(); journal && !is_named(folder, name_)) journal->remove(id());
}

void PartFile::unlink_if_ours(const Folder& folder, std::string_view name) const {
  (void)ks_core::durable_file::unlink_if(folder.fd(), std::string(name).c_str(), id());
  forget_if_gone(folder);
}

// Uses the stored name and identity, not fd_, so it can be called after close().
std::expected<void, std::error_code> PartFile::claim(const Folder& folder, std::string_view final_name) const {
  auto moved = no_replace::move_durably(folder.fd(), name_, folder.fd(), final_name, id());
  // Runs after a failed move as well: if the file still has its part name, its record stays and a
  // later sweep can find it.
  forget_if_gone(folder);
  return moved;
}

}  // namespace ks_spot::part_file
