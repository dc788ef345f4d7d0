// shell/assets.hpp: what the pages load from "app://localhost/…": the files packed into the
// program at build time (cmake/ks_assets.cmake), answered with their content type and the pages'
// content security policy. Pure: no GTK, so the routing is testable on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun::shell {

// One answer of the app scheme, before it is handed to the webview.
struct HttpReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Refusals: a plain-text reply with that status and the reason as body.
[[nodiscard]] HttpReply refusal(int status, std::string_view reason);

// The content type for a file name, by its extension (case-insensitive); text types carry
// "charset=utf-8"; unknown extensions are "application/octet-stream".
[[nodiscard]] std::string_view content_type_for(std::string_view name) noexcept;

// The policy every page is served with: scripts and styles only from the app itself, images also
// from the cover folders (app://asset/), connections to the command endpoint, nothing framed.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' app://asset data: blob:; connect-src 'self' app://ipc app://asset; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct AssetError {
  std::string detail;                         // what in the blob is malformed, and where
  [[nodiscard]] std::string display() const;  // the Russian log text
};

// The packed files, indexed by path ("/index.html"). Holds views into the blob, which must stay
// alive as long as the table (the program's own read-only data does).
class AssetTable {
 public:
  // Reads the blob's index; fails on a truncated or malformed blob without reading past its end.
  [[nodiscard]] static std::expected<AssetTable, AssetError> parse(std::span<const unsigned char> blob);

  // The file's bytes, unpacked (about the cost of one copy); nullopt for an unknown path.
  [[nodiscard]] std::optional<std::string> read(std::string_view path) const;
  [[nodiscard]] std::vector<std::string> paths() const;

  // The answer to `method` on the path part of an app://localhost URL (query and fragment are
  // ignored, "/" is "/index.html"): 200 with the file, its content type and the policy; 405 for
  // any method but GET; 404 for an unknown path.
  [[nodiscard]] HttpReply serve(std::string_view method, std::string_view path) const;

 private:
  struct Entry {
    std::span<const unsigned char> packed;
    std::uint32_t size = 0;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kestrun::shell
