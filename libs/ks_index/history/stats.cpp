#include "ks_index/history/stats.hpp"

#include <ctime>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "ks_index/catalogue/statement.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::stats {
namespace {

constexpr std::int64_t kMsPerSecond = 1000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kDaysFrom0001 = 719'163;  // days from 0001-01-01 to 1970-01-01
// The calendar's range, as far as a local date is ever formatted.
constexpr std::int64_t kMinYear = -262'143, kMaxYear = 262'142;

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct Date {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

Date civil_from_days(std::int64_t z) noexcept {
  z += 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Date{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Whole seconds of the moment, when its date is inside the calendar.
std::optional<std::int64_t> seconds_in_range(std::int64_t at_ms) noexcept {
  const std::int64_t secs = floor_div(at_ms, kMsPerSecond);
  const std::int64_t days = floor_div(secs, kSecondsPerDay);
  const std::int64_t ce = days + kDaysFrom0001;
  if (ce < std::numeric_limits<std::int32_t>::min() || ce > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  const Date utc = civil_from_days(days);
  // A day either side, since the local date may differ from the UTC one.
  if (utc.year <= kMinYear || utc.year >= kMaxYear) return std::nullopt;
  return secs;
}

// Local broken-down time of a Unix second, re-reading the zone so a changed TZ takes effect.
std::optional<std::tm> local_time(std::int64_t secs) noexcept {
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

Date date_of(const std::tm& tm) noexcept {
  return Date{static_cast<std::int64_t>(tm.tm_year) + 1900, static_cast<unsigned>(tm.tm_mon + 1),
              static_cast<unsigned>(tm.tm_mday)};
}

std::string format_date(const Date& d) {
  if (d.year >= 0 && d.year <= 9999) return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  return fmt::format("{:+05}-{:02}-{:02}", d.year, d.month, d.day);
}

}  // namespace

std::string_view column_name(DayCounter counter) noexcept {
  switch (counter) {
    case DayCounter::spots_sync: return "spots_sync";
    case DayCounter::spots_fill: return "spots_fill";
    case DayCounter::spots_repeat: return "spots_repeat";
    case DayCounter::exports: return "exports";
    case DayCounter::heard: return "heard";
    case DayCounter::searches: return "searches";
  }
  return "searches";
}

std::string day_of(std::int64_t at_ms) {
  const auto secs = seconds_in_range(at_ms);
  if (!secs) return "1970-01-01";
  tzset();
  const auto tm = local_time(*secs);
  if (!tm) return "1970-01-01";
  return format_date(date_of(*tm));
}

std::int64_t day_start(std::int64_t at_ms) {
  const auto secs = seconds_in_range(at_ms);
  if (!secs) return at_ms;
  tzset();
  const auto tm = local_time(*secs);
  if (!tm) return at_ms;
  const Date local = date_of(*tm);
  // The local midnight read as if it were UTC; an instant showing that wall time lies `offset`
  // before it, for an offset in force at that instant. Offsets are sampled a day either side,
  // which covers a change of the zone's offset across the midnight.
  const std::int64_t wall = days_from_civil(local.year, local.month, local.day) * kSecondsPerDay;
  std::optional<std::int64_t> earliest;
  for (const std::int64_t probe : {wall - kSecondsPerDay, wall, wall + kSecondsPerDay}) {
    const auto around = local_time(probe);
    if (!around) continue;
    const std::int64_t candidate = wall - around->tm_gmtoff;
    const auto shown = local_time(candidate);
    if (!shown || shown->tm_hour != 0 || shown->tm_min != 0 || shown->tm_sec != 0) continue;
    const Date d = date_of(*shown);
    if (d.year != local.year || d.month != local.month || d.day != local.day) continue;
    if (!earliest || candidate < *earliest) earliest = candidate;
  }
  if (!earliest) return at_ms;
  return *earliest * kMsPerSecond;
}

std::expected<void, IndexError> bump(ks_sqlite::Connection& conn, std::int64_t at_ms, DayCounter counter) {
  const std::string_view column = column_name(counter);
  // One statement text per counter, so each stays in the statement cache.
  const std::string sql = fmt::format(
      "INSERT INTO stats_days (day, {0}) VALUES (?1, 1)\n                 ON CONFLICT(day) DO UPDATE SET {0} = {0} + 1",
      column);
  const auto done = statement::execute(conn, sql, day_of(at_ms));
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace ks_index::stats
