/*
 * Checks the binary frame: a 4-byte little-endian header length, the header text, zero bytes up to
 * a multiple of 8, then the arrays back to back. frame_around takes finished header text, while
 * frame gets it by writing a record as JSON.
 */
#include "ks_audio/binary.hpp"

#include <gtest/gtest.h>

namespace demo {
// A header record of the shape the sketch and window headers have.
struct Meta {
  std::string text;
};
// Lives in Meta's namespace, where argument-dependent lookup can find it from the framing code.
void write(ks_core::json::Writer& w, const Meta& m) { w.begin_object().key("t").string(m.text).end_object(); }
}  // namespace demo

namespace {

using ks_audio::binary::Bytes;

Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(BinaryFrame, HeaderIsPaddedToEightBytes) {
  struct Case {
    std::string header;
    std::size_t payload_at;
  };
  // The payload starts at 4 + length rounded up to 8: a header of 4 bytes ends at 8 and needs no
  // padding, one of 5 ends at 9 and moves the payload to 16.
  const Case cases[] = {{"", 8}, {"abc", 8}, {"abcd", 8}, {"abcde", 16}, {"abcdefghijkl", 16}, {"abcdefghijklm", 24}};
  const Bytes payload = bytes({1, 2, 3});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const ks_audio::binary::Array arrays[] = {payload};
    const auto f = ks_audio::binary::frame_around(c.header, arrays);
    ASSERT_EQ(f.size(), c.payload_at + 3);
    const auto n = static_cast<std::size_t>(f[0] | f[1] << 8 | f[2] << 16 | f[3] << 24);
    EXPECT_EQ(n, c.header.size());
    EXPECT_EQ(std::string(f.begin() + 4, f.begin() + 4 + static_cast<std::ptrdiff_t>(n)), c.header);
    for (std::size_t i = 4 + n; i < c.payload_at; ++i) EXPECT_EQ(f[i], 0) << i;
    EXPECT_EQ(Bytes(f.begin() + static_cast<std::ptrdiff_t>(c.payload_at), f.end()), payload);
  }
}

TEST(BinaryFrame, ArraysFollowOneAnotherAndEmptyOnesTakeNoRoom) {
  const Bytes a = bytes({0xA1, 0xA2}), empty, b = bytes({0xB1});
  const auto f = ks_audio::binary::frame(demo::Meta{"x"}, {a, empty, b});
  // {"t":"x"} is 9 bytes: the payload starts at 16.
  EXPECT_EQ(f, bytes({9, 0, 0, 0, '{', '"', 't', '"', ':', '"', 'x', '"', '}', 0, 0, 0, 0xA1, 0xA2, 0xB1}));
  const auto bare = ks_audio::binary::frame(demo::Meta{"x"}, {});
  EXPECT_EQ(bare.size(), 16u);
}

TEST(BinaryFrame, LengthCountsUtf8Bytes) {
  // "ё" is two bytes: {"t":"ё"} is 10 bytes, not 9.
  const auto f = ks_audio::binary::frame(demo::Meta{"ё"}, {});
  // The size cannot tell the two counts apart, since 4 + 9 and 4 + 10 both round up to 16; the
  // length byte does.
  EXPECT_EQ(f[0], 10);
  EXPECT_EQ(f.size(), 16u);
}

TEST(BinaryFrame, I16BytesAreLittleEndian) {
  // Negative values are stored in two's complement: -2 is 0xFFFE and becomes FE FF.
  const std::int16_t values[] = {-2, 1, 0x1234, -32768, 32767};
  EXPECT_EQ(ks_audio::binary::i16_bytes(values), bytes({0xFE, 0xFF, 0x01, 0x00, 0x34, 0x12, 0x00, 0x80, 0xFF, 0x7F}));
  EXPECT_TRUE(ks_audio::binary::i16_bytes({}).empty());
}

}  // namespace
