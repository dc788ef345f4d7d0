/*
 * Reads settings records from JSON and writes them back. Each from_json starts from the record's
 * defaults and lets read_into overwrite a field when its key is present, so a missing key keeps
 * the default, an unknown key is ignored, and the first value its reader refuses ends the reading
 * with that error. The write functions put out their full set of keys in a fixed order.
 */
#include "contract/dto.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "ks_core/json.hpp"

namespace kestrun::dto {
namespace {

namespace json = ks_core::json;

// Indexed by the value of HandleUnit, and used for both reading and writing, so the order must
// match the enumerators.
constexpr std::array<std::string_view, 2> kHandleUnitNames{"ms", "frames"};

std::unexpected<JsonError> not_an_object(std::string_view what) {
  return std::unexpected(json::value_error(JsonError::Kind::wrong_type, std::string(what)));
}

// The value under `key`, or nullptr when the object has no such key.
const Value* member(const Value& obj, std::string_view key) {
  // The returned pointer refers into the object itself and holds only while that object lives
  // unchanged.
  const auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// Reads the key with `read` into `out` when present; the reader's error otherwise.
template <class T, class Read>
std::expected<void, JsonError> read_into(const Value& obj, std::string_view key, T& out, Read read) {
  const Value* v = member(obj, key);
  // A missing key counts as success and leaves `out` alone, which is how defaults survive.
  if (v == nullptr) return {};
  auto got = read(*v, key);
  if (!got) return std::unexpected(got.error());
  out = std::move(*got);
  return {};
}

// A number that may also be null (null: none).
std::expected<std::optional<double>, JsonError> nullable_double(const Value& v, std::string_view what) {
  if (v.is_null()) return std::optional<double>{};
  const auto d = json::as_double(v, what);
  if (!d) return std::unexpected(d.error());
  return std::optional<double>{*d};
}

// Narrows through to_f32, so a number too large for a float becomes an infinity here and not an
// error.
std::expected<float, JsonError> as_f32(const Value& v, std::string_view what) {
  const auto d = json::as_double(v, what);
  if (!d) return std::unexpected(d.error());
  return to_f32(*d);
}

// Leaves the enclosing function with the error, so it fits only functions returning an expected
// with JsonError. The expression is a single macro argument: commas in it must stay inside
// parentheses, as they do in the read_into calls.
#define KS_TRY(expr)                                                              \
  do {                                                                            \
    if (auto ks_try_ = (expr); !ks_try_) return std::unexpected(ks_try_.error()); \
  } while (false)

}  // namespace

// Converting a double outside float's range is undefined in C++, so the limits are tested before
// the cast: 1e39 gives infinity and -1e39 negative infinity. NaN is handled on its own first
// because it fails both comparisons.
float to_f32(double v) noexcept {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

std::string_view name(HandleUnit u) noexcept { return kHandleUnitNames[static_cast<std::size_t>(u)]; }

std::expected<HandleSettings, JsonError> HandleSettings::from_json(const Value& v) {
  if (!v.is_object()) return not_an_object("handles");
  // Held apart from the record so that a null, like a missing key, leaves the default in place.
  std::optional<double> ms, before, after, frames;
  KS_TRY(read_into(v, "ms", ms, nullable_double));
  KS_TRY(read_into(v, "beforeMs", before, nullable_double));
  KS_TRY(read_into(v, "afterMs", after, nullable_double));
  KS_TRY(read_into(v, "frames", frames, nullable_double));
  HandleSettings h;
  // "ms" wins when given; otherwise the larger of the two sides is used, so beforeMs 200 with
  // afterMs 500 gives 500. A single side is taken as it is, and with none of the three the default
  // stays.
  if (ms) h.ms = *ms;
  else if (before && after) h.ms = std::max(*before, *after);
  else if (before) h.ms = *before;
  else if (after) h.ms = *after;
  if (frames) h.frames = *frames;
  KS_TRY(read_into(v, "wholeFile", h.whole_file, json::as_bool));
  // The lambda supplies the list of names, since read_into calls its reader with only the value
  // and the key.
  KS_TRY(read_into(v, "unit", h.unit, [](const Value& x, std::string_view what) {
    return json::enum_value<HandleUnit>(x, what, kHandleUnitNames);
  }));
  return h;
}

// Only the single "ms" goes out, so a record read from beforeMs and afterMs comes back in the
// merged form.
void HandleSettings::write(Writer& w) const {
  w.begin_object();
  w.key("ms").number(ms);
  w.key("wholeFile").boolean(whole_file);
  w.key("unit").string(name(unit));
  w.key("frames").number(frames);
  w.end_object();
}

void write(Writer& w, const EnvelopeSettings& e) {
  w.begin_object();
  w.key("enabled").boolean(e.enabled);
  w.key("ms").integer(e.ms);
  w.key("shape").string(ks_spot::fade::name(e.shape));
  w.end_object();
}

std::expected<NormalizeSettings, JsonError> NormalizeSettings::from_json(const Value& v) {
  if (!v.is_object()) return not_an_object("normalize");
  NormalizeSettings n;
  KS_TRY(read_into(v, "enabled", n.enabled, json::as_bool));
  KS_TRY(read_into(v, "targetDbfs", n.target_dbfs, as_f32));
  return n;
}

void NormalizeSettings::write(Writer& w) const {
  w.begin_object();
  w.key("enabled").boolean(enabled);
  // Passed on as a float: widened to double, a value such as 0.1f would become 0.10000000149.
  w.key("targetDbfs").number_f32(target_dbfs);
  w.end_object();
}

// The four direction strings are taken as they come; neither their content nor a repeat among them
// is checked here.
std::expected<GlobalJoystick, JsonError> GlobalJoystick::from_json(const Value& v) {
  if (!v.is_object()) return not_an_object("globalJoystick");
  GlobalJoystick g;
  KS_TRY(read_into(v, "enabled", g.enabled, json::as_bool));
  KS_TRY(read_into(v, "up", g.up, json::as_string));
  KS_TRY(read_into(v, "down", g.down, json::as_string));
  KS_TRY(read_into(v, "left", g.left, json::as_string));
  KS_TRY(read_into(v, "right", g.right, json::as_string));
  KS_TRY(read_into(v, "keysRevision", g.keys_revision, json::as_integer<std::uint32_t>));
  return g;
}

void GlobalJoystick::write(Writer& w) const {
  w.begin_object();
  w.key("enabled").boolean(enabled);
  w.key("up").string(up);
  w.key("down").string(down);
  w.key("left").string(left);
  w.key("right").string(right);
  w.key("keysRevision").integer(keys_revision);
  w.end_object();
}

// The coordinates are independent of each other: null sets one to none, while a missing key keeps
// its default.
std::expected<JoystickWindow, JsonError> JoystickWindow::from_json(const Value& v) {
  if (!v.is_object()) return not_an_object("joystickWindow");
  JoystickWindow j;
  KS_TRY(read_into(v, "open", j.open, json::as_bool));
  KS_TRY(read_into(v, "x", j.x, nullable_double));
  KS_TRY(read_into(v, "y", j.y, nullable_double));
  return j;
}

void JoystickWindow::write(Writer& w) const {
  const auto coord = [](Writer& out, double d) { out.number(d); };
  w.begin_object();
  w.key("open").boolean(open);
  // The key is written whether or not a coordinate is set, so both appear in every output.
  w.key("x").optional(x, coord);
  w.key("y").optional(y, coord);
  w.end_object();
}

}  // namespace kestrun::dto
