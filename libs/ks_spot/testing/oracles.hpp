// ks_spot/testing/oracles.hpp: the whole-render steps that the tests and benchmarks compare a
// streamed render with, or make their input files by: a Broadcast WAV file written in one call,
// and normalising a render held whole in memory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "ks_spot/fade.hpp"
#include "ks_spot/render.hpp"
#include "ks_spot/wav.hpp"

namespace ks_spot_test {

// Writes `samples` as one whole file to `path`, which is created (0666 before the umask) or
// truncated; a link at `path` is refused (ELOOP). Fails with the system's error of the open, a
// write, the flush to the device or the close, leaving the partial file for the caller to remove;
// a path holding a NUL byte is refused as invalid_argument before anything is opened.
[[nodiscard]] inline std::expected<void, std::error_code> write_wav(const std::filesystem::path& path,
                                                                    const ks_spot::WavSpec& spec,
                                                                    const ks_spot::Bext& bext,
                                                                    std::span<const float> samples) {
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto last_error = [] { return std::error_code(errno, std::system_category()); };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  ks_spot::wav::BlockWriter out(fd, spec);
  std::error_code ec = out.start(bext, samples.size());
  if (!ec) ec = out.write(samples);
  if (!ec) ec = out.finish();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) return std::unexpected(ec);
  return {};
}

// Scales the block so that the clip part (frames offset … offset + clip_len, cut to the block)
// peaks at `target_db` by the render's own gain rule (render::normal_gain), the whole block
// counting as the render. No channels, a silent clip part or a NaN target leave it unchanged.
inline void normalize(std::span<float> block, std::uint16_t channels, std::uint64_t offset, std::uint64_t clip_len,
                      float target_db) {
  if (channels == 0) return;
  const auto peak_of = [](std::span<const float> samples) {
    float p = 0.0f;
    for (const float x : samples) p = std::max(p, std::fabs(x));  // NaN never wins a comparison
    return p;
  };
  const ks_spot::fade::ClipPart part = ks_spot::fade::clip_part(block.size() / channels, offset, clip_len);
  const float clip_peak = peak_of(block.subspan(part.from * channels, (part.to - part.from) * channels));
  const auto gain = ks_spot::render::normal_gain(clip_peak, peak_of(block), target_db);
  if (!gain) return;
  for (float& x : block) x *= *gain;
}

}  // namespace ks_spot_test
