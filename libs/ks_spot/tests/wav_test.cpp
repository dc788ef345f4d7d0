/*
 * Writes small WAV files with the test-side write_wav and checks them at byte level: against
 * golden files, field by field at fixed offsets, and through libsndfile and sox as independent
 * readers. Most tests go through written(), which writes one file into a temporary folder and
 * returns its bytes for the little-endian helpers to pick apart. The offsets rest on a fixed
 * header of 654 bytes, with the samples right after it.
 */
#include "ks_spot/wav.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/testing/test_data.hpp"
#include "ks_spot/testing/oracles.hpp"

// POSIX leaves this declaration to the program; run() passes it on so that the child gets the same
// environment.
extern char** environ;

namespace {

using namespace ks_spot;
using ks_core::testing::TempDir;
using ks_spot_test::bytes_of;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds the number byte by byte, lowest first, so the result does not depend on the host's byte
// order: 5A 02 00 00 reads as 602. The caller must make sure that four bytes follow `at`.
std::uint32_t u32_at(const std::vector<unsigned char>& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
  return v;
}
std::uint16_t u16_at(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// Takes the bytes by range, so NULs inside a field are kept and padding can be compared.
std::string text_at(const std::vector<unsigned char>& b, std::size_t at, std::size_t n) {
  return {b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The file name is
// fixed, so a second call with the same folder replaces the first file.
std::vector<unsigned char> written(const TempDir& dir, const WavSpec& spec, const Bext& bext,
                                   const std::vector<float>& samples) {
  const auto path = dir / "out.wav";
  const auto ok = ks_spot_test::write_wav(path, spec, bext, samples);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
  return bytes_of(path);
}

// Starts a program with an argument vector (no shell) and waits for it.
int run(std::vector<std::string> args) {
  // The pointers lead into the strings of `args`, which therefore must not change or go away
  // before the spawn; the list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // An end by signal counts as -1, like a failed start, so 0 always means a normal, successful
  // exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The golden files were built byte by byte from the layout table by a separate script, not by
// this writer.
TEST(WriteWav, MatchesGoldenFiles) {
  struct Case {
    std::string golden;
    WavSpec spec;
    Bext bext;
    std::vector<float> samples;
  };
  // The samples include values beyond full scale and a NaN. Two time references need more than 32
  // bits: 0x123456789 splits into a high half of 1 and a low half of 0x23456789. The three 24-bit
  // samples make 9 bytes, an odd data length.
  const Case cases[] = {
      {"bext_pcm16_stereo.wav",
       {48000, 2, SampleFormat::pcm16},
       {"Дверь — хлопок", "Kestrun", "door", "", "", 0x0000000123456789},
       {1.0f, -1.0f, -1.5f, 0.5f, kNaN, 0.25f}},
      {"bext_pcm24_mono.wav",
       {44100, 1, SampleFormat::pcm24},
       {"door", "Kestrun", "door", "", "", std::uint64_t{1} << 40},
       {1.0f, -1.0f, -0.5f}},
      {"bext_float32_stereo.wav",
       {96000, 2, SampleFormat::float32},
       {"", "Kestrun", "", "", "", 0},
       {0.5f, -0.25f, 1.5f, -2.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const TempDir dir;
    EXPECT_EQ(written(dir, c.spec, c.bext, c.samples), bytes_of(ks_core::testing::test_data(c.golden)));
  }
}

TEST(WriteWav, SizesAndFormatFields) {
  struct Case {
    std::string name;
    WavSpec spec;
    std::size_t samples;
    std::size_t file_len;
    std::uint32_t riff, data;
    std::uint16_t tag, block_align, bits;
  };
  // The header is 12 bytes of RIFF, 24 of fmt, 8 + 602 of bext and 8 of data head, 654 in all. The
  // RIFF size is the file length less 8. Three 24-bit samples give a data size of 9, but the file
  // and RIFF sizes count the pad byte too: 654 + 9 + 1 = 664.
  const Case cases[] = {
      {"no samples", {48000, 2, SampleFormat::pcm16}, 0, 654, 646, 0, 1, 4, 16},
      {"24-bit mono, odd data padded", {44100, 1, SampleFormat::pcm24}, 3, 664, 656, 9, 1, 3, 24},
      {"float stereo", {48000, 2, SampleFormat::float32}, 4, 670, 662, 16, 3, 8, 32},
      {"float 5.1", {48000, 6, SampleFormat::float32}, 6, 678, 670, 24, 3, 24, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const auto b = written(dir, c.spec, {}, std::vector<float>(c.samples, 0.25f));
    ASSERT_EQ(b.size(), c.file_len);
    EXPECT_EQ(text_at(b, 0, 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), c.riff);
    EXPECT_EQ(text_at(b, 8, 8), "WAVEfmt ");
    EXPECT_EQ(u16_at(b, 20), c.tag);
    EXPECT_EQ(u16_at(b, 22), c.spec.channels);
    EXPECT_EQ(u32_at(b, 24), c.spec.sample_rate);
    EXPECT_EQ(u32_at(b, 28), c.spec.sample_rate * c.block_align);
    EXPECT_EQ(u16_at(b, 32), c.block_align);
    EXPECT_EQ(u16_at(b, 34), c.bits);
    EXPECT_EQ(text_at(b, 36, 4), "bext");
    EXPECT_EQ(u32_at(b, 40), 602u);
    // Offset 390 is the bext body at 44 plus 346 bytes of fields before the version: 256 + 32 + 32
    // + 10 + 8 + 8.
    EXPECT_EQ(u16_at(b, 390), 1u);  // version
    EXPECT_EQ(text_at(b, 646, 4), "data");
    EXPECT_EQ(u32_at(b, 650), c.data);
    if (c.data % 2 == 1) {
      EXPECT_EQ(b.back(), 0);
    }
  }
}

TEST(WriteWav, PcmCodes) {
  struct Case {
    float x;
    std::int32_t pcm16, pcm24;
  };
  // The scale is 32767 (8388607): −1 maps to −32767, and only values below −1 reach −32768.
  const Case cases[] = {{1.0f, 32767, 8388607},
                        {-1.0f, -32767, -8388607},
                        {-1.5f, -32768, -8388608},
                        {0.5f, 16384, 4194304},  // 16383.5 and 4194303.5 away from 0
                        {-0.5f, -16384, -4194304},
                        {kNaN, 0, 0},
                        {std::numeric_limits<float>::infinity(), 32767, 8388607},
                        {0.0f, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    const TempDir dir;
    const auto b16 = written(dir, {48000, 1, SampleFormat::pcm16}, {}, {c.x});
    ASSERT_EQ(b16.size(), 656u);
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(b16, 654)), c.pcm16);
    const auto b24 = written(dir, {48000, 1, SampleFormat::pcm24}, {}, {c.x});
    // Three sample bytes and one of padding after the 654-byte header.
    ASSERT_EQ(b24.size(), 658u);
    // Shifting up by 8 and back down copies the sign bit of the 24-bit value into the top byte:
    // bytes 01 00 80 form 0x800001 and come out as -8388607.
    const std::int32_t v24 = static_cast<std::int32_t>((b24[654] | b24[655] << 8 | b24[656] << 16) << 8) >> 8;
    EXPECT_EQ(v24, c.pcm24);
  }
}

TEST(WriteWav, TextFieldsCutBetweenCharacters) {
  struct Case {
    std::string name;
    std::string description;
    std::size_t kept;
  };
  // The single ASCII byte makes the two-byte letters start at even positions: 1 + 127 × 2 = 255
  // bytes fit whole, and the next letter would need bytes 256 and 257.
  std::string cyrillic = "a";
  for (int i = 0; i < 200; ++i) cyrillic += "ж";  // its 256th byte opens a letter
  const Case cases[] = {
      {"300 ASCII characters", std::string(300, 'x'), 256},
      {"the 256th byte splits a letter", cyrillic, 255},
      {"short", "door", 4},
      {"exactly 256 bytes of letters", std::string(128 * 2, 'y'), 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const auto b = written(dir, {48000, 1, SampleFormat::pcm16}, {c.description, "Kestrun", "", "", "", 0}, {});
    ASSERT_EQ(b.size(), 654u);
    EXPECT_EQ(text_at(b, 44, c.kept), c.description.substr(0, c.kept));
    // The rest of the field must be NULs, with no half letter left in it.
    EXPECT_EQ(text_at(b, 44 + c.kept, 256 - c.kept), std::string(256 - c.kept, '\0'));
    EXPECT_EQ(text_at(b, 300, 8), std::string("Kestrun\0", 8));  // the next field starts on time
  }
}

// A file of several buffers' worth, read back through libsndfile (with its bext chunk) and sox.
TEST(WriteWav, ReadsBackThroughLibsndfileAndSox) {
  const TempDir dir;
  const auto samples = ks_spot_test::ramp(5000, 2);  // 40 000 bytes: many 8 KB buffers
  const auto path = dir / "ramp.wav";
  ASSERT_TRUE(ks_spot_test::write_wav(path, {44100, 2, SampleFormat::float32},
                                      {"Дверь", "Kestrun", "door_KS001", "", "", 123456789012ull}, samples));

  const auto back = ks_spot_test::read_back(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->channels, 2);
  EXPECT_EQ(back->rate, 44100);
  EXPECT_EQ(back->format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(back->samples, samples);
  ASSERT_TRUE(back->bext);
  EXPECT_STREQ(back->bext->description, "Дверь");
  // Read by length, since a bext text field that is full has no terminating NUL.
  EXPECT_EQ(std::string(back->bext->originator, 7), "Kestrun");
  EXPECT_EQ(std::string(back->bext->originator_reference, 10), "door_KS001");
  EXPECT_EQ((std::uint64_t{back->bext->time_reference_high} << 32) | back->bext->time_reference_low, 123456789012ull);
  EXPECT_EQ(back->bext->version, 1);

  const auto raw = dir / "ramp.f32";
  // sox writes headerless little-endian 32-bit floats, so its output is the samples alone and can
  // be copied straight into a float vector on a little-endian host. The program must be on the
  // PATH.
  ASSERT_EQ(run({"sox", "-V1", path.string(), "-t", "raw", "-e", "floating-point", "-b", "32", "-L", raw.string()}), 0);
  const auto b = bytes_of(raw);
  ASSERT_EQ(b.size(), samples.size() * 4);
  std::vector<float> from_sox(samples.size());
  std::memcpy(from_sox.data(), b.data(), b.size());
  EXPECT_EQ(from_sox, samples);
}

TEST(WriteWav, FailuresAreTheSystemsErrors) {
  const TempDir dir;
  // The writer does not create missing folders; the system's own error comes back.
  const auto missing = ks_spot_test::write_wav(dir / "no" / "such.wav", {48000, 1, SampleFormat::pcm16}, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // Cut at the NUL, the name would be another file's.
  const std::string with_nul = (dir / "a").native() + std::string(1, '\0') + "b.wav";
  const auto nul = ks_spot_test::write_wav(with_nul, {48000, 1, SampleFormat::pcm16}, {}, {});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), std::errc::invalid_argument);
  // No file may appear under the part of the name before the NUL.
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

}  // namespace
