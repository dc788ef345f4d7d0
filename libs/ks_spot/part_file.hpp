// ks_spot/part_file.hpp: creating the file a render or an export is written into, inside a folder
// that other accounts may be able to write too ("Audio Files" of a shared session). The folder is
// held by descriptor from its opening to the final name, so a folder renamed or replaced
// meanwhile is not followed: the file stays in, and takes its name in, the folder that was
// opened. The file is created there exclusively, so neither a link planted under its name nor a
// file that holds the name is ever opened; and only the file this process created is ever
// removed again. While it exists under its part name, the installed part journal
// (part_journal.hpp) remembers it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "ks_core/durable_file.hpp"

namespace ks_spot::part_file {

// A folder opened as such; a link at the path itself is refused (ELOOP, or ENOTDIR).
class Folder {
 public:
  [[nodiscard]] static std::expected<Folder, std::error_code> open(const std::filesystem::path& path);
  // A folder the user chose (the export folder), which may be a link: its path is resolved at the
  // opening (ENOENT when missing, ENOTDIR when not a folder), and path() is the resolved one.
  [[nodiscard]] static std::expected<Folder, std::error_code> open_chosen(const std::filesystem::path& path);
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// A file this process created under `name` in a folder, open for writing.
class PartFile {
 public:
  // Creates `name` (one path component) with O_CREAT | O_EXCL | O_NOFOLLOW: EEXIST when anything
  // holds the name, a link (dangling too) included. `mode` before the umask.
  [[nodiscard]] static std::expected<PartFile, std::error_code> create(const Folder& folder, std::string name,
                                                                       mode_t mode = 0666);
  // Closes the file, leaving it where it is.
  ~PartFile();
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] ks_core::durable_file::FileId id() const noexcept { return {dev_, ino_}; }

  // Whether `name` in the folder is this file itself (not a link to it, nor another file).
  [[nodiscard]] bool is_named(const Folder& folder, std::string_view name) const;
  // Closes the file; the error of the close, if any.
  std::error_code close();
  // Removes `name` from the folder when it still is this file, and nothing else; the journal
  // forgets the file when its part name no longer holds it.
  void unlink_if_ours(const Folder& folder, std::string_view name) const;
  // Gives the finished file the name `final_name` in the held folder with no_replace::move_durably
  // (never over an existing file, every step relative to the folder's descriptor). When its part
  // name had been replaced meanwhile, nothing is moved or removed and the claim fails with EEXIST.
  // Otherwise move_durably's errors; the journal forgets the file once its part name is gone.
  [[nodiscard]] std::expected<void, std::error_code> claim(const Folder& folder, std::string_view final_name) const;

 private:
  void forget_if_gone(const Folder& folder) const;
  PartFile(int fd, std::string name, dev_t dev, ino_t ino) : fd_(fd), name_(std::move(name)), dev_(dev), ino_(ino) {}
  int fd_ = -1;
  std::string name_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace ks_spot::part_file
