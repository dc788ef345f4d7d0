/*
 * Covers the two ways to build a log filter from directive text: parse refuses a malformed
 * directive and reports it, while the constructor drops it and keeps the rest. A table settles
 * what counts as malformed, then both ways are compared on well-formed texts, and finally the
 * constructor is given a text that parse would refuse.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "ks_core/log.hpp"

namespace {

using ks_core::log::Filter;
using ks_core::log::Level;

TEST(LogFilterParse, RefusesMalformedDirectives) {
  struct Case {
    std::string_view text;
    // The one directive at fault, without the spaces around it: "info, =debug" reports "=debug".
    std::optional<std::string_view> bad;  // nullopt: parses
  };
  const Case cases[] = {
      {"info", std::nullopt},
      {"DEBUG", std::nullopt},  // levels in any case
      {"warn,kestrun=debug,ks_index::db=trace", std::nullopt},
      {" kestrun = info , off ", std::nullopt},
      {"kestrun", std::nullopt},  // a bare target
      {"ffmpeg::mp3=error,taglib=error", std::nullopt},
      {"info,,", std::nullopt},  // empty directives are skipped
      {"", std::nullopt},
      {"kestrun=loud", "kestrun=loud"},
      {"=info", "=info"},
      {"info,kestrun=", "kestrun="},
      {"info, =debug", "=debug"},
      {"kes trun=info", "kes trun=info"},
      {"loud words", "loud words"},
      {"[span]=info", "[span]=info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = Filter::parse(c.text);
    if (!c.bad) {
      EXPECT_TRUE(got) << got.error().display();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().directive, *c.bad);
      // The message shown to the user has to quote the directive as well, not just carry it in a
      // field.
      EXPECT_NE(got.error().display().find(*c.bad), std::string::npos);
    }
  }
}

// What parses strictly must filter exactly as the lenient constructor does: the console and the
// file are built from the same text by the two paths.
TEST(LogFilterParse, AgreesWithTheLenientConstructor) {
  // Each text must be well formed, or the strict side would have no filter to compare.
  const std::string_view texts[] = {"info", "debug", "warn,kestrun=debug", "kestrun::scan", "error,ks_index=off"};
  const std::string_view targets[] = {"kestrun", "kestrun::scan", "ks_index::db", "ffmpeg"};
  for (const auto text : texts) {
    SCOPED_TRACE(text);
    const auto strict = Filter::parse(text);
    ASSERT_TRUE(strict);
    const Filter lenient(text);
    EXPECT_EQ(strict->most_verbose(), lenient.most_verbose());
    for (const auto target : targets)
      for (const auto level : {Level::trace, Level::debug, Level::info, Level::warn, Level::error})
        EXPECT_EQ(strict->allows(level, target), lenient.allows(level, target)) << target;
  }
}

TEST(LogFilterParse, LenientSkipsWhatStrictRefuses) {
  // Only "debug" survives here, so kestrun falls under the general level: debug passes and trace
  // does not.
  const Filter f("debug,kestrun=loud,=error");
  EXPECT_TRUE(f.allows(Level::debug, "kestrun"));
  EXPECT_FALSE(f.allows(Level::trace, "kestrun"));
}

}  // namespace
