/*
 * Turns a path into the key under which its derived data is stored: metadata tells whether the
 * data is still current, and the hashed identity names the files.
 */
#include "ks_audio/cache.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "ks_audio/identity.hpp"
#include "ks_core/text.hpp"

namespace ks_audio::cache {

std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string hex_name(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

Key Key::of(const std::filesystem::path& path) {
  Key key;
  key.path = ks_core::text::path_text(path);
  const auto& native = path.native();
  struct stat st {};
  // A path with an embedded NUL would be cut short by c_str() and stat could describe another
  // file, so it keeps zeros.
  if (native.find('\0') == std::string::npos && ::stat(native.c_str(), &st) == 0) {
    key.size = static_cast<std::uint64_t>(st.st_size);
    key.mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
  }
  key.identity = identity::identity(key.path);
  key.hash = fnv1a64(key.identity);
  return key;
}

}  // namespace ks_audio::cache
