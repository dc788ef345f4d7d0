/*
 * Unpacks a table of zlib-compressed page files from one binary blob and answers HTTP-style
 * requests from it. Parsing walks the blob once and records where each packed body lies; nothing
 * is decompressed until a path is read. Serving normalises the request path, reads the body, then
 * picks the content type from the same path. Failures come back as values: an error naming the bad
 * entry from parsing, an empty optional from reading, a plain-text refusal from serving.
 */
#include "shell/assets.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

namespace kestrun::shell {

HttpReply refusal(int status, std::string_view reason) {
  return HttpReply{status, "text/plain; charset=utf-8", std::string(reason), {}};
}

// Looks only at what follows the last dot, in lower case: "/LOGO.PNG" gives "png" and so
// image/png. A dot in a folder name does no harm, since "/v1.2/readme" yields "2/readme", which
// matches no row and falls through to the octet-stream default.
std::string_view content_type_for(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext;
  for (const char c : name.substr(dot + 1))
    ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type types[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"wasm", "application/wasm"},
  };
  for (const auto& t : types)
    if (t.ext == ext) return t.type;
  return "application/octet-stream";
}

std::string AssetError::display() const { return "встроенные файлы страницы повреждены: " + detail; }

namespace {

// Reads a little-endian u32 at `at`, advancing it; nullopt past the end.
std::optional<std::uint32_t> take_u32(std::span<const unsigned char> blob, std::size_t& at) {
  // Needs `at` <= blob.size(), or the unsigned subtraction wraps; parse keeps to that by checking
  // each length before advancing.
  if (blob.size() - at < 4) return std::nullopt;
  std::uint32_t v = 0;
  // Lowest byte first: 2C 01 00 00 gives 0x2C + 0x100 = 300.
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(blob[at + i]) << (8 * i);
  at += 4;
  return v;
}

}  // namespace

std::expected<AssetTable, AssetError> AssetTable::parse(std::span<const unsigned char> blob) {
  static constexpr unsigned char magic[] = {'K', 'S', 'A', '1'};
  if (blob.size() < 8 || !std::equal(std::begin(magic), std::end(magic), blob.begin()))
    return std::unexpected(AssetError{"no KSA1 header"});
  std::size_t at = 4;
  // The 8-byte minimum checked above covers this read, so `count` holds a value.
  const auto count = take_u32(blob, at);
  AssetTable table;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto name_len = take_u32(blob, at);
    // Compares with the bytes left rather than adding to `at`, so a huge length cannot overflow
    // the sum.
    if (!name_len || blob.size() - at < *name_len) return std::unexpected(AssetError{fmt::format("entry {}: name", i)});
    std::string name(reinterpret_cast<const char*>(blob.data() + at), *name_len);
    at += *name_len;
    const auto size = take_u32(blob, at);
    const auto packed = take_u32(blob, at);
    if (!size || !packed || blob.size() - at < *packed)
      return std::unexpected(AssetError{fmt::format("entry {} ({}): sizes", i, name)});
    // The entry refers to bytes inside `blob`, which must outlive the table. A repeated name
    // replaces the earlier entry.
    table.entries_.insert_or_assign(std::move(name), Entry{blob.subspan(at, *packed), *size});
    at += *packed;
  }
  return table;
}

std::optional<std::string> AssetTable::read(std::string_view path) const {
  const auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  std::string out(it->second.size, '\0');
  // In: the buffer's capacity; out: the bytes written. A body shorter than its recorded size thus
  // fails the comparison below even when zlib reports Z_OK.
  uLongf out_size = it->second.size;
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &out_size, it->second.packed.data(),
                 static_cast<uLong>(it->second.packed.size())) != Z_OK ||
      out_size != it->second.size)
    return std::nullopt;
  return out;
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

HttpReply AssetTable::serve(std::string_view method, std::string_view path) const {
  if (method != "GET") return refusal(405, "only GET");
  // Cut before the root check, so "/?x=1" becomes "/" and then the index page.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  auto body = read(path);
  // An entry that fails to unpack also ends here, as read gives the same empty result for it.
  if (!body) return refusal(404, "not found");
  HttpReply reply{200, std::string(content_type_for(path)), std::move(*body), {}};
  reply.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("Cache-Control", "no-cache");
  return reply;
}

}  // namespace kestrun::shell
