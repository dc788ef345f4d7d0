// A library's cover picture read through the catalogue: whatever the stored path names by the
// time it is read, the call succeeds with no thumbnail and the stored cover stays.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "catalogue_fixture.hpp"
#include "ks_core/log.hpp"
#include "ks_index/library/libraries.hpp"
#include "ks_media/covers.hpp"
#include "ks_media/pictures.hpp"

namespace {

namespace fs = std::filesystem;

class LibraryCover : public ks_index::testing::Catalogue {
 protected:
  // A real 4 × 2 PNG followed by `padding` zero bytes (still decodable).
  static void write_png(const fs::path& path, std::uint64_t padding = 0) {
    const ks_index::covers::Image image{4, 2, ks_index::covers::ColorType::rgb8, std::vector<std::uint8_t>(24, 90)};
    auto bytes = ks_index::covers::encode_png(image);
    ASSERT_TRUE(bytes);
    bytes->resize(bytes->size() + static_cast<std::size_t>(padding));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
};

TEST_F(LibraryCover, AFileThatIsNoPictureGivesNoThumbnailAndKeepsTheCover) {
  const fs::path pics = dir.path() / "pics";
  fs::create_directories(pics);
  const fs::path cover = pics / "cover.png";
  const auto lib = add_library("/lib");
  const std::string thumb = index->thumbnail_path(lib).native();
  struct Case {
    std::string_view name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", cover); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(cover.c_str(), 0644), 0); }},
      {"a folder", [&] { fs::create_directory(cover); }},
      {"a picture above the picture limit", [&] { write_png(cover, ks_index::pictures::kMaxPictureBytes); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cover);
    write_png(cover);
    ASSERT_TRUE(index->set_library_cover(lib, cover));
    ASSERT_EQ(index->library(lib).value().value().cover.thumb_path, thumb);

    // The picture is replaced behind the catalogue's back; the next refresh meets it.
    fs::remove_all(cover);
    c.make();
    ks_core::log::ScopedCapture capture;
    const auto r = index->refresh_thumbnail(lib);
    ASSERT_TRUE(r) << r.error().display();
    const auto got = index->library(lib).value().value();
    EXPECT_EQ(got.cover.user_path, cover.native());
    EXPECT_EQ(got.cover.thumb_path, std::nullopt);
    EXPECT_TRUE(capture->contains(ks_core::log::Level::warn, "ks_index::library", "миниатюра обложки не сделана"));
  }
}

}  // namespace
