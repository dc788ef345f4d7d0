/*
 * Turns file errors, audio errors and a time stamp into the texts that command bodies answer with.
 */
#include "contract/command_text.hpp"

#include <chrono>

#include <fmt/format.h>

#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "contract/messages.hpp"

namespace kestrun::commands {

std::string io_text(const std::filesystem::path& path, std::error_code error) {
  const std::string shown = ks_core::text::path_text(path);
  ks_core::log::warn("kestrun::commands", "файл", {{"path", shown}, {"error", error.message()}});
  return ks_core::UiMessage("app.fileMissing").with("path", shown).wire();
}

std::string audio_text(const ks_audio::AudioError& error) {
  if (error.kind == ks_audio::AudioError::Kind::cancelled) return error.display();
  return messages::coded(error);
}

std::string glossary_export_name(std::int64_t now_ms, std::string_view word) {
  using namespace std::chrono;
  constexpr std::int64_t kDayMs = 86'400'000;
  // Integer division rounds towards zero, so a negative remainder takes one more day off. For -1
  // ms the quotient is 0 and the day becomes -1, which leaves 86399 seconds: 1969-12-31-235959.
  // Without the correction second_of_day would be negative before 1970.
  const std::int64_t day_number = now_ms / kDayMs - (now_ms % kDayMs < 0 ? 1 : 0);
  const std::int64_t second_of_day = (now_ms - day_number * kDayMs) / 1000;
  const year_month_day date{sys_days(days(day_number))};
  return fmt::format("Kestrun-{}-{:04}-{:02}-{:02}-{:02}{:02}{:02}.tsv", word, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), second_of_day / 3600,
                     second_of_day / 60 % 60, second_of_day % 60);
}

}  // namespace kestrun::commands
