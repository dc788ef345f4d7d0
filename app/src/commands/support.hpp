// commands/support.hpp: the support commands: "copy_log" (the support report on the clipboard),
// "open_logs_folder" (the data folder's "logs" in the file manager) and "open_url" (a web or mail
// address in the desktop's default program, only when it passes `is_openable_url`). The report
// and the folder work run on the blocking pool through support::blocking.
#pragma once

#include <string_view>

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

// The addresses the page may open: "http://" or "https://" (any letter case) with no white space
// (Unicode White_Space) and no control character (Cc) anywhere, or "mailto:" with exactly one "@"
// between two non-empty parts of ASCII letters, digits, "+", "-", "." and "_". Anything shorter
// than 7 bytes, any other scheme and any text that is not UTF-8 is refused.
[[nodiscard]] bool is_openable_url(std::string_view url);

void register_support_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
