/*
 * Builds the request values for native folder, file and save dialogs, and carries one request to
 * the main thread and its answer back to the awaiting coroutine. The builders set kind, language
 * and filter through one helper; titles and the default file name are added to the request
 * afterwards. ask() moves the finished request into a closure posted to the main loop, and turns
 * both a refused post and a closed channel into an error text.
 */
#include "commands/dialog.hpp"

#include <exception>
#include <utility>

#include "settings/settings.hpp"
#include "ks_runtime/channel.hpp"
#include "contract/messages.hpp"

namespace kestrun::commands {

using Language = platform::DialogRequest::Language;

Language dialog_language(const settings::SettingsStore* settings) {
  if (settings != nullptr) {
    try {
      if (settings->get().language == settings::Language::ru) return Language::ru;
    } catch (...) {  // an unreadable store counts as English, like a missing one
    }
  }
  return Language::en;
}

// Only the chosen name is copied into the filter, so the two views need to live no longer than
// this call.
platform::FileFilter language_filter(const settings::SettingsStore* settings, std::string_view ru_name,
                                     std::string_view en_name, std::vector<std::string> extensions) {
  const bool russian = dialog_language(settings) == Language::ru;
  return platform::FileFilter{std::string(russian ? ru_name : en_name), std::move(extensions)};
}

namespace {
platform::DialogRequest request_of(platform::DialogRequest::Kind kind, Language language,
                                   std::optional<platform::FileFilter> filter) {
  platform::DialogRequest r;
  r.kind = kind;
  r.language = language;
  r.filter = std::move(filter);
  return r;
}
}  // namespace

platform::DialogRequest add_library_folders(Language language) {
  return titled(choose_folders(language), "Добавить библиотеку", "Add a library");
}

// The title follows the language already stored in the request, so a builder must have set it
// first: add_library_folders(en) gets a request marked en from choose_folders, and the title
// becomes "Add a library".
platform::DialogRequest titled(platform::DialogRequest request, std::string_view ru, std::string_view en) {
  request.title = std::string(request.language == Language::ru ? ru : en);
  return request;
}

platform::DialogRequest choose_folders(Language language) {
  return request_of(platform::DialogRequest::Kind::folders, language, std::nullopt);
}

platform::DialogRequest open_files(Language language, std::optional<platform::FileFilter> filter) {
  return request_of(platform::DialogRequest::Kind::files, language, std::move(filter));
}

platform::DialogRequest open_file(Language language, std::optional<platform::FileFilter> filter) {
  return request_of(platform::DialogRequest::Kind::file, language, std::move(filter));
}

platform::DialogRequest save_file(Language language, std::string default_name,
                                  std::optional<platform::FileFilter> filter) {
  auto r = request_of(platform::DialogRequest::Kind::save, language, std::move(filter));
  r.default_name = std::move(default_name);
  return r;
}

ks_runtime::Task<std::expected<platform::DialogResult, std::string>> ask(ks_runtime::MainThread& main,
                                                                         platform::Dialogs& dialogs,
                                                                         platform::DialogRequest request) {
  // The closure is mutable because it moves the request and the sender onward when it runs. It
  // holds `dialogs` by reference, so that object must outlive the posted callback.
  auto [tx, rx] = ks_runtime::oneshot<platform::DialogResult>();
  const bool posted = main.post([&dialogs, request = std::move(request), tx = std::move(tx)]() mutable {
    // The sender lives in the callback: a dialog dropped unanswered closes the channel.
    dialogs.show(std::move(request),
                 [tx = std::move(tx)](platform::DialogResult result) mutable { (void)tx.send(std::move(result)); });
  });
  // A refused post means no dialog will appear, so the error is returned here instead of awaiting
  // an answer.
  if (!posted) co_return std::unexpected(messages::internal("диалог не показан: главный цикл остановлен"));
  auto got = co_await rx.receive();
  if (!got) co_return std::unexpected(messages::internal(got.error()));
  co_return std::move(*got);
}

}  // namespace kestrun::commands
