#include "ks_index/volume.hpp"

namespace ks_index::volume {

std::optional<Volume> NoVolumes::volume_of(const std::filesystem::path&) const { return std::nullopt; }

std::vector<Volume> NoVolumes::mounted() const { return {}; }

std::filesystem::path inside(const std::filesystem::path& mount, std::string_view relative) {
  std::filesystem::path out = mount;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const auto segment = relative.substr(0, slash);
    // A segment never holds "/", so appending it can never replace the mount point.
    if (!segment.empty()) out /= segment;
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace ks_index::volume
