/*
 * Pins the JSON layer from both sides: the exact bytes the writer gives, and the order, number
 * kinds and refusals of the reader, with positions counted from 1. Checked conversions of parsed
 * values to integers and enum names follow. Several tests dump a parsed value and compare texts,
 * so they depend on reader and writer together. Two inputs nest hundreds of thousands of levels or
 * more, to bring out recursion that would exhaust the stack.
 */
#include "ks_core/json.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace ks_core::json;

TEST(JsonWriter, GoldenNumbersAndStrings) {
  Writer w;
  w.begin_object()
      .key("one")
      .number(1.0)
      .key("neg")
      .number(-0.5)
      .key("zero")
      .number(0.0)
      .key("negzero")
      .number(-0.0)
      .key("third")
      .number(1.0 / 3.0)
      .key("big")
      .number(1e21)
      .key("large")
      .number(123456789012345680.0)
      .key("limit")
      .number(1e15)
      .key("small")
      .number(1.5e-7)
      .key("milli")
      .number(0.001)
      .key("tiny")
      .number(5e-324)
      .key("nan")
      .number(std::nan(""))
      .key("inf")
      .number(-std::numeric_limits<double>::infinity())
      .key("f32")
      .number_f32(0.1f)
      .key("f32big")
      .number_f32(16777216.0f)
      .key("i")
      .integer(-42)
      .key("u")
      .integer(std::numeric_limits<std::uint64_t>::max())
      .key("s")
      .string("a\"b\\c/d\x7f\t\x1f шум")
      .key("list")
      .begin_array()
      .boolean(true)
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .end_object();
  EXPECT_EQ(w.str(), R"({"one":1.0,"neg":-0.5,"zero":0.0,"negzero":-0.0,"third":0.3333333333333333,"big":1e21,)"
                     R"("large":1.2345678901234568e17,"limit":1000000000000000.0,"small":1.5e-7,"milli":0.001,)"
                     R"("tiny":5e-324,"nan":null,"inf":null,"f32":0.1,"f32big":16777216.0,"i":-42,)"
                     R"("u":18446744073709551615,"s":"a\"b\\c/d)"
                     "\x7f"
                     R"(\t\u001f шум","list":[true,null,{},[]]})");
}

TEST(JsonWriter, ShortestTextReadsBack) {
  // Includes the largest double, the smallest subnormal, and 9007199254740993, which is 2^53 + 1
  // and already rounds to an even neighbour in the literal.
  const double values[] = {0.1, 2.5e-5, 1e-5, 123.456, 9007199254740993.0, 1.7976931348623157e308, 4.9e-324, 100.0};
  for (double v : values) {
    SCOPED_TRACE(v);
    const auto text = format_double(v);
    // Exact equality is meant: the text must lead back to the very same double, not to a close
    // one.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v);
  }
  EXPECT_EQ(format_float(0.3f), "0.3");
  // Widening first brings out the digits a float does not need: 0.3f gives "0.3" as a float but
  // 0.30000001192092896 as a double. Hence the separate float path.
  EXPECT_EQ(format_double(static_cast<double>(0.3f)), "0.30000001192092896");
}

TEST(JsonWriter, PrettyForm) {
  Writer w(/*pretty=*/true);
  w.begin_object()
      .key("a")
      .integer(1)
      .key("b")
      .begin_array()
      .integer(2)
      .string("x")
      .end_array()
      .key("c")
      .begin_object()
      .end_object()
      .end_object();
  // Two spaces per level and one element per line, but an empty object stays closed up as {}.
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"b\": [\n    2,\n    \"x\"\n  ],\n  \"c\": {}\n}");
}

TEST(JsonReader, KeepsOrderAndIntegerKinds) {
  const auto v = parse(R"({"z":1,"a":-2,"m":1.0,"big":18446744073709551615})");
  ASSERT_TRUE(v) << v.error().display();
  // Keys come back in the order given, not sorted. 1.0 does not collapse to 1, and 2^64 - 1 stays
  // an exact integer, where a double would round it.
  EXPECT_EQ(dump(*v), R"({"z":1,"a":-2,"m":1.0,"big":18446744073709551615})");
  EXPECT_TRUE((*v)["z"].is_number_integer());
  EXPECT_TRUE((*v)["m"].is_number_float());
}

TEST(JsonReader, RefusalsWithPosition) {
  struct Case {
    std::string_view name, text;
    JsonError::Kind kind;
    std::size_t line, column;
  };
  using K = JsonError::Kind;
  // A repeated key is reported just past its closing quote: in the second line of the first row
  // the quote is at column 4, so the error is at 5. A text cut short is reported one past its end.
  // Columns count characters, not bytes: the x after "жж" is at 8, though two-byte letters put it
  // at byte 10.
  const Case cases[] = {
      {"duplicate key", "{\"a\":1,\n \"a\":2}", K::duplicate_key, 2, 5},
      {"duplicate key nested", R"({"o":{"k":1,"k":2}})", K::duplicate_key, 1, 16},
      {"byte order mark", "\xEF\xBB\xBF{}", K::byte_order_mark, 1, 1},
      {"trailing text", "{} x", K::syntax, 1, 4},
      {"second value", "1 2", K::syntax, 1, 3},
      {"cut short", "{\"a\":", K::syntax, 1, 6},
      {"bad literal on line 3", "[\n1,\n tru]", K::syntax, 3, 5},
      {"column counts characters", "[\"жж\", x]", K::syntax, 1, 8},
      {"raw control in string", "[\"a\tb\"]", K::syntax, 1, 4},
      {"invalid utf-8", "[\"a\xff\"]", K::syntax, 1, 4},
      {"empty text", "", K::syntax, 1, 1},
      {"comment", "{} // no", K::syntax, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().display();
    EXPECT_EQ(got.error().line, c.line) << got.error().display();
    EXPECT_EQ(got.error().column, c.column) << got.error().display();
  }
}

// A NUL byte is no JSON character anywhere; the library reads it as the end of the text, which
// would let anything after it through.
TEST(JsonReader, NulByteIsRefusedWhereverItStands) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view name, text;
    std::size_t column;
  };
  // The sv suffix keeps the bytes after the NUL; a view made from a plain literal would end before
  // it and the rows would test nothing. The column is that of the NUL itself, as in "[1,\0 2]",
  // where it is the fourth character.
  const Case cases[] = {
      {"after the value", "{}\0"sv, 3},
      {"text after it", "{\"a\":1}\0{\"b\":2}"sv, 8},
      {"after whitespace", "[1] \0 x"sv, 5},
      {"inside a value", "[1,\0 2]"sv, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, JsonError::Kind::syntax) << got.error().display();
    EXPECT_EQ(got.error().line, 1u);
    EXPECT_EQ(got.error().column, c.column) << got.error().display();
  }
}

// Keys are compared within one object only. In the last element "a" appears inside "b" and then
// again outside, so closing the inner object must not leave its keys behind in the outer one.
TEST(JsonReader, SameKeyInSiblingObjectsIsFine) { EXPECT_TRUE(parse(R"([{"a":1},{"a":2},{"b":{"a":3},"a":4}])")); }

// Reading takes any depth without recursion, so writing a value back (an error text quoting a
// peer's reply) must not recurse either.
TEST(JsonWriter, DeeplyNestedValueWritesBack) {
  // Each round opens an object and an array, so the value nests 600,000 levels deep.
  constexpr std::size_t depth = 300'000;
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"k":[1,)";
  text += "null";
  for (std::size_t i = 0; i < depth; ++i) text += "]}";
  const auto v = parse(text);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(dump(*v), text);
}

// A text from outside may be refused for its depth alone, before any of it is built; up to the
// limit it reads as without one.
TEST(JsonReader, DepthLimitRefusesOnlyWhatNestsDeeper) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::size_t> column;  // nullopt: read; else refused where reading stopped
  };
  std::string very_deep(2'000'000, '[');
  very_deep.append(2'000'000, ']');
  // Read with a limit of 3, where arrays and objects count alike and a scalar adds no level. The
  // column is one past the bracket that goes too deep: in "[[[1]],[[[2]]]]" the fourth open level
  // starts at 10, so the error is at 11. Closing a bracket gives its level back, or the siblings
  // row would be refused.
  const Case cases[] = {
      {"a scalar", "7", std::nullopt},
      {"arrays at the limit", "[[[]]]", std::nullopt},
      {"objects and arrays at the limit", R"({"a":[{"b":1}],"c":[]})", std::nullopt},
      {"siblings do not add up", "[[[]],[[]],[[1]]]", std::nullopt},
      {"one array too many", "[[[[]]]]", 5},
      {"one object too many", R"([[{"a":{}}]])", 9},
      {"too deep after a sibling at the limit", "[[[1]],[[[2]]]]", 11},
      {"two million deep", very_deep, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse(c.text, 3);
    if (!c.column) {
      ASSERT_TRUE(got) << got.error().display();
      // The limit may only refuse, never alter: the result must match a read without one.
      EXPECT_EQ(dump(*got), dump(parse(c.text).value()));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, JsonError::Kind::invalid_value) << got.error().display();
    // With two million brackets the error still stands at column 5, so reading stops at the limit
    // instead of going through the whole text.
    EXPECT_EQ(got.error().line, 1u);
    EXPECT_EQ(got.error().column, *c.column) << got.error().display();
  }
}

// An integer that does not fit the width is out_of_range, with no wrapping of -1 into an unsigned
// type. Anything that is not an integer is wrong_type, even 1.0. The last element is 2^63, which
// fits 64 bits only when unsigned.
TEST(JsonAsInteger, ChecksWidthsAndKinds) {
  const auto v = parse(R"([255, 256, -1, 1.0, "1", 4294967295, -2147483648, 9223372036854775808])");
  ASSERT_TRUE(v);
  const auto& a = *v;
  EXPECT_EQ(as_integer<std::uint8_t>(a[0], "x").value(), 255);
  EXPECT_EQ(as_integer<std::uint8_t>(a[1], "x").error().kind, JsonError::Kind::out_of_range);
  EXPECT_EQ(as_integer<std::uint32_t>(a[2], "x").error().kind, JsonError::Kind::out_of_range);
  EXPECT_EQ(as_integer<std::int32_t>(a[3], "x").error().kind, JsonError::Kind::wrong_type);
  EXPECT_EQ(as_integer<std::int32_t>(a[4], "x").error().kind, JsonError::Kind::wrong_type);
  EXPECT_EQ(as_integer<std::uint32_t>(a[5], "x").value(), 4294967295u);
  EXPECT_EQ(as_integer<std::int32_t>(a[5], "x").error().kind, JsonError::Kind::out_of_range);
  EXPECT_EQ(as_integer<std::int32_t>(a[6], "x").value(), -2147483648);
  EXPECT_EQ(as_integer<std::int64_t>(a[7], "x").error().kind, JsonError::Kind::out_of_range);
  EXPECT_EQ(as_integer<std::uint64_t>(a[7], "x").value(), 9223372036854775808ull);
}

TEST(JsonEnum, NameOrSingleKeyObjectWithNull) {
  enum class Side { left, right, both };
  // enum_value sees only the names, so the position of a name selects the enumerator and the order
  // here must follow Side.
  static constexpr std::string_view names[] = {"left", "right", "both"};
  struct Case {
    std::string_view text;
    std::optional<Side> side;                        // set: accepted
    JsonError::Kind kind = JsonError::Kind::syntax;  // otherwise: the refusal
  };
  using K = JsonError::Kind;
  // The object form needs exactly one key, with null as its value. An unknown name in a proper
  // shape is invalid_value; a wrong shape is wrong_type even when the name is known, as with
  // {"right":{}}.
  const Case cases[] = {
      {R"("left")", Side::left},
      {R"("both")", Side::both},
      {R"({"right":null})", Side::right},
      {R"("Left")", std::nullopt, K::invalid_value},  // names are matched exactly
      {R"("")", std::nullopt, K::invalid_value},
      {R"({"middle":null})", std::nullopt, K::invalid_value},
      {R"({"right":{}})", std::nullopt, K::wrong_type},
      {R"({"right":"x"})", std::nullopt, K::wrong_type},
      {R"({"left":null,"right":null})", std::nullopt, K::wrong_type},
      {R"({})", std::nullopt, K::wrong_type},
      {R"(null)", std::nullopt, K::wrong_type},
      {R"(1)", std::nullopt, K::wrong_type},
      {R"(["left"])", std::nullopt, K::wrong_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse(c.text);
    ASSERT_TRUE(v) << v.error().display();
    const auto got = enum_value<Side>(*v, "side", names);
    if (c.side) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.side);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind);
    }
  }
}

TEST(JsonEnum, UnknownNameListsTheAllowedOnes) {
  static constexpr std::string_view names[] = {"plus", "minus"};
  const auto got = enum_index(Value("outside"), "placement", names);
  ASSERT_FALSE(got);
  // The message quotes the value and the field, then lists the allowed names in array order, so a
  // change of wording has to be repeated here.
  EXPECT_EQ(got.error().detail, "неизвестное значение «outside» в «placement», допустимы: «plus», «minus»");
  EXPECT_EQ(enum_index(Value(true), "placement", names).error().detail, "неверный тип значения «placement»");
}

}  // namespace
