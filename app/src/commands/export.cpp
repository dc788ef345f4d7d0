/*
 * Asks for the export folder and stores it, and writes a requested export through the library's
 * export routine. Both bodies put their blocking work in a named closure that holds its own copy
 * of the state pointer, run it with off_main and let answer() shape the reply. The folder choice
 * waits for the dialog first, so the pool is used only once there is a local folder to store.
 */
#include "commands/export.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include "commands/dialog.hpp"
#include "commands/files.hpp"
#include "commands/frame.hpp"
#include "contract/dispatch.hpp"
#include "contract/requests.hpp"
#include "ks_core/json_write.hpp"
#include "ks_core/log.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "platform/services.hpp"
#include "state/library.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

constexpr std::string_view kTarget = "kestrun::commands";

ks_runtime::Task<run::Answer> choose_export_folder(run::Call call) {
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  auto picked = co_await ask(call.app->main_thread(), services->dialogs(),
                             titled(choose_folders(dialog_language(&call.state->settings())),
                                    "Папка для записи выделения", "The folder to write the selection to"));
  if (!picked) co_return run::Answer::error(std::move(picked.error()));
  // Cancelling is tested before the empty list, so a cancelled dialog that carries no paths
  // answers null and is not reported as an unreadable path.
  if (picked->outcome == platform::DialogResult::Outcome::cancelled) co_return run::Answer::null();
  if (picked->paths.empty()) {
    ks_core::log::warn(kTarget, "путь папки не читается", {{"error", "не локальный путь"}});
    co_return run::Answer::error(messages::msg("app.pathUnreadable").wire());
  }
  // The answer carries the new folder, so no settings event goes to the pages.
  auto work = [state = call.state, folder = std::move(picked->paths.front())]() -> Outcome<std::string> {
    // The answer is built from the text this routine returns, not from the picked path.
    auto stored = kestrun::library::choose_export_folder(*state, folder);
    if (!stored) return std::unexpected(std::move(stored.error()));
    ks_core::json::Writer w;
    // answer() passes its text on as finished JSON, so a bare path must be written as a JSON
    // string first: /a/b goes out with quotes around it.
    w.string(*stored);
    return std::move(w).take();
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> export_to_folder(run::Call call) {
  dto::ExportRequest request = call.args.get<dto::ExportRequest>("request");
  auto work = [state = call.state, request = std::move(request)]() -> Outcome<std::string> {
    auto done = kestrun::library::export_files(*state, request);
    if (!done) return std::unexpected(std::move(done.error()));
    // The result serialises itself to JSON, so it needs no Writer here.
    return done->to_json();
  };
  co_return answer(co_await off_main(std::move(work)));
}

}  // namespace

void register_export_commands(run::Bodies& bodies) {
  (void)bodies.register_async("choose_export_folder", choose_export_folder);
  (void)bodies.register_async("export_to_folder", export_to_folder);
}

}  // namespace kestrun::commands
