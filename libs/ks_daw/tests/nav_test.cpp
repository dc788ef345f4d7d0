#include "ks_daw/nav.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ks_core/json.hpp"
#include "print.hpp"

namespace {

using ks_core::json::JsonError;
using ks_daw::AfterSpot;

TEST(AfterSpot, ReadsAStringOrASingleKeyObjectWithNull) {
  struct Case {
    std::string text;
    std::optional<AfterSpot> want;
    JsonError::Kind error = JsonError::Kind::wrong_type;
  };
  const Case cases[] = {
      {R"("none")", AfterSpot::none},
      {R"("down")", AfterSpot::down},
      {R"("up")", AfterSpot::up},
      {R"("right")", AfterSpot::right},
      {R"({"down":null})", AfterSpot::down},
      {R"("left")", std::nullopt, JsonError::Kind::invalid_value},
      {R"({"left":null})", std::nullopt, JsonError::Kind::invalid_value},
      {R"({"down":"x"})", std::nullopt, JsonError::Kind::wrong_type},
      {R"({})", std::nullopt, JsonError::Kind::wrong_type},
      {R"(null)", std::nullopt, JsonError::Kind::wrong_type},
      {R"(["down"])", std::nullopt, JsonError::Kind::wrong_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ks_daw::nav::after_spot_from_json(*ks_core::json::parse(c.text));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.error);
    }
  }
}

TEST(AfterSpot, UnknownNameListsTheVariantsInOrder) {
  const auto got = ks_daw::nav::after_spot_from_json(*ks_core::json::parse(R"("sideways")"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, JsonError::Kind::invalid_value);
  EXPECT_NE(got.error().detail.find("«sideways»"), std::string::npos) << got.error().detail;
  EXPECT_NE(got.error().detail.find("«none», «down», «up», «right»"), std::string::npos) << got.error().detail;
}

TEST(AfterSpot, WritesItsName) {
  for (const auto a : {AfterSpot::none, AfterSpot::down, AfterSpot::up, AfterSpot::right}) {
    ks_core::json::Writer w;
    write(w, a);
    SCOPED_TRACE(w.str());
    const auto back = ks_daw::nav::after_spot_from_json(*ks_core::json::parse(w.str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
  }
  ks_core::json::Writer w;
  write(w, AfterSpot::right);
  EXPECT_EQ(w.str(), R"("right")");
}

}  // namespace
