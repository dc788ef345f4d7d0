// Fixtures for the header-reader, picture and thumbnail tests: a temporary folder, byte builders
// for chunked files, small real pictures, and Debian's audio tools started with an argument vector.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/testing/temp_dir.hpp"

#include "ks_core/testing/tools.hpp"

namespace ks_test {

using ks_core::testing::TempDir;

// ---- byte builders ------------------------------------------------------------------------------

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
inline Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
inline Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
inline Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
inline Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// A RIFF-style chunk: id, 32-bit size (little- or big-endian), payload, a pad byte after an odd
// payload. `size` overrides the size field (for sizes that lie).
inline Bytes chunk(std::string_view id, const Bytes& payload, bool big_endian = false, std::int64_t size = -1) {
  const auto field = static_cast<std::uint32_t>(size >= 0 ? size : static_cast<std::int64_t>(payload.size()));
  Bytes out = text(id) + (big_endian ? be32(field) : le32(field)) + payload;
  if (payload.size() % 2 == 1) out.push_back(0);
  return out;
}

// "RIFF", size, "WAVE", then the chunks.
inline Bytes wave(const Bytes& chunks) {
  return text("RIFF") + le32(static_cast<std::uint32_t>(4 + chunks.size())) + text("WAVE") + chunks;
}

// A "fmt " payload of 16 bytes (PCM).
inline Bytes fmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t block_align, std::uint16_t bits) {
  return le16(1) + le16(channels) + le32(rate) + le32(rate * block_align) + le16(block_align) + le16(bits);
}

inline Bytes synchsafe(std::uint32_t v) {
  return {static_cast<std::uint8_t>((v >> 21) & 0x7F), static_cast<std::uint8_t>((v >> 14) & 0x7F),
          static_cast<std::uint8_t>((v >> 7) & 0x7F), static_cast<std::uint8_t>(v & 0x7F)};
}

// ---- pictures -----------------------------------------------------------------------------------

// A real JPEG of a colour gradient (grey when `gray`).
inline Bytes make_jpeg(int width, int height, bool gray = false) {
  const int channels = gray ? 1 : 3;
  const auto w = static_cast<std::size_t>(width), rows = static_cast<std::size_t>(height);
  const auto n = static_cast<std::size_t>(channels);
  std::vector<unsigned char> pixels(w * rows * n);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        pixels[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * n + static_cast<std::size_t>(c)] =
            static_cast<unsigned char>((x * 255 / std::max(1, width - 1) + c * 80 + y) & 0xFF);
  tjhandle h = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(h, pixels.data(), width, 0, height, gray ? TJPF_GRAY : TJPF_RGB, &jpeg, &size,
              gray ? TJSAMP_GRAY : TJSAMP_420, 85, 0);
  Bytes out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(h);
  return out;
}

// ---- tools --------------------------------------------------------------------------------------

// Whether a program of that name is on PATH.
inline bool has_tool(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace ks_test
