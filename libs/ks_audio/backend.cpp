// What both backends share.
#include "ks_audio/backend.hpp"

#include <mutex>
#include <unordered_set>

#include "ks_core/log.hpp"

namespace ks_audio::detail {

void warn_once(const std::filesystem::path& path, std::uint64_t packets, std::uint64_t frames) {
  static std::mutex mutex;
  static std::unordered_set<std::string> told;
  {
    const std::lock_guard lock(mutex);
    if (told.size() >= 4096) told.clear();
    if (!told.insert(path.native()).second) return;
  }
  ks_core::log::warn("ks_audio::decode", "повреждённые пакеты пропущены, их место читается тишиной",
                     {{"path", path}, {"packets", packets}, {"frames", frames}});
}

}  // namespace ks_audio::detail
