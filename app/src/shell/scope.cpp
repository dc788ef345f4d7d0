#include "shell/scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "ks_core/log.hpp"

namespace kestrun::shell {

namespace {

constexpr std::string_view kTarget = "kestrun::shell";

// "/a/b/" and "/a/b" name the same folder; "/" stays "/".
std::filesystem::path without_trailing_separator(std::filesystem::path path) {
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

ScopeError open_failure(int error, const std::filesystem::path& path) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return {ScopeError::not_found, path.string()};
    case ELOOP: return {ScopeError::not_a_file, path.string() + " (link)"};
    default: return {ScopeError::unreadable, path.string()};
  }
}

// The regular file at `path` itself, never what a link there points to, and never opened
// when it is a device or a pipe.
std::expected<std::string, ScopeError> read_cover(const std::filesystem::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return std::unexpected(open_failure(errno, path));
  if (S_ISLNK(seen.st_mode)) return std::unexpected(ScopeError{ScopeError::not_a_file, path.string() + " (link)"});
  if (!S_ISREG(seen.st_mode)) return std::unexpected(ScopeError{ScopeError::not_a_file, path.string()});
  if (static_cast<std::uint64_t>(seen.st_size) > kMaxAssetBytes)
    return std::unexpected(ScopeError{ScopeError::too_big, path.string()});
  // O_NOFOLLOW and fstat keep a swap after the look above from turning this read into one of
  // something else.
  const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return std::unexpected(open_failure(errno, path));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(ScopeError{ScopeError::unreadable, path.string()});
  if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
    return std::unexpected(ScopeError{ScopeError::not_a_file, path.string() + " (replaced)"});
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAssetBytes)
    return std::unexpected(ScopeError{ScopeError::too_big, path.string()});
  std::string body(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < body.size()) {
    const auto n = ::read(file.fd, body.data() + got, body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ScopeError{ScopeError::unreadable, path.string()});
    if (n == 0) break;  // it shrank since: serve what is there
    got += static_cast<std::size_t>(n);
  }
  body.resize(got);
  return body;
}

}  // namespace

std::string ScopeError::display() const {
  switch (kind) {
    case bad_path: return "неверный путь к файлу страницы: " + detail;
    case not_found: return "файл страницы не найден: " + detail;
    case not_admitted: return "файл вне разрешённых папок: " + detail;
    case not_a_file: return "не файл: " + detail;
    case too_big: return "файл страницы слишком велик: " + detail;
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
  std::vector<std::filesystem::path> names{real};
  // The pages ask with the spelling they were given, which may pass through a link (a home
  // folder that is one, say); it counts only when it still names this very folder, since
  // normalising "link/.." lexically can land somewhere else.
  auto spelt = without_trailing_separator(std::filesystem::absolute(folder, ec).lexically_normal());
  if (!ec && spelt != real && std::filesystem::equivalent(spelt, real, ec) && !ec) names.push_back(std::move(spelt));
  std::lock_guard lock(mutex_);
  for (auto& name : names)
    if (std::find(folders_.begin(), folders_.end(), name) == folders_.end()) folders_.push_back(std::move(name));
  return {};
}

std::expected<std::filesystem::path, ScopeError> AssetScope::resolve(std::string_view encoded) const {
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  const auto decoded = percent_decode(encoded);
  if (!decoded) return std::unexpected(ScopeError{ScopeError::bad_path, std::string(encoded)});
  if (decoded->empty()) return std::unexpected(ScopeError{ScopeError::bad_path, "empty"});
  if (decoded->find('\0') != std::string::npos) return std::unexpected(ScopeError{ScopeError::bad_path, "NUL"});
  // The path is absolute; its leading "/" may be missing since the URL's own slash was taken off.
  std::string text = *decoded;
  if (!text.starts_with('/')) text.insert(text.begin(), '/');
  const std::filesystem::path asked(text);
  for (const auto& part : asked)
    if (part == "." || part == "..") return std::unexpected(ScopeError{ScopeError::bad_path, text});
  // With no dot segments left, normalising only folds repeated separators.
  auto path = asked.lexically_normal();
  if (!path.has_filename()) return std::unexpected(ScopeError{ScopeError::bad_path, text});
  std::lock_guard lock(mutex_);
  if (std::find(folders_.begin(), folders_.end(), path.parent_path()) == folders_.end())
    return std::unexpected(ScopeError{ScopeError::not_admitted, text});
  return path;
}

HttpReply AssetScope::serve(std::string_view method, std::string_view encoded) const {
  if (method != "GET") return refusal(405, "only GET");
  const auto path = resolve(encoded);
  std::expected<std::string, ScopeError> body = std::unexpected(ScopeError{});
  if (path) body = read_cover(*path);
  else body = std::unexpected(path.error());
  if (!body) {
    ks_core::log::debug(kTarget, "файл страницы не отдан", {{"error", body.error().display()}});
    return refusal(kAssetRefusedStatus, kAssetRefusedBody);
  }
  HttpReply reply{200, std::string(content_type_for(path->filename().native())), std::move(*body), {}};
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return reply;
}

}  // namespace kestrun::shell
