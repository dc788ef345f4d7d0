// ks_core/json.hpp: the one JSON codec of the program. Records, filters, settings, command
// arguments and replies are all read and written through it, so that every subsystem agrees on
// what is refused and on the exact bytes that are written. This header is the reading half (with
// nlohmann underneath); the writer, the value and error names are in ks_core/json_write.hpp,
// which headers include instead of this one.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "ks_core/json_write.hpp"

namespace ks_core::json {

// Reads one JSON text strictly: whitespace may surround the value, anything else after it is
// refused, as are a byte-order mark, a key given twice in one object, invalid UTF-8 and
// unescaped control characters. Errors carry the line and column where reading stopped.
[[nodiscard]] std::expected<Value, JsonError> parse(std::string_view text);

// The same, and refuses (invalid_value, positioned just after the first bracket too many) a text
// whose arrays and objects nest deeper than `max_depth`: a scalar has depth 0, `[]` depth 1,
// `[{}]` depth 2.
// For texts from outside the process whose values later meet code that recurses (nlohmann's
// copies, comparisons and dump): reading stops at the first bracket too many, so a hostile text
// costs no more than `max_depth` open containers.
[[nodiscard]] std::expected<Value, JsonError> parse(std::string_view text, std::size_t max_depth);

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

// An enumeration value, given either as its name or as an object whose only key is the name and
// whose value is null ({"minus": null}). `names` lists the accepted names; the result is the
// position of the one given. wrong_type for any other JSON form (an object with more keys or a
// non-null value included); invalid_value, listing the accepted names, for an unknown name.
[[nodiscard]] std::expected<std::size_t, JsonError> enum_index(const Value& v, std::string_view what,
                                                               std::span<const std::string_view> names);

// The same for an enumeration whose enumerators are 0, 1, … in the order of `names`.
template <class E>
requires std::is_enum_v<E>
[[nodiscard]] std::expected<E, JsonError> enum_value(const Value& v, std::string_view what,
                                                     std::span<const std::string_view> names) {
  const auto i = enum_index(v, what, names);
  if (!i) return std::unexpected(i.error());
  return static_cast<E>(*i);
}

// Convenience: the compact text of a parsed value.
[[nodiscard]] std::string dump(const Value& v);

}  // namespace ks_core::json
