// wave_file.hpp: a small mono 16-bit 48 kHz WAVE file for the tests that scan, search or open sounds.
#pragma once

#include <cstdint>
#include <filesystem>

#include "ks_core/testing/tools.hpp"
#include "ks_media/testing/media_fixture.hpp"

namespace kestrun::testing {

// Writes `frames` frames, each from `sample(i)` or silent; makes the parent folders first.
inline void write_wav(const std::filesystem::path& path, std::uint32_t frames,
                      std::int16_t (*sample)(std::uint32_t) = nullptr) {
  ks_test::Bytes data;
  data.reserve(std::size_t{frames} * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const ks_test::Bytes s = ks_test::le16(static_cast<std::uint16_t>(sample ? sample(i) : 0));
    data.insert(data.end(), s.begin(), s.end());
  }
  std::filesystem::create_directories(path.parent_path());
  using ks_test::operator+;
  ks_test::write_file(
      path, ks_test::wave(ks_test::chunk("fmt ", ks_test::fmt(1, 48000, 2, 16)) + ks_test::chunk("data", data)));
}

}  // namespace kestrun::testing
