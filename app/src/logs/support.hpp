// logs/support.hpp: what the support commands do once their arguments are gathered: the report
// on the clipboard ("copy_log"), the logs folder in the file manager ("open_logs_folder"), and
// the fade presets in the folder Pro Tools reads them from ("install_fade_presets",
// "check_fade_preset"). Unlike the rest of logs/ this sits above state/ and platform/. Every
// function but pro_tools_line touches files or starts programs: call them on the blocking pool.
// Errors are wire texts of coded messages; log lines have the target kestrun::support.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ks_daw/fade_presets.hpp"
#include "ks_daw/link.hpp"
#include "platform/desktop.hpp"

namespace kestrun::state {
class AppState;
}

namespace kestrun::support {

inline constexpr std::string_view kLogTarget = "kestrun::support";
// The newest log lines the report carries.
inline constexpr std::size_t kReportLines = 400;

// The report's Pro Tools line for one status reading: "2025.6 на связи, сессия 48000 Гц / 24 бит",
// "запущен, сессия не открыта", "нет связи (<detail>)" or "не работает (<detail>)". The detail is
// the code of a coded-message text ("daw.notRunning"), else the text as it is.
[[nodiscard]] std::string pro_tools_line(const ks_daw::LinkStatus& status);

// The folder under which Pro Tools keeps "Fade Presets". Mock mode: the data folder's
// "Pro Tools", created here ("app.fileMissing" {path} when it cannot be). Otherwise the user's
// Documents/"Pro Tools", not created; without a Documents folder WARN "папка «Документы» не
// найдена" {error} and "app.noDocuments".
[[nodiscard]] std::expected<std::filesystem::path, std::string> pro_tools_dir(state::AppState& app,
                                                                              platform::Desktop& desktop);

// Puts the text on the clipboard, waiting for the clipboard program (at most 5 s). Any failure:
// WARN "буфер обмена" {error} and "app.clipboard".
[[nodiscard]] std::expected<void, std::string> to_clipboard(platform::Desktop& desktop, std::string_view text);

// The support report (logging::report) with the newest kReportLines lines of `logs_dir` onto the
// clipboard; the number of lines it holds (0 when the folder is missing, unreadable or empty).
[[nodiscard]] std::expected<std::size_t, std::string> copy_log(platform::Desktop& desktop, const std::string& version,
                                                               const std::string& pro_tools, const std::string& sdk,
                                                               const std::filesystem::path& logs_dir);

// Creates the logs folder when missing ("app.fileMissing" {path} when it cannot be), then shows
// it in the file manager (library::reveal_in_file_manager).
[[nodiscard]] std::expected<void, std::string> open_logs_folder(platform::Desktop& desktop,
                                                                const std::filesystem::path& logs_dir);

// fade_presets::install and check_preset on the base folder that pro_tools_dir gave.
[[nodiscard]] std::expected<ks_daw::fade_presets::PresetInstall, std::string> install_fade_presets(
    const std::filesystem::path& base);
[[nodiscard]] ks_daw::fade_presets::PresetCheck check_fade_preset(const std::filesystem::path& base,
                                                                  ks_daw::fade_presets::PresetWindow window,
                                                                  std::string_view name);

}  // namespace kestrun::support
