// ks_index/library/external.hpp: loose files, the audio files the user opens or drops from anywhere on
// disk during one run. Each gets a negative file id and a SoundFile built from its header, so the
// rest of the program treats it like a catalogued sound; nothing of it reaches the catalogue, and
// the registry starts empty at every start.
//
//   auto file = loose.open(dropped_path);
//   if (!file) problems.push_back(file.error());  // a wire text, ready for the page
//
// One registry serves every thread: open() and the readers may be called from any thread at
// once. A header is read outside the registry's lock, so a file on a sleeping share holds up only
// the caller that opened it; two callers opening the same new file at once may both read it, and
// the first to finish registers it: both get that one entry and id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "ks_core/model.hpp"
#include "ks_media/meta.hpp"

namespace ks_index::external {

inline constexpr std::size_t kMaxFiles = 20;

class ExternalFiles {
 public:
  struct Entry {
    std::filesystem::path canonical;
    ks_core::model::SoundFile file;
  };
  // Reads one file's header and tags; called outside the lock, maybe on several threads at once.
  using HeaderReader = std::function<meta::FileFacts(const std::filesystem::path&)>;

  // `read_header` is meta::read; tests hand in one that can be held.
  explicit ExternalFiles(HeaderReader read_header = meta::read);

  // Opens one loose file and returns a copy of its SoundFile. The path is resolved to its
  // canonical form first; a file already held (whatever path led to it) moves to the front and
  // comes back unchanged, without reading it again. A new file is read (header and status), gets
  // the next id (-1, -2, …; never handed out twice) and goes to the front; the oldest entry beyond
  // the twentieth is dropped, and opening it later reads it anew under a fresh id.
  //
  // The error is the wire text of a coded message:
  //   "external.unreadable" {path: as given}   the path does not resolve (missing, unreachable,
  //                                             or holding a NUL byte: refused before any system call)
  //   "external.notFile"    {path: canonical}  not a regular file
  //   "external.unsupported" {path: canonical, ext: lower-cased, maybe empty}  not an audio format
  //   "external.unreadable" {path: canonical}  the header or the file's status cannot be read
  //                                             (an unreadable header also logs a warning)
  // A failed open changes nothing.
  [[nodiscard]] std::expected<ks_core::model::SoundFile, std::string> open(const std::filesystem::path& path);

  // A copy of the held files, the most recently opened or re-opened first.
  [[nodiscard]] std::deque<Entry> files() const;
  // The id handed out last; 0 before the first.
  [[nodiscard]] std::int64_t next_id() const;

 private:
  const HeaderReader read_header_;  // set once, then read-only
  mutable std::mutex mutex_;
  std::deque<Entry> files_;   // under mutex_
  std::int64_t next_id_ = 0;  // under mutex_
};

}  // namespace ks_index::external
