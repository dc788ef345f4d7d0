#include "ks_index/library/volume.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "ks_index/library/libraries.hpp"

namespace ks_index::volume {

std::optional<Volume> NoVolumes::volume_of(const std::filesystem::path&) const { return std::nullopt; }

std::vector<Volume> NoVolumes::mounted() const { return {}; }

std::optional<std::filesystem::path> inside(const std::filesystem::path& mount, std::string_view relative) {
  if (relative.empty()) {
    if (mount.native().find('\0') != std::string::npos) return std::nullopt;
    return mount;
  }
  return library::join_relative(mount, relative);
}

}  // namespace ks_index::volume

namespace ks_index::db {
namespace {

namespace fs = std::filesystem;
using ks_core::model::LibraryId;
using volume::RootState;

constexpr std::string_view kTarget = "ks_index::volume";

// A NUL byte cuts a path short at the system call, so that it would name another folder: such a
// path is never looked at.
bool is_folder(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::is_directory(path, ec);
}

fs::path real_or_given(const fs::path& path) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  if (ec) return path;
  return real;
}

// The components of `root` after those of `mount`, joined with "/" ("" when they are the same
// folder); none when `root` does not lie at or below `mount`. Compared component by component,
// so "/Volumes/SFX 1" is not below "/Volumes/SFX". Empty components (a trailing separator of a
// path that did not resolve) are skipped on both sides.
std::optional<std::string> path_below(const fs::path& root, const fs::path& mount) {
  auto it = root.begin();
  const auto skip_empty = [&] {
    while (it != root.end() && it->empty()) ++it;
  };
  for (const auto& part : mount) {
    if (part.empty()) continue;
    skip_empty();
    if (it == root.end() || *it != part) return std::nullopt;
    ++it;
  }
  std::string below;
  for (; it != root.end(); ++it) {
    if (it->empty()) continue;
    if (!below.empty()) below += '/';
    // The bytes as on disk (not normalised): the path is joined to a mount point again later.
    below += ks_core::text::path_text(*it);
  }
  return below;
}

}  // namespace

std::expected<RootState, IndexError> Index::check_root(LibraryId id, const volume::Volumes& volumes) {
  std::optional<std::vector<volume::Volume>> mounted;
  return check_one(id, volumes, mounted);
}

std::expected<std::vector<std::pair<LibraryId, RootState>>, IndexError> Index::check_roots(
    const volume::Volumes& volumes) {
  const auto all = libraries();
  if (!all) return std::unexpected(all.error());
  std::optional<std::vector<volume::Volume>> mounted;
  std::vector<std::pair<LibraryId, RootState>> out;
  out.reserve(all->size());
  for (const auto& lib : *all) {
    auto state = check_one(lib.id, volumes, mounted);
    if (!state) return std::unexpected(state.error());
    out.emplace_back(lib.id, std::move(*state));
  }
  return out;
}

std::expected<RootState, IndexError> Index::check_one(LibraryId id, const volume::Volumes& volumes,
                                                      std::optional<std::vector<volume::Volume>>& mounted) {
  const auto found = library(id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(IndexError::library_not_found(id));
  const auto& lib = **found;
  const fs::path root(lib.root_path);

  if (is_folder(root)) {
    const auto vol = volumes.volume_of(root);
    if (!vol) return RootState::present();
    const auto real_root = real_or_given(root);
    const auto real_mount = real_or_given(vol->mount);
    const auto below = path_below(real_root, real_mount);
    if (!below) {
      ks_core::log::debug(kTarget, "корень вне точки монтирования", {{"root", real_root}, {"mount", real_mount}});
      return RootState::present();
    }
    // Written on every check: cheaper than reading first, and the values are small.
    if (auto r = statement::execute(conn_, "UPDATE libraries SET volume_id = ?2, volume_path = ?3 WHERE id = ?1", id,
                                    vol->id, *below);
        !r)
      return std::unexpected(r.error());
    // The offline flag stays as it is: the next scan clears it.
    return RootState::present();
  }

  if (lib.volume_id && lib.volume_path) {
    if (!mounted) mounted = volumes.mounted();
    for (const auto& vol : *mounted) {
      if (vol.id != *lib.volume_id) continue;
      // A stored path that would leave the volume is treated as not there.
      const auto candidate = volume::inside(vol.mount, *lib.volume_path);
      if (!candidate || !is_folder(*candidate)) continue;
      auto to = library::normalize_root(*candidate);
      if (to == lib.root_path) continue;
      const auto owner = library_by_root(to);
      if (!owner) return std::unexpected(owner.error());
      if (*owner) {
        ks_core::log::warn(kTarget, "переподключение: на месте уже другая библиотека", {{"to", to}});
        continue;
      }
      if (auto moved = relocate_library(id, lib.root_path, to); !moved) return std::unexpected(moved.error());
      ks_core::log::info(kTarget, "библиотека найдена на другом пути",
                         {{"library", id}, {"from", lib.root_path}, {"to", to}});
      return RootState::relocated(lib.root_path, std::move(to));
    }
  }

  if (!lib.offline)
    if (auto r = set_library_offline(id, true); !r) return std::unexpected(r.error());
  return RootState::missing();
}

std::expected<void, IndexError> Index::relocate_library(LibraryId id, std::string_view old_root,
                                                        std::string_view new_root) {
  auto tx = statement::checked(ks_sqlite::Transaction::write(conn_));
  if (!tx) return std::unexpected(tx.error());
  {
    auto stmt = statement::checked(conn_.prepare("UPDATE libraries SET root_path = ?2, offline = 0 WHERE id = ?1"));
    if (!stmt) return std::unexpected(stmt.error());
    const auto changed = statement::execute(*stmt, id, new_root);
    if (!changed) return std::unexpected(changed.error());
    // Without the library the stars and history of that root belong to nobody being moved.
    if (*changed == 0) return std::unexpected(IndexError::library_not_found(id));  // the guard rolls back
  }
  if (auto r = statement::execute(conn_, "UPDATE files SET offline = 0 WHERE library_id = ?1 AND offline <> 0", id); !r)
    return std::unexpected(r.error());
  if (auto r = statement::execute(conn_, "UPDATE history_listens SET library_root = ?2 WHERE library_root = ?1",
                                  old_root, new_root);
      !r)
    return std::unexpected(r.error());
  if (auto r = statement::execute(conn_, "UPDATE history_spots SET library_root = ?2 WHERE library_root = ?1", old_root,
                                  new_root);
      !r)
    return std::unexpected(r.error());
  // A star left at the new root (stars outlive a removed library) would collide with the moved
  // one on the key and fail every relocation of this library; that file is starred there
  // already, so the old row goes instead.
  if (auto r = statement::execute(conn_, "UPDATE OR IGNORE stars SET library_root = ?2 WHERE library_root = ?1",
                                  old_root, new_root);
      !r)
    return std::unexpected(r.error());
  if (auto r = statement::execute(conn_, "DELETE FROM stars WHERE library_root = ?1 AND ?1 <> ?2", old_root, new_root);
      !r)
    return std::unexpected(r.error());
  // A cover picture inside the old root moves with it; one elsewhere stays.
  for (const std::string_view column : {"user_path", "auto_path"}) {
    const auto sql = fmt::format(
        "UPDATE covers SET {0} = ?3 || substr({0}, length(?2) + 1)\n"
        "WHERE library_id = ?1 AND substr({0}, 1, length(?2) + 1) = ?2 || '/'",
        column);
    if (auto r = statement::execute(conn_, sql, id, old_root, new_root); !r) return std::unexpected(r.error());
  }
  if (auto c = statement::checked(tx->commit()); !c) return std::unexpected(c.error());
  return {};
}

}  // namespace ks_index::db
