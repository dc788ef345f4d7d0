// ks_spot/part_journal.hpp: the part files in flight, remembered across a crash. A render or an
// export writes into a ".ks-part" file in a folder the program does not own (a session's "Audio
// Files", the export folder); when the process is killed meanwhile, nothing else would ever find
// that file again. Each part file is recorded here with its device and inode while it exists, and
// the next start removes those still there. The program installs one journal, in its data folder,
// at start; without one nothing is recorded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ks_core/durable_file.hpp"

namespace ks_spot::part_journal {

// A journal file: one line per part file, rewritten whole (ks_core::durable_file::replace, so a
// crash leaves the earlier list or the new one) on every change. Any thread; one mutex.
//
// Two running copies of the program may share a data folder: the file "<journal>.lock" beside it
// keeps them apart. Every journal holds a shared lock on it from its construction to its end (a
// killed process loses it), a sweep runs only when it can take that lock alone, and every change
// is read, merged and written back under a second, exclusive lock, so that one copy's records
// never erase the other's.
class Journal {
 public:
  // One record: a part file's path and its device and inode.
  struct Entry {
    std::filesystem::path path;
    ks_core::durable_file::FileId id;
  };

  explicit Journal(std::filesystem::path file);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Records the part file `id` created at `path`. A failed write is logged at WARN and the part
  // file goes on without its record. Costs one durable replace of the journal file.
  void add(const std::filesystem::path& path, ks_core::durable_file::FileId id);
  // Forgets the part file `id` (claimed or removed); nothing for one not recorded. Same cost.
  void remove(ks_core::durable_file::FileId id);

  // For the start: removes every part file the journal file records, except those this process
  // recorded itself, whose name still holds that very file (a file that took its name since is
  // left alone). A record whose folder cannot be opened (a drive not mounted) or whose file is
  // not known to be gone or would not be removed is kept for a later start; the others are
  // dropped. Returns how many it removed; nothing, having removed nothing, while another running
  // copy holds the journal (its part files, and whatever else it writes, are in flight, not left
  // over) or when the lock file will not open. A missing or damaged journal file counts as empty;
  // lines that do not read are dropped.
  std::optional<std::size_t> sweep();

  [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }

 private:
  // All three hold mutex_. A change reads the journal file, drops `dropped` and writes back the
  // other copies' records with this one's; a file that is there but will not read is left as it
  // is. The write: `recorded` and `also` but for this copy's records, then entries_.
  void open_lock_locked();
  void change_locked(std::optional<ks_core::durable_file::FileId> dropped);
  void write_merged_locked(const std::vector<Entry>& recorded, std::span<const Entry> also);

  const std::filesystem::path file_;
  std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_: this journal's own records
  int lock_fd_ = -1;            // guarded by mutex_: "<journal>.lock", or -1 when it would not open
  bool lock_warned_ = false;    // guarded by mutex_
};

// Puts `journal` in place for every part file created from now on (nullptr: none) and returns
// the one that was in place. The journal must outlive every part file created meanwhile.
Journal* install(Journal* journal) noexcept;
[[nodiscard]] Journal* installed() noexcept;

}  // namespace ks_spot::part_journal
