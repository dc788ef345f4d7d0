#include "ks_core/log.hpp"

#include <gtest/gtest.h>

#include "ks_core/thread.hpp"

namespace {

using namespace ks_core::log;

TEST(LogFormat, DefaultFullLine) {
  Record r{std::chrono::system_clock::time_point(std::chrono::microseconds(1'797'300'140'123'456)),
           Level::info,
           "ks_index::db",
           "каталог открыт",
           {{"path", "/data/library.db"}, {"version", 15}},
           ""};
  EXPECT_EQ(format_full(r),
            "2026-12-15T02:02:20.123456Z  INFO ks_index::db: каталог открыт path=/data/library.db version=15");
  r.level = Level::error;
  r.fields.clear();
  EXPECT_EQ(format_full(r), "2026-12-15T02:02:20.123456Z ERROR ks_index::db: каталог открыт");
}

TEST(LogFilter, DirectivesByTargetPrefix) {
  const Filter f("warn,ks_index=debug,ks_index::scan=error");
  struct Case {
    Level level;
    std::string_view target;
    bool allowed;
  };
  const Case cases[] = {
      {Level::info, "kestrun::scan", false},  {Level::warn, "kestrun::scan", true},
      {Level::debug, "ks_index::db", true},   {Level::trace, "ks_index::db", false},
      {Level::warn, "ks_index::scan", false}, {Level::error, "ks_index::scan", true},
      {Level::debug, "ks_indexer", false},  // prefixes match at "::" only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(f.allows(c.level, c.target), c.allowed);
  }
  EXPECT_EQ(f.most_verbose(), Level::debug);
  EXPECT_TRUE(Filter("").allows(Level::info, "x"));
  EXPECT_FALSE(Filter("").allows(Level::debug, "x"));
}

TEST(LogCapture, SeesEventsWithFieldsAndThread) {
  ScopedCapture capture;
  ks_core::thread::set_name("ks-test-thread-with-long-name");
  warn("ks_core::test", "файл пропущен", {{"path", std::filesystem::path("/a/b.wav")}, {"ok", false}, {"x", 1.5}});
  ASSERT_EQ(capture->lines().size(), 1u);
  EXPECT_EQ(capture->lines()[0], "WARN ks_core::test: файл пропущен path=/a/b.wav ok=false x=1.5");
  EXPECT_EQ(capture->records()[0].thread, "ks-test-thread-with-long-name");
  EXPECT_TRUE(capture->contains(Level::warn, "ks_core::test", "пропущен"));
  EXPECT_FALSE(capture->contains(Level::info, "ks_core::test", "пропущен"));
}

TEST(LogCapture, NothingWithoutSink) {
  EXPECT_FALSE(enabled(Level::error, "x"));
  {
    ScopedCapture capture;
    EXPECT_TRUE(enabled(Level::trace, "x"));
  }
  EXPECT_FALSE(enabled(Level::error, "x"));
}

}  // namespace
