// What the backends share.
#include "ks_audio/backend.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "ks_core/log.hpp"

namespace ks_audio::detail {

// Silence playback, positioned reads and damage logging for decoders. The FFmpeg backend calls
// take_waiting before decoding further, so a lost span and the frames after it leave in timeline
// order.
bool take_waiting(std::uint64_t& silence, std::vector<float>& ready, std::uint16_t channels,
                  std::vector<float>& out) {
  constexpr std::uint64_t kSilenceBlock = 16384;
  if (silence > 0) {
    // 40000 silent frames leave as 16384, 16384 and 7232 over three calls.
    const std::uint64_t n = std::min(silence, kSilenceBlock);
    out.assign(static_cast<std::size_t>(n) * channels, 0.0f);
    silence -= n;
    return true;
  }
  if (ready.empty()) return false;
  out.swap(ready);
  // The swap left the caller's old samples here; uncleared, they would be handed out next.
  ready.clear();
  return true;
}

bool BoundsBytes::read_at(std::uint64_t at, std::span<std::uint8_t> out) noexcept {
  const std::int64_t was = file_.tell();
  bool ok = at <= static_cast<std::uint64_t>(INT64_MAX) && file_.seek(static_cast<std::int64_t>(at), SEEK_SET) >= 0;
  for (std::size_t got = 0; ok && got < out.size();) {
    const std::int64_t n = file_.read(out.data() + got, out.size() - got);
    // Short reads continue; end of file or an error fails the whole read, with `out` possibly
    // part-filled.
    ok = n > 0;
    if (ok) got += static_cast<std::size_t>(n);
  }
  file_.seek(was, SEEK_SET);
  return ok;
}

void warn_once(const std::filesystem::path& path, std::uint64_t packets, std::uint64_t frames) {
  static std::mutex mutex;
  static std::unordered_set<std::string> told;
  {
    const std::lock_guard lock(mutex);
    // Bounds the memory; paths told earlier may then be logged again.
    if (told.size() >= 4096) told.clear();
    if (!told.insert(path.native()).second) return;
  }
  ks_core::log::warn("ks_audio::decode", "повреждённые пакеты пропущены, их место читается тишиной",
                     {{"path", path}, {"packets", packets}, {"frames", frames}});
}

}  // namespace ks_audio::detail
