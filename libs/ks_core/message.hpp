// ks_core/message.hpp: coded user messages. Every error or notice that reaches the page travels as
// a dotted code plus named text parameters; the page words it in the user's language. The native
// side never sends user-facing wording.
//
//   return UiMessage("index.notFolder").with("path", root).wire();
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "ks_core/json_write.hpp"

namespace ks_core::message {

// Parameter texts. Further value kinds join by declaring `std::string param_text(const T&)` in
// their own namespace (found by argument-dependent lookup); ks_daw::HostVersion does so.
[[nodiscard]] inline std::string param_text(std::string_view text) { return std::string(text); }
[[nodiscard]] inline std::string param_text(const std::string& text) { return text; }
[[nodiscard]] inline std::string param_text(const char* text) { return std::string(text); }
// The path's bytes as UTF-8, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string param_text(const std::filesystem::path& path);
// Unsigned integers in plain decimal: no sign, grouping or leading zeros.
[[nodiscard]] std::string param_text(std::uint16_t v);
[[nodiscard]] std::string param_text(std::uint32_t v);
[[nodiscard]] std::string param_text(std::uint64_t v);

template <class T>
concept ParamValue = requires(const T& v) {
  { param_text(v) } -> std::same_as<std::string>;
};

struct UiMessage {
  std::string code;                           // "area.key", ASCII
  std::map<std::string, std::string> params;  // ordered by the bytes of the name

  UiMessage() = default;
  explicit UiMessage(std::string_view c) : code(c) {}

  // Stores the value's text under `key`, replacing an earlier value of that name.
  template <ParamValue V>
  [[nodiscard]] UiMessage with(std::string_view key, const V& value) && {
    params.insert_or_assign(std::string(key), param_text(value));
    return std::move(*this);
  }
  template <ParamValue V>
  [[nodiscard]] UiMessage with(std::string_view key, const V& value) const& {
    UiMessage copy = *this;
    return std::move(copy).with(key, value);
  }

  // The wire text: {"code":…,"params":{…}}, compact, "params" always present.
  [[nodiscard]] std::string wire() const;

  // Reads a wire text back: an object with a string "code" and an optional "params" object of
  // strings (other keys skipped), or an array [code] / [code, params]. Whitespace may surround the
  // value. Fails on anything else; the caller then shows the text as a plain message.
  [[nodiscard]] static std::expected<UiMessage, json::JsonError> read(std::string_view text);

  friend bool operator==(const UiMessage&, const UiMessage&) = default;
};

// The wire text always starts with these seven characters; receivers tell a coded message from a
// plain text by them.
inline constexpr std::string_view kWirePrefix = "{\"code\"";

// Every error type that reaches the page: `ui(error)` (found by argument-dependent lookup) builds
// its coded message.
template <class E>
concept Coded = requires(const E& e) {
  { ui(e) } -> std::same_as<UiMessage>;
};

}  // namespace ks_core::message

namespace ks_core {
using message::UiMessage;
}
