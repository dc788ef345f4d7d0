/*
 * Pins how a millisecond timestamp maps to a local calendar day. day_of gives the date as text,
 * day_start the instant at which that day begins, and bump adds one to a counter in the row of
 * that day. The zone comes from the TZ variable of the process, which ZoneScope sets for one
 * scope, so nothing else in the process may depend on the zone meanwhile.
 */
#include "ks_index/history/stats.hpp"

#include <stdlib.h>
#include <time.h>

#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"

namespace {

using ks_index::stats::day_of;
using ks_index::stats::day_start;
using ks_index::stats::DayCounter;

// Milliseconds of a UTC wall time.
std::int64_t utc(int y, int mon, int d, int h = 0, int min = 0, int s = 0, int ms = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, so expected values don't shift inside a
  // ZoneScope.
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

// Sets TZ for one test and restores the previous zone afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // Copied into a string, because the pointer from getenv may go stale once setenv runs.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ by itself, so the new zone is loaded here.
    tzset();
  }
  // A variable that was absent before is removed and not set to an empty text, which would be a
  // different state.
  ~ZoneScope() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // A copy would restore the zone a second time, possibly in the middle of a later scope.
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> old_;
};

// US Eastern rules moved to midnight: clocks go forward at 00:00 on 2026-03-08, so that day has
// no midnight; they go back at 01:00 (to 00:00) on 2026-11-01, so that midnight occurs twice.
constexpr const char* kEasternMidnight = "EST5EDT,M3.2.0/0,M11.1.0/1";
// The same, but going back at 00:00 to 23:00 of the Saturday: the Sunday's midnight is unique.
constexpr const char* kEasternBackAtMidnight = "EST5EDT,M3.2.0/0,M11.1.0/0";

// Zone texts in POSIX form carry the sign the other way round: "<+03>-3" is three hours ahead of
// UTC, so 21:00 UTC on 7 March is already 00:00 on the 8th. Years above 9999 get a plus sign. Both
// ends of the 64-bit range give 1970-01-01.
TEST(DayOf, LocalDateUnderSeveralZones) {
  struct Case {
    const char* zone;
    std::int64_t at;
    const char* want;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"UTC0", -1, "1969-12-31"},  // floor division: -1 ms is the last millisecond of 1969
      {"<+03>-3", -1, "1970-01-01"},
      {"UTC0", 0, "1970-01-01"},
      {"<+03>-3", utc(2026, 3, 7, 20, 59, 59, 999), "2026-03-07"},
      {"<+03>-3", utc(2026, 3, 7, 21), "2026-03-08"},
      {"<+0530>-5:30", utc(2026, 1, 1, 18, 29, 59, 999), "2026-01-01"},
      {"<+0530>-5:30", utc(2026, 1, 1, 18, 30), "2026-01-02"},
      {"<-10>10", utc(2026, 1, 1, 9, 59), "2025-12-31"},
      {kEasternMidnight, utc(2026, 3, 8, 4, 59, 59, 999), "2026-03-07"},  // 23:59:59.999 EST
      {kEasternMidnight, utc(2026, 3, 8, 5), "2026-03-08"},               // 01:00 EDT
      {kEasternMidnight, utc(2026, 11, 1, 3, 59, 59, 999), "2026-10-31"},
      {kEasternMidnight, utc(2026, 11, 1, 4, 30), "2026-11-01"},        // 00:30 EDT
      {kEasternMidnight, utc(2026, 11, 1, 5, 30), "2026-11-01"},        // 00:30 EST, the second time
      {kEasternBackAtMidnight, utc(2026, 11, 1, 4, 30), "2026-10-31"},  // 23:30 EST again
      {"UTC0", utc(9999, 12, 31, 23, 59, 59), "9999-12-31"},
      {"UTC0", utc(10000, 1, 1), "+10000-01-01"},
      {"UTC0", kMin, "1970-01-01"},
      {"UTC0", kMax, "1970-01-01"},
      {"<+03>-3", kMin, "1970-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " at " << c.at);
    // Lives for one iteration, so the former zone is back before the next case sets its own.
    const ZoneScope zone(c.zone);
    EXPECT_EQ(day_of(c.at), c.want);
  }
}

// On a day without a midnight the input comes back unchanged, and so does a time outside the
// calendar. On a day with two midnights the earlier one counts: 05:30 UTC on 1 November is 00:30
// EST, and the answer is 04:00 UTC, which is 00:00 EDT.
TEST(DayStart, LocalMidnightAndClockChanges) {
  struct Case {
    const char* name;
    const char* zone;
    std::int64_t at;
    std::int64_t want;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t msk_midnight = utc(2026, 3, 6, 21);  // 2026-03-07 00:00 at UTC+3
  const Case cases[] = {
      {"UTC, mid-day", "UTC0", utc(2026, 3, 7, 12, 34, 56, 789), utc(2026, 3, 7)},
      {"UTC, before 1970", "UTC0", -1, utc(1969, 12, 31)},
      {"UTC+3, last millisecond of the day", "<+03>-3", utc(2026, 3, 7, 20, 59, 59, 999), msk_midnight},
      {"a local midnight gives itself", "<+03>-3", msk_midnight, msk_midnight},
      {"UTC+5:30", "<+0530>-5:30", utc(2026, 1, 1, 18, 30), utc(2026, 1, 1, 18, 30)},
      {"forward at midnight: the day before is normal", kEasternMidnight, utc(2026, 3, 7, 17), utc(2026, 3, 7, 5)},
      {"forward at midnight: 01:00 EDT gives itself", kEasternMidnight, utc(2026, 3, 8, 5), utc(2026, 3, 8, 5)},
      {"forward at midnight: noon gives itself", kEasternMidnight, utc(2026, 3, 8, 16, 0, 0, 1),
       utc(2026, 3, 8, 16, 0, 0, 1)},
      {"forward at midnight: the last millisecond gives itself", kEasternMidnight, utc(2026, 3, 9, 3, 59, 59, 999),
       utc(2026, 3, 9, 3, 59, 59, 999)},
      {"forward at midnight: the day after is normal", kEasternMidnight, utc(2026, 3, 9, 16), utc(2026, 3, 9, 4)},
      {"back across midnight: the earlier midnight", kEasternMidnight, utc(2026, 11, 1, 17), utc(2026, 11, 1, 4)},
      {"back across midnight: inside the repeated hour", kEasternMidnight, utc(2026, 11, 1, 5, 30),
       utc(2026, 11, 1, 4)},
      {"back across midnight: the second midnight itself", kEasternMidnight, utc(2026, 11, 1, 5), utc(2026, 11, 1, 4)},
      {"back to the Saturday: the Sunday's one midnight", kEasternBackAtMidnight, utc(2026, 11, 1, 17),
       utc(2026, 11, 1, 5)},
      {"back to the Saturday: the repeated Saturday hour", kEasternBackAtMidnight, utc(2026, 11, 1, 4, 30),
       utc(2026, 10, 31, 4)},
      {"outside the calendar gives itself", "UTC0", kMin, kMin},
      {"outside the calendar gives itself, zone", "<+03>-3", kMin + 1, kMin + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ZoneScope zone(c.zone);
    EXPECT_EQ(day_start(c.at), c.want);
  }
}

class DayCounters : public ks_index::testing::Catalogue {
 protected:
  // The six counters are joined without a separator, so a test must keep each below 10. "000002"
  // means two searches and nothing else.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto st = conn().prepare(
        "SELECT day || ':' || spots_sync || spots_fill || spots_repeat || exports || heard || searches "
        "FROM stats_days ORDER BY day");
    while (st->step().value_or(false)) out.push_back(st->row().get<std::string>(0).value());
    return out;
  }
};

TEST_F(DayCounters, BumpsCountPerLocalDay) {
  // In UTC last_ms + 1 still falls on 7 March, so a row for the 8th proves that the key is the
  // local date.
  const ZoneScope zone("<+03>-3");
  const auto last_ms = utc(2026, 3, 7, 20, 59, 59, 999);  // 23:59:59.999 local
  ASSERT_TRUE(ks_index::stats::bump(conn(), utc(2026, 3, 7, 9), DayCounter::searches));
  ASSERT_TRUE(ks_index::stats::bump(conn(), last_ms, DayCounter::searches));
  ASSERT_TRUE(ks_index::stats::bump(conn(), last_ms + 1, DayCounter::heard));  // 00:00:00.000 of the next day
  EXPECT_EQ(rows(), (std::vector<std::string>{"2026-03-07:000002", "2026-03-08:000010"}));
}

TEST_F(DayCounters, EachCounterHasItsColumn) {
  const ZoneScope zone("UTC0");
  const DayCounter all[] = {DayCounter::spots_sync, DayCounter::spots_fill, DayCounter::spots_repeat,
                            DayCounter::exports,    DayCounter::heard,      DayCounter::searches};
  // Counter i is bumped i + 1 times, from one for spots_sync to six for searches. The digits all
  // differ, so a counter that went to the wrong column would change the text.
  for (std::size_t i = 0; i < std::size(all); ++i)
    for (std::size_t n = 0; n <= i; ++n) ASSERT_TRUE(ks_index::stats::bump(conn(), 0, all[i]));
  EXPECT_EQ(rows(), (std::vector<std::string>{"1970-01-01:123456"}));
}

}  // namespace
