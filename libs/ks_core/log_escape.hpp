// ks_core/log_escape.hpp: how outside text (file names, tags, replies) stands in a log line, so
// that it can neither end the line nor reach a terminal as a control sequence. format_full writes
// the message, field names and values this way, and a value holding a space, "=" or a quote is
// then quoted: key="SFX Drive", with \" and \\ inside. The crash line escapes its texts the same.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ks_core::log {

// "\\" for a backslash, "\n" for a line feed and "\xHH" (lower-case hex) for each byte of another
// C0 control, of DEL, of a C1 control (U+0080–U+009F: both of its UTF-8 bytes, so that each escape
// stands for one byte), of a bidirectional embedding, override or isolate (U+202A–U+202E,
// U+2066–U+2069) and of the line and paragraph separators (U+2028, U+2029), which would reorder or
// break the line on screen, and for each byte that is not part of valid UTF-8. Other characters
// stay as they are. Reversible: unescaping gives the original bytes back.
[[nodiscard]] std::string escape(std::string_view text);

// escape() into a fixed buffer: the escaped form of as much of `text` as fits, never a partial
// escape or character; returns the bytes written. Allocates nothing, so a crash handler may call it.
std::size_t escape_into(std::span<char> out, std::string_view text) noexcept;

}  // namespace ks_core::log
