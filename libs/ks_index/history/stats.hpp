// ks_index/history/stats.hpp: the day counters (one row of six counters per local calendar day, bumped by
// the history writer and never read back by the program) and the two conversions between a
// moment and its local calendar day.
//
// Moments are signed milliseconds since the Unix epoch; the local calendar is the machine's time
// zone (TZ, else the system zone) as the C library reports it at the moment of the call, its
// daylight-saving rules included.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ks_index/catalogue/error.hpp"

namespace ks_sqlite {
class Connection;
}  // namespace ks_sqlite

namespace ks_index::stats {

// The six counters, each one column of `stats_days`.
enum class DayCounter {
  spots_sync,    // spots placed at a position (any kind but "fill")
  spots_fill,    // fills without the repeat flag
  spots_repeat,  // fills made of repeated copies
  exports,
  heard,     // sounds heard for the first time that day
  searches,  // searches that started a new history entry
};

// "spots_sync", "spots_fill", "spots_repeat", "exports", "heard", "searches".
[[nodiscard]] std::string_view column_name(DayCounter counter) noexcept;

// The local date of the moment as "%Y-%m-%d" (years outside 0..9999 carry a sign and at least
// four digits). A moment whose date falls outside the calendar (about ±262,000 years) gives
// "1970-01-01".
[[nodiscard]] std::string day_of(std::int64_t at_ms);

// The moment of the local midnight that begins the local day of `at_ms`. When that midnight
// occurs twice (clocks set back across it) the earlier; when it does not exist (clocks set
// forward across it), or the date is outside the calendar, `at_ms` itself.
[[nodiscard]] std::int64_t day_start(std::int64_t at_ms);

// Adds one to the counter in the row of the moment's local day (day_of), creating the row.
[[nodiscard]] std::expected<void, IndexError> bump(ks_sqlite::Connection& conn, std::int64_t at_ms, DayCounter counter);

}  // namespace ks_index::stats
