#include "logs/logging.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/testing/test_data.hpp"
#include "logs/log_rotation.hpp"
#include "scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace log = ks_core::log;
namespace lg = kestrun::logging;
using namespace std::chrono;
using namespace std::chrono_literals;
using ks_core::testing::TempDir;
using kestrun::testing::ScopedTimeZone;  // local and UTC dates differ

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

system_clock::time_point at(year_month_day date, hours h, minutes m, seconds s, microseconds us) {
  return sys_days(date) + h + m + s + us;
}


TEST(DailyFileSink, WritesGoldenLinesIntoTheFileOfEachUtcDate) {
  // Three hours east of UTC: the local date is already the 14th for the 22:00Z record.
  ScopedTimeZone tz("MSK-3");
  TempDir dir;
  std::ofstream(dir / "kestrun.log.2026-12-13.txt") << "строка от прошлого запуска\n";  // files are appended to
  {
    lg::DailyFileSink sink(dir.path(), log::Filter("trace"));
    sink.write({at(2026y / 12 / 13, 22h, 0min, 0s, 0us),
                log::Level::info,
                "kestrun::scan",
                "сканирование начато",
                {{"library", 7}, {"path", fs::path("/media/SFX Drive/Шумы")}},
                "ks-scan"});
    sink.write({at(2026y / 12 / 13, 23h, 59min, 59s, 999'999us),
                log::Level::warn,
                "ks_index::db",
                "медленный запрос",
                {{"ms", 250.5}},
                ""});
    sink.write({at(2026y / 12 / 14, 0h, 0min, 0s, 0us),
                log::Level::error,
                "kestrun::commands",
                "файл",
                {{"path", "/a"}, {"error", "No such file or directory"}},
                ""});
    sink.write({at(2026y / 12 / 14, 0h, 0min, 0s, 1us), log::Level::debug, "kestrun", "без полей", {}, ""});
    ASSERT_TRUE(sink.flush(10s));
    EXPECT_EQ(sink.dropped(), 0u);
  }
  EXPECT_EQ(read_all(dir / "kestrun.log.2026-12-13.txt"),
            read_all(ks_core::testing::test_data("logging/golden-2026-12-13.txt")));
  EXPECT_EQ(read_all(dir / "kestrun.log.2026-12-14.txt"),
            read_all(ks_core::testing::test_data("logging/golden-2026-12-14.txt")));
}

TEST(DailyFileSink, FilterDecidesWhatIsWritten) {
  TempDir dir;
  const auto filter = log::Filter::parse(lg::FILE_LOG_DIRECTIVES);
  ASSERT_TRUE(filter);
  auto sink = std::make_shared<lg::DailyFileSink>(dir.path(), *filter);
  struct Case {
    log::Level level;
    std::string_view target;
    bool written;
  };
  const Case cases[] = {
      {log::Level::info, "kestrun::scan", true},     {log::Level::debug, "kestrun::scan", false},
      {log::Level::info, "ffmpeg::aac", false},      {log::Level::warn, "ffmpeg::aac", true},
      {log::Level::warn, "ffmpeg::mp3float", false}, {log::Level::error, "ffmpeg::mp3float", true},
      {log::Level::warn, "ffmpeg::format", false},   {log::Level::warn, "taglib", false},
      {log::Level::error, "taglib", true},
  };
  log::add_sink(sink);
  for (const auto& c : cases) log::emit(c.level, c.target, "событие");
  log::remove_sink(sink.get());
  ASSERT_TRUE(sink->flush(10s));
  const auto lines = lg::tail_lines(dir.path(), 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", log::level_name(c.level), c.target));
    const auto want = fmt::format("{:>5} {}: событие", log::level_name(c.level), c.target);
    const auto found = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(want); });
    EXPECT_EQ(found, c.written);
  }
}

// What KS_LOG does to both sinks: each case emits a DEBUG and an INFO event of the program and an
// INFO event of a decoder, and reads back the console's and the file's lines.
TEST(LoggingPipeline, KsLogChoosesTheFilterOfBothSinks) {
  struct Case {
    std::optional<std::string> ks_log;
    bool debug_shown;
    bool info_shown;
    bool decoder_info_shown;  // only the fixed directives quieten the decoders
  };
  const Case cases[] = {
      {std::nullopt, false, true, false},
      {"debug", true, true, true},
      {"kestrun=loud", false, true, false},  // does not parse: as if unset
      {"=info", false, true, false},
      {"", false, true, false},
      {" \t ", false, true, false},
      {"\xff", false, true, false},   // not UTF-8
      {"warn", false, false, false},  // the chosen text filters the file as well
      {"info,kestrun::test=debug", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ks_log.value_or("(unset)"));
    TempDir dir;
    const auto console_path = dir / "console.txt";
    const int console_fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(console_fd, 0);
    auto p = lg::build_pipeline(dir / "logs", c.ks_log ? std::optional<std::string_view>(*c.ks_log) : std::nullopt,
                                console_fd, /*colour=*/false);
    ASSERT_TRUE(p.file);
    log::add_sink(p.console);
    log::add_sink(p.file);
    log::debug("kestrun::test", "отладка");
    log::info("kestrun::test", "сведения", {{"n", 1}});
    log::info("ffmpeg::aac", "кадр");
    log::remove_sink(p.console.get());
    log::remove_sink(p.file.get());
    ASSERT_TRUE(p.file->flush(10s));
    ::close(console_fd);
    const std::string console = read_all(console_path);
    const auto file_lines = lg::tail_lines(dir / "logs", 10);
    std::string file;
    for (const auto& l : file_lines) file += l + "\n";
    for (const std::string* out : {&console, static_cast<const std::string*>(&file)}) {
      SCOPED_TRACE(out == &console ? "console" : "file");
      EXPECT_EQ(out->find("DEBUG kestrun::test: отладка") != std::string::npos, c.debug_shown) << *out;
      EXPECT_EQ(out->find(" INFO kestrun::test: сведения n=1") != std::string::npos, c.info_shown) << *out;
      EXPECT_EQ(out->find(" INFO ffmpeg::aac: кадр") != std::string::npos, c.decoder_info_shown) << *out;
      EXPECT_EQ(out->find('\x1b'), std::string::npos);
    }
  }
}

// A file name that holds a line feed and a terminal sequence, logged through both sinks, stays one
// inert line; tail_lines reads that line back as stored.
TEST(LoggingPipeline, OutsideTextStaysOneEscapedLineInBothSinks) {
  TempDir dir;
  const auto console_path = dir / "console.txt";
  const int console_fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(console_fd, 0);
  auto p = lg::build_pipeline(dir / "logs", "info", console_fd, /*colour=*/false);
  ASSERT_TRUE(p.file);
  log::add_sink(p.console);
  log::add_sink(p.file);
  const fs::path name = "/sfx/boom\n2026-12-13T22:00:00.000000Z ERROR kestrun: forged\x1b[2J.wav";
  log::warn("kestrun::test", "файл \x1b[2Jпропущен\n", {{"path", name}, {"tag", "a\\nb"}});
  log::remove_sink(p.console.get());
  log::remove_sink(p.file.get());
  ASSERT_TRUE(p.file->flush(10s));
  ::close(console_fd);
  const std::string want_tail =
      R"( WARN kestrun::test: файл \x1b[2Jпропущен\n path="/sfx/boom\n2026-12-13T22:00:00.000000Z ERROR kestrun: )"
      R"(forged\x1b[2J.wav" tag=a\\nb)";
  const auto lines = lg::tail_lines(dir / "logs", 10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::MatchesRegex("[0-9T:.-]+Z .*"));
  EXPECT_TRUE(lines[0].ends_with(want_tail)) << lines[0];
  std::string stored;
  for (const auto& e : fs::directory_iterator(dir / "logs")) stored += read_all(e.path());
  EXPECT_EQ(stored, lines[0] + "\n");
  EXPECT_EQ(read_all(console_path), lines[0] + "\n");
}

TEST(LoggingPipeline, FolderThatCannotBeMadeLeavesTheConsoleOnly) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  testing::internal::CaptureStderr();
  const auto p = lg::build_pipeline(dir / "file" / "logs", std::nullopt, STDERR_FILENO, false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(p.console);
  EXPECT_FALSE(p.file);
  EXPECT_TRUE(err.starts_with("журнал: файл в \"" + (dir / "file" / "logs").string() + "\" не открыть (")) << err;
  EXPECT_TRUE(err.ends_with(")\n")) << err;
}

TEST(ConsoleLine, ColoursOnlyWhenAsked) {
  const log::Record r{
      at(2026y / 12 / 13, 23h, 5min, 1s, 123'456us), log::Level::warn, "kestrun::scan", "медленно", {{"ms", 5}}, ""};
  EXPECT_EQ(lg::console_line(r, false), "2026-12-13T23:05:01.123456Z  WARN kestrun::scan: медленно ms=5");
  EXPECT_EQ(
      lg::console_line(r, true),
      "\x1b[2m2026-12-13T23:05:01.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mkestrun::scan:\x1b[0m медленно ms=5");
  // Only our own colours reach a terminal: the message's sequence is escaped.
  log::Record outside = r;
  outside.message = "\x1b[31mкрасный";
  outside.fields = {{"path", "a b\x1b]0;t\x07"}};
  EXPECT_EQ(lg::console_line(outside, true),
            "\x1b[2m2026-12-13T23:05:01.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mkestrun::scan:\x1b[0m "
            R"(\x1b[31mкрасный path="a b\x1b]0;t\x07")");
}

// The disk stalls: the day's file is a FIFO that nobody reads, so the writer's open() waits
// forever. Logging must go on, dropping what does not fit in the queue.
TEST(DailyFileSink, StalledDiskNeverBlocksALoggingCall) {
  TempDir dir;
  const auto today = year_month_day(floor<days>(system_clock::now()));
  std::vector<fs::path> fifos;
  for (const auto d : {sys_days(today), sys_days(today) + days(1)}) {  // a run across midnight too
    fifos.push_back(dir / kestrun::log_rotation::log_file_name(year_month_day(d)));
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
  }
  constexpr int kCalls = 20'000;
  auto sink = std::make_shared<lg::DailyFileSink>(dir.path(), log::Filter("info"), /*capacity=*/64);
  log::add_sink(sink);
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < kCalls; ++i) log::info("kestrun::test", "запись", {{"i", i}, {"path", "/a/b"}});
  });
  // Far more than the calls need: reaching it means a call waited for the disk.
  const bool finished = logging.wait_for(20s) == std::future_status::ready;
  log::remove_sink(sink.get());
  // Give the stuck writer a reader, so that it can finish and be joined.
  std::vector<int> readers;
  for (const auto& f : fifos) readers.push_back(::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(finished);
  EXPECT_GE(sink->dropped(), static_cast<std::uint64_t>(kCalls - 2 * 64));
  sink.reset();
  if (!finished) logging.wait();
  for (const int fd : readers) ::close(fd);
}

// init_logging itself, in a child process (it installs process-wide sinks once): the forwarded
// FFmpeg messages reach the file under their targets, at DEBUG whatever FFmpeg's level (its
// "CRC mismatch!" reached the console as ERROR, naming no file).
TEST(InitLoggingDeathTest, ForwardsLibraryMessagesUnderTheirTargets) {
  TempDir dir;
  const auto logs = dir / "logs";
  EXPECT_EXIT(
      {
        ::setenv("KS_LOG", "debug", 1);
        lg::init_logging(logs);
        log::info("kestrun::test", "старт", {{"version", "0.1.0"}});
        av_log(nullptr, AV_LOG_WARNING, "общее предупреждение %d\n", 5);
        AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_AAC));
        av_log(ctx, AV_LOG_WARNING, "испорченный кадр\n");
        av_log(ctx, AV_LOG_ERROR, "CRC mismatch!\n");
        av_log(ctx, AV_LOG_TRACE, "не для журнала\n");
        avcodec_free_context(&ctx);
        std::_Exit(lg::flush_logging(10s) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  const auto lines = lg::tail_lines(logs, 10);
  std::vector<std::string> tails;
  for (const auto& l : lines) tails.push_back(l.substr(l.find(' ') + 1));
  EXPECT_THAT(tails,
              testing::ElementsAre(" INFO kestrun::test: старт version=0.1.0", "DEBUG ffmpeg: общее предупреждение 5",
                                   "DEBUG ffmpeg::aac: испорченный кадр", "DEBUG ffmpeg::aac: CRC mismatch!"));
}

}  // namespace
