#include "platform/desktop.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace kestrun::platform {

namespace {

std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// One shell-style value of a key file: "…" with backslash escapes, '…' as is, or bare.
std::string unquote(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

std::optional<std::string> key_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return unquote(line.substr(key.size() + 1));
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string DesktopError::display() const {
  switch (kind) {
    case Kind::open_failed: return program + " не запустился: " + detail;
    case Kind::clipboard: return "буфер обмена: " + program + ": " + detail;
  }
  return detail;
}

std::filesystem::path app_folder_for(const EnvLookup& env) {
  // The XDG rules ignore a relative XDG_DATA_HOME; a relative HOME would move the data with the
  // working folder.
  if (auto data = non_empty(env, "XDG_DATA_HOME"); data && data->front() == '/')
    return std::filesystem::path(*data) / "kestrun";
  if (auto home = non_empty(env, "HOME"); home && home->front() == '/')
    return std::filesystem::path(*home) / ".local" / "share" / "kestrun";
  return ".";
}

std::optional<std::filesystem::path> documents_folder_for(const EnvLookup& env) {
  const auto home = non_empty(env, "HOME");
  std::filesystem::path config;
  if (auto c = non_empty(env, "XDG_CONFIG_HOME"); c && c->front() == '/') config = *c;
  else if (home) config = std::filesystem::path(*home) / ".config";
  if (!config.empty()) {
    std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto dir = key_value(text, "XDG_DOCUMENTS_DIR")) {
      // Only "$HOME/…" and absolute paths are valid there; the home folder itself means "none set".
      std::optional<std::filesystem::path> chosen;
      if (dir->starts_with("$HOME/") && home) chosen = std::filesystem::path(*home) / dir->substr(6);
      else if (!dir->empty() && dir->front() == '/') chosen = std::filesystem::path(*dir);
      if (chosen &&
          (!home || (*chosen / "").lexically_normal() != (std::filesystem::path(*home) / "").lexically_normal()))
        return chosen;
    }
  }
  if (home && is_dir(std::filesystem::path(*home) / "Documents")) return std::filesystem::path(*home) / "Documents";
  return std::nullopt;
}

std::optional<std::string> pretty_name(std::string_view os_release) {
  auto name = key_value(os_release, "PRETTY_NAME");
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::string file_uri(const std::filesystem::path& absolute) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : absolute.native()) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

bool is_web_or_mail_address(std::string_view target) {
  const auto has_scheme = [&](std::string_view scheme) {
    if (target.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      char c = target[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return has_scheme("http://") || has_scheme("https://") || has_scheme("mailto:");
}

}  // namespace kestrun::platform
