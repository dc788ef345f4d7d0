/*
 * Turns a coded message into its JSON wire text and reads such text back. Writing streams the code
 * and parameters through the compact writer; reading parses the whole text, then accepts an object
 * or a short array, and both forms share read_params. The first failure is returned as a
 * JsonError, so a partly filled message does not reach the caller.
 */
#include "ks_core/message.hpp"

#include "ks_core/json.hpp"
#include "ks_core/text.hpp"

namespace ks_core::message {
namespace {

// Values are not converted: {"count":3} fails with wrong_type at "params.count", while
// {"count":"3"} is accepted.
std::expected<std::map<std::string, std::string>, json::JsonError> read_params(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::value_error(json::JsonError::Kind::wrong_type, "params"));
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : v.items()) {
    if (!text.is_string())
      return std::unexpected(json::value_error(json::JsonError::Kind::wrong_type, "params." + name));
    out.emplace(name, text.get<std::string>());
  }
  return out;
}

}  // namespace

std::string param_text(const std::filesystem::path& path) { return text::path_text(path); }
std::string param_text(std::uint16_t v) { return std::to_string(v); }
std::string param_text(std::uint32_t v) { return std::to_string(v); }
std::string param_text(std::uint64_t v) { return std::to_string(v); }

std::string UiMessage::wire() const {
  json::Writer w;
  // "code" has to be the first key, because kWirePrefix matches the start of this text.
  w.begin_object().key("code").string(code).key("params").begin_object();
  for (const auto& [name, value] : params) w.key(name).string(value);
  w.end_object().end_object();
  return std::move(w).take();
}

std::expected<UiMessage, json::JsonError> UiMessage::read(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  UiMessage m;
  if (doc->is_array()) {
    // This check makes the [0] and [1] accesses below valid.
    if (doc->empty() || doc->size() > 2)
      return std::unexpected(json::value_error(json::JsonError::Kind::invalid_value, "одно или два значения"));
    auto code = json::as_string((*doc)[0], "code");
    if (!code) return std::unexpected(code.error());
    m.code = std::move(*code);
    if (doc->size() == 2) {
      auto params = read_params((*doc)[1]);
      if (!params) return std::unexpected(params.error());
      m.params = std::move(*params);
    }
    return m;
  }
  if (!doc->is_object()) return std::unexpected(json::value_error(json::JsonError::Kind::wrong_type, "сообщение"));
  const auto code = doc->find("code");
  if (code == doc->end()) return std::unexpected(json::value_error(json::JsonError::Kind::missing_key, "code"));
  auto code_text = json::as_string(*code, "code");
  if (!code_text) return std::unexpected(code_text.error());
  m.code = std::move(*code_text);
  // An absent "params" leaves the map empty, but a null one is refused, since read_params requires
  // an object.
  if (const auto params = doc->find("params"); params != doc->end()) {
    auto read = read_params(*params);
    if (!read) return std::unexpected(read.error());
    m.params = std::move(*read);
  }
  return m;
}

}  // namespace ks_core::message
