// ks_audio/identity.hpp: the stable identity of a sound file's path, so that derived data stays
// valid when a library's disk is mounted elsewhere. The application registers one root per
// library with a known volume (named by volume_name); a path under a root is identified by the
// root's name and the rest of the path, any other path by itself. All functions are safe from
// any thread: identity takes a shared lock, set_roots an exclusive one.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks_audio::identity {

// "vol:" + volume_id + ":" when the path inside the volume is empty once every "/" is trimmed
// from both of its ends, else "vol:" + volume_id + ":/" + the trimmed path.
[[nodiscard]] std::string volume_name(std::string_view volume_id, std::string_view path_in_volume);

// Replaces the process-wide roots by `pairs` of (root path, name). Trailing "/" are removed
// from each root and roots left empty are dropped; the longest root is tried first; of equal
// roots the one given first is kept.
void set_roots(std::vector<std::pair<std::string, std::string>> pairs);

// name + "/" + the rest, for the longest root that `path` continues with "/"; else `path`.
[[nodiscard]] std::string identity(std::string_view path);

}  // namespace ks_audio::identity
