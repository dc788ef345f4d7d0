// ks_audio/cache.hpp: the cache key of a sound file. Derived data (peaks, spectrograms,
// sketches) is found by the hash of the file's stable identity and accepted only while the
// file's size and modification time are unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ks_audio::cache {

// FNV-1a 64 of the bytes: 0xcbf29ce484222325 for no bytes.
[[nodiscard]] std::uint64_t fnv1a64(std::string_view bytes) noexcept;

// The hash as exactly 16 lowercase hexadecimal digits, zero-padded: the stem of a cache file.
[[nodiscard]] std::string hex_name(std::uint64_t hash);

struct Key {
  std::string path;        // the path's bytes as UTF-8, invalid sequences replaced by U+FFFD
  std::string identity;    // identity::identity(path)
  std::uint64_t size = 0;  // bytes; 0 when the file's metadata cannot be read
  std::int64_t mtime = 0;  // whole seconds since 1970 UTC; 0 when unreadable or before 1970
  std::uint64_t hash = 0;  // fnv1a64(identity)

  // Reads the file's metadata following symbolic links. Never fails: a missing file keeps
  // size and mtime 0 and still gets its identity and hash.
  [[nodiscard]] static Key of(const std::filesystem::path& path);

  [[nodiscard]] std::string peaks_file_name() const { return hex_name(hash) + ".kspk"; }
  [[nodiscard]] std::string spectro_file_name() const { return hex_name(hash) + ".kssp"; }

  friend bool operator==(const Key&, const Key&) = default;
};

}  // namespace ks_audio::cache
