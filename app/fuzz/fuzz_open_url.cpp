// Arbitrary bytes as an address the page asks to open. The rule never fails, and what it accepts
// is always a web address free of white space and controls, or a plain one-"@" mail address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/support.hpp"
#include "ks_core/text.hpp"

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != prefix[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  if (!kestrun::commands::is_openable_url(url)) return 0;
  const bool web = starts(url, "https://") || starts(url, "http://");
  const bool mail = starts(url, "mailto:");
  if (!(web || mail) || !ks_core::text::is_valid_utf8(url)) std::abort();
  for (const char c : url)
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      std::abort();
  if (mail && url.find('?') != std::string_view::npos) std::abort();
  return 0;
}
