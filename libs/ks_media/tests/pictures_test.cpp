/*
 * The tests build picture bytes, ID3v2 tags and small files by hand, run the picture code over
 * them and compare what comes back with bytes the test already holds. The helpers nest: a fake
 * picture goes into picture frame data, that into a frame, and frames into a tag, so one byte can
 * be bent at a chosen level. Fingerprints found in a file are checked against those of the same
 * bytes given inline, and the inline form is checked once against a separately written hash. The
 * file reader is held to the in-memory reader in the same way.
 */
#include "ks_media/pictures.hpp"

#include <sys/stat.h>

#include <array>
#include <random>

#include <gtest/gtest.h>

#include "ks_media/testing/media_fixture.hpp"

namespace {

using namespace ks_test;
using ks_index::pictures::EmbeddedPicture;
using ks_index::pictures::FileReader;
using ks_index::pictures::InFile;
using ks_index::pictures::MemoryReader;

// The filler depends on the index and the seed, so pictures with different seeds get different
// fingerprints: byte 4 is 4 * 31 + 1 = 125 for seed 1 and 126 for seed 2. The final resize matters
// when n is below 4, where it cuts the signature itself.
Bytes fake_jpeg(std::size_t n, std::uint8_t seed = 1) {
  Bytes b{0xFF, 0xD8, 0xFF, 0xE0};
  for (std::size_t i = 4; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i * 31 + seed));
  b.resize(n);
  return b;
}

// The filler starts after the eight signature bytes, its first value being 8 * 7 = 56. Nothing
// here decodes as an image; the signature is what gets the bytes accepted.
Bytes fake_png(std::size_t n) {
  Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (std::size_t i = 8; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
  b.resize(n);
  return b;
}

// A reference FNV-1a 64 written out independently of the code under test.
std::uint64_t fnv(const Bytes& bytes) {
  // The start value and the multiplier are the standard 64-bit FNV constants. The XOR comes before
  // the multiplication, which is what makes it the 1a variant, and the product wraps modulo 2^64
  // by unsigned arithmetic.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (auto b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

// The part before the dash is the length in hexadecimal, 100 being 0x64. The picture is short
// enough to serve whole as both its head and its tail, hence png twice in the expected input.
TEST(Fingerprint, SmallPictureIsHashedTwiceAfterItsLength) {
  const Bytes png = fake_png(100);
  const auto picture = EmbeddedPicture::inline_bytes(png);
  ASSERT_TRUE(picture);
  char hash[17];
  // le32(100) followed by four zero bytes is the length as a 64-bit little-endian number. The
  // buffer holds sixteen zero-padded hex digits and the terminator.
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv(le32(100) + zeros(4) + png + png)));
  EXPECT_EQ(picture->fingerprint, std::string("64-") + hash);
  EXPECT_EQ(std::get<Bytes>(picture->source), png);
}

// The prefix 2710 is 10000 in hexadecimal. One buffer is changed in place, so the length stays
// equal and a differing fingerprint can come from nothing but the bytes.
TEST(Fingerprint, LargePictureUsesOnlyItsEdges) {
  Bytes big = fake_jpeg(10000);
  const auto fp = EmbeddedPicture::inline_bytes(big)->fingerprint;
  EXPECT_TRUE(fp.starts_with("2710-")) << fp;
  big[5000] ^= 0xFF;  // the middle is not read
  EXPECT_EQ(EmbeddedPicture::inline_bytes(big)->fingerprint, fp);
  // The middle byte is still flipped at this point, but it was just shown not to count, so the
  // difference comes from the last byte alone.
  big[9999] ^= 0xFF;  // the tail is
  EXPECT_NE(EmbeddedPicture::inline_bytes(big)->fingerprint, fp);
}

// The same picture must get one fingerprint whether it is embedded in a file or handed over as
// bytes, or duplicates could not be matched across the two forms. Offset 23 is the length of the
// text in front, and the text after the picture shows that the tail is taken from the given length
// and not from the end of the file.
TEST(Fingerprint, InFileEqualsInline) {
  const Bytes jpeg = fake_jpeg(9000, 5);
  const Bytes file = text("some audio bytes before") + jpeg + text("and after");
  MemoryReader reader(file);
  const auto in_file = ks_index::pictures::edges(reader, 23, jpeg.size());
  ASSERT_TRUE(in_file);
  EXPECT_EQ(in_file->fingerprint, EmbeddedPicture::inline_bytes(jpeg)->fingerprint);
  EXPECT_EQ(std::get<InFile>(in_file->source), (InFile{23, jpeg.size()}));
}

TEST(Accepted, SignaturesAndSizes) {
  struct Case {
    std::string_view name;
    Bytes bytes;
    bool want;
  };
  // Near misses stand beside the accepted forms: a RIFF container needs WEBP at byte 8, and a
  // signature cut by one byte is refused. A bare signature with no picture after it is enough.
  const Case cases[] = {
      {"jpeg", {0xFF, 0xD8, 0xFF}, true},
      {"png", {0x89, 'P', 'N', 'G'}, true},
      {"webp", text("RIFF") + le32(4) + text("WEBP"), true},
      {"riff that is not webp", text("RIFF") + le32(4) + text("WAVE"), false},
      {"gif", text("GIF89a...."), false},
      {"bmp", text("BM") + zeros(20), false},
      {"two bytes", {0xFF, 0xD8}, false},
      {"png signature cut", {0x89, 'P', 'N'}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EmbeddedPicture::inline_bytes(c.bytes).has_value(), c.want);
  }
  // Above 32 MiB nothing is taken, whatever the signature.
  Bytes huge = fake_jpeg(ks_index::pictures::kMaxPictureBytes + 1);
  EXPECT_FALSE(EmbeddedPicture::inline_bytes(huge));
  // Dropping one byte brings the size to exactly the limit, which is still accepted, so the limit
  // is inclusive.
  huge.pop_back();
  EXPECT_TRUE(EmbeddedPicture::inline_bytes(huge));
  MemoryReader reader(huge);
  EXPECT_FALSE(ks_index::pictures::edges(reader, 0, ks_index::pictures::kMaxPictureBytes + 1));
  // A zero length is refused although the reader has bytes at that offset.
  EXPECT_FALSE(ks_index::pictures::edges(reader, 0, 0));
}

// ---- ID3v2 ----------------------------------------------------------------------------------------

Bytes id3(int version, std::uint8_t flags, const Bytes& body) {
  // The ten-byte header is the marker, the version, a zero revision, the flags and the size. The
  // size leaves out the header and is synchsafe, with seven bits in each byte, so a body of 300
  // bytes is written 00 00 02 2C.
  return text("ID3") + Bytes{static_cast<std::uint8_t>(version), 0, flags} +
         synchsafe(static_cast<std::uint32_t>(body.size())) + body;
}

// Picture frame data: encoding, MIME (or the v2.2 three-letter format), type, description.
Bytes picture_data(int version, std::uint8_t type, const Bytes& picture, std::uint8_t encoding = 0,
                   const Bytes& description = text("d") + zeros(1)) {
  Bytes head{encoding};
  // Version 2.2 has a fixed three-letter format with no terminator, while later versions have a
  // MIME string that ends at a zero byte. A parser that mixes them up reads the picture type from
  // the wrong place.
  head = version == 2 ? head + text("JPG") : head + text("image/jpeg") + zeros(1);
  return head + Bytes{type} + description + picture;
}

// The size field differs by version: three big-endian bytes in 2.2, four plain ones in 2.3 and
// four synchsafe ones in 2.4. For 300 bytes of data the last two read 00 00 01 2C and 00 00 02 2C.
// Version 2.2 frames carry no flags, so format_flags is ignored there.
Bytes frame(int version, std::string_view id, const Bytes& data, std::uint8_t format_flags = 0) {
  if (version == 2) {
    const auto n = static_cast<std::uint32_t>(data.size());
    return text(id) +
           Bytes{static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)} +
           data;
  }
  const auto n = static_cast<std::uint32_t>(data.size());
  // Of the two flag bytes the first stays zero and the second holds the format flags, which the
  // cases use for compression, grouping, unsynchronisation and the data length indicator.
  return text(id) + (version == 4 ? synchsafe(n) : be32(n)) + Bytes{0, format_flags} + data;
}

TEST(Id3Picture, ChoosesTheCover) {
  // The three pictures differ in length as well as content, so a wrong choice already shows in the
  // length check below.
  const Bytes front = fake_jpeg(300, 1), back = fake_jpeg(200, 2), other = fake_png(150);
  const Bytes bmp = text("BM") + zeros(100);
  struct Case {
    std::string_view name;
    Bytes tag;
    std::optional<Bytes> want;  // the picture's bytes
  };
  const Case cases[] = {
      {"2.3 front cover", id3(3, 0, frame(3, "TIT2", text(std::string_view("\0x", 2))) + frame(3, "APIC", picture_data(3, 3, front))), front},
      {"2.4 front cover after another type",
       id3(4, 0, frame(4, "APIC", picture_data(4, 4, back)) + frame(4, "APIC", picture_data(4, 3, front))), front},
      {"2.2 PIC frame", id3(2, 0, frame(2, "TT2", text(std::string_view("\0x", 2))) + frame(2, "PIC", picture_data(2, 3, front))), front},
      {"only a back cover", id3(3, 0, frame(3, "APIC", picture_data(3, 4, back))), back},
      {"first of other types wins", id3(3, 0, frame(3, "APIC", picture_data(3, 0, other)) + frame(3, "APIC", picture_data(3, 4, back))), other},
      // A front cover decides at once, even when its bytes are refused.
      {"front cover in BMP stops the search",
       id3(3, 0, frame(3, "APIC", picture_data(3, 3, bmp)) + frame(3, "APIC", picture_data(3, 4, back))), std::nullopt},
      {"UTF-16 description ends at a zero pair",
       id3(3, 0, frame(3, "APIC", picture_data(3, 3, front, 1, Bytes{0xFF, 0xFE, 'a', 0, 0, 0}))), front},
      {"UTF-16 zero pair looked for at even offsets only",
       id3(3, 0, frame(3, "APIC", picture_data(3, 3, front, 2, Bytes{'a', 0, 0, 'b', 0, 0}))), front},
      {"description without its end is skipped",
       id3(3, 0, frame(3, "APIC", Bytes{0} + text("image/jpeg") + zeros(1) + Bytes{3} + Bytes(1100, 'x'))), std::nullopt},
      {"unsynchronised tag", id3(3, 0x80, frame(3, "APIC", picture_data(3, 3, front))), std::nullopt},
      {"version 5", id3(5, 0, frame(3, "APIC", picture_data(3, 3, front))), std::nullopt},
      {"2.3 compressed frame skipped",
       id3(3, 0, frame(3, "APIC", picture_data(3, 3, front), 0x80) + frame(3, "APIC", picture_data(3, 4, back))), back},
      {"2.3 grouped frame read", id3(3, 0, frame(3, "APIC", picture_data(3, 3, front), 0x20)), front},
      {"2.4 unsynchronised frame skipped",
       id3(4, 0, frame(4, "APIC", picture_data(4, 3, front), 0x02) + frame(4, "APIC", picture_data(4, 4, back))), back},
      {"2.4 data length indicator", id3(4, 0, frame(4, "APIC", le32(0) + picture_data(4, 3, front), 0x01)), front},
      {"2.3 extended header", id3(3, 0x40, be32(6) + zeros(6) + frame(3, "APIC", picture_data(3, 3, front))), front},
      {"2.4 extended header", id3(4, 0x40, synchsafe(6) + zeros(2) + frame(4, "APIC", picture_data(4, 3, front))), front},
      {"padding ends the frames", id3(3, 0, zeros(20) + frame(3, "APIC", picture_data(3, 3, front))), std::nullopt},
      {"frame beyond the tag ends the frames",
       [&] {
         // Byte 9 is the lowest byte of the tag's synchsafe size. The body is 325 bytes here, a
         // 10-byte frame header, 15 bytes before the picture and 300 of picture, so the byte is
         // 325 - 256 = 69 and taking one off needs no borrow.
         Bytes t = id3(3, 0, frame(3, "APIC", picture_data(3, 3, front)));
         t[9] = static_cast<std::uint8_t>(t[9] - 1);  // the tag ends one byte before the frame does
         return t;
       }(),
       std::nullopt},
      {"frame of size 0 ends the frames", id3(3, 0, frame(3, "TIT2", {}) + frame(3, "APIC", picture_data(3, 3, front))), std::nullopt},
      {"picture type byte missing", id3(3, 0, frame(3, "APIC", Bytes{0} + text("image/jpeg") + zeros(1))), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = text("0123456789") + c.tag;  // the tag does not start at 0
    MemoryReader reader(file);
    // The start offset of 10 is the length of the digits put in front of the tag.
    const auto got = ks_index::pictures::id3_picture(reader, 10);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fingerprint, EmbeddedPicture::inline_bytes(*c.want)->fingerprint);
    // The source must point into the file and not copy the bytes; std::get throws if it holds
    // anything else. The offset counts from the start of the file, not of the tag, which the
    // comparison against file.begin() proves.
    const auto& where = std::get<InFile>(got->source);
    ASSERT_EQ(where.length, c.want->size());
    EXPECT_TRUE(std::equal(c.want->begin(), c.want->end(), file.begin() + static_cast<std::ptrdiff_t>(where.offset)));
  }
}

TEST(Id3Picture, TagCutShortGivesNothing) {
  const Bytes tag = id3(3, 0, frame(3, "APIC", picture_data(3, 3, fake_jpeg(5000))));
  // The cuts fall in the tag header (5), in the frame header (15), five bytes into the picture,
  // which starts at 35 (40), and just before the last byte. Even the last one gives nothing, since
  // the tail belongs to the fingerprint.
  for (std::size_t cut : {std::size_t{5}, std::size_t{15}, std::size_t{40}, tag.size() - 1}) {
    SCOPED_TRACE(cut);
    const Bytes part(tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(cut));
    MemoryReader reader(part);
    EXPECT_FALSE(ks_index::pictures::id3_picture(reader, 0));
  }
}

// ---- load -----------------------------------------------------------------------------------------

TEST(LoadPicture, InlineAndInFile) {
  TempDir dir;
  const Bytes jpeg = fake_jpeg(5000);
  write_file(dir / "a.wav", text("head") + jpeg);

  const auto inline_picture = EmbeddedPicture::inline_bytes(jpeg);
  // An inline picture returns the bytes it holds, so the path need not name an existing file.
  EXPECT_EQ(inline_picture->load(dir / "does-not-matter"), jpeg);

  // The fingerprint "x" is arbitrary, as load goes by offset and length and does not check it.
  // Offset 4 skips the word "head".
  const EmbeddedPicture in_file{"x", InFile{4, jpeg.size()}};
  EXPECT_EQ(in_file.load(dir / "a.wav"), jpeg);

  const auto missing = in_file.load(dir / "gone.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir / "gone.wav").string() + ": No such file or directory");

  // The file has 4 + 5000 = 5004 bytes and this range ends at 5005. A range that is one byte short
  // gives an error, never a partial picture.
  const EmbeddedPicture beyond{"x", InFile{4, jpeg.size() + 1}};
  const auto short_file = beyond.load(dir / "a.wav");
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error(), "обложка: failed to fill whole buffer");
}

// ---- readers --------------------------------------------------------------------------------------

// The buffered file reader must give exactly what memory gives, across buffer edges and for
// reads larger than its buffer.
TEST(FileReader, MatchesMemoryForRandomSeeksAndReads) {
  TempDir dir;
  Bytes data(100'000);
  // The fixed seed makes every run use the same data, positions and lengths, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  write_file(dir / "f.bin", data);
  auto file = FileReader::open(dir / "f.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), data.size());
  MemoryReader memory(data);
  for (int i = 0; i < 2000; ++i) {
    // The position may lie up to nine bytes past the end. Seeking there must succeed in both
    // readers; it is the read that then fails.
    const std::uint64_t at = rng() % (data.size() + 10);
    // Every tenth read may take up to 19999 bytes to go beyond the buffer, and the others stay
    // under 300 so that many land inside it. A length of zero can occur too.
    const std::size_t n = (i % 10 == 0) ? rng() % 20000 : rng() % 300;
    Bytes a(n), b(n);
    ASSERT_FALSE(file->seek(at));
    ASSERT_FALSE(memory.seek(at));
    const auto ea = file->read_exact(a);
    const auto eb = memory.read_exact(b);
    ASSERT_EQ(static_cast<bool>(ea), static_cast<bool>(eb)) << at << " " << n;
    // The bytes are compared after a successful read only, because what a failed read leaves in
    // the buffer is not part of the contract.
    if (!ea) ASSERT_EQ(a, b) << at << " " << n;
    else EXPECT_EQ(ea, ks_index::pictures::unexpected_eof());
  }
}

TEST(FileReader, OpenFailures) {
  TempDir dir;
  const auto missing = FileReader::open(dir / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // The explicit length 3 keeps the zero byte inside the path. A C string would end at "a", so a
  // plain system open would quietly look for another file.
  const auto nul = FileReader::open(std::filesystem::path(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), std::errc::invalid_argument);
  // A FIFO with an audio name (a picture is read from it) is refused at once instead of waiting
  // for a writer, and so is a folder.
  ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
  const auto fifo = FileReader::open(dir / "pipe.mp3");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), std::errc::no_such_device);
  EXPECT_EQ(FileReader::open(dir.path()).error(), std::errc::no_such_device);
}

TEST(FileReader, NeverReadsPastTheSizeItOpenedWith) {
  TempDir dir;
  write_file(dir / "grows.bin", Bytes(100, 7));
  auto file = FileReader::open(dir / "grows.bin");
  ASSERT_TRUE(file);
  write_file(dir / "grows.bin", Bytes(20000, 9));  // rewritten larger after the open
  std::array<std::uint8_t, 100> first{};
  // The 100 bytes known at the open can still be read; their values are not checked, as the
  // rewrite may have changed them.
  ASSERT_FALSE(file->read_exact(first));
  std::array<std::uint8_t, 1> more{};
  // One byte more is an end of file although the file on disk now has 20000, so a size taken once
  // stays valid for the life of the reader.
  EXPECT_EQ(file->read_exact(more), ks_index::pictures::unexpected_eof());
}

}  // namespace
