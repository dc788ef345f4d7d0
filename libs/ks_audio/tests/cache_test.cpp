/*
 * Checks how a cache key is derived from an audio file's path and metadata, and how the cache file
 * names follow from it. The path gives an identity, the identity's FNV-1a hash gives the name in
 * hex, and size and modification time are stored beside them. The tests use real files in
 * temporary directories, except for the root mapping, which is shared state set and cleared around
 * one call.
 */
#include "ks_audio/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "audio_fixture.hpp"
#include "ks_audio/identity.hpp"

namespace {

namespace fs = std::filesystem;
using ks_audio::cache::Key;

TEST(CacheHash, Fnv1aAndNames) {
  struct Case {
    std::string_view text;
    std::uint64_t hash;
  };
  const Case cases[] = {{"", 0xcbf29ce484222325ULL}, {"a", 0xaf63dc4c8601ec8cULL}, {"foobar", 0x85944171f73967e8ULL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ks_audio::cache::fnv1a64(c.text), c.hash);
  }
  EXPECT_EQ(ks_audio::cache::hex_name(0xcbf29ce484222325ULL), "cbf29ce484222325");
  // Small hashes are padded with zeros to 16 digits, so 0x1F gives fourteen zeros and then "1f".
  EXPECT_EQ(ks_audio::cache::hex_name(0x1FULL), "000000000000001f");
  EXPECT_EQ(ks_audio::cache::hex_name(0), "0000000000000000");
}

TEST(CacheKey, FromAFileAndItsLink) {
  const ks_test::TempDir dir;
  ks_test::write_file(dir / "a.wav", ks_test::Bytes(1234, 7));
  // The second entry is the modification time. Its half second must be dropped, leaving 1700000000
  // in the key.
  const timespec times[2] = {{1700000000, 0}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.wav").c_str(), times, 0), 0);
  fs::create_symlink(dir / "a.wav", dir / "link.wav");

  const auto key = Key::of(dir / "a.wav");
  EXPECT_EQ(key.path, (dir / "a.wav").string());
  EXPECT_EQ(key.identity, key.path);
  EXPECT_EQ(key.size, 1234u);
  EXPECT_EQ(key.mtime, 1700000000);
  EXPECT_EQ(key.hash, ks_audio::cache::fnv1a64(key.path));
  EXPECT_EQ(key.peaks_file_name(), ks_audio::cache::hex_name(key.hash) + ".kspk");
  EXPECT_EQ(key.spectro_file_name(), ks_audio::cache::hex_name(key.hash) + ".kssp");

  // The link is followed for size and time; its own path stays the identity.
  const auto link = Key::of(dir / "link.wav");
  EXPECT_EQ(link.size, 1234u);
  EXPECT_EQ(link.mtime, 1700000000);
  EXPECT_NE(link.hash, key.hash);
}

TEST(CacheKey, UnreadableMetadataAndOldTimes) {
  const ks_test::TempDir dir;
  // A missing file still yields a key: size and time fall back to 0, while the hash needs only the
  // path.
  const auto missing = Key::of(dir / "none.wav");
  EXPECT_EQ(missing.size, 0u);
  EXPECT_EQ(missing.mtime, 0);
  EXPECT_EQ(missing.hash, ks_audio::cache::fnv1a64((dir / "none.wav").string()));

  ks_test::write_file(dir / "old.wav", ks_test::Bytes(10, 0));
  // One day before the epoch: the negative time is stored as 0, yet the size is still read.
  const timespec before_1970[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old.wav").c_str(), before_1970, 0), 0);
  const auto old = Key::of(dir / "old.wav");
  EXPECT_EQ(old.size, 10u);
  EXPECT_EQ(old.mtime, 0);
}

TEST(CacheKey, IdentityUnderARootAndLossyText) {
  ks_audio::identity::set_roots({{"/Volumes/SFX", "vol:X:"}});
  const auto key = Key::of("/Volumes/SFX/\xff.wav");
  // Cleared before the checks, so the mapping can't leak into later tests; the key already holds
  // its identity.
  ks_audio::identity::set_roots({});
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, written EF BF BD.
  EXPECT_EQ(key.path, "/Volumes/SFX/\xEF\xBF\xBD.wav");
  EXPECT_EQ(key.identity, "vol:X:/\xEF\xBF\xBD.wav");
  // With a root set, the hash follows the identity and not the path.
  EXPECT_EQ(key.hash, ks_audio::cache::fnv1a64("vol:X:/\xEF\xBF\xBD.wav"));
}

}  // namespace
