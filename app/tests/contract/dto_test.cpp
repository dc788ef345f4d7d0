/*
 * Checks how settings records are read from JSON and written back: which missing keys take
 * defaults, which older keys are still understood, and which error kind a wrong form gives. read
 * parses text and hands the document to the record's from_json, while compact writes a record to a
 * string, so the two together show the effect of a round trip. The last test covers the narrowing
 * of a double to single precision.
 */
#include "contract/dto.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "ks_core/json.hpp"

namespace {

namespace json = ks_core::json;
using namespace kestrun::dto;
using Kind = json::JsonError::Kind;

template <class T>
std::expected<T, json::JsonError> read(std::string_view text) {
  // A syntax error and a refusal by the record come back through the same error type, so a test
  // can tell them apart only by the kind.
  const auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return T::from_json(*doc);
}

template <class T>
std::string compact(const T& v) {
  // Works for records with a write member. The writer is given up by take(), so each call needs
  // its own.
  Writer w;
  v.write(w);
  return std::move(w).take();
}

// The reader accepts partial objects and older forms but still refuses values of the wrong type.
TEST(HandleSettings, TolerantReader) {
  struct Case {
    std::string_view text;
    std::optional<HandleSettings> want;  // none: refused
    // Read only when want is empty; accepted rows leave it at its default.
    Kind error = Kind::syntax;
  };
  // Without "ms", the larger of beforeMs and afterMs is taken: 100 and 300 give 300, 500 and 300
  // give 500. The default of 250 plays no part once one of the pair is present, so beforeMs 70
  // alone gives 70. Null counts as missing for the numbers only; for wholeFile and unit it is a
  // wrong type. The unit may also be an object with the name as its key.
  const Case cases[] = {
      {"{}", HandleSettings{}},
      {R"({"ms": 40, "wholeFile": true, "unit": "frames", "frames": 2.5})",
       HandleSettings{40.0, true, HandleUnit::frames, 2.5}},
      {R"({"beforeMs": 100, "afterMs": 300})", HandleSettings{300.0, false, HandleUnit::ms, 10.0}},
      {R"({"beforeMs": 500, "afterMs": 300})", HandleSettings{500.0, false, HandleUnit::ms, 10.0}},
      {R"({"beforeMs": 70})", HandleSettings{70.0, false, HandleUnit::ms, 10.0}},
      // "ms" wins over the older pair; null counts as missing.
      {R"({"ms": 5, "beforeMs": 80, "afterMs": 90})", HandleSettings{5.0, false, HandleUnit::ms, 10.0}},
      {R"({"ms": null, "frames": null, "beforeMs": null, "afterMs": 60})",
       HandleSettings{60.0, false, HandleUnit::ms, 10.0}},
      {R"({"unit": {"frames": null}})", HandleSettings{250.0, false, HandleUnit::frames, 10.0}},
      {R"({"ms": "250"})", std::nullopt, Kind::wrong_type},
      {R"({"afterMs": true})", std::nullopt, Kind::wrong_type},
      {R"({"wholeFile": null})", std::nullopt, Kind::wrong_type},
      {R"({"unit": "seconds"})", std::nullopt, Kind::invalid_value},
      {R"({"unit": null})", std::nullopt, Kind::wrong_type},
      {"[250]", std::nullopt, Kind::wrong_type},
      {"null", std::nullopt, Kind::wrong_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = read<HandleSettings>(c.text);
    if (c.want) {
      // The assertion stops the test before the dereference below, which needs a value to be
      // present.
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.error);
    }
  }
}

// Accepted texts are read and written back, so defaults and ignored keys show in the output.
// Refused texts are checked by error kind only.
TEST(ContractRecords, ReadersTakeDefaultsAndRefuseWrongForms) {
  struct Case {
    std::string_view what;
    // A plain function pointer lets one table hold different record types; the lambdas convert to
    // it because they capture nothing.
    std::string (*reread)();  // reads and writes back compact
    std::string_view want;
  };
  // The unknown key "x" in the normalize row is dropped. An empty joystick key is kept as empty
  // and not replaced by its default. The window position 10 is read as a floating-point number and
  // comes back as 10.0.
  const Case cases[] = {
      {"normalize defaults", [] { return compact(*read<NormalizeSettings>("{}")); },
       R"({"enabled":false,"targetDbfs":-3.0})"},
      {"normalize", [] { return compact(*read<NormalizeSettings>(R"({"enabled":true,"targetDbfs":-0.1,"x":1})")); },
       R"({"enabled":true,"targetDbfs":-0.1})"},
      {"joystick defaults", [] { return compact(*read<GlobalJoystick>("{}")); },
       R"({"enabled":true,"up":"F13","down":"F14","left":"F15","right":"F16","keysRevision":2})"},
      {"joystick keys", [] { return compact(*read<GlobalJoystick>(R"({"up":"","keysRevision":1,"enabled":false})")); },
       R"({"enabled":false,"up":"","down":"F14","left":"F15","right":"F16","keysRevision":1})"},
      {"window defaults", [] { return compact(*read<JoystickWindow>("{}")); }, R"({"open":false,"x":null,"y":null})"},
      {"window", [] { return compact(*read<JoystickWindow>(R"({"open":true,"x":10,"y":null})")); },
       R"({"open":true,"x":10.0,"y":null})"},
      {"envelope",
       [] {
         // The envelope is written by a free function, not a member, so compact cannot be used for
         // it.
         Writer w;
         write(w, EnvelopeSettings{true, 25, ks_spot::EnvelopeShape::linear});
         return std::move(w).take();
       },
       R"({"enabled":true,"ms":25,"shape":"linear"})"},
      {"handles", [] { return compact(HandleSettings{}); },
       R"({"ms":250.0,"wholeFile":false,"unit":"ms","frames":10.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reread(), c.want);
  }

  struct Refused {
    std::string_view what;
    bool (*refused)(Kind);
  };
  // A revision of 2.0 is refused even though its value is whole: the written form has to be an
  // integer.
  const Refused refused[] = {
      {"normalize null target",
       [](Kind k) { return read<NormalizeSettings>(R"({"targetDbfs":null})").error().kind == k; }},
      {"normalize not object", [](Kind k) { return read<NormalizeSettings>("true").error().kind == k; }},
      {"joystick key number", [](Kind k) { return read<GlobalJoystick>(R"({"up":13})").error().kind == k; }},
      {"joystick revision float",
       [](Kind k) { return read<GlobalJoystick>(R"({"keysRevision":2.0})").error().kind == k; }},
      {"window open null", [](Kind k) { return read<JoystickWindow>(R"({"open":null})").error().kind == k; }},
      {"window x text", [](Kind k) { return read<JoystickWindow>(R"({"x":"1"})").error().kind == k; }},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(r.refused(Kind::wrong_type));
  }
  // Minus one is an integer, so the type is right and the range is what fails.
  EXPECT_EQ(read<GlobalJoystick>(R"({"keysRevision":-1})").error().kind, Kind::out_of_range);
}

TEST(ContractRecords, FloatsBeyondSinglePrecisionBecomeInfinite) {
  // The largest finite float is about 3.4028e38, so 1e39 turns into infinity with its sign kept.
  // The last check sits exactly on the lowest finite float and has to stay finite.
  EXPECT_EQ(to_f32(1e39), std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_f32(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_f32(0.1), 0.1f);
  EXPECT_EQ(to_f32(-3.4028234663852886e38), std::numeric_limits<float>::lowest());
}

}  // namespace
