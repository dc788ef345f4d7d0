/*
 * Looks a developer variable up in the environment and applies the build kind only after the
 * match, so a release build can still report the switch it refuses.
 */
#include "start/release.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "ks_core/log.hpp"
#include "ks_core/text.hpp"

namespace kestrun::release {

bool env_switch(BuildKind build, std::string_view name, std::initializer_list<std::string_view> accepted) {
  // getenv needs a terminated string, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  // The null test stays first: a string_view built from null is undefined behaviour.
  const bool asked = value != nullptr && ks_core::text::is_valid_utf8(value) &&
                     std::find(accepted.begin(), accepted.end(), std::string_view(value)) != accepted.end();
  if (build == BuildKind::development) return asked;
  if (asked)
    ks_core::log::warn("kestrun::release", "переменная разработчика в релизной сборке не действует",
                       {{"variable", name}});
  return false;
}

bool env_switch(std::string_view name, std::initializer_list<std::string_view> accepted) {
  return env_switch(kBuildKind, name, accepted);
}

}  // namespace kestrun::release
