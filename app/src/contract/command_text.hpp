// contract/command_text.hpp: answer texts that several command bodies share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "ks_audio/error.hpp"

namespace kestrun::commands {

// A failed file access: logs WARN "файл" with `path` and `error` (target kestrun::commands) and
// answers "app.fileMissing" with "path" = the path as displayed, whatever the error was (a
// folder, no permission): the page shows every such failure as a missing file.
[[nodiscard]] std::string io_text(const std::filesystem::path& path, std::error_code error);

// An audio failure: a request the preview service cancelled answers the plain text "cancelled"
// and logs nothing; every other one goes through messages::coded.
[[nodiscard]] std::string audio_text(const ks_audio::AudioError& error);

// The name the glossary export offers: "Kestrun-<word>-YYYY-MM-DD-HHMMSS.tsv" for the UTC time
// `now_ms` (milliseconds since the Unix epoch; earlier times fall on the day before 1970, the
// year has at least four digits).
[[nodiscard]] std::string glossary_export_name(std::int64_t now_ms, std::string_view word);

}  // namespace kestrun::commands
