// Pack covers: sharing, folder inheritance up to the root, embedded pictures before folder images,
// failed thumbnails replaced within the same scan, replaced images on a rescan.
#include "ks_index/scan/pack_covers.hpp"

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "ks_media/testing/media_fixture.hpp"

namespace ks_index::scan {
namespace {

using ks_test::Bytes;
using ks_test::operator+;

// The two cover columns of one file row, compared as a pair. A null id alone does not tell whether
// a file went through a cover pass; the state beside it shows that the search ran and ended at the
// folders.
struct Cover {
  std::optional<std::int64_t> id;
  std::int64_t state = 0;
  friend bool operator==(const Cover&, const Cover&) = default;
};

// Keeps the disk and the catalogue apart: put() writes only to disk and file() adds only a row. A
// test can thus resolve a sound file that does not exist on disk; such a file carries no embedded
// picture and takes its folder's cover.
class PackCovers : public ks_index::testing::Catalogue {
 protected:
  // The base set-up has to run first, since the root is made under its temporary folder and the
  // library row goes into its catalogue. The last piece of the root, "Lib", is the label a cover
  // found in the root itself gets.
  void SetUp() override {
    Catalogue::SetUp();
    root = dir.path() / "Lib";
    std::filesystem::create_directories(root);
    library = add_library(root.native(), "Lib");
  }

  // Putting the same path twice replaces the image, which is how the rescan test swaps a cover.
  void put(std::string_view rel, const Bytes& bytes) {
    std::filesystem::create_directories((root / rel).parent_path());
    ks_test::write_file(root / rel, bytes);
  }

  std::int64_t file(std::string_view rel) { return add_file(library, rel); }

  // The id is read as an optional because null is a valid answer here: no image was found up to
  // the root.
  Cover cover_of(std::int64_t file_id) {
    auto st = conn().prepare("SELECT cover_id, cover_state FROM files WHERE id = ?1");
    EXPECT_TRUE(st && st->bind_all(file_id));
    EXPECT_TRUE(st->step().value_or(false));
    return {st->row().get<std::optional<std::int64_t>>(0).value(), st->row().get<std::int64_t>(1).value()};
  }

  // Gives the first column of the first row, so it also serves to read a single integer field,
  // such as the embedded flag.
  std::int64_t count(std::string_view sql) {
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->row().get<std::int64_t>(0).value();
  }

  std::string label(std::int64_t cover) {
    auto st = conn().prepare("SELECT label FROM pack_covers WHERE id = ?1");
    EXPECT_TRUE(st && st->bind_all(cover));
    EXPECT_TRUE(st->step().value_or(false));
    return st->row().get<std::string>(0).value();
  }

  // One cover pass over the given files, all unresolved, the way a scan hands them over.
  std::uint64_t resolve(const std::vector<std::pair<std::int64_t, std::string>>& files) {
    // Each call builds its own resolver, so nothing one holds about a folder carries over to the
    // next call, and an image put between two calls is found.
    CoverResolver resolver(root, index->cache_folder());
    CoverWork work;
    for (const auto& [id, rel] : files) {
      // The folder is the text before the last slash: "Pack/Sub/Deeper/x.wav" gives
      // "Pack/Sub/Deeper", and "z.wav" gives the empty text, which stands for the root.
      const auto slash = rel.rfind('/');
      work.unresolved.push_back({id, root / rel, slash == std::string::npos ? "" : rel.substr(0, slash)});
    }
    std::uint64_t changes = 0;
    const auto done = ks_index::scan::read_covers(index->connection(), work, changes, resolver);
    EXPECT_TRUE(done) << (done ? "" : done.error().display());
    // The pass must leave no thumbnail waiting: each is rendered, or its image dropped, before
    // read_covers returns.
    EXPECT_TRUE(resolver.pending().empty());
    return changes;
  }

  // A WAVE file whose ID3 chunk carries `picture`.
  static Bytes wave_with_picture(const Bytes& picture) {
    using namespace ks_test;
    // The frame body in ID3 order: text encoding, MIME type ended by a zero, picture type, an
    // empty description ended by a zero, then the image bytes up to the end of the frame.
    const Bytes apic = Bytes{0} + text("image/jpeg") + zeros(1) + Bytes{3} + zeros(1) + picture;
    // In this tag version the frame size is a plain big-endian number and leaves out the frame's
    // own 10-byte header.
    const Bytes frame = text("APIC") + be32(static_cast<std::uint32_t>(apic.size())) + zeros(2) + apic;
    // The tag size, unlike the frame size, is synchsafe, with 7 bits in each byte, and includes
    // the frame header. A body of 190 bytes makes a frame of 200, written as 00 00 01 48, because
    // 1 * 128 + 72 = 200.
    const Bytes tag = text("ID3") + Bytes{3, 0, 0} + synchsafe(static_cast<std::uint32_t>(frame.size())) + frame;
    return wave(chunk("fmt ", ks_test::fmt(1, 48000, 2, 16)) + chunk("data", zeros(4)) + chunk("ID3 ", tag));
  }

  std::filesystem::path root;
  std::int64_t library = 0;
};

// A trailing slash must not yield an empty label, although std::filesystem gives "/libs/Lib/" an
// empty filename. The empty folder is the root and takes the root's own name.
TEST(PackCoverLabel, LastPieceOrRootName) {
  struct Case {
    std::string folder;
    std::filesystem::path root;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Pack", "/libs/Lib", "Pack"},  {"Pack/Sub", "/libs/Lib", "Sub"}, {"Pack/Sub/", "/libs/Lib", "Sub"},
      {"", "/libs/Боевые", "Боевые"}, {"", "/libs/Lib/", "Lib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " in " + c.root.native());
    EXPECT_EQ(label_of(c.folder, c.root), c.want);
  }
}

// The change count follows the files, not the cover rows: two files are updated while one row is
// stored.
TEST_F(PackCovers, IdenticalImagesShareOneRowLabelledByTheFirstPack) {
  const Bytes jpeg = ks_test::make_jpeg(40, 30);
  put("Alpha/cover.jpg", jpeg);
  put("Beta/cover.jpg", jpeg);
  const auto a = file("Alpha/a.wav");
  const auto b = file("Beta/b.wav");
  EXPECT_EQ(resolve({{a, "Alpha/a.wav"}, {b, "Beta/b.wav"}}), 2u);

  const auto ca = cover_of(a);
  ASSERT_TRUE(ca.id);
  EXPECT_EQ(ca, (Cover{ca.id, kCoverFolder}));
  EXPECT_EQ(cover_of(b), ca);
  EXPECT_EQ(count("SELECT count(*) FROM pack_covers"), 1);
  EXPECT_EQ(label(*ca.id), "Alpha");
  // The thumbnail is named after the fingerprint of the image bytes, so equal images from
  // different folders lead to one png.
  const auto fp = pictures::EmbeddedPicture::inline_bytes(jpeg)->fingerprint;
  EXPECT_TRUE(std::filesystem::exists(index->cache_folder() / "pack-covers" / (fp + ".png")));
  EXPECT_EQ(count("SELECT count(*) FROM pack_covers WHERE thumb_path IS NOT NULL"), 1);
}

// The search climbs one folder at a time: Pack/Sub/Deeper, Pack/Sub, then Pack, where the image
// is. The label names the folder that holds the image, not the one the file lies in.
TEST_F(PackCovers, FoldersInheritUpToTheRoot) {
  put("Pack/cover.jpg", ks_test::make_jpeg(20, 20));
  const auto deep = file("Pack/Sub/Deeper/x.wav");
  const auto bare = file("Other/Sub/y.wav");
  const auto top = file("z.wav");
  resolve({{deep, "Pack/Sub/Deeper/x.wav"}, {bare, "Other/Sub/y.wav"}, {top, "z.wav"}});
  const auto got = cover_of(deep);
  ASSERT_TRUE(got.id);
  EXPECT_EQ(got.state, kCoverFolder);
  EXPECT_EQ(label(*got.id), "Pack");
  EXPECT_EQ(cover_of(bare), (Cover{std::nullopt, kCoverFolder}));
  EXPECT_EQ(cover_of(top), (Cover{std::nullopt, kCoverFolder}));

  // With an image in the root, the root's name labels it and the bare folders take it.
  put("folder.jpg", ks_test::make_jpeg(24, 20));
  const auto bare2 = file("Other/Sub/w.wav");
  resolve({{bare2, "Other/Sub/w.wav"}});
  const auto root_cover = cover_of(bare2);
  ASSERT_TRUE(root_cover.id);
  EXPECT_EQ(label(*root_cover.id), "Lib");
}

// The two JPEGs differ in size on purpose: identical bytes would share one row, and the ids could
// not show which picture won.
TEST_F(PackCovers, EmbeddedPictureComesBeforeTheFolderImage) {
  put("Pack/cover.jpg", ks_test::make_jpeg(20, 20));
  put("Pack/own.wav", wave_with_picture(ks_test::make_jpeg(30, 10)));
  put("Pack/plain.wav",
      ks_test::wave(ks_test::chunk("fmt ", ks_test::fmt(1, 48000, 2, 16)) + ks_test::chunk("data", ks_test::zeros(4))));
  const auto own = file("Pack/own.wav");
  const auto plain = file("Pack/plain.wav");
  resolve({{own, "Pack/own.wav"}, {plain, "Pack/plain.wav"}});
  const auto o = cover_of(own);
  const auto p = cover_of(plain);
  ASSERT_TRUE(o.id && p.id);
  EXPECT_EQ(o.state, kCoverEmbedded);
  EXPECT_EQ(p.state, kCoverFolder);
  EXPECT_NE(o.id, p.id);
  EXPECT_EQ(count("SELECT embedded FROM pack_covers WHERE id = " + std::to_string(*o.id)), 1);
  EXPECT_EQ(count("SELECT count(*) FROM pack_covers WHERE thumb_path IS NULL"), 0);
}

TEST_F(PackCovers, CorruptImageIsDroppedAndItsFilesTakeTheParentsCover) {
  put("Pack/cover.jpg", ks_test::make_jpeg(20, 20));
  // The bytes open like a JPEG and go on as filler, so the damage shows only when the image is
  // decoded for its thumbnail. By then both files may already point at it, hence two files that
  // must end up at the parent's cover.
  Bytes broken = {0xFF, 0xD8, 0xFF, 0xE0};
  broken.resize(200, 0x11);
  put("Pack/Sub/cover.jpg", broken);
  const auto sub = file("Pack/Sub/a.wav");
  const auto sub2 = file("Pack/Sub/b.wav");
  resolve({{sub, "Pack/Sub/a.wav"}, {sub2, "Pack/Sub/b.wav"}});
  const auto got = cover_of(sub);
  ASSERT_TRUE(got.id);
  EXPECT_EQ(label(*got.id), "Pack");
  EXPECT_EQ(got.state, kCoverFolder);
  EXPECT_EQ(cover_of(sub2), got);
  EXPECT_EQ(count("SELECT count(*) FROM pack_covers"), 1);
}

TEST_F(PackCovers, RescanMovesFolderDerivedFilesToAReplacedImage) {
  put("Pack/cover.jpg", ks_test::make_jpeg(20, 20));
  put("Pack/own.wav", wave_with_picture(ks_test::make_jpeg(30, 10)));
  const auto own = file("Pack/own.wav");
  const auto plain = file("Pack/plain.wav");
  resolve({{own, "Pack/own.wav"}, {plain, "Pack/plain.wav"}});
  const auto before_own = cover_of(own);
  const auto before_plain = cover_of(plain);

  put("Pack/cover.jpg", ks_test::make_jpeg(50, 20));
  CoverResolver resolver(root, index->cache_folder());
  CoverWork work;
  // A rescan hands over the folder, the file and the cover the file has now. Only the file with a
  // folder cover is listed; the one with an embedded picture must keep its cover.
  work.folder_derived.push_back({"Pack", plain, before_plain.id});
  std::uint64_t changes = 0;
  ASSERT_TRUE(ks_index::scan::read_covers(index->connection(), work, changes, resolver));
  EXPECT_EQ(changes, 1u);
  const auto after = cover_of(plain);
  ASSERT_TRUE(after.id);
  EXPECT_NE(after.id, before_plain.id);
  EXPECT_EQ(after.state, kCoverFolder);
  EXPECT_EQ(cover_of(own), before_own);
  EXPECT_EQ(count("SELECT count(*) FROM pack_covers WHERE thumb_path IS NULL"), 0);
}

// The stored row decides, not the png on disk: with the file deleted, the lookup still gives the
// old id and queues no rendering.
TEST_F(PackCovers, StoredThumbnailIsNeverRenderedAgain) {
  const Bytes jpeg = ks_test::make_jpeg(20, 20);
  put("Pack/cover.jpg", jpeg);
  const auto a = file("Pack/a.wav");
  resolve({{a, "Pack/a.wav"}});
  const auto fp = pictures::EmbeddedPicture::inline_bytes(jpeg)->fingerprint;
  const auto thumb = index->cache_folder() / "pack-covers" / (fp + ".png");
  ASSERT_TRUE(std::filesystem::remove(thumb));

  CoverResolver resolver(root, index->cache_folder());
  auto id = resolver.folder(conn(), "Pack");
  // Two layers: the outer one fails on an error, the inner one is empty when no folder up to the
  // root has an image.
  ASSERT_TRUE(id && *id);
  EXPECT_EQ(**id, *cover_of(a).id);
  EXPECT_TRUE(resolver.pending().empty());
  EXPECT_FALSE(std::filesystem::exists(thumb));
}

// A stored folder text with ".." used to be joined to the root as it was, so a copied catalogue
// could give files the image of a folder outside their library.
TEST_F(PackCovers, AFolderTextThatLeavesTheRootFindsNoImageThere) {
  std::filesystem::create_directories(dir.path() / "Outside");
  ks_test::write_file(dir.path() / "Outside" / "cover.jpg", ks_test::make_jpeg(20, 20));
  CoverResolver resolver(root, index->cache_folder());
  // The second text starts inside the library and leaves it only at its second "..", so looking at
  // the start of the text would not be enough. Both lead to the folder beside the root that does
  // hold an image.
  for (const std::string_view folder : {"../Outside", "Pack/../../Outside"}) {
    SCOPED_TRACE(folder);
    const auto id = resolver.folder(conn(), folder);
    ASSERT_TRUE(id) << id.error().display();
    // Leaving the root is no error: the lookup succeeds with no image, and no cover row is stored.
    EXPECT_FALSE(*id);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM pack_covers"), 0);
}

}  // namespace
}  // namespace ks_index::scan
