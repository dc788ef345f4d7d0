/*
 * Pairs the files of catalogued libraries with names built from their volume, and hands those
 * pairs to the sketch store or the libraries' roots to the audio side's identity table.
 * stable_name decides whether a library takes part at all. sync passes on its root, while
 * adopt_once and rekey_new_volumes go through file_names, which expands a library file by file
 * with stable_pair. Nothing is kept here between calls.
 */
#include "state/cache_keys.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ks_audio/identity.hpp"
#include "ks_core/clock.hpp"
#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/db.hpp"

namespace kestrun::cache_keys {

namespace {

constexpr std::string_view kTarget = "kestrun::cache_keys";

using ks_core::model::Library;

}  // namespace

std::string Adopted::debug() const {
  return fmt::format("Adopted {{ files: {}, moved: {}, took_ms: {} }}", files, moved, took_ms);
}

std::optional<std::string> stable_name(const Library& library) {
  if (!library.volume_id || !library.volume_path) return std::nullopt;
  return ks_audio::identity::volume_name(*library.volume_id, *library.volume_path);
}

void sync(ks_index::db::Index& index) {
  auto libraries = index.libraries();
  if (!libraries) {
    ks_core::log::warn(kTarget, "корни библиотек для кеша не прочитаны", {{"error", libraries.error().display()}});
    return;
  }
  std::vector<std::pair<std::string, std::string>> roots;
  for (const auto& library : *libraries)
    if (auto name = stable_name(library)) roots.emplace_back(library.root_path, std::move(*name));
  // Reached with an empty list too, so a library that has lost its volume does not stay
  // registered.
  ks_audio::identity::set_roots(std::move(roots));
}

// With root "/Volumes/A/" and name "v", the root is trimmed to "/Volumes/A" and "/Volumes/A/x.wav"
// gives "v/x.wav". "/Volumes/AB/x.wav" shares the prefix but fails the separator check. A root of
// "/" trims to nothing, so an absolute path still passes.
std::optional<KeyPair> stable_pair(std::string_view root, std::string_view name, std::string path_text) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // Only a file strictly below the root: "<root>/" and at least one more byte.
  if (path_text.size() <= root.size() + 1 || !path_text.starts_with(root) || path_text[root.size()] != '/')
    return std::nullopt;
  // Built before path_text is moved into the pair, since it copies from that string.
  std::string stable = std::string(name) + "/" + path_text.substr(root.size() + 1);
  return KeyPair{std::move(path_text), std::move(stable)};
}

std::vector<KeyPair> file_names(ks_index::db::Index& index, std::span<const Library> libraries) {
  std::vector<KeyPair> pairs;
  for (const auto& library : libraries) {
    const auto name = stable_name(library);
    if (!name) continue;
    auto paths = index.library_file_paths(library.id);
    if (!paths) continue;
    for (const auto& path : *paths)
      if (auto pair = stable_pair(library.root_path, *name, ks_core::text::path_text(path)))
        pairs.push_back(std::move(*pair));
  }
  return pairs;
}

std::optional<Adopted> adopt_once(ks_index::db::Index& index, const ks_audio::store::SketchStore& store) {
  if (store.key_scheme() >= 1) return std::nullopt;
  const std::uint64_t started = ks_core::clock::monotonic_ms();
  auto libraries = index.libraries();
  if (!libraries) return std::nullopt;
  const auto pairs = file_names(index, *libraries);
  const std::uint64_t moved = store.adopt_stable_keys(pairs);
  const std::uint64_t now = ks_core::clock::monotonic_ms();
  // The difference is unsigned and would wrap to a huge number if the second reading were lower,
  // so that case reports 0.
  const Adopted adopted{pairs.size(), moved, now >= started ? now - started : 0};
  ks_core::log::info(kTarget, "эскизы переведены на ключи «том + путь»", {{"adopted", adopted.debug()}});
  return adopted;
}

void rekey_new_volumes(ks_index::db::Index& index, const ks_audio::store::SketchStore& store,
                       std::span<const Library> before) {
  auto now = index.libraries();
  if (!now) return;
  std::vector<Library> kept;
  for (auto& library : *now) {
    if (!stable_name(library)) continue;
    // Matched by id, so a library whose root path has changed is still recognised as the same one.
    const auto was = std::find_if(before.begin(), before.end(), [&](const Library& b) { return b.id == library.id; });
    // A library that already had a stable name is left out, even if that name differs now.
    if (was == before.end() || !stable_name(*was)) kept.push_back(std::move(library));
  }
  if (kept.empty()) return;
  (void)store.rekey(file_names(index, kept));
}

std::expected<std::vector<std::filesystem::path>, std::string> library_paths(ks_index::db::Index& index) {
  auto libraries = index.libraries();
  if (!libraries) return std::unexpected(libraries.error().display());
  std::vector<std::filesystem::path> all;
  for (const auto& library : *libraries) {
    auto paths = index.library_file_paths(library.id);
    // All or nothing: one unreadable library discards the paths gathered so far, unlike
    // file_names, which skips it.
    if (!paths) return std::unexpected(paths.error().display());
    all.insert(all.end(), std::make_move_iterator(paths->begin()), std::make_move_iterator(paths->end()));
  }
  return all;
}

}  // namespace kestrun::cache_keys
