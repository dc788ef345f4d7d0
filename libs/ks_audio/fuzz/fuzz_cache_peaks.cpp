// Arbitrary bytes as a peaks cache file. The key is taken from the file itself and the payload
// length and CRC are set to match, so the fuzzer reaches the level and colour parsing instead
// of stopping at the checksum. A file that reads must be self-consistent.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "ks_audio/cache_file.hpp"

namespace {

std::uint64_t get(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{b[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> file(data, data + size);
  ks_audio::cache::Key key;
  if (file.size() >= 70) {
    const auto n = get(file, 66, 4);
    if (n <= file.size() - 70) {
      key.identity.assign(file.begin() + 70, file.begin() + 70 + static_cast<std::ptrdiff_t>(n));
      key.size = get(file, 38, 8);
      key.mtime = static_cast<std::int64_t>(get(file, 46, 8));
      const auto payload = std::span<const std::uint8_t>(file).subspan(70 + n);
      put(file, 54, payload.size(), 8);
      put(file, 62, ks_audio::cache::crc32(payload), 4);
    }
  }
  const auto got = ks_audio::cache::parse_peaks(file, key);
  if (!got) return 0;
  std::uint64_t points = 0;
  for (const auto& level : got->mipmap.levels) {
    if (level.points.size() != level.point_count * got->mipmap.channels) std::abort();
    points += level.points.size();
  }
  if (got->frames.bytes.size() % 24 != 0) std::abort();
  if (points * 6 + got->frames.bytes.size() + got->colors.size() > file.size()) std::abort();
  return 0;
}
