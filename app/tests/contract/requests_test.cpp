/*
 * Feeds JSON texts to the request readers and compares either the fields read or the refusal.
 * Refusals are kept as tables that one shared loop runs for a given request type, matching kind
 * and message exactly. Spot requests are mostly built from a common base with extra keys appended,
 * so a test writes out only what it is about. The enumerations at the end have no enclosing
 * object: their text is parsed first and the value handed to the reader.
 */
#include "contract/requests.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kestrun::dto;
using Kind = JsonError::Kind;
namespace search = ks_index::search;

// Views only, owning nothing: a text built at run time needs a string that outlives the table,
// which is why the spot refusals hold their texts in locals first.
struct Refusal {
  std::string_view what;
  std::string_view text;
  Kind kind;
  std::string_view detail;  // names the key at fault
};

// R cannot be deduced from the arguments, so the caller names it. A text that is accepted by
// mistake ends the loop, because error() may not be read on a success; a wrong kind or detail lets
// the remaining rows run.
template <class R>
void expect_refusals(std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = read_request<R>(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().detail;
    EXPECT_EQ(got.error().detail, c.detail);
  }
}

// Keys the request does not know, such as "extra", are passed over, and a missing "dir" means asc.
// The second text shows a given direction winning and the wire name sampleRate mapping to
// sample_rate.
TEST(SearchRequest, ReadsAndDefaultsTheDirection) {
  const auto r = read_request<SearchRequest>(R"({"filter":{},"sort":"name","limit":200,"offset":0,"extra":[1]})");
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->sort, search::SortBy::name);
  EXPECT_EQ(r->dir, search::SortDir::asc);
  EXPECT_EQ(r->limit, 200u);
  EXPECT_EQ(r->offset, 0u);
  const auto d = read_request<SearchRequest>(R"({"filter":{},"sort":"sampleRate","dir":"desc","limit":1,"offset":7})");
  ASSERT_TRUE(d) << d.error().detail;
  EXPECT_EQ(d->sort, search::SortBy::sample_rate);
  EXPECT_EQ(d->dir, search::SortDir::desc);
  EXPECT_EQ(d->offset, 7u);
}

TEST(SearchRequest, Refusals) {
  // Number rows turn on how the number is written: 30.0 and 2e2 are whole in value yet refused as
  // number, while an integer token goes on to the range check, where 4294967296 is 2^32, one more
  // than u32 holds. The second row lacks both sort and limit and must report sort, which fixes the
  // order of the key checks. An array in place of the whole request is reported under the name
  // «request».
  const Refusal cases[] = {
      {"limit missing", R"({"filter":{},"sort":"name","offset":0})", Kind::missing_key, "нет ключа «limit»"},
      {"first missing in key order", R"({"filter":{},"offset":0})", Kind::missing_key, "нет ключа «sort»"},
      {"limit with a fraction", R"({"filter":{},"sort":"name","limit":20.5,"offset":0})", Kind::wrong_type,
       "«limit»: ожидался тип integer, найден number"},
      {"integer written as float", R"({"filter":{},"sort":"name","limit":30.0,"offset":0})", Kind::wrong_type,
       "«limit»: ожидался тип integer, найден number"},
      {"integer with exponent", R"({"filter":{},"sort":"name","limit":2e2,"offset":0})", Kind::wrong_type,
       "«limit»: ожидался тип integer, найден number"},
      {"negative offset", R"({"filter":{},"sort":"name","limit":200,"offset":-1})", Kind::out_of_range,
       "«offset»: число -1 вне допустимого диапазона"},
      {"limit beyond u32", R"({"filter":{},"sort":"name","limit":4294967296,"offset":0})", Kind::out_of_range,
       "«limit»: число 4294967296 вне допустимого диапазона"},
      {"null limit", R"({"filter":{},"sort":"name","limit":null,"offset":0})", Kind::wrong_type,
       "«limit»: ожидался тип integer, найден null"},
      {"string limit", R"({"filter":{},"sort":"name","limit":"200","offset":0})", Kind::wrong_type,
       "«limit»: ожидался тип integer, найден string"},
      {"unknown sort", R"({"filter":{},"sort":"Name","limit":1,"offset":0})", Kind::invalid_value,
       "«sort»: «Name» не из допустимых: relevance, name, duration, library, description, sampleRate, "
       "bitDepth, channels, category, added, starred, peak"},
      {"sort in object form", R"({"filter":{},"sort":{"name":null},"limit":1,"offset":0})", Kind::wrong_type,
       "«sort»: ожидался тип string, найден object"},
      {"unknown dir", R"({"filter":{},"sort":"name","dir":"up","limit":1,"offset":0})", Kind::invalid_value,
       "«dir»: «up» не из допустимых: asc, desc"},
      {"null dir", R"({"filter":{},"sort":"name","dir":null,"limit":1,"offset":0})", Kind::wrong_type,
       "«dir»: ожидался тип string, найден null"},
      {"filter not an object", R"({"filter":[],"sort":"name","limit":1,"offset":0})", Kind::wrong_type,
       "«filter»: ожидался тип object, найден array"},
      {"duplicated key", R"({"filter":{},"sort":"name","limit":1,"limit":2,"offset":0})", Kind::duplicate_key,
       "ключ «limit» повторён"},
      {"not an object", R"([1])", Kind::wrong_type, "«request»: ожидался тип object, найден array"},
  };
  expect_refusals<SearchRequest>(cases);
}

// File ids are signed, so -3 is read, but sample positions are not, so -1 is out of range. For a
// boolean, the integer 1 does not count as true.
TEST(PreviewRequest, ReadsAndRefuses) {
  const auto r =
      read_request<PreviewRequest>(R"({"fileId":-3,"fromSample":0,"toSample":480,"columns":640,"spectro":true})");
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(*r, (PreviewRequest{-3, 0, 480, 640, true}));
  const Refusal cases[] = {
      {"spectro missing", R"({"fileId":1,"fromSample":0,"toSample":1,"columns":1})", Kind::missing_key,
       "нет ключа «spectro»"},
      {"negative sample", R"({"fileId":1,"fromSample":-1,"toSample":1,"columns":1,"spectro":false})",
       Kind::out_of_range, "«fromSample»: число -1 вне допустимого диапазона"},
      {"spectro as integer", R"({"fileId":1,"fromSample":0,"toSample":1,"columns":1,"spectro":1})", Kind::wrong_type,
       "«spectro»: ожидался тип boolean, найден integer"},
  };
  expect_refusals<PreviewRequest>(cases);
}

// A key list without its braces, so that more keys can follow. It holds each key the spot request
// cannot do without, since texts that add only optional ones are read.
constexpr std::string_view kSpotBase =
    R"("fileId":5,"selectionStart":10,"selectionEnd":20,"syncPoint":12,"mode":"sync","handles":{},"fades":{},)"
    R"("neighbours":"trim")";

// Adds the comma only when something follows, since a trailing one would not be valid JSON. It
// appends and never replaces, so a key the base already has ends up in the text twice.
std::string spot(std::string_view more) {
  std::string t = "{" + std::string(kSpotBase);
  if (!more.empty()) t += "," + std::string(more);
  return t + "}";
}

// Null counts as absent for channels and envelope, giving an empty optional. Missing processing
// and channelFit, and the empty handles and fades objects, give default values instead.
TEST(SpotRequest, OptionalPartsAndDefaults) {
  const auto r = read_request<SpotRequest>(spot(R"("channels":null,"envelope":null,"unknown":{"x":1})"));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->file_id, 5);
  EXPECT_EQ(r->sync_point, 12u);
  EXPECT_EQ(r->mode, SpotMode::sync);
  EXPECT_EQ(r->handles, HandleSettings{});
  EXPECT_EQ(r->fades, ks_daw::SpotFadeSettings{});
  EXPECT_FALSE(r->channels);
  EXPECT_FALSE(r->repeat);
  EXPECT_FALSE(r->envelope);
  EXPECT_EQ(r->processing, Processing{});
  // Comparing with Processing{} would pass for any default, so the number itself is pinned here.
  EXPECT_EQ(r->processing.rate, 1.0);
  EXPECT_EQ(r->channel_fit, ks_core::channels::ChannelFitPolicy{});

  const auto full = read_request<SpotRequest>(spot(
      R"("mode":"end","channels":{"enabled":[1],"sumMono":true},"repeat":true,"envelope":{"ms":20,"shape":"sCurve"},)"
      R"("processing":{"swapLr":true,"reverse":true,"normalizeDbfs":-1.5,"rate":2},)"
      R"("channelFit":{"stereoToMono":"left"})"));
  // "mode" given twice: the base already has it.
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, Kind::duplicate_key);

  std::string text =
      spot(R"("channels":{"enabled":[1],"sumMono":true},"repeat":true,"envelope":{"ms":20,"shape":"sCurve"},)"
           R"("processing":{"swapLr":true,"reverse":true,"normalizeDbfs":-1.5,"rate":2},)"
           R"("channelFit":{"stereoToMono":"left"})");
  const auto all = read_request<SpotRequest>(text);
  ASSERT_TRUE(all) << all.error().detail;
  ASSERT_TRUE(all->channels);
  EXPECT_TRUE(all->channels->sum_mono);
  EXPECT_TRUE(all->repeat);
  EXPECT_EQ(all->envelope, (EnvelopeSpec{20, ks_spot::EnvelopeShape::s_curve}));
  // The whole number 2 is accepted for a floating-point field and becomes 2.0. -1.5 is exact in
  // binary, so it can be compared for equality.
  EXPECT_EQ(all->processing, (Processing{true, true, -1.5f, 2.0}));
  EXPECT_EQ(all->channel_fit.stereo_to_mono, ks_core::channels::StereoToMono::left);
}

TEST(SpotRequest, Refusals) {
  // Unlike channels and envelope, processing and repeat do not take null; their default comes from
  // leaving the key out.
  const std::string null_processing = spot(R"("processing":null)");
  const std::string null_repeat = spot(R"("repeat":null)");
  // Written out in full, like the others below that change or drop a base key, because spot() can
  // only add.
  const std::string capital = std::string(R"({"fileId":5,"selectionStart":10,"selectionEnd":20,"syncPoint":12,)") +
                              R"("mode":"Sync","handles":{},"fades":{},"neighbours":"trim"})";
  // Lacks mode and handles and also has a neighbours value that is not allowed; the missing mode
  // is what must be reported.
  const std::string no_mode =
      R"({"fileId":5,"selectionStart":10,"selectionEnd":20,"syncPoint":12,"fades":{},"neighbours":"x"})";
  const std::string bad_neighbours = std::string(R"({"fileId":5,"selectionStart":10,"selectionEnd":20,)") +
                                     R"("syncPoint":12,"mode":"start","handles":{},"fades":{},"neighbours":"skip"})";
  const std::string null_handles = std::string(R"({"fileId":5,"selectionStart":10,"selectionEnd":20,)") +
                                   R"("syncPoint":12,"mode":"start","handles":null,"fades":{},"neighbours":"trim"})";
  // A refusal inside a nested object carries the outer key before the inner one, as in «envelope»:
  // «shape».
  const std::string bad_shape = spot(R"("envelope":{"ms":20,"shape":"cosine"})");
  const std::string envelope_no_ms = spot(R"("envelope":{"shape":"sine"})");
  const std::string bad_rate = spot(R"("processing":{"rate":null})");
  const std::string bad_handles = spot(R"("channels":7)");
  const Refusal cases[] = {
      {"processing null", null_processing, Kind::wrong_type, "«processing»: ожидался тип object, найден null"},
      {"repeat null", null_repeat, Kind::wrong_type, "«repeat»: ожидался тип boolean, найден null"},
      {"capital Sync", capital, Kind::invalid_value, "«mode»: «Sync» не из допустимых: start, sync, end"},
      {"mode and handles missing: mode first", no_mode, Kind::missing_key, "нет ключа «mode»"},
      {"unknown neighbour policy", bad_neighbours, Kind::invalid_value,
       "«neighbours»: «skip» не из допустимых: trim, overlay"},
      {"handles null", null_handles, Kind::wrong_type, "«handles»: ожидался тип object, найден null"},
      {"unknown envelope shape", bad_shape, Kind::invalid_value,
       "«envelope»: «shape»: «cosine» не из допустимых: sine, sCurve, linear"},
      {"envelope without ms", envelope_no_ms, Kind::missing_key, "«envelope»: нет ключа «ms»"},
      {"rate null", bad_rate, Kind::wrong_type, "«processing»: «rate»: ожидался тип number, найден null"},
      {"channels not an object", bad_handles, Kind::wrong_type, "«channels»: ожидался тип object, найден integer"},
  };
  expect_refusals<SpotRequest>(cases);
}

// A null normalizeDbfs leaves the level unset, although a null rate in the same object is refused.
// The handles key has to be present, even if its object is empty. 9223372036854775808 is 2^63, one
// past the largest i64, so it is refused for range and not wrapped to a negative id.
TEST(ExportRequest, ReadsAndRefuses) {
  const auto r = read_request<ExportRequest>(
      R"({"fileId":-1,"selectionStart":0,"selectionEnd":9,"handles":{"ms":50,"beforeMs":900},"envelope":null,)"
      R"("processing":{"normalizeDbfs":null}})");
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->file_id, -1);
  EXPECT_EQ(r->handles.ms, 50.0);
  EXPECT_FALSE(r->processing.normalize_dbfs);
  const Refusal cases[] = {
      {"handles missing", R"({"fileId":1,"selectionStart":0,"selectionEnd":9})", Kind::missing_key,
       "нет ключа «handles»"},
      {"fileId beyond i64", R"({"fileId":9223372036854775808,"selectionStart":0,"selectionEnd":9,"handles":{}})",
       Kind::out_of_range, "«fileId»: число 9223372036854775808 вне допустимого диапазона"},
  };
  expect_refusals<ExportRequest>(cases);
}

// The one handles reader, as the requests use it.
TEST(HandlesInRequests, LengthRules) {
  // The length comes from ms when it is given: 50 stands although beforeMs is 900. Without ms,
  // beforeMs 100 and afterMs 400 give 400, and an empty object gives 250.
  const std::pair<std::string_view, HandleSettings> cases[] = {
      {"{}", HandleSettings{250.0, false, HandleUnit::ms, 10.0}},
      {R"({"beforeMs":100,"afterMs":400})", HandleSettings{400.0, false, HandleUnit::ms, 10.0}},
      {R"({"ms":50,"beforeMs":900})", HandleSettings{50.0, false, HandleUnit::ms, 10.0}},
  };
  for (const auto& [handles, want] : cases) {
    SCOPED_TRACE(handles);
    std::string text = R"({"fileId":1,"selectionStart":0,"selectionEnd":9,"handles":)" + std::string(handles) + "}";
    const auto r = read_request<ExportRequest>(text);
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(r->handles, want);
  }
}

// Keys left out take their defaults one by one, so even an empty object is accepted. The defaults
// are written as literals, so changing one of them fails here.
TEST(SettingsParts, DefaultsOfPartialObjects) {
  const auto g = read_request<GlobalJoystick>(R"({"enabled":false})");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (GlobalJoystick{false, "F13", "F14", "F15", "F16", 2}));
  const auto n = read_request<NormalizeSettings>("{}");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (NormalizeSettings{false, -3.0f}));
}

TEST(BareEnumerations, ExactNamesOnly) {
  namespace json = ks_core::json;
  // nullopt marks a text that must be refused. The refused ones are still valid JSON, so the parse
  // result can be dereferenced at once and the refusal comes from the enumeration reader.
  const std::pair<std::string_view, std::optional<SpeechSettingsPane>> panes[] = {
      {R"("microphone")", SpeechSettingsPane::microphone},
      {R"("speechRecognition")", SpeechSettingsPane::speech_recognition},
      {R"("dictation")", SpeechSettingsPane::dictation},
      {R"("Dictation")", std::nullopt},
      {R"({"dictation":null})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, want] : panes) {
    SCOPED_TRACE(text);
    const auto got = read_speech_settings_pane(*json::parse(text));
    EXPECT_EQ(got.has_value(), want.has_value());
    if (got && want) {
      EXPECT_EQ(*got, *want);
    }
    if (!got) {
      // With no key in the text, the reader supplies the name «pane» itself. Checking only the
      // start lets one line serve the refused rows, whatever the reason given.
      EXPECT_TRUE(got.error().detail.starts_with("«pane»")) << got.error().detail;
    }
  }
  const auto d = read_joy_direction(*json::parse(R"("left")"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, JoyDirection::left);
  const auto bad = read_joy_direction(*json::parse(R"("sideways")"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail, "«direction»: «sideways» не из допустимых: up, down, left, right");
}

}  // namespace
