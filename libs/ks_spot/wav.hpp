// ks_spot/wav.hpp: the Broadcast WAV writer of rendered clips: a RIFF/WAVE file with "fmt ",
// "bext" and "data" chunks in that order behind a fixed 654-byte header, complete only once it
// has reached the storage device. The renderer streams its blocks into a file it created itself
// under a hidden temporary name, and renames the file into place itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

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

// Writes a file to an open descriptor (borrowed, at offset 0) block by block: the header first,
// for a number of samples known up front, then the samples over as many calls as suit the caller.
// PCM is scaled by 32767 or 8388607, rounded half away from zero and clamped (only values below
// −1 reach the lowest code); NaN becomes 0; float samples are written unchanged. Sizes beyond 32
// bits are written as 0xFFFFFFFF. Each call returns the system's error of a write; after one the
// writer is of no further use. Memory stays at one buffer of a few hundred KB whatever the length.
class BlockWriter {
 public:
  BlockWriter(int fd, const WavSpec& spec) noexcept : fd_(fd), spec_(spec) {}

  // The header of a file of `samples` samples in all (interleaved, `spec.channels` per frame).
  [[nodiscard]] std::error_code start(const Bext& bext, std::uint64_t samples);
  // The next samples, nominally −1 … 1.
  [[nodiscard]] std::error_code write(std::span<const float> samples);
  // The pad byte of an odd data size, then the flush to the device; the descriptor stays open.
  // Fails with invalid_argument when the samples written are not those announced.
  [[nodiscard]] std::error_code finish();

 private:
  int fd_;
  WavSpec spec_;
  std::uint64_t announced_ = 0;
  std::uint64_t written_ = 0;
  std::vector<unsigned char> bytes_;  // kept from call to call: no fresh pages per block
};

}  // namespace ks_spot::wav

namespace ks_spot {
using wav::Bext;
using wav::SampleFormat;
using wav::WavSpec;
}  // namespace ks_spot
