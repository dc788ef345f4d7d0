/*
 * Turns a source name into the path of a render that nothing in the folder holds yet. The name is
 * first cut to a stem, cleaned character by character and limited in length. The folder is then
 * scanned for the highest number already used with that stem, and counting goes on from there
 * until both the final name and its hidden twin are unused. The scan and the building of names
 * must agree on the "_KS" pattern, or numbering would start over. No state is kept between calls;
 * the folder itself is the record.
 */
#include "ks_spot/naming.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "ks_core/text.hpp"

namespace ks_spot::naming {
namespace {

namespace text = ks_core::text;

constexpr std::size_t kMaxStemChars = 120;

// The stem the name gives as a path, or the whole name where it gives none.
std::string_view path_stem(std::string_view name) {
  std::size_t end = name.size();
  while (end > 0 && name[end - 1] == '/') --end;
  if (end == 0) return name;
  // The search starts at the last character that is not a slash, so trailing slashes don't hide
  // the component: "fx/Door.wav/" gives "Door.wav", then "Door".
  const std::size_t slash = name.rfind('/', end - 1);
  const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view last = name.substr(begin, end - begin);
  if (last == "." || last == "..") return name;
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return last;
  return last.substr(0, dot);
}

bool replaced(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|': return true;
    default: return text::is_control(c);
  }
}

bool trimmed(char32_t c) { return c == U'.' || text::is_whitespace(c); }

// The digits of "{stem}_KS{digits}{rest}" as a u32 together with the rest; none when the name
// does not have that form or the number does not fit.
struct Numbered {
  std::uint32_t n;
  // A view into the string passed to numbered, valid only while that string lives; the scan uses
  // it before its entry goes out of scope.
  std::string_view rest;
};
std::optional<Numbered> numbered(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem)) return std::nullopt;
  name.remove_prefix(stem.size());
  if (!name.starts_with("_KS")) return std::nullopt;
  name.remove_prefix(3);
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + digits, n);
  // A number too large for 32 bits, such as 4294967296, sets ec to an error instead of wrapping to
  // a small value.
  if (ec != std::errc() || end != name.data() + digits) return std::nullopt;
  return Numbered{n, name.substr(digits)};
}

std::uint32_t highest_matching(const std::filesystem::path& folder, std::string_view stem, bool any_extension) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint32_t highest = 0;
  // A listing that breaks off midway leaves the highest number seen so far; next_free still checks
  // its candidates by name.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string entry = text::path_key_text(it->path().filename());
    // Nine bytes are the leading dot plus the eight of kPartSuffix. A file called just ".ks-part"
    // passes the other two tests, and without the length check the subtraction below would wrap.
    if (entry.size() >= 9 && entry.starts_with('.') && entry.ends_with(kPartSuffix))
      entry = entry.substr(1, entry.size() - 1 - kPartSuffix.size());
    const auto found = numbered(entry, stem);
    if (!found) continue;
    // The rest decides whether the file belongs to this stem: for "Door", the name
    // "Door_KS2_KS005.wav" parses as number 2 with the rest "_KS005.wav" and is not counted.
    // "Door_KS004.wav.bak" counts only with any_extension.
    const bool counts = any_extension ? (found->rest.empty() || found->rest.starts_with('.')) : found->rest == ".wav";
    if (counts) highest = std::max(highest, found->n);
  }
  return highest;
}

}  // namespace

std::string sanitize_stem(std::string_view name) {
  std::string_view stem = path_stem(name);
  if (!text::is_valid_utf8(stem)) stem = name;
  const std::string nfc = text::to_nfc(stem);

  std::u32string chars;
  // The loop has no step of its own: next_code_point moves pos past the character it returns.
  for (std::size_t pos = 0; pos < nfc.size();) {
    const char32_t c = text::next_code_point(nfc, pos);
    chars.push_back(replaced(c) ? U'_' : c);
  }
  // Trimming follows the replacement, so an underscore that stands for a replaced character stays:
  // " :Kick. " becomes "_Kick".
  std::size_t first = 0, last = chars.size();
  while (first < last && trimmed(chars[first])) ++first;
  while (last > first && trimmed(chars[last - 1])) --last;
  last = std::min(last, first + kMaxStemChars);

  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    std::string one;
    text::append_utf8(one, chars[i]);
    // Stopping at the first character that doesn't fit keeps the result an unbroken start of the
    // stem. With four-byte characters, 58 fill the 232 bytes exactly and the 59th ends the loop,
    // well before the limit of 120.
    if (out.size() + one.size() > kMaxStemBytes) break;
    out += one;
  }
  return out.empty() ? std::string("sound") : out;
}

std::string final_name(std::string_view stem, std::uint32_t n, std::string_view ext) {
  return fmt::format("{}_KS{:03}.{}", stem, n, ext);
}

std::filesystem::path part_path(const std::filesystem::path& final_path) {
  return final_path.parent_path() / ("." + final_path.filename().native() + std::string(kPartSuffix));
}

bool name_taken(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  // A failed query reads as free, so a name from next_free is only a candidate and the file must
  // still be created exclusively.
  return !ec && std::filesystem::exists(status);
}

std::uint32_t highest_index(const std::filesystem::path& folder, std::string_view stem) {
  return highest_matching(folder, stem, false);
}

std::uint32_t highest_index_any_extension(const std::filesystem::path& folder, std::string_view stem) {
  return highest_matching(folder, stem, true);
}

std::expected<FreeName, SpotError> next_free(const std::filesystem::path& folder, std::string_view name,
                                             std::uint32_t after) {
  const std::string stem = sanitize_stem(name);
  const std::uint32_t highest = std::max(highest_index(folder, stem), after);
  // Counting in 64 bits matters when the folder holds number 4294967295: one more would wrap to 0
  // in 32 bits, while here it lies past kLastIndex and the call ends in the error.
  for (std::uint64_t n = std::uint64_t{highest} + 1; n <= kLastIndex; ++n) {
    auto final_path = folder / final_name(stem, static_cast<std::uint32_t>(n), "wav");
    auto part = part_path(final_path);
    // The scan compares stems byte for byte, but a file system may ignore case, and a file may
    // have appeared since the scan; asking for the exact names catches both.
    if (!name_taken(final_path) && !name_taken(part))
      return FreeName{std::move(final_path), std::move(part), static_cast<std::uint32_t>(n)};
  }
  return std::unexpected(SpotError::io(
      fmt::format("в папке {} уже есть рендер «{}» под номером {}", text::path_text(folder), stem, kLastIndex)));
}

}  // namespace ks_spot::naming
