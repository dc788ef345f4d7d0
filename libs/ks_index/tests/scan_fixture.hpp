// Shared by the scanner tests: small generated sound files for library trees, a progress sink
// that keeps nothing, and reads of single values and whole columns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ks_index/scan/progress.hpp"
#include "ks_index/scan/scan.hpp"
#include "ks_media/testing/media_fixture.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::testing {

class NullSink final : public scan::ProgressSink {
 public:
  void report(scan::Progress) override {}
};

// A PCM WAVE file of `frames` frames of silence.
inline ks_test::Bytes pcm_wave(std::uint16_t channels, std::uint32_t rate, std::uint32_t frames,
                               std::uint16_t bits = 16) {
  using ks_test::operator+;
  const auto block = static_cast<std::uint16_t>(channels * (bits / 8));
  return ks_test::wave(ks_test::chunk("fmt ", ks_test::fmt(channels, rate, block, bits)) +
                       ks_test::chunk("data", ks_test::zeros(std::size_t{frames} * block)));
}

// An ID3v2.3 tag whose one picture frame carries `picture` as the front cover (JPEG).
inline ks_test::Bytes id3_with_picture(const ks_test::Bytes& picture) {
  using ks_test::Bytes, ks_test::operator+, ks_test::text, ks_test::zeros;
  const Bytes apic = Bytes{0} + text("image/jpeg") + zeros(1) + Bytes{3} + zeros(1) + picture;
  const Bytes frame = text("APIC") + ks_test::be32(static_cast<std::uint32_t>(apic.size())) + zeros(2) + apic;
  return text("ID3") + Bytes{3, 0, 0} + ks_test::synchsafe(static_cast<std::uint32_t>(frame.size())) + frame;
}

// A WAVE file whose "ID3 " chunk carries `picture` (read from the file when its thumbnail is made).
inline ks_test::Bytes wave_with_picture(const ks_test::Bytes& picture) {
  using ks_test::chunk, ks_test::operator+;
  return ks_test::wave(chunk("fmt ", ks_test::fmt(1, 48000, 2, 16)) + chunk("data", ks_test::zeros(4)) +
                       chunk("ID3 ", id3_with_picture(picture)));
}

// Writes `bytes` to `root`/`rel`, creating the folders on the way.
inline void put(const std::filesystem::path& root, std::string_view rel, const ks_test::Bytes& bytes) {
  const auto path = root / rel;
  std::filesystem::create_directories(path.parent_path());
  ks_test::write_file(path, bytes);
}

// The first column of the first row as an integer; nullopt for NULL or no row.
inline std::optional<std::int64_t> scalar(ks_sqlite::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error().message << "\n" << sql;
  if (!st) return std::nullopt;
  const auto more = st->step();
  EXPECT_TRUE(more) << more.error().message << "\n" << sql;
  if (!more || !*more) return std::nullopt;
  const auto value = st->row().get<std::optional<std::int64_t>>(0);
  EXPECT_TRUE(value) << value.error().message << "\n" << sql;
  return value ? *value : std::nullopt;
}

// The first column of every row, which must be text (quote() or printf() in the SQL turns other
// values into text).
inline std::vector<std::string> texts(ks_sqlite::Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error().message << "\n" << sql;
  if (!st) return out;
  while (true) {
    const auto more = st->step();
    EXPECT_TRUE(more) << more.error().message << "\n" << sql;
    if (!more || !*more) break;
    auto value = st->row().get<std::string>(0);
    EXPECT_TRUE(value) << value.error().message << "\n" << sql;
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

// Every found file is counted exactly once.
inline void expect_counts_add_up(const scan::ScanReport& r) {
  EXPECT_EQ(r.found, r.added + r.updated + r.unchanged + r.restored)
      << "found " << r.found << ", added " << r.added << ", updated " << r.updated << ", unchanged " << r.unchanged
      << ", restored " << r.restored;
}

}  // namespace ks_index::testing
