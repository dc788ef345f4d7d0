/*
 * Pins the JSON text that a UiMessage writes and the texts its reader takes or refuses. A message
 * is built from a code and chained with() calls, wire() turns it into text, and UiMessage::read
 * turns text back into a message or an error. The writing cases compare exact bytes, and the
 * read-back test joins both halves by comparing whole messages. The last test covers error types
 * that become messages through a ui() overload of their own.
 */
#include "ks_core/message.hpp"

#include <gtest/gtest.h>

namespace {

using ks_core::message::UiMessage;

TEST(UiMessageWire, WritesCodeAndSortedParams) {
  struct Case {
    std::string_view name;
    UiMessage message;
    std::string_view wire;
  };
  // Parameter values are written as JSON strings even when they were integers, so 3 becomes "3".
  // Names are ordered by byte, which puts Z (0x5a) before a (0x61). The invalid path byte 0xff
  // comes out as U+FFFD (ef bf bd), and the split literals there keep the hex escape from taking
  // the following b as another digit.
  const Case cases[] = {
      {"no params", UiMessage("index.notFound"), R"({"code":"index.notFound","params":{}})"},
      {"sorted by name bytes", UiMessage("a.b").with("path", "/x").with("count", std::uint32_t{3}),
       R"({"code":"a.b","params":{"count":"3","path":"/x"}})"},
      {"upper case sorts first", UiMessage("a.b").with("a", "1").with("Z", "2"),
       R"({"code":"a.b","params":{"Z":"2","a":"1"}})"},
      {"last with wins", UiMessage("a.b").with("k", "first").with("k", "second"),
       R"({"code":"a.b","params":{"k":"second"}})"},
      {"escapes", UiMessage("a.b").with("t", "q\" b\\ t\t n\n r\r f\f b\b"),
       R"({"code":"a.b","params":{"t":"q\" b\\ t\t n\n r\r f\f b\b"}})"},
      {"other controls as \\u00xx", UiMessage("a.b").with("t", std::string("\x01\x1f", 2)),
       R"({"code":"a.b","params":{"t":"\u0001\u001f"}})"},
      {"solidus, DEL and Cyrillic as is", UiMessage("a.b").with("t", "a/b\x7f шаги"),
       "{\"code\":\"a.b\",\"params\":{\"t\":\"a/b\x7f шаги\"}}"},
      {"integers", UiMessage("a.b").with("z", std::uint64_t{0}).with("m", std::uint16_t{65535}),
       R"({"code":"a.b","params":{"m":"65535","z":"0"}})"},
      {"invalid path bytes",
       UiMessage("a.b").with("path", std::filesystem::path("/a\xff"
                                                           "b")),
       "{\"code\":\"a.b\",\"params\":{\"path\":\"/a\xEF\xBF\xBD"
       "b\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.wire(), c.wire);
    EXPECT_TRUE(c.message.wire().starts_with(ks_core::message::kWirePrefix));
  }
}

TEST(UiMessageRead, ReadsBackEveryWireText) {
  const UiMessage messages[] = {UiMessage("index.notFound"),
                                UiMessage("a.b").with("t", "q\"\\\t\n\x01 шаги").with("A", "1")};
  for (const auto& m : messages) {
    const auto back = UiMessage::read(m.wire());
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, m);
  }
}

TEST(UiMessageRead, AcceptsAndRefuses) {
  struct Case {
    std::string_view text;
    std::optional<UiMessage> want;  // nullopt: refused
  };
  // Two shapes are read: an object with a code key, and an array holding the code and optional
  // parameters. Missing params mean none, and an unknown key is skipped together with its nested
  // value. A repeated code, a parameter that is not a string, a third array element or text after
  // the value refuses the whole message.
  const Case cases[] = {
      {R"({"code":"a.b"})", UiMessage("a.b")},
      {" \t\r\n{\"code\":\"a.b\",\"params\":{\"x\":\"1\"}} \n", UiMessage("a.b").with("x", "1")},
      {R"({"code":"a.b","extra":[1,{"y":null}],"params":{}})", UiMessage("a.b")},
      {R"(["a.b"])", UiMessage("a.b")},
      {R"(["a.b",{"x":"1"}])", UiMessage("a.b").with("x", "1")},
      {R"({"params":{}})", std::nullopt},
      {R"({"code":1})", std::nullopt},
      {R"({"code":"a.b","params":{"x":1}})", std::nullopt},
      {R"({"code":"a.b","params":[]})", std::nullopt},
      {R"({"code":"a.b","code":"c.d"})", std::nullopt},
      {R"({"code":"a.b"} x)", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["a.b",{},{}])", std::nullopt},
      {R"([1])", std::nullopt},
      {R"("a.b")", std::nullopt},
      {R"({"code":"a.b")", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = UiMessage::read(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

struct FakeError {
  int n;
};
// Found by argument-dependent lookup, so it has to stay in the namespace of FakeError for the
// concept to hold. The cast needs n to be non-negative: -1 would be shown as 4294967295.
UiMessage ui(const FakeError& e) { return UiMessage("app.fake").with("n", static_cast<std::uint32_t>(e.n)); }

TEST(Coded, HoldsForTypesWithUi) {
  static_assert(ks_core::message::Coded<FakeError>);
  static_assert(!ks_core::message::Coded<int>);
  EXPECT_EQ(ui(FakeError{4}).wire(), R"({"code":"app.fake","params":{"n":"4"}})");
}

}  // namespace
