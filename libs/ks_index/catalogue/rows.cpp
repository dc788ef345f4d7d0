/*
 * Turns one result row into a sound file or library record, finding each value by its column
 * number, so the numbers here must change together with the select lists in the header. Required
 * columns go through `read` in chains of ||, which stop at the first failure and leave its error
 * in a shared optional for the caller to return. The last four file columns go through `tolerant`,
 * where a failed read only gives an empty value. sound_file is a wrapper that fills a fresh record
 * through sound_file_into.
 */
#include "ks_index/catalogue/rows.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "ks_core/numeric.hpp"
#include "ks_index/organise/tags.hpp"

namespace ks_index::rows {
namespace {

using ks_core::model::Library;
using ks_core::model::SoundFile;

// Just below 0 dB, so that the highest positive 16-bit sample still counts: 32767/32768 of full
// scale is about -0.000265 dB and reaches the threshold, while 32766/32768, about -0.00053 dB,
// does not.
constexpr double kClipThresholdDb = -0.0003;

// Reads one column into `out`; false (with the error kept) when the read failed.
template <class T>
bool read(const ks_sqlite::Row& row, int column, T& out, std::optional<ks_sqlite::Error>& error) {
  auto v = row.get<T>(column);
  if (!v) {
    error = std::move(v.error());
    return false;
  }
  // `out` is assigned only after a successful read, so a failed column leaves its earlier value in
  // place.
  out = std::move(*v);
  return true;
}

// A column of the tolerant tail: any read failure gives the empty value.
template <class T>
T tolerant(const ks_sqlite::Row& row, int column) {
  auto v = row.get<T>(column);
  return v ? std::move(*v) : T{};
}

// Out of range gives 0, not the nearest limit: for a 16-bit field 70000 becomes 0, neither 65535
// nor the wrapped 4464. NULL gives 0 as well. `To` needs a maximum that fits in a signed 64-bit
// integer; with an unsigned 64-bit type the limit would turn into -1 and every value into 0.
template <class To>
To clamp_or_zero(std::optional<std::int64_t> v) {
  if (!v || *v < 0 || *v > static_cast<std::int64_t>(std::numeric_limits<To>::max())) return 0;
  return static_cast<To>(*v);
}

}  // namespace

std::expected<SoundFile, ks_sqlite::Error> sound_file(const ks_sqlite::Row& row) {
  SoundFile f;
  if (auto r = sound_file_into(row, f); !r) return std::unexpected(std::move(r.error()));
  return f;
}

// props, tags and markers are written only when the row has usable values for them, so a record
// reused from another row would keep that row's data. This is why `f` must arrive
// default-constructed.
std::expected<void, ks_sqlite::Error> sound_file_into(const ks_sqlite::Row& row, SoundFile& f) {
  std::optional<ks_sqlite::Error> error;
  // Valid only right after a `read` returned false, since that is what fills `error`.
  const auto fail = [&error] { return std::unexpected(std::move(*error)); };

  std::optional<std::int64_t> duration, sample_rate, bit_depth, channels;
  std::optional<std::string> format;
  if (!read(row, 10, duration, error) || !read(row, 11, sample_rate, error) || !read(row, 12, bit_depth, error) ||
      !read(row, 13, channels, error) || !read(row, 14, format, error))
    return fail();
  // Bit depth and channel count are not required: when either is NULL, props still exists with 0
  // in that field.
  if (duration && sample_rate && format) {
    if (const auto fmt = ks_core::model::from_extension(*format)) {
      ks_core::model::AudioProps props;
      props.duration = *duration < 0 ? 0 : static_cast<std::uint64_t>(*duration);
      props.sample_rate = clamp_or_zero<std::uint32_t>(sample_rate);
      props.bit_depth = clamp_or_zero<std::uint16_t>(bit_depth);
      props.channels = clamp_or_zero<std::uint16_t>(channels);
      props.format = *fmt;
      f.props = props;
    }
  }

  std::optional<std::string> tags;
  auto& m = f.metadata;
  if (!read(row, 24, tags, error) || !read(row, 15, m.description, error) || !read(row, 16, m.originator, error) ||
      !read(row, 17, m.project, error) || !read(row, 18, m.scene, error) || !read(row, 19, m.take, error) ||
      !read(row, 20, m.note, error) || !read(row, 21, m.cat_id, error) || !read(row, 22, m.category, error) ||
      !read(row, 23, m.subcategory, error))
    return fail();
  // The local variable `tags` does not hide the namespace here, because a name before :: is looked
  // up only among namespaces and types.
  if (tags)
    if (auto list = tags::parse_list(*tags)) m.tags = std::move(*list);

  // Read as signed integers first and converted after the checks: a negative size cast directly to
  // unsigned would become a huge number.
  std::int64_t size = 0, offline = 0;
  if (!read(row, 0, f.id, error) || !read(row, 1, f.library_id, error) || !read(row, 2, f.library_name, error) ||
      !read(row, 3, f.rel_path, error) || !read(row, 4, f.folder, error) || !read(row, 5, f.name, error) ||
      !read(row, 6, f.ext, error) || !read(row, 7, size, error) || !read(row, 8, f.mtime, error) ||
      !read(row, 9, offline, error) || !read(row, 25, f.error, error) || !read(row, 26, f.peak_db, error))
    return fail();
  f.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  f.offline = offline != 0;
  f.clipped = f.peak_db && *f.peak_db >= kClipThresholdDb;

  // "[]" is what the markers pass stores for most files: no JSON parse for it.
  if (const auto markers = tolerant<std::optional<std::string>>(row, 27); markers && *markers != "[]")
    if (auto list = ks_core::model::read_markers(*markers)) f.markers = std::move(*list);
  // With the shorter kFileCoreColumns list this column is absent; the failed read gives 0, hence
  // not starred.
  f.starred = tolerant<std::int64_t>(row, 28) != 0;
  f.added_at = tolerant<std::optional<std::int64_t>>(row, 29);
  f.cover_id = tolerant<std::optional<std::int64_t>>(row, 30);
  return {};
}

// Unlike sound_file_into, it has no tolerant tail. A library without a covers row still arrives,
// with NULL in columns 7 to 9, because the list is read over a LEFT JOIN.
std::expected<Library, ks_sqlite::Error> library(const ks_sqlite::Row& row) {
  Library l;
  std::optional<ks_sqlite::Error> error;
  std::int64_t offline = 0, files = 0, broken = 0;
  if (!read(row, 0, l.id, error) || !read(row, 1, l.name, error) || !read(row, 2, l.root_path, error) ||
      !read(row, 3, l.volume_id, error) || !read(row, 4, offline, error) || !read(row, 5, l.added_at, error) ||
      !read(row, 6, l.scanned_at, error) || !read(row, 7, l.cover.auto_path, error) ||
      !read(row, 8, l.cover.user_path, error) || !read(row, 9, l.cover.thumb_path, error) ||
      !read(row, 10, files, error) || !read(row, 11, broken, error) || !read(row, 12, l.volume_path, error))
    return std::unexpected(std::move(*error));
  l.offline = offline != 0;
  l.file_count = files < 0 ? 0 : static_cast<std::uint64_t>(files);
  l.broken_count = broken < 0 ? 0 : static_cast<std::uint64_t>(broken);
  return l;
}

}  // namespace ks_index::rows
