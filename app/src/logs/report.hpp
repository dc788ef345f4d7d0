// logs/report.hpp: the support report that "copy_log" puts on the clipboard: who runs what, then
// the newest log lines (tail_lines), as one text a user pastes into a mail.
#pragma once

#include <span>
#include <string>

#include "platform/desktop.hpp"

namespace kestrun::logging {

// The report's first four lines, each without its label.
struct ReportHeader {
  std::string version;    // the application's version text
  std::string system;     // system_line
  std::string pro_tools;  // support::pro_tools_line
  std::string sdk;        // the scripting SDK's version text
};

// The operating system and the build's architecture: "Debian GNU/Linux 12 (bookworm) (x86_64)";
// a blank system name shows as "?".
[[nodiscard]] std::string system_line(const platform::SystemFacts& facts);

// "Kestrun <version>", the system line, "Pro Tools: …", "PTSL SDK: …", an empty line, then
// "— последние строки журнала (<n>) —" and the n lines, or "(журнал пуст)" for none. Every line
// ends in "\n".
[[nodiscard]] std::string report(const ReportHeader& header, std::span<const std::string> lines);

}  // namespace kestrun::logging
