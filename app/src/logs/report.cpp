/*
 * Assembles the support report as one string from values passed in, reading no log file or program
 * state itself.
 */
#include "logs/report.hpp"

#include "ks_core/text.hpp"

namespace kestrun::logging {

std::string system_line(const platform::SystemFacts& facts) {
  // Trimming serves only the blank test; a name with outer spaces is printed untrimmed.
  const bool blank = ks_core::text::trim(facts.os).empty();
  return (blank ? std::string("?") : facts.os) + " (" + facts.arch + ")";
}

std::string report(const ReportHeader& header, std::span<const std::string> lines) {
  std::string out = "Kestrun " + header.version + "\n";
  out += header.system + "\n";
  out += "Pro Tools: " + header.pro_tools + "\n";
  out += "PTSL SDK: " + header.sdk + "\n";
  out += "\n";
  // Returning here keeps a heading with a count of 0 from appearing.
  if (lines.empty()) return out + "(журнал пуст)\n";
  out += "— последние строки журнала (" + std::to_string(lines.size()) + ") —\n";
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace kestrun::logging
