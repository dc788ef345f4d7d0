/*
 * Walks each pack depth first within one task of a parallel TBB loop, opening entries relative to
 * their parent's descriptor, and adds the packs' counts into one atomic total; what cannot be
 * opened counts as zero.
 */
#include "stat_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

#include <tbb/parallel_for.h>

namespace ks_index::bench {
namespace {

// Lists every folder below `dirfd` and takes the status of every entry without following links;
// returns the regular files seen. Closes `dirfd`.
std::size_t stat_walk(int dirfd) {
  DIR* dir = ::fdopendir(dirfd);
  // fdopendir takes over the descriptor only on success, when closedir closes it; after a failure
  // it must be closed here.
  if (dir == nullptr) {
    ::close(dirfd);
    return 0;
  }
  std::size_t files = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) ++files;
    if (!S_ISDIR(st.st_mode)) continue;
    const int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) files += stat_walk(sub);
  }
  ::closedir(dir);
  return files;
}

}  // namespace

std::size_t parallel_stat_walk(const std::vector<std::filesystem::path>& packs) {
  std::atomic<std::size_t> seen{0};
  tbb::parallel_for(std::size_t{0}, packs.size(), [&](std::size_t i) {
    const int fd = ::open(packs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Relaxed order is enough, because parallel_for returns only after its loop has finished.
    if (fd >= 0) seen.fetch_add(stat_walk(fd), std::memory_order_relaxed);
  });
  return seen.load();
}

}  // namespace ks_index::bench
