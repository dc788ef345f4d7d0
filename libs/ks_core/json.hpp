// ks_core/json.hpp: the one JSON codec of the program. Records, filters, settings, command
// arguments and replies are all read and written through it, so that every subsystem agrees on
// what is refused and on the exact bytes that are written.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ks_core::json {

// A parsed document. Objects keep the order of their keys as read; integer tokens are stored as
// integers (signed or unsigned), every token with a fraction or exponent as a double.
using Value = nlohmann::ordered_json;

struct JsonError {
  enum class Kind {
    syntax,          // not JSON at all, or cut short: the text is unusable
    duplicate_key,   // one object names a key twice: refused rather than guessing which wins
    byte_order_mark, // the text starts with U+FEFF: refused, the program never writes one
    wrong_type,      // a value of another JSON type than the reader expects
    out_of_range,    // an integer that does not fit the field's width
    missing_key,     // a required key is absent
    invalid_value,   // a value of the right type that the reader does not accept
  };
  Kind kind;
  std::string detail;      // what was wrong, for the log
  std::size_t line = 0;    // 1-based position in the text; 0 when the error is not tied to one
  std::size_t column = 0;  // 1-based, counted in characters
  [[nodiscard]] std::string display() const;  // the Russian log line
};

// Reads one JSON text strictly: whitespace may surround the value, anything else after it is
// refused, as are a byte-order mark, a key given twice in one object, invalid UTF-8 and
// unescaped control characters. Errors carry the line and column where reading stopped.
[[nodiscard]] std::expected<Value, JsonError> parse(std::string_view text);

// An error for a value read from an already parsed document (no text position).
[[nodiscard]] JsonError value_error(JsonError::Kind kind, std::string detail);

// The integer held by `v` if it is an integer token that fits T; wrong_type for any other
// token (a float such as 1.0 included), out_of_range when it does not fit. `what` names the
// field in the error.
template <std::integral T>
[[nodiscard]] std::expected<T, JsonError> as_integer(const Value& v, std::string_view what) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(value_error(JsonError::Kind::out_of_range, std::string(what)));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max())
        return std::unexpected(value_error(JsonError::Kind::out_of_range, std::string(what)));
    } else {
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(value_error(JsonError::Kind::out_of_range, std::string(what)));
    }
    return static_cast<T>(s);
  }
  return std::unexpected(value_error(JsonError::Kind::wrong_type, std::string(what)));
}

// A number token of either kind as a double; wrong_type otherwise.
[[nodiscard]] std::expected<double, JsonError> as_double(const Value& v, std::string_view what);
[[nodiscard]] std::expected<std::string, JsonError> as_string(const Value& v, std::string_view what);
[[nodiscard]] std::expected<bool, JsonError> as_bool(const Value& v, std::string_view what);

// Appends `text` as a JSON string body (without the quotes): quotation mark and reverse solidus
// escaped, \b \t \n \f \r for those controls, \u00XX (lower-case hex) for the other controls
// below U+0020; everything else, the solidus, U+007F and all non-ASCII text included, as is.
void append_escaped(std::string& out, std::string_view text);

// The shortest decimal text that reads back as the same value, always with a fraction or an
// exponent ("1.0", "0.001", "1e21", "1.5e-7"); non-finite values have no JSON form and are
// written as "null".
[[nodiscard]] std::string format_double(double v);
[[nodiscard]] std::string format_float(float v);  // the same for single precision

// A streaming writer: keys come out in the order they are given. Compact by default; the pretty
// form indents by two spaces ("key": value, one entry per line, empty containers as {} and []).
// The caller owes a well-formed sequence of calls (a key before each value inside an object).
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& boolean(bool b);
  Writer& null();
  Writer& number(double v);       // non-finite: null
  Writer& number_f32(float v);    // non-finite: null
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Writer& integer(T v) {
    before_value();
    out_ += std::to_string(v);
    return *this;
  }
  // An already serialised JSON value, spliced in unchanged.
  Writer& raw(std::string_view json_text);
  // A parsed value, keys in their stored order, numbers in this writer's forms.
  Writer& value(const Value& v);

  // Optional helpers: null when absent.
  template <class T, class F>
  Writer& optional(const std::optional<T>& v, F&& write) {
    if (v) write(*this, *v);
    else null();
    return *this;
  }

  [[nodiscard]] const std::string& str() const { return out_; }
  [[nodiscard]] std::string take() && { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  bool pretty_;
  struct Level { bool object; std::size_t count; };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Convenience: the compact text of a parsed value.
[[nodiscard]] std::string dump(const Value& v);

}  // namespace ks_core::json
