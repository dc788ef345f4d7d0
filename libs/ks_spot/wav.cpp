#include "ks_spot/wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace ks_spot::wav {
namespace {

constexpr std::size_t kBufferBytes = 8192;
constexpr std::size_t kBlockFrames = 1024;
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

// Round half away from zero, clamp, NaN to 0.
std::int32_t pcm(float x, double scale, std::int32_t lo, std::int32_t hi) {
  if (std::isnan(x)) return 0;
  const double v = std::round(static_cast<double>(x) * scale);
  if (v <= lo) return lo;
  if (v >= hi) return hi;
  return static_cast<std::int32_t>(v);
}

void encode(std::span<const float> in, SampleFormat f, std::vector<unsigned char>& out) {
  out.resize(in.size() * bytes_per_sample(f));
  unsigned char* p = out.data();
  switch (f) {
    case SampleFormat::pcm16:
      for (const float x : in) {
        const auto v = static_cast<std::uint32_t>(pcm(x, 32767.0, -32768, 32767));
        *p++ = static_cast<unsigned char>(v);
        *p++ = static_cast<unsigned char>(v >> 8);
      }
      break;
    case SampleFormat::pcm24:
      for (const float x : in) {
        const auto v = static_cast<std::uint32_t>(pcm(x, 8388607.0, -8388608, 8388607));
        *p++ = static_cast<unsigned char>(v);
        *p++ = static_cast<unsigned char>(v >> 8);
        *p++ = static_cast<unsigned char>(v >> 16);
      }
      break;
    case SampleFormat::float32:
      for (const float x : in) {
        std::uint32_t v = 0;
        std::memcpy(&v, &x, sizeof v);
        for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>(v >> (8 * i));
      }
      break;
  }
}

// A file descriptor with an 8 KB write buffer; a write that does not fit what is left of the
// buffer flushes it first and goes straight to the file when it is at least a buffer long.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) { buffer_.reserve(kBufferBytes); }
  ~Writer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  std::error_code write(std::span<const unsigned char> bytes) {
    if (buffer_.size() + bytes.size() > kBufferBytes)
      if (const auto ec = flush(); ec) return ec;
    if (bytes.size() >= kBufferBytes) return write_all(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  std::error_code flush() {
    const auto ec = write_all(buffer_);
    buffer_.clear();
    return ec;
  }

  // Flush, sync to the device and close; the descriptor is gone whatever the outcome.
  std::error_code finish() {
    auto ec = flush();
    if (!ec && ::fsync(fd_) != 0) ec = last_error();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && !ec) ec = last_error();
    return ec;
  }

 private:
  static std::error_code last_error() { return {errno, std::system_category()}; }

  std::error_code write_all(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) return std::make_error_code(std::errc::io_error);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd_;
  std::vector<unsigned char> buffer_;
};

}  // namespace

std::expected<void, std::error_code> write_wav(const std::filesystem::path& path, const WavSpec& spec, const Bext& bext,
                                               std::span<const float> samples) {
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::uint64_t data_bytes = std::uint64_t{samples.size()} * bytes_per_sample(spec.format);
  const auto head = header(spec, bext, data_bytes);

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  Writer out(fd);
  if (const auto ec = out.write(head); ec) return std::unexpected(ec);

  const std::size_t per_block = kBlockFrames * std::max<std::size_t>(spec.channels, 1);
  std::vector<unsigned char> block;
  block.reserve(per_block * bytes_per_sample(spec.format));
  for (std::size_t at = 0; at < samples.size(); at += per_block) {
    encode(samples.subspan(at, std::min(per_block, samples.size() - at)), spec.format, block);
    if (const auto ec = out.write(block); ec) return std::unexpected(ec);
  }
  if (data_bytes % 2 != 0) {
    const std::array<unsigned char, 1> pad{0};
    if (const auto ec = out.write(pad); ec) return std::unexpected(ec);
  }
  if (const auto ec = out.finish(); ec) return std::unexpected(ec);
  return {};
}

}  // namespace ks_spot::wav
