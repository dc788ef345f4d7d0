/*
 * Recognises daily log files by name and deletes those that have passed the keeping period. Dates
 * are parsed strictly, because a name that is accepted here makes a file eligible for deletion.
 * Candidates are gathered first and removed afterwards, and a failure costs at most the file or
 * the rest of the listing it concerns.
 */
#include "logs/log_rotation.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_core/text.hpp"

namespace kestrun::log_rotation {
namespace {

namespace fs = std::filesystem;
namespace log = ks_core::log;
using namespace std::chrono;

constexpr std::string_view kTarget = "kestrun::log_rotation";
constexpr std::string_view kPrefix = "kestrun.log.";

// Has no overflow check: the callers pass two or four characters, so 9999 is the largest result.
// Signs and spaces are refused.
std::optional<int> digits(std::string_view s) {
  int v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<year_month_day> log_file_date(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  // Ten characters of date plus four of ".txt" make 14; the suffix comes off only at exactly that
  // length.
  if (rest.size() == 14 && rest.ends_with(".txt")) rest.remove_suffix(4);
  if (rest.size() != 10 || rest[4] != '-' || rest[7] != '-') return std::nullopt;
  const auto y = digits(rest.substr(0, 4));
  const auto m = digits(rest.substr(5, 2));
  const auto d = digits(rest.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
  // The digits may still name no real day: 2026-02-30 parses and is refused here.
  if (!date.ok()) return std::nullopt;
  return date;
}

std::string log_file_name(year_month_day date) {
  return fmt::format("kestrun.log.{:04}-{:02}-{:02}.txt", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (const char c : ks_core::text::path_text(path)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::uint64_t rotate_logs(const fs::path& logs_dir, year_month_day today) {
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) {
    log::warn(kTarget, fmt::format("ротация логов: папка {} не читается ({})", quoted(logs_dir), ec.message()));
    return 0;
  }
  // With today 2026-12-13 and five days kept, the cutoff is 2026-12-09: that file stays, the one
  // of 2026-12-08 goes.
  const sys_days cutoff = sys_days(today) - days(kKeepDays - 1);
  // Deleting waits until the listing is finished, since removing entries during the iteration
  // leaves it unspecified what the iterator still sees.
  std::vector<fs::path> old;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the rest of the listing cannot be read: keep what was found
    const auto& entry = *it;
    std::error_code type_ec;
    // Links are not followed: a link named like a log file is not ours to delete.
    if (!entry.is_regular_file(type_ec) || type_ec || entry.is_symlink(type_ec)) continue;
    const std::string name = entry.path().filename().native();
    if (!ks_core::text::is_valid_utf8(name)) continue;
    const auto date = log_file_date(name);
    if (date && sys_days(*date) < cutoff) old.push_back(entry.path());
  }
  std::uint64_t removed = 0;
  for (const auto& file : old) {
    std::error_code rm_ec;
    // A file that has vanished meanwhile gives false without an error, so it is neither counted
    // nor warned about.
    if (fs::remove(file, rm_ec)) {
      ++removed;
    } else if (rm_ec) {
      log::warn(kTarget, fmt::format("ротация логов: не удалось удалить {} ({})",
                                     ks_core::text::path_text(file.filename()), rm_ec.message()));
    }
  }
  if (removed > 0)
    log::info(kTarget, "ротация логов: старые файлы удалены", {{"removed", removed}, {"keep_days", kKeepDays}});
  return removed;
}

}  // namespace kestrun::log_rotation
