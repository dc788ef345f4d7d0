/*
 * Pins the JSON form of filter sets, quick filters and saved searches, byte for byte when written
 * and row by row when read, and the rule for when a filter set counts as empty. In the reader
 * tables a row holds either the value it must give or the kind of error, and the loop branches on
 * which one is present. Filter set texts go both through the text reader and through parse
 * followed by the value reader, and the two must agree. The default text and the busy filter serve
 * several tests, so a new field has to be added to them and to the other golden strings.
 */
#include "ks_core/filter.hpp"
#include "ks_core/json.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ks_core::filter;
using ks_core::json::JsonError;
using ks_core::model::AudioFormat;
using Kind = ks_core::json::JsonError::Kind;

// What the writer gives for a default set: keys are written even when their value is empty or
// false, in this fixed order and without spaces. It also stands as the nested filter in a saved
// search below.
constexpr std::string_view kDefaultText =
    R"({"query":"","libraries":[],"folders":[],"collections":[],"savedSearches":[],"quickFilters":[],)"
    R"("formats":[],"sampleRates":[],"channels":[],"includeBroken":false,"noClipping":false,"starred":false,)"
    R"("covers":[],"tags":[]})";

// Gives each key of the default text a value other than its default, so a field dropped by the
// writer or the reader shows up in the round trip. The lists are unsorted and some repeat an
// element, which a reader that sorted or removed duplicates would change.
FilterSet busy_filter() {
  FilterSet f;
  f.query = "дождь -\"heavy rain\"\t\x01";
  f.libraries = {3, -1, 3};
  f.folders = {"Wood/Doors", "", "a\\b"};
  f.collections = {9};
  f.saved_searches = {2, 2};
  f.quick_filters = {-7};
  f.formats = {AudioFormat::m4a, AudioFormat::wav, AudioFormat::m4a};
  // Both ends of an unsigned 32-bit value; 65535 below is the top of the 16-bit range.
  f.sample_rates = {0, 4294967295u};
  f.channels = {65535, 1};
  f.include_broken = true;
  f.no_clipping = true;
  f.starred = true;
  // The lowest 64-bit value is built by subtraction, because 9223372036854775808 does not fit a
  // signed literal and the minus sign would be applied only afterwards.
  f.covers = {-9223372036854775807LL - 1, 9223372036854775807LL};
  f.tags = {"door", "скрип"};
  return f;
}

TEST(FilterSetJson, DefaultTextIsExactAndRoundTrips) {
  EXPECT_EQ(json_text(FilterSet{}), kDefaultText);
  const auto back = read_filter_set_text(kDefaultText);
  // ASSERT leaves the test on failure, so the dereferences below are reached only with a value;
  // error() is evaluated only when the check fails.
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, FilterSet{});
  EXPECT_EQ(json_text(*back), kDefaultText);
}

TEST(FilterSetJson, GoldenTextKeepsOrderAndRepetitionsAndReadsBack) {
  const auto f = busy_filter();
  const auto text = json_text(f);
  EXPECT_EQ(text, R"({"query":"дождь -\"heavy rain\"\t\u0001","libraries":[3,-1,3],"folders":["Wood/Doors","","a\\b"],)"
                  R"("collections":[9],"savedSearches":[2,2],"quickFilters":[-7],"formats":["m4a","wav","m4a"],)"
                  R"("sampleRates":[0,4294967295],"channels":[65535,1],"includeBroken":true,"noClipping":true,)"
                  R"("starred":true,"covers":[-9223372036854775808,9223372036854775807],"tags":["door","скрип"]})");
  const auto back = read_filter_set_text(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, f);

  // The nested writer gives the same bytes inside another value.
  ks_core::json::Writer w;
  w.begin_array();
  write(w, f);
  w.end_array();
  EXPECT_EQ(w.str(), "[" + text + "]");
}

TEST(FilterSetJson, ReaderAcceptsAndRefuses) {
  FilterSet rain;
  rain.query = "rain";
  FilterSet edges;
  // These are the accepted edges; the out-of-range rows below go one step past such limits, for
  // example 4294967296 for a sample rate and 65536 for a channel count.
  edges.libraries = {-9223372036854775807LL - 1};
  edges.sample_rates = {4294967295u, 0, 4294967295u};
  edges.channels = {65535};
  edges.formats = {AudioFormat::ogg, AudioFormat::flac};
  FilterSet starred;
  starred.starred = true;

  struct Case {
    std::string_view json;
    // In the rows FilterSet{} and {} mean different things: the first is an accepted set with
    // defaults, the second an empty optional and so a refusal.
    std::optional<FilterSet> want;  // nullopt: refused with `kind`
    // Not looked at in accepted rows, which can therefore leave it out.
    Kind kind = Kind::syntax;
  };
  const Case cases[] = {
      // Accepted: missing keys default, unknown keys (any value, null too) skipped.
      {"{}", FilterSet{}},
      {R"( {"starred":true} )", starred},
      {R"({"query":"rain","extra":{"nested":[1,{"a":null}]}})", rain},
      {R"({"extra":null,"query":"rain"})", rain},
      {R"({"Query":"x","STARRED":1})", FilterSet{}},  // keys match case-sensitively
      {R"({"libraries":[-9223372036854775808],"sampleRates":[4294967295,0,4294967295],"channels":[65535],)"
       R"("formats":["ogg","flac"]})",
       edges},
      // Null is accepted for no key.
      {R"({"query":null})", {}, Kind::wrong_type},
      {R"({"libraries":null})", {}, Kind::wrong_type},
      {R"({"starred":null})", {}, Kind::wrong_type},
      {R"({"tags":[null]})", {}, Kind::wrong_type},
      // Wrong types.
      {R"({"starred":1})", {}, Kind::wrong_type},
      {R"({"includeBroken":"true"})", {}, Kind::wrong_type},
      {R"({"query":["rain"]})", {}, Kind::wrong_type},
      {R"({"libraries":"1"})", {}, Kind::wrong_type},
      {R"({"libraries":[1.0]})", {}, Kind::wrong_type},
      {R"({"collections":[true]})", {}, Kind::wrong_type},
      {R"({"folders":[1]})", {}, Kind::wrong_type},
      {R"({"folders":"Wood"})", {}, Kind::wrong_type},
      {R"({"formats":[1]})", {}, Kind::wrong_type},
      {R"({"formats":"wav"})", {}, Kind::wrong_type},
      // Integers out of range for their width.
      {R"({"libraries":[9223372036854775808]})", {}, Kind::out_of_range},
      {R"({"covers":[1,18446744073709551615]})", {}, Kind::out_of_range},
      {R"({"sampleRates":[4294967296]})", {}, Kind::out_of_range},
      {R"({"sampleRates":[-1]})", {}, Kind::out_of_range},
      {R"({"channels":[65536]})", {}, Kind::out_of_range},
      {R"({"channels":[-1]})", {}, Kind::out_of_range},
      // Unknown format names.
      {R"({"formats":["wav","aif"]})", {}, Kind::invalid_value},
      {R"({"formats":["WAV"]})", {}, Kind::invalid_value},
      {R"({"formats":["bwf"]})", {}, Kind::invalid_value},
      // A key given twice, known or not.
      {R"({"libraries":[1],"libraries":[2]})", {}, Kind::duplicate_key},
      {R"({"extra":1,"query":"","extra":2})", {}, Kind::duplicate_key},
      // Not an object.
      {"null", {}, Kind::wrong_type},
      {"[]", {}, Kind::wrong_type},
      {R"("rain")", {}, Kind::wrong_type},
      {"1", {}, Kind::wrong_type},
      {"true", {}, Kind::wrong_type},
      // Not JSON.
      {"", {}, Kind::syntax},
      {R"({"query":"a")", {}, Kind::syntax},
      {"{} {}", {}, Kind::syntax},
      {"\xEF\xBB\xBF{}", {}, Kind::byte_order_mark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto got = read_filter_set_text(c.json);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      // Whole sets are compared, so a row also proves that keys it does not mention kept their
      // defaults.
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind) << got.error().display();
    }
    // The reader of an already parsed value follows the same rules.
    if (const auto doc = ks_core::json::parse(c.json)) {
      // Reached only by texts that parse. Rows with bad syntax, a repeated key or a byte order
      // mark are refused by parse itself and check the text reader alone.
      const auto from_value = read_filter_set(*doc);
      // Has to stop the test on a mismatch, since the next lines take the value or the error of
      // both results according to got alone.
      ASSERT_EQ(from_value.has_value(), got.has_value());
      if (got) EXPECT_EQ(*from_value, *got);
      else EXPECT_EQ(from_value.error().kind, got.error().kind);
    }
  }
}

// A list restricts as soon as it has an element, even "" or 0, whereas a query restricts only if
// it holds a word. Of the three flags, include_broken is the one that leaves the set empty.
TEST(FilterSetIsEmpty, HoldsExactlyWhenNothingIsRestricted) {
  struct Case {
    std::string_view name;
    FilterSet filter;
    bool empty;
  };
  // Applies one change to a default set, so each row differs from the empty set in a single field
  // and a failure points at that field.
  auto with = [](auto change) {
    FilterSet f;
    change(f);
    return f;
  };
  // The bytes C2 A0 are a no-break space in UTF-8, so blank covers more than ASCII spaces. "-" and
  // an empty phrase hold no word, but "-rain" does: excluding a word is a restriction too.
  const Case cases[] = {
      {"default", {}, true},
      {"spaces only", with([](FilterSet& f) { f.query = "  \t\xC2\xA0 "; }), true},
      {"lone minus", with([](FilterSet& f) { f.query = "-"; }), true},
      {"empty phrase", with([](FilterSet& f) { f.query = "\"\""; }), true},
      {"only includeBroken", with([](FilterSet& f) { f.include_broken = true; }), true},
      {"excluded word", with([](FilterSet& f) { f.query = "-rain"; }), false},
      {"word", with([](FilterSet& f) { f.query = "rain"; }), false},
      {"only starred", with([](FilterSet& f) { f.starred = true; }), false},
      {"only noClipping", with([](FilterSet& f) { f.no_clipping = true; }), false},
      {"libraries", with([](FilterSet& f) { f.libraries = {1}; }), false},
      {"folders", with([](FilterSet& f) { f.folders = {""}; }), false},
      {"collections", with([](FilterSet& f) { f.collections = {1}; }), false},
      {"savedSearches", with([](FilterSet& f) { f.saved_searches = {1}; }), false},
      {"quickFilters", with([](FilterSet& f) { f.quick_filters = {1}; }), false},
      {"formats", with([](FilterSet& f) { f.formats = {AudioFormat::wav}; }), false},
      {"sampleRates", with([](FilterSet& f) { f.sample_rates = {0}; }), false},
      {"channels", with([](FilterSet& f) { f.channels = {0}; }), false},
      {"covers", with([](FilterSet& f) { f.covers = {-1}; }), false},
      {"tags", with([](FilterSet& f) { f.tags = {""}; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_empty(c.filter), c.empty);
  }
}

TEST(StoredFiltersJson, GoldenTexts) {
  FilterSet rain;
  rain.query = "rain";
  rain.starred = true;
  // Spliced into the expected texts below, so a nested filter must have the same bytes in a quick
  // filter as in a saved search.
  const std::string rain_text =
      R"({"query":"rain","libraries":[],"folders":[],"collections":[],"savedSearches":[],"quickFilters":[],)"
      R"("formats":[],"sampleRates":[],"channels":[],"includeBroken":false,"noClipping":false,"starred":true,)"
      R"("covers":[],"tags":[]})";
  // The order comes after the filter and may be negative.
  EXPECT_EQ(json_text(QuickFilter{4, "Дождь", rain, -2}),
            R"({"id":4,"label":"Дождь","filter":)" + rain_text + R"(,"order":-2})");
  EXPECT_EQ(json_text(SavedSearch{11, "Rain", "wet", "weather", rain}),
            R"({"id":11,"name":"Rain","note":"wet","category":"weather","filter":)" + rain_text + "}");
  // An absent note or category is written as null rather than left out, and an empty name stays
  // "".
  EXPECT_EQ(json_text(SavedSearch{12, "", std::nullopt, std::nullopt, {}}),
            R"({"id":12,"name":"","note":null,"category":null,"filter":)" + std::string(kDefaultText) + "}");
}

TEST(SavedSearchJson, ReaderAcceptsAndRefuses) {
  FilterSet rain;
  rain.query = "rain";
  struct Case {
    std::string_view json;
    std::optional<SavedSearch> want;  // nullopt: refused with `kind`
    Kind kind = Kind::syntax;
  };
  // The id, the name and the filter must be present and not null. The note and the category may be
  // missing or null, and both read as nullopt, while "" stays an empty string and must not turn
  // into nullopt. A bad value inside the nested filter comes out with its own kind, as "aif" does
  // with invalid_value.
  const Case cases[] = {
      {R"({"id":1,"name":"n","note":"x","category":"c","filter":{"query":"rain"}})",
       SavedSearch{1, "n", "x", "c", rain}},
      {R"({"filter":{},"name":"n","id":-5})", SavedSearch{-5, "n", std::nullopt, std::nullopt, {}}},
      {R"({"id":1,"name":"n","note":null,"category":null,"filter":{},"extra":[1]})",
       SavedSearch{1, "n", std::nullopt, std::nullopt, {}}},
      {R"({"id":1,"name":"n","note":"","filter":{}})", SavedSearch{1, "n", "", std::nullopt, {}}},
      {R"({"id":1,"name":"n"})", {}, Kind::missing_key},
      {R"({"name":"n","filter":{}})", {}, Kind::missing_key},
      {R"({"id":1,"filter":{}})", {}, Kind::missing_key},
      {R"({"id":"1","name":"n","filter":{}})", {}, Kind::wrong_type},
      {R"({"id":1.0,"name":"n","filter":{}})", {}, Kind::wrong_type},
      {R"({"id":null,"name":"n","filter":{}})", {}, Kind::wrong_type},
      {R"({"id":9223372036854775808,"name":"n","filter":{}})", {}, Kind::out_of_range},
      {R"({"id":1,"name":null,"filter":{}})", {}, Kind::wrong_type},
      {R"({"id":1,"name":"n","note":1,"filter":{}})", {}, Kind::wrong_type},
      {R"({"id":1,"name":"n","category":false,"filter":{}})", {}, Kind::wrong_type},
      {R"({"id":1,"name":"n","filter":null})", {}, Kind::wrong_type},
      {R"({"id":1,"name":"n","filter":{"formats":["aif"]}})", {}, Kind::invalid_value},
      {R"([1,"n",null,null,{}])", {}, Kind::wrong_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto doc = ks_core::json::parse(c.json);
    // Each row is well-formed JSON, so a refusal can come only from read_saved_search. Even
    // 9223372036854775808 parses, as an unsigned number, and is refused later because the id is
    // signed.
    ASSERT_TRUE(doc) << doc.error().display();
    const auto got = read_saved_search(*doc);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind) << got.error().display();
    }
  }
  // What is written reads back whole.
  const SavedSearch s{7, "Шаги", std::nullopt, "foley", busy_filter()};
  const auto back = read_saved_search(*ks_core::json::parse(json_text(s)));
  ASSERT_TRUE(back) << back.error().display();
  // The missing note went out as null and must come back as nullopt, next to a category that is
  // set.
  EXPECT_EQ(*back, s);
}

}  // namespace
