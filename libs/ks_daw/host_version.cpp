/*
 * Formats a host version as dotted text, leaving out a revision of 0.
 */
#include "ks_daw/host_version.hpp"

#include <fmt/format.h>

namespace ks_daw {

std::string display(const HostVersion& v) {
  if (v.revision == 0) return fmt::format("{}.{}", v.major, v.minor);
  return fmt::format("{}.{}.{}", v.major, v.minor, v.revision);
}

}  // namespace ks_daw
