// logs/log_rotation.hpp: the daily log files of the logs folder and the deletion of old ones at
// start-up. A daily file is "kestrun.log.YYYY-MM-DD.txt" (the UTC date of its lines); files of the
// older naming without ".txt" count as daily files too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::log_rotation {

// Daily files dated today and the four days before it remain.
inline constexpr int kKeepDays = 5;

// The date of a daily file name: "kestrun.log." followed by a calendar date as YYYY-MM-DD and
// optionally ".txt". None for every other name, a date that does not exist included
// ("kestrun.log.2026-13-40.txt").
[[nodiscard]] std::optional<std::chrono::year_month_day> log_file_date(std::string_view name);

// "kestrun.log.2026-12-13.txt".
[[nodiscard]] std::string log_file_name(std::chrono::year_month_day date);

// A path for a log message: in double quotes, with `"` and `\` escaped.
[[nodiscard]] std::string quoted(const std::filesystem::path& path);

// Deletes the daily files of `logs_dir` dated before today minus four days (`today` is the local
// calendar date) and returns how many were deleted. Only regular files with UTF-8 names are
// considered; other names, folders and links stay. Never fails: an unreadable folder or a file
// that cannot be deleted is a WARN line (target kestrun::log_rotation), and deletions are logged
// as one INFO line.
std::uint64_t rotate_logs(const std::filesystem::path& logs_dir, std::chrono::year_month_day today);

}  // namespace kestrun::log_rotation
