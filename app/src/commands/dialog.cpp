#include "commands/dialog.hpp"

#include <exception>
#include <utility>

#include <settings.hpp>  // the store's, not commands/settings.hpp
#include "ks_runtime/channel.hpp"
#include "messages.hpp"

namespace kestrun::commands {

platform::FileFilter language_filter(const settings::SettingsStore* settings, std::string_view ru_name,
                                     std::string_view en_name, std::vector<std::string> extensions) {
  bool russian = false;
  if (settings != nullptr) {
    try {
      russian = settings->get().language == settings::Language::ru;
    } catch (...) {  // an unreadable store counts as English, like a missing one
    }
  }
  return platform::FileFilter{std::string(russian ? ru_name : en_name), std::move(extensions)};
}

namespace {
platform::DialogRequest request_of(platform::DialogRequest::Kind kind, std::optional<platform::FileFilter> filter) {
  platform::DialogRequest r;
  r.kind = kind;
  r.filter = std::move(filter);
  return r;
}
}  // namespace

platform::DialogRequest choose_folders() { return request_of(platform::DialogRequest::Kind::folders, std::nullopt); }

platform::DialogRequest open_files(std::optional<platform::FileFilter> filter) {
  return request_of(platform::DialogRequest::Kind::files, std::move(filter));
}

platform::DialogRequest open_file(std::optional<platform::FileFilter> filter) {
  return request_of(platform::DialogRequest::Kind::file, std::move(filter));
}

platform::DialogRequest save_file(std::string default_name, std::optional<platform::FileFilter> filter) {
  auto r = request_of(platform::DialogRequest::Kind::save, std::move(filter));
  r.default_name = std::move(default_name);
  return r;
}

ks_runtime::Task<std::expected<platform::DialogResult, std::string>> ask(ks_runtime::MainThread& main,
                                                                         platform::Dialogs& dialogs,
                                                                         platform::DialogRequest request) {
  auto [tx, rx] = ks_runtime::oneshot<platform::DialogResult>();
  const bool posted = main.post([&dialogs, request = std::move(request), tx = std::move(tx)]() mutable {
    // The sender lives in the callback: a dialog dropped unanswered closes the channel.
    dialogs.show(std::move(request),
                 [tx = std::move(tx)](platform::DialogResult result) mutable { (void)tx.send(std::move(result)); });
  });
  if (!posted) co_return std::unexpected(messages::internal("диалог не показан: главный цикл остановлен"));
  auto got = co_await rx.receive();
  if (!got) co_return std::unexpected(messages::internal(got.error()));
  co_return std::move(*got);
}

}  // namespace kestrun::commands
