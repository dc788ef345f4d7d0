// state/cache_keys.hpp: keeps the sketch store's keys in step with the catalogue. A file of a library
// whose volume is known is keyed by the volume's id and its path inside the volume, so a drive
// mounted under another path keeps its sketches. `sync` registers those roots with the audio
// side's identity table; `adopt_once` moves a store from path keys to those keys once;
// `rekey_new_volumes` moves the sketches of libraries that have just gained a volume.
//
// Every function runs on the caller's thread with the caller's own catalogue connection; the
// identity table and the sketch store carry their own locks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks_audio/store.hpp"
#include "ks_core/model.hpp"

namespace ks_index::db {
class Index;
}

namespace kestrun::cache_keys {

using ks_audio::store::KeyPair;

// The report of the one-time move to stable keys.
struct Adopted {
  std::uint64_t files = 0;    // pairs offered
  std::uint64_t moved = 0;    // sketches re-keyed
  std::uint64_t took_ms = 0;  // elapsed
  // "Adopted { files: 3, moved: 2, took_ms: 0 }"
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Adopted&, const Adopted&) = default;
};

// The stable name of the library's root; none unless both its volume id and volume path are known.
[[nodiscard]] std::optional<std::string> stable_name(const ks_core::model::Library& library);

// Registers (root path, stable name) of every library that has one, replacing the previous
// roots. A catalogue error logs WARN "корни библиотек для кеша не прочитаны" and leaves the
// registered roots as they were.
void sync(ks_index::db::Index& index);

// The re-key pair of one file of a library rooted at `root` (trailing "/" ignored) with that
// stable name: none unless the path lies strictly below the root.
[[nodiscard]] std::optional<KeyPair> stable_pair(std::string_view root, std::string_view name, std::string path_text);

// (absolute path text, stable name + "/" + the path below the root) for every file of the
// libraries that have a stable name. A file not below its root (or equal to it) gives no pair;
// a library whose files cannot be read is skipped.
[[nodiscard]] std::vector<KeyPair> file_names(ks_index::db::Index& index,
                                              std::span<const ks_core::model::Library> libraries);

// Moves a store still on path keys to stable keys and logs INFO "эскизы переведены на ключи
// «том + путь»" {adopted}. None when the store already uses stable keys or the libraries cannot
// be read. The caller serialises calls (AppState::adopt_cache_keys).
std::optional<Adopted> adopt_once(ks_index::db::Index& index, const ks_audio::store::SketchStore& store);

// Re-keys the sketches of the libraries that have a stable name now but had none in `before`
// (or were not in it). Catalogue errors change nothing.
void rekey_new_volumes(ks_index::db::Index& index, const ks_audio::store::SketchStore& store,
                       std::span<const ks_core::model::Library> before);

// The paths of every catalogued file, library by library; the first catalogue error answers
// its display text.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> library_paths(ks_index::db::Index& index);

}  // namespace kestrun::cache_keys
