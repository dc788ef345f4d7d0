/*
 * Checks the fingerprint function against fixed values, and the embedded glossary text against its
 * source file and the TSV parser. One text test is skipped without the source file, the other when
 * no text is embedded.
 */
#include "ks_glossary/builtin.hpp"
#include "ks_core/testing/test_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ks_glossary/tsv.hpp"

namespace {

TEST(Fingerprint, Fnv1a64) {
  struct Case {
    std::string_view bytes;
    std::uint64_t want;
  };
  // The empty input gives the FNV-1a offset basis, as no byte is mixed in. The last row states its
  // length because a view of the bare literal would stop at the NUL.
  const Case cases[] = {{"", 0xcbf29ce484222325ULL},
                        {"a", 0xaf63dc4c8601ec8cULL},
                        {"foobar", 0x85944171f73967e8ULL},
                        {std::string_view("\xff\x00", 2), 0x0a99a607b6f60beaULL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ks_glossary::fingerprint(c.bytes), c.want);
  }
}

TEST(BuiltinText, IsTheSourceFileByteForByte) {
  const std::filesystem::path file = ks_core::testing::test_data().parent_path().parent_path() / "glossary.tsv";
  std::string bytes;
  // Binary mode keeps line endings as stored, so sizes and bytes compare exactly.
  if (std::ifstream in(file, std::ios::binary); in) bytes.assign(std::istreambuf_iterator<char>(in), {});
  else GTEST_SKIP() << "no glossary.tsv in the source tree";
  EXPECT_EQ(ks_glossary::builtin_text().size(), bytes.size());
  EXPECT_TRUE(ks_glossary::builtin_text() == bytes);
  EXPECT_EQ(ks_glossary::builtin_fingerprint(), ks_glossary::fingerprint(bytes));
}

TEST(BuiltinText, ReadsWithoutRefusedLines) {
  if (ks_glossary::builtin_text().empty()) GTEST_SKIP() << "the build embeds no glossary text";
  const auto parsed = ks_glossary::tsv::parse(ks_glossary::builtin_text());
  // The message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(parsed.errors.empty()) << "first refused line: " << parsed.errors.front().line;
  EXPECT_EQ(parsed.pairs, ks_glossary::builtin_pairs());
  EXPECT_TRUE(ks_glossary::builtin_text().starts_with("# Kestrun glossary 2\n"));
}

}  // namespace
