// wave_file.hpp: a small mono 16-bit 48 kHz WAVE file for the tests that scan, search or open sounds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace kestrun::testing {

// Writes `frames` frames, each from `sample(i)` or silent; makes the parent folders first.
inline void write_wav(const std::filesystem::path& path, std::uint32_t frames,
                      std::int16_t (*sample)(std::uint32_t) = nullptr) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  u32(96000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) u16(static_cast<std::uint16_t>(sample ? sample(i) : 0));
}

}  // namespace kestrun::testing
