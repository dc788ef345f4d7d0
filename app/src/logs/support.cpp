/*
 * Serves the support and folder requests with functions that keep no state between calls. copy_log
 * takes the Pro Tools text ready-made, in the form pro_tools_line builds from a link status, joins
 * it with the system facts and the log tail, and hands the report to to_clipboard. Failures travel
 * back as text in the unexpected value; for a missing documents folder or a failed copy, that text
 * is a coded message, and the detail goes to the log as a warning.
 */
#include "logs/support.hpp"

#include <system_error>
#include <type_traits>
#include <variant>

#include "contract/command_text.hpp"
#include "contract/messages.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_daw/host_version.hpp"
#include "ks_index/history/history.hpp"
#include "logs/logging.hpp"
#include "logs/report.hpp"
#include "state/library.hpp"
#include "state/state.hpp"

namespace kestrun::support {

namespace {

// The code of a coded-message text, else the text itself.
std::string detail_of(const std::string& text) {
  // The prefix alone is not enough: a text that starts with it but cannot be read as a coded
  // message is shown whole.
  if (text.starts_with(ks_core::message::kWirePrefix)) {
    if (auto read = ks_core::UiMessage::read(text)) return read->code;
  }
  return text;
}

}  // namespace

std::string pro_tools_line(const ks_daw::LinkStatus& status) {
  // The last branch takes every state not named above it, so a new alternative of LinkStatus lands
  // there and compiles only if it has a message that detail_of accepts.
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ks_daw::link::Connected>) {
          // With integer values 48000 and 24 the text ends in "сессия 48000 Гц / 24 бит".
          return ks_daw::display(s.session.host) + " на связи, сессия " + std::to_string(s.session.sample_rate) +
                 " Гц / " + std::to_string(s.session.bit_depth) + " бит";
        } else if constexpr (std::is_same_v<S, ks_daw::link::NoSession>) {
          return "запущен, сессия не открыта";
        } else if constexpr (std::is_same_v<S, ks_daw::link::NotRunning>) {
          return "нет связи (" + detail_of(s.message) + ")";
        } else {
          return "не работает (" + detail_of(s.message) + ")";
        }
      },
      status);
}

std::expected<std::filesystem::path, std::string> pro_tools_dir(state::AppState& app, platform::Desktop& desktop) {
  // Mock mode creates its folder under the data directory; the other path only composes a name and
  // neither creates nor checks the folder.
  if (app.mock()) {
    std::filesystem::path folder = app.data_dir() / "Pro Tools";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A file in the folder's place is no error to create_directories on every library version.
    if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    // By now ec holds the creation error, the lookup error or not_a_directory; the second !ec
    // above keeps a lookup error from being overwritten.
    if (ec) return std::unexpected(commands::io_text(folder, ec));
    return folder;
  }
  auto documents = desktop.documents_folder();
  if (!documents) {
    ks_core::log::warn(kLogTarget, "папка «Документы» не найдена",
                       {{"error", "нет XDG_DOCUMENTS_DIR и ~/Documents"}});
    return std::unexpected(messages::msg("app.noDocuments").wire());
  }
  return *documents / "Pro Tools";
}

std::expected<void, std::string> to_clipboard(platform::Desktop& desktop, std::string_view text) {
  auto copied = desktop.copy_text(text);
  if (copied) return {};
  ks_core::log::warn(kLogTarget, "буфер обмена", {{"error", copied.error().display()}});
  return std::unexpected(messages::msg("app.clipboard").wire());
}

std::expected<std::size_t, std::string> copy_log(platform::Desktop& desktop, const std::string& version,
                                                 const std::string& pro_tools, const std::string& sdk,
                                                 const std::filesystem::path& logs_dir) {
  const logging::ReportHeader header{version, logging::system_line(desktop.system_facts()), pro_tools, sdk};
  // An unreadable logs folder yields no lines, which still counts as success: the report says the
  // log is empty and the result is 0.
  const auto lines = logging::tail_lines(logs_dir, kReportLines);
  // The lines are already read, so a warning about a failed copy can show up only in a later
  // report.
  if (auto copied = to_clipboard(desktop, logging::report(header, lines)); !copied)
    return std::unexpected(std::move(copied.error()));
  return lines.size();
}

std::expected<void, std::string> open_logs_folder(platform::Desktop& desktop, const std::filesystem::path& logs_dir) {
  std::error_code ec;
  // Created first, so that there is a folder to show even if nothing has made it yet.
  std::filesystem::create_directories(logs_dir, ec);
  if (!ec && !std::filesystem::is_directory(logs_dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(commands::io_text(logs_dir, ec));
  return library::reveal_in_file_manager(desktop, logs_dir);
}

std::expected<ks_daw::fade_presets::PresetInstall, std::string> install_fade_presets(
    const std::filesystem::path& base) {
  return ks_daw::fade_presets::install(base);
}

ks_daw::fade_presets::PresetCheck check_fade_preset(const std::filesystem::path& base,
                                                    ks_daw::fade_presets::PresetWindow window, std::string_view name) {
  return ks_daw::fade_presets::check_preset(base, window, name);
}

}  // namespace kestrun::support
