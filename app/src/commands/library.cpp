/*
 * Answers the commands that list, add, rescan, rename and remove sound libraries. Catalogue and
 * file-system work runs in lambdas handed to off_main, and each lambda returns an Outcome whose
 * error is already the text to answer with. Adding or rescanning ends in scan::enqueue, which
 * receives a target and the application whose pages hear the scan's events. Checks come before
 * queueing, so a refused path or an unknown library puts nothing on the queue.
 */
#include "commands/library.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/covers.hpp"
#include "commands/dialog.hpp"
#include "commands/files.hpp"
#include "commands/frame.hpp"
#include "contract/dispatch.hpp"
#include "contract/dto_results.hpp"
#include "ks_core/json_write.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/db.hpp"
#include "platform/services.hpp"
#include "scan/scan.hpp"
#include "scan/voice_vocabulary.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

// The log target of this file's warnings.
constexpr std::string_view kTarget = "kestrun::commands";

// The scan worker's events go to the pages of this call's application.
scan::App scan_app(const run::Call& call) {
  // A copy of the hooked scan application, so setting `events` here leaves the shared one as it
  // was. The emitter is borrowed by pointer and must outlive the scans queued with it.
  scan::App app = hooked().scan;
  app.events = &call.app->emitter();
  return app;
}

// Errors take two roads: one from state->index() is passed on as it is, while a catalogue error
// goes through messages::coded first. The other bodies that open the index keep the same split.
ks_runtime::Task<run::Answer> list_libraries(run::Call call) {
  auto work = [state = call.state]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    const auto libraries = (*index)->libraries();
    if (!libraries) return std::unexpected(messages::coded(libraries.error()));
    return json_list(*libraries,
                     [](ks_core::json::Writer& w, const auto& library) { ks_core::model::write(w, library); });
  };
  co_return answer(co_await off_main(std::move(work)));
}

// Runs in three steps: the folder dialog on the main thread, a check of the picked paths off it,
// then one enqueue per path. The check covers the whole pick before anything is queued, so with
// three folders picked and the second one missing, none of the three is scanned.
ks_runtime::Task<run::Answer> add_library(run::Call call) {
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  // Taken before the dialog opens and from the file clock, so that it can be compared directly
  // with last_write_time below.
  const auto asked = std::filesystem::file_time_type::clock::now();
  auto picked = co_await ask(call.app->main_thread(), services->dialogs(),
                             add_library_folders(dialog_language(&call.state->settings())));
  if (!picked) co_return run::Answer::error(std::move(picked.error()));
  // Cancelling is no error: the page gets an empty list of added folders.
  if (picked->outcome == platform::DialogResult::Outcome::cancelled) co_return run::Answer::json("[]");
  // Unreadable paths are logged and left out. The command fails for them when no readable path
  // remains: two dropped and one good still adds the good one.
  for (std::size_t i = 0; i < picked->dropped; ++i) ks_core::log::warn(kTarget, "путь папки не читается");
  if (picked->paths.empty()) co_return run::Answer::error(messages::msg("app.pathUnreadable").wire());
  // GTK's folder chooser makes the folder its location entry names when Return is pressed on a
  // name that is not there (a completed "…/lib2/" becomes "…/lib2/0"), whatever it is told. An
  // empty folder that appeared while the chooser was open is that: it goes again, and like a
  // path that names no folder it is refused, so no empty library appears.
  auto check = [paths = picked->paths, asked]() -> Outcome<void> {
    for (const auto& path : paths) {
      std::error_code ec;
      bool folder = std::filesystem::is_directory(path, ec);
      // is_empty answers false on an error, so a folder that can't be read is never taken for one
      // made by the dialog.
      if (folder && std::filesystem::is_empty(path, ec) && !ec) {
        const auto made = std::filesystem::last_write_time(path, ec);
        // With the dialog opened at 12:00:05, an empty folder last written at 12:00:09 is removed
        // and refused, while one written the day before is kept and accepted. The removal is not
        // recursive: if something was put in the folder since the is_empty test, remove fails,
        // `folder` stays true and the folder is accepted.
        if (!ec && made >= asked && std::filesystem::remove(path, ec)) {
          ks_core::log::warn(kTarget, "папка, сделанная диалогом, убрана", {{"path", path}});
          folder = false;
        }
      }
      if (!folder) {
        ks_core::log::warn(kTarget, "выбранной папки нет", {{"path", path}});
        return std::unexpected(ks_core::UiMessage("app.notFolder").with("path", ks_core::text::path_text(path)).wire());
      }
    }
    return {};
  };
  // The lambda holds its own copy of the paths, because picked->paths is walked again below to
  // queue them.
  auto checked = co_await off_main(std::move(check));
  if (!checked) co_return run::Answer::error(std::move(checked.error()));

  const scan::App app = scan_app(call);
  ks_core::json::Writer w;
  w.begin_array();
  for (const auto& path : picked->paths) {
    dto::AddedFolder added;
    added.path = ks_core::text::path_text(path);
    // `queued` is reported for each folder separately, so one that enqueue did not take does not
    // fail the rest of the answer.
    added.queued = scan::enqueue(app, call.state, call.state->data_dir(), scan::Target::folder(path), added.path);
    added.write(w);
  }
  w.end_array();
  co_return run::Answer::json(std::move(w).take());
}

ks_runtime::Task<run::Answer> scan_folder(run::Call call) {
  // Kept as text as well as turned into a path: the same string goes into the refusal message and
  // becomes the last argument of enqueue.
  std::string text = call.args.get<std::string>("path");
  auto work = [text]() -> Outcome<void> {
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::path(text), ec))
      return std::unexpected(ks_core::UiMessage("app.notFolder").with("path", text).wire());
    return {};
  };
  auto checked = co_await off_main(std::move(work));
  if (!checked) co_return run::Answer::error(std::move(checked.error()));
  (void)scan::enqueue(scan_app(call), call.state, call.state->data_dir(),
                      scan::Target::folder(std::filesystem::path(text)), text);
  co_return run::Answer::null();
}

// Answers true or false for whether the scan was queued. An unknown id and a library whose scan is
// already claimed are errors, not false.
ks_runtime::Task<run::Answer> rescan_library(run::Call call) {
  const auto id = call.args.get<std::int64_t>("id");
  auto work = [state = call.state, id]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    // Two layers: an error means the lookup failed, an empty value means that no library has this
    // id.
    auto found = (*index)->library(id);
    if (!found) return std::unexpected(messages::coded(found.error()));
    if (!*found) return std::unexpected(messages::msg("app.noLibrary").wire());
    return (*found)->root_path;
  };
  // The root is looked up before the claim is taken, so a failed lookup leaves no claim behind
  // that would block later rescans.
  auto root = co_await off_main(std::move(work));
  if (!root) co_return run::Answer::error(std::move(root.error()));
  // The scan worker releases the claim when this scan ends.
  if (!call.state->claim_scan(id)) co_return run::Answer::error(messages::msg("app.alreadyScanning").wire());
  const bool queued =
      scan::enqueue(scan_app(call), call.state, call.state->data_dir(), scan::Target::library(id), std::move(*root));
  co_return run::Answer::json(queued ? "true" : "false");
}

// Answers the renamed library as the catalogue returns it, so the page can show the stored record
// without listing the libraries again.
ks_runtime::Task<run::Answer> rename_library(run::Call call) {
  const auto id = call.args.get<std::int64_t>("id");
  std::string name = call.args.get<std::string>("name");
  auto work = [state = call.state, id, name = std::move(name)]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    const auto renamed = (*index)->rename_library(id, name);
    if (!renamed) return std::unexpected(messages::coded(renamed.error()));
    return ks_core::model::json_text(*renamed);
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> remove_library(run::Call call) {
  const auto id = call.args.get<std::int64_t>("id");
  auto work = [state = call.state, id]() -> Outcome<std::string> {
    // This goes through the state, not straight to the catalogue, and its error is passed on
    // without messages::coded.
    const auto removed = state->remove_library(id);
    if (!removed) return std::unexpected(std::move(removed.error()));
    // Requested only after a real removal. When nothing was removed the answer is false and no
    // request is made.
    if (*removed) scan::voice_vocabulary::request(state->data_dir());
    return std::string(*removed ? "true" : "false");
  };
  co_return answer(co_await off_main(std::move(work)));
}

}  // namespace

void register_library_commands(run::Bodies& bodies) {
  (void)bodies.register_async("list_libraries", list_libraries);
  (void)bodies.register_async("add_library", add_library);
  (void)bodies.register_async("scan_folder", scan_folder);
  (void)bodies.register_async("rescan_library", rescan_library);
  (void)bodies.register_async("rename_library", rename_library);
  (void)bodies.register_async("remove_library", remove_library);
  register_cover_commands(bodies);
  register_files_commands(bodies);
}

}  // namespace kestrun::commands
