// Pack and library covers as whole scans of generated trees give them: shared images, folder
// inheritance, embedded pictures before folder images, corrupt images replaced within the scan,
// replaced images on a rescan, the library's own cover, and a shared embedded picture whose label
// does not depend on which pool thread read first.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "ks_core/log.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/scan/pack_covers.hpp"
#include "ks_index/scan/scan.hpp"
#include "ks_media/meta.hpp"
#include "ks_media/pictures.hpp"
#include "scan_fixture.hpp"

namespace ks_index {
namespace {

using ks_test::Bytes;
using ks_test::operator+;
using testing::put;
using testing::scalar;
using testing::texts;

std::string fingerprint(const Bytes& picture) { return pictures::EmbeddedPicture::inline_bytes(picture)->fingerprint; }

// JPEG signature, then nothing a decoder takes.
Bytes corrupt_jpeg() {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0};
  b.resize(300, 0x11);
  return b;
}

// 80-bit extended float of a positive whole rate, as AIFF stores it.
Bytes extended(double rate) {
  int e = 0;
  const double m = std::frexp(rate, &e);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 64));
  const auto exponent = static_cast<std::uint16_t>(e - 1 + 16383);
  Bytes b{static_cast<std::uint8_t>(exponent >> 8), static_cast<std::uint8_t>(exponent)};
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(mantissa >> (8 * i)));
  return b;
}

// Chunks that only make a file slower to walk.
Bytes filler(std::size_t count, bool big_endian) {
  const Bytes one = ks_test::chunk("FLLR", ks_test::zeros(2), big_endian);
  Bytes out;
  out.reserve(one.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// A sound whose ID3 chunk carries `picture`: a WAVE file (the picture stays in the file until its
// thumbnail is made) or an AIFF file (the tag reader hands the bytes over). `padding` filler
// chunks come before the ID3 chunk.
Bytes sound_with_picture(std::string_view ext, const Bytes& picture, std::size_t padding = 0) {
  using ks_test::be16, ks_test::be32, ks_test::chunk, ks_test::text, ks_test::zeros;
  const Bytes tag = testing::id3_with_picture(picture);
  if (ext == "wav") {
    return ks_test::wave(chunk("fmt ", ks_test::fmt(1, 48000, 2, 16)) + chunk("data", zeros(4)) +
                         filler(padding, false) + chunk("ID3 ", tag));
  }
  const Bytes chunks = chunk("COMM", be16(1) + be32(2) + be16(16) + extended(48000), true) +
                       chunk("SSND", zeros(12), true) + filler(padding, true) + chunk("ID3 ", tag, true);
  return text("FORM") + be32(static_cast<std::uint32_t>(4 + chunks.size())) + text("AIFF") + chunks;
}

Bytes plain() { return testing::pcm_wave(1, 48000, 2); }

// The cover a file ended with: the pack cover's fingerprint, label and kind, and the state.
struct Cover {
  std::optional<std::string> fingerprint;  // nullopt: no cover (cover_id NULL)
  std::string label;
  std::int64_t embedded = 0;
  std::int64_t state = 0;
  friend bool operator==(const Cover&, const Cover&) = default;
};

std::ostream& operator<<(std::ostream& os, const Cover& c) {
  return os << "{" << c.fingerprint.value_or("none") << ", \"" << c.label << "\", embedded " << c.embedded << ", state "
            << c.state << "}";
}

class ScanCovers : public ::testing::Test {
 protected:
  void SetUp() override { reopen(tmp.path() / "data"); }

  void reopen(const std::filesystem::path& data) {
    index.reset();
    auto opened = db::Index::open(data);
    ASSERT_TRUE(opened) << opened.error().display();
    index.emplace(std::move(*opened));
  }

  ks_sqlite::Connection& conn() { return index->connection(); }

  scan::ScanReport scan() {
    testing::NullSink sink;
    const auto report = index->scan_library(root, scan::ScanOptions{}, sink);
    EXPECT_TRUE(report) << report.error().display();
    if (!report) return {};
    testing::expect_counts_add_up(*report);
    return *report;
  }

  Cover cover_of(std::string_view rel) {
    auto st = conn().prepare(
        "SELECT f.cover_id, f.cover_state, p.fingerprint, p.label, p.embedded\n"
        "  FROM files f LEFT JOIN pack_covers p ON p.id = f.cover_id WHERE f.rel_path = ?1");
    EXPECT_TRUE(st && st->bind_all(rel));
    const auto more = st->step();
    EXPECT_TRUE(more && *more) << rel << " is not catalogued";
    if (!more || !*more) return {};
    const auto row = st->row();
    const auto id = row.get<std::optional<std::int64_t>>(0).value();
    const Cover c{.fingerprint = row.get<std::optional<std::string>>(2).value(),
                  .label = row.get<std::optional<std::string>>(3).value().value_or(""),
                  .embedded = row.get<std::optional<std::int64_t>>(4).value().value_or(0),
                  .state = row.get<std::int64_t>(1).value()};
    EXPECT_EQ(id.has_value(), c.fingerprint.has_value()) << rel << ": cover_id points at no pack cover";
    return c;
  }

  std::optional<std::int64_t> cover_id(std::string_view rel) {
    return scalar(conn(), "SELECT cover_id FROM files WHERE rel_path = '" + std::string(rel) + "'");
  }

  // Every pack cover has its thumbnail, at the place named by its fingerprint, and nothing else
  // lies in the thumbnail folder.
  void expect_thumbnails(const std::set<std::string>& fingerprints) {
    const auto dir = index->cache_folder() / "pack-covers";
    const auto rows = texts(conn(), "SELECT fingerprint || '|' || ifnull(thumb_path, 'NULL') FROM pack_covers");
    std::set<std::string> want;
    for (const auto& fp : fingerprints) want.insert(fp + "|" + (dir / (fp + ".png")).native());
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), want);
    std::set<std::string> on_disk;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) on_disk.insert(entry.path().filename());
    std::set<std::string> names;
    for (const auto& fp : fingerprints) names.insert(fp + ".png");
    EXPECT_EQ(on_disk, names);
  }

  testing::TempDir tmp;
  std::filesystem::path root = tmp.path() / "Lib";
  std::optional<db::Index> index;
};

TEST_F(ScanCovers, FolderImagesEmbeddedPicturesAndCorruptImagesInOneScan) {
  const Bytes shared = ks_test::make_jpeg(40, 30);
  const Bytes pack = ks_test::make_jpeg(20, 20);
  const Bytes own_folder = ks_test::make_jpeg(24, 16);
  const Bytes own_file = ks_test::make_jpeg(30, 10);
  const Bytes parent = ks_test::make_jpeg(16, 24);
  // Byte order puts "Beta" before "alpha": the pack met first names the shared cover.
  put(root, "alpha/cover.jpg", shared);
  put(root, "Beta/cover.jpg", shared);
  put(root, "alpha/a.wav", plain());
  put(root, "Beta/b.wav", plain());
  put(root, "Pack/cover.jpg", pack);
  put(root, "Pack/Sub/Deeper/x.wav", plain());
  put(root, "Other/Sub/y.wav", plain());
  put(root, "z.wav", plain());
  put(root, "Own/cover.jpg", own_folder);
  put(root, "Own/own.wav", sound_with_picture("wav", own_file));
  put(root, "Own/plain.wav", plain());
  put(root, "Broken/cover.jpg", parent);
  put(root, "Broken/Sub/cover.jpg", corrupt_jpeg());
  put(root, "Broken/Sub/a.wav", plain());
  put(root, "Broken/Sub/b.wav", plain());
  // The same corrupt image in a folder of the second header batch, without a parent image.
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Fill/f%04d.wav", i);
    put(root, name, plain());
  }
  put(root, "Split/Sub/cover.jpg", corrupt_jpeg());
  put(root, "Split/Sub/c.wav", plain());

  ks_core::log::ScopedCapture log;
  const auto report = scan();
  EXPECT_EQ(report.added, 1010u);
  EXPECT_EQ(report.errors, 0u);

  struct Case {
    std::string_view rel;
    Cover want;
  };
  const Case cases[] = {
      {"Beta/b.wav", {fingerprint(shared), "Beta", 0, scan::kCoverFolder}},
      {"alpha/a.wav", {fingerprint(shared), "Beta", 0, scan::kCoverFolder}},
      {"Pack/Sub/Deeper/x.wav", {fingerprint(pack), "Pack", 0, scan::kCoverFolder}},
      {"Other/Sub/y.wav", {std::nullopt, "", 0, scan::kCoverFolder}},
      {"z.wav", {std::nullopt, "", 0, scan::kCoverFolder}},
      {"Own/own.wav", {fingerprint(own_file), "Own", 1, scan::kCoverEmbedded}},
      {"Own/plain.wav", {fingerprint(own_folder), "Own", 0, scan::kCoverFolder}},
      {"Broken/Sub/a.wav", {fingerprint(parent), "Broken", 0, scan::kCoverFolder}},
      {"Broken/Sub/b.wav", {fingerprint(parent), "Broken", 0, scan::kCoverFolder}},
      {"Split/Sub/c.wav", {std::nullopt, "", 0, scan::kCoverFolder}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(cover_of(c.rel), c.want);
  }
  EXPECT_EQ(cover_id("alpha/a.wav"), cover_id("Beta/b.wav"));
  // The corrupt image's row is gone, and the image was tried once in the whole scan.
  expect_thumbnails(
      {fingerprint(shared), fingerprint(pack), fingerprint(own_folder), fingerprint(own_file), fingerprint(parent)});
  std::size_t failures = 0;
  for (const auto& record : log->records()) failures += record.message == "обложка не читается";
  EXPECT_EQ(failures, 1u);
  // No image in the root: no library cover.
  EXPECT_EQ(texts(conn(), "SELECT quote(auto_path) || '|' || quote(thumb_path) FROM covers"),
            std::vector<std::string>{"NULL|NULL"});
}

TEST_F(ScanCovers, RootImageLabelsItsPackByTheRootNameAndIsTheLibraryCover) {
  root = tmp.path() / "Звуки леса";
  const Bytes top = ks_test::make_jpeg(30, 20);
  const Bytes pack = ks_test::make_jpeg(20, 30);
  put(root, "cover.jpg", top);
  put(root, "a.wav", plain());
  put(root, "Sub/Deeper/b.wav", plain());
  put(root, "Pack/cover.jpg", pack);
  put(root, "Pack/c.wav", plain());
  const auto report = scan();

  for (const auto rel : {"a.wav", "Sub/Deeper/b.wav"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(cover_of(rel), (Cover{fingerprint(top), "Звуки леса", 0, scan::kCoverFolder}));
  }
  EXPECT_EQ(cover_of("Pack/c.wav"), (Cover{fingerprint(pack), "Pack", 0, scan::kCoverFolder}));
  expect_thumbnails({fingerprint(top), fingerprint(pack)});

  const auto thumb = index->cache_folder() / "covers" / (std::to_string(report.library_id) + ".png");
  EXPECT_EQ(texts(conn(), "SELECT auto_path || '|' || thumb_path FROM covers WHERE library_id = " +
                              std::to_string(report.library_id)),
            std::vector<std::string>{(root / "cover.jpg").native() + "|" + thumb.native()});
  const Bytes png = ks_test::read_file(thumb);
  EXPECT_EQ(Bytes(png.begin(), png.begin() + std::min<std::ptrdiff_t>(4, std::ssize(png))),
            (Bytes{0x89, 'P', 'N', 'G'}));
}

TEST_F(ScanCovers, RescanMovesFolderRuleFilesToAReplacedImageAndKeepsEmbeddedOnes) {
  const Bytes before = ks_test::make_jpeg(20, 20);
  const Bytes after = ks_test::make_jpeg(50, 20);
  const Bytes own = ks_test::make_jpeg(30, 10);
  put(root, "Pack/cover.jpg", before);
  put(root, "Pack/own.wav", sound_with_picture("wav", own));
  put(root, "Pack/plain.wav", plain());
  put(root, "Pack/Sub/deep.wav", plain());
  put(root, "Other/o.wav", plain());
  const auto first = scan();
  const auto own_id = cover_id("Pack/own.wav");
  const auto old_id = cover_id("Pack/plain.wav");
  ASSERT_TRUE(own_id && old_id);

  put(root, "Pack/cover.jpg", after);
  const auto image = root / "Pack/cover.jpg";
  std::filesystem::last_write_time(image, std::filesystem::last_write_time(image) + std::chrono::seconds(90));
  testing::NullSink sink;
  const auto report = index->rescan_library(first.library_id, sink);
  ASSERT_TRUE(report) << report.error().display();
  testing::expect_counts_add_up(*report);
  EXPECT_EQ(report->unchanged, 4u);  // the sounds did not change
  EXPECT_EQ(report->errors, 0u);

  struct Case {
    std::string_view rel;
    Cover want;
  };
  const Case cases[] = {
      {"Pack/plain.wav", {fingerprint(after), "Pack", 0, scan::kCoverFolder}},
      {"Pack/Sub/deep.wav", {fingerprint(after), "Pack", 0, scan::kCoverFolder}},
      {"Pack/own.wav", {fingerprint(own), "Pack", 1, scan::kCoverEmbedded}},
      {"Other/o.wav", {std::nullopt, "", 0, scan::kCoverFolder}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(cover_of(c.rel), c.want);
  }
  EXPECT_EQ(cover_id("Pack/own.wav"), own_id);
  EXPECT_NE(cover_id("Pack/plain.wav"), old_id);
  // The old image's row stays (unused rows are kept); every row has its thumbnail.
  expect_thumbnails({fingerprint(before), fingerprint(after), fingerprint(own)});
}

// Which file keeps a shared picture's bytes must not depend on which pool thread finished its
// read first: the first file in walk order names the pack cover. The files of the first folder
// are made slow to read, so that with a first-come rule a later folder would win.
TEST_F(ScanCovers, SharedEmbeddedPictureIsLabelledByTheFirstFileInWalkOrder) {
  const Bytes picture = ks_test::make_jpeg(32, 32);
  struct Case {
    std::string_view ext;
    bool inline_bytes;  // the tag reader hands the bytes over (else they stay in the file)
  };
  const Case cases[] = {{"wav", false}, {"aif", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    root = tmp.path() / ("Lib-" + std::string(c.ext));
    for (int i = 0; i < 100; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "Alpha/a%03d.%.*s", i, static_cast<int>(c.ext.size()), c.ext.data());
      put(root, name, sound_with_picture(c.ext, picture, 300));
      std::snprintf(name, sizeof name, "Zulu/z%03d.%.*s", i, static_cast<int>(c.ext.size()), c.ext.data());
      put(root, name, sound_with_picture(c.ext, picture));
    }
    for (const auto* slow_or_fast : {"Alpha/a000.", "Zulu/z000."}) {
      const auto facts = meta::read(root / (slow_or_fast + std::string(c.ext)));
      ASSERT_TRUE(facts.picture) << slow_or_fast << ": " << facts.error.value_or("");
      EXPECT_EQ(facts.picture->fingerprint, fingerprint(picture));
      EXPECT_EQ(std::holds_alternative<std::vector<std::uint8_t>>(facts.picture->source), c.inline_bytes);
    }

    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      reopen(tmp.path() / ("data-" + std::string(c.ext) + "-" + std::to_string(round)));
      const auto report = scan();
      EXPECT_EQ(report.added, 200u);
      EXPECT_EQ(texts(conn(), "SELECT label || '|' || embedded FROM pack_covers"), std::vector<std::string>{"Alpha|1"});
      EXPECT_EQ(scalar(conn(),
                       "SELECT count(*) FROM files WHERE cover_state = 1 AND cover_id = "
                       "(SELECT id FROM pack_covers)"),
                200);
      expect_thumbnails({fingerprint(picture)});
    }
  }
}

}  // namespace
}  // namespace ks_index

namespace ks_index {
namespace {

// A pack cover left without its thumbnail (a scan stopped between a batch and its thumbnails)
// can be met again by the scan of another library that holds the same picture. When it fails
// there, that scan knows only its own folders: the other library's files are left unresolved
// for their own next scan instead of being given a cover from the wrong tree.
TEST_F(ScanCovers, AFailedSharedCoverLeavesOtherLibrariesFilesForTheirOwnScan) {
  const Bytes broken = corrupt_jpeg();
  const Bytes good = ks_test::make_jpeg(20, 20);
  const auto other = tmp.path() / "Other";
  put(other, "cover.jpg", good);
  put(other, "Pack/o.wav", testing::pcm_wave(1, 48000, 10));
  testing::NullSink sink;
  const auto other_scan = index->scan_library(other, scan::ScanOptions{}, sink);
  ASSERT_TRUE(other_scan);
  // The leftover: a row for the broken picture, no thumbnail, used by the other library's file.
  const auto fp = fingerprint(broken);
  testing::exec(conn(), "INSERT INTO pack_covers (fingerprint, label, embedded, thumb_path) VALUES ('" + fp +
                            "', 'Pack', 0, NULL)");
  testing::exec(conn(), "UPDATE files SET cover_id = last_insert_rowid(), cover_state = 2");

  put(root, "Pack/cover.jpg", broken);
  put(root, "Pack/a.wav", testing::pcm_wave(1, 48000, 10));
  scan();
  EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM pack_covers WHERE fingerprint = '" + fp + "'"), 0);
  EXPECT_EQ(cover_of("Pack/a.wav").state, scan::kCoverFolder);
  EXPECT_FALSE(cover_of("Pack/a.wav").fingerprint.has_value());  // no usable image up to this root
  EXPECT_EQ(scalar(conn(), "SELECT cover_state FROM files WHERE rel_path = 'Pack/o.wav'"), scan::kCoverUnresolved);
  EXPECT_FALSE(scalar(conn(), "SELECT cover_id FROM files WHERE rel_path = 'Pack/o.wav'").has_value());

  // Its own scan resolves it in its own tree: the root's good image.
  const auto again = index->rescan_library(other_scan->library_id, sink);
  ASSERT_TRUE(again);
  const auto o = cover_of("Pack/o.wav");
  EXPECT_EQ(o.state, scan::kCoverFolder);
  EXPECT_EQ(o.fingerprint, fingerprint(good));
}

TEST_F(ScanCovers, AFolderSpelledDecomposedOnDiskFindsItsImage) {
  const Bytes image = ks_test::make_jpeg(24, 24);
  put(root, "Cafe\xCC\x81/cover.jpg", image);
  put(root, "Cafe\xCC\x81/a.wav", testing::pcm_wave(1, 48000, 10));
  scan();
  const auto c = cover_of("Caf\xC3\xA9/a.wav");  // stored in NFC
  EXPECT_EQ(c.state, scan::kCoverFolder);
  EXPECT_EQ(c.fingerprint, fingerprint(image));
  EXPECT_EQ(c.label, "Caf\xC3\xA9");
}

}  // namespace
}  // namespace ks_index
