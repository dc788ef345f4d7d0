// ks_core/text.hpp: the text normal form. Names, glossary words, query words and tags are compared
// only through these, so that composition, letter case and ё/е never make two spellings differ.
// All functions take UTF-8 and return new UTF-8; input that is not valid UTF-8 is first repaired
// as `from_lossy_utf8` does. None fails or keeps state; all are safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ks_core::text {

// Unicode Normalization Form C. Text that passes the quick check (ASCII always does) comes back
// as an unchanged copy without the composition pass.
[[nodiscard]] std::string to_nfc(std::string_view text);

// to_nfc, the full default (untailored) lower-case mapping of the whole text (final sigma and
// U+0130 included), then to_nfc again. ё survives.
[[nodiscard]] std::string fold(std::string_view text);

// fold with every ё (U+0451) read as е (U+0435): the program-wide comparison key.
[[nodiscard]] std::string search_key(std::string_view text);

// The text without leading and trailing Unicode White_Space: a view into `text`.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

// The words of the text (split at Unicode White_Space) joined by single spaces.
[[nodiscard]] std::string collapse_whitespace(std::string_view text);

// Bytes read as UTF-8 with each maximal invalid subpart replaced by one U+FFFD, the way names
// and paths from the file system become text. Valid input comes back unchanged.
[[nodiscard]] std::string from_lossy_utf8(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The display form of a path: its bytes as lossy UTF-8 (not normalised).
[[nodiscard]] std::string path_text(const std::filesystem::path& path);
// A path's text as stored and compared: lossy UTF-8, then NFC.
[[nodiscard]] std::string path_key_text(const std::filesystem::path& path);
// Whether two paths name the same file element by element, as written (the file system is not
// asked): a repeated or trailing separator is no difference; letter case, a leading separator,
// "." and ".." are.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// ASCII-only case steps, for names whose accepted spellings are ASCII (extensions, tag keys,
// CatIDs): other bytes stay as they are, so a non-ASCII look-alike never matches.
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] bool equal_ascii_ci(std::string_view a, std::string_view b) noexcept;
// Whether every byte is ASCII (such a text is valid UTF-8 and NFC already).
[[nodiscard]] bool is_ascii(std::string_view text) noexcept;

// Character classes shared by the tokenisers of the program.
[[nodiscard]] bool is_whitespace(char32_t c) noexcept;    // Unicode White_Space
[[nodiscard]] bool is_alphanumeric(char32_t c) noexcept;  // Alphabetic or Numeric (Nd, Nl, No)
[[nodiscard]] constexpr bool is_cyrillic(char32_t c) noexcept { return c >= 0x0400 && c <= 0x052F; }
[[nodiscard]] bool has_cyrillic(std::string_view text) noexcept;
// Control characters: C0 (U+0000-U+001F), DEL (U+007F) and C1 (U+0080-U+009F). Names, links and
// texts that reach other programs refuse or replace these.
[[nodiscard]] constexpr bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// Whether the text holds a control character not in `allowed`. C1 counts only as a UTF-8
// sequence (C2 80-C2 9F); a stray byte 80-9F is invalid UTF-8, not a control.
[[nodiscard]] bool has_control(std::string_view text, std::u32string_view allowed = {}) noexcept;

// Decodes the code point starting at `pos` of valid UTF-8 and advances `pos` past it.
// Invalid bytes decode as U+FFFD, one byte at a time.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;
void append_utf8(std::string& out, char32_t c);

}  // namespace ks_core::text
