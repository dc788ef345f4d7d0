// ks_audio/cache_file.hpp: the two derived-data files kept per sound file in the cache folder.
// The peaks file (".kspk") holds the mipmap and the colour frames behind one CRC-32; the
// spectrogram file (".kssp") holds the spectrogram in tiles of 1024 columns, each with its own
// CRC-32, so a preview reads only the tiles it shows. Readers take bytes from outside: every
// length is checked against what is there, and nothing is allocated beyond the file's size.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "ks_audio/cache.hpp"
#include "ks_audio/hueline/analyzer.hpp"
#include "ks_audio/peaks.hpp"
#include "ks_audio/sonogram.hpp"

namespace ks_audio::cache {

inline constexpr std::string_view kLogTarget = "ks_audio::cache";
inline constexpr std::string_view kFormat = "s06b";
inline constexpr std::uint64_t kTileColumns = 1024;
inline constexpr std::uint64_t kSpectroRows = 160;
inline constexpr std::size_t kSpectroHeaderRead = 262144;

// zlib's CRC-32 over any length (zlib takes at most 4 GiB per call).
[[nodiscard]] std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;

// Q14 of a peak value: NaN and infinities give 0; half away from zero; clamped to 16 bits.
[[nodiscard]] std::int16_t q14(float value) noexcept;
[[nodiscard]] inline float from_q14(std::int16_t s) noexcept { return static_cast<float>(s) / 16384.0f; }

// Header then payload into a temporary file beside the path (ks_core::durable_file::replace: a
// name no other write takes, created exclusively), synced, renamed over the path, and the folder
// synced after; missing parents are created. Two writes of one path
// at once (two threads or two processes) leave the path holding one whole file, the later rename's.
// A failed write removes its temporary file and leaves the path as it was.
[[nodiscard]] std::error_code write_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> header,
                                               std::span<const std::uint8_t> payload);

// The whole peaks file of a key, as stored.
struct PeaksParts {
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> payload;
};
[[nodiscard]] PeaksParts peaks_bytes(const Key& key, const peaks::Mipmap& mipmap,
                                     const hueline::analyzer::HuelineFrames& frames);
[[nodiscard]] std::error_code store_analysis(const std::filesystem::path& path, const Key& key,
                                             const peaks::Mipmap& mipmap,
                                             const hueline::analyzer::HuelineFrames& frames);

struct LoadedPeaks {
  peaks::Mipmap mipmap;
  hueline::analyzer::HuelineFrames frames;
  std::vector<std::uint8_t> colors;  // r, g, b per frame as written
};
// Nothing unless every check holds: magic, constants, identity, size, time, lengths and CRC.
[[nodiscard]] std::optional<LoadedPeaks> parse_peaks(std::span<const std::uint8_t> file, const Key& key);
[[nodiscard]] std::optional<LoadedPeaks> read_peaks(const std::filesystem::path& path, const Key& key);

// The spectrogram file's header (with the tile CRCs) and its data, as stored.
[[nodiscard]] std::vector<std::uint8_t> spectro_header(const Key& key, const spectro::Spectrogram& s);
// The file's size, or the write error.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> write_spectro(const std::filesystem::path& path,
                                                                          const Key& key,
                                                                          const spectro::Spectrogram& s);

struct OpenedSpectro {
  std::vector<std::uint32_t> crcs;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::uint64_t hop = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t data_offset = 0;
  std::uint32_t sample_rate = 0;
  friend bool operator==(const OpenedSpectro&, const OpenedSpectro&) = default;
};
// One read of at most 256 KiB from offset 0 of an open descriptor, checked against the key and
// the file's length.
[[nodiscard]] std::optional<OpenedSpectro> read_spectro_header(int fd, const Key& key);

// The file's modification time becomes now; the file is never created. Failures are ignored:
// the time is only a recency mark.
void touch(const std::filesystem::path& path) noexcept;

struct Entry {
  std::filesystem::path path;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint64_t size = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};
// The ".kspk" and ".kssp" files of the folder (exact lower case, symbolic links not followed);
// an unreadable folder gives none.
[[nodiscard]] std::vector<Entry> entries(const std::filesystem::path& folder);

// Wipes the folder's cache files unless "FORMAT" holds the current generation, then writes it.
// The number of files deleted.
std::uint64_t migrate_folder(const std::filesystem::path& folder);

}  // namespace ks_audio::cache

namespace ks_audio::cache {

// The disk limit for the "cacheLimitGb" setting: max(gb, 0) × 2^30, truncated; 0 (also for NaN)
// means no trimming.
[[nodiscard]] std::uint64_t cache_limit_bytes(double gb) noexcept;

}  // namespace ks_audio::cache
