/*
 * Repairs, normalises, lower-cases and classifies UTF-8 text. sequence_length decides what is well
 * formed, and validation, repair and decoding rest on it. The normalising functions first wrap
 * their input in Utf8, so the ICU helpers named _of_valid see only valid bytes. For non-ASCII text
 * a search key passes through repair, NFC, lower case, NFC again and last the ё replacement.
 */
#include "ks_core/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

namespace ks_core::text {

// Empty text counts as ASCII. Bytes are compared unsigned because plain char may be signed and
// then never reaches 0x80.
bool is_ascii(std::string_view s) noexcept {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `i`, or 0 when invalid; `bad` receives the length of
// the maximal subpart to replace (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // A bad lead byte is replaced alone; the loop below raises this when continuation bytes after a
  // good lead were accepted.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only begin overlong forms of ASCII, so they end in the final else along with
  // stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
  else if (b0 == 0xE0) {
    need = 2;
    // E0 80 to E0 9F would be overlong forms of code points below U+0800.
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) need = 2;
  else if (b0 == 0xED) {
    need = 2;
    // ED A0 and up would encode the surrogates U+D800 to U+DFFF.
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    // A lower second byte would be an overlong form of something below U+10000.
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
  else if (b0 == 0xF4) {
    need = 3;
    // Keeps the result at or below U+10FFFF.
    hi = 0x8F;
  } else return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // Text ending in E2 82 stops here with k = 2, so both bytes become one replacement.
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The failing byte is not counted, since it may start a character itself: E2 82 41 gives 2,
      // and the "A" survives.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// Valid UTF-8 for the ICU calls below, copying only when repair is needed.
struct Utf8 {
  std::string repaired;
  // Points at the caller's bytes or at `repaired`, so the input must outlive this object, and a
  // copy's view could still refer to the original's string.
  std::string_view view;
  explicit Utf8(std::string_view in) {
    if (is_valid_utf8(in)) view = in;
    else {
      repaired = from_lossy_utf8(in);
      view = repaired;
    }
  }
};

const icu::Normalizer2& nfc() {
  // Initialised once even when threads race to the first call. ICU owns the instance, so it is not
  // deleted.
  static const icu::Normalizer2* const n = [] {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFCInstance(status);
  }();
  return *n;
}

std::string nfc_of_valid(std::string_view s) {
  if (is_ascii(s)) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  if (nfc().isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  // ICU calls do nothing when handed a failed status, so an error from the check above must not
  // carry over.
  status = U_ZERO_ERROR;
  nfc().normalizeUTF8(0, piece, sink, nullptr, status);
  // `out` may be partly written after a failure, so the input is returned instead.
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

std::string lower_of_valid(std::string_view s) {
  if (is_ascii(s)) {
    return ascii_lower(s);
  }
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale gives the default full mapping: no Turkish or Lithuanian tailoring.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const auto n = sequence_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string from_lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const auto n = sequence_length(bytes, i, bad);
    if (n == 0) {
      out += kReplacement;
      // `bad` is at least 1, so the loop moves on after any invalid byte.
      i += bad;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

std::string to_nfc(std::string_view text) {
  const Utf8 in(text);
  return nfc_of_valid(in.view);
}

std::string fold(std::string_view text) {
  const Utf8 in(text);
  // ASCII stays in NFC when lower-cased, so both composition passes can be skipped.
  if (is_ascii(in.view)) return lower_of_valid(in.view);
  // Composing first gives equivalent spellings the same input to the mapping. The second pass is
  // needed because lower-casing can produce text that is not in NFC.
  return nfc_of_valid(lower_of_valid(nfc_of_valid(in.view)));
}

std::string search_key(std::string_view text) {
  std::string folded = fold(text);
  constexpr std::string_view yo = "\xD1\x91", ye = "\xD0\xB5";  // ё, е
  // fold has already lowered Ё and composed е with U+0308, so one byte pair finds these spellings
  // too. D1 is a lead byte, so a match cannot begin inside another character.
  auto at = folded.find(yo);
  if (at == std::string::npos) return folded;
  // Same length in UTF-8, so replace in place.
  for (; at != std::string::npos; at = folded.find(yo, at + 2)) folded.replace(at, 2, ye);
  return folded;
}

std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // Decoding advances a copy, so that `begin` stays on the first character that is kept.
    std::size_t next = begin;
    if (!is_whitespace(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;  // one past the last character that is not whitespace
  // Scans forward because the decoder only runs that way. For "a b " `end` becomes 1, then 3, and
  // the last blank leaves it there. Text of blanks alone skips this loop and gives an empty view.
  for (std::size_t pos = begin; pos < text.size();)
    if (!is_whitespace(next_code_point(text, pos))) end = pos;
  return text.substr(begin, end - begin);
}

std::string collapse_whitespace(std::string_view text) {
  const Utf8 in(text);
  const std::string_view s = in.view;
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(s, pos);
    if (is_whitespace(c)) {
      // Leading blanks find `out` empty and add nothing; trailing ones stay pending and are
      // dropped. "  a  b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(s, start, pos - start);
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return from_lossy_utf8(path.native()); }

std::string path_key_text(const std::filesystem::path& path) { return to_nfc(path_text(path)); }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  // Only a trailing separator yields an empty element; both walks step over it.
  auto i = a.begin();
  auto j = b.begin();
  for (;;) {
    while (i != a.end() && i->empty()) ++i;
    while (j != b.end() && j->empty()) ++j;
    // Equal only if both run out together: "/a/" matches "/a", but "/a/b" does not.
    if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
    // As paths, not as text: the root's own element keeps the separators it was written with.
    if (*i != *j) return false;
    ++i;
    ++j;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ascii_ci(std::string_view a, std::string_view b) noexcept {
  // ASCII case steps never change the length, so differing sizes settle it.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_whitespace(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphanumeric(char32_t c) noexcept {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  // Digits are not Alphabetic, so the category is asked too: "5" passes as a decimal digit, "½" as
  // another number.
  const auto cat = u_charType(cp);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

bool has_cyrillic(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size())
    if (is_cyrillic(next_code_point(text, pos))) return true;
  return false;
}

bool has_control(std::string_view text, std::u32string_view allowed) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    // Testing code points instead of bytes keeps the 91 in ё (D1 91) from counting as a C1
    // control.
    const char32_t c = next_code_point(text, pos);
    if (is_control(c) && allowed.find(c) == std::u32string_view::npos) return true;
  }
  return false;
}

char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept {
  // `pos` must be below the size, since this read is unchecked; the callers here test it first.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t bad = 0;
  const auto n = sequence_length(s, pos, bad);
  if (n == 0) {
    // Steps one byte, not `bad`: E2 82 gives two U+FFFD here but one in from_lossy_utf8.
    ++pos;
    return 0xFFFD;
  }
  // The mask strips the length bits from the lead byte. For D1 91, 0x11 shifted by six plus 0x11
  // makes U+0451.
  char32_t c = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  pos += n;
  return c;
}

// Expects a code point that UTF-8 may encode: surrogates and values above U+10FFFF are not checked
// for.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace ks_core::text
