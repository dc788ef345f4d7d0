/*
 * Checks the metadata reader against files built byte by byte in memory and against files encoded
 * from a tone by command-line tools. Small builders return Bytes for single chunks or blocks,
 * which are joined into a whole WAVE, AIFF or FLAC file, written to a temporary directory and read
 * back by path; a few tests pass a Reader of their own instead, to fail or count its reads. The
 * tables hold one rule a row, and SCOPED_TRACE names the row, so a failed EXPECT does not hide the
 * rows after it. Error texts are compared whole, in Russian, so a change of wording in the reader
 * has to be repeated here. The tests on real files skip themselves when a tool they need is not
 * installed.
 */
#include "ks_media/meta.hpp"

#include <gtest/gtest.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include <cmath>

#include "ks_media/testing/media_fixture.hpp"

// Expected records name only the fields a case is about; the rest stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace ks_test;
namespace meta = ks_index::meta;
using ks_core::model::AudioFormat;
using ks_core::model::AudioProps;
using ks_core::model::FileMarker;
using ks_core::model::Metadata;
using ks_index::pictures::EmbeddedPicture;
using ks_index::pictures::InFile;

// The name is part of the input: its extension picks the reader and its stem can supply UCS
// fields. Rows that reuse a name such as a.wav overwrite the previous row's file, so one TempDir
// serves a whole table.
meta::FileFacts read_bytes(const TempDir& dir, std::string_view name, const Bytes& bytes) {
  write_file(dir / name, bytes);
  return meta::read(dir / name);
}

std::string show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"; }

// ---- building blocks ------------------------------------------------------------------------------

// A Broadcast WAV "bext" payload: description (256 bytes), originator (32 bytes), the rest zero.
Bytes bext(std::string_view description, std::string_view originator, std::size_t size = 602) {
  Bytes b = text(description);
  // Pads or cuts the description to its 256-byte field, so the originator starts at offset 256.
  // The last resize sets the length a case asks for: 255 leaves the description field one byte
  // short, and 287 does the same to the originator field, which ends at 288.
  b.resize(256, 0);
  b = b + text(originator);
  b.resize(std::max<std::size_t>(size, 256), 0);
  b.resize(size);
  return b;
}

Bytes info_list(const std::vector<std::pair<std::string_view, Bytes>>& entries) {
  Bytes body = text("INFO");
  for (const auto& [id, value] : entries) body = body + chunk(id, value);
  return chunk("LIST", body);
}

// Each cue record is 24 bytes, and the position is stored twice: right after the id and again in
// the last field. The reader is expected to use the last one, as the row "cue count above the
// records" in MarkersFromCuesAndLabels shows by setting that field alone.
Bytes cue_chunk(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cues) {
  Bytes body = le32(static_cast<std::uint32_t>(cues.size()));
  for (const auto& [id, at] : cues) body = body + le32(id) + le32(at) + text("data") + le32(0) + le32(0) + le32(at);
  return chunk("cue ", body);
}

// A label is tied to its cue by id, not by its place in the list, and its text ends with a zero
// byte.
Bytes labl(std::uint32_t cue, std::string_view label) { return chunk("labl", le32(cue) + text(label) + zeros(1)); }

// Used to shorten a payload before chunk() wraps it, so the size field agrees with the shortened
// payload. A row that wants a size field larger than the bytes present has to cut the finished
// file instead.
Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}
// Requires n to be no larger than the size of b, because the iterator is moved without a check.
// The calls here drop the 2-byte format code from a 16-byte fmt payload.
Bytes skip(const Bytes& b, std::size_t n) { return Bytes(b.begin() + static_cast<std::ptrdiff_t>(n), b.end()); }

// The arguments are channels, rate, block alignment and bits: 2 channels of 3 bytes make 6-byte
// blocks, so the 6000 bytes of kData are 1000 frames. Many expected lengths and marker limits
// below rest on that 1000.
const Bytes kFmt = chunk("fmt ", fmt(2, 48000, 6, 24));
// 1000 frames of 2 × 24-bit samples.
const Bytes kData = chunk("data", zeros(6000));

// ---- extension and opening ------------------------------------------------------------------------

TEST(MetaRead, ExtensionDecidesTheReader) {
  TempDir dir;
  // Each row gets the same valid WAVE bytes, so whatever differs between rows comes from the file
  // name alone. The extension is compared and reported in lower case, and a name without a usable
  // extension is reported as a bare dot.
  const Bytes good = wave(kFmt + kData);
  struct Case {
    std::string_view name;
    std::optional<std::string> error;
    bool ucs;
  };
  const Case cases[] = {
      {"Take.WAV", std::nullopt, false},
      {"take.Bwf", std::nullopt, false},
      {".wav", "неизвестное расширение: .", false},  // the only dot is the first character
      {"noext", "неизвестное расширение: .", false},
      {"DOORWood_a.TXT", "неизвестное расширение: .txt", false},  // no UCS for unknown formats
      {"x.\xFF\xFE", "неизвестное расширение: .", false},         // an extension that is not UTF-8
      {"DOORWood_Slam 01.wav", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = read_bytes(dir, c.name, good);
    EXPECT_EQ(facts.error, c.error);
    // The properties are there exactly when there is no error; a caller may test either one.
    EXPECT_EQ(facts.props.has_value(), !c.error);
    EXPECT_EQ(facts.metadata.cat_id.has_value(), c.ucs);
  }
}

TEST(MetaRead, FilesThatDoNotOpen) {
  TempDir dir;
  struct Case {
    std::string_view name, error;
  };
  const Case cases[] = {
      {"gone.wav", "не открывается: No such file or directory"},
      {"gone.aiff", "не открывается: No such file or directory"},
      {"gone.flac", "не открывается: No such file or directory"},
      // The tag reader opens these itself: a missing file is an unreadable header.
      {"gone.mp3", "не читается заголовок MP3"},
      {"gone.ogg", "не читается заголовок OGG"},
      {"gone.oga", "не читается заголовок OGG"},
      {"gone.m4a", "не читается заголовок M4A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = meta::read(dir / c.name);
    EXPECT_EQ(facts.error, std::string(c.error));
    // Comparing the whole record shows that a failed open leaves nothing else behind: no
    // properties, markers or picture, and no metadata either, since "gone" has no underscore to
    // take a UCS id from.
    EXPECT_EQ(facts, (meta::FileFacts{.error = std::string(c.error), .error_kind = meta::ErrorKind::unreadable}));
  }
}

// ---- every error text -----------------------------------------------------------------------------

Bytes streaminfo(std::uint32_t rate, unsigned channels, unsigned bits, std::uint64_t frames) {
  // Packs the 64 bits that follow the first 10 bytes: 20 bits of rate, 3 of channels less one, 5
  // of bits less one, 36 of frames. Nothing is masked, so channels and bits must be at least 1 and
  // each value must fit its field, or it spills into its neighbour. With the 16 bytes at the end
  // the block is 34 bytes long.
  const std::uint64_t v =
      (std::uint64_t{rate} << 44) | (std::uint64_t{channels - 1} << 41) | (std::uint64_t{bits - 1} << 36) | frames;
  Bytes b = zeros(10);
  // FLAC stores its numbers big-endian, so the highest byte goes out first.
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b + zeros(16);  // MD5
}

// The top bit of block_type marks the last metadata block and the other seven give the type: 0x80
// is a final STREAMINFO, 0 one with more to follow, and 1 is padding. The stated length is fixed
// at 34, whatever info holds.
Bytes flac_file(std::uint8_t block_type, const Bytes& info) {
  return text("fLaC") + Bytes{block_type, 0, 0, 34} + info;
}

// 80-bit extended float of `rate`, as AIFF stores its sample rate.
Bytes extended(double rate) {
  // Zero needs its own branch: frexp returns 0 with exponent 0, which the formula below would turn
  // into a non-zero exponent field. All ten bytes are zero for the value 0.
  if (rate == 0) return zeros(10);
  int e = 0;
  // The 80-bit format keeps its leading 1 as a stored bit, so m in [0.5, 1) times 2^64 puts that 1
  // in the top bit. Read as 1.x, the number has exponent e − 1. For 44100, e is 16, the field is
  // 15 + 16383 = 0x400E, and the mantissa begins AC 44. A negative rate sets the top bit of the
  // first byte, giving C0 0E.
  const double m = std::frexp(std::fabs(rate), &e);  // rate = m × 2^e, m in [0.5, 1)
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 64));
  const auto exponent = static_cast<std::uint16_t>(e - 1 + 16383);
  Bytes b{static_cast<std::uint8_t>((exponent >> 8) | (rate < 0 ? 0x80 : 0)), static_cast<std::uint8_t>(exponent)};
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(mantissa >> (8 * i)));
  return b;
}

// The payload is 2 + 4 + 2 + 10 = 18 bytes, the least a COMM chunk may hold; the 17-byte row in
// EveryErrorText is one short of it.
Bytes comm(std::uint16_t channels, std::uint32_t frames, std::uint16_t bits, double rate) {
  return chunk("COMM", be16(channels) + be32(frames) + be16(bits) + extended(rate), true);
}

// Sample data of `frames` frames: the offset and block size fields, then the samples.
Bytes ssnd(std::uint32_t frames, std::uint16_t channels, std::uint16_t bits) {
  // Sample widths are rounded up to whole bytes, so 12 bits would take 2. For 1000 frames of 2 ×
  // 16 bits the payload is 8 + 4000 bytes.
  return chunk("SSND", zeros(8 + std::size_t{frames} * channels * ((bits + 7u) / 8u)), true);
}

Bytes aiff(const Bytes& chunks, std::string_view type = "AIFF") {
  // The FORM size counts the 4-byte type and the chunks, but not the 8 bytes of "FORM" and the
  // size itself.
  return text("FORM") + be32(static_cast<std::uint32_t>(4 + chunks.size())) + text(type) + chunks;
}

TEST(MetaRead, EveryErrorText) {
  TempDir dir;
  struct Case {
    std::string_view name;
    std::string_view file;
    Bytes bytes;
    std::string_view error;
    meta::ErrorKind kind = meta::ErrorKind::unreadable;
  };
  constexpr auto kMissing = meta::ErrorKind::missing_chunk;
  // Two kinds of failure are kept apart. A file whose container is recognised but which has no
  // usable fmt, data or COMM is missing_chunk; the others, from a short header to a cut
  // STREAMINFO, are unreadable. The limits are tried from just below: 11 bytes for a 12-byte RIFF
  // header, 18 bytes where the first chunk header would end at 20, and a 15-byte fmt where 16 are
  // needed. A fmt with zero channels or zero bits counts as no fmt at all.
  const Case cases[] = {
      {"empty wave", "a.wav", {}, "файл короче заголовка RIFF"},
      {"11 bytes", "a.wav", text("RIFF") + le32(4) + text("WAV"), "файл короче заголовка RIFF"},
      {"RIFX", "a.wav", text("RIFX") + le32(4) + text("WAVE"), "не RIFF/WAVE"},
      {"RF64 is not read", "a.wav", text("RF64") + le32(4) + text("WAVE"), "не RIFF/WAVE"},
      {"AVI", "a.wav", text("RIFF") + le32(4) + text("AVI "), "не RIFF/WAVE"},
      {"12 to 19 bytes read no chunk", "a.wav", wave(text("fmt ") + le16(16)), "нет чанка fmt или data", kMissing},
      {"no data chunk", "a.wav", wave(kFmt), "нет чанка fmt или data", kMissing},
      {"no fmt chunk", "a.wav", wave(kData), "нет чанка fmt или data", kMissing},
      {"fmt of 15 bytes", "a.wav", wave(chunk("fmt ", cut(fmt(2, 48000, 6, 24), 15)) + kData), "нет чанка fmt или data",
       kMissing},
      {"zero channels", "a.wav", wave(chunk("fmt ", fmt(0, 48000, 6, 24)) + kData), "нет чанка fmt или data", kMissing},
      {"zero bits", "a.wav", wave(chunk("fmt ", fmt(2, 48000, 6, 0)) + kData), "нет чанка fmt или data", kMissing},
      {"short aiff", "a.aif", text("FORM") + be32(4), "файл короче заголовка AIFF"},
      {"form of another kind", "a.aif", text("FORM") + be32(4) + text("8SVX"), "не FORM/AIFF"},
      {"no COMM", "a.aif", aiff(chunk("SSND", zeros(8), true)), "нет чанка COMM", kMissing},
      {"COMM of 17 bytes", "a.aiff", aiff(chunk("COMM", zeros(17), true)), "нет чанка COMM", kMissing},
      {"short flac", "a.flac", text("fLa"), "файл короче заголовка FLAC"},
      {"not flac", "a.flac", text("OggS") + zeros(50), "не FLAC"},
      {"no block header", "a.flac", text("fLaC") + Bytes{0, 0}, "нет блока STREAMINFO"},
      {"padding first", "a.flac", flac_file(1, streaminfo(44100, 2, 16, 10)), "первый блок не STREAMINFO"},
      {"streaminfo cut", "a.flac", text("fLaC") + Bytes{0, 0, 0, 34} + zeros(20), "обрыв STREAMINFO"},
      {"rate zero", "a.flac", flac_file(0x80, streaminfo(0, 2, 16, 10)), "нулевая частота в STREAMINFO"},
      {"mp3 without frames", "a.mp3", text("hello, this is not audio"), "не читается заголовок MP3"},
      {"ogg without pages", "a.ogg", text("hello, this is not audio"), "не читается заголовок OGG"},
      {"m4a without atoms", "a.m4a", text("hello, this is not audio"), "не читается заголовок M4A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = read_bytes(dir, c.file, c.bytes);
    EXPECT_EQ(facts.error, std::string(c.error));
    EXPECT_EQ(facts.error_kind, c.kind);
    EXPECT_FALSE(facts.props);
  }
}

// A reader whose seeks or reads fail from some position on, as a failing disk would.
class FailingReader final : public ks_index::pictures::Reader {
 public:
  // The members are initialised in the order they are declared, so bytes_ has to stay declared
  // before inner_, which is built as a view of it. For the same reason a copy of this object would
  // be wrong: its inner_ would still view the bytes of the source.
  FailingReader(Bytes bytes, std::uint64_t seek_limit, std::uint64_t read_limit)
      : bytes_(std::move(bytes)), inner_(bytes_), seek_limit_(seek_limit), read_limit_(read_limit) {}
  std::uint64_t size() const noexcept override { return inner_.size(); }
  std::error_code seek(std::uint64_t position) noexcept override {
    // Only the target matters: a seek to the limit itself already fails, one to the byte before it
    // succeeds. A refused seek leaves pos_ where it was.
    if (position >= seek_limit_) return std::make_error_code(std::errc::io_error);
    pos_ = position;
    return inner_.seek(position);
  }
  std::error_code read_exact(std::span<std::uint8_t> out) noexcept override {
    // The start of the read is compared, not its end, so a read that begins below the limit
    // succeeds even when it runs past it. With the limit at 20, the chunk header at bytes 12 to 19
    // is read and the payload after it is not.
    if (pos_ >= read_limit_) return std::make_error_code(std::errc::io_error);
    pos_ += out.size();
    return inner_.read_exact(out);
  }

 private:
  Bytes bytes_;  // owned: the inner reader only views them
  ks_index::pictures::MemoryReader inner_;
  std::uint64_t seek_limit_, read_limit_, pos_ = 0;
};

// The offsets follow the file layout: the container header ends at 12 and the first chunk header
// at 20. UINT64_MAX switches off the limit not under test, so each block has one cause of failure.
// The text before the colon tells a failure between chunks from one inside a chunk, and the
// system's own message follows it. read_wave puts the error in its FileFacts, while walk_aiff
// returns it as the error of its result.
TEST(MetaRead, InputOutputErrorsEndTheRead) {
  const Bytes file = wave(kFmt + kData);
  const auto eio = std::make_error_code(std::errc::io_error).message();
  {
    FailingReader reader(file, 12, UINT64_MAX);  // the seek to the first chunk header fails
    EXPECT_EQ(meta::read_wave(reader),
              (meta::FileFacts{.error = "чтение чанков: " + eio, .error_kind = meta::ErrorKind::unreadable}));
  }
  {
    FailingReader reader(file, UINT64_MAX, 20);  // the first payload does not read
    EXPECT_EQ(meta::read_wave(reader),
              (meta::FileFacts{.error = "обрыв чанка: " + eio, .error_kind = meta::ErrorKind::unreadable}));
  }
  {
    FailingReader reader(aiff(comm(1, 10, 16, 44100)), 12, UINT64_MAX);
    EXPECT_EQ(meta::walk_aiff(reader).error(), "чтение чанков: " + eio);
  }
  {
    FailingReader reader(aiff(comm(1, 10, 16, 44100)), UINT64_MAX, 20);
    EXPECT_EQ(meta::walk_aiff(reader).error(), "обрыв чанка: " + eio);
  }
}

// ---- WAVE chunks ------------------------------------------------------------------------------------

// A "fmt " chunk of any format code, with an optional extension (its size field included).
Bytes coded(std::uint16_t code, std::uint16_t channels, std::uint32_t rate, std::uint16_t block_align,
            std::uint16_t bits, const Bytes& extension = {}) {
  // Takes the plain fmt payload and replaces its first two bytes with the wanted code. An
  // extension, when given, starts with its own size: le16(2) + le16(505) is a 2-byte extension
  // stating 505 samples per block.
  return chunk("fmt ", le16(code) + skip(fmt(channels, rate, block_align, bits), 2) + extension);
}
Bytes fact(std::uint32_t frames) { return chunk("fact", le32(frames)); }
// An extensible fmt's sub-format GUID for a format code.
Bytes guid(std::uint16_t code) {
  // The first two bytes of the GUID hold the format code and the other fourteen are the same for
  // each code, so an extensible fmt hides its real format at byte 24 of the payload: 16 bytes of
  // fmt, then 2 for the size, 2 for valid bits and 4 for the channel mask.
  return le16(code) + Bytes{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
}

TEST(MetaReadWave, ChunkRules) {
  TempDir dir;
  struct Case {
    std::string_view name;
    Bytes file;
    std::optional<AudioProps> want;
  };
  // The defaults describe kFmt, so props(1000) is what kFmt and kData give together and a row
  // names only what it changes.
  const auto props = [](std::uint64_t frames, std::uint32_t rate = 48000, std::uint16_t bits = 24,
                        std::uint16_t ch = 2) {
    return AudioProps{frames, rate, bits, ch, AudioFormat::wav};
  };
  Bytes extensible = fmt(2, 48000, 6, 24) + le16(22) + le16(24) + le32(3) + zeros(16);  // 40 bytes
  // For PCM the length is data bytes over block alignment. With alignment 0 the block is worked
  // out: 2 channels × 12 bits rounded up to 2 bytes is 4, and 400 bytes give 100 frames. A size
  // field of 0xFFFFFFF0 is limited to the 60 bytes present, so 10 frames. Compressed formats take
  // the count from fact, else blocks × samples per block (11264 / 256 = 44 blocks of 505), else
  // the plain number of blocks.
  const Case cases[] = {
      {"pcm", wave(kFmt + kData), props(1000)},
      {"data before fmt", wave(kData + kFmt), props(1000)},
      {"block alignment 0: channels × bytes per sample",
       wave(chunk("fmt ", fmt(2, 44100, 0, 12)) + chunk("data", zeros(400))), props(100, 44100, 12)},
      {"extensible fmt of 40 bytes", wave(chunk("fmt ", extensible) + kData), props(1000)},
      {"fmt of 48 bytes: the first 40 count", wave(chunk("fmt ", extensible + zeros(8)) + kData), props(1000)},
      {"unknown format code without fact or extension: blocks are frames",
       wave(chunk("fmt ", le16(0x1234) + skip(fmt(1, 8000, 4, 32), 2)) + chunk("data", zeros(40))),
       props(10, 8000, 32, 1)},
      {"data size beyond the file", wave(kFmt + chunk("data", zeros(60), false, 0xFFFFFFF0)), props(10)},
      {"odd chunk padded", wave(chunk("junk", zeros(3)) + kFmt + kData), props(1000)},
      {"odd data at the end without its pad",
       [] {
         // An odd payload is followed by a pad byte, and removing it leaves all 7 data bytes in
         // place with nothing after them. One whole 6-byte frame fits, and the missing pad must
         // not count as damage.
         Bytes f = wave(kFmt + chunk("data", zeros(7)));
         f.pop_back();
         return f;
       }(),
       props(1)},
      {"later fmt replaces", wave(chunk("fmt ", fmt(1, 8000, 2, 16)) + kFmt + kData), props(1000)},
      {"short later fmt is not taken", wave(kFmt + chunk("fmt ", zeros(10)) + kData), props(1000)},
      {"truncated chunk header ends the walk", wave(kFmt + kData + text("LIS")), props(1000)},
      {"truncated payload",
       [] {
         // The size field still says 6000 while 600 bytes remain, and those are 100 frames: a cut
         // recording is listed with what it really holds.
         Bytes f = wave(kFmt + chunk("data", zeros(6000)));
         f.resize(f.size() - 5400);
         return f;
       }(),
       props(100)},
      {"chunk claiming more than the file hides what follows",
       wave(chunk("junk", zeros(4), false, 100000) + kFmt + kData), std::nullopt},
      // Was: a compressed format's blocks were counted as frames, and GSM's 0 bits failed the read.
      {"IMA ADPCM: frames from fact",
       wave(coded(0x11, 1, 44100, 256, 4, le16(2) + le16(505)) + fact(22050) + chunk("data", zeros(11264))),
       props(22050, 44100, 4, 1)},
      {"fact after the data counts too",
       wave(coded(0x02, 1, 44100, 1024, 4, le16(2) + le16(2036)) + chunk("data", zeros(2048)) + fact(4000)),
       props(4000, 44100, 4, 1)},
      {"no fact: blocks × samples per block",
       wave(coded(0x11, 1, 44100, 256, 4, le16(2) + le16(505)) + chunk("data", zeros(11264))),
       props(44 * 505, 44100, 4, 1)},
      {"GSM: 0 bits catalogued as 16",
       wave(coded(0x31, 1, 8000, 65, 0, le16(2) + le16(320)) + fact(4000) + chunk("data", zeros(846))),
       props(4000, 8000, 16, 1)},
      {"extensible with an ADPCM sub-format: fact",
       wave(coded(0xFFFE, 1, 44100, 256, 4, le16(22) + le16(505) + le32(0) + guid(0x11)) + fact(9) +
            chunk("data", zeros(512))),
       props(9, 44100, 4, 1)},
      {"compressed without fact or samples per block: blocks",
       wave(coded(0x11, 1, 44100, 256, 4) + chunk("data", zeros(512))), props(2, 44100, 4, 1)},
      {"compressed, 0 bits, no block alignment, no fact", wave(coded(0x31, 1, 8000, 0, 0) + chunk("data", zeros(846))),
       std::nullopt},
      // One frame per block by definition: a fact chunk does not change the count.
      {"PCM ignores fact", wave(kFmt + fact(5) + kData), props(1000)},
      {"extensible PCM ignores fact",
       wave(coded(0xFFFE, 2, 48000, 6, 24, le16(22) + le16(24) + le32(3) + guid(1)) + fact(5) + kData), props(1000)},
      {"float ignores fact", wave(coded(3, 1, 8000, 4, 32) + fact(5) + chunk("data", zeros(40))),
       props(10, 8000, 32, 1)},
      {"mu-law ignores fact", wave(coded(7, 1, 8000, 1, 8) + fact(5) + chunk("data", zeros(40))),
       props(40, 8000, 8, 1)},
      {"PCM with 0 bits still fails", wave(coded(1, 1, 8000, 2, 0) + fact(5) + chunk("data", zeros(40))), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = read_bytes(dir, "a.wav", c.file);
    EXPECT_EQ(facts.props, c.want);
    EXPECT_EQ(facts.error.has_value(), !c.want) << show(facts.error);
    // Each row without properties fails for the same reason, a missing or unusable fmt or data
    // chunk, so the kind follows from want and the table needs no column for it.
    EXPECT_EQ(facts.error_kind, c.want ? meta::ErrorKind::none : meta::ErrorKind::missing_chunk);
  }
}

// A reader that counts the bytes taken from it.
class CountingReader final : public ks_index::pictures::Reader {
 public:
  // As in FailingReader, bytes_ must be declared before inner_, which views it; taken starts at 0
  // for each reader, so a row's count is its own.
  explicit CountingReader(Bytes bytes) : bytes_(std::move(bytes)), inner_(bytes_) {}
  std::uint64_t size() const noexcept override { return inner_.size(); }
  std::error_code seek(std::uint64_t position) noexcept override { return inner_.seek(position); }
  std::error_code read_exact(std::span<std::uint8_t> out) noexcept override {
    // Counts the bytes asked for, before the read is tried, so failed reads and bytes read twice
    // add to the total as well. That makes it a measure of work done, not of how much of the file
    // was seen.
    taken += out.size();
    return inner_.read_exact(out);
  }
  std::uint64_t taken = 0;

 private:
  Bytes bytes_;  // owned: the inner reader only views them
  ks_index::pictures::MemoryReader inner_;
};

// Was: a data chunk whose size field was never written (0) made the walk read every sample as
// chunk headers, 8 bytes at a time: the whole file for one header.
TEST(MetaReadWave, UnfinalisedRecordingEndsTheWalk) {
  // A recorder that was stopped before it finished leaves the size of its data chunk at 0. The
  // samples then follow directly where the next chunk header is expected.
  const Bytes open_data = text("data") + le32(0);
  Bytes lookalikes;  // samples that happen to read as printable ids of empty chunks
  const Bytes empty_chunk = text("abcd") + le32(0);
  // Makes 2^20 headers of 8 bytes each, 8 MiB in all. Zeros are easy to tell from chunk ids, but
  // these look valid one by one, so the walk can only be ended by a limit on how many it follows.
  for (int i = 0; i < 1 << 20; ++i) lookalikes.insert(lookalikes.end(), empty_chunk.begin(), empty_chunk.end());
  struct Case {
    std::string_view name;
    Bytes file;
    std::uint64_t most_bytes;
  };
  // The limits are far below the 8 MiB of samples: 1024 bytes leave room for a few headers and
  // payloads, and the second row adds 4096 headers of 8 bytes, 33792 bytes in all. A change that
  // makes the walk follow more empty chunks than that fails here even if its result stays right.
  const Case cases[] = {
      {"silence after the open data chunk", wave(kFmt + open_data + zeros(8 << 20)), 1024},
      {"samples that look like chunk headers", wave(kFmt + open_data + lookalikes), 4096 * 8 + 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingReader reader(c.file);
    const auto facts = meta::read_wave(reader);
    // An open data chunk still counts as a data chunk, so the read succeeds with 0 frames instead
    // of reporting a missing chunk.
    EXPECT_EQ(facts.props, (AudioProps{0, 48000, 24, 2, AudioFormat::wav}));
    EXPECT_FALSE(facts.error) << *facts.error;
    EXPECT_LE(reader.taken, c.most_bytes);
  }
  // Ids of printable bytes that are no chunk we know are still walked past.
  CountingReader reader(wave(kFmt + chunk("PAD ", zeros(6)) + chunk("_PMX", zeros(3)) + chunk("r64m", {}) +
                             info_list({{"IART", text("Artist")}}) + kData));
  // The data chunk comes last, so 1000 frames are found only if the walk got past each chunk
  // before it, among them one of odd size and the empty "r64m". An empty chunk alone must
  // therefore not end the walk.
  const auto facts = meta::read_wave(reader);
  EXPECT_EQ(facts.props, (AudioProps{1000, 48000, 24, 2, AudioFormat::wav}));
  EXPECT_EQ(facts.metadata.originator, "Artist");
}

TEST(MetaReadWave, MetadataPrecedence) {
  TempDir dir;
  // Wraps the body in the usual root element. The reader does not need it: the rows with IXML and
  // ixml spellings leave it out.
  const auto ixml = [](std::string_view body) {
    return chunk("iXML", text("<BWFXML>") + text(body) + text("</BWFXML>"));
  };
  struct Case {
    std::string_view name;
    Bytes chunks;
    Metadata want;
  };
  // A field that is already filled is kept, so the order of sources decides: bext, then iXML, then
  // the INFO list. Within INFO the entries count in file order, which is why IENG wins when it
  // stands before IART. ICMT fills the description if that is empty and the note otherwise, so two
  // ICMT entries fill both. Tags are the exception: IKEY adds to those of iXML. A second iXML or
  // INFO chunk replaces the first as a whole, so SCENE is lost when a later chunk holds only TAKE.
  const Case cases[] = {
      {"bext before iXML",
       chunk("bext", bext("Bext desc", "Recordist")) + ixml("<DESCRIPTION>Ixml desc</DESCRIPTION>"),
       {.description = "Bext desc", .originator = "Recordist"}},
      {"empty bext description gives way to iXML",
       chunk("bext", bext("   ", "")) + ixml("<DESCRIPTION>Ixml desc</DESCRIPTION>"),
       {.description = "Ixml desc"}},
      {"bext below 256 bytes is not taken",
       chunk("bext", bext("Bext", "", 255)) + ixml("<DESCRIPTION>X</DESCRIPTION>"),
       {.description = "X"}},
      {"bext below 288 bytes has no originator", chunk("bext", bext("D", "Orig", 287)), {.description = "D"}},
      {"ICMT after a description becomes the note",
       chunk("bext", bext("D", "")) + info_list({{"ICMT", text("Comment")}}),
       {.description = "D", .note = "Comment"}},
      {"iXML NOTE keeps ICMT out",
       ixml("<DESCRIPTION>D</DESCRIPTION><NOTE>Ixml note</NOTE>") + info_list({{"ICMT", text("Comment")}}),
       {.description = "D", .note = "Ixml note"}},
      {"ICMT without a description",
       info_list({{"ICMT", text("First")}, {"ICMT", text("Second")}}),
       {.description = "First", .note = "Second"}},
      {"ISBJ only when no description",
       info_list({{"ISBJ", text("Subject")}, {"ICMT", text("Comment")}}),
       {.description = "Subject", .note = "Comment"}},
      {"IART and IENG after the bext originator",
       chunk("bext", bext("", "Bext orig")) + info_list({{"IART", text("Artist")}, {"IENG", text("Engineer")}}),
       {.originator = "Bext orig"}},
      {"IENG when nothing else",
       info_list({{"IENG", text("Engineer")}, {"IART", text("Artist")}}),
       {.originator = "Engineer"}},
      {"IPRD after iXML PROJECT",
       ixml("<PROJECT>Film</PROJECT>") + info_list({{"IPRD", text("Product")}}),
       {.project = "Film"}},
      {"IPRD", info_list({{"IPRD", text("Product")}}), {.project = "Product"}},
      {"iXML TAGS then IKEY",
       ixml("<TAGS>door;wood</TAGS>") + info_list({{"IKEY", text("creak| door")}}),
       {.tags = {"door", "wood", "creak"}}},
      {"iXML fields, names in any case, escapes undone",
       ixml("<project>A &amp; B</project><SCENE>12</SCENE><Take>3</Take><CATID>FOOTConc</CATID>"
            "<CATEGORY>FOOTSTEPS</CATEGORY><SUBCATEGORY>CONCRETE</SUBCATEGORY>"),
       {.project = "A & B",
        .scene = "12",
        .take = "3",
        .cat_id = "FOOTConc",
        .category = "FOOTSTEPS",
        .subcategory = "CONCRETE"}},
      {"IXML and ixml spellings",
       chunk("IXML", text("<SCENE>4</SCENE>")) + chunk("ixml", text("<TAKE>5</TAKE>")),
       {.take = "5"}},
      {"odd INFO entries are padded",
       info_list({{"IART", text("Odd")}, {"IPRD", text("Next")}}),
       {.originator = "Odd", .project = "Next"}},
      {"empty INFO text is dropped, later entry used",
       info_list({{"IART", text("  ")}, {"IART", text("Real")}}),
       {.originator = "Real"}},
      {"INFO id that is not four characters is ignored",
       info_list({{"\xFF"
                   "ART",
                   text("X")}}),
       {}},
      {"later INFO list replaces the earlier",
       info_list({{"IART", text("Old")}}) + info_list({{"IPRD", text("New")}}),
       {.project = "New"}},
      {"texts end at their first zero byte",
       chunk("bext", bext(std::string_view("Desc\0junk", 9), "")),
       {.description = "Desc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The chunks under test stand between fmt and data, so a wrong size or a missing pad in one of
    // them also costs the data chunk and shows up as an error.
    const auto facts = read_bytes(dir, "a.wav", wave(kFmt + c.chunks + kData));
    EXPECT_FALSE(facts.error) << *facts.error;
    EXPECT_EQ(facts.metadata, c.want) << show(facts.metadata.description) << " " << show(facts.metadata.note);
  }
}

TEST(MetaReadWave, MarkersFromCuesAndLabels) {
  TempDir dir;
  const Bytes adtl =
      chunk("LIST", text("adtl") + chunk("note", le32(1) + text("not a label")) + labl(1, "one") +
                        labl(1, "second label of 1") + labl(3, "three") + labl(2, "   ") + labl(5, "at end"));
  // The cue ids tie to the labels above, and each cue shows one rule. Cues 1 and 3 share position
  // 100, and the first keeps its place and its label "one". Cue 2 has a blank label and becomes a
  // marker without a name. Cue 5 stands at 1000, exactly the length of kData, which is still
  // allowed, while cue 4 at 5000 is beyond it.
  const Bytes cues = cue_chunk({{1, 100}, {2, 50}, {3, 100}, {4, 5000}, {5, 1000}});
  struct Case {
    std::string_view name;
    Bytes file;
    std::vector<FileMarker> want;
  };
  // Markers are cut against the length only when there is one: without fmt and data the read
  // fails, yet the markers come back with 5000 among them. The row with a count of 3 has bytes for
  // one record, and the reader takes that one and stops. Labels may stand before the cues they
  // name, so the two can be joined only after the walk.
  const Case cases[] = {
      {"sorted, duplicates and markers beyond the length dropped",
       wave(kFmt + cues + adtl + kData),
       {{50, std::nullopt}, {100, "one"}, {1000, "at end"}}},
      {"length unknown: all positions kept",
       wave(cues + adtl),
       {{50, std::nullopt}, {100, "one"}, {1000, "at end"}, {5000, std::nullopt}}},
      {"cue count above the records",
       wave(kFmt + chunk("cue ", le32(3) + le32(1) + zeros(16) + le32(7)) + kData),
       {{7, std::nullopt}}},
      {"labels before the cues", wave(kFmt + adtl + cue_chunk({{3, 9}}) + kData), {{9, "three"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_bytes(dir, "a.wav", c.file).markers, c.want);
  }
}

TEST(MetaReadWave, PictureInAnId3Chunk) {
  TempDir dir;
  const Bytes jpeg = make_jpeg(32, 32);
  // The picture frame holds a text encoding, the MIME type with its zero byte, the picture type
  // (3, front cover), an empty description and then the image. The JPEG comes last in the frame
  // and the frame last in the tag, which the offset check below relies on.
  const Bytes apic = Bytes{0} + text("image/jpeg") + zeros(1) + Bytes{3} + zeros(1) + jpeg;
  const Bytes frame = text("APIC") + be32(static_cast<std::uint32_t>(apic.size())) + zeros(2) + apic;
  // In this tag version the frame states its size as a plain 32-bit number, while the tag header
  // uses the synchsafe form with 7 bits to a byte. Mixing up the two goes unnoticed below 128
  // bytes and breaks above.
  const Bytes tag = text("ID3") + Bytes{3, 0, 0} + synchsafe(static_cast<std::uint32_t>(frame.size())) + frame;
  // The last id contains a zero byte, so its length is given; built from the literal alone, the
  // view would stop after three characters.
  for (std::string_view id : {std::string_view("ID3 "), std::string_view("id3 "), std::string_view("ID3\0", 4)}) {
    SCOPED_TRACE(id);
    const Bytes file = wave(kFmt + kData + chunk(id, tag));
    const auto facts = read_bytes(dir, "a.wav", file);
    ASSERT_TRUE(facts.picture);
    EXPECT_EQ(facts.picture->fingerprint, EmbeddedPicture::inline_bytes(jpeg)->fingerprint);
    const auto& where = std::get<InFile>(facts.picture->source);
    // The JPEG is the last thing in the file except for the pad byte that an odd tag gets, so its
    // offset is the file size less the JPEG and less that byte. The offset counts from the start
    // of the file, not of the chunk.
    EXPECT_EQ(where.offset, file.size() - jpeg.size() - (tag.size() % 2));
    // The facts hold only where the picture lies, not its bytes, so load() needs the path of the
    // file again and the file must still be as it was when read.
    EXPECT_EQ(facts.picture->load(dir / "a.wav"), jpeg);
    EXPECT_EQ(meta::read_picture(dir / "a.wav"), facts.picture);
  }
  // The picture is kept when the header is not usable.
  const auto no_fmt = read_bytes(dir, "b.wav", wave(kData + chunk("ID3 ", tag)));
  EXPECT_EQ(no_fmt.error, "нет чанка fmt или data");
  EXPECT_TRUE(no_fmt.picture);
  EXPECT_FALSE(meta::read_picture(dir / "missing.wav"));
  write_file(dir / "c.wav", wave(kFmt + kData));
  EXPECT_FALSE(meta::read_picture(dir / "c.wav"));
}

TEST(MetaRead, NormalisesTextsAndTags) {
  TempDir dir;
  // "е" + combining diaeresis composes to "ё"; tags are trimmed, kept once, in order.
  const Bytes ixml = chunk(
      "iXML", text("<DESCRIPTION>  \xD0\xB5\xCC\x88лка\t</DESCRIPTION><TAGS>door, Door ,door;  ;wood|door </TAGS>"));
  const auto facts = read_bytes(dir, "a.wav", wave(kFmt + ixml + kData));
  EXPECT_EQ(facts.metadata.description, "ёлка");
  // Tags are compared with their case, so "Door" stays beside "door". The second and third "door"
  // are dropped and the blank piece between the semicolons leaves nothing.
  EXPECT_EQ(facts.metadata.tags, (std::vector<std::string>{"door", "Door", "wood"}));
}

TEST(MetaRead, UcsFromTheFileName) {
  TempDir dir;
  struct Case {
    std::string_view name, file;
    Bytes bytes;
    Metadata want;
    std::optional<std::string> error;
  };
  const auto ixml = [](std::string_view body) { return chunk("iXML", text(body)); };
  // The id is what stands before the underscore, and without an underscore nothing is taken. A
  // CATID inside the file stops the lookup altogether, so category and subcategory stay empty too.
  // Without one, only empty fields are filled: "MY DOORS" stays and WOOD is added. The lookup
  // works on the name alone, so it also helps a file whose content cannot be read.
  const Case cases[] = {
      {"name gives all three",
       "DOORWood_Slam 01.wav",
       wave(kFmt + kData),
       {.cat_id = "DOORWood", .category = "DOORS", .subcategory = "WOOD"},
       std::nullopt},
      {"a CATID in the file prevents it",
       "DOORWood_Slam.wav",
       wave(kFmt + ixml("<CATID>FOOTConc</CATID>") + kData),
       {.cat_id = "FOOTConc"},
       std::nullopt},
      {"file fields are not overwritten",
       "DOORWood_Slam.wav",
       wave(kFmt + ixml("<CATEGORY>MY DOORS</CATEGORY>") + kData),
       {.cat_id = "DOORWood", .category = "MY DOORS", .subcategory = "WOOD"},
       std::nullopt},
      {"also after a failed read",
       "DOOR_x.wav",
       text("garbage that is not RIFF"),
       {.cat_id = "DOOR", .category = "DOORS"},
       "не RIFF/WAVE"},
      {"no underscore", "DOORWood.wav", wave(kFmt + kData), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = read_bytes(dir, c.file, c.bytes);
    EXPECT_EQ(facts.metadata, c.want);
    EXPECT_EQ(facts.error, c.error);
  }
}

// ---- AIFF -----------------------------------------------------------------------------------------

Bytes mark(const std::vector<std::pair<std::uint32_t, std::string_view>>& markers) {
  Bytes body = be16(static_cast<std::uint16_t>(markers.size()));
  std::uint16_t id = 1;
  for (const auto& [at, name] : markers) {
    body = body + be16(id++) + be32(at) + Bytes{static_cast<std::uint8_t>(name.size())} + text(name);
    // A marker name is a length byte and its text, padded to an even total. "one" takes 1 + 3 = 4
    // bytes and needs no pad, "ab" takes 3 and gets one. Without the pad the next record would be
    // read one byte off. The length byte limits a name to 255 bytes.
    if ((name.size() + 1) % 2 == 1) body.push_back(0);
  }
  return chunk("MARK", body, true);
}

TEST(MetaReadAiff, CommAndTheSampleRate) {
  TempDir dir;
  struct Case {
    std::string_view name;
    Bytes file;
    std::optional<AudioProps> want;
  };
  // The arguments run from the one that changes most in this table, the rate, to the least;
  // AudioProps itself wants the frames first.
  const auto props = [](std::uint32_t rate, std::uint64_t frames = 1000, std::uint16_t ch = 2,
                        std::uint16_t bits = 16) {
    return AudioProps{frames, rate, bits, ch, AudioFormat::aiff};
  };
  // The stated count is an upper limit, and the sample data may lower it: 0xFFFFFFFF frames become
  // 4000 bytes / 4 = 1000, and no SSND means 0. The SSND offset is taken off first: 608 bytes less
  // the 8 of its two fields and less 100 leave 500 frames of one byte. A later COMM replaces an
  // earlier one only if it is usable, and then as a whole, so its 50 frames stand although the
  // data could hold more.
  const Case cases[] = {
      {"44100", aiff(comm(2, 1000, 16, 44100) + ssnd(1000, 2, 16)), props(44100)},
      {"AIFC", aiff(comm(2, 1000, 16, 48000) + ssnd(1000, 2, 16), "AIFC"), props(48000)},
      {"half rounds away from zero", aiff(comm(2, 1000, 16, 22050.5) + ssnd(1000, 2, 16)), props(22051)},
      {"fraction below a half", aiff(comm(2, 1000, 16, 11025.25) + ssnd(1000, 2, 16)), props(11025)},
      {"COMM longer than 64 bytes",
       aiff(chunk("COMM", be16(1) + be32(5) + be16(24) + extended(96000) + zeros(100), true) + ssnd(5, 1, 24)),
       props(96000, 5, 1, 24)},
      // A stated count the data cannot hold kept a preview decoding silence for minutes.
      {"COMM's count bounded by the data", aiff(comm(2, 0xFFFFFFFF, 16, 44100) + ssnd(1000, 2, 16)), props(44100)},
      {"no SSND holds no frames", aiff(comm(2, 1000, 16, 44100)), props(44100, 0)},
      {"SSND's offset is not data", aiff(comm(1, 1000, 8, 44100) + chunk("SSND", be32(100) + zeros(4 + 600), true)),
       props(44100, 500, 1, 8)},
      {"zero exponent and mantissa give nothing", aiff(comm(2, 1000, 16, 0)), std::nullopt},
      {"negative rate", aiff(comm(2, 1000, 16, -44100)), std::nullopt},
      {"zero channels", aiff(comm(0, 1000, 16, 44100)), std::nullopt},
      {"later valid COMM replaces", aiff(comm(2, 1000, 16, 44100) + comm(1, 50, 8, 8000) + ssnd(1000, 2, 16)),
       props(8000, 50, 1, 8)},
      {"later invalid COMM leaves the earlier",
       aiff(comm(2, 1000, 16, 44100) + comm(0, 50, 8, 8000) + ssnd(1000, 2, 16)), props(44100)},
      {"odd chunk padded", aiff(chunk("NAME", text("abc"), true) + comm(2, 1000, 16, 44100) + ssnd(1000, 2, 16)),
       props(44100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = read_bytes(dir, "a.aiff", c.file);
    EXPECT_EQ(facts.props, c.want);
    // A COMM chunk that is present but unusable gives the same text as none at all, so callers
    // cannot tell the two apart.
    EXPECT_EQ(facts.error, c.want ? std::nullopt : std::optional<std::string>("нет чанка COMM"));
  }
}

TEST(MetaReadAiff, TextChunksAndMarkers) {
  TempDir dir;
  struct Case {
    std::string_view name;
    Bytes chunks;
    Metadata want;
    std::vector<FileMarker> markers;
  };
  // 1000 frames of sound set the limit for the marker rows: 1000 is kept and 1001 is dropped.
  const Bytes base = comm(1, 1000, 16, 44100) + ssnd(1000, 1, 16);
  // Repeated chunks follow different rules. For NAME and AUTH the last one counts, and a blank
  // last NAME wipes out the text before it; for ANNO the first one with a text counts, and ANNO
  // goes before NAME. In the last rows the chunk is shorter than it claims: 5 bytes cannot hold
  // the 7 that a record needs, so no marker comes out, while a name said to be 20 bytes long is
  // cut to the 3 that are there.
  const Case cases[] = {
      {"ANNO before NAME",
       chunk("NAME", text("Name"), true) + chunk("ANNO", text("Anno"), true),
       {.description = "Anno"},
       {}},
      {"last NAME, even an empty one", chunk("NAME", text("First"), true) + chunk("NAME", text(" "), true), {}, {}},
      {"last NAME",
       chunk("NAME", text("First"), true) + chunk("NAME", text("Second"), true),
       {.description = "Second"},
       {}},
      {"last AUTH", chunk("AUTH", text("A"), true) + chunk("AUTH", text("B"), true), {.originator = "B"}, {}},
      {"first ANNO with a text",
       chunk("ANNO", zeros(2), true) + chunk("ANNO", text("One"), true) + chunk("ANNO", text("Two"), true),
       {.description = "One"},
       {}},
      {"markers sorted, tidied, beyond the length dropped",
       mark({{100, "one"}, {50, "ab"}, {100, "dup"}, {1000, "end"}, {1001, "past"}, {7, " "}}),
       {},
       {{7, std::nullopt}, {50, "ab"}, {100, "one"}, {1000, "end"}}},
      {"later MARK replaces", mark({{1, "a"}}) + mark({{2, "b"}}), {}, {{2, "b"}}},
      {"MARK with a count but no room for a record", chunk("MARK", be16(3) + zeros(5), true), {}, {}},
      {"MARK name cut by the chunk end",
       chunk("MARK", be16(1) + be16(1) + be32(9) + Bytes{20} + text("abc"), true),
       {},
       {{9, "abc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = read_bytes(dir, "a.aif", aiff(base + c.chunks));
    EXPECT_FALSE(facts.error) << *facts.error;
    EXPECT_EQ(facts.metadata, c.want);
    EXPECT_EQ(facts.markers, c.markers);
  }
  // Without COMM the texts and markers stay; the length is unknown, so no marker is dropped.
  const auto facts = read_bytes(dir, "b.aif", aiff(chunk("ANNO", text("Kept"), true) + mark({{5000, "far"}})));
  EXPECT_EQ(facts.error, "нет чанка COMM");
  EXPECT_EQ(facts.metadata.description, "Kept");
  EXPECT_EQ(facts.markers, (std::vector<FileMarker>{{5000, "far"}}));
}

TEST(MergeSummary, AiffAndFlacRules) {
  const auto summary = [](std::optional<std::string> title, std::optional<std::string> artist,
                          std::optional<std::string> comment, std::optional<std::string> description) {
    meta::TagSummary s;
    s.title = std::move(title);
    s.artist = std::move(artist);
    s.comment = std::move(comment);
    s.description = std::move(description);
    s.tags = {"t"};
    return s;
  };
  using O = std::optional<std::string>;
  struct Case {
    std::string_view name;
    meta::TagSummary summary;
    O description, originator, note;
  };
  // The description is the first of description, comment and title that is present. The comment
  // becomes the note only when the description came from elsewhere and differs from it, so the
  // same text is not shown twice. The artist goes to the originator in each case.
  const Case flac_cases[] = {
      {"description wins", summary("T", "A", "C", "D"), "D", "A", "C"},
      {"comment when no description", summary("T", std::nullopt, "C", std::nullopt), "C", std::nullopt, std::nullopt},
      {"title last", summary("T", std::nullopt, std::nullopt, std::nullopt), "T", std::nullopt, std::nullopt},
      {"note trimmed", summary(std::nullopt, std::nullopt, " C ", "D"), "D", std::nullopt, "C"},
      {"same comment is no note", summary(std::nullopt, std::nullopt, "D", "D"), "D", std::nullopt, std::nullopt},
  };
  for (const auto& c : flac_cases) {
    SCOPED_TRACE(c.name);
    meta::FileFacts facts;
    meta::merge_summary(facts, c.summary);
    EXPECT_EQ(facts.metadata.description, c.description);
    EXPECT_EQ(facts.metadata.originator, c.originator);
    EXPECT_EQ(facts.metadata.note, c.note);
    EXPECT_EQ(facts.metadata.tags, std::vector<std::string>{"t"});
  }
  struct AiffCase {
    std::string_view name;
    meta::AiffRaw raw;
    meta::TagSummary summary;
    O description, originator, note;
  };
  // The order differs from the FLAC one: ANNO, then the summary's description, then NAME, and AUTH
  // before the artist. Title and comment do not stand in for a missing description here, and
  // without a description the comment is not kept as a note either, as the row with an empty
  // AiffRaw shows.
  const AiffCase aiff_cases[] = {
      {"ANNO first", {.name = "N", .author = "Au", .annotation = "An"}, summary("T", "A", "C", "D"), "An", "Au", "C"},
      {"then the summary's description", {.name = "N"}, summary("T", "A", "C", "D"), "D", "A", "C"},
      {"then NAME", {.name = "N"}, summary("T", "A", "C", std::nullopt), "N", "A", "C"},
      {"no description: no note",
       {},
       summary("T", std::nullopt, "C", std::nullopt),
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"comment equal to the description",
       {.annotation = "C"},
       summary(std::nullopt, std::nullopt, "C", std::nullopt),
       "C",
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : aiff_cases) {
    SCOPED_TRACE(c.name);
    const auto facts = meta::merge_aiff(c.raw, c.summary);
    EXPECT_EQ(facts.metadata.description, c.description);
    EXPECT_EQ(facts.metadata.originator, c.originator);
    EXPECT_EQ(facts.metadata.note, c.note);
    // No row sets any COMM data in its AiffRaw, so each result carries this error, and the texts
    // are merged all the same.
    EXPECT_EQ(facts.error, "нет чанка COMM");
  }
}

// ---- FLAC -----------------------------------------------------------------------------------------

TEST(MetaReadFlac, StreamInfo) {
  TempDir dir;
  // The fields as STREAMINFO states them; the length no more than the frames hold: this file has
  // none, and its stated 2^36 − 1 frames were once listed.
  const auto facts = read_bytes(dir, "a.flac", flac_file(0x80, streaminfo(96000, 6, 24, (std::uint64_t{1} << 36) - 1)));
  EXPECT_FALSE(facts.error) << *facts.error;
  EXPECT_EQ(facts.props, (AudioProps{0, 96000, 24, 6, AudioFormat::flac}));
  EXPECT_TRUE(facts.markers.empty());
  // The smallest values, an extension in capitals and a first block not marked as last, with the
  // file ending right after it. None of these is an error: a 4-bit depth and a rate of 1 are
  // reported as stated.
  const auto small = read_bytes(dir, "b.FLAC", flac_file(0, streaminfo(1, 1, 4, 0)));
  EXPECT_EQ(small.props, (AudioProps{0, 1, 4, 1, AudioFormat::flac}));
}

// ---- text helpers ---------------------------------------------------------------------------------

TEST(XmlElement, FindsTheFirstAcceptableOpeningTag) {
  struct Case {
    std::string_view xml, name;
    std::optional<std::string> want;
  };
  // The name must follow the "<" directly and end there, which keeps SUBCATEGORY from matching
  // CATEGORY and NOTES from matching NOTE. Case is ignored in both tags. Escapes are undone in one
  // pass, so "&amp;lt;" becomes "&lt;" and not "<". The self-closing <NOTE/> is taken as an
  // opening tag, and its text runs up to the first closing tag, so the second opening tag ends up
  // in the result.
  const Case cases[] = {
      {"<NOTE>hi</NOTE>", "NOTE", "hi"},
      {"<note attr=\"1\">hi</Note>", "NOTE", "hi"},
      {"<NOTE\n>hi</NOTE>", "NOTE", "hi"},
      {"<NOTES>x</NOTES><NOTE>hi</NOTE>", "NOTE", "hi"},  // <NOTES is not <NOTE
      {"<TAKE_TYPE>x</TAKE_TYPE><TAKE>2</TAKE>", "TAKE", "2"},
      {"<NOTE>  &lt;a&gt; &quot;b&quot; &apos;c&apos; &amp;lt;</NOTE>", "NOTE", "<a> \"b\" 'c' &lt;"},
      {"<NOTE>   </NOTE>", "NOTE", std::nullopt},
      {"<NOTE>open", "NOTE", std::nullopt},
      {"<NOTE", "NOTE", std::nullopt},                         // an opening tag at the very end
      {"<NOTE/><NOTE>second</NOTE>", "NOTE", "<NOTE>second"},  // only the first opening tag is tried
      {"<SUBCATEGORY>S</SUBCATEGORY>", "CATEGORY", std::nullopt},
      {"", "NOTE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(meta::xml_element(c.xml, c.name), c.want);
  }
}

TEST(SplitTags, SeparatorsAndEmptyPieces) {
  // The function appends to the vector it is given, so tags from several sources can be collected
  // one after another; "kept" stays first.
  std::vector<std::string> tags{"kept"};
  meta::split_tags("door; wood ,,creak|", tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"kept", "door", "wood", "creak"}));
  std::vector<std::string> none;
  meta::split_tags(" ,;| ", none);
  EXPECT_TRUE(none.empty());
}

TEST(FixedText, ZeroByteInvalidUtf8AndWhiteSpace) {
  EXPECT_EQ(meta::fixed_text(text("\xC2\xA0 abc \0def")), "abc");  // no-break space is white space
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, and the text around
  // it is kept. The literals are split because "b" is a hex digit and would otherwise be read as
  // part of the escape before it.
  EXPECT_EQ(meta::fixed_text(text("a\xFF"
                                  "b")),
            "a\xEF\xBF\xBD"
            "b");
  // The length is given so that the zero byte reaches the function. Text ends at the first zero,
  // so nothing is left, and an empty result is reported as no text.
  EXPECT_EQ(meta::fixed_text(text(std::string_view("\0abc", 4))), std::nullopt);
  EXPECT_EQ(meta::fixed_text({}), std::nullopt);
}

// ---- real files made by Debian's tools ------------------------------------------------------------

// The files of one test: a half-second tone, a colour JPEG front cover and a grey JPEG back cover.
struct Media {
  // The directory is declared first because the paths after it are built from it. It is also
  // destroyed last, so the files stay in place as long as the object lives.
  TempDir dir;
  std::filesystem::path tone = dir / "tone.wav";
  std::filesystem::path front = dir / "front.jpg";
  std::filesystem::path back = dir / "back.jpg";
  Bytes front_bytes = make_jpeg(40, 30);
  Media() {
    write_file(front, front_bytes);
    write_file(back, make_jpeg(20, 20, true));
    // A constructor cannot use the fatal ASSERT macros, so the outcome is kept in ok and each test
    // asserts it before going on. Half a second at 44100 Hz is 22050 frames, the length expected
    // throughout.
    ok = run({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", tone.string(), "synth", "0.5", "sine", "440"});
  }
  [[nodiscard]] std::string front_fingerprint() const {
    return EmbeddedPicture::inline_bytes(front_bytes)->fingerprint;
  }
  bool ok = false;
};

// GTEST_SKIP returns from the function it stands in, so the macro has to be used in the test body
// itself; inside a helper it would end the helper and the test would carry on. It goes before
// Media, which already runs sox.
#define REQUIRE_TOOLS(...)                    \
  for (std::string_view tool : {__VA_ARGS__}) \
    if (!has_tool(tool)) GTEST_SKIP() << tool << " is not installed";

void expect_length_near(const meta::FileFacts& facts, std::uint64_t frames, std::uint64_t tolerance) {
  // The fatal check ends only this helper, not the calling test, but it does keep the lines below
  // from using absent properties.
  ASSERT_TRUE(facts.props);
  EXPECT_LE(facts.props->duration, frames + tolerance);
  // The tolerance is added to the measured length instead of being taken from the expected one,
  // since unsigned values would wrap if the tolerance were the larger. With 22050 and 2400 the
  // range is 19650 to 24450.
  EXPECT_GE(facts.props->duration + tolerance, frames);
}

TEST(MetaReadRealFiles, Mp3FromLame) {
  REQUIRE_TOOLS("sox", "lame");
  Media m;
  ASSERT_TRUE(m.ok);
  const auto mp3 = m.dir / "DOORWood_Slam.mp3";
  ASSERT_TRUE(run({"lame", "--quiet", "--tt", "Title", "--ta", "Artist", "--tc", "Comment text", "--tv",
                   "TXXX=KEYWORDS=door; wood ,,creak|", "--ti", m.front.string(), m.tone.string(), mp3.string()}));
  const auto facts = meta::read(mp3);
  ASSERT_FALSE(facts.error) << *facts.error;
  EXPECT_EQ(facts.props->format, AudioFormat::mp3);
  EXPECT_EQ(facts.props->sample_rate, 44100u);
  EXPECT_EQ(facts.props->channels, 1u);
  EXPECT_EQ(facts.props->bit_depth, 16u);  // MP3 reports none
  // The encoder pads the sound and writes whole frames, so the length is not exact; 2400 allows a
  // little over two MP3 frames of 1152 samples.
  expect_length_near(facts, 22050, 2400);
  EXPECT_EQ(facts.metadata.description, "Comment text");  // no description item: the comment
  EXPECT_EQ(facts.metadata.originator, "Artist");
  EXPECT_EQ(facts.metadata.note, std::nullopt);
  EXPECT_EQ(facts.metadata.tags, (std::vector<std::string>{"door", "wood", "creak"}));
  // The tags in the file carry no category id; this one comes from the file name chosen above.
  EXPECT_EQ(facts.metadata.cat_id, "DOORWood");
  ASSERT_TRUE(facts.picture);
  EXPECT_EQ(facts.picture->fingerprint, m.front_fingerprint());
  EXPECT_EQ(meta::read_picture(mp3), facts.picture);
}

TEST(MetaReadRealFiles, FlacPrefersTheFrontCover) {
  REQUIRE_TOOLS("sox", "flac");
  Media m;
  ASSERT_TRUE(m.ok);
  const auto flac = m.dir / "a.flac";
  // The back cover (picture type 4) is given before the front cover (type 3), so a reader that
  // takes the first picture it meets fails the last check. All four text fields are set as well,
  // which keeps description and note apart.
  ASSERT_TRUE(run({"flac",
                   "-s",
                   "-f",
                   "-T",
                   "TITLE=Title",
                   "-T",
                   "ARTIST=Artist",
                   "-T",
                   "COMMENT=Note text",
                   "-T",
                   "DESCRIPTION=Desc",
                   "-T",
                   "KEYWORDS=rain, roof",
                   "-T",
                   "TAGS=drip",
                   "--picture=4||||" + m.back.string(),
                   "--picture=3||||" + m.front.string(),
                   "-o",
                   flac.string(),
                   m.tone.string()}));
  const auto facts = meta::read(flac);
  ASSERT_FALSE(facts.error) << *facts.error;
  EXPECT_EQ(facts.props, (AudioProps{22050, 44100, 16, 1, AudioFormat::flac}));  // exact, from STREAMINFO
  EXPECT_EQ(facts.metadata.description, "Desc");
  EXPECT_EQ(facts.metadata.originator, "Artist");
  EXPECT_EQ(facts.metadata.note, "Note text");
  // KEYWORDS and TAGS are both read into one list, the keywords first.
  EXPECT_EQ(facts.metadata.tags, (std::vector<std::string>{"rain", "roof", "drip"}));
  ASSERT_TRUE(facts.picture);
  EXPECT_EQ(facts.picture->fingerprint, m.front_fingerprint());  // the back cover came first
}

// A FLAC picture block, as Ogg Vorbis files carry it base64-encoded in METADATA_BLOCK_PICTURE.
std::string picture_block_base64(std::uint32_t type, const Bytes& jpeg) {
  // Lays out the block as type, MIME length and text, description length (0), width, height,
  // colour depth, palette size (0), data length and data. The 10 is the length of "image/jpeg",
  // and 40 × 30 matches the front cover in Media, so another picture would need other numbers
  // here.
  const Bytes block = be32(type) + be32(10) + text("image/jpeg") + be32(0) + be32(40) + be32(30) + be32(24) + be32(0) +
                      be32(static_cast<std::uint32_t>(jpeg.size())) + jpeg;
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes make a 24-bit number that is written as four characters of 6 bits each. At the
  // end, missing bytes count as zero and their characters become "=": a single last byte 0xFF
  // gives 0xFF0000, which is written "/w==".
  for (std::size_t i = 0; i < block.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{block[i]} << 16) |
                            (i + 1 < block.size() ? std::uint32_t{block[i + 1]} << 8 : 0U) |
                            (i + 2 < block.size() ? std::uint32_t{block[i + 2]} : 0U);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < block.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < block.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

TEST(MetaReadRealFiles, OggVorbisFromOggenc) {
  REQUIRE_TOOLS("sox", "oggenc");
  Media m;
  ASSERT_TRUE(m.ok);
  const auto ogg = m.dir / "a.ogg";
  ASSERT_TRUE(run({"oggenc", "-Q", "-t", "Title", "-a", "Artist", "-c", "COMMENTS=Free comment", "-c",
                   "KEYWORDS=wind|gust", "-c", "METADATA_BLOCK_PICTURE=" + picture_block_base64(3, m.front_bytes), "-o",
                   ogg.string(), m.tone.string()}));
  for (std::string_view name : {"a.ogg", "b.oga"}) {
    SCOPED_TRACE(name);
    // The same bytes under a second extension: whatever holds for .ogg has to hold for .oga. The
    // copy is made in the second round, after the first has shown that the source reads well.
    if (name == "b.oga") std::filesystem::copy_file(ogg, m.dir / name);
    const auto facts = meta::read(m.dir / name);
    ASSERT_FALSE(facts.error) << *facts.error;
    EXPECT_EQ(facts.props->format, AudioFormat::ogg);
    EXPECT_EQ(facts.props->sample_rate, 44100u);
    EXPECT_EQ(facts.props->channels, 1u);
    EXPECT_EQ(facts.props->duration, 22050u);  // the last page's granule, exact
    // "COMMENTS" is free-form: it stands in for the missing standard comment.
    EXPECT_EQ(facts.metadata.description, "Free comment");
    EXPECT_EQ(facts.metadata.originator, "Artist");
    EXPECT_EQ(facts.metadata.tags, (std::vector<std::string>{"wind", "gust"}));
    ASSERT_TRUE(facts.picture);
    EXPECT_EQ(facts.picture->fingerprint, m.front_fingerprint());
  }
}

TEST(MetaReadRealFiles, M4aFromFfmpeg) {
  REQUIRE_TOOLS("sox", "ffmpeg");
  Media m;
  ASSERT_TRUE(m.ok);
  const auto m4a = m.dir / "a.m4a";
  // Stereo: an MP4 sample entry says 2 channels for mono AAC too, and that is what TagLib reports.
  const auto stereo = m.dir / "stereo.wav";
  ASSERT_TRUE(run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", stereo.string(), "synth", "0.5", "sine", "440"}));
  ASSERT_TRUE(run({"ffmpeg",
                   "-v",
                   "error",
                   "-y",
                   "-i",
                   stereo.string(),
                   "-i",
                   m.front.string(),
                   "-map",
                   "0:a",
                   "-map",
                   "1:v",
                   "-c:a",
                   "aac",
                   "-b:a",
                   "64k",
                   "-c:v",
                   "copy",
                   "-disposition:v",
                   "attached_pic",
                   "-metadata",
                   "title=Title",
                   "-metadata",
                   "artist=Artist",
                   "-metadata",
                   "comment=Note text",
                   "-metadata",
                   "description=Desc",
                   m4a.string()}));
  {
    // ffmpeg writes no free-form atoms into M4A; add the keywords the way iTunes-style taggers do.
    TagLib::MP4::File file(m4a.c_str());
    ASSERT_TRUE(file.isValid());
    // The keywords are stored as one string, not as a list, so the reader has to split them
    // itself. The hyphen in "pass-by" is no separator.
    file.tag()->setItem("----:com.apple.iTunes:KEYWORDS",
                        TagLib::MP4::Item(TagLib::StringList(TagLib::String("car; pass-by"))));
    // The change must be on disk before the file is read again: save() writes it, and the end of
    // this block destroys the object before meta::read opens the same path.
    ASSERT_TRUE(file.save());
  }
  const auto facts = meta::read(m4a);
  ASSERT_FALSE(facts.error) << *facts.error;
  EXPECT_EQ(facts.props->format, AudioFormat::m4a);
  EXPECT_EQ(facts.props->sample_rate, 44100u);
  EXPECT_EQ(facts.props->channels, 2u);
  // AAC also works in whole frames, of 1024 samples, with some extra in front, so the length is
  // checked with the same tolerance as for MP3.
  expect_length_near(facts, 22050, 2400);
  EXPECT_EQ(facts.metadata.description, "Desc");
  EXPECT_EQ(facts.metadata.originator, "Artist");
  EXPECT_EQ(facts.metadata.note, "Note text");
  EXPECT_EQ(facts.metadata.tags, (std::vector<std::string>{"car", "pass-by"}));
  ASSERT_TRUE(facts.picture);
  EXPECT_EQ(facts.picture->fingerprint, m.front_fingerprint());
}

TEST(MetaReadRealFiles, AiffWithId3FromFfmpeg) {
  REQUIRE_TOOLS("sox", "ffmpeg");
  Media m;
  ASSERT_TRUE(m.ok);
  const auto aif = m.dir / "a.aiff";
  ASSERT_TRUE(run({"ffmpeg",
                   "-v",
                   "error",
                   "-y",
                   "-i",
                   m.tone.string(),
                   "-i",
                   m.front.string(),
                   "-map",
                   "0:a",
                   "-map",
                   "1:v",
                   "-c:a",
                   "pcm_s16be",
                   "-c:v",
                   "copy",
                   "-disposition:v",
                   "attached_pic",
                   "-write_id3v2",
                   "1",
                   "-id3v2_version",
                   "3",
                   "-metadata",
                   "title=Title",
                   "-metadata",
                   "artist=Artist",
                   "-metadata",
                   "comment=Anno text",
                   "-metadata",
                   "keywords=step;gravel",
                   aif.string()}));
  const auto facts = meta::read(aif);
  ASSERT_FALSE(facts.error) << *facts.error;
  EXPECT_EQ(facts.props, (AudioProps{22050, 44100, 16, 1, AudioFormat::aiff}));  // from COMM
  EXPECT_EQ(facts.metadata.description, "Anno text");                            // ffmpeg writes the comment as ANNO
  EXPECT_EQ(facts.metadata.originator, "Artist");                                // no AUTH: the ID3 artist
  EXPECT_EQ(facts.metadata.note, std::nullopt);  // the ID3 comment equals the description
  EXPECT_EQ(facts.metadata.tags, (std::vector<std::string>{"step", "gravel"}));
  ASSERT_TRUE(facts.picture);
  EXPECT_EQ(facts.picture->fingerprint, m.front_fingerprint());
  // Reading the picture alone must find the same one, at the same place, as the full read does.
  EXPECT_EQ(meta::read_picture(aif), facts.picture);
}

TEST(MetaReadRealFiles, SoxWaveIsReadByOurOwnReader) {
  REQUIRE_TOOLS("sox");
  Media m;
  ASSERT_TRUE(m.ok);
  const auto facts = meta::read(m.tone);
  ASSERT_FALSE(facts.error) << *facts.error;
  // A WAVE length is exact, so no tolerance is needed: 0.5 s × 44100 = 22050 frames.
  EXPECT_EQ(facts.props, (AudioProps{22050, 44100, 16, 1, AudioFormat::wav}));
}

// Was: TagLib searched for the last Ogg page in non-overlapping 1 KiB blocks from the end, so a
// marker across two blocks was missed and the length came from an earlier page (here 0).
TEST(MetaReadRealFiles, OggLastPageAcrossABlockBoundary) {
  REQUIRE_TOOLS("sox", "oggenc");
  Media m;
  ASSERT_TRUE(m.ok);
  // 20,143 frames: not a whole number of milliseconds, so an estimate shows.
  const auto tone = m.dir / "odd.wav", ogg = m.dir / "a.ogg";
  ASSERT_TRUE(
      run({"sox", "-r", "44100", "-n", "-c", "1", "-b", "16", tone.string(), "synth", "20143s", "sine", "440"}));
  ASSERT_TRUE(run({"oggenc", "-Q", "-t", "Title", "-o", ogg.string(), tone.string()}));
  // Trailing bytes put the last page's marker across a boundary of the blocks TagLib reads: they
  // start 4 bytes past the end and step back 1024 bytes at a time.
  Bytes bytes = read_file(ogg);
  // This view points into bytes, and the resize below may move them, so only the number taken from
  // it may be used after that.
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t last = all.rfind("OggS");
  ASSERT_NE(last, std::string_view::npos);
  // Adds the zeros needed to make the distance from marker to end leave 1022 when divided by 1024.
  // A remainder of 500 gives (2046 − 500) % 1024 = 522 more bytes, and 500 + 522 = 1022. The extra
  // 1024 keeps the subtraction from going below zero when the remainder is 1023.
  bytes.resize(bytes.size() + (1024 + 1022 - (bytes.size() - last) % 1024) % 1024, 0);
  // With blocks starting 4 bytes past the end, a boundary lies 1020 bytes before it. A marker that
  // starts 1022 bytes before the end then has two bytes on either side.
  ASSERT_EQ((bytes.size() - last) % 1024, 1022u);
  write_file(ogg, bytes);
  const auto facts = meta::read(ogg);
  ASSERT_FALSE(facts.error) << *facts.error;
  // 20143 frames last 456.76 ms. A length rounded to 457 ms would come back as about 20154 frames,
  // so an exact match proves that the granule was used.
  EXPECT_EQ(facts.props, (AudioProps{20143, 44100, 16, 1, AudioFormat::ogg}));
  EXPECT_EQ(facts.metadata.description, "Title");
}

// Was: Ogg FLAC from ffmpeg got 0 frames (its STREAMINFO total is 0 inside Ogg), and Opus a
// length rounded to milliseconds.
TEST(MetaReadRealFiles, OggFlacAndOpusFromFfmpeg) {
  REQUIRE_TOOLS("sox", "ffmpeg");
  Media m;
  ASSERT_TRUE(m.ok);
  // Lengths that are not whole milliseconds, so an estimate shows.
  const auto tone = m.dir / "odd.wav", tone48 = m.dir / "odd48.wav";
  ASSERT_TRUE(
      run({"sox", "-r", "44100", "-n", "-c", "1", "-b", "16", tone.string(), "synth", "20143s", "sine", "440"}));
  // Opus works at 48 kHz, so this tone is made at that rate and no resampling changes its length.
  // Its 24011 frames last 500.23 ms; a length rounded to 500 ms would give 24000.
  ASSERT_TRUE(
      run({"sox", "-r", "48000", "-n", "-c", "2", "-b", "16", tone48.string(), "synth", "24011s", "sine", "440"}));
  struct Case {
    std::string_view name;
    std::vector<std::string> encode;
    AudioProps want;
  };
  const auto out = [&](std::string_view name) { return (m.dir / name).string(); };
  const Case cases[] = {
      {"flac.oga",
       {"ffmpeg", "-v", "error", "-y", "-i", tone.string(), "-c:a", "flac", "-f", "ogg", out("flac.oga")},
       {20143, 44100, 16, 1, AudioFormat::ogg}},
      // The granule counts the pre-skip the encoder puts in front; the length does not.
      {"opus.ogg",
       {"ffmpeg", "-v", "error", "-y", "-i", tone48.string(), "-c:a", "libopus", out("opus.ogg")},
       {24011, 48000, 16, 2, AudioFormat::ogg}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(c.encode));
    const auto facts = meta::read(m.dir / c.name);
    ASSERT_FALSE(facts.error) << *facts.error;
    EXPECT_EQ(facts.props, c.want);
  }
}

// Was: the data length over the block alignment counted blocks, not frames (11 for an 0.5 s IMA
// ADPCM file), and GSM's 0 bits per sample failed the read with "нет чанка fmt или data".
TEST(MetaReadRealFiles, CompressedWavesFromSoxAndFfmpeg) {
  REQUIRE_TOOLS("sox", "ffmpeg");
  Media m;
  ASSERT_TRUE(m.ok);
  struct Case {
    std::string_view name;
    std::vector<std::string> encode;
    AudioProps want;
    std::uint64_t padding;  // frames the encoder may add to fill its last block
  };
  const auto out = [&](std::string_view name) { return (m.dir / name).string(); };
  const std::string tone = m.tone.string();
  // The bit depth expected is the one in the fmt chunk, 4 for ADPCM, except for GSM, whose 0 is
  // listed as 16. The GSM row is also resampled: half a second at 8000 Hz is 4000 frames.
  const Case cases[] = {
      {"sox-ima.wav", {"sox", tone, "-e", "ima-adpcm", out("sox-ima.wav")}, {22050, 44100, 4, 1, AudioFormat::wav}, 0},
      {"sox-ms.wav", {"sox", tone, "-e", "ms-adpcm", out("sox-ms.wav")}, {22050, 44100, 4, 1, AudioFormat::wav}, 0},
      {"sox-gsm.wav",
       {"sox", tone, "-r", "8000", "-e", "gsm-full-rate", out("sox-gsm.wav")},
       {4000, 8000, 16, 1, AudioFormat::wav},
       0},
      // ffmpeg's fact counts every sample its whole blocks decode to.
      {"ffmpeg-ima.wav",
       {"ffmpeg", "-v", "error", "-y", "-i", tone, "-c:a", "adpcm_ima_wav", out("ffmpeg-ima.wav")},
       {22050, 44100, 4, 1, AudioFormat::wav},
       2041},
      {"ffmpeg-ms.wav",
       {"ffmpeg", "-v", "error", "-y", "-i", tone, "-c:a", "adpcm_ms", out("ffmpeg-ms.wav")},
       {22050, 44100, 4, 1, AudioFormat::wav},
       2036},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(c.encode));
    const auto facts = meta::read(m.dir / c.name);
    ASSERT_FALSE(facts.error) << *facts.error;
    ASSERT_TRUE(facts.props);
    // The length may exceed the tone by the row's padding but must not fall short of it. Once that
    // is checked, the copy gets the expected length, so one comparison can cover all the other
    // fields.
    auto got = *facts.props;
    EXPECT_GE(got.duration, c.want.duration);
    EXPECT_LE(got.duration, c.want.duration + c.padding);
    got.duration = c.want.duration;
    EXPECT_EQ(got, c.want);
  }
}

// Was: ID3v1 pads its comment with spaces; the blank comment won "description, else comment,
// else title" and was trimmed to nothing, so the title was lost as description.
TEST(MetaReadRealFiles, BlankTagItemsCountAsAbsent) {
  REQUIRE_TOOLS("sox", "lame", "oggenc");
  Media m;
  ASSERT_TRUE(m.ok);
  struct Case {
    std::string_view name;
    std::vector<std::string> encode;
  };
  const auto out = [&](std::string_view name) { return (m.dir / name).string(); };
  // The two rows reach a blank comment by different ways: a fixed ID3v1 field filled up with
  // spaces, and a Vorbis comment that holds nothing but spaces. Either must be passed over so that
  // the title becomes the description.
  const Case cases[] = {
      {"id3v1.mp3",
       {"lame", "--quiet", "--id3v1-only", "--space-id3v1", "--tt", "Title", m.tone.string(), out("id3v1.mp3")}},
      {"blank.ogg", {"oggenc", "-Q", "-t", "Title", "-c", "COMMENT=   ", "-o", out("blank.ogg"), m.tone.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(c.encode));
    const auto facts = meta::read(m.dir / c.name);
    ASSERT_FALSE(facts.error) << *facts.error;
    EXPECT_EQ(facts.metadata.description, "Title");
    // A blank comment must not turn up as a note either, now that the description comes from the
    // title.
    EXPECT_EQ(facts.metadata.note, std::nullopt);
  }
}

}  // namespace
