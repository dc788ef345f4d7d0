/*
 * Moves a file to a name that must not exist yet, leaving the move itself to
 * ks_core::durable_file. The path versions first open both folders and note which file the old
 * name holds, then go on by descriptor; the descriptor version gets all this from its caller. The
 * moves share one atomic pointer to the table of system calls, read anew for each move.
 */
#include "ks_spot/no_replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace ks_spot::no_replace {
namespace {

namespace durable = ks_core::durable_file;

std::atomic<const FsCalls*> g_calls{&durable::system_calls()};

std::unexpected<std::error_code> failed(int e) { return std::unexpected(std::error_code(e, std::generic_category())); }

bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

struct Dir {
  int fd = -1;
  // A bare file name has an empty parent path, which open would refuse, so "." is opened for it.
  explicit Dir(const std::filesystem::path& file)
      : fd(::open((file.has_parent_path() ? file.parent_path() : std::filesystem::path(".")).c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (fd >= 0) ::close(fd);
  }
};

template <bool Durably>
std::expected<void, std::error_code> move_paths(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A NUL would cut the path short at c_str(), naming another file; a path such as "dir/" has no
  // last component to move.
  if (has_nul(from) || has_nul(to) || !from.has_filename() || !to.has_filename()) return failed(EINVAL);
  const Dir from_dir(from), to_dir(to);
  if (from_dir.fd < 0 || to_dir.fd < 0) return failed(errno);
  const std::string from_name = from.filename().native(), to_name = to.filename().native();
  // The identity is taken through the held folder and passed on, so the move can tell this file
  // from another that takes its name later.
  const auto ours = durable::regular_file_at(from_dir.fd, from_name.c_str());
  if (!ours) return failed(ENOENT);
  if constexpr (Durably) return durable::move_durably(from_dir.fd, from_name, to_dir.fd, to_name, *ours, calls());
  else return durable::move_no_replace(from_dir.fd, from_name, to_dir.fd, to_name, *ours, calls());
}

}  // namespace

const FsCalls& system_calls() noexcept { return durable::system_calls(); }

// Null is mapped to the system's table, so g_calls never holds null and calls() can dereference
// it. Only the pointer is stored: the table must outlive its use.
const FsCalls* set_calls(const FsCalls* c) noexcept { return g_calls.exchange(c ? c : &durable::system_calls()); }

const FsCalls& calls() noexcept { return *g_calls.load(); }

std::expected<void, std::error_code> move_durably(int from_dir, std::string_view from, int to_dir, std::string_view to,
                                                  durable::FileId ours) {
  return durable::move_durably(from_dir, from, to_dir, to, ours, calls());
}

std::expected<void, std::error_code> move(const std::filesystem::path& from, const std::filesystem::path& to) {
  return move_paths<false>(from, to);
}

std::expected<void, std::error_code> move_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  return move_paths<true>(from, to);
}

}  // namespace ks_spot::no_replace
