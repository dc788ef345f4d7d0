#include "shell/scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace kestrun::shell {

std::string ScopeError::display() const {
  switch (kind) {
    case bad_path: return "неверный путь к файлу страницы: " + detail;
    case not_found: return "файл страницы не найден: " + detail;
    case not_admitted: return "файл вне разрешённых папок: " + detail;
    case not_a_file: return "не файл: " + detail;
    case unreadable: return "файл страницы не читается: " + detail;
  }
  return detail;
}

std::optional<std::string> percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::expected<void, ScopeError> AssetScope::admit(const std::filesystem::path& folder) {
  std::error_code ec;
  auto real = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(ScopeError{ScopeError::not_found, folder.string()});
  if (!std::filesystem::is_directory(real, ec))
    return std::unexpected(ScopeError{ScopeError::not_a_file, real.string()});
  std::lock_guard lock(mutex_);
  if (std::find(folders_.begin(), folders_.end(), real) == folders_.end()) folders_.push_back(std::move(real));
  return {};
}

std::expected<std::filesystem::path, ScopeError> AssetScope::resolve(std::string_view encoded) const {
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  const auto decoded = percent_decode(encoded);
  if (!decoded) return std::unexpected(ScopeError{ScopeError::bad_path, std::string(encoded)});
  // The path is absolute; one leading "/" may be missing since the URL's own slash was taken off.
  std::string text = *decoded;
  if (!text.starts_with('/')) text.insert(text.begin(), '/');
  if (text.find('\0') != std::string::npos) return std::unexpected(ScopeError{ScopeError::bad_path, "NUL"});
  const std::filesystem::path asked(text);
  for (const auto& part : asked)
    if (part == "." || part == "..") return std::unexpected(ScopeError{ScopeError::bad_path, text});
  std::error_code ec;
  auto real = std::filesystem::canonical(asked, ec);
  if (ec) return std::unexpected(ScopeError{ScopeError::not_found, text});
  {
    std::lock_guard lock(mutex_);
    if (std::find(folders_.begin(), folders_.end(), real.parent_path()) == folders_.end())
      return std::unexpected(ScopeError{ScopeError::not_admitted, real.string()});
  }
  if (!std::filesystem::is_regular_file(real, ec))
    return std::unexpected(ScopeError{ScopeError::not_a_file, real.string()});
  return real;
}

HttpReply AssetScope::serve(std::string_view method, std::string_view encoded) const {
  if (method != "GET") return refusal(405, "only GET");
  const auto path = resolve(encoded);
  if (!path) {
    switch (path.error().kind) {
      case ScopeError::bad_path: return refusal(400, "bad path");
      case ScopeError::not_found: return refusal(404, "not found");
      case ScopeError::unreadable: return refusal(500, "unreadable");
      case ScopeError::not_admitted:
      case ScopeError::not_a_file: return refusal(403, "forbidden");
    }
  }
  // The real path has no links left; O_NOFOLLOW and fstat keep a swap after the check from
  // turning this read into one of something else.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return refusal(404, "not found");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refusal(403, "forbidden");
  }
  std::string body(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < body.size()) {
    const auto n = ::read(fd, body.data() + got, body.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  body.resize(got);
  HttpReply reply{200, std::string(content_type_for(path->filename().native())), std::move(body), {}};
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return reply;
}

}  // namespace kestrun::shell
