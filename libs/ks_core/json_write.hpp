// ks_core/json_write.hpp: the writing half of the program's one JSON codec (the streaming
// writer, string escaping and the shortest number forms) and the codec's two shared names, the
// parsed value and the error. It needs only nlohmann's forward declarations, so a header that
// writes records or names a parsed value by reference stays cheap to include; reading a text,
// or looking inside a value, needs ks_core/json.hpp.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ks_core::json {

// A parsed document. Objects keep the order of their keys as read; integer tokens are stored as
// integers (signed or unsigned), every token with a fraction or exponent as a double.
using Value = nlohmann::ordered_json;

struct JsonError {
  enum class Kind {
    syntax,           // not JSON at all, or cut short: the text is unusable
    duplicate_key,    // one object names a key twice: refused rather than guessing which wins
    byte_order_mark,  // the text starts with U+FEFF: refused, the program never writes one
    wrong_type,       // a value of another JSON type than the reader expects
    out_of_range,     // an integer that does not fit the field's width
    missing_key,      // a required key is absent
    invalid_value,    // a value of the right type that the reader does not accept
  };
  Kind kind;
  std::string detail;                         // what was wrong, for the log
  std::size_t line = 0;                       // 1-based position in the text; 0 when the error is not tied to one
  std::size_t column = 0;                     // 1-based, counted in characters
  [[nodiscard]] std::string display() const;  // the Russian log line
};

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
  Writer& number(double v);     // non-finite: null
  Writer& number_f32(float v);  // non-finite: null
  template <std::integral T>
  requires(!std::same_as<T, bool>) Writer& integer(T v) {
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
  struct Level {
    bool object;
    std::size_t count;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace ks_core::json
