/*
 * Stores and reloads the derived data of a sound file, and keeps the folder that holds it. Writers
 * serialise little-endian fields into a header, then hand header and payload to write_atomically.
 * Readers take the same fields back by fixed offset, compare them with the caller's Key and return
 * nothing on a mismatch, so a stale or damaged file looks like a missing one. The layout lives
 * only in the order of the writer calls and the offsets in the readers, so the two must change
 * together. Separately, migrate_folder empties the folder when its generation mark differs.
 */
#include "ks_audio/cache_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "ks_core/durable_file.hpp"
#include "ks_core/log.hpp"
#include "ks_core/private_files.hpp"

namespace ks_audio::cache {

namespace fs = std::filesystem;

namespace {

// Bytes ahead of the identity text in each header, that is, the sum of the field widths written by
// peaks_bytes and spectro_header. The identity length is the last of these fields, at 66 and 56.
constexpr std::size_t kPeaksFixed = 70;
constexpr std::size_t kSpectroFixed = 60;

// Appends integers lowest byte first whatever the host's order: u16(0x0102) adds 02 01. Only the
// low bytes of the given width are kept, which is also how negative values pass through as two's
// complement.
class Writer {
 public:
  void u16(std::uint64_t v) { put(v, 2); }
  void u32(std::uint64_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void raw(std::span<const std::uint8_t> b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  void text(std::string_view s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
  std::vector<std::uint8_t> bytes;

 private:
  void put(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

// The inverse of Writer::put. It does no bounds check, so the caller must already know that at +
// width lies within b.
std::uint64_t get(std::span<const std::uint8_t> b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{b[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Compares the whole identity, because two identities may share a hash and so a file name. The
// caller must have checked that at is not past the end, or the subtraction would wrap.
bool identity_matches(std::span<const std::uint8_t> file, std::size_t at, std::uint64_t n, const Key& key) {
  if (n != key.identity.size() || file.size() - at < n) return false;
  return std::equal(key.identity.begin(), key.identity.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    // A write that makes no progress becomes an error; otherwise the loop would spin forever on
    // the same bytes.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    // Chunks of 1 GiB fit zlib's 32-bit length, and passing the running value back in gives the
    // same CRC as one call over everything.
    const auto chunk = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = ::crc32(crc, bytes.data(), static_cast<uInt>(chunk));
    bytes = bytes.subspan(chunk);
  }
  return static_cast<std::uint32_t>(crc);
}

std::int16_t q14(float value) noexcept {
  // Must come before the cast: clamp lets NaN through, and converting NaN to an integer is
  // undefined.
  if (!std::isfinite(value)) return 0;
  // 0.5 becomes 8192 and 1.0 becomes 16384. 2.0 would be 32768 and is clamped to 32767, while -2.0
  // fits exactly as -32768.
  const double scaled = std::round(static_cast<double>(value) * 16384.0);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

std::error_code write_atomically(const fs::path& path, std::span<const std::uint8_t> header,
                                 std::span<const std::uint8_t> payload) {
  std::error_code ec;
  if (path.has_parent_path()) {
    ec = ks_core::private_files::make_dirs(path.parent_path());
    if (ec) return ec;
  }
  // One way of replacing a file for the whole program: a fresh temporary name made exclusively
  // in the held folder, synced, renamed over the path, and the folder synced after.
  const std::string_view pieces[] = {
      {reinterpret_cast<const char*>(header.data()), header.size()},
      {reinterpret_cast<const char*>(payload.data()), payload.size()},
  };
  // The pieces are views, so header and payload reach the file one after the other without first
  // being joined in memory.
  if (auto replaced = ks_core::durable_file::replace(path, pieces, ks_core::private_files::kFileMode); !replaced)
    return replaced.error().error;
  return {};
}

// The payload is built first because the header carries its length and CRC. It holds the levels,
// finest detail of each being three Q14 values per point and channel, then the frame bytes, then
// the colours.
PeaksParts peaks_bytes(const Key& key, const peaks::Mipmap& mipmap, const hueline::analyzer::HuelineFrames& frames) {
  Writer p;
  for (const auto& level : mipmap.levels) {
    p.u64(level.frames_per_point);
    p.u64(level.point_count);
    for (const auto& pt : level.points) {
      p.u16(static_cast<std::uint16_t>(q14(pt.min)));
      p.u16(static_cast<std::uint16_t>(q14(pt.max)));
      p.u16(static_cast<std::uint16_t>(q14(pt.rms)));
    }
  }
  p.raw(frames.bytes);
  p.raw(frames.colors());

  Writer h;
  h.text("KSPK");
  // parse_peaks compares these four constants literally, so a change here needs the same change
  // there, and files with the earlier values are then rejected.
  h.u16(4);
  h.u16(4);
  h.u16(24);
  h.u32(1024);
  // Marks where the frame bytes stop. The colours have no length of their own: the reader takes
  // whatever follows.
  h.u64(frames.bytes.size());
  h.u32(mipmap.sample_rate);
  h.u16(mipmap.channels);
  h.u16(mipmap.levels.size());
  h.u64(mipmap.frames);
  h.u64(key.size);
  h.u64(static_cast<std::uint64_t>(key.mtime));
  h.u64(p.bytes.size());
  h.u32(crc32(p.bytes));
  h.u32(key.identity.size());
  h.text(key.identity);
  return {std::move(h.bytes), std::move(p.bytes)};
}

std::error_code store_analysis(const fs::path& path, const Key& key, const peaks::Mipmap& mipmap,
                               const hueline::analyzer::HuelineFrames& frames) {
  const auto parts = peaks_bytes(key, mipmap, frames);
  return write_atomically(path, parts.header, parts.payload);
}

std::optional<LoadedPeaks> parse_peaks(std::span<const std::uint8_t> file, const Key& key) {
  // Makes the fixed-offset reads below valid, the last of which ends at byte 70.
  if (file.size() < kPeaksFixed) return std::nullopt;
  if (!std::equal(file.begin(), file.begin() + 4, "KSPK") || get(file, 4, 2) != 4 || get(file, 6, 2) != 4 ||
      get(file, 8, 2) != 24 || get(file, 10, 4) != 1024)
    return std::nullopt;
  const auto n = get(file, 66, 4);
  if (!identity_matches(file, kPeaksFixed, n, key)) return std::nullopt;
  if (get(file, 38, 8) != key.size || static_cast<std::int64_t>(get(file, 46, 8)) != key.mtime) return std::nullopt;
  const auto payload = file.subspan(kPeaksFixed + n);
  // The length must match exactly, so both a cut file and one with extra bytes at the end are
  // refused. It is compared before the CRC to spare hashing a payload of the wrong size.
  if (get(file, 54, 8) != payload.size() || crc32(payload) != get(file, 62, 4)) return std::nullopt;

  LoadedPeaks out;
  out.mipmap.sample_rate = static_cast<std::uint32_t>(get(file, 22, 4));
  out.mipmap.channels = get(file, 26, 2);
  out.mipmap.frames = get(file, 30, 8);
  const auto level_count = get(file, 28, 2);
  const auto channels = out.mipmap.channels;
  // Each level needs at least its 16 bytes of counts, which bounds the count before reserve
  // allocates for it.
  if (level_count > payload.size() / 16) return std::nullopt;
  std::size_t at = 0;
  out.mipmap.levels.reserve(level_count);
  for (std::uint64_t i = 0; i < level_count; ++i) {
    if (payload.size() - at < 16) return std::nullopt;
    peaks::Level level;
    level.frames_per_point = get(payload, at, 8);
    level.point_count = get(payload, at + 8, 8);
    level.channels = channels;
    level.frames = out.mipmap.frames;
    at += 16;
    // Each count is checked against the bytes left before it is multiplied further.
    const auto left = payload.size() - at;
    // Dividing instead of multiplying keeps a huge count from wrapping. With 120 bytes left and 2
    // channels, at most 10 points pass. Zero channels skip the division and give no values.
    if (channels != 0 && level.point_count > left / 6 / channels) return std::nullopt;
    const auto values = level.point_count * channels;
    if (values * 6 > left) return std::nullopt;
    level.points.resize(values);
    for (auto& pt : level.points) {
      pt.min = from_q14(static_cast<std::int16_t>(get(payload, at, 2)));
      pt.max = from_q14(static_cast<std::int16_t>(get(payload, at + 2, 2)));
      pt.rms = from_q14(static_cast<std::int16_t>(get(payload, at + 4, 2)));
      at += 6;
    }
    out.mipmap.levels.push_back(std::move(level));
  }
  // The frame bytes must be whole 24-byte records and fit in what the levels left over.
  const auto l = get(file, 14, 8);
  if (l % 24 != 0 || l > payload.size() - at) return std::nullopt;
  const auto frame_bytes = payload.subspan(at, static_cast<std::size_t>(l));
  out.frames.bytes.assign(frame_bytes.begin(), frame_bytes.end());
  out.frames.sample_rate = out.mipmap.sample_rate;
  const auto colors = payload.subspan(at + static_cast<std::size_t>(l));
  out.colors.assign(colors.begin(), colors.end());
  return out;
}

std::optional<LoadedPeaks> read_peaks(const fs::path& path, const Key& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::vector<std::uint8_t> bytes;
  // Size and type come from the open descriptor, not the path, so they describe the file being
  // read even if a rename replaces the path meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // An end of file before the expected size leaves got short, and the result is then rejected
      // instead of parsed with zeros at its tail.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ok = got == bytes.size();
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return parse_peaks(bytes, key);
}

std::vector<std::uint8_t> spectro_header(const Key& key, const spectro::Spectrogram& s) {
  // At 160 rows a tile is 163,840 bytes. A spectrogram of 1500 columns has 240,000 bytes, giving
  // one full tile and one of 76,160, each with its own CRC.
  const auto tile_bytes = s.rows * kTileColumns;
  const std::span<const std::uint8_t> data(s.data);
  std::vector<std::uint32_t> crcs;
  // The zero test matters when there are no rows: at would not advance and the loop would not end.
  for (std::size_t at = 0; tile_bytes != 0 && at < data.size(); at += tile_bytes)
    crcs.push_back(crc32(data.subspan(at, std::min<std::size_t>(tile_bytes, data.size() - at))));
  Writer h;
  h.text("KSSP");
  h.u16(2);
  h.u16(s.rows);
  h.u32(s.sample_rate);
  h.u32(s.hop);
  h.u32(2048);
  h.u64(s.columns);
  // Eight zero bytes at offset 28. The reader does not look at them, but its later offsets count
  // on their being there.
  h.u64(0);
  h.u64(key.size);
  h.u64(static_cast<std::uint64_t>(key.mtime));
  h.u32(crcs.size());
  h.u32(key.identity.size());
  h.text(key.identity);
  for (const auto c : crcs) h.u32(c);
  return std::move(h.bytes);
}

std::expected<std::uint64_t, std::error_code> write_spectro(const fs::path& path, const Key& key,
                                                            const spectro::Spectrogram& s) {
  const auto header = spectro_header(key, s);
  if (const auto ec = write_atomically(path, header, s.data)) return std::unexpected(ec);
  return header.size() + s.data.size();
}

// Checks the header and the file's length without reading any tile. The CRCs are only collected
// here; comparing them with tile data is left to whoever reads a tile.
std::optional<OpenedSpectro> read_spectro_header(int fd, const Key& key) {
  std::vector<std::uint8_t> buf(kSpectroHeaderRead);
  ssize_t n = 0;
  // pread leaves the descriptor's file position alone. A short read is acceptable, because the
  // checks below use the count actually returned.
  do n = ::pread(fd, buf.data(), buf.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  const std::span<const std::uint8_t> b(buf.data(), static_cast<std::size_t>(n));
  // Rows and hop are fixed on this side, although spectro_header writes whatever the spectrogram
  // has, so a file with other values is not opened.
  if (b.size() < kSpectroFixed || !std::equal(b.begin(), b.begin() + 4, "KSSP") || get(b, 4, 2) != 2 ||
      get(b, 6, 2) != kSpectroRows || get(b, 12, 4) != 512 || get(b, 16, 4) != 2048)
    return std::nullopt;
  if (get(b, 36, 8) != key.size || static_cast<std::int64_t>(get(b, 44, 8)) != key.mtime) return std::nullopt;
  const auto id_len = get(b, 56, 4);
  if (!identity_matches(b, kSpectroFixed, id_len, key)) return std::nullopt;
  const auto tiles = get(b, 52, 4);
  const auto crc_at = kSpectroFixed + id_len;
  // The whole CRC table must lie inside this single read. With a 20-byte identity the 262,144-byte
  // buffer has room for 65,516 entries.
  if ((b.size() - crc_at) / 4 < tiles) return std::nullopt;
  const auto columns = get(b, 20, 8);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  // Tile data starts right after the CRC table, so tile t begins at data_offset + t * 163,840.
  const auto data_offset = crc_at + 4 * tiles;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // columns × rows is compared by division so a huge column count cannot wrap around.
  if (length < data_offset || (length - data_offset) % kSpectroRows != 0 ||
      (length - data_offset) / kSpectroRows != columns)
    return std::nullopt;
  OpenedSpectro out;
  out.crcs.reserve(tiles);
  for (std::uint64_t t = 0; t < tiles; ++t) out.crcs.push_back(static_cast<std::uint32_t>(get(b, crc_at + 4 * t, 4)));
  out.rows = kSpectroRows;
  out.columns = columns;
  out.hop = 512;
  out.tile_count = tiles;
  out.data_offset = data_offset;
  out.sample_rate = static_cast<std::uint32_t>(get(b, 8, 4));
  return out;
}

void touch(const fs::path& path) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::futimens(fd, nullptr);
  ::close(fd);
}

std::vector<Entry> entries(const fs::path& folder) {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  // A listing error part-way ends the loop, and the entries gathered so far are still returned.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // Skips names without an extension and names whose only dot comes first, such as ".kspk",
    // which have no stem.
    if (dot == std::string::npos || dot == 0) continue;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext != "kspk" && ext != "kssp") continue;
    Entry e;
    e.path = folder / name;
    struct stat st {};
    // A file deleted between the listing and this call is left out instead of failing the whole
    // listing.
    if (::lstat(e.path.c_str(), &st) != 0) continue;
    e.mtime_sec = st.st_mtim.tv_sec;
    e.mtime_nsec = st.st_mtim.tv_nsec;
    e.size = static_cast<std::uint64_t>(st.st_size);
    out.push_back(std::move(e));
  }
  return out;
}

// Deletes first and writes the mark last, so a run interrupted in between leaves the old mark and
// the next call wipes again.
std::uint64_t migrate_folder(const fs::path& folder) {
  // Read with plain calls: "FORMAT" may be anything, a folder included.
  const auto format_path = folder / "FORMAT";
  if (const int fd = ::open(format_path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[64];
    ssize_t n = 0;
    do n = ::read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    // A missing, empty or unreadable mark, or a folder in its place, counts as another generation
    // and leads to the wipe.
    if (n > 0) {
      std::string_view text(buf, static_cast<std::size_t>(n));
      const auto first = text.find_first_not_of(" \t\r\n\f\v");
      const auto last = text.find_last_not_of(" \t\r\n\f\v");
      // Surrounding whitespace is ignored, so "s06b" followed by a newline still matches.
      if (first != std::string_view::npos && text.substr(first, last - first + 1) == kFormat) return 0;
    }
  }
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (const auto& e : entries(folder)) {
    // A file that cannot be removed is passed over and not counted, and the rest are still tried.
    if (::unlink(e.path.c_str()) != 0) continue;
    ++files;
    bytes += e.size;
  }
  if (files > 0)
    ks_core::log::info(kLogTarget, "кеш прошлой версии удалён: подробности считаются заново по мере выбора",
                       {{"files", files}, {"megabytes", bytes >> 20}});
  // Without the folder there is nowhere to put the mark, but the count of deleted files is still
  // reported.
  if (ks_core::private_files::make_dirs(folder)) return files;
  const int fd =
      ::open(format_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ks_core::private_files::kFileMode);
  std::error_code wec;
  if (fd < 0) wec = {errno, std::generic_category()};
  else {
    wec = write_all(fd, as_bytes(kFormat));
    ::close(fd);
  }
  // Failing to write the mark is only logged; the next call finds no match and wipes the folder
  // again.
  if (wec)
    ks_core::log::warn(kLogTarget, "поколение кеша не записано", {{"path", format_path}, {"error", wec.message()}});
  return files;
}

}  // namespace ks_audio::cache

namespace ks_audio::cache {

std::uint64_t cache_limit_bytes(double gb) noexcept {
  // Written as a negated comparison so that NaN, for which every ordering test is false, also
  // gives 0.
  if (!(gb > 0)) return 0;
  // Fractions of a gigabyte work: 0.5 gives 536,870,912 bytes.
  const double bytes = gb * 1073741824.0;
  // 2^64 itself does not fit; anything that large is as good as unlimited.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace ks_audio::cache
