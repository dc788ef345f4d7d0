// ks_spot/wav.hpp: the Broadcast WAV writer of rendered clips. One call writes one whole file:
// a RIFF/WAVE file with "fmt ", "bext" and "data" chunks in that order behind a fixed 654-byte
// header, and returns only once the file has reached the storage device. The renderer writes
// under a hidden temporary name and renames the file into place itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace ks_spot::wav {

enum class SampleFormat { pcm16, pcm24, float32 };

struct WavSpec {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::pcm16;
  friend bool operator==(const WavSpec&, const WavSpec&) = default;
};

// The Broadcast WAV text fields and time reference. Each text is cut to its field (256, 32, 32,
// 10 and 8 bytes) at the last whole UTF-8 character that fits, and padded with zero bytes.
struct Bext {
  std::string description;
  std::string originator;
  std::string originator_reference;
  std::string origination_date;
  std::string origination_time;
  std::uint64_t time_reference = 0;  // the session position of the first sample
};

// The size of everything before the samples.
inline constexpr std::uint64_t kHeaderBytes = 654;

// Writes `samples` (interleaved, `spec.channels` per frame, nominally −1 … 1) to `path`, which is
// created (0666 before the umask) or truncated. PCM is scaled by 32767 or 8388607, rounded half
// away from zero and clamped (only values below −1 reach the lowest code); NaN becomes 0; float
// samples are written unchanged. Sizes beyond 32 bits are written as 0xFFFFFFFF. Fails with the
// system's error of the open, a write, the flush to the device or the close, leaving the partial
// file for the caller to remove; a path holding a NUL byte is refused as invalid_argument before
// anything is opened. Memory stays at two small buffers whatever the length.
[[nodiscard]] std::expected<void, std::error_code> write_wav(const std::filesystem::path& path, const WavSpec& spec,
                                                             const Bext& bext, std::span<const float> samples);

}  // namespace ks_spot::wav

namespace ks_spot {
using wav::Bext;
using wav::SampleFormat;
using wav::WavSpec;
}  // namespace ks_spot
