/*
 * Turns parsed JSON into typed request records, stopping at the first field that does not fit.
 * Each from_json makes sure it has an object, wraps it in Fields and pulls the keys one by one
 * through need, maybe or maybe_null, handing each a reader that checks the type. KS_TRY leaves at
 * the first error, so the order of those lines decides which error is reported. Nested records
 * pass through object, which puts the outer key in front of the inner error.
 */
#include "contract/requests.hpp"

#include <array>
#include <string>
#include <utility>

namespace kestrun::dto {
namespace {

namespace json = ks_core::json;
using Kind = JsonError::Kind;

// The position in each table is the enumerator's value, because enumeration casts the index it
// finds: "sync" at index 1 becomes SpotMode::sync. Reordering a table or its enum alone would
// silently change what a text means.
constexpr std::array<std::string_view, 3> kSpotModeNames{"start", "sync", "end"};
constexpr std::array<std::string_view, 3> kShapeNames{"sine", "sCurve", "linear"};
constexpr std::array<std::string_view, 3> kPaneNames{"microphone", "speechRecognition", "dictation"};
namespace search = ks_index::search;

// The catalogue's own spellings, so the two never drift apart.
template <class E, std::size_t N>
std::array<std::string_view, N> names_of() {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = search::name(static_cast<E>(i));
  return out;
}
// The count is written by hand: names_of asks the catalogue for values 0 to 11, so a value
// appended to SortBy is refused as text until the count grows.
const auto kSortNames = names_of<search::SortBy, 12>();
const auto kDirNames = names_of<search::SortDir, 2>();

constexpr std::array<std::string_view, 4> kDirectionNames{"up", "down", "left", "right"};

std::string_view type_name(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  // Must come before the general number test, which is true for floats as well: 30.0 is reported
  // as "number", 30 as "integer".
  if (v.is_number_float()) return "number";
  if (v.is_number()) return "integer";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Built directly: the codec's value_error would wrap the detail a second time.
std::unexpected<JsonError> fail(Kind kind, std::string detail) {
  return std::unexpected(JsonError{kind, std::move(detail), 0, 0});
}

std::string quoted(std::string_view key) { return "«" + std::string(key) + "»"; }

std::unexpected<JsonError> type_error(std::string_view key, const Value& v, std::string_view expected) {
  return fail(Kind::wrong_type,
              quoted(key) + ": ожидался тип " + std::string(expected) + ", найден " + std::string(type_name(v)));
}

// An error from a nested reader, with the key it sits under in front.
std::unexpected<JsonError> under(std::string_view key, JsonError e) {
  // Keys pile up from the outside in: text for ms inside an envelope gives «envelope»: «ms»: and
  // then the type message.
  e.detail = quoted(key) + ": " + e.detail;
  return std::unexpected(std::move(e));
}

template <std::integral T>
std::expected<T, JsonError> integer(const Value& v, std::string_view key) {
  // A float token (30.0 as well as 3.5) is no integer, whatever its value.
  if (!v.is_number_integer()) return type_error(key, v, "integer");
  // The type is settled by now, so a failure here is reported as out_of_range with the number
  // itself in the detail.
  const auto n = json::as_integer<T>(v, key);
  if (!n) return fail(Kind::out_of_range, quoted(key) + ": число " + json::dump(v) + " вне допустимого диапазона");
  return *n;
}

std::expected<bool, JsonError> boolean(const Value& v, std::string_view key) {
  if (!v.is_boolean()) return type_error(key, v, "boolean");
  return v.get<bool>();
}

// Takes integers as well as floats, so a rate of 2 reads the same as 2.0.
std::expected<double, JsonError> number(const Value& v, std::string_view key) {
  if (!v.is_number()) return type_error(key, v, "number");
  return v.get<double>();
}

// Compares exactly and casts the index to the enum: "sCurve" is found at 1 in kShapeNames, while
// "scurve" runs through the table and ends in an error that lists the accepted names.
template <class E, std::size_t N>
std::expected<E, JsonError> enumeration(const Value& v, std::string_view key,
                                        const std::array<std::string_view, N>& names) {
  if (!v.is_string()) return type_error(key, v, "string");
  const auto& text = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  std::string accepted;
  for (const auto n : names) accepted += (accepted.empty() ? "" : ", ") + std::string(n);
  return fail(Kind::invalid_value, quoted(key) + ": «" + text + "» не из допустимых: " + accepted);
}

// An object-valued field read by the record's own reader; null is a type error.
template <class Read>
auto object(const Value& v, std::string_view key, Read read) -> decltype(read(v)) {
  // Checked before the nested reader runs, so the key appears once. Left to Processing::from_json,
  // a null would be named by not_object and again by under.
  if (!v.is_object()) return type_error(key, v, "object");
  auto got = read(v);
  if (!got) return under(key, std::move(got.error()));
  return got;
}

// The fields of one request object, read in the record's key order.
class Fields {
 public:
  Fields(const Value& obj) : obj_(obj) {}

  // The value under `key`; a missing-key error when it is required and absent.
  std::expected<const Value*, JsonError> at(std::string_view key, bool required) const {
    // Three outcomes are kept apart: a pointer to the value, which may itself be JSON null; an
    // error for a required key; a null pointer for an absent optional one.
    const auto it = obj_.find(std::string(key));
    if (it != obj_.end()) return &*it;
    if (required) return fail(Kind::missing_key, "нет ключа " + quoted(key));
    return nullptr;
  }

  // With required set, at gives a value or an error, so the pointer needs no null test here. The
  // field is assigned only after its reader succeeds.
  template <class T, class Read>
  std::expected<void, JsonError> need(std::string_view key, T& out, Read read) const {
    const auto v = at(key, true);
    if (!v) return std::unexpected(v.error());
    auto got = read(**v, key);
    if (!got) return std::unexpected(std::move(got.error()));
    out = std::move(*got);
    return {};
  }

  // An absent key leaves the default already in out. A key that is present with null still goes to
  // the reader, so "repeat": null is a type error.
  template <class T, class Read>
  std::expected<void, JsonError> maybe(std::string_view key, T& out, Read read) const {
    const auto v = at(key, false);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr) return {};
    auto got = read(**v, key);
    if (!got) return std::unexpected(std::move(got.error()));
    out = std::move(*got);
    return {};
  }

  // An optional field that also takes null (null and absent: none).
  template <class T, class Read>
  std::expected<void, JsonError> maybe_null(std::string_view key, std::optional<T>& out, Read read) const {
    const auto v = at(key, false);
    if (!v) return std::unexpected(v.error());
    // The pointer is tested first, since is_null may be called only on a key that was found.
    if (*v == nullptr || (*v)->is_null()) return {};
    auto got = read(**v, key);
    if (!got) return std::unexpected(std::move(got.error()));
    out = std::move(*got);
    return {};
  }

 private:
  // Borrowed, not copied: the JSON value must outlive this object and the pointers that at returns
  // into it.
  const Value& obj_;
};

// Returns from the enclosing function, which must itself return an expected holding JsonError. The
// expression is evaluated once, and the parentheses of the call inside it keep the commas of its
// lambdas from splitting the macro argument.
#define KS_TRY(expr)                                                              \
  do {                                                                            \
    if (auto ks_try_ = (expr); !ks_try_) return std::unexpected(ks_try_.error()); \
  } while (false)

// The range is checked against the type named here, and the field is then assigned by plain
// conversion. Use the reader of the field's own type, or a value could pass the check and be
// narrowed afterwards.
const auto kI64 = [](const Value& v, std::string_view k) { return integer<std::int64_t>(v, k); };
const auto kU64 = [](const Value& v, std::string_view k) { return integer<std::uint64_t>(v, k); };
const auto kU32 = [](const Value& v, std::string_view k) { return integer<std::uint32_t>(v, k); };

const auto kHandles = [](const Value& v, std::string_view k) { return object(v, k, HandleSettings::from_json); };
const auto kChannels = [](const Value& v, std::string_view k) {
  return object(v, k, ks_core::channels::ChannelPick::from_json);
};
const auto kEnvelope = [](const Value& v, std::string_view k) { return object(v, k, EnvelopeSpec::from_json); };
const auto kProcessing = [](const Value& v, std::string_view k) { return object(v, k, Processing::from_json); };

std::unexpected<JsonError> not_object(std::string_view record, const Value& v) {
  return type_error(record, v, "object");
}

}  // namespace

// Indexes without a bounds check, so m must be one of the declared modes.
std::string_view name(SpotMode m) noexcept { return kSpotModeNames[static_cast<std::size_t>(m)]; }

// Only dir may be left out, and then the record's asc stands. No cap is applied to limit or
// offset, and a limit of 0 is accepted.
std::expected<SearchRequest, JsonError> SearchRequest::from_json(const Value& v) {
  if (!v.is_object()) return not_object("request", v);
  const Fields f(v);
  SearchRequest r;
  KS_TRY(f.need("filter", r.filter,
                [](const Value& x, std::string_view k) { return object(x, k, ks_core::filter::read_filter_set); }));
  KS_TRY(f.need("sort", r.sort,
                [](const Value& x, std::string_view k) { return enumeration<search::SortBy>(x, k, kSortNames); }));
  KS_TRY(f.maybe("dir", r.dir,
                 [](const Value& x, std::string_view k) { return enumeration<search::SortDir>(x, k, kDirNames); }));
  KS_TRY(f.need("limit", r.limit, kU32));
  KS_TRY(f.need("offset", r.offset, kU32));
  return r;
}

// Every key is required. The two sample positions are read independently and not compared with
// each other.
std::expected<PreviewRequest, JsonError> PreviewRequest::from_json(const Value& v) {
  if (!v.is_object()) return not_object("request", v);
  const Fields f(v);
  PreviewRequest r;
  KS_TRY(f.need("fileId", r.file_id, kI64));
  KS_TRY(f.need("fromSample", r.from_sample, kU64));
  KS_TRY(f.need("toSample", r.to_sample, kU64));
  KS_TRY(f.need("columns", r.columns, kU32));
  KS_TRY(f.need("spectro", r.spectro, boolean));
  return r;
}

// Both keys are required once an envelope is given: {"ms": 10} fails on the missing shape, whereas
// the requests that hold an envelope accept null in its place.
std::expected<EnvelopeSpec, JsonError> EnvelopeSpec::from_json(const Value& v) {
  if (!v.is_object()) return not_object("envelope", v);
  const Fields f(v);
  EnvelopeSpec e;
  KS_TRY(f.need("ms", e.ms, kU32));
  KS_TRY(f.need("shape", e.shape, [](const Value& x, std::string_view k) {
    return enumeration<ks_spot::EnvelopeShape>(x, k, kShapeNames);
  }));
  return e;
}

// An empty object is valid and gives the record's defaults. Only normalizeDbfs accepts null.
std::expected<Processing, JsonError> Processing::from_json(const Value& v) {
  if (!v.is_object()) return not_object("processing", v);
  const Fields f(v);
  Processing p;
  KS_TRY(f.maybe("swapLr", p.swap_lr, boolean));
  KS_TRY(f.maybe("reverse", p.reverse, boolean));
  // The JSON number is read as a double and then narrowed by to_f32 for the float field. Both
  // returns spell out the same expected type, because a lambda without a declared return type must
  // deduce one.
  KS_TRY(f.maybe_null("normalizeDbfs", p.normalize_dbfs, [](const Value& x, std::string_view k) {
    const auto d = number(x, k);
    if (!d) return std::expected<float, JsonError>(std::unexpected(d.error()));
    return std::expected<float, JsonError>(to_f32(*d));
  }));
  KS_TRY(f.maybe("rate", p.rate, number));
  return p;
}

// Keys up to neighbours are required and the rest may be absent. Of those, channels and envelope
// also take null; repeat, processing and channelFit do not.
std::expected<SpotRequest, JsonError> SpotRequest::from_json(const Value& v) {
  if (!v.is_object()) return not_object("request", v);
  const Fields f(v);
  SpotRequest r;
  KS_TRY(f.need("fileId", r.file_id, kI64));
  KS_TRY(f.need("selectionStart", r.selection_start, kU64));
  KS_TRY(f.need("selectionEnd", r.selection_end, kU64));
  KS_TRY(f.need("syncPoint", r.sync_point, kU64));
  KS_TRY(f.need("mode", r.mode,
                [](const Value& x, std::string_view k) { return enumeration<SpotMode>(x, k, kSpotModeNames); }));
  KS_TRY(f.need("handles", r.handles, kHandles));
  KS_TRY(f.need("fades", r.fades,
                [](const Value& x, std::string_view k) { return object(x, k, ks_daw::SpotFadeSettings::from_json); }));
  // The order of this pair must follow the values of NeighbourPolicy, as with the named tables.
  KS_TRY(f.need("neighbours", r.neighbours, [](const Value& x, std::string_view k) {
    return enumeration<ks_daw::NeighbourPolicy>(x, k, std::array<std::string_view, 2>{"trim", "overlay"});
  }));
  KS_TRY(f.maybe_null("channels", r.channels, kChannels));
  KS_TRY(f.maybe("repeat", r.repeat, boolean));
  KS_TRY(f.maybe_null("envelope", r.envelope, kEnvelope));
  KS_TRY(f.maybe("processing", r.processing, kProcessing));
  KS_TRY(f.maybe("channelFit", r.channel_fit, [](const Value& x, std::string_view k) {
    return object(x, k, ks_core::channels::ChannelFitPolicy::from_json);
  }));
  return r;
}

// Follows the same rules as a spot for the keys they share. The keys only a spot has, such as mode
// or repeat, are not looked at here.
std::expected<ExportRequest, JsonError> ExportRequest::from_json(const Value& v) {
  if (!v.is_object()) return not_object("request", v);
  const Fields f(v);
  ExportRequest r;
  KS_TRY(f.need("fileId", r.file_id, kI64));
  KS_TRY(f.need("selectionStart", r.selection_start, kU64));
  KS_TRY(f.need("selectionEnd", r.selection_end, kU64));
  KS_TRY(f.need("handles", r.handles, kHandles));
  KS_TRY(f.maybe_null("channels", r.channels, kChannels));
  KS_TRY(f.maybe_null("envelope", r.envelope, kEnvelope));
  KS_TRY(f.maybe("processing", r.processing, kProcessing));
  return r;
}

// No enclosing object exists here, so "pane" serves only as the name shown in an error.
std::expected<SpeechSettingsPane, JsonError> read_speech_settings_pane(const Value& v) {
  return enumeration<SpeechSettingsPane>(v, "pane", kPaneNames);
}

// Here too the key is only a label for errors, and the order of kDirectionNames must match
// JoyDirection.
std::expected<JoyDirection, JsonError> read_joy_direction(const Value& v) {
  return enumeration<JoyDirection>(v, "direction", kDirectionNames);
}

}  // namespace kestrun::dto
