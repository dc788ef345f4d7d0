// The Ogg length reader over pages built here, so each case shows one rule of the tail search.
#include <gtest/gtest.h>

#include "ks_media/meta.hpp"
#include "ks_media/testing/media_fixture.hpp"

namespace {

using namespace ks_test;
namespace meta = ks_index::meta;

Bytes le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }

// One Ogg page carrying one packet, its checksum set (CRC-32, polynomial 0x04C11DB7, unreflected).
Bytes page(std::uint32_t serial, std::uint64_t granule, const Bytes& packet, std::uint8_t type = 0) {
  // The packet's length is written as a run of 255s closed by one smaller value, so 300 becomes
  // 255, 45 and an exact multiple such as 510 becomes 255, 255, 0. The count of these values must
  // fit in one byte, which limits a packet to 65024 bytes.
  Bytes lacing(packet.size() / 255, 255);
  lacing.push_back(static_cast<std::uint8_t>(packet.size() % 255));
  Bytes out = text("OggS") + Bytes{0, type} + le64(granule) + le32(serial) + le32(0) + le32(0) +
              Bytes{static_cast<std::uint8_t>(lacing.size())} + lacing + packet;
  // The checksum covers the whole page with its own field still zero, so it is worked out before
  // the field is filled. The field sits at offset 22, after the marker (4 bytes), version and type
  // (2), granule (8), serial (4) and sequence number (4).
  std::uint32_t crc = 0;
  for (const std::uint8_t b : out) {
    crc ^= std::uint32_t{b} << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  const Bytes field = le32(crc);
  std::copy(field.begin(), field.end(), out.begin() + 22);
  return out;
}

Bytes vorbis_head(std::uint32_t rate) {
  return Bytes{1} + text("vorbis") + le32(0) + Bytes{2} + le32(rate) + le32(0) + le32(0) + le32(0) + Bytes{0xB8, 1};
}
// The 44100 is the rate of the encoder's input, which an Opus header carries for information. The
// Opus rows below expect 48000, so a reader that took this field would fail them.
Bytes opus_head(std::uint16_t pre_skip) {
  return text("OpusHead") + Bytes{1, 2} + le16(pre_skip) + le32(44100) + le16(0) + Bytes{0};
}
Bytes flac_head(std::uint32_t rate) {
  const std::uint64_t v =
      (std::uint64_t{rate} << 44) | (std::uint64_t{1} << 41) | (std::uint64_t{15} << 36);  // 2 ch, 16 bit, 0 frames
  Bytes info = zeros(10);
  for (int i = 7; i >= 0; --i) info.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return Bytes{0x7F} + text("FLAC") + Bytes{1, 0, 0, 1} + text("fLaC") + Bytes{0x80, 0, 0, 34} + info + zeros(16);
}

std::optional<meta::OggLength> length_of(const Bytes& file) {
  ks_index::pictures::MemoryReader reader(file);
  return meta::ogg_length(reader);
}

constexpr std::uint32_t kSerial = 0x1234;
constexpr std::uint64_t kNoGranule = ~std::uint64_t{0};

TEST(OggLength, LastPageOfTheFirstStream) {
  const Bytes head = page(kSerial, 0, vorbis_head(44100), 2) + page(kSerial, 0, zeros(300));
  const Bytes audio = page(kSerial, 5000, zeros(3000));
  const Bytes last = page(kSerial, 7777, zeros(500), 4);
  // Byte 40 lies inside the packet, since the header is 27 bytes plus 2 lacing values for 500
  // bytes. Marker, serial and granule stay intact, so the checksum alone tells this page from a
  // good one.
  Bytes damaged = last;
  damaged[40] ^= 1;
  struct Case {
    std::string_view name;
    Bytes file;
    std::optional<meta::OggLength> want;
  };
  // Opus gives 24323 − 312 = 24011 frames, and 100 − 312 stops at 0 instead of wrapping. The
  // marker across two blocks starts 4098 bytes from the end, so two of its bytes lie in the last
  // 4096-byte block and two in the one before. After 65536 zeros the last page lies wholly outside
  // the searched tail.
  const Case cases[] = {
      {"the last page's granule", head + audio + last, meta::OggLength{7777, 44100}},
      {"another stream's later page is skipped", head + audio + last + page(99, 123456, zeros(40)),
       meta::OggLength{7777, 44100}},
      {"a damaged last page gives way to the one before", head + audio + damaged, meta::OggLength{5000, 44100}},
      {"a cut last page gives way to the one before", head + audio + Bytes(last.begin(), last.end() - 10),
       meta::OggLength{5000, 44100}},
      {"a page on which no packet ends is skipped", head + audio + page(kSerial, kNoGranule, zeros(300)),
       meta::OggLength{5000, 44100}},
      {"'OggS' inside a packet is no page", head + audio + page(kSerial, 6000, text("xxOggS") + zeros(30)),
       meta::OggLength{6000, 44100}},
      // The tail is read in 4 KiB blocks from the end: this marker lies across two of them.
      {"a marker across two blocks", head + audio + last + zeros(4096 + 2 - last.size()), meta::OggLength{7777, 44100}},
      {"headers only: 0 frames", head, meta::OggLength{0, 44100}},
      {"no page in the last 64 KiB", head + audio + last + zeros(65536), std::nullopt},
      {"Opus less its pre-skip, at 48 kHz", page(kSerial, 0, opus_head(312), 2) + page(kSerial, 24323, zeros(200)),
       meta::OggLength{24011, 48000}},
      {"Opus pre-skip beyond the granule", page(kSerial, 0, opus_head(312), 2) + page(kSerial, 100, zeros(20)),
       meta::OggLength{0, 48000}},
      {"Ogg FLAC: the rate from STREAMINFO, the length from the granule",
       page(kSerial, 0, flac_head(96000), 2) + page(kSerial, 4410, zeros(90)), meta::OggLength{4410, 96000}},
      {"Speex is not read", page(kSerial, 0, text("Speex   ") + zeros(72), 2) + page(kSerial, 100, zeros(20)),
       std::nullopt},
      {"Vorbis with rate 0", page(kSerial, 0, vorbis_head(0), 2) + audio, std::nullopt},
      {"not Ogg", text("RIFF") + zeros(100), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(length_of(c.file), c.want);
  }
}

}  // namespace
