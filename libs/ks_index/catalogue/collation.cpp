#include "ks_index/catalogue/collation.hpp"

#include <array>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "ks_core/text.hpp"

namespace ks_index::db {
namespace {

using ks_core::text::next_code_point;

constexpr char32_t kAbandon = 0;  // marks a character the in-place path cannot map

constexpr char32_t kYo = 0x0451, kYe = 0x0435;
constexpr char32_t kFirstSlow = 0x0530;  // cased letters from here on always take the slow path

// Lower-case forms of U+0080..U+052F as the full default mapping gives them for the character
// alone, or kAbandon where that is not one character (U+0130) or depends on the neighbours
// (U+03A3, capital sigma, which becomes final sigma at the end of a word).
struct LowerTable {
  std::array<char32_t, kFirstSlow - 0x80> map{};
  LowerTable() {
    for (char32_t c = 0x80; c < kFirstSlow; ++c) {
      UChar src[2];
      int32_t n = 0;
      U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
      UChar dst[8];
      UErrorCode status = U_ZERO_ERROR;
      const int32_t len = u_strToLower(dst, 8, src, n, "", &status);
      char32_t out = kAbandon;
      if (U_SUCCESS(status) && u_countChar32(dst, len) == 1) {
        UChar32 lc = 0;
        int32_t i = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"  // inside ICU's macro
        U16_NEXT(dst, i, len, lc);
#pragma GCC diagnostic pop
        out = static_cast<char32_t>(lc);
      }
      if (c == 0x03A3) out = kAbandon;
      if (out == kYo) out = kYe;
      map[c - 0x80] = out;
    }
  }
};

const LowerTable& lower_table() {
  static const LowerTable table;
  return table;
}

char32_t map_char(char32_t c, const LowerTable& table) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (c < kFirstSlow) return table.map[c - 0x80];
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED)) return kAbandon;
  const auto lc = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return lc == kYo ? kYe : lc;
}

bool is_ascii(std::string_view s) noexcept {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The NFC quick check answering a definite yes (canonical order kept, no character that is not
// or might not be allowed in NFC).
bool nfc_quick_yes(std::string_view s) noexcept {
  if (!ks_core::text::is_valid_utf8(s)) return false;
  std::size_t pos = 0;
  std::uint8_t last_ccc = 0;
  while (pos < s.size()) {
    const char32_t c = next_code_point(s, pos);
    if (c < 0x300) {
      last_ccc = 0;
      continue;
    }
    const auto cp = static_cast<UChar32>(c);
    const std::uint8_t ccc = u_getCombiningClass(cp);
    if (ccc != 0 && last_ccc > ccc) return false;
    if (u_getIntPropertyValue(cp, UCHAR_NFC_QUICK_CHECK) != UNORM_YES) return false;
    last_ccc = ccc;
  }
  return true;
}

std::strong_ordering bytes(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

std::optional<std::strong_ordering> compare_fast(std::string_view a, std::string_view b) noexcept {
  if (!(is_ascii(a) && is_ascii(b)) && !(nfc_quick_yes(a) && nfc_quick_yes(b))) return std::nullopt;
  const LowerTable& table = lower_table();
  std::size_t i = 0, j = 0;
  while (true) {
    const bool a_done = i == a.size(), b_done = j == b.size();
    if (a_done || b_done) {
      if (a_done && b_done) return bytes(a, b);
      return a_done ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    const char32_t ma = map_char(next_code_point(a, i), table);
    const char32_t mb = map_char(next_code_point(b, j), table);
    if (ma == kAbandon || mb == kAbandon) return std::nullopt;
    if (ma != mb) return ma < mb ? std::strong_ordering::less : std::strong_ordering::greater;
  }
}

std::strong_ordering compare_built(std::string_view key_a, std::string_view a, std::string_view key_b,
                                   std::string_view b) noexcept {
  const auto order = bytes(key_a, key_b);
  return order != 0 ? order : bytes(a, b);
}

std::strong_ordering compare_keys(std::string_view a, std::string_view b) {
  return compare_built(ks_core::text::search_key(a), a, ks_core::text::search_key(b), b);
}

std::strong_ordering compare(std::string_view a, std::string_view b) {
  if (const auto fast = compare_fast(a, b)) return *fast;
  return compare_keys(a, b);
}

}  // namespace ks_index::db
