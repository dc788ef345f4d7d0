/*
 * Checks the two kinds of cache file, peaks with colour frames and spectrograms, and the folder
 * that holds them. The helpers build one fixed key and small contents, the cache functions turn
 * these into bytes, and the tests read them back or change single bytes at known offsets to see
 * the file refused. A file must be whole and carry the identity, size and time of the key it is
 * asked for. Later tests cover replacing a file while two threads write it, listing, wiping a
 * folder of another generation and the size limit.
 */
#include "ks_audio/cache_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <latch>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "audio_fixture.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/test_data.hpp"

namespace {

namespace fs = std::filesystem;
namespace cache = ks_audio::cache;
using ks_audio::cache::Key;
using ks_test::Bytes;

Key small_key() {
  Key k;
  k.path = "/Volumes/SFX/a.wav";
  k.identity = "vol:X:/a.wav";
  k.size = 1234;
  k.mtime = 1700000000;
  // Derived from the identity. The mismatch tests change the identity and leave this hash as it
  // is, so the stored identity text itself has to be compared.
  k.hash = cache::fnv1a64(k.identity);
  return k;
}

// Two channels, two levels; the values probe rounding, clamping and non-numbers.
ks_audio::peaks::Mipmap small_mipmap() {
  using ks_audio::peaks::PeakPoint;
  // Half a step of the stored 16-bit format, in which 1.0 is 16384: the smallest value that rounds
  // to 1 and not to 0.
  const float half = 0.5f / 16384.0f;
  ks_audio::peaks::Mipmap m;
  m.channels = 2;
  m.frames = 100;
  m.sample_rate = 48000;
  ks_audio::peaks::Level l0;
  l0.frames_per_point = 64;
  // 100 frames at 64 per point make 2 points, the second one partial; the next level, at 256 per
  // point, has 1. Each point has one entry per channel, so `points` holds 4 and then 2.
  l0.point_count = 2;
  l0.channels = 2;
  l0.frames = 100;
  l0.points = {PeakPoint{-1.0f, 1.0f, 0.5f}, PeakPoint{-3.0f, 2.5f, std::numeric_limits<float>::quiet_NaN()},
               PeakPoint{-half, half, std::numeric_limits<float>::infinity()}, PeakPoint{-0.25f, 0.75f, 0.1f}};
  ks_audio::peaks::Level l1 = l0;
  l1.frames_per_point = 256;
  l1.point_count = 1;
  l1.points = {PeakPoint{-1.0f, 1.0f, 0.4f}, PeakPoint{-0.25f, 0.75f, 0.1f}};
  m.levels = {l0, l1};
  return m;
}

ks_audio::hueline::analyzer::HuelineFrames small_frames() {
  ks_audio::hueline::analyzer::HuelineFrames f;
  f.sample_rate = 48000;
  // Two colour frames of 24 bytes. The first has 255 at byte 3; the second has 127 at byte 26 and
  // 128 at byte 44, the values on either side of the middle of the byte range.
  f.bytes.assign(48, 0);
  for (std::size_t i = 0; i < 24; ++i) f.bytes[i] = static_cast<std::uint8_t>(i == 3 ? 255 : 0);
  for (std::size_t i = 24; i < 48; ++i)
    f.bytes[i] = static_cast<std::uint8_t>(i % 24 == 20 ? 128 : (i % 24 == 2 ? 127 : 0));
  return f;
}

ks_audio::spectro::Spectrogram spectrogram(std::uint64_t columns) {
  ks_audio::spectro::Spectrogram s;
  s.rows = 160;
  s.hop = 512;
  s.columns = columns;
  s.sample_rate = 48000;
  s.data.resize(columns * 160);
  // 251 shares no factor with the 160 rows or with a tile of 163840 bytes, so neighbouring columns
  // and tiles start on different values: the second tile starts at 188. Swapped or shifted data
  // would show.
  for (std::size_t i = 0; i < s.data.size(); ++i) s.data[i] = static_cast<std::uint8_t>(i % 251);
  return s;
}

// The file is the header followed directly by the payload, so this gives the bytes that
// parse_peaks expects.
Bytes joined(const cache::PeaksParts& p) {
  Bytes b = p.header;
  b.insert(b.end(), p.payload.begin(), p.payload.end());
  return b;
}

// Gives nullopt both when the file cannot be opened and when its header is refused. The descriptor
// is closed before a caller looks at the result, so the result must not depend on it.
std::optional<cache::OpenedSpectro> open_header(const fs::path& path, const Key& key) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  auto h = cache::read_spectro_header(fd, key);
  ::close(fd);
  return h;
}

void set_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  // Lowest byte first, the order in which the cache files store their numbers.
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(CacheFileCrc, StandardCheckValues) {
  EXPECT_EQ(cache::crc32({}), 0u);
  const std::string_view digits = "123456789";
  // 0xCBF43926 is the published check value of the common CRC-32 for these nine digits.
  EXPECT_EQ(cache::crc32({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}), 0xCBF43926u);
}

TEST(CacheFileQ14, RoundsHalfAwayAndClamps) {
  struct Case {
    float v;
    std::int16_t q;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // A value is multiplied by 16384 and rounded. 2.5 would be 40960 and stops at 32767, -3.0 would
  // be -49152 and stops at -32768. Infinity is not clamped like a large number but becomes 0, as
  // NaN does.
  const Case cases[] = {{0.0f, 0},           {1.0f, 16384},      {-1.0f, -16384}, {0.5f / 16384, 1},
                        {-0.5f / 16384, -1}, {0.49f / 16384, 0}, {2.5f, 32767},   {-3.0f, -32768},
                        {std::nanf(""), 0},  {inf, 0},           {-inf, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(cache::q14(c.v), c.q);
  }
  EXPECT_EQ(cache::from_q14(-32768), -2.0f);
  EXPECT_EQ(cache::from_q14(1), 1.0f / 16384);
}

// The fixtures were written from the byte tables by tests/data/make_cache_fixtures.py, not by
// this writer.
TEST(CacheFileGolden, PeaksAndSpectrogramMatchFixtures) {
  const auto key = small_key();
  EXPECT_EQ(joined(cache::peaks_bytes(key, small_mipmap(), small_frames())),
            ks_test::read_file(ks_core::testing::test_data("cache_small.kspk")));
  // Three columns are 480 bytes and fit in one tile, so this header ends with a single tile CRC.
  const auto s = spectrogram(3);
  Bytes spectro = cache::spectro_header(key, s);
  spectro.insert(spectro.end(), s.data.begin(), s.data.end());
  EXPECT_EQ(spectro, ks_test::read_file(ks_core::testing::test_data("cache_small.kssp")));
}

TEST(CacheFilePeaks, RoundTripThroughDisk) {
  const ks_test::TempDir dir;
  const auto key = small_key();
  const auto path = dir / "sub" / key.peaks_file_name();
  // The store and write calls return an error code, so false means success. The folder "sub" does
  // not exist yet and has to be made on the way.
  ASSERT_FALSE(cache::store_analysis(path, key, small_mipmap(), small_frames()));
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  const auto loaded = cache::read_peaks(path, key);
  ASSERT_TRUE(loaded);
  const auto m = small_mipmap();
  EXPECT_EQ(loaded->mipmap.channels, 2u);
  EXPECT_EQ(loaded->mipmap.frames, 100u);
  EXPECT_EQ(loaded->mipmap.sample_rate, 48000u);
  ASSERT_EQ(loaded->mipmap.levels.size(), 2u);
  for (std::size_t l = 0; l < m.levels.size(); ++l) {
    SCOPED_TRACE(l);
    const auto& got = loaded->mipmap.levels[l];
    EXPECT_EQ(got.frames_per_point, m.levels[l].frames_per_point);
    EXPECT_EQ(got.point_count, m.levels[l].point_count);
    EXPECT_EQ(got.channels, 2u);
    EXPECT_EQ(got.frames, 100u);
    ASSERT_EQ(got.points.size(), m.levels[l].points.size());
    for (std::size_t i = 0; i < got.points.size(); ++i) {
      // Storing loses precision, so the expected value takes the same way through 16 bits: 0.1
      // becomes 1638 and returns as about 0.09998, -3.0 returns as -2.0 and NaN as 0.
      EXPECT_EQ(got.points[i].min, cache::from_q14(cache::q14(m.levels[l].points[i].min)));
      EXPECT_EQ(got.points[i].max, cache::from_q14(cache::q14(m.levels[l].points[i].max)));
      EXPECT_EQ(got.points[i].rms, cache::from_q14(cache::q14(m.levels[l].points[i].rms)));
    }
  }
  EXPECT_EQ(loaded->frames, small_frames());
  EXPECT_EQ(loaded->colors, small_frames().colors());
}

TEST(CacheFilePeaks, NoColourFramesGiveAnEmptyTail) {
  auto frames = small_frames();
  frames.bytes.clear();
  const auto parts = cache::peaks_bytes(small_key(), small_mipmap(), frames);
  // L is the 8-byte length of the colour frames at the end of the payload.
  for (std::size_t i = 14; i < 22; ++i) EXPECT_EQ(parts.header[i], 0) << i;  // L
  const auto loaded = cache::parse_peaks(joined(parts), small_key());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->frames.bytes.empty());
  EXPECT_TRUE(loaded->colors.empty());
  EXPECT_EQ(loaded->mipmap.levels.size(), 2u);
}

TEST(CacheFilePeaks, RejectsEveryMismatch) {
  const auto key = small_key();
  const auto good = joined(cache::peaks_bytes(key, small_mipmap(), small_frames()));
  ASSERT_TRUE(cache::parse_peaks(good, key));
  // The header has 70 fixed bytes and then the identity, whose length moves the start of the
  // payload.
  const std::size_t payload_at = 70 + key.identity.size();

  // Level data cut short behind a valid length and CRC: the second level claims more points.
  auto truncated = cache::peaks_bytes(key, small_mipmap(), small_frames());
  // A level is 16 bytes, with its point count in the last 8, and then its points. The first level
  // has 2 points of 2 channels with three 16-bit values each, 24 bytes, so the second count is at
  // 16 + 24 + 8 = 48.
  const std::size_t second_count = 16 + 2 * 2 * 6 + 8;
  truncated.payload[second_count] = 200;
  // The CRC is made anew over the changed payload. With the old one the file would be refused for
  // its checksum and the check of the level sizes would not be reached.
  set_u32(truncated.header, 62, cache::crc32(truncated.payload));
  // A point count whose byte size wraps around 64 bits.
  auto wrapping = cache::peaks_bytes(key, small_mipmap(), small_frames());
  for (std::size_t i = 0; i < 8; ++i) wrapping.payload[8 + i] = 0xff;
  set_u32(wrapping.header, 62, cache::crc32(wrapping.payload));

  struct Case {
    const char* name;
    Bytes file;
    Key key;
  };
  auto flipped = good;
  // Lands among the first level's points, where any value is a valid sample, so it takes the CRC
  // to notice the change.
  flipped[payload_at + 20] ^= 0x01;
  auto other_id = key;
  other_id.identity = "vol:X:/b.wav";
  auto longer_id = key;
  // The stored identity is a prefix of this one; a comparison over the stored length alone would
  // accept it.
  longer_id.identity += "x";
  auto other_size = key;
  other_size.size += 1;
  auto other_time = key;
  other_time.mtime -= 1;
  auto bad_magic = good;
  bad_magic[0] = 'k';
  auto bad_version = good;
  bad_version[4] = 3;
  auto short_by_one = good;
  short_by_one.pop_back();
  auto odd_l = good;
  // The low byte of L, which was 48. The payload CRC does not cover the header, so the value needs
  // a check of its own.
  odd_l[14] = 47;
  const Case cases[] = {
      {"flipped payload byte", flipped, key},
      {"other identity", good, other_id},
      {"longer identity", good, longer_id},
      {"other size", good, other_size},
      {"other time", good, other_time},
      {"magic", bad_magic, key},
      {"version", bad_version, key},
      {"one byte short", short_by_one, key},
      {"frame bytes not a multiple of 24", odd_l, key},
      {"truncated level data", joined(truncated), key},
      {"wrapping point count", joined(wrapping), key},
      {"under 70 bytes", Bytes(good.begin(), good.begin() + 69), key},
      {"empty", Bytes{}, key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(cache::parse_peaks(c.file, c.key));
  }
  const ks_test::TempDir dir;
  EXPECT_FALSE(cache::read_peaks(dir / "missing.kspk", key));
  // A folder in place of the file gives an empty result, just as a missing file does.
  EXPECT_FALSE(cache::read_peaks(dir.path(), key));
}

TEST(CacheFileSpectro, TilesAndHeader) {
  const ks_test::TempDir dir;
  const auto key = small_key();
  struct Case {
    std::uint64_t columns;
    std::uint64_t tiles;
    std::uint64_t last_tile_bytes;
  };
  // A tile is 1024 columns of 160 bytes, 163840 in all. 2500 columns fill two tiles and leave 452
  // columns, 72320 bytes, for the third; 1025 leave a single column of 160 bytes.
  const Case cases[] = {{2500, 3, 72320}, {1024, 1, 163840}, {1025, 2, 160}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    const auto s = spectrogram(c.columns);
    const auto path = dir / (std::to_string(c.columns) + ".kssp");
    const auto written = cache::write_spectro(path, key, s);
    ASSERT_TRUE(written);
    // 60 fixed bytes, the identity and 4 bytes of CRC per tile: 60 + 12 + 12 = 84 for three tiles.
    // The tile data starts right behind.
    const std::uint64_t header = 60 + key.identity.size() + 4 * c.tiles;
    EXPECT_EQ(*written, header + c.columns * 160);
    EXPECT_EQ(fs::file_size(path), *written);
    const auto h = open_header(path, key);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->tile_count, c.tiles);
    EXPECT_EQ(h->columns, c.columns);
    EXPECT_EQ(h->rows, 160u);
    EXPECT_EQ(h->hop, 512u);
    EXPECT_EQ(h->sample_rate, 48000u);
    EXPECT_EQ(h->data_offset, header);
    ASSERT_EQ(h->crcs.size(), c.tiles);
    // Without columns there are no CRCs, and front() or back() of an empty vector is undefined.
    if (c.tiles > 0) {
      const std::span<const std::uint8_t> data(s.data);
      EXPECT_EQ(h->crcs.back(), cache::crc32(data.last(c.last_tile_bytes)));
      EXPECT_EQ(h->crcs.front(), cache::crc32(data.first(std::min<std::size_t>(data.size(), 163840))));
    }
  }
}

TEST(CacheFileSpectro, RejectsEveryMismatch) {
  const ks_test::TempDir dir;
  const auto key = small_key();
  const auto s = spectrogram(1500);
  const auto good_path = dir / "good.kssp";
  ASSERT_TRUE(cache::write_spectro(good_path, key, s));
  const auto good = ks_test::read_file(good_path);

  struct Case {
    const char* name;
    Bytes file;
    Key key;
  };
  auto other_id = key;
  other_id.identity = "vol:X:/b.wav";
  auto other_size = key;
  other_size.size = 1;
  auto other_time = key;
  other_time.mtime = -5;
  auto short_by_one = good;
  short_by_one.pop_back();
  // The length has to match exactly: a file with one byte too many is refused like one that is
  // short.
  auto longer = good;
  longer.push_back(0);
  auto bad_rows = good;
  bad_rows[6] = 161;
  auto bad_hop = good;
  bad_hop[13] = 1;
  auto bad_fft = good;
  bad_fft[16] = 1;
  auto bad_version = good;
  bad_version[4] = 1;
  auto huge_tiles = good;
  // The tile count. This one would call for about 8 GiB of CRCs, so it must be checked before it
  // sizes a read or a buffer.
  set_u32(huge_tiles, 52, 0x7fffffff);
  auto huge_columns = good;
  // Sets the 8-byte column count to 2^64 - 1, so that multiplying it by the 160 rows overflows 64
  // bits.
  for (std::size_t i = 20; i < 28; ++i) huge_columns[i] = 0xff;
  const Case cases[] = {
      {"other identity", good, other_id},
      {"other size", good, other_size},
      {"other time", good, other_time},
      {"one byte short", short_by_one, key},
      {"one byte long", longer, key},
      {"rows", bad_rows, key},
      {"hop", bad_hop, key},
      {"fft size", bad_fft, key},
      {"version", bad_version, key},
      {"tile CRCs beyond the read", huge_tiles, key},
      {"column count beyond the file", huge_columns, key},
      {"under 60 bytes", Bytes(good.begin(), good.begin() + 59), key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "case.kssp";
    ks_test::write_file(path, c.file);
    EXPECT_FALSE(open_header(path, c.key));
  }
  // The control for the cases above: a reader that refused everything would pass them all and fail
  // here.
  EXPECT_TRUE(open_header(good_path, key));
}

TEST(CacheFileWrite, CreatesParentsAndReportsErrors) {
  const ks_test::TempDir dir;
  const Bytes header = {1, 2};
  const Bytes payload = {3};
  ASSERT_FALSE(cache::write_atomically(dir / "a" / "b" / "x.kspk", header, payload));
  EXPECT_EQ(ks_test::read_file(dir / "a" / "b" / "x.kspk"), (Bytes{1, 2, 3}));
  ks_test::write_file(dir / "file", Bytes{0});
  // The parent is a regular file, so no folder can be made there and the error has to come back to
  // the caller.
  EXPECT_TRUE(cache::write_atomically(dir / "file" / "x.kspk", header, payload));
  // Writing over an existing file replaces it whole.
  ASSERT_FALSE(cache::write_atomically(dir / "a" / "b" / "x.kspk", payload, {}));
  // The new content is shorter than the old, so bytes left over from the old file would show.
  EXPECT_EQ(ks_test::read_file(dir / "a" / "b" / "x.kspk"), (Bytes{3}));
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // A directory iterator gives names in no particular order; sorting lets the tests compare whole
  // lists.
  std::sort(out.begin(), out.end());
  return out;
}

// A peaks file of one key whose single level has `points` points of `value`: two of them differ
// in length and in every point.
Bytes peaks_file(const Key& key, std::uint64_t points, float value) {
  ks_audio::peaks::Mipmap m;
  m.channels = 1;
  m.frames = points * 64;
  m.sample_rate = 48000;
  ks_audio::peaks::Level level;
  level.frames_per_point = 64;
  level.point_count = points;
  level.channels = 1;
  level.frames = m.frames;
  // With one channel a point takes 6 bytes in the file, so 40000 points make 240146 bytes with
  // small_key and 30000 make 180146.
  level.points.assign(points, ks_audio::peaks::PeakPoint{-value, value, value / 2});
  m.levels = {level};
  return joined(cache::peaks_bytes(key, m, small_frames()));
}

// The preview window and the preview service may store one sound's peaks at the same moment.
TEST(CacheFileWrite, TwoWritersOfOnePathLeaveOneWholeFile) {
  const ks_test::TempDir dir;
  const auto key = small_key();
  const auto path = dir / key.peaks_file_name();
  const Bytes files[] = {peaks_file(key, 40000, 0.25f), peaks_file(key, 30000, 0.75f)};
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    std::error_code errors[2];
    {
      // Holds each thread until both are ready, so that the two writes overlap as much as
      // possible. From the second round on they also replace an existing file.
      std::latch start(2);
      const auto write = [&](int w) {
        const std::span<const std::uint8_t> bytes(files[w]);
        // The split into header and payload is arbitrary here, since the file is the two parts
        // joined.
        start.arrive_and_wait();
        errors[w] = cache::write_atomically(path, bytes.first(100), bytes.subspan(100));
      };
      // The threads join at the end of this block, so the error codes and the file are looked at
      // after both writes are done. Each thread sets its own element of `errors`.
      std::jthread a(write, 0), b(write, 1);
    }
    EXPECT_FALSE(errors[0]) << errors[0].message();
    EXPECT_FALSE(errors[1]) << errors[1].message();
    const auto stored = ks_test::read_file(path);
    // Either writer may come last. A mixture of the two would equal neither file.
    ASSERT_TRUE(stored == files[0] || stored == files[1]) << stored.size() << " bytes";
    ASSERT_TRUE(cache::read_peaks(path, key));
    // The exact list of names also shows that neither writer left a temporary file behind.
    ASSERT_EQ(names_in(dir.path()), std::vector<std::string>{key.peaks_file_name()});
  }
}

TEST(CacheFileWrite, FailedWriteLeavesNoTemporaryFile) {
  const ks_test::TempDir dir;
  fs::create_directory(dir / "x.kspk");  // a folder where the file should go
  // Makes the folder non-empty, so the test can also see that a failed write leaves its content
  // alone.
  ks_test::write_file(dir / "x.kspk" / "inside", Bytes{9});
  const Bytes header = {1, 2};
  EXPECT_TRUE(cache::write_atomically(dir / "x.kspk", header, header));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.kspk"});
  EXPECT_EQ(ks_test::read_file(dir / "x.kspk" / "inside"), (Bytes{9}));
}

TEST(CacheFileTouch, RefreshesOnlyExistingFiles) {
  const ks_test::TempDir dir;
  ks_test::write_file(dir / "x.kspk", Bytes{1, 2, 3});
  // Both times go back to 1000 s after the epoch, far enough that a refreshed time cannot be
  // mistaken for the old one.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "x.kspk").c_str(), old, 0), 0);
  const auto before = std::time(nullptr);
  cache::touch(dir / "x.kspk");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x.kspk").c_str(), &st), 0);
  // One second of slack, as file times can come from a coarser clock that runs slightly behind
  // time().
  EXPECT_GE(st.st_mtim.tv_sec, before - 1);
  EXPECT_EQ(st.st_size, 3);
  cache::touch(dir / "none.kspk");
  EXPECT_FALSE(fs::exists(dir / "none.kspk"));
}

TEST(CacheFileEntries, OnlyExactCacheExtensions) {
  const ks_test::TempDir dir;
  struct Case {
    const char* name;
    bool listed;
  };
  // The match is on the last extension and is case-sensitive. A name that is nothing but ".kspk"
  // counts as having no extension.
  const Case cases[] = {{"0123456789abcdef.kspk", true},
                        {"0123456789abcdef.kssp", true},
                        {".kspk", false},
                        {"a.KSPK", false},
                        {"a.kspk.tmp", false},
                        {"a.kspkx", false},
                        {"FORMAT", false},
                        {"sketches.db", false},
                        {"x.y.kssp", true}};
  for (const auto& c : cases) ks_test::write_file(dir / c.name, Bytes(7, 0));
  fs::create_directory(dir / "covers");
  fs::create_symlink("/nonexistent/target", dir / "link.kspk");
  // Access time first, then modification time; the different nanoseconds show which of the two is
  // reported.
  const timespec t[2] = {{1600000000, 5}, {1600000000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "x.y.kssp").c_str(), t, 0), 0);

  const auto list = cache::entries(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = std::count_if(list.begin(), list.end(), [&](const auto& e) { return e.path == dir / c.name; });
    EXPECT_EQ(n, c.listed ? 1 : 0);
  }
  // A dangling link is listed by its own metadata, never followed.
  const auto link = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.path == dir / "link.kspk"; });
  ASSERT_NE(link, list.end());
  // The size of a symbolic link is the length of its target path, 19 bytes here.
  EXPECT_EQ(link->size, std::string_view("/nonexistent/target").size());
  // Three of the files above and the link. The folder "covers" is not listed.
  EXPECT_EQ(list.size(), 4u);
  const auto timed = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.path == dir / "x.y.kssp"; });
  ASSERT_NE(timed, list.end());
  EXPECT_EQ(timed->mtime_sec, 1600000000);
  EXPECT_EQ(timed->mtime_nsec, 123);
  EXPECT_EQ(timed->size, 7u);
  EXPECT_TRUE(cache::entries(dir / "missing").empty());
}

TEST(CacheFileMigrate, WipesOnlyOnAnotherGeneration) {
  struct Case {
    const char* name;
    std::optional<std::string> format;
    bool wiped;
  };
  // A trailing line break is accepted, but letter case counts. A missing and an empty FORMAT are
  // both treated as another generation.
  const Case cases[] = {{"current", "s06b", false},      {"with a line break", "s06b\n", false},
                        {"upper case", "S06B", true},    {"older", "s06a", true},
                        {"missing", std::nullopt, true}, {"empty", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ks_test::TempDir dir;
    if (c.format) ks_test::write_file(dir / "FORMAT", Bytes(c.format->begin(), c.format->end()));
    // 3 MiB here and half a MiB in the next file: the log line says 3 megabytes, so the fraction
    // is dropped and not rounded up.
    ks_test::write_file(dir / "a.kspk", Bytes(3 << 20, 1));
    ks_test::write_file(dir / "b.kssp", Bytes(1 << 19, 1));
    ks_test::write_file(dir / "sketches.db", Bytes(5, 1));
    ks_core::log::ScopedCapture log;
    // Returns the number of files deleted. sketches.db is not a cache file and has to survive.
    EXPECT_EQ(cache::migrate_folder(dir.path()), c.wiped ? 2u : 0u);
    EXPECT_EQ(fs::exists(dir / "a.kspk"), !c.wiped);
    EXPECT_EQ(fs::exists(dir / "b.kssp"), !c.wiped);
    EXPECT_TRUE(fs::exists(dir / "sketches.db"));
    if (c.wiped) {
      const auto lines = log->lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0],
                "INFO ks_audio::cache: кеш прошлой версии удалён: подробности считаются заново по мере выбора "
                "files=2 megabytes=3");
      EXPECT_EQ(ks_test::read_file(dir / "FORMAT"), (Bytes{'s', '0', '6', 'b'}));
      // Once written, the generation holds: nothing more is wiped.
      ks_test::write_file(dir / "c.kspk", Bytes(1, 1));
      EXPECT_EQ(cache::migrate_folder(dir.path()), 0u);
      EXPECT_TRUE(fs::exists(dir / "c.kspk"));
    } else {
      EXPECT_TRUE(log->lines().empty());
    }
  }
}

TEST(CacheFileMigrate, NothingToWipeLogsNothingAndAFailedWriteWarns) {
  const ks_test::TempDir dir;
  ks_core::log::ScopedCapture log;
  // The folder and its parent do not exist yet. They are created and get a FORMAT, and as nothing
  // was deleted the log stays empty.
  EXPECT_EQ(cache::migrate_folder(dir / "new" / "cache"), 0u);
  EXPECT_TRUE(log->lines().empty());
  EXPECT_TRUE(fs::exists(dir / "new" / "cache" / "FORMAT"));

  fs::create_directory(dir / "ro");
  fs::create_directory(dir / "ro" / "FORMAT");  // a folder where the file should be
  // FORMAT can be neither read nor replaced here. The call still returns normally, and the warning
  // is the one sign of the failure.
  EXPECT_EQ(cache::migrate_folder(dir / "ro"), 0u);
  EXPECT_TRUE(log->contains(ks_core::log::Level::warn, "ks_audio::cache", "поколение кеша не записано"));
}

}  // namespace

namespace {

TEST(CacheLimit, FromTheSettingInGigabytes) {
  struct Case {
    double gb;
    std::uint64_t bytes;
  };
  // A gigabyte is 2^30 bytes, so 2.75 gives 2952790016. Negative values and NaN give 0, and 1e-12
  // gives about 0.001 byte, which becomes 0. 1e30 stops at the largest 64-bit value, because
  // converting a double that does not fit into an integer is undefined.
  const Case cases[] = {{0.5, 536870912ULL},
                        {1.0, 1073741824ULL},
                        {0.0, 0},
                        {-1.0, 0},
                        {std::nan(""), 0},
                        {1e-12, 0},
                        {2.75, 2952790016ULL},
                        {1e30, std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gb);
    EXPECT_EQ(ks_audio::cache::cache_limit_bytes(c.gb), c.bytes);
  }
}

}  // namespace
