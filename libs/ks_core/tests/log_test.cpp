#include "ks_core/log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ks_core/log_escape.hpp"
#include "ks_core/text.hpp"
#include "ks_core/thread.hpp"

namespace {

using namespace ks_core::log;

TEST(LogFormat, DefaultFullLine) {
  Record r{std::chrono::system_clock::time_point(std::chrono::microseconds(1'797'300'140'123'456)),
           Level::info,
           "ks_index::db",
           "каталог открыт",
           {{"path", "/data/library.db"}, {"version", 15}},
           ""};
  EXPECT_EQ(format_full(r),
            "2026-12-15T02:02:20.123456Z  INFO ks_index::db: каталог открыт path=/data/library.db version=15");
  r.level = Level::error;
  r.fields.clear();
  EXPECT_EQ(format_full(r), "2026-12-15T02:02:20.123456Z ERROR ks_index::db: каталог открыт");
}

// Outside text in a message or a field value: control characters, C1 controls, stray bytes and
// backslashes are escaped; a value that would read as several fields is quoted.
TEST(LogFormat, EscapesMessagesAndQuotesFieldValues) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::string_view message;  // as the message shows it
    std::string_view value;    // as a field value shows it
  };
  const Case cases[] = {
      {"a\nb", R"(a\nb)", R"(a\nb)"},
      {"\x1b[2J", R"(\x1b[2J)", R"(\x1b[2J)"},
      {"\x7f", R"(\x7f)", R"(\x7f)"},
      {"\xc2\x85", R"(\xc2\x85)", R"(\xc2\x85)"},  // U+0085, next line: a C1 control
      {"\xc2\x80\xc2\x9f", R"(\xc2\x80\xc2\x9f)", R"(\xc2\x80\xc2\x9f)"},
      {"\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},  // U+00A0 is past C1: kept
      {"\t\r\0x"sv, R"(\x09\x0d\x00x)", R"(\x09\x0d\x00x)"},
      {R"(C:\n)", R"(C:\\n)", R"(C:\\n)"},  // a literal backslash-n is not a newline
      {"\xff", R"(\xff)", R"(\xff)"},
      {"\xe2\x82", R"(\xe2\x82)", R"(\xe2\x82)"},              // cut short
      {"\xc0\xaf", R"(\xc0\xaf)", R"(\xc0\xaf)"},              // overlong "/"
      {"\xed\xa0\x80", R"(\xed\xa0\x80)", R"(\xed\xa0\x80)"},  // a surrogate
      {"Шумы €𝄞", "Шумы €𝄞", R"("Шумы €𝄞")"},
      {"SFX Drive", "SFX Drive", R"("SFX Drive")"},
      {"a=b", "a=b", R"("a=b")"},
      {R"(say "hi")", R"(say "hi")", R"("say \"hi\"")"},
      {R"(x"\)", R"(x"\\)", R"("x\"\\")"},
      {"две\nстроки", R"(две\nстроки)", R"(две\nстроки)"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    const Record r{std::chrono::system_clock::time_point(std::chrono::microseconds(1'797'300'140'123'456)),
                   Level::warn,
                   "ks_index::scan",
                   std::string(c.text),
                   {{"path", c.text}},
                   ""};
    EXPECT_EQ(format_full(r),
              fmt::format("2026-12-15T02:02:20.123456Z  WARN ks_index::scan: {} path={}", c.message, c.value));
    EXPECT_EQ(escape(c.text), c.message);
  }
}

// Bidirectional controls and the line and paragraph separators were written as they are, so a
// file name holding U+202E showed the rest of its log line in another order.
TEST(LogEscape, ControlsThatReorderOrBreakALineOnScreen) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"\u202a", R"(\xe2\x80\xaa)"},  // left-to-right embedding
      {"\u202b", R"(\xe2\x80\xab)"},
      {"\u202c", R"(\xe2\x80\xac)"},  // pop directional formatting
      {"\u202d", R"(\xe2\x80\xad)"},
      {"evil\u202egnp.wav", R"(evil\xe2\x80\xaegnp.wav)"},  // right-to-left override
      {"\u2066", R"(\xe2\x81\xa6)"},                      // isolates
      {"\u2067", R"(\xe2\x81\xa7)"},
      {"\u2068", R"(\xe2\x81\xa8)"},
      {"\u2069", R"(\xe2\x81\xa9)"},
      {"a\u2028b", R"(a\xe2\x80\xa8b)"},  // line separator
      {"a\u2029b", R"(a\xe2\x80\xa9b)"},  // paragraph separator
      // Their neighbours are ordinary text.
      {"\u2027\u202f\u2065\u206a", "\u2027\u202f\u2065\u206a"},
      {"\u2014 \u20ac", "\u2014 \u20ac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(escape(c.text), c.want);
    std::string buf(c.want.size(), '#');
    EXPECT_EQ(std::string_view(buf).substr(0, escape_into(buf, c.text)), c.want);
  }
}

// The inverse of escape(), for the round trip below.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == 'n')) {
      out += s[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else if (i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Every string of up to two bytes, and three-byte tails of valid characters, escape to valid
// UTF-8 free of control characters and come back unchanged.
TEST(LogEscape, ReversibleAndInertForEveryShortByteString) {
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; ++a) {
    inputs.emplace_back(1, static_cast<char>(a));
    for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  for (const char* s : {"\xe2\x82\xac", "\xf0\x9d\x84\x9e", "\xef\xbf\xbf", "\xf4\x90\x80\x80", "\\\\n", "\\x41", "\u202e", "\u2069"})
    inputs.emplace_back(s);
  for (const auto& in : inputs) {
    const std::string out = escape(in);
    SCOPED_TRACE(::testing::PrintToString(in) + " -> " + out);
    ASSERT_EQ(unescape(out), in);
    ASSERT_TRUE(ks_core::text::is_valid_utf8(out));
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto b = static_cast<unsigned char>(out[i]);
      ASSERT_TRUE(b >= 0x20 && b != 0x7f);
      if (b == 0xc2 && i + 1 < out.size()) {
        ASSERT_GE(static_cast<unsigned char>(out[i + 1]), 0xa0);
      }
    }
  }
}

TEST(LogEscape, IntoAFixedBufferNeverCutsAnEscapeOrACharacter) {
  struct Case {
    std::string_view text;
    std::size_t room;
    std::string_view want;
  };
  const Case cases[] = {
      {"ab\ncd", 64, R"(ab\ncd)"},
      {"ab\ncd", 3, "ab"},
      {"ab\ncd", 4, R"(ab\n)"},
      {"a\x1b", 4, "a"},
      {"a\x1b", 5, R"(a\x1b)"},
      {"aё", 2, "a"},
      {"aё", 3, "aё"},
      {"\xc2\x85", 7, ""},
      {"x", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)) + " in " + std::to_string(c.room));
    std::string buf(c.room, '#');
    const std::size_t n = escape_into(buf, c.text);
    EXPECT_EQ(std::string_view(buf).substr(0, n), c.want);
  }
}

TEST(LogFilter, DirectivesByTargetPrefix) {
  const Filter f("warn,ks_index=debug,ks_index::scan=error");
  struct Case {
    Level level;
    std::string_view target;
    bool allowed;
  };
  const Case cases[] = {
      {Level::info, "kestrun::scan", false},  {Level::warn, "kestrun::scan", true},
      {Level::debug, "ks_index::db", true},   {Level::trace, "ks_index::db", false},
      {Level::warn, "ks_index::scan", false}, {Level::error, "ks_index::scan", true},
      {Level::debug, "ks_indexer", false},  // prefixes match at "::" only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(f.allows(c.level, c.target), c.allowed);
  }
  EXPECT_EQ(f.most_verbose(), Level::debug);
  EXPECT_TRUE(Filter("").allows(Level::info, "x"));
  EXPECT_FALSE(Filter("").allows(Level::debug, "x"));
}

TEST(LogCapture, SeesEventsWithFieldsAndThread) {
  ScopedCapture capture;
  ks_core::thread::set_name("ks-test-thread-with-long-name");
  warn("ks_core::test", "файл пропущен", {{"path", std::filesystem::path("/a/b.wav")}, {"ok", false}, {"x", 1.5}});
  ASSERT_EQ(capture->lines().size(), 1u);
  EXPECT_EQ(capture->lines()[0], "WARN ks_core::test: файл пропущен path=/a/b.wav ok=false x=1.5");
  EXPECT_EQ(capture->records()[0].thread, "ks-test-thread-with-long-name");
  EXPECT_TRUE(capture->contains(Level::warn, "ks_core::test", "пропущен"));
  EXPECT_FALSE(capture->contains(Level::info, "ks_core::test", "пропущен"));
}

TEST(LogCapture, NothingWithoutSink) {
  EXPECT_FALSE(enabled(Level::error, "x"));
  {
    ScopedCapture capture;
    EXPECT_TRUE(enabled(Level::trace, "x"));
  }
  EXPECT_FALSE(enabled(Level::error, "x"));
}

}  // namespace
