// Arbitrary bytes as a spectrogram cache file, read through a memory file. The key is taken from
// the file's own fields so the identity check can pass. A header that reads must describe a
// file of exactly its length, with its tile CRCs inside the header read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ks_audio/cache_file.hpp"

namespace {

std::uint64_t get(const std::uint8_t* b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{b[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ks_audio::cache::Key key;
  if (size >= 60) {
    const auto n = get(data, 56, 4);
    if (n <= size - 60) key.identity.assign(data + 60, data + 60 + n);
    key.size = get(data, 36, 8);
    key.mtime = static_cast<std::int64_t>(get(data, 44, 8));
  }
  const int fd = ::memfd_create("kssp", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const auto w = ::write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  const auto got = done == size ? ks_audio::cache::read_spectro_header(fd, key) : std::nullopt;
  ::close(fd);
  if (!got) return 0;
  if (got->crcs.size() != got->tile_count || got->rows != 160 || got->hop != 512) std::abort();
  if (got->data_offset + got->columns * got->rows != size) std::abort();
  if (got->data_offset > ks_audio::cache::kSpectroHeaderRead) std::abort();
  return 0;
}
