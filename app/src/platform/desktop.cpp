/*
 * Works out the user's folders from environment values, and rewrites link targets into one fixed
 * form or refuses them. The folder lookups read the environment through the EnvLookup they are
 * given, and share key_value and unquote with pretty_name for files of KEY=value lines.
 * normalised_address first refuses white space and control characters, then passes the rest to
 * web_address or mail_address by scheme. Both build their result anew from the parts they
 * accepted, and one malformed part makes the whole answer none. No state is kept between calls.
 */
#include "platform/desktop.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "ks_core/text.hpp"

namespace kestrun::platform {

namespace {

// A variable set to nothing counts as unset, so callers may look at front() of the result without
// a test of their own.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A folder that cannot be examined counts as absent; the error_code form keeps the lookup from
// throwing.
bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// One shell-style value of a key file: "…" with backslash escapes, '…' as is, or bare.
std::string unquote(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  // The length test keeps a lone quote character from being taken for both the opening and the
  // closing one.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Skips the backslash and keeps the character after it, whichever that is: \$ gives $. A
      // backslash in last place has nothing to escape and stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

// Goes line by line and returns the first match. The "=" must follow the key at once, so a longer
// key that starts with the same letters does not match, nor does a line commented out with "#".
// Empty text gives none.
std::optional<std::string> key_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return unquote(line.substr(key.size() + 1));
    // When the last line has no newline, end is text.size() and this step puts start past it,
    // which ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

// --- addresses ---

constexpr char kHex[] = "0123456789ABCDEF";

bool starts_with_ci(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && ks_core::text::equal_ascii_ci(text.substr(0, prefix.size()), prefix);
}

// Covers ASCII only, whatever the locale, which std::isalnum does not promise.
bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_unreserved(unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes an unsigned char because a signed one from 0x80 up would turn into a negative index for
// kHex. Byte 0xE9 gives "%E9".
void percent_encode(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// Valid UTF-8 without white space and without control characters.
bool is_clean(std::string_view text) {
  // Validity comes first, so the loop below decodes only well-formed text; next_code_point moves
  // pos on, which is why the loop has no step of its own.
  if (!ks_core::text::is_valid_utf8(text) || ks_core::text::has_control(text)) return false;
  for (std::size_t pos = 0; pos < text.size();)
    if (ks_core::text::is_whitespace(ks_core::text::next_code_point(text, pos))) return false;
  return true;
}

// A path, query or fragment: what URLs allow there stays, escapes stay (in upper case), any other
// byte is encoded. None for a "%" without two hex digits after it.
std::optional<std::string> url_part(std::string_view part, std::string_view also_allowed) {
  std::string out;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    if (c == '%') {
      // Both digits must lie inside the part, so a "%" among the last two bytes is refused.
      if (i + 2 >= part.size() || hex_value(part[i + 1]) < 0 || hex_value(part[i + 2]) < 0) return std::nullopt;
      // The escape is copied, not decoded, so an escaped slash cannot become a path separator:
      // "é%2f" comes out as "%C3%A9%2F".
      out += '%';
      out += kHex[hex_value(part[i + 1])];
      out += kHex[hex_value(part[i + 2])];
      i += 2;
    } else if (is_unreserved(c) || is_sub_delim(c) ||
               also_allowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      percent_encode(out, c);
    }
  }
  return out;
}

// A host name in lower case: ASCII letters, digits, "-" and ".", and non-ASCII text (the whole
// target is already valid UTF-8), with at least one letter or digit.
std::optional<std::string> host_name(std::string_view host) {
  std::string out;
  bool named = false;
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    // Punctuation alone does not name a host, so ".." is refused. Any other ASCII character, such
    // as "%", "_" or a backslash, refuses the host at once.
    if (c >= 0x80 || is_alnum(c)) named = true;
    else if (c != '-' && c != '.') return std::nullopt;
    out += ks_core::text::ascii_lower(ch);
  }
  if (!named) return std::nullopt;
  return out;
}

// scheme "://" already taken off `rest`.
std::optional<std::string> web_address(std::string_view scheme, std::string_view rest) {
  // The authority ends at the first of the three marks, or with the text when there is none;
  // "example.com?x" is therefore a host with a query and no path.
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  // A user part ("https://bank.example@elsewhere.example") only serves to mislead.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string host;
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    // Asks for at least two characters between the brackets. The shortest address, "[::]", has its
    // closing bracket at index 3.
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    const std::string_view inside = authority.substr(1, close - 1);
    if (inside.find(':') == std::string_view::npos ||
        inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return std::nullopt;
    // Appended, not "[" + text + "]": g++ 12 at -O3 takes that for an overlapping copy.
    host = '[';
    host += ks_core::text::ascii_lower(inside);
    host += ']';
    // After the bracket only a port may follow. The colons inside the brackets belong to the
    // address, which is why this branch looks for the port separately.
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    auto name = host_name(authority.substr(0, colon));
    if (!name) return std::nullopt;
    host = std::move(*name);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
  }

  std::string out = std::string(scheme) + "://" + host;
  if (has_port) {
    // Five digits at most keep the number within unsigned, so the result of from_chars need not be
    // looked at; 99999 still parses and fails the range test below. A colon with no digits is
    // refused.
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    unsigned port = 0;
    (void)std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);  // digits only, at most 5
    if (port == 0 || port > 65535) return std::nullopt;
    // Written back from the number, so leading zeros go: "00080" becomes ":80".
    out += ':' + std::to_string(port);
  }

  std::string_view tail = rest.substr(authority_end);
  // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to the
  // fragment. "/a?b#c?d" splits into path "/a", query "b" and fragment "c?d".
  const std::size_t hash = tail.find('#');
  const std::string_view before_fragment = tail.substr(0, hash);
  const std::size_t question = before_fragment.find('?');
  auto path = url_part(before_fragment.substr(0, question), "/:@");
  if (!path) return std::nullopt;
  out += *path;
  // Tests the position, not the length, so a bare "?" with nothing after it is kept.
  if (question != std::string_view::npos) {
    auto query = url_part(before_fragment.substr(question + 1), "/?:@");
    if (!query) return std::nullopt;
    out += '?' + *query;
  }
  if (hash != std::string_view::npos) {
    auto fragment = url_part(tail.substr(hash + 1), "/?:@");
    if (!fragment) return std::nullopt;
    out += '#' + *fragment;
  }
  return out;
}

// The bytes an escaped text stands for; none for a malformed escape or text that is not UTF-8.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
    i += 2;
  }
  // Checked on the result, since escapes can spell bytes that are no valid text even when the
  // target itself was valid. A "+" is left as it is and does not become a space.
  if (!ks_core::text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Every byte but unreserved ones encoded.
std::string mail_encoded(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    if (is_unreserved(static_cast<unsigned char>(ch))) out += ch;
    else percent_encode(out, static_cast<unsigned char>(ch));
  }
  return out;
}

// The mail address: one local part of address characters, "@", one host name.
bool is_mail_address(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == 0 || at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view local = address.substr(0, at);
  for (const char ch : local) {
    const auto c = static_cast<unsigned char>(ch);
    // A "?" can get here only as "%3F", because mail_address cuts at the first plain one;
    // mail_encoded escapes it again on the way out.
    if (c < 0x80 && !is_alnum(c) && std::string_view("!#$%&'*+-/=?^_`{|}~.").find(ch) == std::string_view::npos)
      return false;
  }
  // The loop lets every byte from 0x80 up through, so is_clean looks at the decoded address by
  // code point. The earlier check in normalised_address saw only the escaped form.
  return is_clean(address) && host_name(address.substr(at + 1)).has_value();
}

// "mailto:" already taken off `rest`.
std::optional<std::string> mail_address(std::string_view rest) {
  // Split before decoding, so an escaped "?" or "&" stays part of its value and does not start a
  // new field. The same order holds for the fields below.
  const std::size_t question = rest.find('?');
  auto address = percent_decoded(rest.substr(0, question));
  if (!address || !is_mail_address(*address)) return std::nullopt;
  const std::size_t at = address->find('@');
  // Only the host is put in lower case; the local part keeps its letters. The dereference of
  // host_name is covered by is_mail_address, which has just accepted the same host.
  std::string out = "mailto:" + mail_encoded(std::string_view(*address).substr(0, at)) + "@" +
                    mail_encoded(*host_name(std::string_view(*address).substr(at + 1)));

  std::optional<std::string> subject;
  std::optional<std::string> body;
  std::string_view fields = question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
  while (!fields.empty()) {
    const std::size_t amp = fields.find('&');
    const std::string_view field = fields.substr(0, amp);
    fields = amp == std::string_view::npos ? std::string_view{} : fields.substr(amp + 1);
    const std::size_t eq = field.find('=');
    auto name = percent_decoded(field.substr(0, eq));
    auto value = percent_decoded(eq == std::string_view::npos ? std::string_view{} : field.substr(eq + 1));
    // Applies to fields that are dropped later as well: a malformed escape in any of them refuses
    // the whole address.
    if (!name || !value) return std::nullopt;
    // A subject is one line; a body may have lines and tabs. Decoded white space is kept.
    if (ks_core::text::equal_ascii_ci(*name, "subject") && !subject) {
      // An escaped line break passes the check on the raw target and shows up only after decoding,
      // so control characters are looked for again here.
      if (ks_core::text::has_control(*value)) return std::nullopt;
      subject = std::move(*value);
    } else if (ks_core::text::equal_ascii_ci(*name, "body") && !body) {
      // Fields other than subject and body, and repeats of these two, match neither branch and are
      // left out of the result.
      if (ks_core::text::has_control(*value, U"\t\r\n")) return std::nullopt;
      body = std::move(*value);
    }
  }
  char separator = '?';
  for (const auto& [key, value] : {std::pair{"subject", &subject}, std::pair{"body", &body}}) {
    if (!*value) continue;
    out += separator;
    out += key;
    out += '=';
    out += mail_encoded(**value);
    separator = '&';
  }
  return out;
}

}  // namespace

std::string DesktopError::display() const {
  switch (kind) {
    case Kind::open_failed: return program + " не запустился: " + detail;
    case Kind::clipboard: return "буфер обмена: " + program + ": " + detail;
  }
  // Reached only by a kind outside the two enumerators.
  return detail;
}

std::filesystem::path app_folder_for(const EnvLookup& env) {
  // The XDG rules ignore a relative XDG_DATA_HOME; a relative HOME would move the data with the
  // working folder.
  if (auto data = non_empty(env, "XDG_DATA_HOME"); data && data->front() == '/')
    return std::filesystem::path(*data) / "kestrun";
  if (auto home = non_empty(env, "HOME"); home && home->front() == '/')
    return std::filesystem::path(*home) / ".local" / "share" / "kestrun";
  // With neither variable usable, the result is the working folder.
  return ".";
}

std::optional<std::filesystem::path> documents_folder_for(const EnvLookup& env) {
  const auto home = non_empty(env, "HOME");
  std::filesystem::path config;
  if (auto c = non_empty(env, "XDG_CONFIG_HOME"); c && c->front() == '/') config = *c;
  else if (home) config = std::filesystem::path(*home) / ".config";
  if (!config.empty()) {
    // A file that cannot be opened reads as empty text, so the lookup finds no key and goes on to
    // the fallback.
    std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto dir = key_value(text, "XDG_DOCUMENTS_DIR")) {
      // Only "$HOME/…" and absolute paths are valid there; the home folder itself means "none set".
      std::optional<std::filesystem::path> chosen;
      // substr(6) drops the slash along with "$HOME", because joining a path that starts with "/"
      // would discard the home folder.
      if (dir->starts_with("$HOME/") && home) chosen = std::filesystem::path(*home) / dir->substr(6);
      else if (!dir->empty() && dir->front() == '/') chosen = std::filesystem::path(*dir);
      // Appending "" gives both sides a trailing slash, so "/home/u" and "/home/u/" compare equal.
      // A value of "$HOME/" is thus recognised as the home folder and passed over.
      if (chosen &&
          (!home || (*chosen / "").lexically_normal() != (std::filesystem::path(*home) / "").lexically_normal()))
        return chosen;
    }
  }
  // The fallback must exist, whereas a folder named in user-dirs.dirs is returned without looking
  // for it.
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

// Looks at the scheme alone, so a true here does not mean normalised_address accepts the target:
// "http:example.com" passes this test and gives none there for want of "//".
bool has_address_scheme(std::string_view target) noexcept {
  return starts_with_ci(target, "http:") || starts_with_ci(target, "https:") || starts_with_ci(target, "mailto:");
}

std::optional<std::string> normalised_address(std::string_view target) {
  // Must come before the split by scheme: host_name lets bytes from 0x80 up through and relies on
  // the text being valid UTF-8.
  if (!is_clean(target)) return std::nullopt;
  if (starts_with_ci(target, "mailto:")) return mail_address(target.substr(7));
  if (starts_with_ci(target, "https://")) return web_address("https", target.substr(8));
  if (starts_with_ci(target, "http://")) return web_address("http", target.substr(7));
  return std::nullopt;
}

}  // namespace kestrun::platform
