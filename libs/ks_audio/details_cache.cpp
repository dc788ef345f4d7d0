/*
 * Looks up a sound's details in memory, then in its two cache files, and decodes the sound only
 * when both miss. A decoding pass feeds the spectrogram builder and the optional sketch sink block
 * by block, writes both files, fills the tile map and ends in remember(), as does a load from
 * disk. Successful writes add to a shared byte counter that starts trim(). Clearing deletes files
 * and also empties the memory maps. Concurrent misses on one file are not joined, so the same pass
 * can run twice.
 */
#include "ks_audio/details_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "ks_core/log.hpp"

namespace ks_audio::cache {

namespace fs = std::filesystem;

namespace {

DetailsKey details_key(const Key& k) { return {k.hash, k.size, k.mtime}; }

std::size_t mix(std::size_t h, std::uint64_t v) {
  return h ^ (std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::int64_t as_nanos(const Entry& e) { return e.mtime_sec * 1'000'000'000 + e.mtime_nsec; }

}  // namespace

peaks::Mipmap requantised(const peaks::Mipmap& mipmap) {
  peaks::Mipmap out;
  out.channels = mipmap.channels;
  out.frames = mipmap.frames;
  out.sample_rate = mipmap.sample_rate;
  out.levels.reserve(mipmap.levels.size());
  for (const auto& level : mipmap.levels) {
    peaks::Level l;
    l.frames_per_point = level.frames_per_point;
    l.channels = level.channels;
    l.frames = level.frames;
    l.points.reserve(level.points.size());
    for (const auto& p : level.points)
      l.points.push_back({from_q14(q14(p.min)), from_q14(q14(p.max)), from_q14(q14(p.rms))});
    // Points of all channels lie in one vector, so the count is per channel: 8 points in 2
    // channels give 4. A level without channels gets 0 rather than a division by zero.
    l.point_count = level.channels == 0 ? 0 : l.points.size() / level.channels;
    out.levels.push_back(std::move(l));
  }
  return out;
}

std::expected<std::shared_ptr<const FileDetails>, AudioError> Cache::details_with(const fs::path& path,
                                                                                  const analysis::PassControl& control,
                                                                                  const SketchSink& sketch_sink) {
  const auto key = Key::of(path);
  if (auto hit = peek_details(key)) return hit;
  if (control.pause) control.pause();
  // Cancel is read after pause returns, so a cancellation set while pausing stops the call before
  // any cache file is opened.
  if (control.cancel && control.cancel->load()) return std::unexpected(AudioError::cancelled());

  const auto peaks_path = dir_ / key.peaks_file_name();
  const auto spectro_path = dir_ / key.spectro_file_name();
  std::optional<OpenedSpectro> header;
  if (const int fd = ::open(spectro_path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    header = read_spectro_header(fd, key);
    ::close(fd);
  }
  // Both files must load: if either is missing or refused, the pass below computes and writes the
  // two again.
  if (header) {
    if (auto loaded = read_peaks(peaks_path, key)) {
      // trim() deletes the oldest modification times first, so a hit touches both files to keep
      // them among the recently used.
      touch(peaks_path);
      touch(spectro_path);
      return remember({key, std::move(loaded->mipmap), std::move(loaded->frames), std::move(loaded->colors),
                       header->columns, header->hop, header->rows});
    }
  }

  auto source = decode::Source::open(path);
  if (!source) return std::unexpected(source.error());
  spectro::SpectroBuilder builder(source->sample_rate(), source->channels(), {});
  std::optional<sketch::SketchProgress> progress;
  if (sketch_sink)
    progress = sketch::SketchProgress::create(source->sample_rate(), source->channels(), source->frames());
  auto done = analysis::Analysis::build_with(*source, control, [&](std::span<const float> block, const auto& mip) {
    builder.push(block);
    if (progress) {
      progress->update(mip);
      sketch_sink(*progress);
    }
  });
  if (!done) return std::unexpected(done.error());
  const auto spectrogram = std::move(builder).finish();

  const auto parts = peaks_bytes(key, done->mipmap, done->colour);
  if (const auto ec = write_atomically(peaks_path, parts.header, parts.payload))
    ks_core::log::warn(kLogTarget, "кеш peaks не записан", {{"path", peaks_path}, {"error", ec.message()}});
  else note_written(parts.header.size() + parts.payload.size());
  if (const auto written = write_spectro(spectro_path, key, spectrogram); !written)
    ks_core::log::warn(kLogTarget, "кеш спектрограммы не записан",
                       {{"path", spectro_path}, {"error", written.error().message()}});
  else note_written(*written);

  // A tile is kTileColumns columns of rows bytes each; the last may be shorter. With tile_bytes
  // 1000, 2500 bytes become tiles 0, 1 and 2 of 1000, 1000 and 500 bytes. Zero rows would never
  // advance at, hence the test for 0.
  const std::uint64_t tile_bytes = spectrogram.rows * kTileColumns;
  for (std::uint64_t at = 0, t = 0; tile_bytes != 0 && at < spectrogram.data.size(); at += tile_bytes, ++t) {
    const auto end = std::min<std::uint64_t>(at + tile_bytes, spectrogram.data.size());
    remember_tile(
        key, t,
        std::make_shared<const std::vector<std::uint8_t>>(spectrogram.data.begin() + static_cast<std::ptrdiff_t>(at),
                                                          spectrogram.data.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  // Read before the next statement moves the colour frames away.
  auto colors = done->colour.colors();
  return remember({key, requantised(done->mipmap), std::move(done->colour), std::move(colors), spectrogram.columns,
                   spectrogram.hop, spectrogram.rows});
}

std::expected<KeyedSketch, AudioError> Cache::sketch_pass(const fs::path& path,
                                                          const analysis::PassControl& control) const {
  auto key = Key::of(path);
  auto source = decode::Source::open(path);
  if (!source) return std::unexpected(source.error());
  const auto done = analysis::Analysis::build_with(*source, control);
  if (!done) return std::unexpected(done.error());
  return KeyedSketch{std::move(key), sketch::Sketch::from_analysis(*done)};
}

std::uint64_t FileDetails::weight() const noexcept {
  std::uint64_t points = 0;
  for (const auto& level : mipmap.levels) points += level.points.size();
  return 12 * points + hueline.bytes.size() + colors.size();
}

std::size_t DetailsKeyHash::operator()(const DetailsKey& k) const noexcept {
  return mix(mix(mix(0, k.hash), k.size), static_cast<std::uint64_t>(k.mtime));
}
std::size_t DetailsKeyHash::operator()(const TileKey& k) const noexcept {
  return mix(mix(mix(mix(0, k.hash), k.size), static_cast<std::uint64_t>(k.mtime)), k.tile);
}

Cache::Cache(fs::path dir) : dir_(std::move(dir)) {}

std::shared_ptr<const FileDetails> Cache::peek_details(const Key& key) {
  const std::lock_guard lock(details_mutex_);
  return details_.get(details_key(key));
}

std::shared_ptr<const FileDetails> Cache::remember(FileDetails details) {
  // Weight and key are taken before details is moved from, and outside the lock, so the mutex
  // covers just the insertion. The returned pointer keeps the details alive even after the map
  // drops them.
  const auto weight = details.weight();
  const auto k = details_key(details.key);
  auto shared = std::make_shared<const FileDetails>(std::move(details));
  const std::lock_guard lock(details_mutex_);
  details_.insert(k, shared, weight);
  return shared;
}

// Drops the details from memory only; the tiles of the key and its cache files stay.
void Cache::forget(const Key& key) {
  const std::lock_guard lock(details_mutex_);
  details_.remove(details_key(key));
}

std::shared_ptr<const std::vector<std::uint8_t>> Cache::peek_tile(const Key& key, std::uint64_t tile) {
  const std::lock_guard lock(tiles_mutex_);
  return tiles_.get({key.hash, key.size, key.mtime, tile});
}

void Cache::remember_tile(const Key& key, std::uint64_t tile, std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  const auto weight = bytes ? bytes->size() : 0;
  const std::lock_guard lock(tiles_mutex_);
  tiles_.insert({key.hash, key.size, key.mtime, tile}, std::move(bytes), weight);
}

void Cache::note_written(std::uint64_t bytes) {
  // fetch_add returns the sum before this write, so bytes is added again to test the new total: 60
  // MiB counted plus 5 MiB written passes the 64 MiB step.
  if (written_.fetch_add(bytes, std::memory_order_relaxed) + bytes >= kTrimEvery) (void)trim();
}

std::uint64_t Cache::trim() {
  // Reset first, so bytes written while the trim runs count towards the next one.
  written_.store(0, std::memory_order_relaxed);
  const auto cap = limit();
  if (cap == 0) return 0;
  auto list = entries(dir_);
  std::uint64_t total = 0;
  for (const auto& e : list) total += e.size;
  if (total <= cap) return 0;
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return as_nanos(a) < as_nanos(b); });
  std::uint64_t freed = 0;
  for (const auto& e : list) {
    // With a cap of 1000 and files of 500, 400 and 300 bytes from oldest to newest, the total of
    // 1200 falls to 700 after the first deletion and the loop stops.
    if (total <= cap) break;
    // A file that cannot be deleted still counts in total, so the loop goes on to newer files.
    if (::unlink(e.path.c_str()) != 0) continue;
    total -= e.size;
    freed += e.size;
    ks_core::log::debug(kLogTarget, "файл кеша удалён по пределу", {{"path", e.path}});
  }
  return freed;
}

void Cache::clear_maps() {
  {
    const std::lock_guard lock(details_mutex_);
    details_.clear();
  }
  const std::lock_guard lock(tiles_mutex_);
  tiles_.clear();
}

std::uint64_t Cache::clear_details() {
  std::uint64_t freed = 0;
  for (const auto& e : entries(dir_))
    if (::unlink(e.path.c_str()) == 0) freed += e.size;
  clear_maps();
  return freed;
}

std::uint64_t Cache::clear_details_older(std::chrono::seconds age) {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // An age reaching before 1970 has no cutoff to compare with.
  const std::int64_t now_s = now / 1'000'000'000;
  const std::int64_t max_s = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // Tested before the multiplication below, which could otherwise overflow; a refused age deletes
  // nothing and leaves the maps as they are.
  if (age.count() > now_s || age.count() < now_s - max_s) return 0;
  // At 10000 s an age of 3600 s puts the cutoff at 6400 s: older files go, one modified exactly
  // then stays.
  const auto cutoff = now - age.count() * 1'000'000'000;
  std::uint64_t freed = 0;
  for (const auto& e : entries(dir_))
    if (as_nanos(e) < cutoff && ::unlink(e.path.c_str()) == 0) freed += e.size;
  clear_maps();
  return freed;
}

std::uint64_t Cache::sketches_size() const {
  std::uint64_t total = 0;
  for (const char* name : {"sketches.db", "sketches.db-wal", "sketches.db-shm"}) {
    std::error_code ec;
    // The error_code overload reports a missing file through ec instead of throwing, and n is then
    // ignored.
    const auto n = fs::file_size(dir_ / name, ec);
    if (!ec) total += n;
  }
  return total;
}

}  // namespace ks_audio::cache
