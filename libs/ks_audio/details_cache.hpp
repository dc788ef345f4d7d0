// ks_audio/details_cache.hpp: the cache of a sound's details (mipmap, colour frames, spectrogram
// shape) in memory and on disk. Two byte-weighted maps bound memory; the disk limit is enforced
// by deleting the least recently used cache files. Shared between threads: each map has its own
// mutex, held only for one map operation and never together with the other or over file I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ks_audio/analysis.hpp"
#include "ks_audio/cache.hpp"
#include "ks_audio/cache_file.hpp"
#include "ks_audio/memory.hpp"
#include "ks_audio/sketch.hpp"

namespace ks_audio::cache {

inline constexpr std::uint64_t kMapCapacity = 100ULL << 20;
inline constexpr std::uint64_t kTrimEvery = 1ULL << 26;
inline constexpr std::uint64_t kDefaultLimit = 1ULL << 30;

struct FileDetails {
  Key key;
  peaks::Mipmap mipmap;
  hueline::analyzer::HuelineFrames hueline;
  std::vector<std::uint8_t> colors;
  std::uint64_t spectro_columns = 0;
  std::uint64_t spectro_hop = 0;
  std::uint64_t spectro_rows = 0;

  // 12 bytes per point of every level and channel, plus the colour bytes.
  [[nodiscard]] std::uint64_t weight() const noexcept;
};

// Receives the growing sketch after every block of a computing pass.
using SketchSink = std::function<void(const sketch::SketchProgress&)>;

// The mipmap as its peaks file stores it: every value through Q14, so fresh and loaded details
// are the same numbers.
[[nodiscard]] peaks::Mipmap requantised(const peaks::Mipmap& mipmap);

// A sketch with the key of the file it was computed from.
struct KeyedSketch {
  Key key;
  sketch::Sketch sketch;
};

struct DetailsKey {
  std::uint64_t hash = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  friend bool operator==(const DetailsKey&, const DetailsKey&) = default;
};
struct TileKey {
  std::uint64_t hash = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint64_t tile = 0;
  friend bool operator==(const TileKey&, const TileKey&) = default;
};
struct DetailsKeyHash {
  std::size_t operator()(const DetailsKey& k) const noexcept;
  std::size_t operator()(const TileKey& k) const noexcept;
};

class Cache {
 public:
  explicit Cache(std::filesystem::path dir);

  [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }
  // May be set again at any time (each settings change); 0 means no trimming.
  void set_limit(std::uint64_t bytes) noexcept { limit_.store(bytes, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }

  // From memory, else both cache files, else one analysis pass that writes them. Write failures
  // are logged and the details still returned; decoder errors and Cancelled are returned.
  [[nodiscard]] std::expected<std::shared_ptr<const FileDetails>, AudioError> details_with(
      const std::filesystem::path& path, const analysis::PassControl& control, const SketchSink& sketch_sink = {});

  // Only the sketch of the file, for filling the sketch store cheaply: one analysis pass without
  // spectrogram or partial sketches, and no cache file or memory map read or written. Decoder
  // errors and Cancelled are returned.
  [[nodiscard]] std::expected<KeyedSketch, AudioError> sketch_pass(const std::filesystem::path& path,
                                                                   const analysis::PassControl& control) const;

  [[nodiscard]] std::shared_ptr<const FileDetails> peek_details(const Key& key);
  std::shared_ptr<const FileDetails> remember(FileDetails details);
  void forget(const Key& key);

  [[nodiscard]] std::shared_ptr<const std::vector<std::uint8_t>> peek_tile(const Key& key, std::uint64_t tile);
  void remember_tile(const Key& key, std::uint64_t tile, std::shared_ptr<const std::vector<std::uint8_t>> bytes);

  // Tiles read from spectrogram files since creation (each read once while it stays cached).
  void note_tile_read() noexcept { tile_reads_.fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t tile_reads() const noexcept { return tile_reads_.load(std::memory_order_relaxed); }

  // Counts bytes written to cache files; every 64 MiB a trim runs.
  void note_written(std::uint64_t bytes);

  // Each returns the bytes of the files deleted; failed deletions are skipped.
  std::uint64_t trim();
  std::uint64_t clear_details();
  std::uint64_t clear_details_older(std::chrono::seconds age);

  // "sketches.db" with its "-wal" and "-shm" companions; missing files count 0.
  [[nodiscard]] std::uint64_t sketches_size() const;
  std::uint64_t migrate() { return migrate_folder(dir_); }

 private:
  void clear_maps();

  std::filesystem::path dir_;
  std::atomic<std::uint64_t> limit_{kDefaultLimit};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> tile_reads_{0};
  std::mutex details_mutex_;
  memory::ByteLru<DetailsKey, FileDetails, DetailsKeyHash> details_{kMapCapacity};
  std::mutex tiles_mutex_;
  memory::ByteLru<TileKey, std::vector<std::uint8_t>, DetailsKeyHash> tiles_{kMapCapacity};
};

}  // namespace ks_audio::cache
