/*
 * Parses JSON text into a Value, checks and converts single values, and writes JSON text. For
 * reading, parse feeds the bytes through a counting iterator to the library's SAX parser, whose
 * callbacks let Builder assemble the tree; Builder and iterator share the byte count, from which
 * errors get their line and column. For writing, Writer appends to one string and keeps a stack of
 * open containers to decide on commas and indentation, so calls must nest properly and each key
 * must be followed by one value. Numbers go through format_shortest, so that they read back
 * unchanged.
 */
#include "ks_core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <set>

#include <fmt/format.h>

namespace ks_core::json {
namespace {

// Counts the bytes the parser has consumed, so that errors raised from SAX callbacks (which get
// no position from the library) can still name a line and column.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // Copies share one counter through the pointer, so the count stays right when the library copies
  // the iterator. The end iterator gets null and counts nothing.
  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_) ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  // Compares the position alone, because the end iterator has no counter and must still equal a
  // counting one that has reached it.
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

struct Position {
  std::size_t line, column;
};

// 1-based line and column (in characters) of byte offset `at`.
Position position_of(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  Position p{1, 1};
  for (std::size_t i = 0; i < at; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character and add no column.
      ++p.column;
    }
  }
  return p;
}

// Builds the document and refuses duplicate keys. Each open object keeps the set of its keys.
class Builder {
 public:
  Builder(std::string_view text, const std::size_t* consumed, std::size_t max_depth)
      : text_(text), consumed_(consumed), max_depth_(max_depth) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(std::int64_t v) { return put(Value(v)); }
  bool number_unsigned(std::uint64_t v) { return put(Value(v)); }
  bool number_float(double v, const std::string& /*text*/) { return put(Value(v)); }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  // JSON text has no binary values; the SAX interface of the library requires the callback all the
  // same.
  bool binary(Value::binary_t& /*unused*/) { return fail(JsonError::Kind::syntax, "binary value"); }

  bool start_object(std::size_t /*size*/) {
    // The depth is checked before anything is added to the tree. The key set is pushed last, so
    // keys_ holds one entry for each open object, while stack_ also counts arrays.
    if (!open_one_more()) return false;
    if (!put(Value::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(std::string& k) {
    auto& seen = keys_.back();
    if (!seen.insert(k).second) return fail(JsonError::Kind::duplicate_key, fmt::format("ключ «{}» повторён", k));
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open_one_more() && put(Value::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    // The first error is kept, so a more exact one set by fail is not overwritten.
    if (!error_) {
      // The library's text is "[json.exception...] parse error at line L, column C: reason"; keep the reason.
      std::string_view what = ex.what();
      if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
      // The library's position counts the characters read, including the offending one, so its
      // offset is one less. Zero is handled apart because the unsigned subtraction would wrap
      // round.
      const auto pos = position_of(text_, position == 0 ? 0 : position - 1);
      error_ = JsonError{JsonError::Kind::syntax, std::string(what), pos.line, pos.column};
    }
    return false;
  }

  Value root;
  std::optional<JsonError> error_;

 private:
  // Places a finished scalar or a new empty container at the current spot: as the root, under the
  // pending key, or at the end of the array. The value is moved in first and its address taken
  // afterwards, since the stack must point at the node in the tree.
  bool put(Value v) {
    Value* slot = nullptr;
    if (stack_.empty()) {
      root = std::move(v);
      slot = &root;
    } else if (stack_.back()->is_object()) {
      auto& obj = *stack_.back();
      slot = &(obj[pending_key_] = std::move(v));
    } else {
      auto& arr = *stack_.back();
      arr.push_back(std::move(v));
      slot = &arr.back();
    }
    // The stored pointers stay valid because a container gains elements only while it is
    // innermost. Growing an array may move its elements, but by then none of them is still on the
    // stack.
    if (slot->is_structured()) stack_.push_back(slot);
    return true;
  }

  // The container about to open is at depth stack_.size() + 1.
  bool open_one_more() {
    // With max_depth_ = 1 and the text "[[", the first bracket finds an empty stack and passes;
    // the second finds one open container and fails.
    if (stack_.size() < max_depth_) return true;
    return fail(JsonError::Kind::invalid_value, fmt::format("вложенность глубже {} уровней", max_depth_));
  }

  bool fail(JsonError::Kind kind, std::string detail) {
    // The count already includes the token that caused the callback, so the position lies just
    // after it.
    const auto pos = position_of(text_, *consumed_);
    error_ = JsonError{kind, std::move(detail), pos.line, pos.column};
    return false;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  std::size_t max_depth_;
  std::vector<Value*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
};

void append_hex2(std::string& out, unsigned v) {
  static constexpr char digits[] = "0123456789abcdef";
  out += digits[(v >> 4) & 0xF];
  out += digits[v & 0xF];
}

// Shortest round-trip digits and decimal exponent of a finite, non-zero value, in the form
// digits × 10^exp (digits without leading or trailing zeros).
template <class F>
void shortest_digits(F v, std::string& digits, int& exp) {
  // The shortest scientific form of a double takes far less than 64 characters, so the result of
  // to_chars is used without an error check.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = s.find('e');
  int e10 = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is left
  // for it to read.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), e10);
  digits.clear();
  // Drops the decimal point. For 1250.0 the text is "1.25e+03", so the digits become "125" and exp
  // = 3 - 3 + 1 = 1, that is 125 × 10^1.
  for (char c : s.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // d.ddd × 10^e10 == ddd × 10^(e10 - (len - 1))
  exp = e10 - static_cast<int>(digits.size()) + 1;
}

// Positional notation for moderate magnitudes, scientific beyond `max_int_digits` integer digits
// or below 1e-5, as the usual shortest-text printers do.
template <class F>
std::string format_shortest(F v, int max_int_digits) {
  // JSON has no notation for NaN or infinity. A value written this way reads back as null, which
  // as_double refuses.
  if (!std::isfinite(v)) return "null";
  std::string out;
  if (std::signbit(v)) out += '-';
  // Zero has no leading non-zero digit for shortest_digits to work on. The sign is already in
  // `out`, so negative zero gives "-0.0".
  if (v == 0) return out + "0.0";
  std::string digits;
  int k = 0;
  shortest_digits(std::fabs(v), digits, k);
  const int length = static_cast<int>(digits.size());
  const int kk = length + k;  // 10^(kk-1) <= |v| < 10^kk
  // Whole numbers: 1250.0 has digits "125" and k = 1, giving "1250.0". The ".0" keeps the token a
  // float when it is read back; without it the parser would produce an integer.
  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    // Here k is negative, so the point falls inside the digits: 12.5 has digits "125" and kk = 2,
    // giving "12.5".
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.00125 the digits are "125" and kk = -2, so two zeros go between the point and the
    // digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit stands before the point, hence the exponent kk - 1. With a limit of 16, 1e16 has
    // kk = 17 and becomes "1e16", while 1e15 is still written out in full.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string JsonError::display() const {
  // Lines count from 1, so 0 marks an error without a text position.
  if (line == 0) return fmt::format("ошибка JSON: {}", detail);
  return fmt::format("ошибка JSON в строке {}, столбец {}: {}", line, column, detail);
}

JsonError value_error(JsonError::Kind kind, std::string detail) {
  // For the three kinds below `detail` is a bare field name and gets wrapped in a sentence; for
  // other kinds it must already be the full message, as enum_index passes it.
  switch (kind) {
    case JsonError::Kind::wrong_type: detail = fmt::format("неверный тип значения «{}»", detail); break;
    case JsonError::Kind::out_of_range: detail = fmt::format("число «{}» вне допустимого диапазона", detail); break;
    case JsonError::Kind::missing_key: detail = fmt::format("нет ключа «{}»", detail); break;
    default: break;
  }
  return JsonError{kind, std::move(detail), 0, 0};
}

std::expected<Value, JsonError> parse(std::string_view text) {
  return parse(text, std::numeric_limits<std::size_t>::max());
}

std::expected<Value, JsonError> parse(std::string_view text, std::size_t max_depth) {
  // The library would silently skip this mark, so it has to be refused before parsing starts.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(JsonError{JsonError::Kind::byte_order_mark, "метка порядка байтов в начале текста", 1, 1});
  std::size_t consumed = 0;
  Builder builder(text, &consumed, max_depth);
  const CountingIterator first(text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), nullptr);
  bool ok = false;
  // Exceptions thrown while reading become an error result, so callers have one way of failing to
  // handle. No position is known in that case.
  try {
    ok = Value::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{JsonError::Kind::syntax, e.what(), 0, 0});
  }
  if (!ok || builder.error_) {
    if (builder.error_) return std::unexpected(*builder.error_);
    return std::unexpected(JsonError{JsonError::Kind::syntax, "чтение прервано", 0, 0});
  }
  // The library takes a NUL byte for the end of the text, so whatever follows one went unread.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    // The library refuses a NUL inside a string as a control character, so after a successful read
    // the first one stands behind the finished value.
    const auto pos = position_of(text, nul);
    return std::unexpected(JsonError{JsonError::Kind::syntax, "байт NUL в тексте", pos.line, pos.column});
  }
  // The root is a member, not a local variable, so without the explicit move the whole tree would
  // be copied, and that copy recurses.
  return std::move(builder.root);
}

std::expected<double, JsonError> as_double(const Value& v, std::string_view what) {
  if (!v.is_number()) return std::unexpected(value_error(JsonError::Kind::wrong_type, std::string(what)));
  return v.get<double>();
}

std::expected<std::string, JsonError> as_string(const Value& v, std::string_view what) {
  if (!v.is_string()) return std::unexpected(value_error(JsonError::Kind::wrong_type, std::string(what)));
  return v.get<std::string>();
}

std::expected<bool, JsonError> as_bool(const Value& v, std::string_view what) {
  if (!v.is_boolean()) return std::unexpected(value_error(JsonError::Kind::wrong_type, std::string(what)));
  return v.get<bool>();
}

std::expected<std::size_t, JsonError> enum_index(const Value& v, std::string_view what,
                                                 std::span<const std::string_view> names) {
  // Points into `v` in both accepted forms, so the name is compared without copying it.
  const std::string* given = nullptr;
  if (v.is_string()) {
    given = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    given = &v.begin().key();
  } else {
    return std::unexpected(value_error(JsonError::Kind::wrong_type, std::string(what)));
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *given) return i;
  std::string allowed;
  for (const auto name : names) {
    if (!allowed.empty()) allowed += ", ";
    allowed += fmt::format("«{}»", name);
  }
  return std::unexpected(
      value_error(JsonError::Kind::invalid_value,
                  fmt::format("неизвестное значение «{}» в «{}», допустимы: {}", *given, what, allowed)));
}

void append_escaped(std::string& out, std::string_view text) {
  // Clean stretches are copied in one go. For a"b the quote at index 1 flushes "a", writes the
  // escape and sets run to 2; the final append adds "b".
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The unsigned cast matters: with a signed char the bytes of non-ASCII characters would be
    // negative, pass for control characters and be escaped one by one.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: out += "\\u00"; append_hex2(out, c);
    }
  }
  out.append(text, run, text.size() - run);
}

std::string format_double(double v) { return format_shortest(v, 16); }
// Formats the float itself, not a double made from it, so 0.1f gives "0.1" instead of the long
// decimal expansion of its double value.
std::string format_float(float v) { return format_shortest(v, 13); }

void Writer::newline_indent() {
  out_ += '\n';
  // The depth is taken from the stack as it stands now, which is why the closing methods pop
  // before they call this.
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  // The key has already written the comma and counted the member, so its value must do neither. In
  // {"a":1,"b":2} the count goes up twice, once for each key.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container, so it gets no comma and no indentation.
  if (stack_.empty()) return;
  auto& top = stack_.back();
  if (top.count++ > 0) out_ += ',';
  if (pretty_) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true, 0});
  return *this;
}

Writer& Writer::end_object() {
  // Needs a matching begin_object, as the stack must not be empty. The count is read before the
  // pop, and an empty object stays "{}" even in pretty output.
  const bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, 0});
  return *this;
}

Writer& Writer::end_array() {
  const bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  out_ += '"';
  append_escaped(out_, name);
  out_ += pretty_ ? "\": " : "\":";
  // Holds until the next value is written, which makes that value skip the separator logic in
  // before_value.
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  out_ += '"';
  append_escaped(out_, text);
  out_ += '"';
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::number(double v) {
  before_value();
  out_ += format_double(v);
  return *this;
}

Writer& Writer::number_f32(float v) {
  before_value();
  out_ += format_float(v);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  // The text goes in unchecked and counts as one value, so the caller must pass exactly one
  // complete JSON value.
  out_ += json_text;
  return *this;
}

Writer& Writer::value(const Value& root) {
  // An explicit stack of open containers instead of recursion: the reader accepts any depth, and
  // a deep enough value (a peer's reply quoted in an error) would overflow the thread's stack.
  struct Open {
    const Value* container;
    Value::const_iterator next;
  };
  std::vector<Open> open;
  const Value* v = &root;
  for (;;) {
    // Each round writes at most one node and then steps the innermost container. A null `v` means
    // that a container has just been closed and there is nothing to write before stepping on.
    if (v != nullptr) {
      switch (v->type()) {
        case Value::value_t::object:
          begin_object();
          open.push_back({v, v->cbegin()});
          break;
        case Value::value_t::array:
          begin_array();
          open.push_back({v, v->cbegin()});
          break;
        case Value::value_t::string: string(v->get_ref<const std::string&>()); break;
        case Value::value_t::boolean: boolean(v->get<bool>()); break;
        case Value::value_t::number_integer: integer(v->get<std::int64_t>()); break;
        case Value::value_t::number_unsigned: integer(v->get<std::uint64_t>()); break;
        case Value::value_t::number_float: number(v->get<double>()); break;
        default: null();
      }
      v = nullptr;
    }
    // A scalar root ends here in the first round, a container root once its own entry has been
    // popped.
    if (open.empty()) return *this;
    auto& top = open.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) end_object();
      else end_array();
      open.pop_back();
      continue;
    }
    if (top.container->is_object()) key(top.next.key());
    // The pointer is taken before the iterator moves on, so that the parent already points at the
    // following child when this one opens a container of its own. `top` is fetched afresh in each
    // round because push_back may move the entries.
    v = &*top.next;
    ++top.next;
  }
}

std::string dump(const Value& v) {
  // Goes through the Writer rather than the library's own dump, so the number format and escapes
  // match other output and deep values do not recurse.
  Writer w;
  w.value(v);
  return std::move(w).take();
}

}  // namespace ks_core::json
