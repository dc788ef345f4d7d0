#include "ks_spot/wav.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace ks_spot::wav {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp_u32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min(v, kU32Max)); }

std::size_t bytes_per_sample(SampleFormat f) {
  switch (f) {
    case SampleFormat::pcm16: return 2;
    case SampleFormat::pcm24: return 3;
    case SampleFormat::float32: return 4;
  }
  return 2;
}

template <class T>
void put_le(std::vector<unsigned char>& out, T v, std::size_t bytes = sizeof(T)) {
  const auto u = static_cast<std::uint64_t>(v);
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>((u >> (8 * i)) & 0xFF));
}

void put_tag(std::vector<unsigned char>& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

// The longest prefix of `text` within `size` bytes that does not split a UTF-8 sequence, then
// zeros up to `size`.
void put_text(std::vector<unsigned char>& out, std::string_view text, std::size_t size) {
  std::size_t n = std::min(text.size(), size);
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), size - n, 0);
}

std::vector<unsigned char> header(const WavSpec& spec, const Bext& bext, std::uint64_t data_bytes) {
  const std::size_t bps = bytes_per_sample(spec.format);
  const std::uint64_t block_align = std::min<std::uint64_t>(std::max<std::uint64_t>(spec.channels, 1) * bps, 0xFFFF);
  std::vector<unsigned char> h;
  h.reserve(kHeaderBytes);
  put_tag(h, "RIFF");
  put_le(h, clamp_u32(data_bytes + data_bytes % 2 + (kHeaderBytes - 8)));
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put_le(h, std::uint32_t{16});
  put_le(h, std::uint16_t{spec.format == SampleFormat::float32 ? std::uint16_t{3} : std::uint16_t{1}});
  put_le(h, spec.channels);
  put_le(h, spec.sample_rate);
  put_le(h, clamp_u32(std::uint64_t{spec.sample_rate} * block_align));
  put_le(h, static_cast<std::uint16_t>(block_align));
  put_le(h, static_cast<std::uint16_t>(bps * 8));
  put_tag(h, "bext");
  put_le(h, std::uint32_t{602});
  put_text(h, bext.description, 256);
  put_text(h, bext.originator, 32);
  put_text(h, bext.originator_reference, 32);
  put_text(h, bext.origination_date, 10);
  put_text(h, bext.origination_time, 8);
  put_le(h, bext.time_reference);
  put_le(h, std::uint16_t{1});
  h.insert(h.end(), 254, 0);  // UMID, loudness and the reserved area
  put_tag(h, "data");
  put_le(h, clamp_u32(data_bytes));
  return h;
}

// Samples converted per write: the one buffer the writer holds.
constexpr std::size_t kEncodeSamples = 1 << 16;

// x × scale rounded half away from zero, clamped to lo … hi, NaN to 0. The product is exact in
// double (at most 24 + 23 significant bits), so adding ±0.5 is exact wherever the sum can reach
// the next integer, and truncating it rounds as std::round does. No branches: the loop over a
// block stays tight.
inline std::int32_t pcm(float x, double scale, double lo, double hi) {
  double v = static_cast<double>(x) * scale;
  v = v < lo ? lo : v;
  v = v > hi ? hi : v;
  v = v == v ? v : 0.0;  // NaN fails every comparison above
  return static_cast<std::int32_t>(v + (v < 0.0 ? -0.5 : 0.5));
}

// `in` as little-endian bytes of the format into `out` (resized to fit), in one pass.
void encode(std::span<const float> in, SampleFormat f, std::vector<unsigned char>& out) {
  const std::size_t n = in.size();
  // One byte to spare: a 24-bit code is stored as four bytes, the fourth overwritten next.
  out.resize(n * bytes_per_sample(f) + 1);
  unsigned char* p = out.data();
  const float* x = in.data();
  switch (f) {
    case SampleFormat::pcm16:
      for (std::size_t i = 0; i < n; ++i, p += 2) {
        const auto v = static_cast<std::uint16_t>(pcm(x[i], 32767.0, -32768.0, 32767.0));
        if constexpr (std::endian::native == std::endian::little) std::memcpy(p, &v, 2);
        else p[0] = static_cast<unsigned char>(v), p[1] = static_cast<unsigned char>(v >> 8);
      }
      break;
    case SampleFormat::pcm24:
      for (std::size_t i = 0; i < n; ++i, p += 3) {
        const auto v = static_cast<std::uint32_t>(pcm(x[i], 8388607.0, -8388608.0, 8388607.0));
        if constexpr (std::endian::native == std::endian::little) std::memcpy(p, &v, 4);
        else p[0] = static_cast<unsigned char>(v), p[1] = static_cast<unsigned char>(v >> 8),
             p[2] = static_cast<unsigned char>(v >> 16);
      }
      break;
    case SampleFormat::float32:
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, x, n * sizeof(float));
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          std::uint32_t v = 0;
          std::memcpy(&v, &x[i], sizeof v);
          for (int k = 0; k < 4; ++k) *p++ = static_cast<unsigned char>(v >> (8 * k));
        }
      }
      break;
  }
  out.pop_back();
}

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::error_code BlockWriter::start(const Bext& bext, std::uint64_t samples) {
  announced_ = samples;
  written_ = 0;
  return write_all(fd_, header(spec_, bext, samples * bytes_per_sample(spec_.format)));
}

std::error_code BlockWriter::write(std::span<const float> samples) {
  for (std::size_t at = 0; at < samples.size(); at += kEncodeSamples) {
    encode(samples.subspan(at, std::min(kEncodeSamples, samples.size() - at)), spec_.format, bytes_);
    if (const auto ec = write_all(fd_, bytes_); ec) return ec;
  }
  written_ += samples.size();
  return {};
}

std::error_code BlockWriter::finish() {
  if (written_ != announced_) return std::make_error_code(std::errc::invalid_argument);
  if (written_ * bytes_per_sample(spec_.format) % 2 != 0) {
    const std::array<unsigned char, 1> pad{0};
    if (const auto ec = write_all(fd_, pad); ec) return ec;
  }
  while (::fsync(fd_) != 0)
    if (errno != EINTR) return last_error();
  return {};
}

}  // namespace ks_spot::wav
