// Fixtures for the decoder tests: a temporary folder, Debian's audio tools started with an
// argument vector, and a set of small sound files of every accepted kind made with them once per
// test run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/testing/tools.hpp"

namespace ks_test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ks-audio-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A WAVE file of `seconds` at `rate` with `channels` distinct signals (each channel its own
// sweep, tone or noise, so a swapped or shifted channel shows). Extra sox arguments go before
// the output name (sample encoding, bits).
inline bool make_wave(const std::filesystem::path& out, std::uint32_t rate, int channels, double seconds,
                      const std::vector<std::string>& format = {"-b", "16"}) {
  static const char* kSignals[][2] = {{"sine", "100-6000"}, {"pinknoise", ""},   {"square", "310"},
                                      {"sine", "5000-200"}, {"triangle", "523"}, {"sawtooth", "97"}};
  std::vector<std::string> argv = {"sox", "-R", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels)};
  argv.insert(argv.end(), format.begin(), format.end());
  argv.push_back(out.string());
  argv.push_back("synth");
  argv.push_back(std::to_string(seconds));
  for (int c = 0; c < channels; ++c) {
    argv.push_back(kSignals[c % 6][0]);
    if (*kSignals[c % 6][1] != '\0') argv.push_back(kSignals[c % 6][1]);
  }
  argv.push_back("vol");
  argv.push_back("0.5");
  return run(argv);
}

// A 16-bit PCM WAVE file written directly (no tool), `samples` interleaved; an empty list gives a
// valid file of 0 frames.
inline bool write_wave_pcm16(const std::filesystem::path& out, std::uint32_t rate, std::uint16_t channels,
                             const std::vector<std::int16_t>& samples) {
  Bytes b;
  const auto u16 = [&b](std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto u32 = [&u16](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const auto tag = [&b](const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
  };
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  b.reserve(44 + std::size_t{data});
  tag("RIFF");
  u32(36 + data);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2u);
  u16(channels * 2u);
  u16(16);
  tag("data");
  u32(data);
  for (const std::int16_t v : samples) u16(static_cast<std::uint16_t>(v));
  write_file(out, b);
  std::error_code ec;
  return std::filesystem::file_size(out, ec) == b.size();
}

}  // namespace ks_test
