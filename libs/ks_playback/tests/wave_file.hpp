// A 16-bit PCM WAVE writer for tests that play real files: each sample comes from a function of
// (frame, channel) in −1..1.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

namespace ks_playback_test {

inline void write_wave16(const std::filesystem::path& path, std::uint32_t frames, std::uint16_t channels,
                         std::uint32_t rate, const std::function<float(std::uint32_t, std::uint16_t)>& sample) {
  auto le = [](std::ofstream& f, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const std::uint32_t block = 2u * channels;
  std::ofstream f(path, std::ios::binary);
  f << "RIFF";
  le(f, 36 + frames * block, 4);
  f << "WAVEfmt ";
  le(f, 16, 4), le(f, 1, 2), le(f, channels, 2), le(f, rate, 4), le(f, rate * block, 4), le(f, block, 2), le(f, 16, 2);
  f << "data";
  le(f, frames * block, 4);
  for (std::uint32_t i = 0; i < frames; ++i)
    for (std::uint16_t c = 0; c < channels; ++c) {
      const float v = std::clamp(sample(i, c), -1.0f, 32767.0f / 32768.0f);
      le(f, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32768.0f))), 2);
    }
}

// Left channel frame i is i / 32768 (wrapping at 16 bits), right channel its negative: the frame
// can be read back from the output.
inline float ramp_sample(std::uint32_t frame, std::uint16_t channel) {
  const float v = static_cast<float>(frame % 16384) / 32768.0f;
  return channel == 0 ? v : -v;
}

}  // namespace ks_playback_test
