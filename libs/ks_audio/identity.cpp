/*
 * Rewrites paths under a registered root to start with that root's name. Setting the roots
 * replaces the whole table, sorted longest root first, and a lookup takes the first match, so
 * nested roots resolve to the innermost. A reader-writer lock lets lookups run side by side while
 * a replacement waits for them.
 */
#include "ks_audio/identity.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace ks_audio::identity {
namespace {

struct Roots {
  std::shared_mutex mutex;
  std::vector<std::pair<std::string, std::string>> list;  // guarded by mutex
};

Roots& roots() {
  static Roots r;
  return r;
}

}  // namespace

std::string volume_name(std::string_view volume_id, std::string_view path_in_volume) {
  const auto first = path_in_volume.find_first_not_of('/');
  std::string out = "vol:";
  out += volume_id;
  out += ':';
  // An empty path, or one of slashes alone, names the volume itself and ends in the colon.
  if (first == std::string_view::npos) return out;
  const auto last = path_in_volume.find_last_not_of('/');
  out += '/';
  out += path_in_volume.substr(first, last - first + 1);
  return out;
}

void set_roots(std::vector<std::pair<std::string, std::string>> pairs) {
  for (auto& [root, name] : pairs) {
    const auto last = root.find_last_not_of('/');
    // A root of slashes alone becomes empty and is dropped below.
    root.erase(last == std::string::npos ? 0 : last + 1);
  }
  std::erase_if(pairs, [](const auto& p) { return p.first.empty(); });
  // Brings equal roots together in the order given, so unique keeps the first name supplied for
  // each.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
    return a.first < b.first;
  });
  pairs.erase(std::unique(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              pairs.end());
  auto& r = roots();
  std::unique_lock lock(r.mutex);
  r.list = std::move(pairs);
}

std::string identity(std::string_view path) {
  auto& r = roots();
  std::shared_lock lock(r.mutex);
  for (const auto& [root, name] : r.list) {
    // The slash test makes root "/a/b" match "/a/b/c" but not "/a/bc"; the root itself comes back
    // unchanged.
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
      return name + "/" + std::string(path.substr(root.size() + 1));
  }
  return std::string(path);
}

}  // namespace ks_audio::identity
