/*
 * Exercises cover handling from end to end: choosing a cover file in a folder, scaling it, writing
 * 256-pixel PNG thumbnails and refusing pictures that would cost too much to decode. The helpers
 * build input in memory, either as real pictures or as bare headers that claim a size, and tests
 * pass it on as bytes or through files in a temporary folder. Results are judged from the header
 * of the written PNG or, where pixels matter, by decoding it or comparing it with a reference
 * chain of decode, fit_size, area_scale and encode_png. Failures are told apart by the text of the
 * returned error. The peak-memory test reads a figure of the whole process, so other work running
 * beside it would disturb the result.
 */
#include "ks_media/covers.hpp"

#include <gtest/gtest.h>
#include <spng.h>
#include <sys/stat.h>
#include <webp/encode.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <thread>

#include "ks_core/testing/proc_stats.hpp"
#include "ks_media/pictures.hpp"
#include "ks_media/testing/media_fixture.hpp"
#include "ks_media/testing/picture_builders.hpp"

namespace {

using namespace ks_test;
namespace covers = ks_index::covers;
using covers::ColorType;
using covers::Image;

// ---- detect ---------------------------------------------------------------------------------------

TEST(DetectCover, PicksByNameThenByUniqueness) {
  // Files and folders are created under the names given; `want` is the bare file name that must be
  // chosen, or nullopt when nothing may be.
  struct Case {
    std::string_view name;
    std::vector<std::string_view> files;
    std::vector<std::string_view> folders;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"preferred name in any case", {"Cover.JPG", "b.png"}, {}, "Cover.JPG"},
      {"two without a preferred name", {"a.png", "b.png"}, {}, std::nullopt},
      {"the only picture", {"z.webp", "notes.txt"}, {}, "z.webp"},
      {"cover before folder", {"folder.png", "cover.jpg"}, {}, "cover.jpg"},
      {"folder before artwork", {"artwork.png", "folder.jpeg"}, {}, "folder.jpeg"},
      {"artwork before front", {"front.png", "artwork.webp", "x.png"}, {}, "artwork.webp"},
      {"front", {"FRONT.Png", "x.png"}, {}, "FRONT.Png"},
      {"hidden files and folders are ignored", {".cover.jpg", "a.png", "b.png"}, {"cover.jpg"}, std::nullopt},
      {"a folder named like a picture is no candidate", {"only.png"}, {"cover.jpg"}, "only.png"},
      {"other extensions are ignored", {"cover.gif", "cover.bmp", "cover.jpg.txt"}, {}, std::nullopt},
      {"sorted by bytes: the first cover wins", {"cover.png", "Cover.jpg"}, {}, "Cover.jpg"},
      {"empty folder", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Three bytes that are no picture are enough, because the choice rests on names; a detect that
    // validated the contents would fail these cases.
    for (auto f : c.files) write_file(dir / f, {1, 2, 3});
    for (auto f : c.folders) std::filesystem::create_directory(dir / f);
    const auto got = covers::detect(dir.path());
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->filename(), *c.want);
    } else {
      // The streamed dereference runs only when the check fails, which is just when `got` holds a
      // path.
      EXPECT_FALSE(got) << *got;
    }
  }
}

TEST(DetectCover, LinksAreNotFollowedAndMissingFoldersGiveNothing) {
  TempDir dir;
  write_file(dir / "real.png", {1});
  std::filesystem::create_directory(dir / "pack");
  // The link is the sole entry of "pack" and has a preferred name, so if links were followed, both
  // the name rule and the only-picture rule would choose it.
  std::filesystem::create_symlink(dir / "real.png", dir / "pack" / "cover.png");
  EXPECT_FALSE(covers::detect(dir / "pack"));
  EXPECT_FALSE(covers::detect(dir / "missing"));
}

// ---- sizes and scaling ----------------------------------------------------------------------------

TEST(FitSize, KeepsAspectAndGrowsSmallPictures) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  // The longer side becomes 256 and the other is rounded to the nearest pixel, but never below 1.
  // For 3000 x 2000 the height is 2000 * 256 / 3000 = 170.67, so 171; for 5000 x 3 it is 0.15,
  // which is raised to 1.
  const Case cases[] = {{1000, 500, 256, 128}, {100, 50, 256, 128},    {1, 1000, 1, 256}, {1, 1, 256, 256},
                        {256, 256, 256, 256},  {3000, 2000, 256, 171}, {5000, 3, 256, 1}, {7, 3, 256, 110}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(covers::fit_size(c.w, c.h), std::make_pair(c.want_w, c.want_h));
  }
}

TEST(AreaScale, AveragesTheAreaUnderEachPixel) {
  const Image checker{2, 2, ColorType::gray8, {0, 255, 255, 0}};
  EXPECT_EQ(covers::area_scale(checker, 1, 1).samples, (Bytes{128}));  // 127.5 rounds up

  // 3 → 2: each output pixel covers one and a half source pixels.
  const Image row{3, 1, ColorType::gray8, {0, 90, 180}};
  // The middle pixel is split in half between the two outputs: (0 + 90 * 0.5) / 1.5 = 30 and (90 *
  // 0.5 + 180) / 1.5 = 150.
  EXPECT_EQ(covers::area_scale(row, 2, 1).samples, (Bytes{30, 150}));

  // Enlarging repeats a pixel over the area it covers.
  const Image dot{1, 1, ColorType::rgba8, {10, 20, 30, 40}};
  const auto big = covers::area_scale(dot, 5, 3);
  ASSERT_EQ(big.samples.size(), 5u * 3u * 4u);
  // With one source pixel, each output pixel must equal it, so byte i of the result is channel i %
  // 4 of the dot. A scaler that mixed channels or shifted rows would break the pattern.
  for (std::size_t i = 0; i < big.samples.size(); ++i) EXPECT_EQ(big.samples[i], dot.samples[i % 4]);

  // 16-bit samples keep their range.
  Image deep{2, 1, ColorType::gray16, Bytes(4)};
  // Both values have the high byte 0xFF and differ only in the low one, so a scaler that dropped
  // to 8 bits could not arrive at their mean, 65534.
  const std::uint16_t values[2] = {65535, 65533};
  // Samples are raw bytes holding 16-bit values in the machine's own byte order, so they are
  // copied in here and copied out below rather than reached through a cast pointer.
  std::memcpy(deep.samples.data(), values, 4);
  const auto half = covers::area_scale(deep, 1, 1);
  std::uint16_t got = 0;
  std::memcpy(&got, half.samples.data(), 2);
  EXPECT_EQ(got, 65534);
}

// ---- thumbnails -----------------------------------------------------------------------------------

struct PngHeader {
  std::uint32_t width = 0, height = 0;
  // The colour type starts at -1 because 0 is a real PNG colour type, greyscale; a file that could
  // not be parsed must not pass for a grey one.
  int bit_depth = 0, color_type = -1;
};

// Reads the fields at their fixed places without any decoder: 8 bytes of signature, 4 of chunk
// length and 4 of chunk type put the IHDR data at byte 16. Width and height take 8 bytes, then
// depth is byte 24 and colour type byte 25, hence the minimum of 26. Data that is too short or has
// another first byte gives the default header, so the caller's comparisons fail instead of reading
// out of range.
PngHeader png_header(const Bytes& png) {
  PngHeader h;
  if (png.size() < 26 || png[0] != 0x89) return h;
  const auto be = [&](std::size_t i) {
    // PNG integers are big-endian. The bytes are widened before the shift, since a plain byte
    // would become a signed int and 0x80 or more shifted by 24 would reach its sign bit.
    return (std::uint32_t{png[i]} << 24) | (std::uint32_t{png[i + 1]} << 16) | (std::uint32_t{png[i + 2]} << 8) |
           png[i + 3];
  };
  return {be(16), be(20), png[24], png[25]};
}

// A PNG written by libspng directly, so the decoder is checked against an independent writer.
Bytes make_png(std::uint32_t w, std::uint32_t h, std::uint8_t color_type, std::uint8_t depth, bool trns = false) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  // Makes the encoder collect the PNG in memory, which spng_get_png_buffer below relies on.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{w, h, depth, color_type, 0, 0, 0};
  // The header goes first because the chunks after it depend on it: what tRNS means follows from
  // the colour type, and for a palette picture PLTE has to precede tRNS.
  spng_set_ihdr(ctx, &ihdr);
  if (color_type == SPNG_COLOR_TYPE_INDEXED) {
    spng_plte plte{};
    plte.n_entries = 4;
    // The four colours differ only in red (0, 60, 120, 180), so a wrong index shows up as a wrong
    // colour. The last field is left at 0 because palette transparency travels in tRNS.
    for (unsigned i = 0; i < 4; ++i) plte.entries[i] = {static_cast<std::uint8_t>(i * 60), 10, 200, 0};
    spng_set_plte(ctx, &plte);
  }
  if (trns) {
    spng_trns t{};
    if (color_type == SPNG_COLOR_TYPE_INDEXED) {
      // Alpha is given for the first two palette entries only; PNG treats entries without one as
      // opaque, so the picture mixes transparent, half-transparent and opaque pixels.
      t.n_type3_entries = 2;
      t.type3_alpha[0] = 0;
      t.type3_alpha[1] = 128;
    } else {
      // Grey pictures name one sample value as transparent instead of listing alphas. Value 0 does
      // occur in the pixels made below, the first sample being 0 * 13.
      t.gray = 0;
    }
    spng_set_trns(ctx, &t);
  }
  // PNG colour types by number: 2 is RGB, 4 grey with alpha, 6 RGBA; grey (0) and palette (3) have
  // a single channel.
  const unsigned ch = color_type == 2 ? 3 : color_type == 4 ? 2 : color_type == 6 ? 4 : 1;
  const std::size_t row_bits = static_cast<std::size_t>(w) * ch * depth;
  // Each row starts on a whole byte, so the bits of a row are rounded up before multiplying by the
  // height. A 2-bit grey row of 333 pixels has 666 bits and takes 84 bytes.
  Bytes pixels(((row_bits + 7) / 8) * h);
  // Palette pictures use indexes 0 to 3, as an index past the four PLTE entries would be invalid.
  // Other types get a pattern that wraps at 256, so neighbouring samples differ and misplaced
  // pixels are noticed.
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<std::uint8_t>(color_type == 3 ? (i % 4) : i * 13);
  // SPNG_FMT_PNG takes the pixels in the colour type and depth set in the header, which is why the
  // buffer above is packed the way PNG packs rows.
  spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t len = 0;
  int err = 0;
  auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  Bytes out(buf, buf + len);
  // The buffer belongs to the caller once libspng has handed it out, so it is freed here, after
  // the copy and separately from the context.
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

Bytes make_webp(int w, int h, bool alpha) {
  // Alpha is filled with 100 like the colours. It must not be 255: the encoder may leave out the
  // alpha channel of a fully opaque picture, and the alpha case would then test nothing.
  Bytes pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * (alpha ? 4U : 3U), 100);
  std::uint8_t* out = nullptr;
  const std::size_t n = alpha ? WebPEncodeRGBA(pixels.data(), w, h, w * 4, 80, &out)
                              : WebPEncodeRGB(pixels.data(), w, h, w * 3, 80, &out);
  Bytes bytes(out, out + n);
  // libwebp allocated this memory, so it goes back through libwebp's own function, after the bytes
  // have been copied.
  WebPFree(out);
  return bytes;
}

// A PNG that claims `w` × `h` pixels: signature, IHDR with its CRC, IEND. Nothing else is needed
// to be refused.
Bytes claimed_png(std::uint32_t w, std::uint32_t h) {
  // The chunk type is kept together with the data because the CRC covers both. The trailing bytes
  // say 8 bits, RGB, and no interlace.
  Bytes ihdr = text("IHDR") + be32(w) + be32(h) + Bytes{8, 2, 0, 0, 0};
  const auto crc = static_cast<std::uint32_t>(::crc32(0, ihdr.data(), static_cast<uInt>(ihdr.size())));
  Bytes iend = text("IEND");
  const auto crc_end = static_cast<std::uint32_t>(::crc32(0, iend.data(), 4));
  // The length field counts the data alone: 4 + 4 + 5 = 13 for IHDR, without the type, and 0 for
  // IEND.
  return Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A} + be32(13) + ihdr + be32(crc) + be32(0) + iend +
         be32(crc_end);
}

// A real small JPEG whose frame header is patched to claim `w` × `h` pixels.
Bytes claimed_jpeg(std::uint16_t w, std::uint16_t h) {
  Bytes jpeg = make_jpeg(16, 16);
  // Looks for the baseline frame marker FF C0. After it come two bytes of length and one of
  // precision, so the height is at i + 5 and the width at i + 7, both big-endian: 9000 is written
  // as 0x23, 0x28. The bound i + 9 keeps the four writes inside the data.
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(h);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(w);
      break;
    }
  }
  return jpeg;
}

TEST(ThumbnailFromBytes, SizesForWideTallTinyAndLargePictures) {
  struct Case {
    std::string_view name;
    Bytes picture;
    std::uint32_t want_w, want_h;
  };
  const Case cases[] = {
      {"wide jpeg", make_jpeg(1000, 500), 256, 128},
      {"tiny png is enlarged", make_png(100, 50, SPNG_COLOR_TYPE_TRUECOLOR, 8), 256, 128},
      {"tall png", make_png(1, 1000, SPNG_COLOR_TYPE_TRUECOLOR, 8), 1, 256},
      {"webp", make_webp(640, 480, false), 256, 192},
      {"large jpeg decoded at a smaller scale", make_jpeg(3000, 2000), 256, 171},
      {"one pixel", make_png(1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8), 256, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Neither parent folder exists yet, so the call also has to create the whole chain.
    const auto target = dir / "pack-covers" / "deep" / "7.png";
    const auto error = covers::thumbnail_from_bytes(c.picture, target);
    ASSERT_FALSE(error) << *error;
    const auto header = png_header(read_file(target));
    EXPECT_EQ(header.width, c.want_w);
    EXPECT_EQ(header.height, c.want_h);
    // The picture is first written beside the target under a ".part.png" name; after success that
    // name must be gone.
    EXPECT_FALSE(std::filesystem::exists(dir / "pack-covers" / "deep" / "7.part.png"));
  }
}

TEST(ThumbnailFromBytes, KeepsThePicturesColourType) {
  struct Case {
    std::string_view name;
    Bytes picture;
    int want_color, want_depth;
  };
  // Types are kept where averaging allows it. Palette indexes cannot be averaged, since the mean
  // of two indexes is an unrelated colour, so palettes become RGB, or RGBA with tRNS. Grey below 8
  // bits is widened to hold the in-between values.
  const Case cases[] = {
      {"grey png", make_png(20, 20, SPNG_COLOR_TYPE_GRAYSCALE, 8), SPNG_COLOR_TYPE_GRAYSCALE, 8},
      {"2-bit grey png becomes 8-bit grey", make_png(20, 20, SPNG_COLOR_TYPE_GRAYSCALE, 2), SPNG_COLOR_TYPE_GRAYSCALE,
       8},
      {"grey png with tRNS gains alpha", make_png(20, 20, SPNG_COLOR_TYPE_GRAYSCALE, 8, true),
       SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8},
      {"grey-alpha png", make_png(20, 20, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8), SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8},
      {"16-bit grey png", make_png(20, 20, SPNG_COLOR_TYPE_GRAYSCALE, 16), SPNG_COLOR_TYPE_GRAYSCALE, 16},
      {"16-bit rgba png", make_png(20, 20, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16), SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16},
      {"rgba png", make_png(20, 20, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8), SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8},
      {"palette png", make_png(20, 20, SPNG_COLOR_TYPE_INDEXED, 8), SPNG_COLOR_TYPE_TRUECOLOR, 8},
      {"palette png with tRNS", make_png(20, 20, SPNG_COLOR_TYPE_INDEXED, 8, true), SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8},
      {"grey jpeg", make_jpeg(20, 20, true), SPNG_COLOR_TYPE_GRAYSCALE, 8},
      {"colour jpeg", make_jpeg(20, 20), SPNG_COLOR_TYPE_TRUECOLOR, 8},
      {"webp with alpha", make_webp(20, 20, true), SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8},
      {"webp", make_webp(20, 20, false), SPNG_COLOR_TYPE_TRUECOLOR, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto error = covers::thumbnail_from_bytes(c.picture, dir / "t.png");
    ASSERT_FALSE(error) << *error;
    const auto header = png_header(read_file(dir / "t.png"));
    EXPECT_EQ(header.color_type, c.want_color);
    EXPECT_EQ(header.bit_depth, c.want_depth);
    EXPECT_EQ(header.width, 256u);
  }
}

TEST(ThumbnailFromBytes, SixteenBitSamplesSurviveTheRoundTrip) {
  Image deep{2, 2, ColorType::gray16, Bytes(8)};
  // The two bytes of 0x1234 differ, so a byte swap made on one side only, when writing or when
  // reading PNG's big-endian samples, would come back as 0x3412.
  const std::uint16_t values[4] = {0x1234, 0x1234, 0x1234, 0x1234};
  std::memcpy(deep.samples.data(), values, 8);
  const auto png = covers::encode_png(deep);
  ASSERT_TRUE(png);
  const auto back = covers::decode(*png, covers::ImageFormat::png);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->color, ColorType::gray16);
  EXPECT_EQ(back->samples, deep.samples);
}

// A small file may claim gigabytes of pixels; such pictures are refused before decoding, like an
// undecodable picture.
TEST(ThumbnailFromBytes, RefusesPicturesAbove64Megapixels) {
  struct Case {
    std::string_view name;
    Bytes picture;
    bool refused;
  };
  // The limit is 64,000,000 pixels and includes that number: 8000 x 8000 meets it exactly, while
  // 8001 x 8000 is 8,000 over. For 65535 x 65535 the pixel count just fits in 32 bits but its byte
  // size does not, so the sum must be done in a wider type.
  const Case cases[] = {
      {"png 8001 x 8000", claimed_png(8001, 8000), true},
      {"png 65535 x 65535", claimed_png(65535, 65535), true},
      {"jpeg 9000 x 9000", claimed_jpeg(9000, 9000), true},
      {"png of exactly 64 megapixels is not refused for its size", claimed_png(8000, 8000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto error = covers::thumbnail_from_bytes(c.picture, dir / "t.png");
    ASSERT_TRUE(error);  // the last one has no pixel data and fails in decoding instead
    EXPECT_TRUE(error->starts_with("не читается картинка: ")) << *error;
    // Checked in both directions: the refused cases must name the limit, and the one at the limit
    // must fail without naming it.
    EXPECT_EQ(error->find("64-megapixel") != std::string::npos, c.refused) << *error;
    EXPECT_FALSE(std::filesystem::exists(dir / "t.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "t.part.png"));
  }
}

TEST(ThumbnailFromBytes, Errors) {
  TempDir dir;
  // Not a picture, or a picture cut short: nothing is written.
  for (const Bytes& bad : {text("GIF89a0000000000"), [] {
                             // Half a PNG still begins with a valid signature, so it is recognised
                             // as a picture and the failure has to come from the decoder, unlike
                             // the GIF text beside it.
                             Bytes png = make_png(50, 50, SPNG_COLOR_TYPE_TRUECOLOR, 8);
                             png.resize(png.size() / 2);
                             return png;
                           }()}) {
    const auto error = covers::thumbnail_from_bytes(bad, dir / "bad.png");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("не читается картинка: ")) << *error;
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.part.png"));
  }
  // The cache folder cannot be made: a file stands where it should be.
  write_file(dir / "blocker", {1});
  // The picture itself is good, so only making the folder can fail, and the error has to say so
  // with a prefix of its own.
  const auto folder = covers::thumbnail_from_bytes(make_jpeg(8, 8), dir / "blocker" / "t.png");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->starts_with("папка кеша: ")) << *folder;
}

TEST(ThumbnailFromBytes, WritesThePartFileThenRenames) {
  TempDir dir;
  // A folder stands at the target: the rename fails and only the ".part.png" file is left.
  std::filesystem::create_directory(dir / "cover.png");
  const auto error = covers::thumbnail_from_bytes(make_jpeg(8, 8), dir / "cover.png");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("не сохраняется миниатюра: ")) << *error;
  // The left-over file is a complete thumbnail, which shows that it was fully written before the
  // rename was tried.
  EXPECT_EQ(png_header(read_file(dir / "cover.part.png")).width, 256u);

  // Afterwards a good run replaces the target; a stale part file is written over.
  std::filesystem::remove(dir / "cover.png");
  // The part file of the failed run is deliberately still there. The new source is twice as wide
  // as high, so a height of 128 proves the target holds this run's picture and not the earlier
  // square one.
  ASSERT_FALSE(covers::thumbnail_from_bytes(make_jpeg(20, 10), dir / "cover.png"));
  EXPECT_EQ(png_header(read_file(dir / "cover.png")).height, 128u);
  EXPECT_FALSE(std::filesystem::exists(dir / "cover.part.png"));
}

TEST(MakeThumbnail, DecodesByExtensionAndWritesStraightToTheTarget) {
  TempDir dir;
  write_file(dir / "Cover.JPG", make_jpeg(400, 100));
  ASSERT_FALSE(covers::make_thumbnail(dir / "Cover.JPG", dir / "covers" / "1.png"));
  const auto header = png_header(read_file(dir / "covers" / "1.png"));
  EXPECT_EQ(header.width, 256u);
  EXPECT_EQ(header.height, 64u);

  struct Case {
    std::string_view name;
    std::string_view file;
    Bytes bytes;
    std::string_view prefix;
  };
  // The first case holds a perfectly good JPEG and fails only because ".png" sends it to the PNG
  // decoder. Here the name decides, whereas thumbnail_from_bytes has nothing but the bytes to go
  // by.
  const Case cases[] = {
      {"decoder named by the extension", "jpeg-bytes.png", make_jpeg(10, 10), "не читается картинка: "},
      {"extension without a decoder", "cover.gif", make_jpeg(10, 10), "не читается картинка: "},
      {"missing source", "", {}, "не читается картинка: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `file` stands for a source that is never created.
    const auto source = c.file.empty() ? dir / "missing.png" : dir / c.file;
    if (!c.file.empty()) write_file(source, c.bytes);
    const auto error = covers::make_thumbnail(source, dir / "out.png");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with(c.prefix)) << *error;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
  }
}

// A cover path may name anything by the time it is read: only a regular file within the picture
// byte limit is read at all. Bug: the file was read whole with no check, so a link to /dev/zero
// read until allocation failed, and a file above the limit was taken.
TEST(MakeThumbnail, ReadsOnlyRegularFilesWithinThePictureLimit) {
  TempDir dir;
  const Bytes png = make_png(40, 20, SPNG_COLOR_TYPE_TRUECOLOR, 8);
  write_file(dir / "good.png", png);
  // Appends zeros after the PNG's end chunk, where the decoder has already finished, so the file
  // reaches an exact size and still decodes. `size` must not be less than the PNG's own, or the
  // unsigned subtraction would wrap.
  const auto padded = [&](std::uint64_t size) { return png + zeros(static_cast<std::size_t>(size - png.size())); };
  constexpr std::uint64_t kLimit = ks_index::pictures::kMaxPictureBytes;
  struct Case {
    std::string_view name;
    std::function<void(const std::filesystem::path&)> make;
    std::optional<std::string_view> error;  // nullopt: a thumbnail is made
  };
  // A FIFO without a writer blocks an ordinary open for reading, and /dev/zero never ends, so code
  // that opened or read first and checked later would hang here rather than fail. Links are judged
  // by what they lead to: one to a device is refused, one to a picture is accepted.
  const Case cases[] = {
      {"a link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, "not a regular file"},
      {"a picture one byte above the limit", [&](const auto& p) { write_file(p, padded(kLimit + 1)); },
       "file of 33554433 bytes is above the 32 MiB picture limit"},
      {"a picture of exactly the limit", [&](const auto& p) { write_file(p, padded(kLimit)); }, std::nullopt},
      {"a link to a picture is followed", [&](const auto& p) { std::filesystem::create_symlink(dir / "good.png", p); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = dir / "cover.png";
    const auto target = dir / "thumbs" / "1.png";
    // The cases share both paths, so the remains of the previous one are cleared first. remove_all
    // deletes a link itself and not what it points to, which keeps good.png and /dev/zero out of
    // it.
    std::filesystem::remove_all(source);
    std::filesystem::remove_all(target);
    c.make(source);
    const auto read_before = ks_bench::bytes_read_so_far();
    const auto error = covers::make_thumbnail(source, target);
    const auto read = ks_bench::bytes_read_so_far() - read_before;
    if (c.error) {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, "не читается картинка: " + std::string(*c.error));
      // The oversized file has to be refused by its size: reading it to find out would count over
      // 32 MiB here.
      EXPECT_LT(read, 1u << 20);
      EXPECT_FALSE(std::filesystem::exists(target));
    } else {
      ASSERT_FALSE(error) << *error;
      EXPECT_EQ(png_header(read_file(target)).width, 256u);
      // Leaves 1 MiB for unrelated reads, too little for a file at the limit to be read twice.
      EXPECT_LE(read, kLimit + (1u << 20));
    }
  }
}

// ---- decode memory --------------------------------------------------------------------------------

// The row-by-row thumbnail of a PNG is the thumbnail of the whole decoded picture, to the byte.
TEST(ThumbnailFromBytes, RowByRowEqualsScalingTheWholePicture) {
  struct Case {
    std::string_view name;
    Bytes picture;
  };
  // Most sizes do not divide evenly into the thumbnail, so source pixels straddle output pixels
  // and rounding differences between the two ways would show. The 2-bit rows of 333 pixels also
  // end in the middle of a byte, and the single row of 5000 is scaled to a height of 1.
  const Case cases[] = {
      {"rgb shrunk", make_png(700, 300, SPNG_COLOR_TYPE_TRUECOLOR, 8)},
      {"16-bit rgba shrunk", make_png(513, 1001, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16)},
      {"grey enlarged", make_png(30, 7, SPNG_COLOR_TYPE_GRAYSCALE, 8)},
      {"16-bit grey-alpha enlarged", make_png(3, 100, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16)},
      {"2-bit grey", make_png(333, 257, SPNG_COLOR_TYPE_GRAYSCALE, 2)},
      {"grey with tRNS", make_png(300, 300, SPNG_COLOR_TYPE_GRAYSCALE, 8, true)},
      {"palette with tRNS", make_png(1000, 999, SPNG_COLOR_TYPE_INDEXED, 8, true)},
      {"one row", make_png(5000, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference way: decode everything, then fit, scale and encode.
    const auto whole = covers::decode(c.picture, covers::ImageFormat::png);
    ASSERT_TRUE(whole) << whole.error();
    const auto [w, h] = covers::fit_size(whole->width, whole->height);
    const auto want = covers::encode_png(covers::area_scale(*whole, w, h));
    ASSERT_TRUE(want);
    TempDir dir;
    const auto error = covers::thumbnail_from_bytes(c.picture, dir / "t.png");
    ASSERT_FALSE(error) << *error;
    // Whole files are compared, so both ways must also encode with the same settings, not just
    // agree on the pixels.
    EXPECT_EQ(read_file(dir / "t.png"), *want);
  }
}

// Bug: an 8000 x 8000 16-bit RGBA PNG of under 1 MiB was decoded whole (500 MiB) before scaling.
// A quarter of that shows it as well (128 MiB whole, twice the bound) at a quarter of the cost.
TEST(ThumbnailFromBytes, LargeSixteenBitPngIsNeverHeldWhole) {
  const Bytes png = ks_bench::uniform_png(4000, 4000, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, 0x5A);
  ASSERT_FALSE(png.empty());
  // The input must itself be small, otherwise holding it could account for part of the growth
  // measured below.
  ASSERT_LT(png.size(), 1u << 20);
  TempDir dir;
  (void)ks_bench::reset_peak_rss();  // without it, the peak so far only makes the check weaker
  // VmHWM is the highest resident size the process has reached. It does not drop when memory is
  // freed, so a short-lived large buffer is still seen after the call.
  const double before_kib = ks_bench::status_kib("VmHWM:");
  const auto error = covers::thumbnail_from_bytes(png, dir / "t.png");
  const double grown_mib = (ks_bench::status_kib("VmHWM:") - before_kib) / 1024;
  ASSERT_FALSE(error) << *error;
  EXPECT_LT(grown_mib, 64) << "peak memory grew by " << grown_mib << " MiB";
  const auto thumb = covers::decode(read_file(dir / "t.png"), covers::ImageFormat::png);
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(thumb->width, 256u);
  EXPECT_EQ(thumb->color, ColorType::rgba16);
  // 256 x 256 pixels of 8 bytes each. Averaging equal samples must give the same value, and as
  // both bytes of a sample are 0x5A, byte order plays no part in the comparison.
  EXPECT_EQ(thumb->samples, Bytes(256u * 256u * 8u, 0x5A));
}

// A PNG of `w` × `h` in the colour type, depth and interlace given, whose one IDAT chunk holds
// no pixels.
Bytes claimed_png_of(std::uint32_t w, std::uint32_t h, std::uint8_t color_type, std::uint8_t depth,
                     std::uint8_t interlace) {
  // Frames a chunk from its type and data: the length leaves out the 4 type bytes, while the CRC
  // includes them.
  const auto with_crc = [](const Bytes& type_and_data) {
    const auto crc =
        static_cast<std::uint32_t>(::crc32(0, type_and_data.data(), static_cast<uInt>(type_and_data.size())));
    return be32(static_cast<std::uint32_t>(type_and_data.size() - 4)) + type_and_data + be32(crc);
  };
  // The IDAT data is only the two-byte zlib header, so the picture passes the header checks and
  // fails once the decoder asks for pixels.
  return Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A} +
         with_crc(text("IHDR") + be32(w) + be32(h) + Bytes{depth, color_type, 0, 0, interlace}) +
         with_crc(text("IDAT") + Bytes{0x78, 0x9C}) + with_crc(text("IEND"));
}

// A lossless WebP header of `w` × `h`; no pixel data.
Bytes claimed_webp_lossless(std::uint32_t w, std::uint32_t h) {
  // Width and height are stored less one in 14 bits each, so both must lie between 1 and 16384;
  // 6000 is stored as 5999.
  const std::uint32_t bits = (w - 1) | ((h - 1) << 14) | (1u << 28);  // alpha in use, version 0
  Bytes vp8l = Bytes{0x2F} + le32(bits) + zeros(20);
  // The RIFF size counts what follows it: 4 bytes of "WEBP", 8 of chunk header and the 25 bytes of
  // the chunk.
  return text("RIFF") + le32(static_cast<std::uint32_t>(4 + 8 + vp8l.size())) + text("WEBP") + text("VP8L") +
         le32(static_cast<std::uint32_t>(vp8l.size())) + vp8l;
}

// What a decode needs is judged from the header: above the budget the picture is refused before
// any pixel is decoded, under it the decode goes ahead (and here fails for want of pixel data).
TEST(Decode, RefusesPicturesAboveTheDecodeBudget) {
  // Turns a baseline JPEG header into a progressive one by changing the frame marker FF C0 to FF
  // C2; the rest is left alone, as the header is what the budget is judged by.
  const auto progressive = [](Bytes jpeg) {
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
      if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
        jpeg[i + 1] = 0xC2;
        break;
      }
    return jpeg;
  };
  struct Case {
    std::string_view name;
    Bytes picture;
    bool thumbnail;  // through thumbnail_from_bytes, else decode
    bool refused;
  };
  // No case exceeds 64 million pixels, so a refusal here comes from memory and not from the pixel
  // limit. Whole 16-bit RGBA at 8000 x 8000 needs 8 bytes a pixel, 488 MiB; RGB at 6000 x 6000
  // needs 103 MiB and passes. Going by rows does not help when one row is 60 million pixels of 8
  // bytes, nor with interlacing, whose passes spread over the whole picture. Lossless WebP at 4
  // bytes a pixel takes 137 MiB at 6000 x 6000 and 34 MiB at 3000 x 3000.
  const Case cases[] = {
      {"16-bit rgba png 8000 x 8000, whole", claimed_png_of(8000, 8000, 6, 16, 0), false, true},
      {"16-bit rgba png 8000 x 8000, thumbnail by rows", claimed_png_of(8000, 8000, 6, 16, 0), true, false},
      {"interlaced rgb png 8000 x 8000, thumbnail", claimed_png_of(8000, 8000, 2, 8, 1), true, true},
      {"rgb png 6000 x 6000, whole", claimed_png_of(6000, 6000, 2, 8, 0), false, false},
      {"png one row of 60 million 16-bit rgba pixels", claimed_png_of(60'000'000, 1, 6, 16, 0), true, true},
      // The scaler keeps a weight per source column and row: 4 bytes a row is 240 MiB here.
      {"grey png one column of 60 million rows, thumbnail by rows", claimed_png_of(1, 60'000'000, 0, 8, 0), true, true},
      {"interlaced grey png one column of 60 million rows, thumbnail", claimed_png_of(1, 60'000'000, 0, 8, 1), true,
       true},
      {"grey png one row of 40 million pixels, thumbnail by rows", claimed_png_of(40'000'000, 1, 0, 8, 0), true, true},
      {"grey png 2000 x 20000, thumbnail by rows", claimed_png_of(2000, 20'000, 0, 8, 0), true, false},
      {"baseline jpeg 8000 x 8000, scaled decode", claimed_jpeg(8000, 8000), true, false},
      {"progressive jpeg 8000 x 8000 keeps every coefficient", progressive(claimed_jpeg(8000, 8000)), true, true},
      {"progressive jpeg 4000 x 4000", progressive(claimed_jpeg(4000, 4000)), true, false},
      {"lossless webp 6000 x 6000", claimed_webp_lossless(6000, 6000), true, true},
      {"lossless webp 3000 x 3000", claimed_webp_lossless(3000, 3000), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    if (c.thumbnail) {
      TempDir dir;
      const auto e = covers::thumbnail_from_bytes(c.picture, dir / "t.png");
      if (e) error = *e;
    } else {
      const auto format = covers::format_of_bytes(c.picture);
      ASSERT_TRUE(format);
      const auto image = covers::decode(c.picture, *format);
      if (!image) error = image.error();
    }
    // An accepted case may still end in another error, so only the presence of the budget message
    // is compared.
    EXPECT_EQ(error.find("MiB to decode, above the 128 MiB limit") != std::string::npos, c.refused) << error;
  }
}

// Bug: every pool thread could hold a large decoded picture at the same time.
TEST(Decode, LargeDecodesTakeTurns) {
  const Bytes png = ks_bench::uniform_png(2100, 2100, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, 7);  // 17 MiB decoded
  ASSERT_FALSE(png.empty());
  constexpr int kThreads = 8;
  // Holds the threads until all eight have started, so that their decodes really compete.
  std::latch start(kThreads);
  std::atomic<int> failed{0};
  // Declared after everything the threads use by reference, so that on any exit the joining
  // destructors run while those objects still exist.
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 2; ++i)
        if (!covers::decode(png, covers::ImageFormat::png)) ++failed;
    });
  // Destroying a jthread joins it, so the counts below are read after the last decode has ended.
  threads.clear();
  EXPECT_EQ(failed.load(), 0);
  // Without this lower bound, the upper one would also hold if no decode had been counted as
  // large.
  EXPECT_GE(covers::most_large_decodes_at_once(), 1u);
  EXPECT_LE(covers::most_large_decodes_at_once(), covers::kLargeDecodesAtOnce);
}

// The same picture gives the same fingerprint whether it lies in a folder or inside an audio file.
TEST(CoverFingerprint, FolderFileEqualsEmbeddedCopy) {
  TempDir dir;
  const Bytes jpeg = make_jpeg(64, 64);
  write_file(dir / "cover.jpg", jpeg);
  const auto from_folder = ks_index::pictures::EmbeddedPicture::inline_bytes(read_file(*covers::detect(dir.path())));
  ASSERT_TRUE(from_folder);
  // The six bytes of "prefix" stand for the audio data before an embedded picture; they are the
  // offset 6 given to edges below. A fingerprint that depended on the position or took in bytes
  // outside the range would differ from the folder file's.
  const Bytes file = text("prefix") + jpeg;
  ks_index::pictures::MemoryReader reader(file);
  EXPECT_EQ(ks_index::pictures::edges(reader, 6, jpeg.size())->fingerprint, from_folder->fingerprint);
}

}  // namespace
