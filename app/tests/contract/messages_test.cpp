/*
 * Checks the texts that failed commands answer with, and the log lines written beside them. The
 * answer carries a code and a few parameters, while the technical cause goes to the log, so each
 * row compares both. A second test covers the file name built for a glossary export from a time in
 * milliseconds.
 */
#include "contract/messages.hpp"

#include <gtest/gtest.h>

#include "contract/command_text.hpp"
#include "ks_audio/error.hpp"
#include "ks_core/log.hpp"

namespace {

namespace messages = kestrun::messages;
namespace commands = kestrun::commands;
using ks_audio::AudioError;

TEST(CommandMessages, AnswerTextsAndTheirLogLines) {
  struct Case {
    std::string_view what;
    std::string (*answer)();
    std::string_view text;
    std::vector<std::string> lines;
  };
  // Coded audio errors log at debug, internal and file errors at warn. Cancelling is no failure:
  // it answers with the bare word and logs nothing. Different file errors share one code, so only
  // the log tells a denied file from a folder.
  const Case cases[] = {
      {"coded",
       [] { return messages::coded(AudioError::unsupported("/l/a.xyz", "нет кодека")); },
       R"({"code":"audio.unsupported","params":{"path":"/l/a.xyz"}})",
       {"DEBUG kestrun::messages: ошибка команды error=формат не поддерживается (/l/a.xyz): нет кодека"}},
      {"internal text",
       [] { return messages::internal("канал закрыт"); },
       R"({"code":"app.internal","params":{}})",
       {"WARN kestrun::messages: внутренняя ошибка команды detail=канал закрыт"}},
      // The answer is the same whatever the cause; the cause is only in the log.
      {"internal error",
       [] { return messages::internal(AudioError::failed("поток потерян")); },
       R"({"code":"app.internal","params":{}})",
       {"WARN kestrun::messages: внутренняя ошибка команды detail=поток потерян"}},
      {"io denied",
       [] { return commands::io_text("/lib/Шумы", std::make_error_code(std::errc::permission_denied)); },
       R"({"code":"app.fileMissing","params":{"path":"/lib/Шумы"}})",
       {"WARN kestrun::commands: файл path=/lib/Шумы error=Permission denied"}},
      {"io folder",
       [] { return commands::io_text("/lib", std::make_error_code(std::errc::is_a_directory)); },
       R"({"code":"app.fileMissing","params":{"path":"/lib"}})",
       {"WARN kestrun::commands: файл path=/lib error=Is a directory"}},
      {"audio cancelled", [] { return commands::audio_text(AudioError::cancelled()); }, "cancelled", {}},
      {"audio decode",
       [] { return commands::audio_text(AudioError::decode("/l/b.wav", "обрыв")); },
       R"({"code":"audio.decode","params":{"path":"/l/b.wav"}})",
       {"DEBUG kestrun::messages: ошибка команды error=ошибка декода /l/b.wav: обрыв"}},
      {"msg", [] { return messages::msg("app.clipboard").wire(); }, R"({"code":"app.clipboard","params":{}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each row keeps the lines of earlier rows out of the comparison.
    ks_core::log::ScopedCapture capture;
    // The answer has to run first, because it is what produces the lines checked next.
    EXPECT_EQ(c.answer(), c.text);
    EXPECT_EQ(capture->lines(), c.lines);
  }
}

TEST(GlossaryExportName, DateAndTimeInUtc) {
  struct Case {
    std::int64_t ms;
    std::string_view word;
    std::string_view name;
  };
  // Times are rounded down to the second, also below zero: -1 ms belongs to 23:59:59 of the day
  // before, where plain integer division would give second 0 of 1970. A day has 86,400,000 ms, so
  // one millisecond further back than that falls on 30 December. The 999 ms at the end of the
  // March row are dropped, not rounded up to second 10. The 2024 row lands on a leap day.
  const Case cases[] = {
      {0, "glossary", "Kestrun-glossary-1970-01-01-000000.tsv"},
      {-1, "словарь", "Kestrun-словарь-1969-12-31-235959.tsv"},  // before 1970: the day before
      {-86'400'000, "glossary", "Kestrun-glossary-1969-12-31-000000.tsv"},
      {-86'400'001, "glossary", "Kestrun-glossary-1969-12-30-235959.tsv"},
      {1'796'947'200'000, "словарь", "Kestrun-словарь-2026-12-11-000000.tsv"},    // first second of a day
      {1'772'694'489'999, "glossary", "Kestrun-glossary-2026-03-05-070809.tsv"},  // one-digit month and day
      {1'709'251'199'000, "glossary", "Kestrun-glossary-2024-02-29-235959.tsv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    // The word is passed in by the caller and goes into the name as it is, including Cyrillic
    // letters.
    EXPECT_EQ(commands::glossary_export_name(c.ms, c.word), c.name);
  }
}

}  // namespace
