// commands/dialog.hpp: asking the user through a native folder or file dialog from a command
// body. The dialog is shown on the main thread; its answer comes back through a one-shot channel
// that the body awaits, so no runtime or pool thread waits while the dialog is open.
//
//   auto picked = co_await commands::ask(app.main_thread(), dialogs, commands::choose_folders(language));
//   if (!picked) co_return run::Answer::error(picked.error());         // "app.internal"
//   if (picked->outcome == platform::DialogResult::Outcome::cancelled) co_return run::Answer::null();
//
// Entries that are not local paths (a non-"file:" address) are left out of `paths` and counted
// in `dropped`; `no_local_path` says that nothing local was chosen. Each command decides what
// that means for it ("app.pathUnreadable" as a rule).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_runtime/main_thread.hpp"
#include "ks_runtime/task.hpp"
#include "platform/dialogs.hpp"

namespace kestrun::settings {
class SettingsStore;
}

namespace kestrun::commands {

// The interface language, read from `settings` now: "ru" gives Russian; anything else, or no
// readable settings (null), English.
[[nodiscard]] platform::DialogRequest::Language dialog_language(const settings::SettingsStore* settings);

// One filter whose name depends on the interface language, as dialog_language reads it.
[[nodiscard]] platform::FileFilter language_filter(const settings::SettingsStore* settings, std::string_view ru_name,
                                                   std::string_view en_name, std::vector<std::string> extensions);

// The requests the commands use, their buttons in `language`, no title unless said.
// add_library_folders: several folders, titled "Добавить библиотеку" / "Add a library".
[[nodiscard]] platform::DialogRequest add_library_folders(platform::DialogRequest::Language language);
// The request with the title of its language: `ru` for Russian, `en` otherwise. A dialog without
// one shows an empty title bar, which says nothing about what it is asking for.
[[nodiscard]] platform::DialogRequest titled(platform::DialogRequest request, std::string_view ru, std::string_view en);
[[nodiscard]] platform::DialogRequest choose_folders(platform::DialogRequest::Language language);
[[nodiscard]] platform::DialogRequest open_files(platform::DialogRequest::Language language,
                                                 std::optional<platform::FileFilter> filter = std::nullopt);
[[nodiscard]] platform::DialogRequest open_file(platform::DialogRequest::Language language,
                                                std::optional<platform::FileFilter> filter = std::nullopt);
[[nodiscard]] platform::DialogRequest save_file(platform::DialogRequest::Language language, std::string default_name,
                                                std::optional<platform::FileFilter> filter = std::nullopt);

// Any thread (a task): shows the dialog on the main thread and awaits its answer. The error is
// "app.internal" (logged) when the main loop has ended or the dialog went away unanswered.
[[nodiscard]] ks_runtime::Task<std::expected<platform::DialogResult, std::string>> ask(ks_runtime::MainThread& main,
                                                                                       platform::Dialogs& dialogs,
                                                                                       platform::DialogRequest request);

}  // namespace kestrun::commands
